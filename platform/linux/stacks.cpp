/*
 * Samples the call stack of a chosen thread in this process, names addresses and modules, and
 * provides a one-shot timer. A sample sends a real-time signal to the target, whose handler walks
 * its own stack into static buffers and posts a semaphore; the caller waits for that and copies
 * the addresses out. stacks_init must have succeeded first. Buffers, semaphore and request word
 * serve a single request, so calls to sample_thread_stack must not overlap.
 */
#include "platform/stacks.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cxxabi.h>
#include <dirent.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <fstream>
#include <link.h>
#include <poll.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <ucontext.h>
#include <unistd.h>

namespace platform {

namespace {

constexpr int kMaxAddresses = 48;
// Room for the handler's own frames in front of the interrupted ones.
constexpr int kRawAddresses = kMaxAddresses + 16;

// SIGRTMIN is looked up at run time in glibc, so this is a function and not a constant.
int stack_signal() {
    return SIGRTMIN + 5;
}

// The request in flight: the target thread in the low 32 bits, a sequence number above. The
// handler claims it by swapping it for 0; a late handler finds another value and writes nothing.
std::atomic<std::uint64_t> g_request{0};
// Each claimed request posts this once, and the sampler takes that post before it returns, so no
// post is left over for the next request.
sem_t g_answered;
void* g_raw[kRawAddresses];
std::uint64_t g_addresses[kMaxAddresses];
// Not atomic: the handler writes it before sem_post and the sampler reads it after its wait, which
// orders the two.
int g_count = 0;
std::uint32_t g_sequence = 0;
bool g_ready = false;

void stack_handler(int, siginfo_t*, void* context) {
    // The interrupted code may be about to read errno after a failed call, so the handler must
    // leave it as it was.
    const int saved_errno = errno;
    std::uint64_t request = g_request.load(std::memory_order_acquire);
    const std::uint64_t self = std::uint64_t(syscall(SYS_gettid)) & 0xFFFFFFFFu;
    if (request != 0 && (request & 0xFFFFFFFFu) == self &&
        g_request.compare_exchange_strong(request, 0, std::memory_order_acq_rel)) {
        const auto* uc = static_cast<const ucontext_t*>(context);
        const std::uint64_t rip = std::uint64_t(uc->uc_mcontext.gregs[REG_RIP]);
        const int n = backtrace(g_raw, kRawAddresses);
        int from = -1;
        // Entries before the interrupted instruction belong to the handler and the signal
        // delivery. With n = 20 and a match at index 3, entries 3 to 19 are kept, 17 addresses.
        for (int i = 0; i < n; ++i)
            if (std::uint64_t(g_raw[i]) == rip) {
                from = i;
                break;
            }
        int count = 0;
        if (from < 0) {
            // The walk did not pass the interrupted instruction: it stands alone.
            g_addresses[count++] = rip;
        } else {
            for (int i = from; i < n && count < kMaxAddresses; ++i)
                g_addresses[count++] = std::uint64_t(g_raw[i]);
        }
        g_count = count;
        sem_post(&g_answered);
    }
    errno = saved_errno;
}

// A blocked signal would only stay pending and the sampler would run into its timeout. The mask is
// hexadecimal with signal s at bit s - 1: if SIGRTMIN is 34, the signal is 39 and bit 38 is
// tested.
bool blocks_signal(ThreadId thread) {
    std::ifstream in("/proc/self/task/" + std::to_string(thread) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("SigBlk:", 0) != 0) continue;
        const unsigned long long mask = std::strtoull(line.c_str() + 7, nullptr, 16);
        return (mask >> (stack_signal() - 1)) & 1;
    }
    return true;  // gone
}

}  // namespace

// The kernel's thread id, the same number that /proc/self/task lists and tgkill takes; it is not a
// pthread_t.
ThreadId current_thread_id() {
    return ThreadId(syscall(SYS_gettid));
}

std::vector<ThreadId> list_threads() {
    std::vector<ThreadId> out;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] >= '0' && e->d_name[0] <= '9')
                out.push_back(std::strtol(e->d_name, nullptr, 10));
        closedir(d);
    }
    return out;
}

