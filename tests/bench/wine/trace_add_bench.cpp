// The field trace's Add on the real Win32 API under Wine: the time one
// record costs the thread that makes it, with 1, 2 and 4 threads adding at
// once to one trace (they contend for its lock, as a driver's host thread,
// port thread, receiver and monitor may). The trace's own code over the
// library's Win32 platform layer, in memory, with a buffer big enough that
// no record is dropped.
//
//   trace_add_bench.exe [records per thread]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform/platform.h"
#include "trace/field_trace.h"

namespace {

struct Adder {
    tarnwick::FieldTrace* trace;
    plat::Handle go;
    int records;
    double seconds;
};

double Seconds(uint64_t from, uint64_t to) {
    return static_cast<double>(to - from) / static_cast<double>(plat::QueryPerformanceFrequency());
}

uint32_t PLAT_STDCALL Add(void* argument) {
    Adder* adder = static_cast<Adder*>(argument);
    const uint8_t bytes[16] = {};
    plat::WaitForSingleObject(adder->go, plat::INFINITE);
    const uint64_t start = plat::QueryPerformanceCounter();
    for (int i = 0; i < adder->records; ++i) {
        // As a Write's record: five values, the bytes left out.
        const uint64_t begun = adder->trace->Now();
        adder->trace->Add(tarnwick::trace::Op::Write, begun, {1, 16, i, 0, 0}, bytes,
                          sizeof bytes);
    }
    adder->seconds = Seconds(start, plat::QueryPerformanceCounter());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const int records = argc > 1 ? std::atoi(argv[1]) : 200000;
    std::printf("\nThe field trace's Add under Wine, in memory, %d records a thread; median of 5\n"
                "rounds (per record: the slowest thread's run / its records; per second: all of\n"
                "them / the whole run)\n\n", records);
    std::printf("%-10s %16s %22s %10s\n", "threads", "ns per record", "records per second",
                "dropped");
    for (int threads : {1, 2, 4}) {
        std::vector<double> perRecord;
        std::vector<double> throughput;
        uint64_t dropped = 0;
        for (int round = 0; round < 5; ++round) {
            tarnwick::FieldTrace trace;
            // About 80 bytes a record in the buffer.
            if (!trace.StartInMemory(false, static_cast<uint32_t>(threads) * records * 96u)) {
                std::fprintf(stderr, "no buffer\n");
                return 1;
            }
            plat::Handle go = plat::CreateEvent();
            std::vector<Adder> adders(threads, Adder{&trace, go, records, 0});
            std::vector<plat::Handle> handles;
            for (Adder& adder : adders) handles.push_back(plat::CreateThread(Add, &adder));
            const uint64_t start = plat::QueryPerformanceCounter();
            plat::SetEvent(go);
            for (plat::Handle thread : handles) plat::WaitForSingleObject(thread, plat::INFINITE);
            const uint64_t end = plat::QueryPerformanceCounter();
            double longest = 0;
            for (size_t i = 0; i < adders.size(); ++i) {
                plat::CloseHandle(handles[i]);
                longest = std::max(longest, adders[i].seconds);
            }
            plat::CloseHandle(go);
            perRecord.push_back(longest / records * 1e9);
            throughput.push_back(threads * static_cast<double>(records) / Seconds(start, end));
            dropped += trace.DroppedRecords();
            trace.StopInMemory();
        }
        std::sort(perRecord.begin(), perRecord.end());
        std::sort(throughput.begin(), throughput.end());
        std::printf("%-10d %16.0f %22.0f %10llu\n", threads, perRecord[perRecord.size() / 2],
                    throughput[throughput.size() / 2], static_cast<unsigned long long>(dropped));
    }
    return 0;
}
