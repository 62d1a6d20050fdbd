/*
 * Starts programs under a supervisor process and holds the Linux helpers for files, locks, paths
 * and the environment. Process::start forks the supervisor, which forks the program. A report pipe
 * brings back the errno of a failed start, and an alive pipe, held open by the host, tells the
 * supervisor that the host still exists. From then on wait, wait_any and kill_group deal with the
 * supervisor through pid_ and pidfd_, and its result is stored once in exit_code_ with ended_ set.
 * The file helpers report failure by return value, some with an error text.
 */
#include "platform/process.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <errno.h>
#include <fcntl.h>
#include <filesystem>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

extern char** environ;

namespace platform {
namespace {

// Zero or less means no override, and processor_count asks the system.
std::atomic<int> g_processor_override{0};

// Gives -1 where the kernel lacks the call. The callers accept that and look with waitpid instead.
int pidfd_open(pid_t pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

/// Closes every descriptor from `first` to `last` (inclusive) in the child; async-signal-safe.
void close_descriptors(unsigned first, unsigned last) {
    // An empty range is normal: when the descriptor to keep is 3, supervise asks for 3 to 2.
    if (first > last) return;
    if (::syscall(SYS_close_range, first, last, 0) == 0) return;
    // Kernels without close_range: the descriptor limit bounds the loop.
    const unsigned limit = std::min<unsigned>(last, 65535);
    for (unsigned fd = first; fd <= limit; ++fd) ::close(static_cast<int>(fd));
}

/// The code of a reaped child's status: its exit code, or 128 + the signal that ended it.
int code_of(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // A program ended by SIGKILL, signal 9, gives 137.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 1;
}

// The pointers lead into the strings' own buffers, so texts must stay alive and unchanged while
// they are used. The closing null is the end mark that execve needs.
std::vector<char*> pointers_of(std::vector<std::string>& texts) {
    std::vector<char*> out;
    out.reserve(texts.size() + 1);
    for (std::string& t : texts) out.push_back(t.data());
    out.push_back(nullptr);
    return out;
}

bool owner_and_mode_safe(const struct stat& st) {
    // The owner must be this user or root, and neither group nor others may write: mode 0755
    // passes, 0775 does not.
    const bool owner = st.st_uid == ::getuid() || st.st_uid == 0;
    return owner && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

Process::~Process() {
    // Ending the group also waits for the supervisor to be reaped, so the destructor leaves no
    // zombie behind.
    if (running()) kill_group();
    close_handles();
}

// The source is left with no pid and no descriptors, so its destructor neither kills the program
// nor closes what now belongs here.
Process::Process(Process&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::exchange(other.pidfd_, -1)),
      alive_fd_(std::exchange(other.alive_fd_, -1)),
      ended_(std::exchange(other.ended_, false)),
      exit_code_(std::exchange(other.exit_code_, -1)) {}

Process& Process::operator=(Process&& other) noexcept {
    if (this != &other) {
        // The program held so far is ended first, because its pid and descriptors are about to be
        // overwritten.
        if (running()) kill_group();
        close_handles();
        pid_ = std::exchange(other.pid_, -1);
        pidfd_ = std::exchange(other.pidfd_, -1);
        alive_fd_ = std::exchange(other.alive_fd_, -1);
        ended_ = std::exchange(other.ended_, false);
        exit_code_ = std::exchange(other.exit_code_, -1);
    }
    return *this;
}

namespace {

/// Ends the supervisor the way its program ended: the same exit code, or the same signal.
[[noreturn]] void end_like(int status) {
    if (WIFSIGNALED(status)) {
        const int sig = WTERMSIG(status);
        // The supervisor catches SIGTERM and others with pass_on, so the default action has to be
        // restored before it can die of the same signal.
        struct sigaction plain {};
        plain.sa_handler = SIG_DFL;
        ::sigaction(sig, &plain, nullptr);
        // A blocked signal would only stay pending, so it is unblocked before it is sent. The host
        // then gets the same code by either way out: SIGTERM, signal 15, gives 143 through code_of
        // or through the _exit below.
        sigset_t only;
        sigemptyset(&only);
        sigaddset(&only, sig);
        ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
        ::kill(::getpid(), sig);
        ::_exit(128 + sig);  // a signal whose default is to be ignored
    }
    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}

/// The program the supervisor runs, for the handler that passes signals on.
volatile pid_t supervised_program = 0;

void pass_on(int sig) {
    // The test matters because kill with pid 0 would signal the whole process group.
    if (supervised_program > 0) ::kill(supervised_program, sig);
}

/// The supervisor: the host's direct child, the leader of the process group the program and
/// everything it starts run in. It starts the program, ends with its exit code or signal, and
/// when the host dies first (the end of `alive` that the host holds closes) it kills the whole
/// group, itself with it. Runs after fork: async-signal-safe calls only.
[[noreturn]] void supervise(char* const* argv, char* const* env, const char* dir, int log_fd,
                            int report_fd, int alive_fd) {
    const pid_t program = ::fork();
    if (program < 0) {
        // The host is blocked reading the report pipe, so the errno sent here becomes the error
        // text of start.
        const int failure = errno;
        ssize_t ignored = ::write(report_fd, &failure, sizeof failure);
        (void)ignored;
        ::_exit(127);
    }
    if (program == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The steps stop at the first failure and its errno goes to the host. dup2 leaves 1 and 2
        // open across execve, so the program writes its output and errors to the log; without a
        // log it keeps the inherited ones.
        int failure = 0;
        if (log_fd >= 0 && (::dup2(log_fd, 1) < 0 || ::dup2(log_fd, 2) < 0)) failure = errno;
        if (!failure && ::chdir(dir) != 0) failure = errno;
        if (!failure) {
            // The report end must stay open until execve. It is close-on-exec, so a successful
            // execve closes it and the host reads end of file, while a failed one leaves it open
            // for the errno. The original log descriptor is closed here, its copies being 1 and 2.
            const unsigned keep = static_cast<unsigned>(report_fd);
            close_descriptors(3, keep - 1);
            close_descriptors(keep + 1, ~0u);
            ::execve(argv[0], argv, env);
            // Reached only when execve failed, as it does not return otherwise.
            failure = errno;
        }
        ssize_t ignored = ::write(report_fd, &failure, sizeof failure);
        (void)ignored;
        ::_exit(127);
    }
    // Process::pid() is this process: the signals that ask a program to end go on to the
    // program, which decides, and the supervisor ends as it does.
    supervised_program = program;
    struct sigaction forward {};
    forward.sa_handler = pass_on;
    sigemptyset(&forward.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) ::sigaction(sig, &forward, nullptr);
    ::close(report_fd);
    // The supervisor's report end is closed just above; if it stayed open, the host's read in
    // start would not end until the supervisor did.
    if (log_fd >= 0) ::close(log_fd);
    const int program_fd = pidfd_open(program);
    for (;;) {
        pollfd fds[2] = {{alive_fd, POLLIN, 0}, {program_fd, POLLIN, 0}};
        // With a process descriptor the poll sleeps until the program or the host ends. Without
        // one it wakes every 50 ms so that the waitpid below can look. A signal that interrupts it
        // only causes another round.
        const int n = ::poll(fds, program_fd >= 0 ? 2 : 1, program_fd >= 0 ? -1 : 50);
        int status = 0;
        // Looked at before the host's end, so a program that has already finished still passes on
        // its own result.
        if (::waitpid(program, &status, WNOHANG) == program) end_like(status);
        // The host writes nothing to this pipe; the event comes when the last write end closes,
        // which the kernel also does for a host that crashed.
        if (n > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
            ::kill(0, SIGKILL);  // the host is gone: the group ends, this process with it
            ::_exit(128 + SIGKILL);
        }
    }
}

}  // namespace

bool Process::start(const std::vector<std::string>& argv,
                    const std::vector<std::string>& environment, const std::string& folder,
                    const std::string& log, std::string* error) {
    return start(argv, environment, folder, log, Options{}, error);
}

// Ends the program held so far, then returns once the new one has passed execve or failed to.
// argv[0] is used as a path with no search through PATH, the environment given replaces the
// host's, and an empty folder means the current one.
bool Process::start(const std::vector<std::string>& argv,
                    const std::vector<std::string>& environment, const std::string& folder,
                    const std::string& log, const Options& options, std::string* error) {
    if (running()) kill_group();
    close_handles();
    pid_ = -1;
    ended_ = false;
    exit_code_ = -1;
    if (argv.empty()) {
        if (error) *error = "no program given";
        return false;
    }
    // Everything the children need is built here: after fork only async-signal-safe calls.
    std::vector<std::string> args = argv;
    std::vector<std::string> env = environment;
    std::vector<char*> arg_ptrs = pointers_of(args);
    std::vector<char*> env_ptrs = pointers_of(env);
    const std::string dir = folder.empty() ? std::string(".") : folder;

    // O_TRUNC empties the log at each start. With inherit_output, -1 tells the children to leave
    // output and errors where the host has them.
    const int log_fd = options.inherit_output
                           ? -1
                           : ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (log_fd < 0 && !options.inherit_output) {
        if (error) *error = "cannot create " + log + ": " + std::strerror(errno);
        return false;
    }
    // Children write to report[1] and the host reads report[0]. The host keeps alive[1] until
    // close_handles, and the supervisor watches alive[0].
    int report[2];
    int alive[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        if (error) *error = std::string("cannot make a pipe: ") + std::strerror(errno);
        if (log_fd >= 0) ::close(log_fd);
        return false;
    }
    if (::pipe2(alive, O_CLOEXEC) != 0) {
        if (error) *error = std::string("cannot make a pipe: ") + std::strerror(errno);
        if (log_fd >= 0) ::close(log_fd);
        ::close(report[0]);
        ::close(report[1]);
        return false;
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
        if (error) *error = std::string("cannot fork: ") + std::strerror(errno);
        for (int fd : {log_fd, report[0], report[1], alive[0], alive[1]})
            if (fd >= 0) ::close(fd);
        return false;
    }
    if (pid == 0) {
        // No death signal here: the supervisor learns of the host's death from the pipe and
        // must live on long enough to end the group.
        ::setpgid(0, 0);
        ::setpgid(0, 0);
        // Set before the supervisor forks, so the program and what it starts inherit the lower
        // priority.
        if (options.lower_priority) ::setpriority(PRIO_PROCESS, 0, 10);
        ::close(alive[1]);
        ::close(report[0]);
        // Nothing else of the host's stays open here: the write ends of other supervisors'
        // pipes would keep them from seeing the host go.
        int keep[3] = {log_fd, report[1], alive[0]};
        // Sorting lets the gaps between the kept descriptors be closed as ranges. If 5, 7 and 10
        // are kept, the loop closes 3 to 4, 6, and 8 to 9, and the call after it closes everything
        // from 11 up. A log_fd of -1 is skipped.
        std::sort(keep, keep + 3);
        unsigned from = 3;
        for (int fd : keep) {
            if (fd < 0) continue;
            if (static_cast<unsigned>(fd) > from)
                close_descriptors(from, static_cast<unsigned>(fd) - 1);
            from = static_cast<unsigned>(fd) + 1;
        }
        close_descriptors(from, ~0u);
        supervise(arg_ptrs.data(), env_ptrs.data(), dir.c_str(), log_fd, report[1], alive[0]);
    }
    ::setpgid(pid, pid);  // both sides: whichever runs first, the group exists before exec
    if (log_fd >= 0) ::close(log_fd);
    ::close(report[1]);
    ::close(alive[0]);
    // The host's own write end is closed by now, so the read cannot hang on it. No bytes mean that
    // execve closed the last copy and the program runs; an int is the errno of the step that
    // failed.
    int failure = 0;
    ssize_t got;
    do {
        got = ::read(report[0], &failure, sizeof failure);
    } while (got < 0 && errno == EINTR);
    ::close(report[0]);
    pid_ = pid;
    alive_fd_ = alive[1];
    // pid_ is already set because reap_blocking needs it. The supervisor ends soon after a failed
    // start, so it is collected here and the object goes back to holding no process.
    if (got > 0) {
        reap_blocking();
        pid_ = -1;
        ended_ = false;
        close_handles();
        if (error) *error = "cannot start " + argv[0] + ": " + std::strerror(failure);
        return false;
    }
    pidfd_ = pidfd_open(pid);
    return true;
}

// Closing alive_fd_ while the supervisor still runs makes it kill its group. pid_, ended_ and
// exit_code_ are kept, so the result can still be read.
void Process::close_handles() {
    if (pidfd_ >= 0) ::close(pidfd_);
    if (alive_fd_ >= 0) ::close(alive_fd_);
    pidfd_ = -1;
    alive_fd_ = -1;
}

void Process::reap_blocking() {
    int status = 0;
    // Only an interrupting signal repeats the wait.
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    exit_code_ = code_of(status);
    ended_ = true;
}

// True once the supervisor has ended, and again on later calls; false when nothing was started,
// the time ran out or the poll was interrupted. With a process descriptor, a negative timeout
// waits without limit.
bool Process::wait(int timeout_ms) {
    if (pid_ <= 0) return false;
    if (ended_) return true;
    if (pidfd_ >= 0) {
        pollfd p{pidfd_, POLLIN, 0};
        const int n = ::poll(&p, 1, timeout_ms);
        if (n <= 0) return false;
    }
    int status = 0;
    // After a successful poll the process has ended, so waiting with no flags returns at once.
    // Without a descriptor nothing is known yet, and WNOHANG keeps the call from blocking.
    const pid_t r = ::waitpid(pid_, &status, pidfd_ >= 0 ? 0 : WNOHANG);
    if (r == pid_) {
        exit_code_ = code_of(status);
        ended_ = true;
        return true;
    }
    if (pidfd_ < 0 && timeout_ms > 0) {
        // No process descriptor: one more look after the time given.
        ::usleep(static_cast<useconds_t>(timeout_ms) * 1000u);
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            exit_code_ = code_of(status);
            ended_ = true;
            return true;
        }
    }
    return false;
}

void Process::kill_group() {
    // Once reaped, the pid may be given to another process, so no signal is sent after ended_ is
    // set.
    if (pid_ <= 0 || ended_) return;
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);  // also when the group could not be made
    reap_blocking();
}

// Returns the index in processes of one that has ended since it was last looked at, or -1. Null
// entries and those not running are skipped. If several have ended, one is returned and the others
// are left for later calls.
int wait_any(const std::vector<Process*>& processes, int timeout_ms) {
    std::vector<pollfd> fds;
    std::vector<int> which;
    for (std::size_t i = 0; i < processes.size(); ++i) {
        Process* p = processes[i];
        if (!p || !p->running()) continue;
        if (p->pidfd_ < 0 && p->wait(0)) return static_cast<int>(i);
        if (p->pidfd_ >= 0) {
            fds.push_back(pollfd{p->pidfd_, POLLIN, 0});
            // Skipped entries shift the positions, so the original index is kept beside each
            // descriptor. For {null, A, B} which is {1, 2}, and an event on the second descriptor
            // returns 2.
            which.push_back(static_cast<int>(i));
        }
    }
    // With nothing to poll, the time is slept through and each running process is looked at once
    // more.
    if (fds.empty()) {
        if (timeout_ms > 0) ::usleep(static_cast<useconds_t>(timeout_ms) * 1000u);
        for (std::size_t i = 0; i < processes.size(); ++i) {
            if (processes[i] && processes[i]->running() && processes[i]->wait(0)) {
                return static_cast<int>(i);
            }
        }
        return -1;
    }
    if (::poll(fds.data(), fds.size(), timeout_ms) <= 0) return -1;
    for (std::size_t k = 0; k < fds.size(); ++k) {
        // wait(0) also reaps the process and stores its exit code.
        if (fds[k].revents && processes[static_cast<std::size_t>(which[k])]->wait(0)) {
            return which[k];
        }
    }
    return -1;
}

int processor_count() {
    const int forced = g_processor_override.load();
    if (forced > 0) return forced;
    const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<int>(n) : 1;
}

void set_processor_count_for_tests(int count) {
    g_processor_override.store(count);
}

std::string executable_path() {
    char buffer[PATH_MAX];
    // readlink adds no terminating null, so the length it returns sets the end of the string.
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) return "";
    return std::string(buffer, static_cast<std::size_t>(n));
}

std::vector<std::string> current_environment() {
    std::vector<std::string> out;
    for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
    return out;
}

// Made from size and modification time without reading the content, so a rewrite that keeps both
// gives the same value. Zero stands for a file that cannot be examined.
std::uint64_t file_fingerprint(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return 0;
    const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
    const std::uint64_t time = static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000000000u +
                               static_cast<std::uint64_t>(st.st_mtim.tv_nsec);
    return (size * 1000003u) ^ time;
}

bool path_exists(const std::string& path) {
    struct stat st;
    // stat follows symbolic links, so a link whose target is gone counts as absent.
    return ::stat(path.c_str(), &st) == 0;
}

// Looks at the folder itself, not at its subfolders. The paths come back sorted, so the order does
// not depend on the file system, and a folder that cannot be opened gives an empty list.
std::vector<std::string> list_files(const std::string& folder, const std::string& prefix,
                                    const std::string& suffix) {
    std::vector<std::string> out;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
         it.increment(ec)) {
        if (!it->is_regular_file(ec)) continue;
        const std::string name = it->path().filename().string();
        // Keeps prefix and suffix from sharing characters, and the subtraction below from
        // wrapping: "abc" does not match prefix "ab" with suffix "bc".
        if (name.size() < prefix.size() + suffix.size()) continue;
        if (name.compare(0, prefix.size(), prefix) != 0) continue;
        if (name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) continue;
        out.push_back(folder + "/" + name);
    }
    std::sort(out.begin(), out.end());
    return out;
}

