// A field trace read back into what a live session prints and draws: its
// records, in the order in which they began, feed the console's lines and
// the timeline at the trace's own times. PortDriver calls print as the
// session prints its calls and make the write spans; reports go through the
// host's sink as in a session; DTR and RTS follow the port's escapes and the
// DCB of each settings change; the library's own judgements and the trace's
// records each get a line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "tools/term/event_printer.h"
#include "tools/term/timeline.h"
#include "tools/term/trace_reader.h"

namespace term {

class TraceReplay {
public:
    TraceReplay();
    TraceReplay(const TraceReplay&) = delete;
    TraceReplay& operator=(const TraceReplay&) = delete;

    // The file's text, in pieces, then its end.
    void Feed(const char* data, size_t size);
    void Finish();
    // Reads a whole text at once: Feed and Finish.
    void ReadText(const std::string& text);

    const TraceReader& reader() const { return reader_; }
    // Nothing to play: empty, of another format or of a newer version.
    bool Refused() const;
    // "COM5 9600 bit/s, 8 data bits, ... buffer 4096", from the header.
    std::string LineText() const;

    // Every record read, in the order of its start, then the summary line
    // (once: a timeline and a console take one session each).
    // Starts console and timeline on the trace's times, which stay this
    // object's: it must outlive their use (the timeline's snapshot, whose
    // end is the trace's).
    void Play(Console& console, Timeline& timeline, bool keepHistory);
    // After Play: "writes: ...; 1520 records, 3 dropped ...".
    const std::string& Summary() const { return summary_; }
    // The fields this reader asked records for that the record table does
    // not name ("Write.user"): none, unless the table was changed under it.
    const std::set<std::string>& FieldsNotInTable() const { return misread_; }

private:
    // A record's value by its op's field name, as the table has it; a name
    // the table lacks is noted in misread_ (and reads as 0).
    int64_t Value(const TraceRecord& r, const char* field);
    uint32_t U32(const TraceRecord& r, const char* field);
    int32_t I32(const TraceRecord& r, const char* field);
    void Take(const TraceRecord& record);
    void WriteCalled(size_t record);
    void Start(const TraceRecord& record);
    void End(const TraceRecord& record);
    // A handle the timeline draws a lane for.
    void Known(uint32_t handle);
    // DTR and RTS as the library set them, noted where they change.
    void Lines(int dtr, int rts);
    const char* ThreadKind(uint32_t thread, const char* otherwise) const;
    std::string MakeSummary(const WriteTally& tally) const;

    TraceReader reader_;
    // The records that show: the rest (reads, writes, readings of the
    // lines) are counted and let go as they are read.
    std::vector<TraceRecord> kept_;
    // Which of the library's threads each is, by the calls it made.
    std::map<uint32_t, int> threadRanks_;
    uint64_t endMicros_ = 0;
    uint64_t firstMicros_ = UINT64_MAX;  // the earliest start of a record
    size_t incomplete_ = 0;  // kept records without every field of their op
    uint64_t droppedHere_ = 0;
    int64_t droppedInAll_ = -1;  // as End says
    bool stopped_ = false;
    int64_t stoppedError_ = 0;
    std::string stoppedText_;
    int64_t nextPart_ = 0;

    // While playing.
    GivenMoment moment_;
    Console* console_ = nullptr;
    Timeline* timeline_ = nullptr;
    EventPrinter* printer_ = nullptr;
    std::unordered_set<uint32_t> known_;  // each has its lanes
    std::vector<uint32_t> open_;          // in the order they were opened; a release ends them
    std::map<size_t, size_t> spans_;  // kept record of a Write -> its span
    bool lineSet_ = false;
    int dtr_ = kUnknown;
    int rts_ = kUnknown;
    std::string summary_;
    std::set<std::string> misread_;
};

}  // namespace term
