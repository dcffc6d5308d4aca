// ConnectDll: the factory a host calls for each COM port it drives.
#include "include/tarnwick.h"
#include "driver/serial_port_driver.h"

extern "C" int32_t TARNWICK_CDECL ConnectDll(PortEventSink* sink, PortDriver** driverOut) {
    // Without a place to put the driver, the host could never delete it.
    if (!driverOut) return PORT_E_ILLEGAL;
    auto* driver = new (std::nothrow) tarnwick::SerialPortDriver();
    if (!driver) return PORT_E_FAILURE;
    const int32_t result = driver->Connect(sink);
    if (result != PORT_SUCCESS) {
        DeletePortDriver(driver);
        return result;
    }
    *driverOut = driver;
    return PORT_SUCCESS;
}
