// Calls every export through the header's declarations, so that a host
// built with either import library links only if the library names each
// export the way the host's compiler does, and runs only if the calling
// conventions agree (a mismatch leaves the stack unbalanced).
#include "tarnwick.h"

int main() {
    PortDriver* driver = nullptr;
    if (ConnectDll(nullptr, &driver) != PORT_E_ILLEGAL || driver != nullptr) return 1;
    if (DllRegisterServer() != 0) return 2;
    if (DllUnregisterServer() != 0) return 3;
    return 0;
}
