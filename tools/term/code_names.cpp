// The code tables and their lookups, through which every tool names and explains a code.
#include "tools/term/code_names.h"

#include <cstdio>

#include "include/tarnwick.h"

namespace term {
namespace {

// The array bound N is deduced from the argument, so adding a row to a table updates its count
// with no constant to maintain. The result refers to the caller's array instead of copying its
// rows, so the array must outlive the table. The namespace-scope tables below do.
template <size_t N>
CodeTable MakeTable(const CodeName (&entries)[N]) {
    return CodeTable{entries, N};
}

// Row order does not affect lookups, but values must be unique: the search stops at the first
// match, so a second row with the same value would never be reached.
const CodeName kResults[] = {
    {PORT_SUCCESS, "PORT_SUCCESS", "the operation succeeded"},
    {PORT_E_FAILURE, "PORT_E_FAILURE",
     "a resource was lacking (memory, a system object, a thread), the write was refused, "
     "or the port thread failed"},
    {PORT_E_ILLEGAL, "PORT_E_ILLEGAL",
     "an argument is not acceptable (a bad port name, a value out of range, or settings "
     "unlike those of the handles already open)"},
    {PORT_E_NOTCLAIMED, "PORT_E_NOTCLAIMED", "the port is not claimed"},
    {PORT_E_CLAIMED, "PORT_E_CLAIMED", "the port is already claimed"},
    {PORT_E_TIMEOUT, "PORT_E_TIMEOUT",
     "the handshake line did not become ready within the port time-out"},
    {PORT_E_NOTFOUND, "PORT_E_NOTFOUND", "nothing matched what was to be cleared"},
    {PORT_E_CONFIG, "PORT_E_CONFIG", "the device's registry configuration is missing or invalid"},
    {PORT_E_CLOSED, "PORT_E_CLOSED", "the handle is not open, or no handle is open"},
    {PORT_E_CLAIMTIMEOUT, "PORT_E_CLAIMTIMEOUT", "another program holds the port"},
    {PORT_E_NOPORT, "PORT_E_NOPORT", "the COM port does not exist"},
    {PORT_E_ACCESS, "PORT_E_ACCESS", "access to the COM port was denied"},
    {PORT_E_PORTFAIL, "PORT_E_PORTFAIL", "opening or configuring the COM port failed"},
    {PORT_E_BADPROPERTY, "PORT_E_BADPROPERTY", "there is no property of that number"},
    {PORT_E_READONLY, "PORT_E_READONLY", "the property can only be read"},
};

const CodeName kOutputs[] = {
    {OUTPUT_COMPLETE, "OUTPUT_COMPLETE", "all bytes were written"},
    {OUTPUT_CANCELLED, "OUTPUT_CANCELLED", "the write was cancelled"},
    {OUTPUT_BLOCKED, "OUTPUT_BLOCKED",
     "the handshake line held the write back; another request goes instead"},
    {OUTPUT_TIMEOUT, "OUTPUT_TIMEOUT", "no progress within the write time-out; still trying"},
};

const CodeName kStatuses[] = {
    {STATUS_READY, "STATUS_READY", "every line the handle watches is on again"},
    {STATUS_NOT_READY, "STATUS_NOT_READY", "a line the handle watches went off"},
};

const CodeName kCommErrors[] = {
    {COMM_ERROR_OVERRUN, "COMM_ERROR_OVERRUN", "a character was lost in the device"},
    {COMM_ERROR_RXOVERFLOW, "COMM_ERROR_RXOVERFLOW", "the input buffer overflowed"},
    {COMM_ERROR_FRAMING, "COMM_ERROR_FRAMING", "framing error (check baud rate and data bits)"},
    {COMM_ERROR_PARITY, "COMM_ERROR_PARITY", "parity error (check the parity setting)"},
    {COMM_ERROR_LINE, "COMM_ERROR_LINE", "break, I/O or mode error on the line"},
};

// Besides plain error codes, this table also explains the low 16 bits of a registration HRESULT.
// The zero row is what a successful registration prints.
const CodeName kWin32Errors[] = {
    {0, "ERROR_SUCCESS", "done"},
    {2, "ERROR_FILE_NOT_FOUND", "the registry key does not exist"},
    {5, "ERROR_ACCESS_DENIED", "no right to write under HKEY_LOCAL_MACHINE (run as administrator)"},
    {8, "ERROR_NOT_ENOUGH_MEMORY", "not enough memory"},
    {87, "ERROR_INVALID_PARAMETER", "an argument was refused"},
};

// Rows are searched by number and by either spelling, so all three must stay unique across the
// table.
const PropertyName kProperties[] = {
    {PROP_QUEUED_BYTES, "PROP_QUEUED_BYTES", "queued-bytes",
     "bytes waiting in the output queue", false},
    {PROP_LINE_STATUS, "PROP_LINE_STATUS", "line-status",
     "the handle's readiness: 0 ready, 3 not ready, -1 not open or not claimed", false},
    {PROP_CONST_3, "PROP_CONST_3", "const-3", "always 1", false},
    {PROP_HANDSHAKE, "PROP_HANDSHAKE", "handshake",
     "the port's flow-control mode: 0 none, 1 CTS, 2 DSR, -1 never opened", true},
    {PROP_LINE_CONTROL, "PROP_LINE_CONTROL", "line-control",
     "DTR and RTS: 1 raised, 0 dropped, -1 never opened", true},
    {PROP_CONST_7, "PROP_CONST_7", "const-7", "always 1", false},
};

// Gives the bare name for a known value and keeps the number for an unknown one, such as "unknown
// status (7)". The int64_t parameter takes both int32_t and uint32_t codes unchanged, so
// 0xFFFFFFFF from an unsigned caller prints as 4294967295, not -1.
std::string Numbered(const CodeTable& table, int64_t value, const char* what) {
    if (const CodeName* entry = table.Find(value)) return entry->name;
    char text[64];
    std::snprintf(text, sizeof text, "unknown %s (%lld)", what, static_cast<long long>(value));
    return text;
}

// The long form, which shows the number even when the name is known. Win32 code 5 gives
// "ERROR_ACCESS_DENIED (5): " followed by its meaning, while 6 has no row and gives "unknown Win32
// error (6)".
std::string Described(const CodeTable& table, int64_t value, const char* what) {
    char number[32];
    std::snprintf(number, sizeof number, "%lld", static_cast<long long>(value));
    if (const CodeName* entry = table.Find(value)) {
        return std::string(entry->name) + " (" + number + "): " + entry->meaning;
    }
    return std::string("unknown ") + what + " (" + number + ")";
}

}  // namespace

// Linear search that returns a pointer into the table's own array, so callers must not free it. A
// null result means the value has no row, and callers must check for it before reading a name.
const CodeName* CodeTable::Find(int64_t value) const {
    for (size_t i = 0; i < count; ++i) {
        if (entries[i].value == value) return &entries[i];
    }
    return nullptr;
}

// The table is built on the first call and lives until the program ends, so callers may keep the
// reference. The four accessors below work the same way.
const CodeTable& ResultCodes() {
    static const CodeTable table = MakeTable(kResults);
    return table;
}
const CodeTable& OutputResults() {
    static const CodeTable table = MakeTable(kOutputs);
    return table;
}
const CodeTable& LineStatusValues() {
    static const CodeTable table = MakeTable(kStatuses);
    return table;
}
const CodeTable& CommErrors() {
    static const CodeTable table = MakeTable(kCommErrors);
    return table;
}
const CodeTable& Win32Errors() {
    static const CodeTable table = MakeTable(kWin32Errors);
    return table;
}

std::string DescribeResult(int32_t code) { return Described(ResultCodes(), code, "result code"); }
std::string DescribeWin32Error(uint32_t code) {
    return Described(Win32Errors(), code, "Win32 error");
}
std::string DescribeRegistrationResult(int32_t code) {
    // Zero must be handled first: its upper half is not 0x8007, so the check below would report
    // success as an unknown HRESULT.
    if (code == 0) return DescribeWin32Error(0);
    const uint32_t bits = static_cast<uint32_t>(code);
    char number[16];
    std::snprintf(number, sizeof number, "0x%08X", bits);
    // Only HRESULTs with upper half 0x8007 wrap a Win32 error. For 0x80070005 the low half is 5,
    // which finds ERROR_ACCESS_DENIED. Another upper half, or a low half without a row, leaves
    // entry null.
    const CodeName* entry =
        (bits & 0xFFFF0000u) == 0x80070000u ? Win32Errors().Find(bits & 0xFFFFu) : nullptr;
    if (!entry) return std::string("unknown HRESULT (") + number + ")";
    return std::string("HRESULT_FROM_WIN32(") + entry->name + ") (" + number + "): " +
           entry->meaning;
}
std::string OutputResultName(uint32_t result) {
    return Numbered(OutputResults(), result, "result");
}
std::string LineStatusName(uint32_t status) {
    return Numbered(LineStatusValues(), status, "status");
}
std::string CommErrorName(uint32_t code) { return Numbered(CommErrors(), code, "comm error"); }

// Joins the names of the set flags with '|', in table order whatever their bit positions.
std::string WriteFlagsText(uint32_t flags) {
    static const struct {
        uint32_t bit;
        const char* name;
    } kFlags[] = {{WRITE_NO_HANDSHAKE, "WRITE_NO_HANDSHAKE"},
                  {WRITE_PRIORITY, "WRITE_PRIORITY"},
                  {WRITE_WAIT_REPLY, "WRITE_WAIT_REPLY"}};
    std::string text;
    // Starts with every bit and loses each one that gets named, so what remains is printed in hex
    // and no unknown flag is silently dropped.
    uint32_t rest = flags;
    for (const auto& flag : kFlags) {
        if (flags & flag.bit) {
            if (!text.empty()) text += '|';
            text += flag.name;
            rest &= ~flag.bit;
        }
    }
    if (rest) {
        char extra[16];
        std::snprintf(extra, sizeof extra, "0x%x", rest);
        if (!text.empty()) text += '|';
        text += extra;
    }
    // The text is empty only when flags is 0, since any set bit adds either a name or the hex
    // remainder.
    return text.empty() ? "none" : text;
}

std::string HandshakeName(int32_t mode) {
    switch (mode) {
        case HANDSHAKE_NONE: return "HANDSHAKE_NONE";
        case HANDSHAKE_CTS: return "HANDSHAKE_CTS";
        case HANDSHAKE_DSR: return "HANDSHAKE_DSR";
        // The handshake property reads -1 until a port has been opened, so this is an expected
        // value and not an unknown mode.
        case -1: return "-1 (no port open yet)";
    }
    return "unknown mode (" + std::to_string(mode) + ")";
}

// Stores the row count through count, which must not be null, and returns the static table itself.
const PropertyName* Properties(size_t* count) {
    *count = sizeof kProperties / sizeof kProperties[0];
    return kProperties;
}

const PropertyName* FindProperty(uint32_t number) {
    for (const PropertyName& p : kProperties) {
        if (p.number == number) return &p;
    }
    return nullptr;
}

// Accepts either spelling, so "line-control" and "PROP_LINE_CONTROL" find the same row. The match
// is exact and case-sensitive: "Handshake" returns null.
const PropertyName* FindPropertyWord(const std::string& word) {
    for (const PropertyName& p : kProperties) {
        if (word == p.word || word == p.name) return &p;
    }
    return nullptr;
}

}  // namespace term
