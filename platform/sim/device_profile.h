// How a simulated port's driver behaves where the drivers in the field differ.
//
// A plain record, so that a test can take a profile and change one field. The
// default is the exact model the kernel's own tests pin down: a write ends
// when its last byte has left the line, and the port reports its modem lines
// as they are.
#pragma once

#include <cstdint>

namespace sim {

struct DeviceProfile {
    const char* name = "exact";
    // Bytes the driver takes from a write into a buffer of its own before the
    // line (a UART's FIFO, a USB adapter's memory). A write completes once the
    // rest of it is in there. 0: no such buffer.
    uint32_t txBufferBytes = 0;
    // The buffer takes bytes while flow control holds the line. A USB adapter
    // does; serial.sys loads the FIFO only while the line may send.
    bool bufferFillsWhileHeld = false;
    // Bytes in the buffer wait for flow control too (the adapter's chip
    // honours CTS), or go out whatever the lines say (a UART's FIFO).
    bool bufferHonoursFlow = false;
    // A write the buffer takes whole completes inside WriteFile, which then
    // returns TRUE; otherwise its completion comes after the call.
    bool writeCompletesInCall = false;
    // SetCommState raises DTR and RTS whenever their control field says
    // ENABLE, changed or not, instead of only when the field changes.
    bool reappliesLineControl = false;
    // Time a change of CTS or DSR takes to reach GetCommModemStatus.
    uint32_t modemStatusDelayMicros = 0;
    // The error of every call on a handle whose adapter was pulled out
    // (sim::Unplug): ERROR_ACCESS_DENIED (5), as USB adapters in the field
    // give it; some drivers give ERROR_BAD_COMMAND (22) or ERROR_GEN_FAILURE
    // (31), and Wine on a hung-up pty ERROR_NOT_READY (21).
    uint32_t removedHandleError = 5;
    // SetCommState fails (ERROR_INVALID_PARAMETER) for settings with any of
    // these output flow-control flags (DCB_fOutxCtsFlow, DCB_fOutxDsrFlow), as
    // a driver without that hardware flow control does.
    uint32_t refusedFlowControl = 0;
};

inline DeviceProfile ExactProfile() { return {}; }

// The in-box UART driver: a write completes when its bytes are in the
// 16-byte FIFO, a little before they are on the wire.
inline DeviceProfile SerialSysProfile() {
    DeviceProfile p;
    p.name = "serial-sys";
    p.txBufferBytes = 16;
    return p;
}

// A USB virtual COM port: writes complete as soon as the adapter has them,
// even while CTS holds the line; every SetCommState re-applies the ENABLE
// line controls; the modem lines arrive one USB poll late.
inline DeviceProfile UsbSerialProfile() {
    DeviceProfile p;
    p.name = "usb-serial";
    p.txBufferBytes = 4096;
    p.bufferFillsWhileHeld = true;
    p.bufferHonoursFlow = true;
    p.writeCompletesInCall = true;
    p.reappliesLineControl = true;
    p.modemStatusDelayMicros = 16000;
    return p;
}

}  // namespace sim
