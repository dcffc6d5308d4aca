/* Tarnwick.dll: RS-232 COM port access for point-of-sale device services.
 *
 * A host calls ConnectDll with its PortEventSink and gets a PortDriver. It
 * opens handles (OpenWithSettings or OpenDevice), calls Claim, then any number
 * of Write, Clear, GetProperty and SetProperty, then Release, Close for each
 * handle, and finally deletes the driver. Events arrive on the sink, mostly
 * from threads the library runs while the port is claimed.
 *
 * This header compiles as C++ under Microsoft's compiler, clang and mingw-w64.
 */
#ifndef TARNWICK_H
#define TARNWICK_H

#include <stdint.h>

/* The version of this header and of the DLL built with it; the build reads
 * the number from here, so the DLL's version resource says the same. */
#define TARNWICK_VERSION_MAJOR 1
#define TARNWICK_VERSION_MINOR 0
#define TARNWICK_VERSION_PATCH 0
#define TARNWICK_VERSION_STRING "1.0.0"

#if defined(_WIN32)
#define TARNWICK_CDECL __cdecl
#define TARNWICK_STDCALL __stdcall
#else
#define TARNWICK_CDECL
#define TARNWICK_STDCALL
#endif

/* GCC on Windows lays out a virtual destructor as two vtable slots, where
 * Microsoft's compiler uses one: the scalar deleting destructor. So that a
 * mingw build speaks the Microsoft binary interface, slot 0 is declared there
 * explicitly; `flags` bit 0 means "free the memory". The destructors are then
 * not virtual, and protected, so that deleting through an interface, which
 * would skip the object's own destructor, does not compile: a driver ends
 * with DeletePortDriver, a sink through its own class. */
#if defined(_WIN32) && defined(__GNUC__) && !defined(_MSC_VER)
#define TARNWICK_EXPLICIT_DELETING_DESTRUCTOR 1
#endif

/* Result codes of ConnectDll and every PortDriver operation. */
enum {
    PORT_SUCCESS = 0,
    PORT_E_FAILURE = 200002,
    PORT_E_ILLEGAL = 200003,
    PORT_E_NOTCLAIMED = 200004,
    PORT_E_CLAIMED = 200005,
    PORT_E_TIMEOUT = 200006,
    PORT_E_NOTFOUND = 200009,
    PORT_E_CONFIG = 200010,
    PORT_E_CLOSED = 200013,
    PORT_E_CLAIMTIMEOUT = 200050,
    PORT_E_NOPORT = 200051,
    PORT_E_ACCESS = 200052,
    PORT_E_PORTFAIL = 200053,
    PORT_E_BADPROPERTY = 200100,
    PORT_E_READONLY = 200101
};

/* OnOutputComplete results. */
enum {
    OUTPUT_COMPLETE = 0,
    OUTPUT_CANCELLED = 1,
    OUTPUT_BLOCKED = 2,
    OUTPUT_TIMEOUT = 100
};

/* OnLineStatus values. */
enum {
    STATUS_READY = 0,
    STATUS_NOT_READY = 3
};

/* OnCommError codes. */
enum {
    COMM_ERROR_LINE = 0x40000,
    COMM_ERROR_PARITY = 0x40004,
    COMM_ERROR_FRAMING = 0x40005,
    COMM_ERROR_OVERRUN = 0x40006,
    COMM_ERROR_RXOVERFLOW = 0x40009
};

/* Handshake modes; a mode's number is the line-status bit that blocks it. */
enum {
    HANDSHAKE_NONE = 0,
    HANDSHAKE_CTS = 1,
    HANDSHAKE_DSR = 2
};

/* Line status bits. */
enum {
    LINE_CTS_OFF = 1,
    LINE_DSR_OFF = 2
};

/* Write flags. */
enum {
    WRITE_NO_HANDSHAKE = 1,
    WRITE_PRIORITY = 2,
    WRITE_WAIT_REPLY = 4
};

/* Clear kinds. */
enum {
    CLEAR_QUEUED = 1,
    CLEAR_CURRENT = 2,
    CLEAR_OUTPUT = 3,
    CLEAR_INPUT = 0x10000
};

/* Property numbers. */
enum {
    PROP_QUEUED_BYTES = 1,
    PROP_LINE_STATUS = 2,
    PROP_CONST_3 = 3,
    PROP_HANDSHAKE = 4,
    PROP_LINE_CONTROL = 5,
    PROP_CONST_7 = 7
};

/* The records keep the DLL's layout whatever packing the host compiles with
 * (/Zp1, -fpack-struct, a #pragma pack of its own). */
#pragma pack(push, 8)

/* Line settings of OpenWithSettings. `size` must equal sizeof(PortSettings):
 * 32 bytes in a 32-bit process; 40 in a 64-bit one, where portName is 8
 * bytes wide, every field after it lies 4 bytes further on, and 4 bytes of
 * padding end the record at a multiple of 8. */
