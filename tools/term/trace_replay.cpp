// Playing a field trace's records into the console's lines and the timeline.
#include "tools/term/trace_replay.h"

#include <algorithm>
#include <cstdio>

#include "tools/term/code_names.h"
#include "tools/term/delivery.h"
#include "tools/term/session.h"

namespace term {
namespace {

using tarnwick::trace::Info;
using tarnwick::trace::Kind;
using tarnwick::trace::Op;

// Which thread a record came on, from the calls it makes: the host's (it
// made PortDriver calls) above the receiver (reads), the port thread
// (writes) and the line monitor (readings of the lines).
struct ThreadRank {
    Op op;
    // A higher rank wins when a thread makes several of these calls: one that polls the modem
    // status (1) and also reads (3) counts as the receiver.
    int rank;
    const char* kind;
};
// Each rank must be unique and lie between 1 and kHostRank - 1, because ThreadKind looks the name
// up by rank and 0 means that no telling call was seen.
const ThreadRank kThreadRanks[] = {{Op::ReadFile, 3, "receiver"},
                                   {Op::WriteFile, 2, "port"},
                                   {Op::GetCommModemStatus, 1, "monitor"}};
constexpr int kHostRank = 4;

// Decides which records Take keeps for Play. Of the serial calls only the two that can move DTR or
// RTS pass, and an op whose kind has no case here falls through to false. An op let through here
// also needs a case in Start or End to get its line.
bool Shown(Op op) {
    switch (Info(op).kind) {
        case Kind::Call:
        case Kind::Report:
        case Kind::Trace:
            return true;
        case Kind::Serial:
            return op == Op::EscapeCommFunction || op == Op::SetCommState;
        case Kind::Event:
            return op != Op::ClaimMutexRelease;
    }
    return false;
}

// Whether the record has every field its op's entry in the table names.
bool Complete(const TraceRecord& r) {
    // Bit i of the record's present mask stands for entry i of the op's field list, which ends at
    // the first null name or at kMaxValues. With three fields, the bits 1, 2 and 4 must all be
    // set; an op without fields is complete as it is.
    const tarnwick::trace::OpInfo& info = Info(r.op);
    for (uint32_t i = 0; i < tarnwick::trace::kMaxValues && info.fields[i]; ++i) {
        if (!(r.present & (1u << i))) return false;
    }
    return true;
}

// Rounds down, so 999 microseconds give 0 and 1999 give 1. A test for Millis(...) > 0 therefore
// means at least one full millisecond.
uint64_t Millis(uint64_t micros) { return micros / 1000; }

// A record's text (a port or device name, a reason) with its control bytes
// as \xHH, so that it stays on its one line of the log.
std::string Printable(const std::string& text) {
    std::string shown;
    for (char c : text) {
        // Without the cast a byte of 0x80 or more would be negative where char is signed and would
        // be escaped as a control byte. As it is, such bytes pass unchanged, while a line feed
        // becomes \x0a.
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte != 0x7F) {
            shown += c;
            continue;
        }
        // Four characters and the terminating null are needed, since the cast above keeps the
        // value within two hex digits.
        char hex[8];
        std::snprintf(hex, sizeof hex, "\\x%02x", byte);
        shown += hex;
    }
    return shown;
}

// The level a DCB's DTR or RTS control of two bits sets: DISABLE drops the
// line, ENABLE raises it; a handshake or toggle leaves it to the driver.
int DcbLevel(uint32_t control) { return control == 0 ? 0 : control == 1 ? 1 : kUnknown; }

// A result outside the four named ones is printed as its decimal number, so the line still shows
// what was recorded.
std::string WaitResultText(uint32_t result) {
    switch (result) {
        case plat::WAIT_OBJECT_0: return "WAIT_OBJECT_0";
        case plat::WAIT_ABANDONED_0: return "WAIT_ABANDONED";
        case plat::WAIT_TIMEOUT: return "WAIT_TIMEOUT";
        case plat::WAIT_FAILED: return "WAIT_FAILED";
    }
    return std::to_string(result);
}

// Indexed by the result of a Switch record, so the order is that of the result codes; Start checks
// against the count of 3 before it indexes.
const char* const kSwitchResults[] = {"done", "refused, nothing changed",
                                      "failed: the port refused the settings, its mode unknown"};

}  // namespace

