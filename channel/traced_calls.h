// The channel's system calls on the port, each recorded in the field trace
// while a session is on. The channel makes every such call through here, so
// that none goes unrecorded and no call site carries the recording.
//
// Off, each is the plat:: call after one test of the flag. On, the last
// error is read right after the call, and the record is made with nothing
// that sets it, so the caller finds it as the call left it.
#pragma once

#include <cstdint>

#include "platform/platform.h"
#include "trace/field_trace.h"

namespace tarnwick {
namespace traced {

// When a call of the host began, for its record as it ends. A session that
// is on at either end records it: one starts inside the Claim it covers,
// which then counts from the session's start.
struct CallStart {
    explicit CallStart(const FieldTrace& trace) : on(trace.On()), at(on ? trace.Now() : 0) {}
    bool Recorded(const FieldTrace& trace) const { return on || trace.On(); }
    bool on;
    uint64_t at;
};

// A call that succeeded leaves a last error of no meaning: 0 is recorded.
inline int64_t ErrorOf(bool ok) { return ok ? 0 : plat::GetLastError(); }

inline plat::Handle CreateFile(FieldTrace& trace, const char* path, uint32_t access,
                               uint32_t shareMode, uint32_t creation, uint32_t flags) {
    if (!trace.On()) return plat::CreateFile(path, access, shareMode, creation, flags);
    const uint64_t start = trace.Now();
    const plat::Handle handle = plat::CreateFile(path, access, shareMode, creation, flags);
    trace.Add(trace::Op::CreateFile, start, {handle != nullptr, ErrorOf(handle != nullptr)},
              nullptr, 0, path);
    return handle;
}

inline bool CloseHandle(FieldTrace& trace, plat::Handle port) {
    if (!trace.On()) return plat::CloseHandle(port);
    const uint64_t start = trace.Now();
    const bool ok = plat::CloseHandle(port);
    trace.Add(trace::Op::CloseHandle, start, {ok, ErrorOf(ok)});
    return ok;
}

inline void AddDcb(FieldTrace& trace, trace::Op op, uint64_t start, bool ok, const plat::DCB& d) {
    trace.Add(op, start,
              {ok, ErrorOf(ok), d.BaudRate, d.flags, d.ByteSize, d.Parity, d.StopBits, d.XonLim,
               d.XoffLim, static_cast<uint8_t>(d.XonChar), static_cast<uint8_t>(d.XoffChar)});
}

inline bool GetCommState(FieldTrace& trace, plat::Handle port, plat::DCB* dcb) {
    if (!trace.On()) return plat::GetCommState(port, dcb);
    const uint64_t start = trace.Now();
    const bool ok = plat::GetCommState(port, dcb);
    AddDcb(trace, trace::Op::GetCommState, start, ok, ok ? *dcb : plat::DCB{});
    return ok;
}

inline bool SetCommState(FieldTrace& trace, plat::Handle port, const plat::DCB* dcb) {
    if (!trace.On()) return plat::SetCommState(port, dcb);
    const uint64_t start = trace.Now();
    const bool ok = plat::SetCommState(port, dcb);
    AddDcb(trace, trace::Op::SetCommState, start, ok, *dcb);
    return ok;
}

inline bool SetupComm(FieldTrace& trace, plat::Handle port, uint32_t inQueue, uint32_t outQueue) {
    if (!trace.On()) return plat::SetupComm(port, inQueue, outQueue);
    const uint64_t start = trace.Now();
    const bool ok = plat::SetupComm(port, inQueue, outQueue);
    trace.Add(trace::Op::SetupComm, start, {inQueue, outQueue, ok, ErrorOf(ok)});
    return ok;
}

inline bool SetCommTimeouts(FieldTrace& trace, plat::Handle port,
                            const plat::COMMTIMEOUTS* timeouts) {
    if (!trace.On()) return plat::SetCommTimeouts(port, timeouts);
    const uint64_t start = trace.Now();
    const bool ok = plat::SetCommTimeouts(port, timeouts);
    const plat::COMMTIMEOUTS& t = *timeouts;
    trace.Add(trace::Op::SetCommTimeouts, start,
              {t.ReadIntervalTimeout, t.ReadTotalTimeoutMultiplier, t.ReadTotalTimeoutConstant,
               t.WriteTotalTimeoutMultiplier, t.WriteTotalTimeoutConstant, ok, ErrorOf(ok)});
    return ok;
}

inline bool EscapeCommFunction(FieldTrace& trace, plat::Handle port, uint32_t function) {
    if (!trace.On()) return plat::EscapeCommFunction(port, function);
    const uint64_t start = trace.Now();
    const bool ok = plat::EscapeCommFunction(port, function);
    trace.Add(trace::Op::EscapeCommFunction, start, {function, ok, ErrorOf(ok)});
    return ok;
}

inline bool GetCommModemStatus(FieldTrace& trace, plat::Handle port, uint32_t* modemStatus) {
    if (!trace.On()) return plat::GetCommModemStatus(port, modemStatus);
    const uint64_t start = trace.Now();
    const bool ok = plat::GetCommModemStatus(port, modemStatus);
    trace.Add(trace::Op::GetCommModemStatus, start, {ok, ErrorOf(ok), ok ? *modemStatus : 0});
    return ok;
}

inline bool ClearCommError(FieldTrace& trace, plat::Handle port, uint32_t* errors,
                           plat::COMSTAT* status) {
    if (!trace.On()) return plat::ClearCommError(port, errors, status);
    const uint64_t start = trace.Now();
    const bool ok = plat::ClearCommError(port, errors, status);
    trace.Add(trace::Op::ClearCommError, start,
              {ok, ErrorOf(ok), ok ? *errors : 0, ok ? status->cbInQue : 0,
               ok ? status->cbOutQue : 0});
    return ok;
}

inline bool PurgeComm(FieldTrace& trace, plat::Handle port, uint32_t flags) {
    if (!trace.On()) return plat::PurgeComm(port, flags);
    const uint64_t start = trace.Now();
    const bool ok = plat::PurgeComm(port, flags);
    trace.Add(trace::Op::PurgeComm, start, {flags, ok, ErrorOf(ok)});
    return ok;
}

// done: what the call says it moved; 0 for a transfer still under way.
inline bool ReadFile(FieldTrace& trace, plat::Handle port, void* buffer, uint32_t length,
                     uint32_t* transferred, plat::OVERLAPPED* overlapped) {
    if (!trace.On()) return plat::ReadFile(port, buffer, length, transferred, overlapped);
    const uint64_t start = trace.Now();
    const bool ok = plat::ReadFile(port, buffer, length, transferred, overlapped);
    trace.Add(trace::Op::ReadFile, start, {length, ok, ErrorOf(ok), ok ? *transferred : 0});
    return ok;
}

inline bool WriteFile(FieldTrace& trace, plat::Handle port, const void* buffer, uint32_t length,
                      uint32_t* transferred, plat::OVERLAPPED* overlapped) {
    if (!trace.On()) return plat::WriteFile(port, buffer, length, transferred, overlapped);
    const uint64_t start = trace.Now();
    const bool ok = plat::WriteFile(port, buffer, length, transferred, overlapped);
    trace.Add(trace::Op::WriteFile, start, {length, ok, ErrorOf(ok), ok ? *transferred : 0});
    return ok;
}

inline bool GetOverlappedResult(FieldTrace& trace, plat::Handle port,
                                plat::OVERLAPPED* overlapped, uint32_t* transferred, bool wait) {
    if (!trace.On()) return plat::GetOverlappedResult(port, overlapped, transferred, wait);
    const uint64_t start = trace.Now();
    const bool ok = plat::GetOverlappedResult(port, overlapped, transferred, wait);
    trace.Add(trace::Op::GetOverlappedResult, start, {wait, ok, ErrorOf(ok), *transferred});
    return ok;
}

}  // namespace traced
}  // namespace tarnwick
