// The code names the console prints: every code of the public header, under
// its own name, with a meaning.
#include "include/tarnwick.h"
#include "tests/sim/term_fixture.h"
#include "tools/term/code_names.h"

namespace term_test {
namespace {

struct Named {
    int64_t value;
    const char* name;
};
// The # operator spells the argument as written, so the expected name is the identifier itself and
// can't drift from the value beside it.
#define NAMED(code) Named{code, #code}

// Equal counts plus a hit for each distinct listed code mean the table holds these codes and no
// others. A code added only to the table fails the count, and one added only to the list fails the
// lookup, so change both together.
void ExpectCovers(const term::CodeTable& table, std::initializer_list<Named> codes) {
    EXPECT_EQ(table.count, codes.size()) << "the table has codes the header does not";
    for (const Named& code : codes) {
        const term::CodeName* entry = table.Find(code.value);
        // Stops before the null entry is read below. It leaves only this helper, so the caller
        // still checks its remaining tables.
        ASSERT_NE(entry, nullptr) << code.name << " has no entry";
        EXPECT_STREQ(entry->name, code.name);
        EXPECT_GT(std::string(entry->meaning).size(), 3u) << code.name;
    }
}

TEST(TermCodeNames, EveryCodeOfThePublicHeaderHasItsOwnNameAndAMeaning) {
    ExpectCovers(term::ResultCodes(),
                 {NAMED(PORT_SUCCESS), NAMED(PORT_E_FAILURE), NAMED(PORT_E_ILLEGAL),
                  NAMED(PORT_E_NOTCLAIMED), NAMED(PORT_E_CLAIMED), NAMED(PORT_E_TIMEOUT),
                  NAMED(PORT_E_NOTFOUND), NAMED(PORT_E_CONFIG), NAMED(PORT_E_CLOSED),
                  NAMED(PORT_E_CLAIMTIMEOUT), NAMED(PORT_E_NOPORT), NAMED(PORT_E_ACCESS),
                  NAMED(PORT_E_PORTFAIL), NAMED(PORT_E_BADPROPERTY), NAMED(PORT_E_READONLY)});
    ExpectCovers(term::OutputResults(), {NAMED(OUTPUT_COMPLETE), NAMED(OUTPUT_CANCELLED),
                                         NAMED(OUTPUT_BLOCKED), NAMED(OUTPUT_TIMEOUT)});
    ExpectCovers(term::LineStatusValues(), {NAMED(STATUS_READY), NAMED(STATUS_NOT_READY)});
    ExpectCovers(term::CommErrors(),
                 {NAMED(COMM_ERROR_OVERRUN), NAMED(COMM_ERROR_RXOVERFLOW),
                  NAMED(COMM_ERROR_FRAMING), NAMED(COMM_ERROR_PARITY), NAMED(COMM_ERROR_LINE)});
}

TEST(TermCodeNames, DescriptionsGiveNameNumberAndMeaning) {
    EXPECT_EQ(term::DescribeResult(PORT_E_CLAIMTIMEOUT),
              "PORT_E_CLAIMTIMEOUT (200050): another program holds the port");
    EXPECT_EQ(term::DescribeResult(200001), "unknown result code (200001)");
    // rfind with position 0 can match only at the start, so a result of 0 pins the prefix and
    // leaves the wording of the meaning free.
    EXPECT_EQ(term::DescribeWin32Error(5).rfind("ERROR_ACCESS_DENIED (5): ", 0), 0u);
    // 0x80070005 is 0x80070000 with Win32 error 5 in its low 16 bits. As an int32_t it is
    // negative, yet it must print as eight unsigned hex digits.
    EXPECT_EQ(term::DescribeRegistrationResult(static_cast<int32_t>(0x80070005u))
                  .rfind("HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED) (0x80070005): ", 0),
              0u);
    // The same 0x8007 upper half with 0x7E (126) below it must still come out as unknown, with the
    // number kept.
    EXPECT_EQ(term::DescribeRegistrationResult(static_cast<int32_t>(0x8007007Eu)),
              "unknown HRESULT (0x8007007E)");
    // A bit without a name is kept as hex after the named flags, not dropped.
    EXPECT_EQ(term::WriteFlagsText(WRITE_NO_HANDSHAKE | WRITE_WAIT_REPLY | 0x100),
              "WRITE_NO_HANDSHAKE|WRITE_WAIT_REPLY|0x100");
    EXPECT_EQ(term::WriteFlagsText(0), "none");
}

}  // namespace
}  // namespace term_test
