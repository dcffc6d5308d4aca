// A host as check-package compiles it: as it stands it must build with every
// compiler. With DELETE_DRIVER or DELETE_SINK it deletes through an
// interface, which under mingw-w64 must not build: there slot 0 is declared
// as the deleting function, the destructors are not virtual, and a plain
// delete of the driver would skip the library's teardown and free the
// library's memory with the host's allocator.
#include "tarnwick.h"

namespace {

class Sink : public PortEventSink {};

}  // namespace

int ConnectWithASinkOfItsOwn() {
    Sink sink;
    PortDriver* driver = 0;
    const int32_t result = ConnectDll(&sink, &driver);
#if defined(DELETE_DRIVER)
    delete driver;
#else
    DeletePortDriver(driver);
#endif
    return result;
}

#if defined(DELETE_SINK)
void DeleteThroughTheInterface(PortEventSink* sink) { delete sink; }
#endif
