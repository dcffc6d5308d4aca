// A minimal host of Tarnwick.dll: connect, open a port with explicit
// settings (or a device configured in the registry), claim it, write a
// line, show what the device answers, release the port, close the handle
// and delete the driver.
//
// Build it from this directory with Microsoft's compiler:
//     cl /nologo /W4 /EHsc /I..\include minimal_host.cpp ..\lib\Tarnwick.lib
// or with mingw-w64:
//     i686-w64-mingw32-g++ -O2 -I../include minimal_host.cpp ../lib/libTarnwick.dll.a
//         -static-libgcc -static-libstdc++ -o minimal_host.exe
// Put ..\bin\Tarnwick.dll beside minimal_host.exe, then run
//     minimal_host COM3            COM3 at 9600 bits per second, 8 data bits,
//                                  no parity, one stop bit, no handshake
//     minimal_host /device NAME    the configuration of NAME under
//                                  HKEY_LOCAL_MACHINE\Software\OLEforRetail\ServiceOPOS
//                                  (see example-device.reg)
// It exits with 0 once the line is written and an answer has come back.
#include <windows.h>
#include <stdio.h>
#include <string.h>

#include "tarnwick.h"

static const char* ResultName(int32_t result) {
    switch (result) {
    case PORT_SUCCESS: return "PORT_SUCCESS";
    case PORT_E_FAILURE: return "PORT_E_FAILURE";
    case PORT_E_ILLEGAL: return "PORT_E_ILLEGAL";
    case PORT_E_NOTCLAIMED: return "PORT_E_NOTCLAIMED";
    case PORT_E_CLAIMED: return "PORT_E_CLAIMED";
    case PORT_E_TIMEOUT: return "PORT_E_TIMEOUT";
    case PORT_E_NOTFOUND: return "PORT_E_NOTFOUND";
    case PORT_E_CONFIG: return "PORT_E_CONFIG";
    case PORT_E_CLOSED: return "PORT_E_CLOSED";
    case PORT_E_CLAIMTIMEOUT: return "PORT_E_CLAIMTIMEOUT";
    case PORT_E_NOPORT: return "PORT_E_NOPORT";
    case PORT_E_ACCESS: return "PORT_E_ACCESS";
    case PORT_E_PORTFAIL: return "PORT_E_PORTFAIL";
    case PORT_E_BADPROPERTY: return "PORT_E_BADPROPERTY";
    case PORT_E_READONLY: return "PORT_E_READONLY";
    default: return "an unknown code";
    }
}

// The library calls the sink on its own threads, several of them at once,
// and on the thread of a call such as Release that cancels queued writes.
// So the sink only prints and signals; every call into the driver stays in
// main(). No callback may release the port or delete the driver.
class ExampleSink : public PortEventSink {
public:
    ExampleSink()
        : answered(CreateEventA(NULL, TRUE, FALSE, NULL)),
          written(CreateEventA(NULL, TRUE, FALSE, NULL)),
          writeResult(OUTPUT_CANCELLED) {}
    ~ExampleSink() {
        if (answered) CloseHandle(answered);
        if (written) CloseHandle(written);
    }

    // The bytes are the library's and valid only during the call: copy
    // them if they are needed later.
    void OnDataReceived(const uint8_t* data, uint32_t count, uint32_t) override {
        printf("received %u byte(s):", count);
        for (uint32_t i = 0; i < count; ++i) printf(" %02X", data[i]);
        printf("\n");
        SetEvent(answered);
    }

    void OnCommError(uint32_t code, uint32_t) override {
        printf("line error 0x%X\n", code);
    }

    void OnLineStatus(uint32_t status, uint32_t handleId) override {
        printf("handle %u is %s\n", handleId, status == STATUS_READY ? "ready" : "not ready");
    }

    void OnOutputComplete(uint32_t result, uint32_t, int32_t userValue, uint32_t bytesSent,
                          uint32_t handleId) override {
        printf("write %d on handle %u: result %u, %u byte(s) sent\n", userValue, handleId,
               result, bytesSent);
        // OUTPUT_TIMEOUT and OUTPUT_BLOCKED are news about a write still under
        // way; OUTPUT_COMPLETE and OUTPUT_CANCELLED are its end.
        if (result == OUTPUT_COMPLETE || result == OUTPUT_CANCELLED) {
            writeResult = result;
            SetEvent(written);
        }
    }

    HANDLE answered;
    HANDLE written;
    uint32_t writeResult;  // read by main() only after `written` is set
};

static int Fail(const char* what, int32_t result) {
    printf("%s: %s (%d)\n", what, ResultName(result), result);
    return 1;
}

int main(int argc, char** argv) {
    const char* portName = "COM1";
    const char* deviceName = NULL;
    if (argc == 3 && strcmp(argv[1], "/device") == 0) {
        deviceName = argv[2];
    } else if (argc == 2) {
        portName = argv[1];
    } else if (argc != 1) {
        printf("usage: minimal_host [COMn | /device NAME]\n");
        return 2;
    }

    // The sink must outlive the driver: it is declared first, so it is
    // destroyed last.
    ExampleSink sink;
    if (!sink.answered || !sink.written) return Fail("CreateEvent", PORT_E_FAILURE);

    PortDriver* driver = NULL;
    int32_t result = ConnectDll(&sink, &driver);
    if (result != PORT_SUCCESS) return Fail("ConnectDll", result);

    uint32_t handle = 0;
    if (deviceName) {
        result = driver->OpenDevice(deviceName, &handle);
    } else {
        PortSettings settings;
        memset(&settings, 0, sizeof settings);
        settings.size = sizeof settings;
        settings.portName = portName;
        settings.timeoutMs = 2000;          // Write waits this long for a handshake line
        settings.outputBufferSize = 4096;
        settings.handshakeMode = HANDSHAKE_NONE;
        settings.baudRate = 9600;
        settings.byteSize = 8;
        settings.parity = 0;                // none
        settings.stopBits = 0;              // one
        result = driver->OpenWithSettings(&settings, &handle);
    }
    if (result != PORT_SUCCESS) {
        DeletePortDriver(driver);
        return Fail("open", result);
    }
    printf("handle %u open\n", handle);

    // Another process that holds the port gets five seconds to let it go.
    result = driver->Claim(5000);
    if (result != PORT_SUCCESS) {
        driver->Close(handle);
        DeletePortDriver(driver);
        return Fail("Claim", result);
    }
    printf("port claimed\n");

    // WRITE_WAIT_REPLY: the write is reported complete once the device's
    // answer has gone quiet, or after the port time-out.
    static const char line[] = "hello\r\n";
    const int32_t userValue = 1;
    result = driver->Write(line, (uint32_t)(sizeof line - 1), userValue, WRITE_WAIT_REPLY, handle);
    bool ok = false;
    if (result != PORT_SUCCESS) {
        Fail("Write", result);
    } else if (WaitForSingleObject(sink.written, 10000) != WAIT_OBJECT_0) {
        printf("the write was not reported within 10 s\n");
    } else if (sink.writeResult != OUTPUT_COMPLETE) {
        printf("the write was cancelled\n");
    } else if (WaitForSingleObject(sink.answered, 2000) != WAIT_OBJECT_0) {
        printf("no answer within 2 s\n");
    } else {
        ok = true;
    }

    result = driver->Release();
    if (result != PORT_SUCCESS) Fail("Release", result);
    result = driver->Close(handle);
    if (result != PORT_SUCCESS) Fail("Close", result);
    // After this returns the sink hears nothing more.
    DeletePortDriver(driver);
    printf("done\n");
    return ok ? 0 : 1;
}
