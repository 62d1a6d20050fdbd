#pragma once
// Threads: starting one without exceptions, its scheduling priority, and the machine's count of
// hardware threads. Tests can make starts fail and can pretend another thread count.

#include <functional>
#include <string>
#include <thread>

namespace platform {

enum class ThreadPriority {
    normal,
    above_normal,
    highest,
};

/// Starts `body` on a new thread into `thread`; false with the system's reason when it cannot.
bool start_thread(std::thread* thread, std::function<void()> body, std::string* error);

/// Raises (or lowers) the calling thread's priority. Raising needs a privilege most users do not
/// have; a refusal leaves the priority as it is and is not reported.
void set_current_thread_priority(ThreadPriority priority);

/// Hardware threads of the machine (at least 1), or the count set by override_hardware_threads.
unsigned hardware_threads();

/// Tests: hardware_threads() reports `count` from now on; 0 restores the machine's count.
void override_hardware_threads(unsigned count);

/// Tests: the next `count` calls of start_thread fail as if the system refused them.
void refuse_thread_starts(int count);

}  // namespace platform
