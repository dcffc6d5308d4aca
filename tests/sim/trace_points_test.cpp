// The field trace's records of one scripted session, read back as the lines
// the file holds: every kind of record in the order things happened, at the
// times the virtual clock says, bytes only where asked for, and nothing the
// host gets changed by the trace.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "driver/serial_port_driver.h"
#include "platform/sim/removal.h"
#include "tests/sim/fixture.h"

namespace tarnwick_test {
namespace {

enum class Tracing { Off, Lengths, Bytes };

struct Record {
    uint64_t start = 0;
    uint32_t thread = 0;
    std::string kind;
    std::string name;
    std::map<std::string, std::string> fields;
    uint64_t took = 0;

    int64_t Int(const std::string& field) const {
        const auto it = fields.find(field);
        return it == fields.end() ? INT64_MIN : std::stoll(it->second);
    }
    bool Has(const std::string& field) const { return fields.count(field) != 0; }
};

std::vector<Record> ParseLines(const std::string& text) {
    std::vector<Record> records;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        Record r;
        words >> r.start >> r.thread >> r.kind >> r.name;
        std::string word;
        while (words >> word) {
            const size_t eq = word.find('=');
            r.fields[word.substr(0, eq)] = word.substr(eq + 1);
        }
        r.took = std::stoull(r.fields["took"]);
        r.fields.erase("took");
        records.push_back(r);
    }
    // By start, as a reader puts them: each is written as it ends.
    std::stable_sort(records.begin(), records.end(),
                     [](const Record& a, const Record& b) { return a.start < b.start; });
    return records;
}

// A host call as the test made it: kernel times since the session began.
struct HostCall {
    std::string name;
    int32_t result;
    uint64_t start;
    uint64_t took;
};

struct Script {
    std::vector<HostCall> calls;
    std::vector<Event> events;
    std::vector<Record> records;
    uint64_t sessionStart = 0;
    uint32_t testThread = 0;
    uint32_t handle = 0;
};

// Open a CTS handle, claim, a long write that CTS holds mid-way (kicked
// while held, the line change reported), a line error, input, a write that
// waits for the reply, a switch to no flow control, release.
Script RunScript(Tracing tracing) {
    Script s;
    sim::Reset();
    sim::ThreadScope scope("test");
    RecordingSink sink;
    sim::Device* device = sim::CreateDevice("COM3");
    PortDriver* driver = nullptr;
    EXPECT_EQ(ConnectDll(&sink, &driver), PORT_SUCCESS);
    tarnwick::FieldTrace& trace = static_cast<tarnwick::SerialPortDriver*>(driver)->channel.trace;
    s.sessionStart = sim::NowMicros();
    s.testThread = plat::GetCurrentThreadId();
    if (tracing != Tracing::Off) {
        EXPECT_TRUE(trace.StartInMemory(tracing == Tracing::Bytes));
    }

    auto call = [&](const std::string& name, const std::function<int32_t()>& what) {
        const uint64_t before = sim::NowMicros();
        const int32_t result = what();
        s.calls.push_back({name, result, before - s.sessionStart, sim::NowMicros() - before});
    };
    auto completed = [&](int32_t user) {
        for (const Event& e : sink.Of(EventKind::Output)) {
            if (e.userValue == user && e.code == OUTPUT_COMPLETE) return true;
        }
        return false;
    };
    auto runUntil = [](const std::function<bool()>& condition) {
        for (int ms = 0; ms < 5000 && !condition(); ++ms) plat::Sleep(1);
    };

    const PortSettings settings = Settings("COM3", HANDSHAKE_CTS, 9600, 500);
    call("OpenWithSettings", [&] { return driver->OpenWithSettings(&settings, &s.handle); });
    call("Claim", [&] { return driver->Claim(1000); });
    const std::string text(200, 'x');
    call("Write", [&] { return driver->Write(text.data(), 200, 1, 0, s.handle); });
    plat::Sleep(60);
    device->SetCts(false);
    plat::Sleep(400);
    device->SetCts(true);
    runUntil([&] { return completed(1); });
    device->InjectErrors(plat::CE_FRAME);
    plat::Sleep(150);
    device->Send("OK\r\n");
    plat::Sleep(50);
    call("Write", [&] { return driver->Write("status?", 7, 2, WRITE_WAIT_REPLY, s.handle); });
    device->Send("ACK", 30);
    runUntil([&] { return completed(2); });
    call("SetProperty", [&] { return driver->SetProperty(PROP_HANDSHAKE, HANDSHAKE_NONE, s.handle); });
    call("Release", [&] { return driver->Release(); });

    std::string lines;
    trace.DrainLines(&lines);
    trace.StopInMemory();
    s.records = ParseLines(lines);
    s.events = sink.Events();
    delete driver;
    EXPECT_EQ(sim::LiveThreads(), 0);
    EXPECT_EQ(sim::LiveAllocations(), 0);
    EXPECT_EQ(sim::LiveHandles(), 0);
    return s;
}

class TraceTest : public SimTest {};

// The first record of name that starts at or after `after`.
const Record& First(const Script& s, const std::string& name, uint64_t after = 0) {
    for (const Record& r : s.records) {
        if (r.name == name && r.start >= after) return r;
    }
    ADD_FAILURE() << "no " << name << " record from " << after;
    static const Record none;
    return none;
}

TEST(TracePoints, ScriptedSessionHoldsEveryKindOfRecordInOrderAtTheClocksTimes) {
    const Script s = RunScript(Tracing::Lengths);
    ASSERT_FALSE(s.records.empty());

    // Every host call has its record, on the host's thread, begun and ended
    // exactly when the test made it.
    std::vector<HostCall> recorded;
    for (const Record& r : s.records) {
        if (r.kind != "call") continue;
        EXPECT_EQ(r.thread, s.testThread) << r.name;
        recorded.push_back({r.name, static_cast<int32_t>(r.Int("result")), r.start, r.took});
    }
    ASSERT_EQ(recorded.size(), s.calls.size());
    for (size_t i = 0; i < s.calls.size(); ++i) {
        SCOPED_TRACE(s.calls[i].name);
        EXPECT_EQ(recorded[i].name, s.calls[i].name);
        EXPECT_EQ(recorded[i].result, s.calls[i].result);
        EXPECT_EQ(recorded[i].start, s.calls[i].start);
        EXPECT_EQ(recorded[i].took, s.calls[i].took);
    }

    // Every report the host got, at the instant it got it; the test's sink
    // returns at once.
    std::vector<std::pair<uint64_t, std::string>> reports;
    std::vector<std::pair<uint64_t, std::string>> events;
    for (const Record& r : s.records) {
        if (r.kind != "report") continue;
        EXPECT_EQ(r.took, 0u) << r.name;
        const int64_t code = r.name == "OnDataReceived" ? r.Int("count")
                             : r.name == "OnCommError"  ? r.Int("code")
                             : r.name == "OnLineStatus" ? r.Int("status")
                                                        : r.Int("result");
        reports.push_back({r.start, r.name + " " + std::to_string(code)});
    }
    const char* kNames[] = {"OnDataReceived", "OnCommError", "OnLineStatus", "OnOutputComplete"};
    for (const Event& e : s.events) {
        const uint32_t code =
            e.kind == EventKind::Data ? static_cast<uint32_t>(e.data.size()) : e.code;
        events.push_back({e.micros - s.sessionStart,
                          std::string(kNames[static_cast<int>(e.kind)]) + " " +
                              std::to_string(code)});
    }
    std::sort(reports.begin(), reports.end());
    std::sort(events.begin(), events.end());
    EXPECT_EQ(reports, events);

    // The claim: its mutex waited for, the port opened and set up inside it.
    const Record& open = First(s, "OpenWithSettings");
    EXPECT_EQ(open.Int("baud"), 9600);
    EXPECT_EQ(open.Int("mode"), HANDSHAKE_CTS);
    EXPECT_EQ(open.Int("handle"), s.handle);
    EXPECT_EQ(open.fields.at("text"), "COM3");
    const Record& claim = First(s, "Claim");
    const uint64_t claimEnd = claim.start + claim.took;
    const Record& wait = First(s, "ClaimMutexWait", claim.start);
    EXPECT_EQ(wait.Int("timeout"), 1000);
    EXPECT_EQ(wait.Int("result"), 0);
    const Record& create = First(s, "CreateFile", wait.start);
    EXPECT_EQ(create.fields.at("text"), "\\\\.\\COM3");
    EXPECT_EQ(create.Int("ok"), 1);
    uint64_t at = create.start;
    for (const char* name : {"GetCommState", "SetCommState", "SetupComm", "SetCommTimeouts",
                             "EscapeCommFunction", "ReadFile", "ClearCommError",
                             "GetCommModemStatus"}) {
        const Record& r = First(s, name, at);
        EXPECT_LE(r.start + r.took, claimEnd) << name;
        at = r.start;
    }
    EXPECT_EQ(First(s, "SetCommState", create.start).Int("baud"), 9600);

    // The held write: its chunks, a kick while CTS is off, the line change,
    // then its completion.
    const Record& write = First(s, "Write", claimEnd);
    EXPECT_EQ(write.Int("length"), 200);
    EXPECT_FALSE(write.Has("data"));
    EXPECT_EQ(First(s, "WriteFile", write.start).Int("length"), 40);
    const Record& notReady = First(s, "OnLineStatus", write.start + 60000);
    EXPECT_EQ(notReady.Int("status"), STATUS_NOT_READY);
    const Record& kick = First(s, "Kick", write.start);
    EXPECT_EQ(kick.Int("mode"), HANDSHAKE_CTS);
    EXPECT_NE(kick.Int("lines"), 0);
    EXPECT_GE(kick.start, write.start + 60000);
    const Record& kickSwitch = First(s, "Switch", kick.start);
    EXPECT_LE(kickSwitch.start + kickSwitch.took, kick.start + kick.took);
    const Record& done = First(s, "OnOutputComplete", kick.start);
    EXPECT_EQ(done.Int("user"), 1);
    EXPECT_EQ(done.Int("sent"), 200);

    // The line error, the input, the reply wait.
    EXPECT_EQ(First(s, "OnCommError", done.start).Int("code"), COMM_ERROR_FRAMING);
    const Record& input = First(s, "OnDataReceived", done.start + 150000);
    EXPECT_EQ(input.Int("count"), 4);
    EXPECT_FALSE(input.Has("data"));
    const Record& reply = First(s, "Write", input.start);
    EXPECT_EQ(reply.Int("flags"), WRITE_WAIT_REPLY);
    EXPECT_EQ(First(s, "OnOutputComplete", reply.start).Int("user"), 2);

    // The host's switch, then the release: the port closed and the claim
    // mutex given back inside it.
    const Record& set = First(s, "SetProperty", reply.start);
    const Record& hostSwitch = First(s, "Switch", set.start);
    EXPECT_EQ(hostSwitch.Int("mode"), HANDSHAKE_NONE);
    EXPECT_EQ(hostSwitch.Int("from"), HANDSHAKE_CTS);
    EXPECT_EQ(hostSwitch.Int("handle"), s.handle);
    EXPECT_EQ(hostSwitch.Int("result"), 0);
    const Record& release = First(s, "Release", set.start);
    for (const char* name : {"PurgeComm", "CloseHandle", "ClaimMutexRelease"}) {
        const Record& r = First(s, name, release.start);
        EXPECT_LE(r.start + r.took, release.start + release.took) << name;
    }
    EXPECT_EQ(First(s, "ClaimMutexRelease", release.start).Int("ok"), 1);
}

TEST(TracePoints, DataBytesOnlyWhereAskedFor) {
    for (const Tracing tracing : {Tracing::Lengths, Tracing::Bytes}) {
        const Script s = RunScript(tracing);
        SCOPED_TRACE(tracing == Tracing::Bytes ? "bytes" : "lengths");
        size_t withData = 0;
        for (const Record& r : s.records) {
            if (!r.Has("data")) continue;
            ++withData;
            if (r.name == "Write" && r.Int("user") == 2) {
                EXPECT_EQ(r.fields.at("data"), "7374617475733f");  // "status?"
            }
            if (r.name == "OnDataReceived" && r.Int("count") == 4) {
                EXPECT_EQ(r.fields.at("data"), "4f4b0d0a");  // "OK\r\n"
            }
            EXPECT_TRUE(r.name == "Write" || r.name == "OnDataReceived") << r.name;
        }
        if (tracing == Tracing::Lengths) {
            EXPECT_EQ(withData, 0u);
        } else {
            EXPECT_GE(withData, 4u);  // two writes, the echo-free input and the reply
        }
    }
}

// Results and reports as a session without a trace has them. Their times
// are not compared: two threads acting at one instant may go either way in
// any run, traced or not.
TEST(TracePoints, ATraceChangesNothingTheHostGets) {
    const Script off = RunScript(Tracing::Off);
    EXPECT_TRUE(off.records.empty());
    for (const Tracing tracing : {Tracing::Lengths, Tracing::Bytes}) {
        const Script on = RunScript(tracing);
        ASSERT_EQ(on.calls.size(), off.calls.size());
        for (size_t i = 0; i < off.calls.size(); ++i) {
            EXPECT_EQ(on.calls[i].result, off.calls[i].result) << off.calls[i].name;
        }
        ASSERT_EQ(on.events.size(), off.events.size());
        for (size_t i = 0; i < off.events.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(on.events[i].kind, off.events[i].kind);
            EXPECT_EQ(on.events[i].data, off.events[i].data);
            EXPECT_EQ(on.events[i].code, off.events[i].code);
            EXPECT_EQ(on.events[i].userValue, off.events[i].userValue);
            EXPECT_EQ(on.events[i].bytesSent, off.events[i].bytesSent);
            EXPECT_EQ(on.events[i].handleId, off.events[i].handleId);
        }
    }
}

// A host's bad pointer gets its result code with a session on, bytes kept
// or not: the record takes nothing from memory that cannot be read.
TEST_F(TraceTest, BadHostPointersAreRecordedWithoutBeingRead) {
    GuardPage guard;
    ASSERT_TRUE(guard.Ok());
    const uint32_t id = ConnectAndOpen();
    tarnwick::FieldTrace& trace = static_cast<tarnwick::SerialPortDriver*>(driver)->channel.trace;
    ASSERT_TRUE(trace.StartInMemory(true));
    const auto* unreadable = reinterpret_cast<const PortSettings*>(guard.Unreadable());
    PortSettings unreadableName = Settings(guard.Unreadable());
    uint32_t newId = 0;
    int32_t value = 0;
    struct Case {
        const char* name;
        std::function<int32_t()> call;
        int32_t result;
    };
    const Case cases[] = {
        {"OpenWithSettings", [&] { return driver->OpenWithSettings(unreadable, &newId); },
         PORT_E_ILLEGAL},
        {"OpenWithSettings", [&] { return driver->OpenWithSettings(&unreadableName, &newId); },
         PORT_E_ILLEGAL},
        {"OpenDevice", [&] { return driver->OpenDevice(guard.Unreadable(), &newId); },
         PORT_E_ILLEGAL},
        {"Write", [&] { return driver->Write(guard.EndOfReadable(2), 4, 1, 0, id); },
         PORT_E_FAILURE},
        {"GetProperty", [&] { return driver->GetProperty(PROP_QUEUED_BYTES, nullptr, id); },
         PORT_E_ILLEGAL},
        {"GetProperty", [&] { return driver->GetProperty(PROP_QUEUED_BYTES, &value, id); },
         PORT_SUCCESS},
    };
    for (const Case& c : cases) EXPECT_EQ(c.call(), c.result) << c.name;
    std::string lines;
    trace.DrainLines(&lines);
    const std::vector<Record> records = ParseLines(lines);
    ASSERT_EQ(records.size(), std::size(cases)) << lines;
    for (size_t i = 0; i < records.size(); ++i) {
        SCOPED_TRACE(lines);
        EXPECT_EQ(records[i].name, cases[i].name);
        EXPECT_EQ(records[i].Int("result"), cases[i].result);
        EXPECT_FALSE(records[i].Has("data"));
        EXPECT_FALSE(records[i].Has("text"));
    }
    EXPECT_EQ(records[0].Int("baud"), 0);  // no settings were read
    EXPECT_EQ(records[1].Int("baud"), 9600);
}

// The removal judgement both ways, and the port answering again: a port
// that refuses every write, or every look of the monitor at the line errors,
// for a whole port time-out counts as gone.
TEST_F(TraceTest, PortGoneAndPortAnswersAreRecorded) {
    struct Case {
        const char* what;
        sim::Fault refused;
        int64_t by;
        // How late the judgement may come: the next refusal's retry, which
        // waits for the receiver's read cycle, or the next poll.
        uint64_t lateMicros;
    };
    const Case cases[] = {
        {"writes", sim::Fault::WriteFile, tarnwick::PORT_GONE_BY_WRITES, 60000},
        {"monitor", sim::Fault::ClearCommError, tarnwick::PORT_GONE_BY_MONITOR, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const uint32_t id = ConnectAndOpen(HANDSHAKE_NONE, 9600, 500);
        ASSERT_EQ(driver->Claim(1000), PORT_SUCCESS);
        // Between two of the monitor's polls: a call under way as the
        // session starts is not recorded.
        RunFor(350);
        tarnwick::FieldTrace& trace =
            static_cast<tarnwick::SerialPortDriver*>(driver)->channel.trace;
        ASSERT_TRUE(trace.StartInMemory(false));
        // Each call of the kind fails, for longer than the port time-out.
        device->FailNth(c.refused, 1);
        if (c.refused == sim::Fault::WriteFile) {
            ASSERT_EQ(driver->Write("a", 1, 1, 0, id), PORT_SUCCESS);
        }
        for (int ms = 0; ms < 700; ++ms) {
            device->FailNth(c.refused, 1);
            RunFor(1);
        }
        device->FailNth(c.refused, 0);
        if (c.refused == sim::Fault::WriteFile) {
            ASSERT_EQ(driver->Write("b", 1, 2, 0, id), PORT_SUCCESS);
        }
        RunFor(300);
        std::string lines;
        trace.DrainLines(&lines);
        const std::vector<Record> records = ParseLines(lines);
        std::vector<std::string> judgements;
        uint64_t goneAt = 0;
        for (const Record& r : records) {
            if (r.name == "PortGone") {
                judgements.push_back("gone by " + std::to_string(r.Int("by")));
                goneAt = r.start;
            }
            if (r.name == "PortAnswers") judgements.push_back("answers");
        }
        const std::vector<std::string> expected{"gone by " + std::to_string(c.by), "answers"};
        EXPECT_EQ(judgements, expected) << lines;
        // Judged at the first refusal a whole port time-out after the first.
        const char* op = c.refused == sim::Fault::WriteFile ? "WriteFile" : "ClearCommError";
        uint64_t firstRefusal = 0;
        for (const Record& r : records) {
            if (r.name == op && r.Int("ok") == 0) {
                firstRefusal = r.start;
                break;
            }
        }
        EXPECT_GE(goneAt - firstRefusal, 500000u) << lines;
        EXPECT_LE(goneAt - firstRefusal, 500000u + c.lateMicros);
        DeleteDriver();
        sink.Clear();
    }
}

// What the host gets from a claim, a write and a release while one serial
// call of the port fails: the same whether a session records it or not.
// The codes come from the last error the channel reads after the call, so
// a record that disturbed it would change a result or a report.
TEST_F(TraceTest, AFailingSerialCallGivesTheHostTheSameWithATraceOn) {
    struct Case {
        const char* what;
        sim::Fault op;
        uint64_t nth;
        uint32_t error;
        bool unplugged = false;
    };
    const Case cases[] = {
        {"open refused", sim::Fault::CreateFile, 1, plat::ERROR_ACCESS_DENIED},
        {"open not found", sim::Fault::CreateFile, 1, plat::ERROR_FILE_NOT_FOUND},
        {"settings refused", sim::Fault::SetCommState, 1, plat::ERROR_GEN_FAILURE},
        {"lines unreadable", sim::Fault::GetCommModemStatus, 1, plat::ERROR_GEN_FAILURE},
        {"first read fails", sim::Fault::ReadFile, 1, plat::ERROR_OPERATION_ABORTED},
        {"a later read fails", sim::Fault::ReadFile, 3, plat::ERROR_GEN_FAILURE},
        {"write refused", sim::Fault::WriteFile, 1, plat::ERROR_GEN_FAILURE},
        {"write not collected", sim::Fault::GetOverlappedResult, 2, plat::ERROR_GEN_FAILURE},
        {"purge fails", sim::Fault::PurgeComm, 1, plat::ERROR_GEN_FAILURE},
        {"port unplugged", sim::Fault::WriteFile, 0, 0, true},
    };
    struct Seen {
        std::vector<int32_t> results;
        std::vector<std::string> reports;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Seen seen[2];
        for (int traced = 0; traced < 2; ++traced) {
            const uint32_t id = ConnectAndOpen(HANDSHAKE_NONE, 9600, 300);
            tarnwick::FieldTrace& trace =
                static_cast<tarnwick::SerialPortDriver*>(driver)->channel.trace;
            if (traced) {
                ASSERT_TRUE(trace.StartInMemory(false));
            }
            device->FailNth(c.op, c.nth, c.error);
            Seen& s = seen[traced];
            s.results.push_back(driver->Claim(500));
            if (c.unplugged) sim::Unplug(device);
            s.results.push_back(driver->Write("abc", 3, 1, 0, id));
            RunFor(400);
            s.results.push_back(driver->Release());
            if (traced) {
                std::string lines;
                trace.DrainLines(&lines);
                EXPECT_NE(lines.find(c.unplugged ? " PortGone " : sim::FaultName(c.op)),
                          std::string::npos)
                    << lines;
            }
            DeleteDriver();
            if (c.unplugged) sim::PlugIn(device);
            for (const Event& e : sink.Events()) {
                s.reports.push_back(std::to_string(static_cast<int>(e.kind)) + " " +
                                    std::to_string(e.code) + " " + std::to_string(e.bytesSent));
            }
            sink.Clear();
        }
        EXPECT_EQ(seen[1].results, seen[0].results);
        EXPECT_EQ(seen[1].reports, seen[0].reports);
    }
}

// The host's calls from inside reports, with a session on: each gets what
// it gets without one, and each is recorded on the library's thread that
// made the report, inside the report's record.
TEST_F(TraceTest, CallsFromInsideReportsGetTheSameAndAreRecordedInsideThem) {
    std::vector<int32_t> results[2];
    std::string lines;
    for (int traced = 0; traced < 2; ++traced) {
        const uint32_t id = ConnectAndOpen(HANDSHAKE_NONE, 9600, 300);
        tarnwick::FieldTrace& trace =
            static_cast<tarnwick::SerialPortDriver*>(driver)->channel.trace;
        if (traced) {
            ASSERT_TRUE(trace.StartInMemory(true));
        }
        std::atomic<bool> done{false};
        std::vector<int32_t>& got = results[traced];
        sink.hook = [&](const Event& e) {
            if (e.kind == EventKind::Output && e.userValue == 1) {
                int32_t value = 0;
                got.push_back(driver->Write("again", 5, 2, 0, id));
                got.push_back(driver->GetProperty(PROP_QUEUED_BYTES, &value, id));
                got.push_back(driver->Claim(100));
                got.push_back(driver->Release());
            } else if (e.kind == EventKind::Data) {
                got.push_back(driver->Clear(CLEAR_INPUT, 0, id));
            } else if (e.kind == EventKind::Output && e.userValue == 2) {
                done = true;
            }
        };
        ASSERT_EQ(driver->Claim(500), PORT_SUCCESS);
        ASSERT_EQ(driver->Write("first", 5, 1, 0, id), PORT_SUCCESS);
        RunUntil([&] { return done.load(); });
        device->Send("in");
        RunFor(200);
        sink.hook = nullptr;
        ASSERT_EQ(driver->Release(), PORT_SUCCESS);
        if (traced) trace.DrainLines(&lines);
        DeleteDriver();
        sink.Clear();
    }
    EXPECT_EQ(results[1], results[0]);
    ASSERT_EQ(results[0].size(), 5u);
    const std::vector<Record> records = ParseLines(lines);
    const Record* report = nullptr;
    for (const Record& r : records) {
        if (r.name == "OnOutputComplete" && r.Int("user") == 1) report = &r;
    }
    ASSERT_NE(report, nullptr) << lines;
    std::vector<std::string> inside;
    for (const Record& r : records) {
        if (r.kind == "call" && r.thread == report->thread && r.start >= report->start &&
            r.start + r.took <= report->start + report->took) {
            inside.push_back(r.name + " " + std::to_string(r.Int("result")));
        }
    }
    const std::vector<std::string> expected{
        "Write " + std::to_string(results[0][0]), "GetProperty " + std::to_string(results[0][1]),
        "Claim " + std::to_string(results[0][2]), "Release " + std::to_string(results[0][3])};
    EXPECT_EQ(inside, expected) << lines;
}

}  // namespace
}  // namespace tarnwick_test
