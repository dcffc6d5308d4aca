// The field trace's session: switched on by the registry at a Claim, written
// by its own thread into files it creates new, bounded, rotated once, and
// stopped by any failure of its disk without touching the port's work.
#include <fstream>
#include <map>
#include <sstream>
#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "channel/serial_channel.h"
#include "driver/serial_port_driver.h"
#include "tests/sim/channel_fixture.h"

namespace tarnwick_test {
namespace {

using tarnwick::FieldTrace;
namespace trace = tarnwick::trace;

const std::string kLibraryKey = "HKEY_LOCAL_MACHINE\\Software\\TRELK\\OPOS\\LineWarden1.0";
const std::string kDevices = "HKEY_LOCAL_MACHINE\\Software\\OLEforRetail\\ServiceOPOS";
const std::string kFolder = "C:\\Traces";
const std::string kFile = "C:\\Traces\\Tarnwick-COM3-4242.trace";

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

bool Has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The trace's own records after the header, by name.
std::vector<std::string> TraceRecords(const std::string& text) {
    std::vector<std::string> found;
    for (const std::string& line : Lines(text)) {
        const size_t at = line.find(" trace ");
        if (at != std::string::npos) found.push_back(line.substr(at + 7));
    }
    return found;
}

class FieldTraceTest : public SimTest {
protected:
    void SetUp() override {
        SimTest::SetUp();
        Prepare();
    }
    // A fresh kernel and disk for the next case of a table.
    void Again() {
        DeleteDriver();
        EXPECT_EQ(sim::OpenFiles(), 0);
        sim::Reset();
        sink.Clear();
        Prepare();
    }
    static void Prepare() {
        // Each test is a process of its own, which made no trace file yet.
        FieldTrace::ForgetNamesMade();
        sim::CreateFolder(kFolder);
        sim::CreateFolder("C:\\Secret");
        sim::PlantFile("C:\\Secret\\keep.txt", "precious");
    }
    void TearDown() override {
        DeleteDriver();
        EXPECT_EQ(sim::OpenFiles(), 0) << "a trace file was left open";
        EXPECT_EQ(sim::OpenRegKeys(), 0);
        SimTest::TearDown();
    }
    static std::string Content(const std::string& path) {
        std::string content;
        return sim::FileContent(path, &content) ? content : "(none)";
    }
    FieldTrace& Trace() { return ChannelOf(driver).trace; }
    // Records as the trace points make them, from the test thread.
    void AddRecords(uint32_t count, uint32_t bytes = 0) {
        const std::string data(bytes, 'x');
        for (uint32_t i = 0; i < count; ++i) {
            Trace().Add(trace::Op::Write, Trace().Now(), {1, bytes, static_cast<int64_t>(i), 0, 0},
                        data.data(), bytes);
        }
    }
    // A claimed session of one write and an echo; the host's reports.
    std::vector<Event> Session() {
        sink.Clear();
        EXPECT_EQ(driver->Claim(0), PORT_SUCCESS);
        device->SetEcho(true);
        EXPECT_EQ(driver->Write("hello", 5, 7, 0, id), PORT_SUCCESS);
        EXPECT_TRUE(RunUntil([&] { return sink.Count(EventKind::Output) == 1; }));
        RunFor(300);
        EXPECT_EQ(driver->Release(), PORT_SUCCESS);
        std::vector<Event> events = sink.Events();
        for (Event& e : events) e.micros = 0;
        return events;
    }
    uint32_t id = 0;
};

bool SameReports(const std::vector<Event>& a, const std::vector<Event>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i].kind != b[i].kind || a[i].data != b[i].data || a[i].code != b[i].code ||
            a[i].userValue != b[i].userValue || a[i].bytesSent != b[i].bytesSent) {
            return false;
        }
    }
    return true;
}

