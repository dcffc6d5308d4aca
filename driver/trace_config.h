// The field trace's configuration: "TraceFolder", "TraceLimit" and
// "TraceData", in a device's key or in the library's, read at each Claim.
// The console host shows it with the same reading.
#pragma once

#include <cstdint>

namespace tarnwick {

// The library's own key, under HKEY_LOCAL_MACHINE: its values are for every
// port the library drives.
constexpr const char* LIBRARY_CONFIG_KEY = "Software\\TRELK\\OPOS\\LineWarden1.0";
// The longest folder taken; the file names made in it stay inside the
// system's path limit.
constexpr uint32_t TRACE_FOLDER_MAX = 200;
constexpr uint32_t TRACE_LIMIT_DEFAULT_KIB = 4096;
constexpr uint32_t TRACE_LIMIT_MIN_KIB = 64;
constexpr uint32_t TRACE_LIMIT_MAX_KIB = 1048576;

struct TraceConfig {
    // Whose "TraceFolder" decided: a device's own wins over the library's,
    // an empty one too (that device is then not traced).
    enum Source { NONE, DEVICE, LIBRARY };
    Source source = NONE;
    bool on = false;
    char folder[TRACE_FOLDER_MAX + 1] = {};
    uint32_t limitKiB = TRACE_LIMIT_DEFAULT_KIB;  // as taken: within its bounds
    bool withData = false;
    // Why the deciding key's values mean no trace: a wrong type, a folder
    // that is no absolute path, ...; null when nothing is refused.
    const char* problem = nullptr;
};

// For a driver whose first handle still open by OpenDevice is deviceName's
// (null when it has none).
void ReadTraceConfig(const char* deviceName, TraceConfig* config);

}  // namespace tarnwick