// The reader hands each record to Take through a callback that holds this object's address, which
// is why the class cannot be copied.
TraceReplay::TraceReplay() : reader_([this](const TraceRecord& record) { Take(record); }) {}

int64_t TraceReplay::Value(const TraceRecord& r, const char* field) {
    // The lookup only serves to note a name that the table lacks, as "Op.field", in a set that
    // keeps it once however many records ask for it. The read below goes ahead either way.
    if (FieldIndex(r.op, field) < 0) misread_.insert(std::string(Info(r.op).name) + "." + field);
    return r.Value(field);
}

uint32_t TraceReplay::U32(const TraceRecord& r, const char* field) {
    // Keeps the low 32 bits of the 64-bit value, so a field recorded as -1 comes out as
    // 4294967295.
    return static_cast<uint32_t>(Value(r, field));
}

int32_t TraceReplay::I32(const TraceRecord& r, const char* field) {
    // The same low 32 bits read as signed: 4294967295 becomes -1, which matters where -1 is a
    // value of its own, as for the line status in End.
    return static_cast<int32_t>(Value(r, field));
}

void TraceReplay::Feed(const char* data, size_t size) { reader_.Feed(data, size); }

void TraceReplay::Finish() { reader_.Finish(); }

void TraceReplay::ReadText(const std::string& text) {
    // The text has to be the whole trace, because the reader is told right after it that no more
    // will come.
    Feed(text.data(), text.size());
    Finish();
}

bool TraceReplay::Refused() const {
    // Both states are the reader's verdict on the input, so the answer is settled only once enough
    // of the trace has been fed.
    return reader_.status() == TraceReader::Status::NotATrace ||
           reader_.status() == TraceReader::Status::Newer;
}

std::string TraceReplay::LineText() const {
    const TraceHeader& h = reader_.header();
    PortSettings s{};
    // The settings hold a bare pointer here, into the header's string or to a literal; the header
    // belongs to reader_ and so outlives this call.
    s.portName = h.port.empty() ? "(port not named)" : h.port.c_str();
    s.baudRate = h.baudRate;
    s.byteSize = static_cast<uint8_t>(h.dataBits);
    s.parity = static_cast<uint8_t>(h.parity);
    s.stopBits = static_cast<uint8_t>(h.stopBits);
    s.timeoutMs = h.timeoutMs;
    s.outputBufferSize = h.bufferSize;
    // Without line settings in the header the numbers copied above mean nothing, so only the
    // port's name is used.
    if (!h.hasLine) return std::string(s.portName) + ", line settings not in the trace";
    return DescribeLine(s);
}

void TraceReplay::Take(const TraceRecord& record) {
    // Times and thread ranks are taken from every record before any is let go: a read that is
    // never shown still marks its thread as the receiver and still moves the trace's end. A record
    // that starts at 5000 and took 300 puts the end at 5300 or later.
    endMicros_ = std::max(endMicros_, record.start + record.took);
    firstMicros_ = std::min(firstMicros_, record.start);
    int rank = Info(record.op).kind == Kind::Call ? kHostRank : 0;
    for (const ThreadRank& t : kThreadRanks) {
        if (t.op == record.op) rank = t.rank;
    }
    // A thread seen for the first time gets an entry of 0 here, and the rank can only rise after
    // that. This also means that each kept record's thread has an entry by the time Play looks it
    // up.
    int& known = threadRanks_[record.thread];
    known = std::max(known, rank);
    if (!Shown(record.op)) return;
    // Start and End read fields without asking whether they were present, so a record that lacks
    // one must not reach them. It is counted for the summary instead.
    if (!Complete(record)) {
        ++incomplete_;
        return;
    }
    kept_.push_back(record);
}

// Names a thread by the highest rank it reached in all the records read. An unknown thread, or one
// with rank 0, gets the caller's fallback name.
const char* TraceReplay::ThreadKind(uint32_t thread, const char* otherwise) const {
    const auto found = threadRanks_.find(thread);
    const int rank = found == threadRanks_.end() ? 0 : found->second;
    if (rank == kHostRank) return "host";
    for (const ThreadRank& t : kThreadRanks) {
        if (t.rank == rank) return t.kind;
    }
    return otherwise;
}

void TraceReplay::Lines(int dtr, int rts) {
    // Repeated settings add no change to the timeline. Play sets both levels to kUnknown first, so
    // a first report of unknown levels is dropped here as well.
    if (dtr == dtr_ && rts == rts_) return;
    dtr_ = dtr;
    rts_ = rts;
    timeline_->LineLevels(dtr, rts);
}

