// The far end against the real DLL: hardware on a real COM port, which the
// console cannot drive; the port's time is the wall clock.
#include <iostream>

#include "tools/term/far_end.h"

namespace term {

struct FarEnd::Impl {};

bool FarEnd::Simulated() { return false; }

FarEnd::FarEnd() : impl_(nullptr) {}
FarEnd::~FarEnd() {}

void FarEnd::GuardTime(uint32_t) {}

bool FarEnd::ImportRegistry(const std::string&, std::string* error) {
    *error = "the registry is the system's; import with regedit";
    return false;
}

bool FarEnd::ImportRegistryText(const std::string&, std::string* error) {
    return ImportRegistry(std::string(), error);
}

std::string FarEnd::RegistryPort(const std::string&) const { return ""; }
void FarEnd::CreateDevice(const std::string&, bool) {}

bool FarEnd::NoDevice(std::string* error) const {
    *error = "the device is real hardware; only the sim build simulates one";
    return true;
}

bool FarEnd::SetCts(bool, std::string* error) { return !NoDevice(error); }
bool FarEnd::SetDsr(bool, std::string* error) { return !NoDevice(error); }
bool FarEnd::Send(const std::string&, std::string* error) { return !NoDevice(error); }
bool FarEnd::InjectErrors(uint32_t, std::string* error) { return !NoDevice(error); }
bool FarEnd::SetEcho(bool, std::string* error) { return !NoDevice(error); }
bool FarEnd::Lines(std::string*, std::string* error) { return !NoDevice(error); }
bool FarEnd::Later(uint32_t, std::function<void()>, std::string* error) {
    return !NoDevice(error);
}

void FarEnd::Finish() {}
void FarEnd::RunFor(uint32_t ms) { plat::Sleep(ms); }

bool FarEnd::ReadLine(std::string* line) {
    if (!std::getline(std::cin, *line)) return false;
    if (!line->empty() && line->back() == '\r') line->pop_back();
    return true;
}

}  // namespace term
