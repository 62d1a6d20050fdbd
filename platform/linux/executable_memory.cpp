/*
 * Hands out page-rounded memory for code generated at run time, reached through two pointers:
 * data_ is where it runs and write_ is where it is filled in. Where the system allows memory that
 * is writable and executable together, both point at one mapping; otherwise they are two views of
 * the same memory with separate rights. A block starts readable and writable but not executable,
 * so protect has to follow allocate before anything in it can run.
 */
#include "platform/platform.h"

#include <atomic>
#include <cstring>
#include <errno.h>
#include <sys/mman.h>
#include <unistd.h>
#include <utility>

namespace platform {
namespace {

// Read only by allocate: blocks made before a change keep their layout.
std::atomic<bool> g_force_double{false};

/// Whether the system grants a private mapping that is writable and executable at once
/// (hardened kernels and some security policies refuse it). Asked once per process.
bool writable_executable_granted() {
    static const bool granted = [] {
        const std::size_t page = std::size_t(sysconf(_SC_PAGESIZE));
        void* p = mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) return false;
        // Asks by mprotect on an existing mapping, the same way protect will later request the
        // rights.
        const bool ok = mprotect(p, page, PROT_READ | PROT_WRITE | PROT_EXEC) == 0;
        munmap(p, page);
        return ok;
    }();
    return granted;
}

std::string system_error(const char* what) {
    return std::string(what) + ": " + std::strerror(errno);
}

}  // namespace

void ExecutableMemory::force_double_mapping(bool on) {
    g_force_double.store(on, std::memory_order_relaxed);
}

ExecutableMemory::~ExecutableMemory() {
    release();
}

ExecutableMemory::ExecutableMemory(ExecutableMemory&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      write_(std::exchange(other.write_, nullptr)),
      size_(std::exchange(other.size_, 0)) {}

ExecutableMemory& ExecutableMemory::operator=(ExecutableMemory&& other) noexcept {
    if (this != &other) {
        release();
        data_ = std::exchange(other.data_, nullptr);
        write_ = std::exchange(other.write_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

bool ExecutableMemory::allocate(std::size_t bytes, std::string* error) {
    // The old block goes first, so a failed allocate leaves the object empty.
    release();
    const std::size_t page = std::size_t(sysconf(_SC_PAGESIZE));
    // Rounds up to whole pages: with 4096-byte pages, 4097 bytes give (4097 + 4095) / 4096 = 2
    // pages, or 8192 bytes.
    const std::size_t rounded = (bytes + page - 1) / page * page;
    if (!g_force_double.load(std::memory_order_relaxed) && writable_executable_granted()) {
        void* p =
            mmap(nullptr, rounded, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) {
            if (error) *error = system_error("cannot reserve code memory");
            return false;
        }
        data_ = write_ = static_cast<std::uint8_t*>(p);
        size_ = rounded;
        return true;
    }
    const int fd = memfd_create("code", MFD_CLOEXEC);
    if (fd < 0) {
        if (error) *error = system_error("cannot create code memory");
        return false;
    }
    void* w = MAP_FAILED;
    void* x = MAP_FAILED;
    // A new memfd has length zero and must be sized before its pages can be touched. Both views
    // are MAP_SHARED, so bytes stored through write_ show up at data_.
    if (ftruncate(fd, static_cast<off_t>(rounded)) == 0) {
        w = mmap(nullptr, rounded, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (w != MAP_FAILED) x = mmap(nullptr, rounded, PROT_READ, MAP_SHARED, fd, 0);
    }
    // Taken before close and munmap, which may overwrite errno.
    const std::string failure = system_error("cannot map code memory");
    close(fd);  // the mappings keep the object
    if (x == MAP_FAILED) {
        if (w != MAP_FAILED) munmap(w, rounded);
        if (error) *error = failure;
        return false;
    }
    data_ = static_cast<std::uint8_t*>(x);
    write_ = static_cast<std::uint8_t*>(w);
    size_ = rounded;
    return true;
}

bool ExecutableMemory::protect(Access access, std::string* error) {
    if (!data_) {
        if (error) *error = "no code memory";
        return false;
    }
    int prot = PROT_READ;
    // With two views, only data_ gets PROT_EXEC and only write_ gets PROT_WRITE, so neither
    // mapping has both.
    if (double_mapped()) {
        if (access != Access::ReadWrite) prot |= PROT_EXEC;
        const int write_prot = access == Access::ReadExecute ? PROT_READ : PROT_READ | PROT_WRITE;
        if (mprotect(data_, size_, prot) != 0 || mprotect(write_, size_, write_prot) != 0) {
            if (error) *error = system_error("cannot change code memory access");
            return false;
        }
        return true;
    }
    if (access != Access::ReadExecute) prot |= PROT_WRITE;
    if (access != Access::ReadWrite) prot |= PROT_EXEC;
    if (mprotect(data_, size_, prot) != 0) {
        if (error) *error = system_error("cannot change code memory access");
        return false;
    }
    return true;
}

void ExecutableMemory::flush_instruction_cache(const void*, std::size_t) {}

void ExecutableMemory::release() {
    // In the single mapping write_ equals data_, and it must be unmapped just once.
    if (write_ && write_ != data_) munmap(write_, size_);
    if (data_) munmap(data_, size_);
    data_ = nullptr;
    write_ = nullptr;
    size_ = 0;
}

}  // namespace platform
