// The main of the behaviour suites: besides gtest's own options it takes
//   --sim-profile=exact|serial-sys|usb-serial   the driver profile of every device
//   --sim-coarse-timer                          Windows' default 15.625 ms timer
//   --sim-unfair-locks                          critical sections that do not hand
//                                               off to a waiter, as Windows' do
// so that one suite runs unchanged under each driver the field has.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "platform/sim/sim_kernel.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    sim::DeviceProfile profile = sim::ExactProfile();
    bool coarse = false;
    sim::LockModel locks = sim::LockModel::HandOff;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (std::strcmp(arg, "--sim-coarse-timer") == 0) {
            coarse = true;
        } else if (std::strcmp(arg, "--sim-unfair-locks") == 0) {
            locks = sim::LockModel::Unfair;
        } else if (std::strncmp(arg, "--sim-profile=", 14) == 0) {
            const char* name = arg + 14;
            bool known = false;
            for (const sim::DeviceProfile& p :
                 {sim::ExactProfile(), sim::SerialSysProfile(), sim::UsbSerialProfile()}) {
                if (std::strcmp(p.name, name) == 0) {
                    profile = p;
                    known = true;
                }
            }
            if (!known) {
                std::fprintf(stderr, "unknown profile %s\n", name);
                return 2;
            }
        } else {
            std::fprintf(stderr, "unknown option %s\n", arg);
            return 2;
        }
    }
    sim::SetRunDefaults(profile, coarse, locks);
    return RUN_ALL_TESTS();
}
