// The --demo session's script: its port settings, its commands and the banner it opens with.
#include "tools/term/demo.h"

#include <string>

namespace term {

// Supplies the fixed settings, the command list and the opening text of a scripted session. Each
// command becomes a Command step, so it is parsed by Commands::Run just like a typed one. The
// order carries the show: a later command has to stand before the write it is meant to disturb,
// and the wait after it gives the port time to get there.
Options DemoOptions() {
    Options o;
    o.action = Action::Demo;
    o.port = "COM1";
    o.baudRate = 9600;
    o.handshakeMode = 1;  // HANDSHAKE_CTS: the handle's writes wait for CTS
    o.timeoutMs = 1000;
    o.claimTimeoutMs = 1000;
    o.settleMs = 200;

    // At 9600 bit/s and 10 bits a byte the line carries 960 bytes a second. The 135 bytes of
    // longText take about 141 ms, so CTS dropping after 100 ms hits the write midway; the 400
    // bytes of veryLong take about 417 ms and are still going out when the clears come after 50
    // ms.
    std::string longText;
    for (int i = 0; i < 3; ++i) longText += "The quick brown fox jumps over the lazy dog. ";
    std::string veryLong;
    for (int i = 0; i < 40; ++i) veryLong += "0123456789";

    // The doubled backslashes reach UnescapeText as single ones. CTS stays off from 100 to 1900
    // ms, longer than the 1000 ms of timeoutMs, and the wait of 2200 covers both changes.
    const std::string commands[] = {
        "say The properties of the claimed port.",
        "get",
        "say A write; the device echoes it back.",
        "send hello\\r\\n",
        "wait 100",
        "say A priority write given as hex bytes.",
        "hex -p 02 31 32 33 03",
        "wait 100",
        "say The device drops CTS: the handle, of mode CTS, is no longer ready.",
        "cts off",
        "wait 200",
        "say A write now waits for CTS, which the device raises again after 300 ms.",
        "later 300 cts on",
        "send held until CTS is back\\r\\n",
        "wait 200",
        "say CTS drops in the middle of a long write: after the write time-out the write is",
        "say reported as OUTPUT_TIMEOUT, and it completes once CTS is back.",
        "later 100 cts off",
        "later 1900 cts on",
        "send -u 42 " + longText,
        "wait 2200",
        "get handshake",
        "say The device sends on its own, then the port reports a framing error.",
        "device OK 1234\\r\\n",
        "wait 100",
        "error framing",
        "wait 200",
        "say DTR and RTS dropped and raised again through a property.",
        "set line-control 0",
        "lines",
        "set line-control 1",
        "lines",
        "say A write that waits until the device's reply has gone quiet.",
        "send -w status?\\r\\n",
        "wait 300",
        "say Echo off: a long write and one queued behind it, both cleared.",
        "echo off",
        "send -n -u 50 " + veryLong,
        "send -n -u 51 second",
        "wait 50",
        "clear queued",
        "clear current",
        "wait 100",
        "clear input",
        "say Nothing left to clear: a result code that is not success.",
        "expect PORT_E_NOTFOUND clear output",
        "echo on",
        "say Release, close and delete follow.",
    };
    for (const std::string& command : commands) o.steps.push_back({Options::Step::Command, command});
    return o;
}

// Repeats the port, rate and handshake set in DemoOptions and the rough sum of its waits, so it
// has to change along with them.
const char* DemoBanner() {
    return "tarnwick-term demo: Tarnwick.dll drives a simulated echo device on COM1 (9600 bit/s,\n"
           "8 data bits, no parity, one stop bit; the handle writes under CTS handshake). The\n"
           "device's clock is virtual, so the session below takes a moment, not its 4 seconds.\n"
           "Each line: milliseconds since the start, the thread that spoke (host = this\n"
           "program's calls, port / receiver / monitor = the library's threads, device = the\n"
           "simulated far end), and what happened.\n\n";
}

}  // namespace term