void TraceReplay::Known(uint32_t handle) {
    // Handle 0 gets no lane, and the set makes later calls for the same handle do nothing. Callers
    // can therefore pass the handle of any record without checking, and a readiness already drawn
    // is not reset to unknown.
    if (handle == 0 || !known_.insert(handle).second) return;
    open_.push_back(handle);
    timeline_->HandleReadiness(handle, kUnknown);
}

void TraceReplay::Play(Console& console, Timeline& timeline, bool keepHistory) {
    // What one playing gathers is reset first, while the records, thread ranks and first and last
    // times from Take are kept. The trace must have been read to its end before this, as only the
    // records kept so far are played.
    moment_ = GivenMoment();
    known_.clear();
    open_.clear();
    spans_.clear();
    lineSet_ = false;
    dtr_ = rts_ = kUnknown;
    droppedHere_ = 0;
    // Stays at -1 until an End record is played, so that the summary can tell a missing total from
    // a total of 0.
    droppedInAll_ = -1;
    stopped_ = false;
    // Console and timeline are given the address of moment_, not a time. The loop below sets it
    // before each step, and whatever the step prints or draws falls at that time.
    console.StartGiven(&moment_);
    timeline.StartGiven(keepHistory, &moment_);
    // The printer lives only as long as this call. WriteCalled, Start and End use the three
    // pointers without a null check, so they may run only between here and the reset at the end.
    EventPrinter printer(console, timeline);
    console_ = &console;
    timeline_ = &timeline;
    printer_ = &printer;

    const TraceHeader& h = reader_.header();
    // Line settings from the header take precedence: once lineSet_ is true, a successful
    // OpenWithSettings later in the trace no longer sets the timeline's line.
    if (h.hasLine) {
        PortSettings line{};
        line.baudRate = h.baudRate;
        line.byteSize = static_cast<uint8_t>(h.dataBits);
        line.parity = static_cast<uint8_t>(h.parity);
        line.stopBits = static_cast<uint8_t>(h.stopBits);
        timeline.SetLine(line);
        lineSet_ = true;
    }
    // Handles that were open before this part of the trace began get their lanes up front, ahead
    // of any record that names them.
    for (const TraceHeader::Handle& handle : h.handles) Known(handle.id);
    // A later part begins where the one before it ended, maybe hours into
    // the session: its chart is of its own records.
    if (h.part > 1 && firstMicros_ != UINT64_MAX) timeline.ChartFrom(firstMicros_);

    // A Write's span begins before anything else of that microsecond (its
    // report may have begun in the same one, and ended before the call),
    // a call's line after the reports made while it ran, and the trace's
    // own records (its end) after the calls that ended with them.
    struct Step {
        uint64_t micros;
        int rank;  // 0 a write's start, 1 any other record, 2 a call's end, 3 the trace's
        // An index into kept_, which must not change while the steps are played; WriteCalled also
        // uses it as the key of the write's span.
        size_t record;
    };
    std::vector<Step> steps;
    for (size_t i = 0; i < kept_.size(); ++i) {
        const TraceRecord& r = kept_[i];
        if (Info(r.op).kind != Kind::Call) {
            // A record that is no call is played at its start, even if it took time. A call is
            // played when it returned, and a Write at both ends: one that starts at 5000 and takes
            // 300 gives the steps (5000, 0) and (5300, 2).
            steps.push_back({r.start, Info(r.op).kind == Kind::Trace ? 3 : 1, i});
            continue;
        }
        if (r.op == Op::Write) steps.push_back({r.start, 0, i});
        steps.push_back({r.start + r.took, 2, i});
    }
    // Stable, so that records equal in time and rank stay in the order in which they were read.
    std::stable_sort(steps.begin(), steps.end(), [](const Step& a, const Step& b) {
        return a.micros != b.micros ? a.micros < b.micros : a.rank < b.rank;
    });
    for (const Step& step : steps) {
        const TraceRecord& r = kept_[step.record];
        moment_.micros = step.micros;
        // The ranks cover the whole trace by now, so a thread counts as the host's even in records
        // that came before its first PortDriver call.
        moment_.hostThread = threadRanks_[r.thread] == kHostRank;
        if (step.rank == 2) {
            End(r);
        } else if (step.rank == 0) {
            WriteCalled(step.record);
        } else {
            Start(r);
        }
    }
    // The end can lie after the last step, because records that are not shown count towards it
    // too. It has to be set before the tally and the summary line, which belong to the trace's
    // end.
    moment_.micros = endMicros_;
    moment_.hostThread = false;
    summary_ = MakeSummary(timeline.Tally());
    console.Line("trace", summary_);
    console_ = nullptr;
    timeline_ = nullptr;
    printer_ = nullptr;
}