// Gives an empty string when the thread has ended; the kernel keeps at most 15 characters of a
// name.
std::string thread_name(ThreadId thread) {
    std::ifstream in("/proc/self/task/" + std::to_string(thread) + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

bool stacks_init(std::string* error) {
    if (g_ready) return true;
    if (sem_init(&g_answered, 0, 0) != 0) {
        if (error) *error = std::strerror(errno);
        return false;
    }
    // The first walk loads the unwinder; later walks inside the handler allocate nothing.
    backtrace(g_raw, kRawAddresses);
    struct sigaction action {};
    action.sa_sigaction = &stack_handler;
    // SA_SIGINFO passes the handler the context with the interrupted registers; SA_RESTART lets
    // many interrupted system calls resume instead of failing with EINTR.
    action.sa_flags = SA_RESTART | SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    if (sigaction(stack_signal(), &action, nullptr) != 0) {
        if (error) *error = std::strerror(errno);
        return false;
    }
    g_ready = true;
    return true;
}

int sample_thread_stack(ThreadId thread, std::uint64_t* addresses, int max, double timeout_ms) {
    if (!g_ready || blocks_signal(thread)) return 0;
    // Sequence 3 and thread 1234 make 0x00000003000004D2. The store must come before the signal,
    // or the handler would find no request to claim.
    const std::uint64_t request = (std::uint64_t(++g_sequence) << 32) | std::uint32_t(thread);
    g_request.store(request, std::memory_order_release);
    if (syscall(SYS_tgkill, getpid(), thread, stack_signal()) != 0) {
        g_request.store(0, std::memory_order_release);
        return 0;
    }
    timespec until;
    // sem_timedwait takes an absolute CLOCK_REALTIME time, so a retry after EINTR does not
    // lengthen the wait.
    clock_gettime(CLOCK_REALTIME, &until);
    // The sum can pass one second: 900000000 ns plus 250 ms is 1150000000, which carries 1 s and
    // leaves 150000000 ns.
    const long long ns = until.tv_nsec + static_cast<long long>(timeout_ms * 1e6);
    until.tv_sec += time_t(ns / 1000000000);
    until.tv_nsec = long(ns % 1000000000);
    int r;
    while ((r = sem_timedwait(&g_answered, &until)) != 0 && errno == EINTR) {
    }
    if (r != 0) {
        // No answer in time. A handler that claimed the request meanwhile is writing now:
        // wait for it; otherwise the request is withdrawn and a late handler writes nothing.
        std::uint64_t expected = request;
        if (g_request.compare_exchange_strong(expected, 0)) return 0;
        while (sem_wait(&g_answered) != 0 && errno == EINTR) {
        }
    }
    const int n = std::min({g_count, max, kMaxAddresses});
    for (int i = 0; i < n; ++i) addresses[i] = g_addresses[i];
    return n;
}

// Gives module!symbol+offset, or module+offset without a near symbol, or ?+address when no module
// holds the address.
std::string symbol_name(std::uint64_t address) {
    Dl_info info{};
    char out[512];
    if (dladdr(reinterpret_cast<void*>(address), &info) == 0 || !info.dli_fname) {
        std::snprintf(out, sizeof out, "?+0x%llX", static_cast<unsigned long long>(address));
        return out;
    }
    const char* slash = std::strrchr(info.dli_fname, '/');
    const char* module = slash ? slash + 1 : info.dli_fname;
    if (!*module) module = "?";
    const std::uint64_t base = std::uint64_t(reinterpret_cast<std::uintptr_t>(info.dli_fbase));
    if (info.dli_sname && info.dli_saddr) {
        const std::uint64_t displacement =
            address - std::uint64_t(reinterpret_cast<std::uintptr_t>(info.dli_saddr));
        // dladdr offers the nearest exported symbol below the address, which may be another
        // function; from 8192 bytes on, the module offset is used instead.
        if (displacement < 8192) {
            int status = 0;
            // Plain C names do not demangle and are printed as they stand. The returned buffer
            // comes from malloc, hence the free.
            char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
            std::snprintf(out, sizeof out, "%s!%s+0x%llX", module,
                          status == 0 && demangled ? demangled : info.dli_sname,
                          static_cast<unsigned long long>(displacement));
            std::free(demangled);
            return out;
        }
    }
    std::snprintf(out, sizeof out, "%s+0x%llX", module,
                  static_cast<unsigned long long>(address - base));
    return out;
}

std::vector<LoadedModule> list_modules() {
    std::vector<LoadedModule> out;
    // Returning 0 keeps the iteration going. The main program is listed with an empty name on
    // glibc.
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
            auto* list = static_cast<std::vector<LoadedModule>*>(data);
            list->push_back({info->dlpi_name ? info->dlpi_name : "", info->dlpi_addr});
            return 0;
        },
        &out);
    return out;
}

OneShotTimer::OneShotTimer() : fd_(timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC)) {}

OneShotTimer::~OneShotTimer() {
    if (fd_ >= 0) close(fd_);
}

void OneShotTimer::arm(double ms) {
    if (fd_ < 0) return;
    long long ns = static_cast<long long>(ms * 1e6);
    // A zero time would disarm the timer instead of firing it, so the shortest delay is 1 ns.
    if (ns < 1) ns = 1;
    itimerspec when{};
    when.it_value.tv_sec = time_t(ns / 1000000000);
    when.it_value.tv_nsec = long(ns % 1000000000);
    timerfd_settime(fd_, 0, &when, nullptr);
}

// A negative timeout waits without limit. The read consumes the expiration; without it the next
// wait would return at once.
bool OneShotTimer::wait(int timeout_ms) {
    if (fd_ < 0) return false;
    pollfd p{fd_, POLLIN, 0};
    int r;
    while ((r = poll(&p, 1, timeout_ms)) < 0 && errno == EINTR) {
    }
    if (r <= 0) return false;
    std::uint64_t expirations = 0;
    return read(fd_, &expirations, sizeof expirations) == sizeof expirations;
}

}  // namespace platform