TEST_F(FieldTraceTest, AClaimWritesTheHeaderAndReleaseEndsTheFileAndItsThread) {
    sim::SetRegString(kLibraryKey, "TraceFolder", kFolder);
    device = sim::CreateDevice("COM3");
    Connect();
    // A claim refused for want of a handle is no session.
    EXPECT_EQ(driver->Claim(0), PORT_E_CLOSED);
    EXPECT_TRUE(sim::FolderEntries(kFolder).empty());
    id = Open(Settings("COM3", HANDSHAKE_CTS, 9600, 500));
    EXPECT_EQ(driver->Claim(0), PORT_SUCCESS);
    EXPECT_TRUE(Trace().On());
    RunFor(250);
    // A record of a call begun before the session's clock began counts
    // from the session's start: the claim's 70 ms and the 250 since.
    Trace().Add(trace::Op::Claim, uint64_t{1} << 40, {0, 0});
    EXPECT_EQ(driver->Release(), PORT_SUCCESS);
    EXPECT_FALSE(Trace().On());
    EXPECT_EQ(sim::LiveThreads(), 0) << "the trace thread outlived Release";
    const std::vector<std::string> lines = Lines(Content(kFile));
    const std::vector<std::string> header{
        "tarnwick-trace 1", "library 1.0.0", "process 4242", "port COM3", "data lengths",
        "limit 4194304", "part 1",
        "line baud=9600 bits=8 parity=0 stop=0 timeout=500 buffer=4096",
        "handle id=1 mode=1", "mask 0", "records"};
    ASSERT_GE(lines.size(), header.size() + 2);
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + header.size()), header);
    EXPECT_EQ(lines[header.size()].substr(0, 2), "0 ");
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) {
                                return line.rfind("0 ", 0) == 0 &&
                                       Has(line, " call Claim timeout=0 result=0 took=320000");
                            }),
              1)
        << Content(kFile);
    EXPECT_EQ(TraceRecords(Content(kFile)), std::vector<std::string>{"End dropped=0 took=0"});
    EXPECT_EQ(sim::FolderEntries(kFolder), std::vector<std::string>{"tarnwick-com3-4242.trace"});

    // The next claim's session rotates this one's file, as at the limit,
    // over a link planted at the older part's name, never through it; a
    // driver's deletion ends its session as Release does.
    sim::PlantLink(kFile + ".old", "C:\\Secret\\keep.txt");
    EXPECT_EQ(driver->Claim(0), PORT_SUCCESS);
    AddRecords(3);
    DeleteDriver();
    EXPECT_EQ(sim::LiveThreads(), 0);
    EXPECT_EQ(Lines(Content(kFile + ".old")), lines);
    const std::vector<std::string> again = TraceRecords(Content(kFile));
    EXPECT_EQ(again, std::vector<std::string>{"End dropped=0 took=0"});
    const std::vector<std::string> second = Lines(Content(kFile));
    EXPECT_EQ(std::count_if(second.begin(), second.end(),
                            [](const std::string& line) {
                                return Has(line, " call Write handle=1 length=0 user=");
                            }),
              3)
        << Content(kFile);
    EXPECT_EQ(Content("C:\\Secret\\keep.txt"), "precious");
}

