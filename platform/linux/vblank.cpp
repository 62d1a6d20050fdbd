/*
 * Reports vertical-blank waiting as unavailable: both functions return false immediately.
 */
#include "platform/vblank.h"

namespace platform {

bool vblank_open() {
    return false;
}

bool vblank_wait() {
    return false;
}

}  // namespace platform
