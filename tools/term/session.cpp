// Each PortDriver operation the console makes, printed with its arguments and result code.
#include "tools/term/session.h"

#include <algorithm>

#include "driver/device_config.h"
#include "tools/term/code_names.h"

namespace term {
namespace {

// Turns driver calls into one-line texts and drives a single PortDriver through them. Session's
// methods share a pattern: take the tick count, call the driver, update the session's state, then
// hand a text and the code to Report, which prints and returns the code. Connect has to succeed
// first; until then operations such as Claim and Write return PORT_E_CLOSED and print nothing.
// handles_, currentHandle_ and claimed_ mirror what the driver accepted, and they decide where
// writes go and what Teardown must undo. The timeline is told of writes, levels and line settings
// alongside the printing.
const char* const kParityWords[] = {"none", "odd", "even", "mark", "space"};
const char* const kStopWords[] = {"1", "1.5", "2"};

// The number stays in the text beside its meaning. The value -1 is handled apart because it means
// that no level could be read, not that some status applies.
std::string PropertyValueText(uint32_t property, int32_t value) {
    const std::string number = std::to_string(value);
    switch (property) {
        case PROP_LINE_STATUS:
            if (value == -1) return "-1 (handle not open or port not claimed)";
            return number + " (" + LineStatusName(static_cast<uint32_t>(value)) + ")";
        case PROP_HANDSHAKE:
            return value == -1 ? HandshakeName(value) : number + " (" + HandshakeName(value) + ")";
        case PROP_LINE_CONTROL:
            if (value == 1) return "1 (DTR and RTS raised)";
            if (value == 0) return "0 (DTR and RTS dropped)";
            if (value == -1) return "-1 (no port open yet)";
            return number;
        case PROP_QUEUED_BYTES:
            return number + (value == 1 ? " byte" : " bytes");
    }
    return number;
}

std::string PropertyText(uint32_t property) {
    const PropertyName* p = FindProperty(property);
    return p ? std::string(p->name) : std::to_string(property);
}

}  // namespace

// The remainders keep both table lookups in range: parity 2 gives "even" and stopBits 1 gives
// "1.5", while a parity of 5 wraps round to "none". A null portName is printed as "(no port)".
std::string DescribeLine(const PortSettings& s) {
    return std::string(s.portName ? s.portName : "(no port)") + " " + std::to_string(s.baudRate) +
           " bit/s, " + std::to_string(s.byteSize) + " data bits, parity " +
           kParityWords[s.parity % 5] + ", stop bits " + kStopWords[s.stopBits % 3] +
           ", time-out " + std::to_string(s.timeoutMs) + " ms, buffer " +
           std::to_string(s.outputBufferSize);
}

std::string DescribeSettings(const PortSettings& s) {
    return DescribeLine(s) + ", " + HandshakeName(static_cast<int32_t>(s.handshakeMode));
}

std::string CallText(const std::string& what, int32_t code, uint32_t tookMs) {
    std::string text =
        what + " -> " + (code == PORT_SUCCESS ? "PORT_SUCCESS" : DescribeResult(code));
    // A call that took less than one tick step measures 0 and gets no time at all.
    if (tookMs > 0) text += " (after " + std::to_string(tookMs) + " ms)";
    return text;
}

// Up to 24 bytes are quoted whole; of a longer write only the first 20 are shown, though the count
// in front is still the full length. A write of 30 bytes thus reads "Write 30 bytes", 20 quoted
// bytes and the dots.
std::string WriteText(const uint8_t* data, size_t length, int32_t userValue, uint32_t flags,
                      uint32_t handleId) {
    std::string what = "Write " + std::to_string(length) + " bytes ";
    if (!data) {
        what += "(not recorded)";
    } else if (length <= 24) {
        what += QuotedText(data, length);
    } else {
        std::string head = QuotedText(data, 20);
        // Inserting before the last character puts the dots inside the closing quote, so this
        // relies on QuotedText ending with that quote.
        what += head.insert(head.size() - 1, "...");
    }
    return what + " user " + std::to_string(userValue) + " flags " + WriteFlagsText(flags) +
           " handle " + std::to_string(handleId);
}

std::string ClearText(uint32_t kind, int32_t userValue, uint32_t handleId) {
    static const struct {
        uint32_t kind;
        const char* name;
    } kKinds[] = {{CLEAR_QUEUED, "CLEAR_QUEUED"},
                  {CLEAR_CURRENT, "CLEAR_CURRENT"},
                  {CLEAR_OUTPUT, "CLEAR_OUTPUT"},
                  {CLEAR_INPUT, "CLEAR_INPUT"}};
    // The number is the fallback: a kind that the table lacks is printed as its digits.
    std::string name = std::to_string(kind);
    for (const auto& k : kKinds) {
        if (k.kind == kind) name = k.name;
    }
    // Here -1 as user value and 0 as handle are shown as "any", so neither can be told from a real
    // value in the printed line.
    return "Clear " + name + " user " + (userValue == -1 ? "any" : std::to_string(userValue)) +
           " handle " + (handleId == 0 ? "any" : std::to_string(handleId));
}

std::string GetPropertyText(uint32_t property, uint32_t handleId, const int32_t* value) {
    std::string what = "GetProperty " + PropertyText(property);
    // Get passes the current handle for every property, but the handle is named only for the line
    // status.
    if (property == PROP_LINE_STATUS) what += " handle " + std::to_string(handleId);
    if (value) what += " = " + PropertyValueText(property, *value);
    return what;
}

std::string SetPropertyText(uint32_t property, int32_t value) {
    return "SetProperty " + PropertyText(property) + " = " + PropertyValueText(property, value);
}

// The console, library, options and timeline are held by reference and must outlive the session:
// the destructor still prints and records through Teardown, and each open reads the options
// afresh.
Session::Session(Console& console, Library& library, const Options& options, Timeline& timeline)
    : console_(console),
      library_(library),
      options_(options),
      timeline_(timeline),
      printer_(console, timeline) {}

// Reads go straight to the driver and not through Get, which would print them. A read that fails
// leaves the timeline's last level standing.
void Session::NoteLevels() {
    if (!driver_ || !claimed_) return;
    for (uint32_t id : handles_) {
        int32_t status = -1;
        if (driver_->GetProperty(PROP_LINE_STATUS, &status, id) == PORT_SUCCESS) {
            // The test for -1 has to come first, or a handle whose status is not known would be
            // recorded as not ready.
            timeline_.HandleReadiness(id, status == -1 ? kUnknown : status == STATUS_READY ? 1 : 0);
        }
    }
    int32_t control = -1;
    if (driver_->GetProperty(PROP_LINE_CONTROL, &control, 0) == PORT_SUCCESS) {
        timeline_.LineControl(control < 0 ? kUnknown : control);
    }
}

Session::~Session() { Teardown(); }

int32_t Session::Report(const std::string& what, int32_t code, uint32_t startTicks) {
    // The unsigned difference stays right when the tick count wraps: from 0xFFFFFFF0 to 0x00000010
    // it gives 32 ms.
    console_.Line("host", CallText(what, code, plat::GetTickCount() - startTicks));
    return code;
}

int32_t Session::Connect() {
    const uint32_t start = plat::GetTickCount();
    PortDriver* driver = nullptr;
    const int32_t code = library_.Connect(&printer_, &driver);
    // Set only on success, so after a failed connect driver_ stays null and the later operations
    // refuse.
    if (code == PORT_SUCCESS) driver_ = driver;
    return Report("ConnectDll", code, start);
}

// Fields not named here are zero. The result has to be used before options.port changes or goes
// away, since portName is not a copy.
PortSettings SettingsFromOptions(const Options& options, uint32_t handshakeMode) {
    PortSettings s{};
    s.size = sizeof(PortSettings);
    s.portName = options.port.c_str();
    s.timeoutMs = options.timeoutMs;
    s.outputBufferSize = options.outputBufferSize;
    s.handshakeMode = handshakeMode;
    s.baudRate = options.baudRate;
    s.byteSize = options.dataBits;
    s.parity = options.parity;
    s.stopBits = options.stopBits;
    return s;
}

int32_t Session::OpenFirst() {
    if (!options_.device.empty()) {
        const uint32_t start = plat::GetTickCount();
        uint32_t id = 0;
        const int32_t code = driver_->OpenDevice(options_.device.c_str(), &id);
        std::string what = "OpenDevice \"" + options_.device + "\"";
        if (code == PORT_SUCCESS) {
            handles_.push_back(id);
            // The device's handle becomes the current one unconditionally, whereas OpenAnother
            // only fills an empty place.
            currentHandle_ = id;
            what += ": handle " + std::to_string(id);
            // The frame the trace draws received bytes in, read as the open read it.
            tarnwick::DeviceConfig config;
            if (tarnwick::ReadDeviceConfig(options_.device.c_str(), &config, nullptr)) {
                timeline_.SetLine(config.settings);
            }
            // Runs whether or not the read succeeded, and only after SetLine has been given the
            // settings.
            tarnwick::FreeDeviceConfig(&config);
        }
        return Report(what, code, start);
    }
    return OpenAnother(options_.handshakeMode);
}

int32_t Session::OpenAnother(uint32_t handshakeMode) {
    if (!driver_) return PORT_E_CLOSED;
    const uint32_t start = plat::GetTickCount();
    const PortSettings settings = SettingsFromOptions(options_, handshakeMode);
    uint32_t id = 0;
    const int32_t code = driver_->OpenWithSettings(&settings, &id);
    std::string what = "OpenWithSettings " + DescribeSettings(settings);
    if (code == PORT_SUCCESS) {
        handles_.push_back(id);
        // A further handle does not take the writes over: with handle 1 current, opening handle 2
        // leaves writes on 1 until Use(2).
        if (!currentHandle_) currentHandle_ = id;
        what += ": handle " + std::to_string(id);
        // Later handles share the same line settings, so only the first one open sets the line.
        // Once all are closed, the next open sets it again.
        if (handles_.size() == 1) timeline_.SetLine(settings);
    }
    Report(what, code, start);
    // A handle opened while the port is claimed has no level on the timeline yet; without a claim
    // this does nothing.
    NoteLevels();
    return code;
}

// Only the session's own choice changes, with no driver call. An id that is not open returns
// false, prints nothing and keeps the current handle.
bool Session::Use(uint32_t handleId) {
    if (std::find(handles_.begin(), handles_.end(), handleId) == handles_.end()) return false;
    currentHandle_ = handleId;
    console_.Line("host", "writes now go to handle " + std::to_string(handleId));
    return true;
}

int32_t Session::Close(uint32_t handleId) {
    if (!driver_) return PORT_E_CLOSED;
    const uint32_t start = plat::GetTickCount();
    const int32_t code = driver_->Close(handleId);
    if (code == PORT_SUCCESS) {
        // The id must leave the list before the next line picks a successor, or front() could
        // return the handle just closed. With 1, 2 and 3 open and 2 current, closing 2 makes 1
        // current; closing the last one leaves 0.
        handles_.erase(std::remove(handles_.begin(), handles_.end(), handleId), handles_.end());
        if (currentHandle_ == handleId) currentHandle_ = handles_.empty() ? 0 : handles_.front();
    }
    return Report("Close handle " + std::to_string(handleId), code, start);
}

int32_t Session::Claim(uint32_t claimTimeoutMs) {
    if (!driver_) return PORT_E_CLOSED;
    const uint32_t start = plat::GetTickCount();
    const int32_t code = driver_->Claim(claimTimeoutMs);
    // Must be set before NoteLevels, which returns at once while unclaimed. A failed Claim leaves
    // the flag alone, so an earlier claim is still released by Teardown.
    if (code == PORT_SUCCESS) claimed_ = true;
    Report("Claim, claim time-out " + std::to_string(claimTimeoutMs) + " ms", code, start);
    NoteLevels();
    return code;
}

int32_t Session::Release() {
    if (!driver_) return PORT_E_CLOSED;
    const uint32_t start = plat::GetTickCount();
    const int32_t code = driver_->Release();
    // Cleared whatever the code, so Teardown does not call Release a second time. The levels
    // become unknown until the next Claim reads them again.
    claimed_ = false;
    for (uint32_t id : handles_) timeline_.HandleReadiness(id, kUnknown);
    timeline_.LineControl(kUnknown);
    return Report("Release", code, start);
}

int32_t Session::Write(const std::string& bytes, uint32_t flags, bool ownUserValue,
                       int32_t userValue) {
    if (!driver_) return PORT_E_CLOSED;
    // The number is used up even if the driver refuses the write: with the count at 5, this write
    // carries 5 and the next one 6.
    if (!ownUserValue) userValue = nextUserValue_++;
    const uint32_t start = plat::GetTickCount();
    const uint8_t* data = reinterpret_cast<const uint8_t*>(bytes.data());
    // The span is opened before the driver call, so a report that arrives before Write returns
    // already has a write to be paired with. The returned value lets a refusal be marked on that
    // same span.
    const size_t span = timeline_.WriteCalled(currentHandle_, userValue, bytes, flags);
    const int32_t code = driver_->Write(bytes.data(), static_cast<uint32_t>(bytes.size()),
                                        userValue, flags, currentHandle_);
    if (code != PORT_SUCCESS) timeline_.WriteRefused(span, code);
    return Report(WriteText(data, bytes.size(), userValue, flags, currentHandle_), code, start);
}

int32_t Session::Clear(uint32_t kind, int32_t userValue, uint32_t handleId) {
    if (!driver_) return PORT_E_CLOSED;
    const uint32_t start = plat::GetTickCount();
    const int32_t code = driver_->Clear(kind, userValue, handleId);
    return Report(ClearText(kind, userValue, handleId), code, start);
}

int32_t Session::Get(uint32_t property) {
    if (!driver_) return PORT_E_CLOSED;
    const uint32_t start = plat::GetTickCount();
    int32_t value = 0;
    const int32_t code = driver_->GetProperty(property, &value, currentHandle_);
    // On failure null is passed, so the initial 0 is not printed as though it had been read.
    return Report(GetPropertyText(property, currentHandle_, code == PORT_SUCCESS ? &value : nullptr),
                  code, start);
}

// A failure does not stop the round: the remaining properties are still read and printed, and the
// first failing code is returned.
int32_t Session::GetAll() {
    size_t count = 0;
    const PropertyName* properties = Properties(&count);
    int32_t first = PORT_SUCCESS;
    for (size_t i = 0; i < count; ++i) {
        const int32_t code = Get(properties[i].number);
        if (first == PORT_SUCCESS) first = code;
    }
    return first;
}

int32_t Session::Set(uint32_t property, int32_t value) {
    if (!driver_) return PORT_E_CLOSED;
    const uint32_t start = plat::GetTickCount();
    const int32_t code = driver_->SetProperty(property, value, currentHandle_);
    // The timeline takes the value just set, without reading it back, and only when the driver
    // accepted it.
    if (code == PORT_SUCCESS && property == PROP_LINE_CONTROL) timeline_.LineControl(value);
    return Report(SetPropertyText(property, value), code, start);
}

// Needs no driver, so it works before Connect. The code is put into words by
// DescribeRegistrationResult, which is why Report is bypassed.
int32_t Session::Register() {
    const int32_t code = library_.Register();
    console_.Line("host", "DllRegisterServer -> " + DescribeRegistrationResult(code));
    return code;
}

int32_t Session::Unregister() {
    const int32_t code = library_.Unregister();
    console_.Line("host", "DllUnregisterServer -> " + DescribeRegistrationResult(code));
    return code;
}

// Safe to repeat: driver_ is null afterwards, so the destructor does nothing after an explicit
// call. Handles are closed from the last opened back to the first.
void Session::Teardown() {
    if (!driver_) return;
    if (claimed_) Release();
    while (!handles_.empty()) {
        const uint32_t id = handles_.back();
        // Close removes the id itself when it succeeds. On failure it stays in the list and is
        // dropped here, or the loop would never end.
        if (Close(id) != PORT_SUCCESS) {
            handles_.pop_back();
        }
    }
    const uint32_t start = plat::GetTickCount();
    DeletePortDriver(driver_);
    driver_ = nullptr;
    const uint32_t took = plat::GetTickCount() - start;
    console_.Line("host", took ? "driver deleted (after " + std::to_string(took) + " ms)"
                               : std::string("driver deleted"));
}

}  // namespace term
