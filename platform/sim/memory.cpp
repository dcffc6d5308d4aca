// plat::Allocate / plat::Free with accounting, and plat::IsBadReadPtr.
#include <errno.h>
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>

#include "platform/sim/kernel_state.h"

namespace sim {
namespace {

// In front of every block; keeps the caller's memory at malloc's alignment.
struct alignas(alignof(std::max_align_t)) BlockHeader {
    uint64_t size;
    uint32_t magic;
    uint32_t generation;  // blocks from before the last Reset are not counted when freed
};
constexpr uint32_t kLiveMagic = 0x7A11B10C;
constexpr uint32_t kFreedMagic = 0xDEADB10C;

struct Accounting {
    std::mutex lock;
    uint32_t generation = 1;
    int64_t blocks = 0;
    int64_t bytes = 0;
    int64_t peak = 0;
};

Accounting& Acc() {
    static Accounting* acc = new Accounting;  // never destroyed: blocks may outlive statics
    return *acc;
}

}  // namespace

int64_t LiveAllocations() {
    std::lock_guard<std::mutex> guard(Acc().lock);
    return Acc().blocks;
}

int64_t LiveBytes() {
    std::lock_guard<std::mutex> guard(Acc().lock);
    return Acc().bytes;
}

int64_t PeakBytes() {
    std::lock_guard<std::mutex> guard(Acc().lock);
    return Acc().peak;
}

namespace {

struct ProbeHook {
    std::mutex lock;
    std::function<void(const void*, size_t)> hook;
};

ProbeHook& Probe() {
    static ProbeHook* probe = new ProbeHook;  // never destroyed, as the accounting
    return *probe;
}

}  // namespace

void SetReadProbeHook(std::function<void(const void* address, size_t size)> hook) {
    std::lock_guard<std::mutex> guard(Probe().lock);
    Probe().hook = std::move(hook);
}

namespace detail {
void ResetReadProbeHook() { SetReadProbeHook(nullptr); }

void ResetMemoryAccounting() {
    std::lock_guard<std::mutex> guard(Acc().lock);
    ++Acc().generation;
    Acc().blocks = 0;
    Acc().bytes = 0;
    Acc().peak = 0;
}
}  // namespace detail
}  // namespace sim

namespace plat {

void* Allocate(size_t size) {
    if (sim::detail::ShouldFail(sim::Fault::Allocation, nullptr)) return nullptr;
    if (size > SIZE_MAX - sizeof(sim::BlockHeader)) return nullptr;
    auto* header = static_cast<sim::BlockHeader*>(std::malloc(sizeof(sim::BlockHeader) + size));
    if (!header) return nullptr;
    header->size = size;
    header->magic = sim::kLiveMagic;
    sim::Accounting& acc = sim::Acc();
    {
        std::lock_guard<std::mutex> guard(acc.lock);
        header->generation = acc.generation;
        ++acc.blocks;
        acc.bytes += static_cast<int64_t>(size);
        if (acc.bytes > acc.peak) acc.peak = acc.bytes;
    }
    return header + 1;
}

void Free(void* block) {
    if (!block) return;
    auto* header = static_cast<sim::BlockHeader*>(block) - 1;
    if (header->magic != sim::kLiveMagic) {
        // Leaking the block is safer than handing free() a pointer it never gave out.
        sim::detail::Fatal(header->magic == sim::kFreedMagic
                               ? "sim kernel: plat::Free of a block freed before\n"
                               : "sim kernel: plat::Free of a block plat::Allocate did not return\n");
        return;
    }
    {
        // Win32 leaves an overlapped transfer's buffer and OVERLAPPED to the
        // device until the transfer ends: freeing them sooner is a fault
        // that real hardware shows only as stray bytes or memory overwritten.
        sim::detail::Lock lock(sim::detail::KernelLock());
        const std::string transfer = sim::detail::DescribeTransferInLocked(block, header->size);
        if (!transfer.empty()) {
            sim::detail::FatalLocked(
                lock, "sim kernel: plat::Free of memory that a " + transfer + " still uses\n");
            return;  // leaked, so the device never touches freed memory
        }
    }
    header->magic = sim::kFreedMagic;
    sim::Accounting& acc = sim::Acc();
    {
        std::lock_guard<std::mutex> guard(acc.lock);
        if (header->generation == acc.generation) {
            --acc.blocks;
            acc.bytes -= static_cast<int64_t>(header->size);
        }
    }
    std::free(header);
}

namespace {

// Readability is decided per page, so one byte of every page the range
// touches is enough. The kernel copies them for us and answers EFAULT instead
// of faulting, and neither sanitizer looks at the remote side of the copy.
int ReadOneBytePerPage(const uint8_t* start, size_t size, bool* readable) {
    const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    constexpr size_t kBatch = 256;
    uint8_t scratch[kBatch];
    iovec local{scratch, 0};
    iovec remote[kBatch];
    uintptr_t at = reinterpret_cast<uintptr_t>(start);
    const uintptr_t last = at + (size - 1);
    while (true) {
        size_t n = 0;
        while (n < kBatch) {
            remote[n].iov_base = reinterpret_cast<void*>(at);
            remote[n].iov_len = 1;
            ++n;
            uintptr_t next = (at & ~(page - 1)) + page;
            if (next == 0 || next > last) {
                at = 0;
                break;
            }
            at = next;
        }
        local.iov_len = n;
        ssize_t got = process_vm_readv(getpid(), &local, 1, remote, n, 0);
        if (got < 0) {
            if (errno == EFAULT) {
                *readable = false;
                return 0;
            }
            return errno;
        }
        if (static_cast<size_t>(got) != n) {
            *readable = false;
            return 0;
        }
        if (at == 0) {
            *readable = true;
            return 0;
        }
    }
}

// Where process_vm_readv is refused (a seccomp filter), a pipe write does the
// same probe: the kernel reads the byte and reports EFAULT for a bad page.
bool ProbeThroughPipe(const uint8_t* start, size_t size) {
    static std::mutex lock;
    static int fds[2] = {-1, -1};
    std::lock_guard<std::mutex> guard(lock);
    if (fds[0] < 0 && pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    uintptr_t at = reinterpret_cast<uintptr_t>(start);
    const uintptr_t last = at + (size - 1);
    while (true) {
        ssize_t put;
        do {
            put = write(fds[1], reinterpret_cast<const void*>(at), 1);
        } while (put < 0 && errno == EINTR);
        if (put != 1) return false;
        uint8_t sink;
        if (read(fds[0], &sink, 1) != 1) return false;
        uintptr_t next = (at & ~(page - 1)) + page;
        if (next == 0 || next > last) return true;
        at = next;
    }
}

}  // namespace

bool IsBadReadPtr(const void* address, size_t size) {
    std::function<void(const void*, size_t)> hook;
    {
        std::lock_guard<std::mutex> guard(sim::Probe().lock);
        hook = sim::Probe().hook;
    }
    // Outside the lock, so that the hook may probe too.
    if (hook) hook(address, size);
    if (size == 0) return false;
    if (!address) return true;
    auto start = static_cast<const uint8_t*>(address);
    if (reinterpret_cast<uintptr_t>(start) + (size - 1) < reinterpret_cast<uintptr_t>(start)) {
        return true;  // the range wraps around the address space
    }
    bool readable = false;
    if (ReadOneBytePerPage(start, size, &readable) == 0) return !readable;
    return !ProbeThroughPipe(start, size);
}

}  // namespace plat
