/*
 * Tests, reads, creates, replaces and removes files and folders with direct system calls. Failures
 * come back as false, in many cases with a message built from errno. The longest path is
 * replace_file: it writes the new contents beside the target, can keep the old file as a backup,
 * and then renames the new file into place, so the path holds either the old contents or the new.
 * A process-wide hook behind a mutex can make its numbered steps fail or stop.
 */
#include "platform/platform.h"

#include <cstdio>
#include <cstring>
#include <errno.h>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {
namespace {

// Reads errno, so it has to run before any cleanup call that could change it.
std::string reason(const std::string& what, const std::string& path) {
    return what + " " + path + ": " + std::strerror(errno);
}

// A write may take fewer bytes than asked; the loop goes on from where it stopped until n reaches
// zero.
bool write_all(int fd, const std::uint8_t* p, std::size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += w;
        n -= std::size_t(w);
    }
    return true;
}

// Writes a complete new file and flushes it; removes it again on any failure.
bool write_new_file(const std::string& path, const void* data, std::size_t size,
                    std::string* error) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        if (error) *error = reason("cannot create", path);
        return false;
    }
    const bool ok = write_all(fd, static_cast<const std::uint8_t*>(data), size) && ::fsync(fd) == 0;
    // close may overwrite errno, so the error of the write or fsync is kept; that of close is
    // reported only when those succeeded.
    const int saved = errno;
    const bool closed = ::close(fd) == 0;
    if (!ok || !closed) {
        errno = ok ? errno : saved;
        if (error) *error = reason("cannot write", path);
        ::unlink(path.c_str());
        return false;
    }
    return true;
}

bool copy_file_contents(const std::string& from, const std::string& to, std::string* error) {
    std::vector<std::uint8_t> bytes;
    if (!read_file(from, &bytes, error)) return false;
    return write_new_file(to, bytes.data(), bytes.size(), error);
}

std::mutex replace_seam_lock;
std::function<ReplaceStep(int)> replace_seam;

// The hook runs with the lock held, so it must not call replace_file or set_replace_file_seam
// itself.
ReplaceStep seam_before(int step) {
    std::lock_guard<std::mutex> hold(replace_seam_lock);
    return replace_seam ? replace_seam(step) : ReplaceStep::proceed;
}

}  // namespace

bool file_exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_directory(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool read_file(const std::string& path, std::vector<std::uint8_t>* out, std::string* error,
               std::uint64_t max_bytes) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (error) *error = reason("cannot open", path);
        return false;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (error) *error = "cannot read " + path + ": not a regular file";
        ::close(fd);
        return false;
    }
    if (std::uint64_t(st.st_size) > max_bytes) {
        if (error) *error = "cannot read " + path + ": file too large";
        ::close(fd);
        return false;
    }
    // Sized from fstat; if the file has shrunk since, the loop meets its end early and the resize
    // below drops the unread tail.
    out->assign(std::size_t(st.st_size), 0);
    std::size_t got = 0;
    while (got < out->size()) {
        const ssize_t r = ::read(fd, out->data() + got, out->size() - got);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += std::size_t(r);
    }
    ::close(fd);
    out->resize(got);
    return true;
}

RandomAccessFile::~RandomAccessFile() {
    if (fd_ >= 0) ::close(fd_);
}

bool RandomAccessFile::open(const std::string& path) {
    if (fd_ >= 0) ::close(fd_);
    size_ = 0;
    // Non-blocking, so that a FIFO does not wait for a writer before fstat refuses it.
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd_ < 0) return false;
    struct stat st;
    if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd_);
        fd_ = -1;
        return false;
    }
    size_ = std::uint64_t(st.st_size);
    return true;
}

// pread takes its own offset and moves no file position. Succeeds only when all the bytes arrive:
// 10 bytes asked at offset 95 of a 100-byte file read 5, then 0, and answer false.
bool RandomAccessFile::read_at(std::uint64_t offset, void* data, std::size_t size) const {
    auto* p = static_cast<std::uint8_t*>(data);
    while (size > 0) {
        const ssize_t r = ::pread(fd_, p, size, off_t(offset));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        offset += std::uint64_t(r);
        size -= std::size_t(r);
    }
    return true;
}

bool make_directories(const std::string& path, std::string* error) {
    if (path.empty() || is_directory(path)) return true;
    std::string partial;
    // Each '/' and the end of the path complete a prefix to create: "a/b" makes "a" at i = 1 and
    // "a/b" at i = 3. A leading '/' gives an empty prefix, which is skipped.
    for (std::size_t i = 0; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '/') {
            // EEXIST is let through, as another process may have made the folder in between; the
            // final is_directory answers false if a plain file holds the name.
            if (!partial.empty() && !is_directory(partial) && ::mkdir(partial.c_str(), 0755) != 0 &&
                errno != EEXIST) {
                if (error) *error = reason("cannot create folder", partial);
                return false;
            }
        }
        if (i < path.size()) partial += path[i];
    }
    return is_directory(path);
}

void set_replace_file_seam(std::function<ReplaceStep(int step)> seam) {
    std::lock_guard<std::mutex> hold(replace_seam_lock);
    replace_seam = std::move(seam);
}

// Step 1 comes before the new file is written, 2 before the backup copy, 3 before the backup's
// rename and 4 before the final rename. A failed step removes the temporary files made so far; a
// stopped one returns at once and leaves them, with no error text, as a sudden end of the process
// would.
bool replace_file(const std::string& path, const void* data, std::size_t size,
                  const std::string& backup_path, std::string* error) {
    const std::string temp = path + ".tmp";
    bool stopped = false;
    // True when the step may run; a failed step sets errno as the system would.
    auto step = [&](int n) {
        switch (seam_before(n)) {
            case ReplaceStep::proceed:
                return true;
            case ReplaceStep::fail:
                errno = EIO;
                return false;
            case ReplaceStep::stop:
                stopped = true;
                return false;
        }
        return true;
    };

    if (!step(1)) {
        if (!stopped && error) *error = reason("cannot create", temp);
        return false;
    }
    if (!write_new_file(temp, data, size, error)) return false;

    if (!backup_path.empty() && file_exists(path)) {
        // The backup is made beside itself first and renamed into place, so an old backup is
        // only ever replaced by a complete one, and `path` stays in place throughout.
        const std::string backup_temp = backup_path + ".tmp";
        if (!step(2)) {
            if (stopped) return false;
            if (error) *error = reason("cannot copy", path);
            ::unlink(temp.c_str());
            return false;
        }
        ::unlink(backup_temp.c_str());
        std::string copy_error;
        // A hard link is enough for a backup, because the final rename puts a new file at path and
        // leaves the old one untouched under the backup's name. Where linking fails, the contents
        // are copied.
        if (::link(path.c_str(), backup_temp.c_str()) != 0 &&
            !copy_file_contents(path, backup_temp, &copy_error)) {
            if (error) *error = copy_error;
            ::unlink(temp.c_str());
            return false;
        }
        if (!step(3) || ::rename(backup_temp.c_str(), backup_path.c_str()) != 0) {
            if (stopped) return false;
            if (error) *error = reason("cannot replace", backup_path);
            ::unlink(backup_temp.c_str());
            ::unlink(temp.c_str());
            return false;
        }
    }

    if (!step(4) || ::rename(temp.c_str(), path.c_str()) != 0) {
        if (stopped) return false;
        if (error) *error = reason("cannot replace", path);
        ::unlink(temp.c_str());
        return false;
    }
    return true;
}

bool remove_file(const std::string& path) {
    return ::unlink(path.c_str()) == 0;
}

}  // namespace platform