void remove_tree(const std::string& folder) {
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);  // symbolic links are removed, not followed
}

bool make_directory(const std::string& path) {
    if (::mkdir(path.c_str(), 0755) == 0) return true;
    struct stat st;
    // A folder that is already there counts as success, a file of that name does not. Missing
    // parent folders are not made.
    return errno == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

namespace {

/// Flushes a file's (or a folder's) data to the disk; false with errno set.
bool sync_path(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool done = ::fsync(fd) == 0;
    // close may change errno, which callers read after a failed flush.
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return done;
}

// "a.txt" gives ".", "/a" gives "/" and "/a/b" gives "/a".
std::string folder_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

}  // namespace

// The data is flushed before the rename, so the new name is not given to content still waiting to
// be written. The folder is flushed afterwards to make the rename itself last; a failure of that
// step is not reported.
bool move_file(const std::string& from, const std::string& to, std::string* error) {
    if (!sync_path(from)) {
        if (error) *error = std::strerror(errno);
        return false;
    }
    if (::rename(from.c_str(), to.c_str()) == 0) {
        sync_path(folder_of(to));
        return true;
    }
    if (errno != EXDEV) {
        if (error) *error = std::strerror(errno);
        return false;
    }
    // rename cannot cross file systems, so the file is copied beside the target and renamed there,
    // which replaces the target in one step. The source is removed last, so a failed copy leaves
    // it in place.
    const std::string temporary = to + ".tmp";
    std::error_code ec;
    std::filesystem::copy_file(from, temporary, std::filesystem::copy_options::overwrite_existing,
                               ec);
    if (!ec && !sync_path(temporary)) ec = std::error_code(errno, std::generic_category());
    if (ec || ::rename(temporary.c_str(), to.c_str()) != 0) {
        // When ec is clear it was the rename that failed, and errno still holds its reason.
        if (error) *error = ec ? ec.message() : std::string(std::strerror(errno));
        ::unlink(temporary.c_str());
        return false;
    }
    sync_path(folder_of(to));
    ::unlink(from.c_str());
    return true;
}

// The lock lasts as long as fd_ stays open. When someone else holds it, the result is false and
// error is left untouched, which tells that case from a real failure.
bool FileLock::try_lock(const std::string& path, std::string* error) {
    if (fd_ < 0) {
        fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd_ < 0) {
            if (error) *error = "cannot open " + path + ": " + std::strerror(errno);
            return false;
        }
    }
    if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return true;
    // Saved before close, which may change errno.
    const int saved = errno;
    ::close(fd_);
    fd_ = -1;
    if (saved != EWOULDBLOCK && error) *error = "cannot lock " + path + ": " + std::strerror(saved);
    return false;
}

void FileLock::release() {
    if (fd_ >= 0) ::close(fd_);  // closing the only descriptor releases the lock
    fd_ = -1;
}

// Only puts the current folder in front: links are not resolved and the path need not exist. An
// empty path stays empty, and on failure the input comes back unchanged.
std::string absolute_path(const std::string& path) {
    if (path.empty() || path[0] == '/') return path;
    std::error_code ec;
    const std::filesystem::path made = std::filesystem::absolute(path, ec);
    return ec ? path : made.string();
}

bool owned_safely(const std::string& path) {
    char resolved[PATH_MAX];
    // Links are resolved first, so the checks apply to the file finally reached. A path that does
    // not exist gives false.
    if (!::realpath(path.c_str(), resolved)) return false;
    const std::string file(resolved);
    struct stat st;
    if (::stat(file.c_str(), &st) != 0 || !owner_and_mode_safe(st)) return false;
    // The folder is checked too, because whoever can write to it can replace the file.
    const std::size_t slash = file.rfind('/');
    const std::string dir = slash == 0 ? std::string("/") : file.substr(0, slash);
    if (::stat(dir.c_str(), &st) != 0 || !owner_and_mode_safe(st)) return false;
    return true;
}

}  // namespace platform
