// tarnwick-term --from-trace on a trace the library itself wrote: a claimed
// session on the simulation kernel, traced through the registry as at a
// till, read back from the sim's disk. What the reader draws must be what
// the session had: each write with its reports, each burst, each line
// error, each line-status report, and DTR and RTS as the device saw them.
#include <map>
#include <string>
#include <vector>

#include "driver/serial_port_driver.h"
#include "tests/sim/fixture.h"
#include "tests/sim/term_fixture.h"
#include "trace/field_trace.h"

namespace term_test {
namespace {

using tarnwick_test::Event;
using tarnwick_test::EventKind;
using tarnwick_test::RecordingSink;

const char kLibraryKey[] = "HKEY_LOCAL_MACHINE\\Software\\TRELK\\OPOS\\LineWarden1.0";
const char kFile[] = "C:\\Traces\\Tarnwick-COM3-4242.trace";

struct TracedSession {
    std::string file;
    std::vector<Event> events;
    std::vector<sim::LineChange> lines;  // DTR and RTS as the device saw them
    uint64_t origin = 0;                 // kernel time of the trace's zero
    struct Call {
        int32_t user;
        std::string bytes;
        uint64_t micros;  // kernel time of the Write call
    };
    std::vector<Call> writes;
    uint32_t handle = 0;
    uint64_t releaseMicros = 0;  // kernel time of the Release call
};

// A CTS handle claimed; a long write that CTS holds beyond the write
// time-out (reported OUTPUT_TIMEOUT, kicked, told not ready, then ready)
// and then completes; a framing error; input; a short write; release.
TracedSession RunTracedSession(bool withData) {
    TracedSession s;
    sim::Reset();
    sim::ThreadScope scope("test");
    tarnwick::FieldTrace::ForgetNamesMade();
    sim::CreateFolder("C:\\Traces");
    sim::SetRegString(kLibraryKey, "TraceFolder", "C:\\Traces");
    sim::SetRegDword(kLibraryKey, "TraceData", withData ? 1 : 0);
    sim::Device* device = sim::CreateDevice("COM3");
    RecordingSink sink;
    PortDriver* driver = nullptr;
    EXPECT_EQ(ConnectDll(&sink, &driver), PORT_SUCCESS);
    const tarnwick::FieldTrace& trace =
        static_cast<tarnwick::SerialPortDriver*>(driver)->channel.trace;
    const PortSettings settings = tarnwick_test::Settings("COM3", HANDSHAKE_CTS, 9600, 500);
    EXPECT_EQ(driver->OpenWithSettings(&settings, &s.handle), PORT_SUCCESS);
    EXPECT_EQ(driver->Claim(1000), PORT_SUCCESS);
    EXPECT_TRUE(trace.On());
    s.origin = sim::NowMicros() - trace.Now();

    auto write = [&](int32_t user, const std::string& bytes) {
        s.writes.push_back({user, bytes, sim::NowMicros()});
        EXPECT_EQ(driver->Write(bytes.data(), static_cast<uint32_t>(bytes.size()), user, 0,
                                s.handle),
                  PORT_SUCCESS);
    };
    auto runUntilComplete = [&](int32_t user) {
        for (int ms = 0; ms < 5000; ++ms) {
            for (const Event& e : sink.Of(EventKind::Output)) {
                if (e.userValue == user && e.code == OUTPUT_COMPLETE) return;
            }
            plat::Sleep(1);
        }
        ADD_FAILURE() << "write " << user << " never completed";
    };
    std::string receipt;
    for (int i = 0; receipt.size() < 200; ++i) receipt += "line " + std::to_string(i) + "\r\n";
    receipt.resize(200);
    write(1, receipt);
    plat::Sleep(60);
    device->SetCts(false);
    plat::Sleep(900);
    device->SetCts(true);
    runUntilComplete(1);
    device->InjectErrors(plat::CE_FRAME);
    plat::Sleep(150);
    device->Send("OK\r\n");
    plat::Sleep(50);
    write(2, "status?");
    runUntilComplete(2);
    s.releaseMicros = sim::NowMicros();
    EXPECT_EQ(driver->Release(), PORT_SUCCESS);
    delete driver;
    EXPECT_EQ(sim::LiveThreads(), 0);
    EXPECT_TRUE(sim::FileContent(kFile, &s.file));
    s.events = sink.Events();
    s.lines = device->LineHistory();
    return s;
}

TEST(TermFromLibraryTrace, WhatTheLibraryWroteReadsBackAsTheSessionHadIt) {
    for (bool withData : {false, true}) {
        SCOPED_TRACE(withData ? "data bytes" : "data lengths");
        const TracedSession s = RunTracedSession(withData);
        const TraceReading r = ReadTrace(s.file);
        ASSERT_EQ(r.status, term::TraceReader::Status::Whole) << r.problem;
        EXPECT_TRUE(r.fieldsNotInTable.empty());
        // Every record is one of an operation the reader knows, with every
        // value its table names.
        EXPECT_FALSE(Contains(r.summary, "skipped")) << r.summary;
        EXPECT_FALSE(Contains(r.summary, "dropped")) << r.summary;
        const term::TimelineSnapshot& t = r.snapshot;
        auto at = [&s](uint64_t kernelMicros) { return kernelMicros - s.origin; };

        // The session's own events, by kind, at their times since the trace began.
        std::vector<Event> outputs, data, errors, status;
        for (const Event& e : s.events) {
            (e.kind == EventKind::Output      ? outputs
             : e.kind == EventKind::Data      ? data
             : e.kind == EventKind::CommError ? errors
                                              : status)
                .push_back(e);
        }
        ASSERT_GE(outputs.size(), 3u) << "no OUTPUT_TIMEOUT: the stall was too short";

        // Each write: its call, its bytes (or their number), every report.
        ASSERT_EQ(t.writes.size(), s.writes.size());
        for (size_t i = 0; i < s.writes.size(); ++i) {
            const term::WriteSpan& w = t.writes[i];
            SCOPED_TRACE("write " + std::to_string(s.writes[i].user));
            EXPECT_EQ(w.userValue, s.writes[i].user);
            EXPECT_EQ(w.handle, s.handle);
            EXPECT_EQ(w.length, s.writes[i].bytes.size());
            EXPECT_EQ(w.startMicros, at(s.writes[i].micros));
            EXPECT_EQ(w.unrecorded, !withData);
            EXPECT_EQ(w.bytes, withData ? s.writes[i].bytes : "");
            std::vector<std::string> had, drawn;
            for (const Event& e : outputs) {
                if (e.userValue != s.writes[i].user) continue;
                had.push_back(std::to_string(at(e.micros)) + " " + std::to_string(e.code) + " " +
                              std::to_string(e.bytesSent));
            }
            for (const term::WriteReport& report : w.reports) {
                drawn.push_back(std::to_string(report.micros) + " " +
                                std::to_string(report.result) + " " +
                                std::to_string(report.bytesSent));
            }
            EXPECT_EQ(drawn, had);
            EXPECT_TRUE(w.ended);
        }
        EXPECT_TRUE(Contains(r.summary, "writes: 2 made, 2 completed, 0 cancelled, 0 open at the "
                                        "trace's end; 207 of 207 bytes sent"))
            << r.summary;

        // Each burst received, with its bytes or their number.
        ASSERT_EQ(t.bursts.size(), data.size());
        for (size_t i = 0; i < data.size(); ++i) {
            EXPECT_EQ(t.bursts[i].micros, at(data[i].micros));
            EXPECT_EQ(t.bursts[i].size(), data[i].data.size());
            EXPECT_EQ(t.bursts[i].bytes, withData ? data[i].data : "");
        }
        ASSERT_EQ(errors.size(), 1u);
        ASSERT_EQ(t.errors.size(), 1u);
        EXPECT_EQ(t.errors[0].micros, at(errors[0].micros));
        EXPECT_EQ(t.errors[0].code, errors[0].code);

        // Each line-status report of the handle, at its time; the levels
        // unknown before the claim and after the release are the reader's.
        std::vector<std::string> had, drawn;
        for (const Event& e : status) {
            had.push_back(std::to_string(at(e.micros)) + (e.code == STATUS_READY ? " ready" : " not"));
        }
        for (const term::HandleLevel& l : t.handleLevels) {
            EXPECT_EQ(l.handle, s.handle);
            if (l.ready == term::kUnknown) continue;
            drawn.push_back(std::to_string(l.micros) + (l.ready ? " ready" : " not"));
        }
        EXPECT_EQ(drawn, had);
        EXPECT_GE(had.size(), 2u) << "the stall was not reported";

        // DTR and RTS: every change the device saw, in its order and at
        // its time, but the drop of both as the release closes the port:
        // after the release the trace tells of no line.
        std::vector<sim::LineChange> claimed = s.lines;
        while (!claimed.empty() && !claimed.back().on &&
               claimed.back().micros == s.lines.back().micros) {
            claimed.pop_back();
        }
        EXPECT_EQ(s.lines.size() - claimed.size(), 2u);
        std::vector<std::string> seen, shown;
        for (const sim::LineChange& c : claimed) {
            seen.push_back(std::to_string(at(c.micros)) + " " + c.what + (c.on ? " on" : " off"));
        }
        int dtr = term::kUnknown, rts = term::kUnknown;
        for (const term::ControlLevel& c : t.control) {
            if (c.dtr != dtr && c.dtr != term::kUnknown) {
                shown.push_back(std::to_string(c.micros) + " DTR" + (c.dtr ? " on" : " off"));
            }
            if (c.rts != rts && c.rts != term::kUnknown) {
                shown.push_back(std::to_string(c.micros) + " RTS" + (c.rts ? " on" : " off"));
            }
            dtr = c.dtr;
            rts = c.rts;
        }
        EXPECT_EQ(shown, seen);
        ASSERT_FALSE(t.control.empty());
        EXPECT_GE(t.control.back().micros, at(s.releaseMicros));
        EXPECT_EQ(t.control.back().dtr, term::kUnknown);
        EXPECT_EQ(t.control.back().rts, term::kUnknown);
        EXPECT_GE(seen.size(), 4u) << "the stall kicks moved no line";
    }
}

// A session past the size limit leaves two files, the older part ending
// where the newer goes on. Each reads whole on its own; a write whose call
// is in the older and whose final report is in the newer is open at the
// older's end and not drawn in the newer; every other write is drawn with
// the reports the host had.
TEST(TermFromLibraryTrace, TheTwoFilesOfARotatedSessionReadEachOnItsOwn) {
    sim::Reset();
    sim::ThreadScope scope("test");
    tarnwick::FieldTrace::ForgetNamesMade();
    sim::CreateFolder("C:\\Traces");
    sim::SetRegString(kLibraryKey, "TraceFolder", "C:\\Traces");
    sim::SetRegDword(kLibraryKey, "TraceLimit", 64);
    sim::SetRegDword(kLibraryKey, "TraceData", 1);
    sim::CreateDevice("COM3");
    RecordingSink sink;
    PortDriver* driver = nullptr;
    ASSERT_EQ(ConnectDll(&sink, &driver), PORT_SUCCESS);
    const PortSettings settings = tarnwick_test::Settings("COM3", HANDSHAKE_NONE, 115200, 500);
    uint32_t handle = 0;
    ASSERT_EQ(driver->OpenWithSettings(&settings, &handle), PORT_SUCCESS);
    ASSERT_EQ(driver->Claim(1000), PORT_SUCCESS);
    const std::string bytes(1000, 'r');
    const int32_t writes = 60;
    for (int32_t user = 1; user <= writes; ++user) {
        ASSERT_EQ(driver->Write(bytes.data(), 1000, user, 0, handle), PORT_SUCCESS);
        for (int ms = 0; ms < 1000 && sink.Count(EventKind::Output) < static_cast<size_t>(user);
             ++ms) {
            plat::Sleep(1);
        }
    }
    ASSERT_EQ(driver->Release(), PORT_SUCCESS);
    delete driver;
    ASSERT_EQ(sim::LiveThreads(), 0);
    std::string older, newer;
    ASSERT_TRUE(sim::FileContent(std::string(kFile) + ".old", &older));
    ASSERT_TRUE(sim::FileContent(kFile, &newer));
    std::map<int32_t, Event> final;  // by user value
    for (const Event& e : sink.Of(EventKind::Output)) final[e.userValue] = e;
    ASSERT_EQ(final.size(), static_cast<size_t>(writes));

    const TraceReading old = ReadTrace(older), now = ReadTrace(newer);
    ASSERT_EQ(old.status, term::TraceReader::Status::Whole) << old.problem;
    ASSERT_EQ(now.status, term::TraceReader::Status::Whole) << now.problem;
    const size_t part = newer.find("\npart ");
    ASSERT_NE(part, std::string::npos);
    const std::string next = newer.substr(part + 6, newer.find('\n', part + 6) - part - 6);
    EXPECT_TRUE(Contains(old.summary, "; the trace goes on in part " + next + ", the newer file"))
        << old.summary;
    EXPECT_FALSE(Contains(now.summary, "goes on")) << now.summary;
    size_t ended = 0;
    for (const TraceReading* r : {&old, &now}) {
        for (const term::WriteSpan& w : r->snapshot.writes) {
            if (!w.ended) {
                EXPECT_EQ(r, &old) << "a write open at the end of the newer part";
                continue;
            }
            ++ended;
            ASSERT_FALSE(w.reports.empty());
            EXPECT_EQ(w.bytes, bytes);
            EXPECT_EQ(w.reports.back().result, final[w.userValue].code);
            EXPECT_EQ(w.reports.back().bytesSent, final[w.userValue].bytesSent);
        }
    }
    EXPECT_GE(ended, 10u);
    // Each later part's chart begins at its own first record.
    EXPECT_GT(now.snapshot.startMicros, old.snapshot.startMicros);
}

}  // namespace
}  // namespace term_test
