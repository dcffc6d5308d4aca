// The field trace's start at a Claim: the registry's word for it, and the
// driver as the file's header describes it.
#include <cstring>

#include "driver/serial_port_driver.h"
#include "driver/trace_config.h"
#include "trace/trace_file.h"

namespace tarnwick {

static_assert(TRACE_FOLDER_MAX == TraceFile::kFolderMax, "the folders taken are those a file is made in");

uint32_t SerialPortDriver::StartTrace(bool* started, bool* haveHandles) {
    *started = false;
    // The first handle still open that OpenDevice opened: its device's key
    // may switch the trace on for it. The list has the newest first.
    char* deviceName = nullptr;
    uint32_t handleCount = 0;
    {
        MutexLock lock(handleMutex);
        const char* oldest = nullptr;
        for (PortHandle* handle = handleHead; handle; handle = handle->next) {
            if (handle->deviceName) oldest = handle->deviceName;
            ++handleCount;
        }
        *haveHandles = handleCount != 0;
        // A claim refused for want of a handle is not traced.
        if (!handleCount) return 0;
        if (oldest) {
            const size_t size = std::strlen(oldest) + 1;
            deviceName = static_cast<char*>(plat::Allocate(size));
            if (!deviceName) return 0;
            std::memcpy(deviceName, oldest, size);
        }
    }
    TraceConfig config;
    ReadTraceConfig(deviceName, &config);
    plat::Free(deviceName);
    if (!config.on) return channel.trace.Session();

    TraceHeader header;
    LineSettings line = SnapshotLineSettings();
    header.library = TARNWICK_VERSION_STRING;
    header.port = line.portName;
    header.baud = line.baudRate;
    header.bits = line.byteSize;
    header.parity = line.parity;
    header.stop = line.stopBits;
    header.timeout = line.timeoutMs;
    header.buffer = line.outputBufferSize;
    header.mask = handshakeMask;
    // The handles as the session begins; one that opens meanwhile is left out.
    auto* handles = static_cast<TraceHandleMode*>(
        plat::Allocate(sizeof(TraceHandleMode) * (handleCount ? handleCount : 1)));
    if (!handles) return 0;
    {
        MutexLock lock(handleMutex);
        for (PortHandle* handle = handleHead; handle && header.handleCount < handleCount;
             handle = handle->next) {
            handles[header.handleCount++] = {handle->id, handle->handshakeMode};
        }
    }
    header.handles = handles;
    TraceSettings settings;
    settings.folder = config.folder;
    settings.limitBytes = config.limitKiB * 1024;
    settings.withData = config.withData;
    const uint32_t session = channel.trace.Start(settings, header, started);
    plat::Free(handles);
    return session;
}

}  // namespace tarnwick
