#pragma once
// The stacks of the process's threads as the stall watcher reads them, its module list, the
// names of code addresses, and the one-shot timer it sleeps on.
//
// A thread's stack is taken without stopping it from outside: a real-time signal sent to the
// thread runs a handler on it that takes the return addresses, from the interrupted
// instruction on, into a buffer made ahead, and posts a semaphore. The handler stays installed
// for the process (a signal that arrives late would otherwise end it).

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

using ThreadId = long;  ///< the kernel's thread id

ThreadId current_thread_id();
/// The process's threads now.
std::vector<ThreadId> list_threads();
/// The name the thread goes by (its comm name; empty when it has ended).
std::string thread_name(ThreadId thread);

/// Installs the handler and makes the stack walk ready (it allocates nothing afterwards).
/// False with the reason when the signal cannot be taken.
bool stacks_init(std::string* error);
/// The return addresses of `thread` (at most `max`, at most 48), the interrupted instruction
/// first; 0 when the thread blocks the signal, has ended or does not answer within
/// `timeout_ms`. One caller at a time.
int sample_thread_stack(ThreadId thread, std::uint64_t* addresses, int max, double timeout_ms);

/// "module!symbol+0xD" (demangled) when a symbol lies less than 8192 bytes below the address,
/// otherwise "module+0xOFFSET" ("?" for code outside every module).
std::string symbol_name(std::uint64_t address);

struct LoadedModule {
    std::string path;  ///< empty for the program itself
    std::uint64_t base = 0;
};
std::vector<LoadedModule> list_modules();

/// A one-shot timer to sleep on: armed for a time from now, and a wait that ends when it fires.
class OneShotTimer {
public:
    OneShotTimer();
    ~OneShotTimer();
    OneShotTimer(const OneShotTimer&) = delete;
    OneShotTimer& operator=(const OneShotTimer&) = delete;
    bool valid() const { return fd_ >= 0; }
    /// Fires once, `ms` from now (at least 1 ns).
    void arm(double ms);
    /// Waits at most `timeout_ms` (-1: no limit); true when it fired (and clears it).
    bool wait(int timeout_ms);

private:
    int fd_ = -1;
};

}  // namespace platform
