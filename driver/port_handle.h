// One open device handle of a driver.
#pragma once

#include <cstdint>

namespace tarnwick {

class SerialPortDriver;

struct PortHandle {
    PortHandle* prev = nullptr;
    PortHandle* next = nullptr;
    uint32_t id = 0;
    uint32_t handshakeMode = 0;
    SerialPortDriver* driver = nullptr;
};

}  // namespace tarnwick
