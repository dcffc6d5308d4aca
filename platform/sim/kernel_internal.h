// Seams between the parts of the simulation kernel; not for tests or the library.
#pragma once

#include <cstdint>

#include "platform/sim/sim_kernel.h"

namespace sim::detail {

// Counts a call of kind and answers whether an armed fault makes it fail now;
// *error receives the error to report (the armed one, or the kind's default).
bool ShouldFail(Fault kind, uint32_t* error);

// Registry state is cleared by sim::Reset.
void ResetRegistry();
// Registry keys count among the kernel's live handles.
int64_t LiveRegistryHandles();

}  // namespace sim::detail
