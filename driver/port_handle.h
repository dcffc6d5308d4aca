// One open device handle of a driver.
#pragma once

#include <cstdint>

#include "platform/platform.h"

namespace tarnwick {

class SerialPortDriver;

// A handle's readiness before it has any: no lines known since it opened.
constexpr uint32_t READINESS_UNKNOWN = 0xFFFFFFFFu;

struct PortHandle {
    PortHandle() = default;
    ~PortHandle() { plat::Free(deviceName); }
    PortHandle(const PortHandle&) = delete;
    PortHandle& operator=(const PortHandle&) = delete;

    PortHandle* prev = nullptr;
    PortHandle* next = nullptr;
    uint32_t id = 0;
    uint32_t handshakeMode = 0;
    SerialPortDriver* driver = nullptr;
    // The readiness the host knows the handle in, STATUS_READY or
    // STATUS_NOT_READY: the last one it was told, or the starting point it
    // was given silently. Reports are the changes of it; under handleMutex.
    uint32_t readiness = READINESS_UNKNOWN;
    // Once told anything, a handle is told at the next claim if its lines
    // changed meanwhile; until then each claim is a silent starting point.
    bool told = false;
    // The device OpenDevice opened it for (from plat::Allocate), whose key
    // may switch the field trace on; null for OpenWithSettings.
    char* deviceName = nullptr;
};

}  // namespace tarnwick