void TraceReplay::WriteCalled(size_t record) {
    const TraceRecord& r = kept_[record];
    const uint32_t handle = U32(r, "handle");
    const uint32_t length = U32(r, "length");
    const int32_t user = I32(r, "user");
    const uint32_t flags = U32(r, "flags");
    Known(handle);
    // The bytes are used only if there are as many as the length says; otherwise the span is drawn
    // from the length alone. The span is stored under the record's index so that End can find it
    // if the call was refused.
    spans_[record] = r.hasData && r.data.size() == length
                         ? timeline_->WriteCalled(handle, user, r.data, flags)
                         : timeline_->WriteCalledUnrecorded(handle, user, length, flags);
}

// A record that is no call: a report, a serial call that sets DTR or RTS,
// a judgement of the library's, the trace's own.
void TraceReplay::Start(const TraceRecord& r) {
    const char* kind = ThreadKind(r.thread, "library");
    switch (r.op) {
        case Op::OnDataReceived: {
            const uint32_t count = U32(r, "count");
            // A trace may hold the count without the bytes, or with fewer of them. The printer is
            // then told only how many came, so that no wrong bytes are shown.
            if (r.hasData && r.data.size() == count) {
                printer_->OnDataReceived(reinterpret_cast<const uint8_t*>(r.data.data()), count, 0);
            } else {
                printer_->DataOfUnknownBytes(count);
            }
            break;
        }
        case Op::OnCommError: printer_->OnCommError(U32(r, "code"), 0); break;
        case Op::OnLineStatus: printer_->OnLineStatus(U32(r, "status"), U32(r, "handle")); break;
        case Op::OnOutputComplete:
            printer_->OnOutputComplete(U32(r, "result"), U32(r, "flags"), I32(r, "user"),
                                       U32(r, "sent"), U32(r, "handle"));
            break;
        case Op::EscapeCommFunction: {
            // A call that failed left the lines as they were, so the levels noted before still
            // hold.
            if (Value(r, "ok") == 0) break;
            const uint32_t function = U32(r, "function");
            // One escape moves at most one line: SETDTR gives (1, rts_) and CLRRTS gives (dtr_,
            // 0). Any other function passes both present levels, which Lines then ignores.
            Lines(function == plat::SETDTR ? 1 : function == plat::CLRDTR ? 0 : dtr_,
                  function == plat::SETRTS ? 1 : function == plat::CLRRTS ? 0 : rts_);
            break;
        }
        case Op::SetCommState: {
            if (Value(r, "ok") == 0) break;
            const uint32_t flags = U32(r, "flags");
            // The mask keeps the two control bits, and dividing by the lower one shifts them down
            // to 0 to 3. With only the low bit set the result is 1, a raised line; with the high
            // bit set it is 2 or 3, which DcbLevel turns into kUnknown.
            Lines(DcbLevel((flags & (plat::DCB_fDtrControlLow | plat::DCB_fDtrControlHigh)) /
                           plat::DCB_fDtrControlLow),
                  DcbLevel((flags & (plat::DCB_fRtsControlLow | plat::DCB_fRtsControlHigh)) /
                           plat::DCB_fRtsControlLow));
            break;
        }
        case Op::Switch: {
            const int64_t result = Value(r, "result");
            std::string text = "switch to " + HandshakeName(I32(r, "mode")) + " from " +
                               HandshakeName(I32(r, "from")) + " for handle " +
                               std::to_string(U32(r, "handle")) +
                               (Value(r, "force") ? ", forced" : "") + ": ";
            // The range check guards the array index, and a result outside it is printed as a
            // number.
            text += result >= 0 && result < 3 ? kSwitchResults[result]
                                              : "result " + std::to_string(result);
            console_->Line(kind, text);
            break;
        }
        case Op::Kick:
            console_->Line(kind, "stall kick of a " + HandshakeName(I32(r, "mode")) +
                                     " write, the lines at " + std::to_string(Value(r, "lines")));
            break;
        case Op::PortGone:
            console_->Line(kind, std::string("the port is judged gone, by ") +
                                     (Value(r, "by") == 1 ? "its writes" : "the line monitor"));
            break;
        case Op::PortAnswers: console_->Line(kind, "the port answers again"); break;
        case Op::ClaimMutexWait:
            console_->Line(kind, "the claim's wait for the port's mutex, time-out " +
                                     std::to_string(Value(r, "timeout")) + " ms: " +
                                     WaitResultText(U32(r, "result")) +
                                     (r.took >= 1000 ? " after " + std::to_string(Millis(r.took)) +
                                                           " ms"
                                                     : std::string()));
            break;
        case Op::Dropped: {
            // A negative count is raised to 0 before the cast, which would otherwise turn -1 into
            // an enormous number of lost records.
            const uint64_t count = static_cast<uint64_t>(std::max<int64_t>(0, Value(r, "count")));
            timeline_->RecordsLost(count);
            // Adds up the losses at each gap in this part, while the End record gives one total
            // for the whole session; MakeSummary compares the two.
            droppedHere_ += count;
            console_->Line("trace", std::to_string(count) +
                                        " records lost here: the trace's buffer was full");
            break;
        }
        case Op::Stopped:
            stopped_ = true;
            stoppedError_ = Value(r, "error");
            // Kept, along with the error, for the summary, which is made after all steps. The
            // control bytes are escaped once here, so both lines can use the text as it is.
            stoppedText_ = Printable(r.text);
            console_->Line("trace", "the trace stopped: error " + std::to_string(stoppedError_) +
                                        (r.text.empty() ? "" : ", " + stoppedText_));
            break;
        case Op::Rotated:
            // Needed again by MakeSummary, which names the part once more if the reader ended on
            // this record.
            nextPart_ = Value(r, "part");
            console_->Line("trace", "this file ends here: the trace goes on in part " +
                                        std::to_string(nextPart_) + ", the newer file");
            break;
        case Op::End:
            droppedInAll_ = Value(r, "dropped");
            console_->Line("trace", "the trace's end, " + std::to_string(droppedInAll_) +
                                        " records dropped in the whole session");
            break;
        default: break;
    }
    // A slow callback is a common cause of a stall: the time the host kept
    // the library's thread, as a call's line tells how long it took.
    if (Info(r.op).kind == Kind::Report && Millis(r.took) > 0) {
        console_->Line(moment_.hostThread ? "host" : kind,
                       std::string("the host kept the thread in ") + Info(r.op).name + " " +
                           std::to_string(Millis(r.took)) + " ms");
    }
}

