#pragma once
// The primary display's vertical blank, as far as the system lets a program wait for it.
// This system offers no such wait to a program: opening reports it unavailable, and callers
// go on without it.

namespace platform {

/// Opens the wait on the primary display; false when there is none.
bool vblank_open();
/// Waits for the next vertical blank; false when it could not be waited for.
bool vblank_wait();

}  // namespace platform
