// Opening a handle from a device's configuration in the registry.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "driver/serial_port_driver.h"

namespace tarnwick {

namespace {

constexpr uint32_t BAUD_RATES[] = {150,   300,   600,   1200,  2400,   4800,   9600,
                                   19200, 38400, 56000, 57600, 115200, 128000, 256000};
// The registry numbers even parity 1 and odd 2, the reverse of the DCB codes.
constexpr uint8_t PARITY_CODES[] = {0, 2, 1, 3, 4};
constexpr uint8_t DATA_BITS[] = {7, 8};
// "Stop" 1 is one stop bit, as 0 is; one and a half cannot be configured.
constexpr uint8_t STOP_CODES[] = {0, 0, 2};

// A REG_DWORD that exists and fits in four bytes.
bool ReadDword(plat::HKEY key, const char* name, uint32_t* value) {
    *value = 0;
    uint32_t type = 0;
    uint32_t size = sizeof(*value);
    if (plat::RegQueryValueEx(key, name, &type, value, &size) != 0) return false;
    return type == plat::REG_DWORD && size <= sizeof(*value);
}

bool ReadBounded(plat::HKEY key, const char* name, uint32_t max, uint32_t* value) {
    return ReadDword(key, name, value) && *value <= max;
}

// The device's key, from one view of the registry. Device configuration is
// mostly written by 32-bit set-up tools, which WOW64 redirects to the 32-bit
// view, so a 64-bit process looks there for a device that its own view
// lacks. A key that exists in the native view is the device's configuration,
// valid or not: the views are never mixed.
int32_t OpenDeviceKey(const char* path, plat::HKEY* key) {
    int32_t opened = plat::RegOpenKeyEx(plat::HKEY_LOCAL_MACHINE, path, 0, plat::KEY_READ, key);
    if (plat::REGISTRY_HAS_32BIT_VIEW &&
        opened == static_cast<int32_t>(plat::ERROR_FILE_NOT_FOUND)) {
        opened = plat::RegOpenKeyEx(plat::HKEY_LOCAL_MACHINE, path, 0,
                                    plat::KEY_READ | plat::KEY_WOW64_32KEY, key);
    }
    return opened;
}

// The text of "Port", NUL-ended even when stored without its NUL; null on failure.
char* ReadPortName(plat::HKEY key) {
    uint32_t type = 0;
    uint32_t size = 0;
    if (plat::RegQueryValueEx(key, "Port", &type, nullptr, &size) != 0) return nullptr;
    if (type != plat::REG_SZ || size < 3 || size == 0xFFFFFFFFu) return nullptr;
    auto* text = static_cast<char*>(plat::Allocate(static_cast<size_t>(size) + 1));
    if (!text) return nullptr;
    uint32_t readSize = size;
    if (plat::RegQueryValueEx(key, "Port", &type, text, &readSize) != 0 ||
        type != plat::REG_SZ || readSize < 3 || readSize > size) {
        plat::Free(text);
        return nullptr;
    }
    text[readSize] = '\0';
    return text;
}

}  // namespace

int32_t SerialPortDriver::OpenDevice(const char* deviceName, uint32_t* handleId) {
    if (!connected) return PORT_E_CLOSED;
    if (!handleId || !ReadableText(deviceName, SIZE_MAX) || deviceName[0] == '\0') {
        return PORT_E_ILLEGAL;
    }
    PortHandle* handle = plat::New<PortHandle>();
    if (!handle) return PORT_E_FAILURE;
    const int32_t result = ConfigureFromRegistry(handle, deviceName);
    if (result == PORT_SUCCESS) {
        *handleId = handle->id;
        return PORT_SUCCESS;
    }
    *handleId = 0;
    DetachHandle(handle);
    plat::Delete(handle);
    return result;
}

int32_t SerialPortDriver::ConfigureFromRegistry(PortHandle* handle, const char* deviceName) {
    PortSettings settings;
    std::memset(&settings, 0, sizeof(settings));
    settings.size = sizeof(PortSettings);

    const size_t pathSize = std::strlen(DEVICE_CONFIG_BASE) + std::strlen(deviceName) + 2;
    auto* path = static_cast<char*>(plat::Allocate(pathSize));
    if (!path) return PORT_E_CONFIG;
    std::snprintf(path, pathSize, "%s\\%s", DEVICE_CONFIG_BASE, deviceName);

    plat::HKEY key = nullptr;
    char* port = nullptr;
    int32_t result = PORT_E_CONFIG;
    uint32_t value = 0;
    if (OpenDeviceKey(path, &key) != 0) {
        key = nullptr;
        goto done;
    }
    port = ReadPortName(key);
    if (!port) goto done;
    settings.portName = port;
    if (!ReadDword(key, "OutputBuf", &settings.outputBufferSize)) goto done;
    if (!ReadDword(key, "Timeout", &settings.timeoutMs)) goto done;
    if (!ReadBounded(key, "PortFlag", HANDSHAKE_DSR, &settings.handshakeMode)) goto done;
    if (!ReadBounded(key, "Handshake", 2, &value)) goto done;
    // Kept even when the open fails after this point; the mask only grows.
    handshakeMask.fetch_or(value);
    if (!ReadBounded(key, "BaudRate", 13, &value)) goto done;
    settings.baudRate = BAUD_RATES[value];
    if (!ReadBounded(key, "Parity", 4, &value)) goto done;
    settings.parity = PARITY_CODES[value];
    if (!ReadBounded(key, "BitLength", 1, &value)) goto done;
    settings.byteSize = DATA_BITS[value];
    {
        // The key is closed before "Stop" is judged, exactly once.
        const bool read = ReadDword(key, "Stop", &value);
        plat::RegCloseKey(key);
        key = nullptr;
        if (!read || value > 2) goto done;
        settings.stopBits = STOP_CODES[value];
    }
    result = AttachHandle(handle, &settings);
    if (result == PORT_E_ILLEGAL) result = PORT_E_CONFIG;

done:
    if (key) plat::RegCloseKey(key);
    if (port) plat::Free(port);
    plat::Free(path);
    return result;
}

}  // namespace tarnwick
