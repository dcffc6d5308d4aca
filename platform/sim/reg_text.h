// Registry Editor text, as the simulated registry imports it: parsed whole
// into steps before any is applied, so a malformed line changes nothing.
#pragma once

#include <string>
#include <vector>

#include "platform/sim/sim_kernel.h"

namespace sim::detail {

// Key path components below HKEY_LOCAL_MACHINE, in the case they were written.
using RegPath = std::vector<std::string>;

// "HKEY_LOCAL_MACHINE\a\b" (or "HKLM\...") into its components below the root.
bool SplitKeyPath(const std::string& text, RegPath* path);

struct ImportStep {
    enum Kind { kCreateKey, kDeleteKey, kSetValue, kDeleteValue } kind;
    RegPath path;
    std::string name;
    RegValue value;
};

// False with "line N: problem: text" in error when the text is malformed.
bool ParseRegText(const std::string& text, std::vector<ImportStep>* steps, std::string* error);

}  // namespace sim::detail
