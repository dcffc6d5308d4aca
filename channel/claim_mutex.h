// The named mutex that every process claiming a port through the library
// shares: this prefix and the port name. Tools look at it to tell whether a
// port is held, without opening the port.
#pragma once

namespace tarnwick {

inline constexpr char CLAIM_MUTEX_PREFIX[] = "TRELK OPOS ZUL Line Warden Version 1.0 - ";

}  // namespace tarnwick
