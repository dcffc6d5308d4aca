// Registration as the handler of the "COM" port kind.
#include <cstring>

#include "include/tarnwick.h"
#include "platform/platform.h"

namespace {

constexpr const char* REGISTRATION_KEY = "Software\\TRELK\\OPOS\\LineWarden1.0";
constexpr const char* PORT_KIND = "COM";
constexpr const char* MODULE_NAME = "Tarnwick.dll";

// regsvr32, installers and every caller that tests FAILED() read the result
// as an HRESULT, where a positive Win32 code would pass for success.
int32_t AsHresult(int32_t win32Error) {
    if (win32Error <= 0) return win32Error;
    constexpr uint32_t FACILITY_WIN32 = 7;
    return static_cast<int32_t>((static_cast<uint32_t>(win32Error) & 0xFFFFu) |
                                (FACILITY_WIN32 << 16) | 0x80000000u);
}

}  // namespace

extern "C" int32_t TARNWICK_STDCALL DllRegisterServer(void) {
    plat::HKEY key = nullptr;
    const int32_t opened = plat::RegCreateKeyEx(plat::HKEY_LOCAL_MACHINE, REGISTRATION_KEY,
                                                plat::REG_OPTION_NON_VOLATILE,
                                                plat::KEY_SET_VALUE, &key);
    if (opened != 0) return AsHresult(opened);
    // The size counts the terminating NUL, so that it is stored too.
    const int32_t result =
        plat::RegSetValueEx(key, PORT_KIND, plat::REG_SZ, MODULE_NAME,
                            static_cast<uint32_t>(std::strlen(MODULE_NAME) + 1));
    plat::RegCloseKey(key);
    return AsHresult(result);
}

extern "C" int32_t TARNWICK_STDCALL DllUnregisterServer(void) {
    plat::HKEY key = nullptr;
    const int32_t opened =
        plat::RegOpenKeyEx(plat::HKEY_LOCAL_MACHINE, REGISTRATION_KEY, 0, plat::KEY_SET_VALUE, &key);
    if (opened != 0) return AsHresult(opened);
    // Undoes what registration wrote, and nothing else; a value already gone
    // is no failure.
    int32_t result = plat::RegDeleteValue(key, PORT_KIND);
    if (result == static_cast<int32_t>(plat::ERROR_FILE_NOT_FOUND)) result = 0;
    plat::RegCloseKey(key);
    return AsHresult(result);
}
