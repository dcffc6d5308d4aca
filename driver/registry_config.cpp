// OpenDevice: a handle opened with the configuration read from the device's registry key (device_config.cpp).
#include <cstdint>
#include <cstring>

#include "driver/device_config.h"
#include "channel/traced_calls.h"
#include "driver/serial_port_driver.h"

namespace tarnwick {

int32_t SerialPortDriver::OpenDevice(const char* deviceName, uint32_t* handleId) {
    const traced::CallStart call(channel.trace);
    const int32_t result = OpenFromRegistry(deviceName, handleId);
    if (call.Recorded(channel.trace)) {
        // Device names are short; a longer one is cut in the record.
        char name[64] = {};
        CopyReadableText(deviceName, name, sizeof(name));
        channel.trace.Add(trace::Op::OpenDevice, call.at,
                          {result == PORT_SUCCESS ? *handleId : 0, result}, nullptr, 0, name);
    }
    return result;
}

int32_t SerialPortDriver::OpenFromRegistry(const char* deviceName, uint32_t* handleId) {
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
    DeviceConfig config;
    int32_t result = PORT_E_CONFIG;
    if (ReadDeviceConfig(deviceName, &config, &handshakeMask)) {
        // Kept before the handle is linked, so that a Claim's look at the
        // handles never meets it without its name.
        const size_t size = std::strlen(deviceName) + 1;
        handle->deviceName = static_cast<char*>(plat::Allocate(size));
        if (handle->deviceName) {
            std::memcpy(handle->deviceName, deviceName, size);
            handle->deviceName[size - 1] = '\0';  // the host may change its text meanwhile
        }
        result = AttachHandle(handle, &config.settings);
        if (result == PORT_E_ILLEGAL) result = PORT_E_CONFIG;
    }
    FreeDeviceConfig(&config);
    return result;
}

}  // namespace tarnwick
