// On Windows the console loads Tarnwick.dll at run time and finds its three
// exports by name, as a device service does; the DLL beside the program is
// found first.
#include <windows.h>

#include <cstring>
#include <ctime>

#include "tools/term/library.h"

namespace term {
namespace {

using ConnectFunction = int32_t(__cdecl*)(PortEventSink*, PortDriver**);
using RegisterFunction = int32_t(__stdcall*)(void);

template <typename Function>
Function Export(HMODULE module, const char* name) {
    // GetProcAddress hands every export out as one function type.
    return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

#ifdef _WIN64
const char kKind[] = "64-bit (x64)";
#else
const char kKind[] = "32-bit (x86)";
#endif

// Where the DLL is looked for first: the program's own folder.
std::string BesideProgram() {
    char path[MAX_PATH] = {};
    const DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
    if (n == 0 || n >= sizeof path) return "";
    std::string text(path, n);
    const size_t slash = text.find_last_of("\\/");
    return slash == std::string::npos ? "" : text.substr(0, slash + 1) + "Tarnwick.dll";
}

}  // namespace

struct Library::Impl {
    HMODULE module = nullptr;
    ConnectFunction connect = nullptr;
    RegisterFunction registerServer = nullptr;
    RegisterFunction unregisterServer = nullptr;
};

Library::Library() : impl_(new Impl) {}

Library::~Library() {
    // Every driver is deleted before this; the DLL's threads have ended.
    if (impl_->module) FreeLibrary(impl_->module);
    delete impl_;
}

bool Library::Load(std::string* error) {
    impl_->module = LoadLibraryA("Tarnwick.dll");
    if (!impl_->module) {
        const DWORD code = GetLastError();
        const std::string beside = BesideProgram();
        const std::string why = "(Win32 error " + std::to_string(code) + ")";
        if (!beside.empty() && GetFileAttributesA(beside.c_str()) != INVALID_FILE_ATTRIBUTES) {
            *error = beside + " cannot be loaded " + why +
                     ": it is damaged or not a DLL for this " + kKind +
                     " tarnwick-term; use the Tarnwick.dll of the same build";
        } else {
            *error = "Tarnwick.dll cannot be loaded " + why + "; put it beside tarnwick-term.exe";
        }
        return false;
    }
    impl_->connect = Export<ConnectFunction>(impl_->module, "ConnectDll");
    impl_->registerServer = Export<RegisterFunction>(impl_->module, "DllRegisterServer");
    impl_->unregisterServer = Export<RegisterFunction>(impl_->module, "DllUnregisterServer");
    if (!impl_->connect || !impl_->registerServer || !impl_->unregisterServer) {
        *error = "Tarnwick.dll lacks ConnectDll, DllRegisterServer or DllUnregisterServer";
        return false;
    }
    return true;
}

int32_t Library::Connect(PortEventSink* sink, PortDriver** driver) {
    return impl_->connect(sink, driver);
}
int32_t Library::Register() { return impl_->registerServer(); }
int32_t Library::Unregister() { return impl_->unregisterServer(); }

namespace {

// The file version of a loaded module's version resource, read from the
// image itself (GetFileVersionInfo would bring version.dll along); empty
// for a DLL without one, as before 1.0.0.
std::string ModuleVersion(HMODULE module) {
    HRSRC found = FindResourceA(module, MAKEINTRESOURCEA(1), reinterpret_cast<LPCSTR>(RT_VERSION));
    if (!found) return "";
    HGLOBAL loaded = LoadResource(module, found);
    const auto* data = static_cast<const uint8_t*>(loaded ? LockResource(loaded) : nullptr);
    const DWORD size = SizeofResource(module, found);
    if (!data) return "";
    // VS_FIXEDFILEINFO starts with its signature, on a 4-byte boundary.
    for (DWORD at = 0; at + sizeof(VS_FIXEDFILEINFO) <= size; at += 4) {
        VS_FIXEDFILEINFO info;
        std::memcpy(&info, data + at, sizeof info);
        if (info.dwSignature != 0xFEEF04BD) continue;
        return std::to_string(HIWORD(info.dwFileVersionMS)) + "." +
               std::to_string(LOWORD(info.dwFileVersionMS)) + "." +
               std::to_string(HIWORD(info.dwFileVersionLS));
    }
    return "";
}

}  // namespace

std::string Library::Description() const {
    std::string text = std::string("Tarnwick ") + TARNWICK_VERSION_STRING + " (tarnwick-term's build)";
    if (!impl_->module) return text;
    char path[MAX_PATH] = {};
    if (GetModuleFileNameA(impl_->module, path, sizeof path)) text += "; Tarnwick.dll from " + std::string(path);
    const std::string version = ModuleVersion(impl_->module);
    if (!version.empty()) text += ", version " + version;
    // Two builds of one version differ in their link time.
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(impl_->module);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(
        reinterpret_cast<const char*>(impl_->module) + dos->e_lfanew);
    const time_t linked = static_cast<time_t>(nt->FileHeader.TimeDateStamp);
    char when[32];
    if (std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S UTC", std::gmtime(&linked))) {
        text += ", linked " + std::string(when);
    }
    return text;
}

}  // namespace term
