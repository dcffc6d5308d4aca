// The field trace's three values read, from the device's key or else the library's.
#include "driver/trace_config.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "driver/device_config.h"
#include "platform/platform.h"

namespace tarnwick {
namespace {

// "C:\..." or "\\server\share...": a path that means the same from any
// current folder. The device namespaces ("\\.\", "\\?\") are refused.
bool IsAbsoluteFolder(const char* path) {
    const auto separator = [](char c) { return c == '\\' || c == '/'; };
    if (std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' && separator(path[2])) {
        return true;
    }
    return separator(path[0]) && separator(path[1]) && path[2] && !separator(path[2]) &&
           path[2] != '.' && path[2] != '?';
}

// The value's DWORD; false with *problem when it is there and no DWORD.
bool ReadDword(plat::HKEY key, const char* name, uint32_t* value, const char** problem,
               const char* wrongType) {
    uint32_t type = 0;
    uint32_t data = 0;
    uint32_t size = sizeof data;
    const int32_t error = plat::RegQueryValueEx(key, name, &type, &data, &size);
    if (error == static_cast<int32_t>(plat::ERROR_FILE_NOT_FOUND)) return true;
    if (error != 0 || type != plat::REG_DWORD || size != sizeof data) {
        *problem = wrongType;
        return false;
    }
    *value = data;
    return true;
}

// Reads the key's three values into config once its "TraceFolder" is
// there; false when the key has none, which leaves the choice to the next.
bool ReadKey(const char* path, TraceConfig::Source source, TraceConfig* config) {
    plat::HKEY key = nullptr;
    if (OpenConfigKey(path, &key) != 0) return false;
    char folder[TRACE_FOLDER_MAX + 2] = {};
    uint32_t type = 0;
    uint32_t size = sizeof folder - 1;
    const int32_t error = plat::RegQueryValueEx(key, "TraceFolder", &type, folder, &size);
    if (error == static_cast<int32_t>(plat::ERROR_FILE_NOT_FOUND)) {
        plat::RegCloseKey(key);
        return false;
    }
    config->source = source;
    const char* problem = nullptr;
    uint32_t limit = TRACE_LIMIT_DEFAULT_KIB;
    uint32_t data = 0;
    if (error == static_cast<int32_t>(plat::ERROR_MORE_DATA)) {
        problem = "\"TraceFolder\" is longer than 200 characters";
    } else if (error != 0) {
        problem = "\"TraceFolder\" cannot be read";
    } else if (type != plat::REG_SZ) {
        problem = "\"TraceFolder\" is not REG_SZ";
    } else if (ReadDword(key, "TraceLimit", &limit, &problem, "\"TraceLimit\" is not REG_DWORD") &&
               ReadDword(key, "TraceData", &data, &problem, "\"TraceData\" is not REG_DWORD") &&
               data > 1) {
        problem = "\"TraceData\" is neither 0 nor 1";
    }
    plat::RegCloseKey(key);
    folder[size < sizeof folder ? size : sizeof folder - 1] = '\0';
    size_t length = std::strlen(folder);
    if (!problem && length > TRACE_FOLDER_MAX) problem = "\"TraceFolder\" is longer than 200 characters";
    if (problem || length == 0) {
        config->problem = problem;
        return true;
    }
    if (!IsAbsoluteFolder(folder)) {
        config->problem = "\"TraceFolder\" is no absolute path";
        return true;
    }
    // Separators at the end go, but a drive's root keeps its own.
    while (length > 3 && (folder[length - 1] == '\\' || folder[length - 1] == '/')) {
        folder[--length] = '\0';
    }
    std::memcpy(config->folder, folder, length + 1);
    config->limitKiB = limit < TRACE_LIMIT_MIN_KIB   ? TRACE_LIMIT_MIN_KIB
                       : limit > TRACE_LIMIT_MAX_KIB ? TRACE_LIMIT_MAX_KIB
                                                     : limit;
    config->withData = data == 1;
    config->on = true;
    return true;
}

}  // namespace

void ReadTraceConfig(const char* deviceName, TraceConfig* config) {
    *config = TraceConfig();
    if (deviceName) {
        const size_t pathSize = std::strlen(DEVICE_CONFIG_BASE) + std::strlen(deviceName) + 2;
        auto* path = static_cast<char*>(plat::Allocate(pathSize));
        if (!path) return;
        std::snprintf(path, pathSize, "%s\\%s", DEVICE_CONFIG_BASE, deviceName);
        const bool decided = ReadKey(path, TraceConfig::DEVICE, config);
        plat::Free(path);
        if (decided) return;
    }
    ReadKey(LIBRARY_CONFIG_KEY, TraceConfig::LIBRARY, config);
}

}  // namespace tarnwick
