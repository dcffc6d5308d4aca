// The line settings most tests and benchmarks open with: 9600 8N1 unless
// told otherwise, a 4 KiB output buffer. Free of any test framework, so the
// benchmarks share it.
#pragma once

#include <cstdint>

#include "include/tarnwick.h"

namespace tarnwick_test {

inline PortSettings Settings(const char* port = "COM3", uint32_t handshakeMode = HANDSHAKE_NONE,
                             uint32_t baudRate = 9600, uint32_t timeoutMs = 500) {
    PortSettings s{};
    s.size = sizeof(PortSettings);
    s.portName = port;
    s.timeoutMs = timeoutMs;
    s.outputBufferSize = 4096;
    s.handshakeMode = handshakeMode;
    s.baudRate = baudRate;
    s.byteSize = 8;
    s.parity = 0;
    s.stopBits = 0;
    return s;
}

}  // namespace tarnwick_test
