#pragma once
// The sleep loop behind sleep_ms, with the system call passed in so tests can make it fail.

#include <time.h>

namespace platform::detail {

using NanosleepFn = int (*)(const timespec* request, timespec* remaining);

/// Sleeps for `request`, resuming after interruptions (EINTR) with the time that remained; any
/// other failure ends the sleep. Returns the number of calls made.
int sleep_for(timespec request, NanosleepFn sleep);

}  // namespace platform::detail