struct PortSettings {
    uint32_t size;
    uint32_t reserved;
    const char* portName;      /* "COM1" to "COM99" */
    uint32_t timeoutMs;
    uint32_t outputBufferSize;
    uint32_t handshakeMode;    /* HANDSHAKE_NONE, HANDSHAKE_CTS, HANDSHAKE_DSR */
    uint32_t baudRate;
    uint8_t byteSize;          /* data bits */
    uint8_t parity;            /* 0 none, 1 odd, 2 even, 3 mark, 4 space */
    uint8_t stopBits;          /* 0 one, 1 one and a half, 2 two */
    uint8_t padding;
};

#if defined(_WIN64)
static_assert(sizeof(PortSettings) == 40, "PortSettings is 40 bytes in a 64-bit process");
#elif defined(_WIN32)
static_assert(sizeof(PortSettings) == 32, "PortSettings is 32 bytes in a 32-bit process");
#endif

/* The host's callbacks. Calls can come on several threads at once. No call
 * may Release or delete the driver; a cancellation report made inside Clear,
 * Close or Release must not call Clear or Close. */
class PortEventSink {
public:
#if defined(TARNWICK_EXPLICIT_DELETING_DESTRUCTOR)
    virtual PortEventSink* ScalarDeletingDestructor(unsigned flags) { (void)flags; return this; }
#else
    virtual ~PortEventSink() {}
#endif
    /* data is valid only during the call; count is 1 to 1024. */
    virtual void OnDataReceived(const uint8_t* data, uint32_t count, uint32_t reserved) {
        (void)data; (void)count; (void)reserved;
    }
    virtual void OnCommError(uint32_t code, uint32_t reserved) { (void)code; (void)reserved; }
    virtual void OnLineStatus(uint32_t status, uint32_t handleId) { (void)status; (void)handleId; }
    virtual void OnOutputComplete(uint32_t result, uint32_t flags, int32_t userValue,
                                  uint32_t bytesSent, uint32_t handleId) {
        (void)result; (void)flags; (void)userValue; (void)bytesSent; (void)handleId;
    }
#if defined(TARNWICK_EXPLICIT_DELETING_DESTRUCTOR)
protected:
    ~PortEventSink() {}
#endif
};

/* The driver of one COM port, handed out by ConnectDll. */
class PortDriver {
public:
#if defined(TARNWICK_EXPLICIT_DELETING_DESTRUCTOR)
    virtual PortDriver* ScalarDeletingDestructor(unsigned flags) = 0;
#else
    virtual ~PortDriver() {}
#endif
    virtual int32_t OpenWithSettings(const PortSettings* settings, uint32_t* handleId) = 0;
    virtual int32_t OpenDevice(const char* deviceName, uint32_t* handleId) = 0;
    virtual int32_t Close(uint32_t handleId) = 0;
    virtual int32_t Claim(uint32_t claimTimeoutMs) = 0;
    virtual int32_t Release() = 0;
    virtual int32_t Write(const void* data, uint32_t length, int32_t userValue, uint32_t flags,
                          uint32_t handleId) {
        (void)data; (void)length; (void)userValue; (void)flags; (void)handleId;
        return 0;
    }
    virtual int32_t Clear(uint32_t kind, int32_t userValue, uint32_t handleId) {
        (void)kind; (void)userValue; (void)handleId;
        return 0;
    }
    virtual int32_t GetProperty(uint32_t property, int32_t* value, uint32_t handleId) {
        (void)property; (void)value; (void)handleId;
        return 0;
    }
    virtual int32_t SetProperty(uint32_t property, int32_t value, uint32_t handleId) {
        (void)property; (void)value; (void)handleId;
        return 0;
    }
#if defined(TARNWICK_EXPLICIT_DELETING_DESTRUCTOR)
protected:
    ~PortDriver() {}
#endif
};

#pragma pack(pop)

/* Ends a driver's life the same way under every compiler. */
inline void DeletePortDriver(PortDriver* driver) {
#if defined(TARNWICK_EXPLICIT_DELETING_DESTRUCTOR)
    if (driver) driver->ScalarDeletingDestructor(1);
#else
    delete driver;
#endif
}

extern "C" {
/* Ordinal 1. PORT_E_ILLEGAL for a null sink or driverOut, PORT_E_FAILURE
 * when memory or a system object is lacking; *driverOut is written only on
 * success. */
int32_t TARNWICK_CDECL ConnectDll(PortEventSink* sink, PortDriver** driverOut);
/* Ordinals 5 and 6; they return an HRESULT: 0 on success, else the Win32
 * error code of the registry call that failed as HRESULT_FROM_WIN32 gives it
 * (0x80070005 for ERROR_ACCESS_DENIED), which FAILED() sees. */
int32_t TARNWICK_STDCALL DllRegisterServer(void);
int32_t TARNWICK_STDCALL DllUnregisterServer(void);
}

#endif /* TARNWICK_H */
