// Prints the version resource of each file named, as Windows reads it:
//   FILE
//   Fixed=<file version>/<product version>   from VS_FIXEDFILEINFO
//   <Name>=<value>                           each string of 040904b0
// and exits 1 if a file has no version resource.
#include <windows.h>

#include <cstdio>
#include <vector>

// Handles the files independently: one without a readable version resource prints "none" and sets
// the exit status, but the loop goes on, so the files after it are still reported.
int main(int argc, char** argv) {
    static const char* const names[] = {"FileDescription", "FileVersion",      "InternalName",
                                        "LegalCopyright",  "OriginalFilename", "ProductName",
                                        "ProductVersion"};
    int status = 0;
    for (int i = 1; i < argc; ++i) {
        std::printf("%s\n", argv[i]);
        DWORD ignored = 0;
        const DWORD size = GetFileVersionInfoSizeA(argv[i], &ignored);
        std::vector<char> info(size ? size : 1);
        VS_FIXEDFILEINFO* fixed = nullptr;
        UINT length = 0;
        // The order matters: a zero size stops the chain before any load, and the queries need
        // info filled first. They set fixed and value to point into info, so neither is freed or
        // outlives this pass.
        if (!size || !GetFileVersionInfoA(argv[i], 0, size, info.data()) ||
            !VerQueryValueA(info.data(), "\\", reinterpret_cast<void**>(&fixed), &length) ||
            length < sizeof *fixed) {
            std::printf("none\n");
            status = 1;
            continue;
        }
        // Each DWORD packs two 16-bit parts, high word first: MS 0x00010002 with LS 0x00030004
        // prints 1.2.3.4.
        std::printf("Fixed=%u.%u.%u.%u/%u.%u.%u.%u\n", HIWORD(fixed->dwFileVersionMS),
                    LOWORD(fixed->dwFileVersionMS), HIWORD(fixed->dwFileVersionLS),
                    LOWORD(fixed->dwFileVersionLS), HIWORD(fixed->dwProductVersionMS),
                    LOWORD(fixed->dwProductVersionMS), HIWORD(fixed->dwProductVersionLS),
                    LOWORD(fixed->dwProductVersionLS));
        for (const char* name : names) {
            // The longest name, OriginalFilename, makes a path of 41 characters plus the
            // terminator, so 64 is enough.
            char path[64];
            std::snprintf(path, sizeof path, "\\StringFileInfo\\040904b0\\%s", name);
            char* value = nullptr;
            // A string the resource lacks is left out of the output and does not change the exit
            // status.
            if (VerQueryValueA(info.data(), path, reinterpret_cast<void**>(&value), &length)) {
                std::printf("%s=%s\n", name, value);
            }
        }
    }
    return status;
}
