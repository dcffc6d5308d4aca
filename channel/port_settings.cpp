// Where the DCB of each handshake mode and the port's time-outs are built from the line settings.
#include <algorithm>

#include "channel/serial_channel.h"

namespace tarnwick {

namespace {

constexpr uint32_t READ_TOTAL_TIMEOUT_MS = 50;
// Flag-word bits every variant clears: no flow control of either kind, no
// character replacement, nothing that aborts on an error; and those it sets:
// binary mode, DTR and RTS enabled, transmission going on after an XOFF.
constexpr uint32_t DCB_CLEARED_FLAGS =
    plat::DCB_fOutxCtsFlow | plat::DCB_fOutxDsrFlow | plat::DCB_fDtrControlHigh |
    plat::DCB_fDsrSensitivity | plat::DCB_fOutX | plat::DCB_fInX | plat::DCB_fErrorChar |
    plat::DCB_fNull | plat::DCB_fRtsControlHigh | plat::DCB_fAbortOnError;
constexpr uint32_t DCB_SET_FLAGS = plat::DCB_fBinary | plat::DCB_fDtrControlLow |
                                   plat::DCB_fTXContinueOnXoff | plat::DCB_fRtsControlLow;
static_assert(DCB_CLEARED_FLAGS == 0x6F6C && DCB_SET_FLAGS == 0x1091,
              "the masks the port's settings are built with");

}  // namespace

uint32_t ReadIntervalTimeout(uint32_t baudRate, uint8_t byteSize, uint8_t parity,
                             uint8_t stopBits) {
    // Each step is stored as a double, so that x87 excess precision cannot
    // change where a value just below a whole number truncates.
    volatile double bitsTerm = byteSize + 0.5 * stopBits + 1 + (parity != 0 ? 1 : 0);
    volatile double perBit = 1000.0 / baudRate;
    volatile double perChar = bitsTerm * perBit;
    volatile double scaled = -4.0 * perChar;
    const double value = scaled;
    // A rate of 0 (or one so low the value overflows) leaves the 50 ms total
    // time-out in charge of every read.
    if (!(value > -4294967294.0)) return 0xFFFFFFFEu;
    return static_cast<uint32_t>(1 - static_cast<int64_t>(value));
}

uint32_t CharacterMs(uint32_t baudRate, uint8_t byteSize, uint8_t parity, uint8_t stopBits) {
    if (baudRate == 0) return 0;
    // In half bits: the start bit, the data bits, the parity bit and the
    // stop bits (one, one and a half, or two).
    const uint64_t halfBits =
        2 * (1 + uint64_t{byteSize} + (parity != 0 ? 1 : 0)) + (stopBits == 0 ? 2 : stopBits == 1 ? 3 : 4);
    const uint64_t perTwoSeconds = 2 * uint64_t{baudRate};
    return static_cast<uint32_t>((halfBits * 1000 + perTwoSeconds - 1) / perTwoSeconds);
}

plat::COMMTIMEOUTS PortTimeouts(const LineSettings& settings) {
    plat::COMMTIMEOUTS timeouts = {};
    timeouts.ReadIntervalTimeout = ReadIntervalTimeout(settings.baudRate, settings.byteSize,
                                                       settings.parity, settings.stopBits);
    timeouts.ReadTotalTimeoutMultiplier = 0;
    timeouts.ReadTotalTimeoutConstant = READ_TOTAL_TIMEOUT_MS;
    timeouts.WriteTotalTimeoutMultiplier = 0;
    // At least 1 ms: 0 would leave a write that flow control holds without
    // an end, and its transmission without progress checks or reports. And
    // at least one character: a write that ends before its first character
    // is out makes no progress however often it is made again.
    timeouts.WriteTotalTimeoutConstant =
        std::max({settings.timeoutMs / 5, CharacterMs(settings.baudRate, settings.byteSize,
                                                      settings.parity, settings.stopBits),
                  uint32_t{1}});
    return timeouts;
}

void BuildModeDcbs(const plat::DCB& read, const LineSettings& settings, plat::DCB dcb[3]) {
    plat::DCB base = read;  // reserved bits, XonChar, XoffChar and wReserved1 as read
    base.DCBlength = sizeof(plat::DCB);
    base.BaudRate = settings.baudRate;
    uint32_t flags = read.flags;
    if (settings.parity != 0) {
        flags |= plat::DCB_fParity;
    } else {
        flags &= ~plat::DCB_fParity;
    }
    flags &= ~DCB_CLEARED_FLAGS;
    flags |= DCB_SET_FLAGS;
    base.flags = flags;
    base.wReserved = 0;
    base.XonLim = 256;
    base.XoffLim = 768;
    base.ByteSize = settings.byteSize;
    base.Parity = settings.parity;
    base.StopBits = settings.stopBits;
    base.ErrorChar = 0;
    base.EofChar = 0;
    base.EvtChar = 0;
    dcb[0] = base;
    dcb[2] = base;
    dcb[2].flags |= plat::DCB_fOutxDsrFlow;
    dcb[1] = base;
    dcb[1].flags |= plat::DCB_fOutxCtsFlow;
}

plat::DCB WithLinesDisabled(const plat::DCB& dcb) {
    plat::DCB down = dcb;
    down.flags &= ~(plat::DCB_fDtrControlLow | plat::DCB_fDtrControlHigh | plat::DCB_fRtsControlLow |
                    plat::DCB_fRtsControlHigh);
    return down;
}

}  // namespace tarnwick