// A PortDriver call, once it returned: its line as a session prints it.
void TraceReplay::End(const TraceRecord& r) {
    // Runs at the call's return, with moment_ already at start plus duration, so changes to the
    // timeline below fall at that time and not at the call's start.
    const int32_t code = I32(r, "result");
    std::string what;
    switch (r.op) {
        case Op::OpenWithSettings:
        case Op::OpenDevice: {
            const uint32_t id = U32(r, "handle");
            // A named copy, since s.portName below only points into it and must stay valid until
            // DescribeSettings has run.
            const std::string name = Printable(r.text);
            if (r.op == Op::OpenDevice) {
                what = "OpenDevice \"" + name + "\"";
            } else {
                PortSettings s{};
                s.portName = name.c_str();
                s.baudRate = U32(r, "baud");
                s.byteSize = static_cast<uint8_t>(U32(r, "bits"));
                s.parity = static_cast<uint8_t>(U32(r, "parity"));
                s.stopBits = static_cast<uint8_t>(U32(r, "stop"));
                s.timeoutMs = U32(r, "timeout");
                s.outputBufferSize = U32(r, "buffer");
                s.handshakeMode = U32(r, "mode");
                what = "OpenWithSettings " + DescribeSettings(s);
                // Only the first successful open sets the line, and only when the header had no
                // settings.
                if (code == PORT_SUCCESS && !lineSet_) {
                    timeline_->SetLine(s);
                    lineSet_ = true;
                }
            }
            // A failed open opened no handle, so neither the line's text nor the timeline gets
            // one.
            if (code == PORT_SUCCESS) {
                what += ": handle " + std::to_string(id);
                Known(id);
            }
            break;
        }
        case Op::Close:
            what = "Close handle " + std::to_string(U32(r, "handle"));
            if (code == PORT_SUCCESS) {
                // The handle leaves open_ but stays in known_, so its lane remains, and a later
                // Release no longer touches its readiness.
                open_.erase(std::remove(open_.begin(), open_.end(), U32(r, "handle")), open_.end());
            }
            break;
        case Op::Claim:
            what = "Claim, claim time-out " + std::to_string(U32(r, "timeout")) + " ms";
            break;
        case Op::Release:
            what = "Release";
            // After a release nothing in the trace vouches for the earlier levels, so each handle
            // still in open_ and both control lines go to unknown.
            for (uint32_t id : open_) timeline_->HandleReadiness(id, kUnknown);
            Lines(kUnknown, kUnknown);
            break;
        case Op::Write: {
            // Recovers the record's index from its address, which works only because Play passes
            // references into kept_. A copy of the record would give a meaningless index.
            const auto span = spans_.find(static_cast<size_t>(&r - kept_.data()));
            // The span was made by the write's start step, which sorts before this one even if the
            // call took 0 microseconds.
            if (code != PORT_SUCCESS && span != spans_.end()) {
                timeline_->WriteRefused(span->second, code);
            }
            const uint32_t length = U32(r, "length");
            const bool known = r.hasData && r.data.size() == length;
            // A null pointer stands for bytes that the trace does not hold in full; the length is
            // passed all the same.
            what = WriteText(known ? reinterpret_cast<const uint8_t*>(r.data.data()) : nullptr,
                             length, I32(r, "user"), U32(r, "flags"), U32(r, "handle"));
            break;
        }
        case Op::Clear:
            what = ClearText(U32(r, "kind"), I32(r, "user"), U32(r, "handle"));
            break;
        case Op::GetProperty: {
            const uint32_t property = U32(r, "property");
            const int32_t value = I32(r, "value");
            // The value is handed over only if the call succeeded; after a failure the null
            // pointer says that there is none.
            what = GetPropertyText(property, U32(r, "handle"), code == PORT_SUCCESS ? &value : nullptr);
            if (code == PORT_SUCCESS && property == PROP_LINE_STATUS) {
                Known(U32(r, "handle"));
                // A value of -1 means that the status is not known, STATUS_READY draws the handle
                // as ready, and any other status as not ready.
                timeline_->HandleReadiness(U32(r, "handle"), value == -1 ? kUnknown
                                                             : value == STATUS_READY ? 1
                                                                                     : 0);
            }
            break;
        }
        case Op::SetProperty:
            what = SetPropertyText(U32(r, "property"), I32(r, "value"));
            break;
        default: return;
    }
    // The duration is capped at the largest 32-bit number of milliseconds, as a plain cast would
    // wrap a longer one round to a small number.
    console_->Line("host", CallText(what, code,
                                    static_cast<uint32_t>(std::min<uint64_t>(Millis(r.took),
                                                                             UINT32_MAX))));
}

