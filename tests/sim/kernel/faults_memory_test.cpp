// Failure injection for creations and allocations, allocation accounting,
// and the readability test of a caller's buffer.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

#include "tests/sim/kernel/kernel_fixture.h"

namespace kernel_test {
namespace {

// Arms failures of chosen creations and checks that just the armed call returns null, then checks
// the allocation counters and the readability test. The FailNth suite runs one body over the
// kCreations table, whose rows pair a creation with its undo, and Faults covers arming again and
// cancelling. The Memory tests compare counters with absolute numbers, which works because
// KernelTest::SetUp resets the kernel first. ReadPtr adds a page layout of its own on top of that
// set-up.
uint32_t PLAT_STDCALL ReturnAtOnce(void*) { return 0; }

// One creation the library makes, and how to undo it.
struct Creation {
    const char* what;
    sim::Fault kind;
    void* (*create)();
    void (*destroy)(void*);
    // False for Allocate: its failure is judged by the null result alone and the last error is not
    // looked at.
    bool setsLastError;
};

void CloseKernelObject(void* h) { plat::CloseHandle(h); }
// Closing a handle does not end its thread, so this waits first; otherwise the LiveThreads check
// in KernelTest::TearDown could still find it running.
void CloseThread(void* h) {
    plat::WaitForSingleObject(h, plat::INFINITE);
    plat::CloseHandle(h);
}

// The lambdas capture nothing, which lets them convert to the plain function pointer in create.
// Both mutex rows use the same fault kind, so named and unnamed creations are counted together.
const Creation kCreations[] = {
    {"CreateEvent", sim::Fault::CreateEvent, [] { return plat::CreateEvent(); }, CloseKernelObject, true},
    {"CreateMutex", sim::Fault::CreateMutex, [] { return plat::CreateMutex(nullptr); }, CloseKernelObject, true},
    {"CreateNamedMutex", sim::Fault::CreateMutex, [] { return plat::CreateMutex("shared"); },
     CloseKernelObject, true},
    {"CreateThread", sim::Fault::CreateThread, [] { return plat::CreateThread(ReturnAtOnce, nullptr); },
     CloseThread, true},
    {"Allocate", sim::Fault::Allocation, [] { return plat::Allocate(16); }, plat::Free, false},
};

class FailNth : public KernelTest, public ::testing::WithParamInterface<Creation> {};

TEST_P(FailNth, OnlyTheNthCreationFailsWithTheArmedError) {
    const Creation& c = GetParam();
    struct Arming {
        uint32_t error;  // 0: the default
        uint32_t expected;
    };
    for (const Arming arming : {Arming{0, plat::ERROR_NOT_ENOUGH_MEMORY}, Arming{1450, 1450}}) {
        // Both passes run on one kernel without a reset, so the counters are compared as
        // differences: the second pass starts with 4 more calls and 1 more fired fault.
        const uint64_t firedBefore = sim::FaultsFired();
        const uint64_t callsBefore = sim::Calls(c.kind);
        // The 2 counts from this arming, not from the start of the kernel: in the second pass four
        // calls are already on record, and again it is i == 1 that fails.
        sim::FailNth(c.kind, 2, arming.error);
        void* made[4] = {};
        for (int i = 0; i < 4; ++i) {
            made[i] = c.create();
            if (i == 1) {
                EXPECT_EQ(made[i], nullptr) << c.what << ": the 2nd did not fail";
                if (c.setsLastError) {
                    EXPECT_EQ(plat::GetLastError(), arming.expected) << c.what;
                }
            } else {
                EXPECT_NE(made[i], nullptr) << c.what << ": call " << i + 1 << " failed";
            }
        }
        EXPECT_EQ(sim::Calls(c.kind) - callsBefore, 4u);
        EXPECT_EQ(sim::FaultsFired() - firedBefore, 1u);
        // made[1] is null after the injected failure and must be skipped, since CloseThread would
        // wait on it.
        for (void* m : made) {
            if (m) c.destroy(m);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Kernel, FailNth, ::testing::ValuesIn(kCreations), CaseName<Creation>);

class Faults : public KernelTest {};
class Memory : public KernelTest {};

TEST_F(Faults, RearmingReplacesAndDisarmingCancels) {
    sim::FailNth(sim::Fault::CreateEvent, 1);
    sim::FailNth(sim::Fault::CreateEvent, 2);  // replaces the first arming
    Handle first = plat::CreateEvent();
    // Had the first arming stayed in force, this creation would already have failed.
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(plat::CreateEvent(), nullptr);
    sim::FailNth(sim::Fault::CreateEvent, 1);
    sim::DisarmAll();
    Handle third = plat::CreateEvent();
    EXPECT_NE(third, nullptr);
    sim::FailNth(sim::Fault::CreateEvent, 1);
    // A count of 0 cancels the arming of this one kind, where DisarmAll takes no kind.
    sim::FailNth(sim::Fault::CreateEvent, 0);
    Handle fourth = plat::CreateEvent();
    EXPECT_NE(fourth, nullptr);
    for (Handle h : {first, third, fourth}) plat::CloseHandle(h);
}

TEST_F(Memory, AllocationsAreCountedUntilFreed) {
    EXPECT_EQ(sim::LiveAllocations(), 0);
    void* a = plat::Allocate(100);
    void* b = plat::Allocate(50);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % alignof(std::max_align_t), 0u);
    EXPECT_EQ(sim::LiveAllocations(), 2);
    // The bytes are the requested sizes, 100 + 50, with no overhead added.
    EXPECT_EQ(sim::LiveBytes(), 150);
    plat::Free(a);
    EXPECT_EQ(sim::LiveAllocations(), 1);
    EXPECT_EQ(sim::LiveBytes(), 50);
    // The peak keeps its highest value although only 50 bytes are live by now.
    EXPECT_EQ(sim::PeakBytes(), 150);
    // Freeing null must not be counted, or the allocations would end at -1 after b is freed.
    plat::Free(nullptr);
    plat::Free(b);
    EXPECT_EQ(sim::LiveAllocations(), 0);
    EXPECT_EQ(sim::LiveBytes(), 0);

    // A block from before a Reset is not counted against the new kernel.
    void* old = plat::Allocate(8);
    sim::Reset();
    // Were this free counted, the new kernel would show -1 allocations and -8 bytes.
    plat::Free(old);
    EXPECT_EQ(sim::LiveAllocations(), 0);
    EXPECT_EQ(sim::LiveBytes(), 0);
}

TEST_F(Memory, NewGivesNullWhenTheAllocationFails) {
    struct Record {
        explicit Record(int v) : value(v) {}
        int value;
    };
    sim::FailNth(sim::Fault::Allocation, 1);
    EXPECT_EQ(plat::New<Record>(1), nullptr);
    Record* record = plat::New<Record>(7);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->value, 7);
    plat::Delete(record);
    EXPECT_EQ(sim::LiveAllocations(), 0);
}

// Four pages: readable, no access, readable, unmapped.
class ReadPtr : public KernelTest {
protected:
    void SetUp() override {
        KernelTest::SetUp();
        page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        void* map = mmap(nullptr, 4 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(map, MAP_FAILED);
        base_ = static_cast<uint8_t*>(map);
        ASSERT_EQ(mprotect(base_ + page_, page_, PROT_NONE), 0);
        // Mapping four pages and giving the last one back yields a known address just behind page
        // three with nothing mapped there.
        ASSERT_EQ(munmap(base_ + 3 * page_, page_), 0);
    }
    void TearDown() override {
        // Three pages only: the fourth went back in SetUp, and its address may have been mapped
        // for something else since.
        munmap(base_, 3 * page_);
        KernelTest::TearDown();
    }
    size_t page_ = 0;
    uint8_t* base_ = nullptr;
};

TEST_F(ReadPtr, TellsReadableFromUnreadableWithoutFaulting) {
    int onStack = 1;
    void* onHeap = plat::Allocate(64);
    struct Case {
        const char* what;
        const void* address;
        size_t size;
        bool bad;
    };
    // An empty range is readable at any address, even null. The row with readable ends fails a
    // check that probes only the first and last byte, and the wrapping row starts 4 bytes below
    // the top with a size of 8, so address + size overflows to a small number.
    const Case cases[] = {
        {"stack variable", &onStack, sizeof onStack, false},
        {"heap block", onHeap, 64, false},
        {"whole readable page", base_, page_, false},
        {"last byte before the no-access page", base_ + page_ - 1, 1, false},
        {"null", nullptr, 1, true},
        {"null, empty", nullptr, 0, false},
        {"no-access page", base_ + page_, 1, true},
        {"unmapped page", base_ + 3 * page_ + 8, 4, true},
        {"range running into the no-access page", base_ + page_ - 4, 8, true},
        {"range running into the unmapped page", base_ + 3 * page_ - 4, 8, true},
        {"readable ends around a no-access page", base_, 3 * page_, true},
        {"readable page after the no-access one", base_ + 2 * page_, page_, false},
        {"empty range on the no-access page", base_ + page_, 0, false},
        {"range wrapping around the address space", reinterpret_cast<const void*>(UINTPTR_MAX - 3), 8, true},
    };
    for (const Case& c : cases) EXPECT_EQ(plat::IsBadReadPtr(c.address, c.size), c.bad) << c.what;
    plat::Free(onHeap);
}

}  // namespace
}  // namespace kernel_test