TEST_F(FieldTraceTest, AFloodedRingDropsAndCountsWhereTheLossWas) {
    sim::SetRegString(kLibraryKey, "TraceFolder", kFolder);
    sim::SetRegDword(kLibraryKey, "TraceData", 1);
    id = ConnectAndOpen();
    Trace().SetRingBytes(4096);
    ASSERT_EQ(driver->Claim(0), PORT_SUCCESS);
    // A record larger than the whole ring is lost whenever it comes, and
    // told of just before the next record kept.
    AddRecords(2);
    AddRecords(1, 5000);
    AddRecords(1);
    RunFor(150);
    // A flood: more than the ring holds, however fast the thread drains it.
    AddRecords(400);
    RunFor(150);
    AddRecords(400);
    ASSERT_EQ(driver->Release(), PORT_SUCCESS);
    const std::vector<std::string> lines = Lines(Content(kFile));
    uint64_t records = 0;
    uint64_t droppedTold = 0;
    std::vector<std::string> firstFour;
    for (const std::string& line : lines) {
        const bool write = Has(line, " call Write ");
        const size_t at = line.find("trace Dropped count=");
        if (write) ++records;
        if (at != std::string::npos) droppedTold += std::stoull(line.substr(at + 20));
        if ((write || at != std::string::npos) && firstFour.size() < 4) {
            firstFour.push_back(write ? "write" : line.substr(at + 6));
        }
    }
    EXPECT_EQ(firstFour, (std::vector<std::string>{"write", "write", "Dropped count=1 took=0", "write"}));
    const std::vector<std::string> own = TraceRecords(Content(kFile));
    ASSERT_FALSE(own.empty());
    EXPECT_EQ(own.back(), "End dropped=" + std::to_string(droppedTold) + " took=0");
    EXPECT_GE(droppedTold, 1u);
    // Every record is in the file or counted lost (the library's own, once
    // its trace points record, among the lost too).
    EXPECT_LE(records, 804u);
    EXPECT_GE(records + droppedTold, 804u);
}

// A record's size is summed beyond 32 bits: the length of a write near 4 GiB
// (a 64-bit host's mapping) with its bytes asked for must be a record too
// large for the ring, dropped and counted, never one whose size wraps to
// nothing and whose bytes are copied over the ring.
TEST_F(FieldTraceTest, ARecordWhoseSizeWouldWrapIsDroppedNotCopied) {
    id = ConnectAndOpen();
    ASSERT_TRUE(Trace().StartInMemory(true, 4096));
    const char data[16] = {};
    // The head and five values make 80 bytes: this length wraps them to 0.
    const uint32_t wrapping = 0xFFFFFFFFu - 80 + 1;
    Trace().Add(trace::Op::Write, Trace().Now(), {1, wrapping, 0, 0, 0}, data, wrapping);
    EXPECT_EQ(Trace().DroppedRecords(), 1u);
    AddRecords(1);
    std::string lines;
    Trace().DrainLines(&lines);
    Trace().StopInMemory();
    EXPECT_TRUE(Has(lines, "trace Dropped count=1")) << lines;
}

TEST_F(FieldTraceTest, TheLimitRotatesOnceIntoTwoFilesOfAtMostTheLimit) {
    sim::SetRegString(kLibraryKey, "TraceFolder", kFolder);
    sim::SetRegDword(kLibraryKey, "TraceLimit", 64);
    sim::SetRegDword(kLibraryKey, "TraceData", 1);
    id = ConnectAndOpen();
    ASSERT_EQ(driver->Claim(0), PORT_SUCCESS);
    // About 500 KiB of lines, in pieces the ring takes between wakes.
    for (int round = 0; round < 25; ++round) {
        AddRecords(20, 500);
        RunFor(100);
    }
    ASSERT_EQ(driver->Release(), PORT_SUCCESS);
    EXPECT_EQ(sim::FolderEntries(kFolder),
              (std::vector<std::string>{"tarnwick-com3-4242.trace", "tarnwick-com3-4242.trace.old"}));
    const std::string newer = Content(kFile);
    const std::string older = Content(kFile + ".old");
    EXPECT_LE(newer.size(), 65536u);
    EXPECT_LE(older.size(), 65536u);
    EXPECT_GT(older.size(), 60000u);
    const std::vector<std::string> newerLines = Lines(newer);
    std::string part;
    for (const std::string& line : newerLines) {
        if (line.rfind("part ", 0) == 0) part = line.substr(5);
    }
    ASSERT_FALSE(part.empty());
    EXPECT_GT(std::stoul(part), 2u);
    EXPECT_EQ(TraceRecords(older).back(), "Rotated part=" + part + " took=0");
    EXPECT_EQ(TraceRecords(newer).back(), "End dropped=0 took=0");
}

