#include "platform/thread.h"

#include <atomic>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <system_error>
#include <unistd.h>

namespace platform {
namespace {

std::atomic<unsigned> thread_count_override{0};
std::atomic<int> refusals{0};

// Nice values of the priorities: a lower value runs first. Only a privileged process may go
// below 0.
int nice_of(ThreadPriority priority) {
    switch (priority) {
        case ThreadPriority::above_normal:
            return -5;
        case ThreadPriority::highest:
            return -10;
        case ThreadPriority::normal:
            break;
    }
    return 0;
}

}  // namespace

bool start_thread(std::thread* thread, std::function<void()> body, std::string* error) {
    int left = refusals.load();
    while (left > 0 && !refusals.compare_exchange_weak(left, left - 1)) {
    }
    if (left > 0) {
        *error = std::make_error_code(std::errc::resource_unavailable_try_again).message();
        return false;
    }
    try {
        *thread = std::thread(std::move(body));
    } catch (const std::system_error& e) {
        *error = e.what();
        return false;
    }
    return true;
}

void set_current_thread_priority(ThreadPriority priority) {
    // On Linux the nice value of a thread id applies to that thread alone.
    const auto tid = static_cast<id_t>(syscall(SYS_gettid));
    (void)setpriority(PRIO_PROCESS, tid, nice_of(priority));
}

unsigned hardware_threads() {
    if (unsigned n = thread_count_override.load()) return n;
    const unsigned n = std::thread::hardware_concurrency();
    return n ? n : 1;
}

void override_hardware_threads(unsigned count) {
    thread_count_override.store(count);
}

void refuse_thread_starts(int count) {
    refusals.store(count);
}

}  // namespace platform
