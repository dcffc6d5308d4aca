// tarnwick-field-trace-demo OUT.trace: a host's session with the field trace
// switched on in the (simulated) registry, as at a customer's till, and the
// trace file the library wrote, copied off the simulated disk to OUT.trace.
//
// The session is the classic "the printer stops in the middle of a
// receipt": a receipt of three lines under CTS handshake; the printer drops
// CTS during the long second line, which stalls; the library kicks it, and
// it completes once CTS is back; then the printer says "PAPER LOW", and the
// host keeps the receiving thread 150 ms in its callback each time. Run on the virtual clock in the serialized kernel's seeded
// order, so every run writes the same trace: docs/field-trace-chart.svg is
// drawn from it (tests/sim/field_trace_demo/chart_check.py).
#include <cstdio>
#include <fstream>
#include <string>

#include "include/tarnwick.h"
#include "platform/platform.h"
#include "platform/sim/sim_kernel.h"
#include "tests/sim/settings.h"

namespace {

const char kFolder[] = "C:\\ProgramData\\Tarnwick\\Traces";
const char kTrace[] = "C:\\ProgramData\\Tarnwick\\Traces\\Tarnwick-COM5-4242.trace";

class SlowHost : public PortEventSink {
public:
    void OnDataReceived(const uint8_t*, uint32_t, uint32_t) override { plat::Sleep(150); }
    void OnCommError(uint32_t, uint32_t) override {}
    void OnLineStatus(uint32_t, uint32_t) override {}
    void OnOutputComplete(uint32_t, uint32_t, int32_t, uint32_t, uint32_t) override {}
};

// The printer: CTS off in the middle of the long line, on again 900 ms later.
uint32_t PLAT_STDCALL Printer(void* argument) {
    auto* device = static_cast<sim::Device*>(argument);
    plat::Sleep(160);
    device->SetCts(false);
    plat::Sleep(900);
    device->SetCts(true);
    return 0;
}

bool Write(PortDriver* driver, const std::string& text, int32_t user, uint32_t id) {
    return driver->Write(text.data(), static_cast<uint32_t>(text.size()), user, 0, id) ==
           PORT_SUCCESS;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUT.trace\n", argv[0]);
        return 2;
    }
    sim::Reset();
    int status = 1;
    {
        sim::ThreadScope scope("host");
        sim::Serialize(sim::Schedule{});
        sim::CreateFolder(kFolder);
        sim::SetRegString("HKEY_LOCAL_MACHINE\\Software\\TRELK\\OPOS\\LineWarden1.0", "TraceFolder",
                          kFolder);
        sim::Device* device = sim::CreateDevice("COM5");
        SlowHost sink;
        PortDriver* driver = nullptr;
        uint32_t id = 0;
        const PortSettings settings = tarnwick_test::Settings("COM5", HANDSHAKE_CTS, 9600, 500);
        std::string second = "2 x Espresso, double, with a glass of water            7.20\r\n";
        second += second + second;
        const bool ran =
            ConnectDll(&sink, &driver) == PORT_SUCCESS &&
            driver->OpenWithSettings(&settings, &id) == PORT_SUCCESS &&
            driver->Claim(1000) == PORT_SUCCESS &&
            (plat::Sleep(100), Write(driver, "RECEIPT 0042\r\n", 1, id)) &&
            (plat::Sleep(40), true);
        plat::Handle printer = ran ? plat::CreateThread(Printer, device) : nullptr;
        const bool wrote = printer && Write(driver, second, 2, id) &&
                           Write(driver, "TOTAL 21.60\r\n", 3, id);
        if (wrote) {
            plat::Sleep(1400);
            device->Send("PAPER LOW\r\n");
            plat::Sleep(400);
        }
        if (printer) {
            plat::WaitForSingleObject(printer, plat::INFINITE);
            plat::CloseHandle(printer);
        }
        const bool released = wrote && driver->Release() == PORT_SUCCESS;
        delete driver;
        std::string trace;
        if (!released) {
            std::fprintf(stderr, "%s: the session failed\n", argv[0]);
        } else if (!sim::FileContent(kTrace, &trace)) {
            std::fprintf(stderr, "%s: no trace at %s\n", argv[0], kTrace);
        } else {
            std::ofstream out(argv[1], std::ios::binary);
            out << trace;
            out.close();
            if (out) {
                status = 0;
            } else {
                std::fprintf(stderr, "%s: %s cannot be written\n", argv[0], argv[1]);
            }
        }
    }
    sim::Reset();
    return status;
}