std::string TraceReplay::MakeSummary(const WriteTally& tally) const {
    std::string text = TallyText(tally, "open at the trace's end") + "; " +
                       std::to_string(reader_.records()) + " records";
    if (droppedHere_ > 0 || droppedInAll_ > 0) {
        text += ", " + std::to_string(droppedHere_) + " dropped by the library (its buffer was full)";
        // Compared as signed numbers, because an unsigned comparison would take the -1 of a
        // missing total for a huge one. With 3 lost here and 10 in all, both numbers are printed;
        // with 3 and 3, only the first.
        if (droppedInAll_ > static_cast<int64_t>(droppedHere_)) {
            text += ", " + std::to_string(droppedInAll_) + " in the whole session";
        }
    }
    if (reader_.unknownRecords()) {
        text += ", " + std::to_string(reader_.unknownRecords()) +
                " of operations this tarnwick-term does not know, skipped";
    }
    if (incomplete_) {
        text += ", " + std::to_string(incomplete_) + " without all their values, skipped";
    }
    // A stop takes precedence over a rotation, so the summary gives at most one of the two
    // endings. The error and its text are read only when stopped_ is set, since Play does not
    // reset them.
    if (stopped_) {
        text += "; the trace stopped (error " + std::to_string(stoppedError_) +
                (stoppedText_.empty() ? "" : ", " + stoppedText_) + ")";
    } else if (reader_.ending() == Op::Rotated) {
        text += "; the trace goes on in part " + std::to_string(nextPart_) + ", the newer file";
    }
    return text;
}

}  // namespace term
