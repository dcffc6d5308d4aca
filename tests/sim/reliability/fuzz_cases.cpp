// The three fuzz targets and the model of the rules that judges their cases.
// Past the end of its bytes a case reads zeros, so every byte string is a
// case, and a short one is a simple one.
#include "tests/sim/reliability/fuzz_cases.h"

#include <cctype>
#include <cstdio>
#include <set>

#include "tests/sim/reliability/reliability.h"

namespace tarnwick_test {
namespace reliability {
namespace fuzz {
namespace {

// Generous beside any case's own waits (40 steps of at most a second), so
// that only a hang reaches it; the clock is virtual, so it costs no wall time.
constexpr uint64_t kCaseTimeLimitMs = 10ull * 60 * 1000;
// Ends in a backslash, so a device's key is this text with the device name put straight after it.
constexpr const char* kConfigBase = "HKEY_LOCAL_MACHINE\\Software\\OLEforRetail\\ServiceOPOS\\";

// Kept across cases, unlike the kernel and the driver, so that a whole fuzz run can show which
// result codes its cases reached; TakeOutcomes empties it.
std::map<std::string, uint64_t> gOutcomes;
void Note(const std::string& outcome) { ++gOutcomes[outcome]; }

// Reads a case; past its end every read gives zeros.
class Bytes {
public:
    // Keeps the pointer and copies nothing, so the input must stay in place for as long as the
    // case reads from it.
    Bytes(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    // At the end the pointer stays where it is and zeros come out for good. No caller has to test
    // for the end, and the data is never read beyond its size.
    uint8_t Byte() {
        if (size_ == 0) return 0;
        --size_;
        return *data_++;
    }
    // Takes four bytes, the first one highest: 01 02 03 04 gives 0x01020304. If the input ends
    // after 01 02, the rest reads as zeros and the value is 0x01020000.
    uint32_t U32() {
        uint32_t value = 0;
        for (int i = 0; i < 4; ++i) value = value << 8 | Byte();
        return value;
    }
    // True with probability percent / 100, near enough.
    bool Chance(uint32_t percent) { return Byte() % 100 < percent; }
    // A limit of 0 gives 0 without consuming input, which avoids a division by zero; any other
    // limit costs four bytes, however small it is.
    uint32_t Below(uint32_t limit) { return limit ? U32() % limit : 0; }
    std::string Text(size_t maxLength) {
        // One byte picks the length, from 0 to maxLength inclusive: with maxLength 8, a byte of 20
        // gives 20 % 9 = 2 characters. The text may hold NULs and unprintable bytes.
        std::string text(Byte() % (maxLength + 1), '\0');
        for (char& c : text) c = static_cast<char>(Byte());
        return text;
    }

private:
    const uint8_t* data_;
    size_t size_;
};

// Port names worth trying: the edges of COM1 to COM99 and of the scanning rule.
const char* const kPortNames[] = {
    "COM3", "COM1", "COM99", "COM01", "COM0", "COM100", "com3", "COM", "COM3x", "COM3 ", " COM3",
    "COM 3", "COM+3", "COM-3", "COM\t7", "CO", "C", "", "COMM3", "COM3\n", "XYZ12", "COM9999",
};

std::string PortNameFrom(Bytes& in) {
    // About 45 % of the names are the plain valid one, 41 % (75 % of the remaining 55) come from
    // the table and 14 % are random bytes. An exhausted input reads 0 here and so gives COM3.
    if (in.Chance(45)) return "COM3";
    if (in.Chance(75)) return kPortNames[in.Below(sizeof(kPortNames) / sizeof(kPortNames[0]))];
    return in.Text(8);
}

// The port-name rule as a host reads it: optional blanks, the three letters
// COM, optional blanks, a signed decimal number 1 to 99, nothing after it,
// five characters at most.
bool ModelValidPortName(const std::string& text) {
    // The length counts blanks, sign and leading zeros too. "COM99" just fits, while "COM100" is
    // refused here before its number is ever read.
    if (text.size() > 5) return false;
    auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    size_t i = 0;
    while (i < text.size() && blank(text[i])) ++i;
    // Takes three characters at most and stops at a blank. "COMM3" therefore passes the prefix
    // test and fails later, because the second M is no digit; "CO" fails at once.
    std::string prefix;
    while (i < text.size() && prefix.size() < 3 && !blank(text[i])) prefix += text[i++];
    if (prefix != "COM") return false;
    while (i < text.size() && blank(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    // Cannot overflow: three of the five characters went to the prefix, so two digits at most are
    // left.
    long number = 0;
    size_t digits = 0;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
        number = number * 10 + (text[i++] - '0');
        ++digits;
    }
    // Refuses a name without digits, such as "COM", and one with anything behind them, such as
    // "COM3x" or "COM3 " with its trailing blank.
    if (digits == 0 || i != text.size()) return false;
    if (negative) number = -number;
    // "COM01" is 1 and passes, "COM0" and "COM-3" fall below the range; "COM+3" and "COM 3" both
    // count as 3.
    return number >= 1 && number <= 99;
}

// The settings that all open handles of a driver have to share. The handshake mode is left out
// because each handle has its own, and so are the reserved and padding fields, which must not
// matter. The name is a copy, so it stays valid when the record's own text is replaced.
struct LineModel {
    std::string portName;
    uint32_t timeoutMs, outputBufferSize, baudRate;
    uint8_t byteSize, parity, stopBits;
    bool operator==(const LineModel& o) const {
        return portName == o.portName && timeoutMs == o.timeoutMs &&
               outputBufferSize == o.outputBufferSize && baudRate == o.baudRate &&
               byteSize == o.byteSize && parity == o.parity && stopBits == o.stopBits;
    }
};

LineModel LineOf(const PortSettings& s) {
    // A null name becomes an empty one, as a std::string must not be built from null. The values
    // follow the order of the fields in LineModel.
    return {s.portName ? s.portName : "", s.timeoutMs, s.outputBufferSize, s.baudRate,
            s.byteSize, s.parity, s.stopBits};
}

// A fresh kernel for one case, with the checks every case ends with.
class Case {
public:
    // The reset comes first so that nothing of the previous case remains, then the fatal reports
    // are hooked up, then this thread enters the kernel as "fuzz".
    explicit Case(std::vector<std::string>* problems) : problems_(problems) {
        sim::Reset();
        fatal_.Install(kCaseTimeLimitMs);
        scope_ = new sim::ThreadScope("fuzz");
    }
    // The closing checks sit in the destructor so that they run on every return path of a target,
    // including the early ones. The vector behind problems_ must therefore outlive the Case.
    ~Case() {
        DeletePortDriver(driver);
        driver = nullptr;
        // Set after the deletion has returned, since cancellations delivered during the deletion
        // are still in order.
        sink.gone = true;
        for (const auto& request : GroupOutputReports(sink)) {
            const std::string fault = ReportSequenceFault(request.second);
            if (!fault.empty()) Fail("request " + std::to_string(request.first) + ": " + fault);
        }
        if (sink.badDeliveries.load() != 0) Fail("a delivery outside 1 to 1024 bytes");
        const std::string leak = LeakReport();
        if (!leak.empty()) Fail("left behind:" + leak);
        // Ended by hand, and for that reason held by pointer: the thread has to leave the kernel
        // before the fatal reports are collected, so that those of the teardown are among them.
        delete scope_;
        for (const std::string& report : fatal_.Take()) Fail("kernel report: " + report);
    }
    void Fail(const std::string& text) { problems_->push_back(text); }
    void Expect(const std::string& what, int32_t rc, int32_t expected) {
        if (rc != expected) Fail(what + " returned " + CodeName(rc) + ", not " + CodeName(expected));
    }
    void Connect() {
        if (ConnectDll(&sink, &driver) != PORT_SUCCESS) Fail("ConnectDll failed");
    }

    GuardedSink sink;
    PortDriver* driver = nullptr;

private:
    std::vector<std::string>* problems_;
    FatalReports fatal_;
    sim::ThreadScope* scope_ = nullptr;
};

}  // namespace

// ---- the registry configuration of OpenDevice --------------------------------

void RegistryConfiguration(const uint8_t* data, size_t size, Problems* problems) {
    Bytes in(data, size);
    Case c(problems);
    c.Connect();
    // Connect has already recorded the failure; the destructor of c still makes its checks.
    if (!c.driver) return;

    // Sometimes a handle is open already, whose settings a device must match.
    const bool priorHandle = in.Chance(30);
    const PortSettings prior = Settings("COM3");
    uint32_t id = 0;
    // This first handle takes id 1 and fixes the line settings, so the device opened later must
    // match them and gets id 2.
    if (priorHandle && c.driver->OpenWithSettings(&prior, &id) != PORT_SUCCESS) {
        c.Fail("the first handle did not open");
        return;
    }

    struct ValueBound {
        const char* name;
        uint32_t max;  // accepted range of a number
    };
    // The position is what counts further down: numbers[3] is "PortFlag", numbers[5] is
    // "BaudRate". "Port" is text, so its bound is not used, and "Handshake" is checked for its
    // range but no expected setting is taken from it.
    static const ValueBound kValues[] = {{"Port", 0},     {"OutputBuf", 0xFFFFFFFFu}, {"Timeout", 0xFFFFFFFFu},
                                   {"PortFlag", 2}, {"Handshake", 2},           {"BaudRate", 13},
                                   {"Parity", 4},   {"BitLength", 1},           {"Stop", 2}};
    // Indexed by the stored number, so it needs an entry for each value from 0 to the bound of 13;
    // a stored 6 means 9600.
    static const uint32_t kBauds[] = {150,   300,   600,   1200,  2400,   4800,   9600,
                                      19200, 38400, 56000, 57600, 115200, 128000, 256000};
    // Not the identity: a stored 1 becomes 2 and a stored 2 becomes 1, the others stay.
    static const uint8_t kParity[] = {0, 2, 1, 3, 4};
    static const uint8_t kBits[] = {7, 8};
    // A stored 0 and a stored 1 both give 0; only 2 gives 2.
    static const uint8_t kStops[] = {0, 0, 2};
    static const uint32_t kOtherTypes[] = {plat::REG_NONE, plat::REG_SZ, plat::REG_EXPAND_SZ,
                                           plat::REG_BINARY, plat::REG_DWORD, plat::REG_MULTI_SZ,
                                           11 /* REG_QWORD */, 0x12345};

    const std::string key = std::string(kConfigBase) + "Dev";
    // Many cases keep every value well-formed, so that the translation and
    // the comparison behind the reading are reached as often as the refusals.
    const bool clean = in.Chance(40);
    const bool keyExists = clean || in.Chance(95);
    // The model's verdict, worked out while the values are written.
    bool ok = keyExists;
    // Zeros to start with, so that the table lookups below stay within bounds even when a value
    // was missing or refused.
    uint32_t numbers[9] = {};
    std::string portText;
    for (size_t v = 0; v < 9 && keyExists; ++v) {
        if (!clean && !in.Chance(96)) {
            ok = false;  // missing
            continue;
        }
        const bool rightType = clean || in.Chance(92);
        const bool isPort = v == 0;
        uint32_t type = isPort ? plat::REG_SZ : plat::REG_DWORD;
        // The list holds the right types too, so this draw may hit the correct one by chance. The
        // verdict below therefore looks at the type itself and not at rightType.
        if (!rightType) type = kOtherTypes[in.Below(8)];
        std::vector<uint8_t> bytes;
        if (isPort) {
            const std::string text = PortNameFrom(in);
            bytes.assign(text.begin(), text.end());
            if (in.Chance(85)) bytes.push_back(0);  // stored with its NUL, or without
            if (in.Chance(10)) {                    // something after the NUL
                bytes.push_back(0);
                bytes.push_back('9');
            }
        } else if (clean || in.Chance(90)) {
            // The bound is inclusive, so a bound of 2 draws from Below(3). For 0xFFFFFFFF the
            // added 1 would wrap to 0 and give nothing but zeros, hence the separate limit.
            const uint32_t value = clean || in.Chance(85) ? in.Below(kValues[v].max == 0xFFFFFFFFu
                                                                ? 0xFFFFFFFFu
                                                                : kValues[v].max + 1)
                                                 : in.U32();
            // Some values are stored with 0 to 8 bytes instead of 4. Shorter ones lose their high
            // bytes, longer ones are filled up with zeros and must be refused for their width.
            const size_t width = clean || in.Chance(90) ? 4 : in.Below(9);
            // Lowest byte first, as the registry stores a number: 0x1234 becomes 34 12 00 00.
            for (size_t b = 0; b < width; ++b) bytes.push_back(b < 4 ? (value >> (8 * b)) & 0xFF : 0);
        } else {
            bytes.resize(in.Below(12));
            for (uint8_t& b : bytes) b = in.Byte();
        }
        sim::SetRegValue(key, kValues[v].name, type, bytes);
        // Once one value is wrong the verdict stands, but the later values are still drawn and
        // written, so that OpenDevice meets a full key with a fault anywhere in it.
        if (!ok) continue;
        if (isPort) {
            // Counts stored bytes, a NUL included. "CO" with its NUL has three and gets past this
            // test, to be refused by the name rule instead.
            if (type != plat::REG_SZ || bytes.size() < 3) {
                ok = false;
                continue;
            }
            portText.assign(bytes.begin(), bytes.end());
            // What follows the first NUL is not part of the name: the bytes of "COM3", a NUL and a
            // "9" still mean COM3. Without a NUL, find gives npos and the whole text stays.
            portText = portText.substr(0, portText.find('\0'));
            continue;
        }
        // Fewer than four bytes are acceptable and count as a number with zeros on top: 34 12
        // alone reads as 0x1234, and no bytes at all as 0.
        if (type != plat::REG_DWORD || bytes.size() > 4) {
            ok = false;
            continue;
        }
        uint32_t number = 0;
        for (size_t b = 0; b < bytes.size(); ++b) number |= uint32_t{bytes[b]} << (8 * b);
        if (number > kValues[v].max) {
            ok = false;
            continue;
        }
        numbers[v] = number;
    }
    if (!clean && in.Chance(3)) {
        sim::DenyRegAccess(key, plat::KEY_READ);
        ok = false;
    }

    PortSettings expected{};
    expected.size = sizeof(PortSettings);
    // Points into portText, which must not be changed from here on.
    expected.portName = portText.c_str();
    expected.outputBufferSize = numbers[1];
    expected.timeoutMs = numbers[2];
    expected.handshakeMode = numbers[3];
    expected.baudRate = kBauds[numbers[5]];
    expected.parity = kParity[numbers[6]];
    expected.byteSize = kBits[numbers[7]];
    expected.stopBits = kStops[numbers[8]];
    if (ok && !ModelValidPortName(portText)) ok = false;
    // The mode takes no part in this comparison, so a device whose "PortFlag" differs from the
    // mode of the first handle is still accepted.
    if (ok && priorHandle && !(LineOf(expected) == LineOf(prior))) ok = false;

    // The start value shows whether the call stored something; a refused configuration must leave
    // 0 here.
    uint32_t newId = 0xDEADBEEF;
    const int32_t rc = c.driver->OpenDevice("Dev", &newId);
    Note("OpenDevice " + CodeName(rc));
    // The verdict is tested in both directions: accepting what the rules refuse is as much a
    // problem as refusing what they accept.
    if (rc == PORT_SUCCESS && !ok) {
        c.Fail("OpenDevice accepted a configuration the rules refuse (port \"" + portText + "\")");
    } else if (rc != PORT_SUCCESS && rc != PORT_E_CONFIG) {
        c.Fail("OpenDevice returned " + CodeName(rc));
    } else if (rc == PORT_E_CONFIG && ok) {
        c.Fail("OpenDevice refused a configuration the rules accept (port \"" + portText + "\")");
    } else if (rc == PORT_E_CONFIG && newId != 0) {
        c.Fail("a refused configuration stored handle id " + std::to_string(newId));
    }
    if (sim::OpenRegKeys() != 0) c.Fail("a registry key was left open");
    if (rc != PORT_SUCCESS) return;
    if (newId != (priorHandle ? 2u : 1u)) c.Fail("the device got handle id " + std::to_string(newId));

    // The line settings adopted are exactly the translated ones...
    uint32_t matchId = 0;
    // The open that follows succeeds only if all line settings equal the adopted ones, so its
    // success proves the translation. The mode is not compared, and any valid one would do.
    expected.handshakeMode = HANDSHAKE_NONE;
    if (c.driver->OpenWithSettings(&expected, &matchId) != PORT_SUCCESS) {
        c.Fail("the device's line settings are not the translated ones (port \"" + portText + "\")");
    }
    // ...and the handle's mode is "PortFlag": a mode waits for lines that
    // no unclaimed port has, so its write times out; no mode queues at once.
    if (expected.timeoutMs >= 1 && expected.timeoutMs <= 10000) {
        // Tried only with timeouts up to 10 seconds: "Timeout" may be any 32-bit number of
        // milliseconds, and a wait of that length could run past kCaseTimeLimitMs and look like a
        // hang.
        const int32_t write = c.driver->Write("m", 1, 1, 0, newId);
        const bool waits = numbers[3] != HANDSHAKE_NONE;
        if (write != (waits ? PORT_E_TIMEOUT : PORT_SUCCESS)) {
            c.Fail("a handle of mode " + std::to_string(numbers[3]) + " wrote with " + CodeName(write));
        }
    }
}

// ---- the PortSettings record -------------------------------------------------

void PortSettingsRecord(const uint8_t* data, size_t size, Problems* problems) {
    Bytes in(data, size);
    Case c(problems);
    // The only port there is; names that are valid but differ from "COM3" can be opened as handles
    // and fail at the claim.
    sim::CreateDevice("COM3");
    c.Connect();
    if (!c.driver) return;

    // Edge values on purpose: 4 and 5 lie on either side of the smallest byte size the port takes,
    // and the last two are the signed and unsigned maxima.
    static const uint32_t kNumbers[] = {0, 1, 4, 5, 9600, 115200, 500, 0x7FFFFFFF, 0xFFFFFFFF};
    auto number = [&] { return in.Chance(70) ? kNumbers[in.Below(9)] : in.U32(); };
    // True while at least one handle is open; only then does line hold settings that a new record
    // has to match.
    bool adopted = false;
    LineModel line{};
    std::set<uint32_t> open;
    // Keeps rising through the whole case: closing handles does not bring an id back, and a
    // refused open uses none up.
    uint32_t lastId = 0;
    const int records = 1 + in.Below(6);
    for (int r = 0; r < records; ++r) {
        // The name lives in a block of its own exact size, so that reading
        // past its end is caught by the address sanitizer.
        const std::string name = PortNameFrom(in);
        std::vector<char> nameBlock(name.begin(), name.end());
        nameBlock.push_back('\0');
        PortSettings s{};
        // A wrong size may still be the right one by chance, so the expectation below compares the
        // value instead of remembering the draw.
        s.size = in.Chance(90) ? sizeof(PortSettings) : in.Below(80);
        // Random, as is the padding, because neither may influence the result: the model does not
        // look at them.
        s.reserved = in.U32();
        s.portName = in.Chance(95) ? nameBlock.data() : nullptr;
        // Mostly the settings of the handles before, so that later records
        // get past the comparison as often as they fail it.
        const bool same = adopted && in.Chance(60);
        s.timeoutMs = same ? line.timeoutMs : (in.Chance(60) ? 500 : number());
        s.outputBufferSize = same ? line.outputBufferSize : (in.Chance(60) ? 4096 : number());
        s.handshakeMode = in.Chance(90) ? in.Below(3) : in.U32();
        s.baudRate = same ? line.baudRate : (in.Chance(60) ? 9600 : number());
        s.byteSize = same ? line.byteSize : (in.Chance(70) ? 8 : in.Byte());
        s.parity = same ? line.parity : (in.Chance(70) ? 0 : in.Byte());
        s.stopBits = same ? line.stopBits : (in.Chance(70) ? 0 : in.Byte());
        s.padding = in.Byte();
        if (same && in.Chance(70) && s.portName) {
            // The assignment may move the block's storage, so the record's pointer has to be set
            // again after it. A record drawn with a null name keeps it.
            nameBlock.assign(line.portName.begin(), line.portName.end());
            nameBlock.push_back('\0');
            s.portName = nameBlock.data();
        }
        const bool nullId = in.Chance(3);
        const bool nullSettings = in.Chance(3);

        int32_t expected = PORT_SUCCESS;
        // Tells two kinds of refusal apart. Bad pointers or a bad size are refused before anything
        // is stored and leave the id alone; refusals for the contents set it to 0.
        bool stores = true;
        if (nullId || nullSettings || s.size != sizeof(PortSettings)) {
            expected = PORT_E_ILLEGAL;
            stores = false;
        } else if (!s.portName || !ModelValidPortName(s.portName) || s.handshakeMode > 2) {
            expected = PORT_E_ILLEGAL;
        } else if (adopted && !(LineOf(s) == line)) {
            expected = PORT_E_ILLEGAL;
        }
        uint32_t id = 0xDEADBEEF;
        const int32_t rc = c.driver->OpenWithSettings(nullSettings ? nullptr : &s,
                                                      nullId ? nullptr : &id);
        c.Expect("OpenWithSettings of \"" + name + "\"", rc, expected);
        Note("OpenWithSettings " + CodeName(rc));
        if (rc == PORT_SUCCESS) {
            if (id != lastId + 1) c.Fail("handle id " + std::to_string(id) + " after " + std::to_string(lastId));
            lastId = id;
            open.insert(id);
            // Only the first of the open handles fixes the line settings; later ones were accepted
            // because they equal them.
            if (!adopted) line = LineOf(s);
            adopted = true;
        } else if (!nullId && id != (stores ? 0u : 0xDEADBEEFu)) {
            c.Fail("a refused open stored " + std::to_string(id));
        }
        if (!open.empty() && in.Chance(20)) {
            const uint32_t closing = *open.begin();
            c.Expect("Close", c.driver->Close(closing), PORT_SUCCESS);
            open.erase(closing);
            if (open.empty()) adopted = false;  // the next handle brings its own settings
        }
    }

    // A claim opens the port with whatever the handles adopted.
    if (!in.Chance(40)) return;
    // The tests below go in the order in which the reasons take precedence: no handle comes before
    // a bad name, and a bad name before refused settings.
    int32_t expected = PORT_SUCCESS;
    if (open.empty()) {
        expected = PORT_E_CLOSED;
    } else if (line.portName.compare(0, 3, "COM") != 0) {
        // Only names with a leading blank get here, such as " COM3": the name rule skips the
        // blank, but the claim does not find COM at the start.
        expected = PORT_E_FAILURE;
    } else if (line.portName != "COM3") {
        // The name is compared as text, so "COM 3" and "COM+3" were accepted as handles yet name
        // no existing port.
        expected = PORT_E_NOPORT;
    } else if (line.baudRate == 0 || line.byteSize < 5 || line.byteSize > 8 || line.parity > 4 ||
               line.stopBits > 2 ||
               // Windows refuses 5 data bits with 2 stop bits and 6 to 8 with 1.5.
               (line.byteSize == 5 && line.stopBits == 2) ||
               (line.byteSize >= 6 && line.stopBits == 1)) {
        expected = PORT_E_PORTFAIL;  // settings the port refuses
    }
    const int32_t claim = c.driver->Claim(100);
    Note("Claim " + CodeName(claim));
    c.Expect("Claim on \"" + line.portName + "\"", claim, expected);
    if (expected == PORT_SUCCESS) {
        // Gives the port's threads some time to work with the adopted settings before the Release
        // stops them.
        plat::Sleep(150);
        c.Expect("Release", c.driver->Release(), PORT_SUCCESS);
    } else {
        // A claim that failed must leave nothing claimed behind.
        c.Expect("Release", c.driver->Release(), PORT_E_NOTCLAIMED);
    }
}

// ---- sequences of API calls ------------------------------------------------------

void ApiSequence(const uint8_t* data, size_t size, Problems* problems) {
    Bytes in(data, size);
    Case c(problems);
    sim::Device* device = sim::CreateDevice("COM3");
    const std::string devKey = std::string(kConfigBase) + "Dev";
    WriteDeviceConfig(devKey, HANDSHAKE_CTS);
    c.Connect();
    if (!c.driver) return;
    PortDriver* d = c.driver;

    // The model: open handles with their modes, the adopted port, the claim.
    std::map<uint32_t, uint32_t> open;
    // Meaningful only while open is not empty; the first open after all handles were closed sets
    // the port and the baud rate anew.
    std::string adoptedPort;
    uint32_t adoptedBaud = 0;
    uint32_t lastId = 0;
    // Independent of the handles: closing the last one does not end the claim, only a Release
    // does.
    bool claimed = false;
    // Used up by refused writes too, so that no two requests share a value and the closing checks
    // can group the reports by request.
    int32_t nextUserValue = 1;
    static const std::string buffer(512, 'b');
    // An address in the lowest page, which is not mapped. It passes a test for null, so Write has
    // to cope with the failing read itself.
    const void* const unreadable = reinterpret_cast<const void*>(uintptr_t{16});

    // Three in four picks are an open handle, if there is one. The others are 0 or a number up to
    // lastId + 2, which can be open, closed long ago or never given out.
    auto anyId = [&]() -> uint32_t {
        if (!open.empty() && in.Chance(75)) {
            auto it = open.begin();
            std::advance(it, in.Below(static_cast<uint32_t>(open.size())));
            return it->first;
        }
        return in.Chance(20) ? 0 : in.Below(lastId + 3);
    };

    const int steps = 1 + in.Below(40);
    for (int step = 0; step < steps; ++step) {
        // Ten of the eleven values are calls or device events; the last one, 10, falls to the
        // default and lets time pass.
        switch (in.Below(11)) {
            case 0: {  // OpenWithSettings
                const uint32_t mode = in.Below(3);
                const char* port = in.Chance(80) ? "COM3" : "COM4";
                PortSettings s = Settings(port, mode);
                if (in.Chance(10)) s.baudRate = 19200;
                const bool sameLine =
                    open.empty() || (adoptedPort == port && adoptedBaud == s.baudRate);
                uint32_t id = 0xDEADBEEF;
                const int32_t rc = d->OpenWithSettings(&s, &id);
                c.Expect("OpenWithSettings", rc, sameLine ? PORT_SUCCESS : PORT_E_ILLEGAL);
                if (rc == PORT_SUCCESS) {
                    // The comparison also advances the model's counter, so a wrong id is reported
                    // once and the count goes on from the expected one.
                    if (id != ++lastId) c.Fail("an open got id " + std::to_string(id));
                    if (open.empty()) {
                        adoptedPort = port;
                        adoptedBaud = s.baudRate;
                    }
                    open[id] = mode;
                } else if (id != 0) {
                    c.Fail("a refused open stored " + std::to_string(id));
                }
                break;
            }
            case 1: {  // OpenDevice
                static const char* const names[] = {"Dev", "Missing", "", nullptr};
                const char* name = names[in.Below(4)];
                const bool nullId = in.Chance(10);
                uint32_t id = 0xDEADBEEF;
                const int32_t rc = d->OpenDevice(name, nullId ? nullptr : &id);
                int32_t expected = PORT_SUCCESS;
                if (nullId || !name || !*name) {
                    // Bad arguments are refused before the registry is looked at and leave the id
                    // as it was; a missing key or a clash of settings stores 0 instead.
                    expected = PORT_E_ILLEGAL;
                } else if (std::string(name) != "Dev" ||
                           (!open.empty() && (adoptedPort != "COM3" || adoptedBaud != 9600))) {
                    expected = PORT_E_CONFIG;
                }
                c.Expect(std::string("OpenDevice(") + (name ? name : "null") + ")", rc, expected);
                if (rc == PORT_SUCCESS) {
                    if (id != ++lastId) c.Fail("an open got id " + std::to_string(id));
                    if (open.empty()) {
                        adoptedPort = "COM3";
                        adoptedBaud = 9600;
                    }
                    // The mode comes from the configuration written at the start of the case, not
                    // from the caller.
                    open[id] = HANDSHAKE_CTS;
                } else if (!nullId && id != (expected == PORT_E_ILLEGAL ? 0xDEADBEEF : 0u)) {
                    c.Fail("a refused OpenDevice stored " + std::to_string(id));
                }
                break;
            }
            case 2: {  // Close
                const uint32_t id = anyId();
                const int32_t rc = d->Close(id);
                c.Expect("Close(" + std::to_string(id) + ")", rc,
                         id == 0 ? PORT_E_ILLEGAL : open.count(id) ? PORT_SUCCESS : PORT_E_CLOSED);
                open.erase(id);
                break;
            }
            case 3: {  // Claim
                const int32_t rc = d->Claim(in.Below(1000));
                Note("Claim " + CodeName(rc));
                int32_t expected = PORT_SUCCESS;
                // Comes before the test for an existing claim: with all handles closed, a Claim
                // gives PORT_E_CLOSED even while the port is still claimed.
                if (open.empty()) {
                    expected = PORT_E_CLOSED;
                } else if (claimed) {
                    expected = PORT_E_CLAIMED;
                } else if (adoptedPort != "COM3") {
                    expected = PORT_E_NOPORT;
                }
                c.Expect("Claim", rc, expected);
                if (rc == PORT_SUCCESS) claimed = true;
                break;
            }
            case 4:  // Release
                c.Expect("Release", d->Release(), claimed ? PORT_SUCCESS : PORT_E_NOTCLAIMED);
                claimed = false;
                break;
            case 5: {  // Write
                const uint32_t id = anyId();
                const uint32_t which = in.Below(10);
                const void* bytes = which == 0 ? nullptr : which == 1 ? unreadable : buffer.data();
                // Short lengths with a bad pointer make a length of 0 common; such a write never
                // reads the pointer and must succeed. With the good buffer the length reaches its
                // full 512 bytes.
                const uint32_t length = in.Below(which == 0 || which == 1 ? 8 : 513);
                const uint32_t flags = in.Chance(80) ? in.Below(8) : in.U32();
                const int32_t userValue = nextUserValue++;
                const int32_t rc = d->Write(bytes, length, userValue, flags, id);
                Note("Write " + CodeName(rc));
                int32_t expected = PORT_SUCCESS;
                // The order decides when several things are wrong: a null pointer with a length,
                // or id 0, beats an unreadable buffer or an unknown handle.
                if ((!bytes && length) || id == 0) {
                    expected = PORT_E_ILLEGAL;
                } else if ((bytes == unreadable && length) || !open.count(id)) {
                    expected = PORT_E_FAILURE;
                }
                // Reaching open[id] implies that the handle exists, because an unknown one has
                // already changed expected. Otherwise the lookup would add an entry to the model.
                const bool mayWait = expected == PORT_SUCCESS && open[id] != HANDSHAKE_NONE &&
                                     !(flags & WRITE_NO_HANDSHAKE);
                if (mayWait && !claimed) expected = PORT_E_TIMEOUT;
                if (mayWait && claimed) {
                    // With a handshake on a claimed port the result depends on CTS, DSR and the
                    // timing, which the model does not follow, so both outcomes are allowed.
                    if (rc != PORT_SUCCESS && rc != PORT_E_TIMEOUT) c.Fail("Write returned " + CodeName(rc));
                } else {
                    c.Expect("Write", rc, expected);
                }
                break;
            }
            case 6: {  // Clear
                static const uint32_t kinds[] = {CLEAR_QUEUED, CLEAR_CURRENT, CLEAR_OUTPUT, CLEAR_INPUT};
                const uint32_t kind = in.Chance(80) ? kinds[in.Below(4)] : in.U32();
                // Half of the calls name no single request; the others reach from 0 to
                // nextUserValue, so values that were never written are tried as well.
                const int32_t userValue = in.Chance(50) ? -1 : static_cast<int32_t>(in.Below(nextUserValue + 1));
                const int32_t rc = d->Clear(kind, userValue, anyId());
                if (kind == CLEAR_INPUT) {
                    c.Expect("Clear input", rc, claimed ? PORT_SUCCESS : PORT_E_FAILURE);
                } else if (kind == CLEAR_QUEUED || kind == CLEAR_CURRENT || kind == CLEAR_OUTPUT) {
                    // Whether the request is still there depends on how far the port has got, so
                    // finding it and not finding it are both right.
                    if (rc != PORT_SUCCESS && rc != PORT_E_NOTFOUND) c.Fail("Clear returned " + CodeName(rc));
                } else {
                    c.Expect("Clear of kind " + std::to_string(kind), rc, PORT_E_NOTFOUND);
                }
                break;
            }
            case 7: {  // GetProperty
                const uint32_t property = in.Chance(85) ? in.Below(10) : in.U32();
                const uint32_t id = anyId();
                const bool nullValue = in.Chance(5);
                int32_t value = 12345;
                const int32_t rc = d->GetProperty(property, nullValue ? nullptr : &value, id);
                // The handle plays no part in the result code: a known property reads successfully
                // even with an id that is not open.
                const bool known = property == PROP_QUEUED_BYTES || property == PROP_LINE_STATUS ||
                                   property == PROP_CONST_3 || property == PROP_HANDSHAKE ||
                                   property == PROP_LINE_CONTROL || property == PROP_CONST_7;
                if (nullValue) {
                    // The missing variable is refused first, even for a property that does not
                    // exist, and there is no value to check afterwards.
                    c.Expect("GetProperty with no variable", rc, PORT_E_ILLEGAL);
                    break;
                }
                c.Expect("GetProperty(" + std::to_string(property) + ")", rc,
                         known ? PORT_SUCCESS : PORT_E_BADPROPERTY);
                bool fits = true;
                switch (property) {
                    case PROP_QUEUED_BYTES: fits = value >= 0; break;
                    case PROP_LINE_STATUS:
                        // -1 stands for a status that cannot be told, on an unclaimed port or for
                        // an id that is not open; otherwise both line states are possible.
                        fits = (!claimed || !open.count(id)) ? value == -1
                                                             : (value == STATUS_READY || value == STATUS_NOT_READY);
                        break;
                    case PROP_CONST_3:
                    case PROP_CONST_7: fits = value == 1; break;
                    case PROP_HANDSHAKE: fits = value >= -1 && value <= 2; break;
                    case PROP_LINE_CONTROL: fits = value >= -1 && value <= 1; break;
                    // An unknown property must have set the variable to 0, so the 12345 from
                    // before the call does not pass.
                    default: fits = value == 0; break;
                }
                if (!fits) c.Fail("property " + std::to_string(property) + " read " + std::to_string(value));
                break;
            }
            case 8: {  // SetProperty
                const uint32_t property = in.Chance(85) ? in.Below(10) : in.U32();
                // -1 to 3 reaches just past the valid ranges on both sides: 0 to 2 for the
                // handshake, 0 to 1 for the line control.
                const int32_t value = in.Chance(80) ? static_cast<int32_t>(in.Below(5)) - 1
                                                    : static_cast<int32_t>(in.U32());
                const int32_t rc = d->SetProperty(property, value, anyId());
                const std::string what = "SetProperty(" + std::to_string(property) + ", " +
                                         std::to_string(value) + ")";
                if (property == PROP_QUEUED_BYTES || property == PROP_LINE_STATUS ||
                    property == PROP_CONST_3 || property == PROP_CONST_7) {
                    // Refused as read-only whatever the value and whether or not the port is
                    // claimed.
                    c.Expect(what, rc, PORT_E_READONLY);
                } else if (property == PROP_LINE_CONTROL) {
                    // The conditional decides between the two codes: a claimed port and a value of
                    // 0 or 1 must succeed, and all else is illegal.
                    c.Expect(what, rc, claimed && (value == 0 || value == 1) ? PORT_SUCCESS : PORT_E_ILLEGAL);
                } else if (property == PROP_HANDSHAKE) {
                    if (!claimed || value < 0 || value > 2) {
                        c.Expect(what, rc, PORT_E_ILLEGAL);
                    } else if (rc != PORT_SUCCESS && rc != PORT_E_ILLEGAL) {
                        c.Fail(what + " returned " + CodeName(rc));
                    }
                } else {
                    c.Expect(what, rc, PORT_E_BADPROPERTY);
                }
                break;
            }
            case 9:  // the device
                switch (in.Below(4)) {
                    case 0: device->SetCts(in.Chance(60)); break;
                    case 1: device->SetDsr(in.Chance(60)); break;
                    case 2: device->Send(in.Text(64), in.Below(30)); break;
                    default: device->InjectErrors(in.U32() & 0x841F); break;
                }
                break;
            default:
                // Lets the driver's threads work off queued requests and the latest line changes;
                // several calls in a row without it would tend to meet the same state.
                plat::Sleep(in.Below(300));
                break;
        }
    }
}

// ---- the targets ----------------------------------------------------------------

const std::vector<Target>& Targets() {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid.
    static const std::vector<Target> targets = {
        {"RegistryConfiguration", "registry_configuration", RegistryConfiguration},
        {"PortSettings", "port_settings", PortSettingsRecord},
        {"ApiSequence", "api_sequence", ApiSequence},
    };
    return targets;
}

std::map<std::string, uint64_t> TakeOutcomes() {
    std::map<std::string, uint64_t> outcomes;
    // The swap hands over the counts and empties the tally in one step, so each call returns what
    // was noted since the one before.
    outcomes.swap(gOutcomes);
    return outcomes;
}

}  // namespace fuzz
}  // namespace reliability
}  // namespace tarnwick_test
