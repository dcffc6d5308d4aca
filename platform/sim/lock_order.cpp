// Where lock ranks are checked: no thread takes a ranked mutex while it holds one of a higher rank.
#include <cstdio>

#include "platform/sim/kernel_state.h"

namespace sim::detail {

// Lock order: taking a ranked mutex while holding one of a higher rank is
// the hazard, whether or not this particular wait would block.
bool CheckLockOrderLocked(Lock& lock, const ThreadRec* self, uint32_t count, Object* const* objects) {
    for (uint32_t i = 0; i < count; ++i) {
        if (objects[i]->kind != Kind::Mutex) continue;
        auto* m = static_cast<MutexObj*>(objects[i]);
        if (!m->ranked || m->owner == self) continue;
        for (const MutexObj* h : self->held) {
            if (h->ranked && h->rank > m->rank) {
                char text[512];
                std::snprintf(text, sizeof text,
                              "sim kernel: lock order violation in thread \"%s\" at %s: taking "
                              "\"%s\" (rank %d) while holding \"%s\" (rank %d)\n",
                              self->name.c_str(), FormatTime(NowLocked()).c_str(), m->rankName.c_str(),
                              m->rank, h->rankName.c_str(), h->rank);
                FatalLocked(lock, text);
                return false;
            }
        }
    }
    return true;
}

}  // namespace sim::detail
