// The registry configuration read: a device key's port name, output buffer, time-out, handshake and line values, each judged.
#include "driver/device_config.h"

#include <cstdio>
#include <cstring>

#include "platform/platform.h"

namespace tarnwick {

namespace {

constexpr uint32_t BAUD_RATES[] = {150,   300,   600,   1200,  2400,   4800,   9600,
                                   19200, 38400, 56000, 57600, 115200, 128000, 256000};
// The registry numbers even parity 1 and odd 2, the reverse of the DCB codes.
constexpr uint8_t PARITY_CODES[] = {0, 2, 1, 3, 4};
constexpr uint8_t DATA_BITS[] = {7, 8};
// "Stop" 1 is one stop bit, as 0 is; one and a half cannot be configured.
constexpr uint8_t STOP_CODES[] = {0, 0, 2};

bool Refuse(ConfigProblem* problem, ConfigProblem::Kind kind, const char* value) {
    problem->kind = kind;
    problem->value = value;
    return false;
}

// A REG_DWORD that exists and fits in four bytes.
bool ReadDword(plat::HKEY key, const char* name, uint32_t* value, ConfigProblem* problem) {
    *value = 0;
    uint32_t type = 0;
    uint32_t size = sizeof(*value);
    const int32_t error = plat::RegQueryValueEx(key, name, &type, value, &size);
    if (error != 0) {
        problem->error = error;
        return Refuse(problem, ConfigProblem::Unreadable, name);
    }
    if (type != plat::REG_DWORD || size > sizeof(*value)) {
        problem->type = type;
        return Refuse(problem, ConfigProblem::WrongType, name);
    }
    return true;
}

// A DWORD judged only after the key is closed, as "Stop" is.
bool InRange(const char* name, uint32_t value, uint32_t max, ConfigProblem* problem) {
    if (value <= max) return true;
    problem->number = value;
    problem->limit = max;
    return Refuse(problem, ConfigProblem::OutOfRange, name);
}

bool ReadBounded(plat::HKEY key, const char* name, uint32_t max, uint32_t* value,
                 ConfigProblem* problem) {
    return ReadDword(key, name, value, problem) && InRange(name, *value, max, problem);
}

// The text of "Port", NUL-ended even when stored without its NUL; null on failure.
char* ReadPortName(plat::HKEY key, ConfigProblem* problem) {
    uint32_t type = 0;
    uint32_t size = 0;
    int32_t error = plat::RegQueryValueEx(key, "Port", &type, nullptr, &size);
    if (error != 0) {
        problem->error = error;
        Refuse(problem, ConfigProblem::Unreadable, "Port");
        return nullptr;
    }
    problem->type = type;
    problem->size = size;
    if (type != plat::REG_SZ) {
        Refuse(problem, ConfigProblem::WrongType, "Port");
        return nullptr;
    }
    if (size < 3 || size == 0xFFFFFFFFu) {
        Refuse(problem, size < 3 ? ConfigProblem::TooShort : ConfigProblem::NoMemory, "Port");
        return nullptr;
    }
    auto* text = static_cast<char*>(plat::Allocate(static_cast<size_t>(size) + 1));
    if (!text) {
        Refuse(problem, ConfigProblem::NoMemory, "Port");
        return nullptr;
    }
    uint32_t readSize = size;
    error = plat::RegQueryValueEx(key, "Port", &type, text, &readSize);
    if (error != 0 || type != plat::REG_SZ || readSize < 3 || readSize > size) {
        // Changed between the two reads.
        problem->error = error;
        problem->type = type;
        problem->size = readSize;
        Refuse(problem, error != 0            ? ConfigProblem::Unreadable
                        : type != plat::REG_SZ ? ConfigProblem::WrongType
                                               : ConfigProblem::TooShort,
               "Port");
        plat::Free(text);
        return nullptr;
    }
    text[readSize] = '\0';
    return text;
}

}  // namespace

// The device's key, from one view of the registry. Device configuration is
// mostly written by 32-bit set-up tools, which WOW64 redirects to the 32-bit
// view, so a 64-bit process looks there for a device that its own view
// lacks. A key that exists in the native view is the device's configuration,
// valid or not: the views are never mixed.
int32_t OpenConfigKey(const char* path, plat::HKEY* key) {
    int32_t opened = plat::RegOpenKeyEx(plat::HKEY_LOCAL_MACHINE, path, 0, plat::KEY_READ, key);
    if (plat::REGISTRY_HAS_32BIT_VIEW &&
        opened == static_cast<int32_t>(plat::ERROR_FILE_NOT_FOUND)) {
        opened = plat::RegOpenKeyEx(plat::HKEY_LOCAL_MACHINE, path, 0,
                                    plat::KEY_READ | plat::KEY_WOW64_32KEY, key);
    }
    return opened;
}

bool ReadDeviceConfig(const char* deviceName, DeviceConfig* config,
                      std::atomic<uint32_t>* handshakeMask) {
    PortSettings& settings = config->settings;
    std::memset(&settings, 0, sizeof(settings));
    settings.size = sizeof(PortSettings);
    config->portText = nullptr;
    config->handshake = 0;
    config->problem = ConfigProblem();
    ConfigProblem* problem = &config->problem;

    const size_t pathSize = std::strlen(DEVICE_CONFIG_BASE) + std::strlen(deviceName) + 2;
    auto* path = static_cast<char*>(plat::Allocate(pathSize));
    if (!path) return Refuse(problem, ConfigProblem::NoMemory, nullptr);
    std::snprintf(path, pathSize, "%s\\%s", DEVICE_CONFIG_BASE, deviceName);

    plat::HKEY key = nullptr;
    bool read = false;
    uint32_t value = 0;
    const int32_t error = OpenConfigKey(path, &key);
    plat::Free(path);
    if (error != 0) {
        problem->error = error;
        return Refuse(problem, ConfigProblem::NoKey, nullptr);
    }
    config->portText = ReadPortName(key, problem);
    if (!config->portText) goto done;
    settings.portName = config->portText;
    if (!ReadDword(key, "OutputBuf", &settings.outputBufferSize, problem)) goto done;
    if (!ReadDword(key, "Timeout", &settings.timeoutMs, problem)) goto done;
    if (!ReadBounded(key, "PortFlag", HANDSHAKE_DSR, &settings.handshakeMode, problem)) goto done;
    if (!ReadBounded(key, "Handshake", 2, &config->handshake, problem)) goto done;
    // Kept even when a later value is refused; the mask only grows.
    if (handshakeMask) handshakeMask->fetch_or(config->handshake);
    if (!ReadBounded(key, "BaudRate", 13, &value, problem)) goto done;
    settings.baudRate = BAUD_RATES[value];
    if (!ReadBounded(key, "Parity", 4, &value, problem)) goto done;
    settings.parity = PARITY_CODES[value];
    if (!ReadBounded(key, "BitLength", 1, &value, problem)) goto done;
    settings.byteSize = DATA_BITS[value];
    {
        // The key is closed before "Stop" is judged, exactly once.
        const bool stopRead = ReadDword(key, "Stop", &value, problem);
        plat::RegCloseKey(key);
        key = nullptr;
        if (!stopRead || !InRange("Stop", value, 2, problem)) goto done;
        settings.stopBits = STOP_CODES[value];
    }
    read = true;

done:
    if (key) plat::RegCloseKey(key);
    return read;
}

void FreeDeviceConfig(DeviceConfig* config) {
    if (config->portText) plat::Free(config->portText);
    config->portText = nullptr;
    config->settings.portName = nullptr;
}

bool IsPortName(const char* text) {
    if (strnlen(text, PORT_NAME_MAX + 1) > PORT_NAME_MAX) return false;
    // "%3s%d%c" must assign exactly two fields: a prefix of up to three
    // non-blank characters and a number, with nothing after it. The length is
    // known first, so scanning never meets a number too large for %d.
    char prefix[4] = {};
    int number = 0;
    char trailing = 0;
    if (std::sscanf(text, "%3s%d%c", prefix, &number, &trailing) != 2) return false;
    if (std::strcmp(prefix, "COM") != 0) return false;
    return number >= 1 && number <= 99;
}

}  // namespace tarnwick
