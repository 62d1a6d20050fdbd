#pragma once
// Child processes and the file operations the module pipeline needs: starting a program with
// its own argument list and environment in its own process group, waiting for it in short
// steps, ending it with everything it started; file fingerprints, folder listing and removal,
// and the ownership test for folders code is loaded from.

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

/// A child process in a process group of its own. The host's direct child is a small
/// supervisor that leads the group, runs the program in it and ends as the program ends (its
/// exit code, or the signal that ended it); when the host dies, the supervisor kills the whole
/// group, so the program and everything it started end with the host. The program runs at a
/// lower priority (nice 10), has standard output and error redirected to a log file and no
/// other descriptors than 0-2. Destroying a Process that still runs kills its group and reaps
/// it.
class Process;
int wait_any(const std::vector<Process*>& processes, int timeout_ms);

class Process final {
public:
    Process() = default;
    ~Process();
    Process(Process&& other) noexcept;
    Process& operator=(Process&& other) noexcept;
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    /// Starts `argv[0]` (a path; no search, no shell) with `argv` and `environment` (entries
    /// "NAME=value") in `folder`, standard output and error appended to a new `log` file
    /// (truncated first). False with a reason when the program could not be started, including
    /// when exec fails in the child: that is reported through a pipe, not as an exit code.
    bool start(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
               const std::string& folder, const std::string& log, std::string* error);

    /// How a child is started besides its program, environment and folder.
    struct Options {
        bool inherit_output = false;  ///< standard output and error stay this process's (no log)
        bool lower_priority = true;   ///< nice 10
    };
    /// start() with options; with inherit_output `log` is not used.
    bool start(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
               const std::string& folder, const std::string& log, const Options& options,
               std::string* error);

    /// Waits up to `timeout_ms` (0 polls). True when the process has ended; its exit code is
    /// then in exit_code() (128 + signal when it was killed).
    bool wait(int timeout_ms);
    /// Ends the whole process group with SIGKILL and reaps the child.
    void kill_group();

    bool running() const { return pid_ > 0 && !ended_; }
    bool ended() const { return ended_; }
    int exit_code() const { return exit_code_; }
    int pid() const { return pid_; }

private:
    friend int wait_any(const std::vector<Process*>& processes, int timeout_ms);
    void reap_blocking();
    void close_handles();

    int pid_ = -1;  ///< the supervisor's, which is the group's
    int pidfd_ = -1;
    int alive_fd_ = -1;  ///< the write end the supervisor watches; closed when the host dies
    bool ended_ = false;
    int exit_code_ = -1;
};

/// Waits up to `timeout_ms` until one of `processes` (running ones) has ended; returns its
/// index, or -1 on time-out. The process is reaped (ended() is then true).
int wait_any(const std::vector<Process*>& processes, int timeout_ms);

/// The processor count of this machine, at least 1; `set_processor_count_for_tests` (0 = the
/// real one) overrides it.
int processor_count();
void set_processor_count_for_tests(int count);

/// The running program's own file (/proc/self/exe), or "" when unknown.
std::string executable_path();

/// The environment of this process as "NAME=value" entries.
std::vector<std::string> current_environment();

/// (size * 1000003) XOR the last-modification time in nanoseconds, wrapping in 64 bits; 0 when
/// the file cannot be examined.
std::uint64_t file_fingerprint(const std::string& path);

/// True when something exists at `path` (a file, folder or anything else; links followed).
bool path_exists(const std::string& path);

/// Full paths of the regular files in `folder` whose names begin with `prefix` and end with
/// `suffix`, in plain text order.
std::vector<std::string> list_files(const std::string& folder, const std::string& prefix,
                                    const std::string& suffix);

/// Removes `folder` with everything in it; failures are ignored. Links are removed as links,
/// never followed.
void remove_tree(const std::string& folder);

/// Creates one folder; an existing folder is fine.
bool make_directory(const std::string& path);

/// Renames `from` over `to`, copying across file systems when a rename cannot; false with a
/// reason. The file's data reach the disk before the rename, and the rename before the call
/// returns, so `to` never names a file cut short by a crash.
bool move_file(const std::string& from, const std::string& to, std::string* error);

/// An exclusive lock on a file (created when missing), held until release() or destruction.
/// Two holders are two programs, or two opens in one program.
class FileLock final {
public:
    FileLock() = default;
    ~FileLock() { release(); }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    /// Tries to take the lock without waiting: true when it is held now. False with `error`
    /// set when the file cannot be opened, with `error` untouched when another holds it.
    bool try_lock(const std::string& path, std::string* error);
    void release();
    bool held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

/// The path made absolute against the current folder (no link resolved); "" stays "".
std::string absolute_path(const std::string& path);

/// True when the file at `path` and the folder holding it (links resolved) belong to this user
/// or to root and neither is writable by group or others: only then may code be loaded from
/// there.
bool owned_safely(const std::string& path);

}  // namespace platform