TEST_F(FieldTraceTest, ADiskThatFailsStopsTheTraceAndNothingOfThePort) {
    id = ConnectAndOpen();
    const std::vector<Event> untraced = Session();
    struct Case {
        const char* what;
        std::function<void()> before;  // before the claim
        std::function<void()> during;  // once the header is written
        const char* last;              // the file's last trace record; null: no file
    } cases[] = {
        {"a folder without write rights", [] { sim::DenyFolderWrites(kFolder); }, [] {}, nullptr},
        {"a full disk", [] {}, [] { sim::SetDiskSpace(100); },
         "Stopped error=112 text=the%20file%20could%20not%20be%20written took=0"},
        {"a disk full to the last byte", [] {}, [] { sim::SetDiskSpace(0); }, ""},
        // The first batch fails whole: the Stopped record comes after the
        // header still, or no reader would take the file for a trace.
        {"a disk with room for the header alone", [] { sim::SetDiskSpace(400); }, [] {},
         "Stopped error=112 text=the%20file%20could%20not%20be%20written took=0"},
        {"a file another program locked", [] {},
         [] { sim::HoldFile(kFile, sim::FileHold::Range); }, ""},
        {"a planted file", [] { sim::PlantFile(kFile, "theirs"); }, [] {}, nullptr},
        {"a planted link to a file", [] { sim::PlantLink(kFile, "C:\\Secret\\keep.txt"); },
         [] {}, nullptr},
        {"a planted link to nothing", [] { sim::PlantLink(kFile, "C:\\Secret\\new.txt"); },
         [] {}, nullptr},
        {"a folder that is a link", [] {
             sim::SetRegString(kLibraryKey, "TraceFolder", "C:\\Linked");
             sim::PlantLink("C:\\Linked", "C:\\Secret");
         }, [] {}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Again();
        sim::SetRegString(kLibraryKey, "TraceFolder", kFolder);
        id = ConnectAndOpen();
        c.before();
        const std::string planted = Content(kFile);
        sink.Clear();
        ASSERT_EQ(driver->Claim(0), PORT_SUCCESS);
        RunFor(150);
        c.during();
        // The rest of the session as without a trace.
        device->SetEcho(true);
        EXPECT_EQ(driver->Write("hello", 5, 7, 0, id), PORT_SUCCESS);
        EXPECT_TRUE(RunUntil([&] { return sink.Count(EventKind::Output) == 1; }));
        // More than the disk takes; the Stopped record alone still fits.
        for (int i = 0; i < 20; ++i) Trace().Add(trace::Op::Kick, Trace().Now(), {1, 0});
        RunFor(300);
        EXPECT_EQ(driver->Release(), PORT_SUCCESS);
        std::vector<Event> events = sink.Events();
        EXPECT_TRUE(SameReports(events, untraced));
        EXPECT_EQ(sim::LiveThreads(), 0);
        EXPECT_EQ(Content("C:\\Secret\\keep.txt"), "precious");
        EXPECT_FALSE(sim::PathExists("C:\\Secret\\new.txt"));
        EXPECT_EQ(sim::FolderEntries("C:\\Secret"), std::vector<std::string>{"keep.txt"});
        if (!c.last) {
            EXPECT_EQ(Content(kFile), planted) << "nothing written, nothing made";
            continue;
        }
        const std::string text = Content(kFile);
        EXPECT_TRUE(Has(text, "records\n")) << text;
        const std::vector<std::string> own = TraceRecords(text);
        EXPECT_EQ(own.empty() ? std::string() : own.back(), c.last);
        // Nothing after the stop.
        if (*c.last) {
            EXPECT_TRUE(Has(Lines(text).back(), c.last)) << text;
        }
    }
}

// A trace folder on a share that stops answering: the trace thread's write
// never returns. Release and the driver's deletion still end the session,
// on the virtual clock a bounded time later, and the port goes on untraced.
// A share that answers slowly, each write later than the patience allows
// for the whole but within it for one, is waited for to the session's End.
TEST_F(FieldTraceTest, AWriteThatHangsHoldsUpNeitherReleaseNorDeletion) {
    const uint64_t patience = uint64_t{FieldTrace::kStopPatienceMs} * 1000;
    struct Case {
        const char* what;
        bool deletion;
        uint32_t answerEveryMs;  // 0: never
    } cases[] = {
        {"Release", false, 0},
        {"the driver's deletion", true, 0},
        {"Release on a slow share", false, FieldTrace::kStopPatienceMs * 3 / 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Again();
        sim::SetRegString(kLibraryKey, "TraceFolder", kFolder);
        id = ConnectAndOpen();
        ASSERT_EQ(driver->Claim(0), PORT_SUCCESS);
        RunFor(150);
        const std::string header = Content(kFile);
        ASSERT_TRUE(Has(header, "records\n")) << header;
        sim::BlockFileWrites(kFolder);
        AddRecords(3);
        ASSERT_TRUE(RunUntil([] { return sim::HeldFileWrites() == 1; }));
        std::atomic<bool> ended{false};
        HostThread share([&] {
            while (c.answerEveryMs && !ended) {
                plat::Sleep(c.answerEveryMs);
                sim::LetHeldFileWritesGo();
            }
        });
        const uint64_t before = sim::NowMicros();
        if (c.deletion) {
            DeleteDriver();
        } else {
            EXPECT_EQ(driver->Release(), PORT_SUCCESS);
        }
        const uint64_t took = sim::NowMicros() - before;
        ended = true;
        share.Join();
        EXPECT_EQ(sim::HeldFileWrites(), 0u);
        EXPECT_EQ(sim::LiveThreads(), 0);
        EXPECT_EQ(sim::OpenFiles(), 0);
        sim::ReleaseFileWrites();
        const std::string text = Content(kFile);
        if (c.answerEveryMs) {
            EXPECT_GT(took, patience);
            EXPECT_EQ(TraceRecords(text).back(), "End dropped=0 took=0") << text;
            EXPECT_TRUE(Has(text, " call Write handle=1 length=0 user=2 ")) << text;
            continue;
        }
        EXPECT_GE(took, patience);
        EXPECT_LE(took, patience + 200000);
        // The share that answers again gets nothing more of this session.
        EXPECT_EQ(text, header);
    }
}

TEST_F(FieldTraceTest, LackingMemoryOrAThreadMeansNoTraceAndNothingElse) {
    struct Case {
        const char* what;
        sim::Fault fault;
        uint64_t nth;       // counted from the claim
        const char* file;   // what the trace file holds at the end; null: none made
    } cases[] = {
        {"the header's handle list", sim::Fault::Allocation, 1, nullptr},
        {"the trace's ring", sim::Fault::Allocation, 2, nullptr},
        {"the trace thread's wake event", sim::Fault::CreateEvent, 1, nullptr},
        {"the trace thread", sim::Fault::CreateThread, 1,
         "trace Stopped error=8 text=no%20thread%20for%20the%20trace took=0\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Again();
        sim::SetRegString(kLibraryKey, "TraceFolder", kFolder);
        id = ConnectAndOpen();
        sim::FailNth(c.fault, c.nth);
        EXPECT_EQ(driver->Claim(0), PORT_SUCCESS);
        sim::DisarmAll();
        EXPECT_FALSE(Trace().On());
        device->SetEcho(true);
        EXPECT_EQ(driver->Write("hello", 5, 7, 0, id), PORT_SUCCESS);
        EXPECT_TRUE(RunUntil([&] { return sink.Count(EventKind::Output) == 1; }));
        EXPECT_EQ(sink.Codes(EventKind::Output), std::vector<uint32_t>{OUTPUT_COMPLETE});
        EXPECT_EQ(driver->Release(), PORT_SUCCESS);
        EXPECT_EQ(sim::FaultsFired(), 1u);
        const std::string text = Content(kFile);
        if (!c.file) {
            EXPECT_EQ(text, "(none)");
        } else {
            EXPECT_TRUE(Has(text, std::string("records\n")) && Has(text, c.file)) << text;
        }
    }
}

TEST_F(FieldTraceTest, BytesAreInTheFileOnlyWhenTraceDataIsOne) {
    for (uint32_t data : {0u, 1u}) {
        SCOPED_TRACE(data);
        Again();
        sim::SetRegString(kLibraryKey, "TraceFolder", kFolder);
        sim::SetRegDword(kLibraryKey, "TraceData", data);
        id = ConnectAndOpen();
        ASSERT_EQ(driver->Claim(0), PORT_SUCCESS);
        const std::string track = "%B4111111111111111^CARD";
        Trace().Add(trace::Op::OnDataReceived, Trace().Now(), {static_cast<int64_t>(track.size())},
                    track.data(), static_cast<uint32_t>(track.size()));
        ASSERT_EQ(driver->Release(), PORT_SUCCESS);
        DeleteDriver();
        const std::string text = Content(kFile);
        std::string hex;
        for (unsigned char c : track) {
            char pair[3];
            std::snprintf(pair, sizeof pair, "%02x", c);
            hex += pair;
        }
        EXPECT_EQ(Has(text, hex), data == 1);
        EXPECT_FALSE(Has(text, "4111111111111111"));
        EXPECT_TRUE(Has(text, data == 1 ? "\ndata bytes\n" : "\ndata lengths\n"));
        EXPECT_TRUE(Has(text, "report OnDataReceived count=23"));
    }
}

TEST_F(FieldTraceTest, TheDevicesKeyWinsOverTheLibrarysAndABadOneMeansNoTrace) {
    const std::string deviceKey = kDevices + "\\Printer\\Traced";
    const std::string reg =
        "Windows Registry Editor Version 5.00\n\n[" + deviceKey +
        "]\n\"Port\"=\"COM3\"\n\"OutputBuf\"=dword:00001000\n\"Timeout\"=dword:000001f4\n"
        "\"PortFlag\"=dword:00000000\n\"Handshake\"=dword:00000000\n\"BaudRate\"=dword:00000006\n"
        "\"Parity\"=dword:00000000\n\"BitLength\"=dword:00000001\n\"Stop\"=dword:00000000\n";
    struct Case {
        const char* what;
        std::map<std::string, std::string> library, ofDevice;  // "" deletes nothing
        bool byDevice;
        const char* folder;  // where the file is; null: none anywhere
        const char* limit;
    } cases[] = {
        {"the library's key alone", {{"TraceFolder", "C:\\Traces"}}, {}, false, "C:\\Traces", "4194304"},
        {"a trailing separator, a small limit", {{"TraceFolder", "C:\\Traces\\"}, {"TraceLimit", "#10"}},
         {}, false, "C:\\Traces", "65536"},
        {"a huge limit", {{"TraceFolder", "C:\\Traces"}, {"TraceLimit", "#4000000"}}, {}, false,
         "C:\\Traces", "1073741824"},
        {"the device's folder wins", {{"TraceFolder", "C:\\Traces"}}, {{"TraceFolder", "C:\\Device"}},
         true, "C:\\Device", "4194304"},
        {"the device's own limit", {{"TraceFolder", "C:\\Traces"}, {"TraceLimit", "#100"}},
         {{"TraceFolder", "C:\\Device"}}, true, "C:\\Device", "4194304"},
        {"an empty folder of the device", {{"TraceFolder", "C:\\Traces"}}, {{"TraceFolder", ""}},
         true, nullptr, nullptr},
        {"a device's key read without a handle of it", {}, {{"TraceFolder", "C:\\Device"}}, false,
         nullptr, nullptr},
        {"a relative folder", {{"TraceFolder", "Traces"}}, {}, false, nullptr, nullptr},
        {"a folder that is a device path", {{"TraceFolder", "\\\\.\\C:\\Traces"}}, {}, false,
         nullptr, nullptr},
        {"a folder of the wrong type", {{"TraceFolder", "#5"}}, {}, false, nullptr, nullptr},
        {"a limit of the wrong type", {{"TraceFolder", "C:\\Traces"}, {"TraceLimit", "64"}}, {},
         false, nullptr, nullptr},
        {"TraceData neither 0 nor 1", {{"TraceFolder", "C:\\Traces"}, {"TraceData", "#2"}}, {},
         false, nullptr, nullptr},
        {"a folder that does not exist", {{"TraceFolder", "C:\\Nowhere"}}, {}, false, nullptr,
         nullptr},
    };
    const auto set = [](const std::string& key, const std::map<std::string, std::string>& values) {
        for (const auto& [name, value] : values) {
            if (!value.empty() && value[0] == '#') {
                sim::SetRegDword(key, name, static_cast<uint32_t>(std::stoul(value.substr(1))));
            } else {
                sim::SetRegString(key, name, value);
            }
        }
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Again();
        sim::CreateFolder("C:\\Device");
        ASSERT_TRUE(sim::ImportReg(reg));
        set(kLibraryKey, c.library);
        set(deviceKey, c.ofDevice);
        device = sim::CreateDevice("COM3");
        Connect();
        // A handle of the device's key, or one of explicit settings.
        const bool withDevice = c.byDevice || c.ofDevice.empty();
        if (withDevice) {
            ASSERT_EQ(driver->OpenDevice("Printer\\Traced", &id), PORT_SUCCESS);
        } else {
            id = Open(Settings("COM3", HANDSHAKE_NONE, 9600, 500));
        }
        ASSERT_EQ(driver->Claim(0), PORT_SUCCESS);
        EXPECT_EQ(Trace().On(), c.folder != nullptr);
        ASSERT_EQ(driver->Release(), PORT_SUCCESS);
        for (const char* folder : {"C:\\Traces", "C:\\Device"}) {
            const bool here = c.folder && std::string(folder) == c.folder;
            EXPECT_EQ(sim::FolderEntries(folder).size(), here ? 1u : 0u) << folder;
        }
        if (c.folder) {
            const std::string text = Content(std::string(c.folder) + "\\Tarnwick-COM3-4242.trace");
            EXPECT_TRUE(Has(text, std::string("\nlimit ") + c.limit + "\n")) << text;
        }
        DeleteDriver();
    }
}

TEST_F(FieldTraceTest, AnotherDriverOfTheProcessOnThePortTakesTheNextName) {
    sim::SetRegString(kLibraryKey, "TraceFolder", kFolder);
    id = ConnectAndOpen();
    ASSERT_EQ(driver->Claim(0), PORT_SUCCESS);
    RecordingSink otherSink;
    PortDriver* other = nullptr;
    ASSERT_EQ(ConnectDll(&otherSink, &other), PORT_SUCCESS);
    uint32_t otherId = 0;
    const PortSettings otherSettings = Settings("COM3", HANDSHAKE_NONE, 9600, 500);
    ASSERT_EQ(other->OpenWithSettings(&otherSettings, &otherId),
              PORT_SUCCESS);
    // Its claim fails, and ends the session it began.
    EXPECT_NE(other->Claim(0), PORT_SUCCESS);
    EXPECT_FALSE(ChannelOf(other).trace.On());
    delete other;
    EXPECT_EQ(TraceRecords(Content("C:\\Traces\\Tarnwick-COM3-4242-2.trace")),
              std::vector<std::string>{"End dropped=0 took=0"});
    EXPECT_TRUE(Trace().On());
    ASSERT_EQ(driver->Release(), PORT_SUCCESS);
    EXPECT_EQ(sim::FolderEntries(kFolder),
              (std::vector<std::string>{"tarnwick-com3-4242-2.trace", "tarnwick-com3-4242.trace"}));
}

std::string Example(const char* name) {
    std::string path = __FILE__;
    path = path.substr(0, path.rfind("/tests/sim/")) + "/examples/" + name;
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// The shipped example switches the trace on for its device as it says.
TEST_F(FieldTraceTest, TheShippedExampleTracesItsDevice) {
    for (const char* name : {"example-device.reg", "field-trace.reg"}) {
        std::string error;
        ASSERT_TRUE(sim::ImportReg(Example(name), &error)) << name << ": " << error;
    }
    sim::CreateFolder("C:\\ProgramData\\Tarnwick\\Traces");
    device = sim::CreateDevice("COM3");
    Connect();
    ASSERT_EQ(driver->OpenDevice("POSPrinter\\ExamplePrinter", &id), PORT_SUCCESS);
    ASSERT_EQ(driver->Claim(1000), PORT_SUCCESS);
    ASSERT_EQ(driver->Release(), PORT_SUCCESS);
    const std::string text =
        Content("C:\\ProgramData\\Tarnwick\\Traces\\Tarnwick-COM3-4242.trace");
    EXPECT_TRUE(Has(text, "\ndata lengths\nlimit 4194304\npart 1\n")) << text;
    EXPECT_TRUE(Has(text, "\nhandle id=1 mode=1\n")) << text;
}

// A host thread that writes while another claims and releases: its calls
// are recorded into sessions that begin and end around them, and neither a
// call inside Add as a session ends nor one as the next begins loses a
// result or leaves a session's file without its end.
TEST_F(FieldTraceTest, AHostThreadWritingWhileSessionsBeginAndEndLosesNothing) {
    sim::SetRegString(kLibraryKey, "TraceFolder", kFolder);
    id = ConnectAndOpen(HANDSHAKE_NONE, 115200, 500);
    std::atomic<bool> stop{false};
    std::atomic<int> refused{0};
    std::atomic<int> made{0};
    HostThread writer([&] {
        while (!stop) {
            int32_t value = 0;
            if (driver->Write("w", 1, 0, 0, id) != PORT_SUCCESS) ++refused;
            if (driver->GetProperty(PROP_QUEUED_BYTES, &value, id) != PORT_SUCCESS) ++refused;
            ++made;
            plat::Sleep(1);
        }
    });
    for (int claim = 0; claim < 3; ++claim) {
        ASSERT_EQ(driver->Claim(0), PORT_SUCCESS);
        RunFor(30);
        ASSERT_EQ(driver->Release(), PORT_SUCCESS);
        RunFor(5);
    }
    stop = true;
    writer.Join();
    EXPECT_EQ(refused, 0);
    EXPECT_GT(made, 0);
    // Each claim its session, which ends with End; the third claim's is
    // the file, the second's its older part.
    for (const std::string& path : {kFile, kFile + ".old"}) {
        const std::vector<std::string> own = TraceRecords(Content(path));
        ASSERT_FALSE(own.empty()) << path;
        EXPECT_EQ(own.back().rfind("End dropped=0", 0), 0u) << path;
        EXPECT_TRUE(Has(Content(path), " call Write ")) << path;
    }
}

// The header is written again at the head of each part: one of a driver
// with thousands of handles open as the claim began must still leave a part
// room for records, not rotate each time a record comes and lose them all.
TEST_F(FieldTraceTest, AHeaderOfThousandsOfHandlesLeavesAPartRoomForRecords) {
    sim::SetRegString(kLibraryKey, "TraceFolder", kFolder);
    sim::SetRegDword(kLibraryKey, "TraceLimit", 64);
    id = ConnectAndOpen();
    const PortSettings settings = Settings("COM3", HANDSHAKE_NONE, 9600, 500);
    for (int i = 0; i < 3000; ++i) {
        uint32_t more = 0;
        ASSERT_EQ(driver->OpenWithSettings(&settings, &more), PORT_SUCCESS);
    }
    ASSERT_EQ(driver->Claim(0), PORT_SUCCESS);
    AddRecords(10);
    ASSERT_EQ(driver->Release(), PORT_SUCCESS);
    const std::string text = Content(kFile);
    EXPECT_TRUE(Has(text, " call Write handle=1 length=0")) << "the records were lost";
    EXPECT_TRUE(Has(text, "\nhandles-not-named 2937\n")) << text.substr(0, 4000);
    EXPECT_LE(text.size(), 64u * 1024);
}

}  // namespace
}  // namespace tarnwick_test
