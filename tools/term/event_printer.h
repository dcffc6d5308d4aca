// The console's output: one line per event or operation, each with the
// milliseconds since the session began and the kind of thread it came on.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "include/tarnwick.h"
#include "platform/platform.h"
#include "tools/term/timeline.h"

namespace term {

// Lines from several threads at once; each line is written whole.
class Console {
public:
    // out null: the lines go to the log alone.
    explicit Console(FILE* out);
    ~Console();
    Console(const Console&) = delete;
    Console& operator=(const Console&) = delete;

    // Time zero of the timestamps, and the thread that counts as the host's.
    void Start();
    // Instead, each line at the time moment holds, and on the host's thread
    // when it says so (lines read back from a field trace).
    void StartGiven(const GivenMoment* moment);
    // "[   120 ms] port      OUTPUT_COMPLETE ..."
    void Line(const char* threadKind, const std::string& text);
    // Text without a timestamp (banners, help).
    void Plain(const std::string& text);
    // Whether the calling thread is the one that called Start.
    bool OnHostThread() const;

    // Every line and text also goes to log (the console does not close it).
    void SetLog(FILE* log);
    // Whether out is a terminal; only there is a status line shown.
    void SetTerminal(bool terminal) { terminal_ = terminal; }
    bool terminal() const { return terminal_; }
    // A line kept at the bottom of a terminal, redrawn below the lines that
    // come meanwhile; empty removes it. Never in the log.
    void SetStatus(const std::string& status);

private:
    void Write(const std::string& text);

    FILE* out_;
    FILE* log_ = nullptr;
    bool terminal_ = false;
    std::string status_;
    plat::Handle lock_;
    uint32_t startTicks_ = 0;
    const GivenMoment* given_ = nullptr;
};

// The host's sink: prints every event as it comes.
class EventPrinter : public PortEventSink {
public:
    EventPrinter(Console& console, Timeline& timeline) : console_(console), timeline_(timeline) {}

    void OnDataReceived(const uint8_t* data, uint32_t count, uint32_t reserved) override;
    void OnCommError(uint32_t code, uint32_t reserved) override;
    void OnLineStatus(uint32_t status, uint32_t handleId) override;
    void OnOutputComplete(uint32_t result, uint32_t flags, int32_t userValue, uint32_t bytesSent,
                          uint32_t handleId) override;
    // Data whose values are not known, only their number (a field trace of
    // lengths only).
    void DataOfUnknownBytes(uint32_t count);

private:
    Console& console_;
    Timeline& timeline_;
};

// "hello\r\n" with C escapes for what is not printable, and "68 65 6c ...".
std::string QuotedText(const uint8_t* data, size_t count);
std::string HexBytes(const uint8_t* data, size_t count);

}  // namespace term
