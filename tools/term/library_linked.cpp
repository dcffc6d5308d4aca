// The sim build links the library into the console.
#include "tools/term/library.h"

namespace term {

// Has no members and is not allocated: the exports are linked in, so there is no module handle or
// function pointer to keep.
struct Library::Impl {};

Library::Library() : impl_(nullptr) {}
Library::~Library() {}

bool Library::Load(std::string*) { return true; }
int32_t Library::Connect(PortEventSink* sink, PortDriver** driver) {
    return ConnectDll(sink, driver);
}
int32_t Library::Register() { return DllRegisterServer(); }
int32_t Library::Unregister() { return DllUnregisterServer(); }
std::string Library::Description() const {
    return std::string("Tarnwick ") + TARNWICK_VERSION_STRING + ", linked in, over the simulation kernel";
}

}  // namespace term
