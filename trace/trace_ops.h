// What a field-trace record can tell of: each operation with its name and the
// names of its values, in one table (trace_ops.cpp) that the writer and the
// console host's reader both go by.
#pragma once

#include <cstdint>

namespace tarnwick {
namespace trace {

// The four kinds of record, the word after the thread in the file.
enum class Kind : uint8_t {
    Call,    // a PortDriver call, from its start; took = how long it ran
    Report,  // a report to the host's sink; took = how long the host kept the thread
    Serial,  // a system call on the port; took = how long it ran
    Event,   // a judgement of the library's own: a switch, a kick, the port gone, the claim mutex
    Trace,   // the trace's own: records dropped, the trace stopped, its end
};

enum class Op : uint16_t {
    // PortDriver calls.
    OpenWithSettings,
    OpenDevice,
    Close,
    Claim,
    Release,
    Write,
    Clear,
    GetProperty,
    SetProperty,
    // Reports to the sink.
    OnDataReceived,
    OnCommError,
    OnLineStatus,
    OnOutputComplete,
    // System calls on the port.
    CreateFile,
    CloseHandle,
    GetCommState,
    SetCommState,
    SetupComm,
    SetCommTimeouts,
    EscapeCommFunction,
    GetCommModemStatus,
    ClearCommError,
    PurgeComm,
    ReadFile,
    WriteFile,
    GetOverlappedResult,
    // The library's judgements.
    Switch,
    Kick,
    PortGone,
    PortAnswers,
    ClaimMutexWait,
    ClaimMutexRelease,
    // The trace's own.
    Dropped,
    Stopped,
    Rotated,
    End,
    Count_
};

// The most values one record carries (SetCommState's DCB fields).
constexpr uint32_t kMaxValues = 14;

struct OpInfo {
    Kind kind;
    const char* name;
    // The names of the values, in the order a record carries them; a null
    // ends the list early. A record with bytes adds "data", one with text
    // adds "text" (each written last but before "took").
    const char* fields[kMaxValues];
};

const OpInfo& Info(Op op);
const char* KindName(Kind kind);

}  // namespace trace
}  // namespace tarnwick
