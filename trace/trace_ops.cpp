#include "trace/trace_ops.h"

#include <cstddef>

namespace tarnwick {
namespace trace {
namespace {

// Result fields: "result" is a PortDriver result code or SwitchResult (0
// done, 1 refused, 2 failed); "ok" is a system call's return (1 true, 0
// false) and "error" its last error, read right after it (0 when ok: a call
// that succeeded leaves none of meaning); "done" the bytes a transfer moved
// (0 for one still under way). A value the call did not give (the handle of
// a failed open, a property that could not be read) is 0.
constexpr OpInfo kOps[] = {
    // text: the port name
    {Kind::Call, "OpenWithSettings",
     {"baud", "bits", "parity", "stop", "timeout", "buffer", "mode", "handle", "result"}},
    {Kind::Call, "OpenDevice", {"handle", "result"}},  // text: the device name
    {Kind::Call, "Close", {"handle", "result"}},
    {Kind::Call, "Claim", {"timeout", "result"}},
    {Kind::Call, "Release", {"result"}},
    {Kind::Call, "Write", {"handle", "length", "user", "flags", "result"}},
    {Kind::Call, "Clear", {"kind", "user", "handle", "result"}},
    {Kind::Call, "GetProperty", {"property", "handle", "value", "result"}},
    {Kind::Call, "SetProperty", {"property", "value", "handle", "result"}},
    {Kind::Report, "OnDataReceived", {"count"}},
    {Kind::Report, "OnCommError", {"code"}},
    {Kind::Report, "OnLineStatus", {"status", "handle"}},
    {Kind::Report, "OnOutputComplete", {"result", "flags", "user", "sent", "handle"}},
    {Kind::Serial, "CreateFile", {"ok", "error"}},  // text: the path
    {Kind::Serial, "CloseHandle", {"ok", "error"}},
    {Kind::Serial, "GetCommState",
     {"ok", "error", "baud", "flags", "bits", "parity", "stop", "xonlim", "xofflim", "xon",
      "xoff"}},
    {Kind::Serial, "SetCommState",
     {"ok", "error", "baud", "flags", "bits", "parity", "stop", "xonlim", "xofflim", "xon",
      "xoff"}},
    {Kind::Serial, "SetupComm", {"in", "out", "ok", "error"}},
    {Kind::Serial, "SetCommTimeouts",
     {"interval", "readmul", "readconst", "writemul", "writeconst", "ok", "error"}},
    {Kind::Serial, "EscapeCommFunction", {"function", "ok", "error"}},
    {Kind::Serial, "GetCommModemStatus", {"ok", "error", "status"}},
    {Kind::Serial, "ClearCommError", {"ok", "error", "errors", "inque", "outque"}},
    {Kind::Serial, "PurgeComm", {"flags", "ok", "error"}},
    {Kind::Serial, "ReadFile", {"length", "ok", "error", "done"}},
    {Kind::Serial, "WriteFile", {"length", "ok", "error", "done"}},
    {Kind::Serial, "GetOverlappedResult", {"wait", "ok", "error", "done"}},
    {Kind::Event, "Switch", {"mode", "from", "handle", "force", "result"}},
    // lines: the reading after the kick's pause, -1 when none was made
    {Kind::Event, "Kick", {"mode", "lines"}},
    {Kind::Event, "PortGone", {"by"}},  // by: 1 the writes, 2 the monitor
    {Kind::Event, "PortAnswers", {}},
    // result: the wait's, 0 the mutex, 1 the stop, 128 the mutex abandoned,
    // 258 a time-out or a failed wait
    {Kind::Event, "ClaimMutexWait", {"timeout", "result"}},
    {Kind::Event, "ClaimMutexRelease", {"ok"}},
    {Kind::Trace, "Dropped", {"count"}},
    {Kind::Trace, "Stopped", {"error"}},  // text: why
    {Kind::Trace, "Rotated", {"part"}},  // the next part of the session is the newer file
    {Kind::Trace, "End", {"dropped"}},
};
static_assert(sizeof(kOps) / sizeof(kOps[0]) == static_cast<std::size_t>(Op::Count_),
              "one entry per operation, in the order of Op");

}  // namespace

const OpInfo& Info(Op op) { return kOps[static_cast<std::size_t>(op)]; }

const char* KindName(Kind kind) {
    switch (kind) {
    case Kind::Call: return "call";
    case Kind::Report: return "report";
    case Kind::Serial: return "serial";
    case Kind::Event: return "event";
    case Kind::Trace: return "trace";
    }
    return "?";
}

}  // namespace trace
}  // namespace tarnwick
