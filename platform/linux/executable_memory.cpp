#include "platform/platform.h"

#include <cstring>
#include <errno.h>
#include <sys/mman.h>
#include <unistd.h>
#include <utility>

namespace platform {

ExecutableMemory::~ExecutableMemory() {
    release();
}

ExecutableMemory::ExecutableMemory(ExecutableMemory&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

ExecutableMemory& ExecutableMemory::operator=(ExecutableMemory&& other) noexcept {
    if (this != &other) {
        release();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

bool ExecutableMemory::allocate(std::size_t bytes, std::string* error) {
    release();
    const std::size_t page = std::size_t(sysconf(_SC_PAGESIZE));
    const std::size_t rounded = (bytes + page - 1) / page * page;
    void* p = mmap(nullptr, rounded, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
        if (error) *error = std::string("cannot reserve code memory: ") + std::strerror(errno);
        return false;
    }
    data_ = static_cast<std::uint8_t*>(p);
    size_ = rounded;
    return true;
}

bool ExecutableMemory::protect(Access access, std::string* error) {
    if (!data_) {
        if (error) *error = "no code memory";
        return false;
    }
    int prot = PROT_READ;
    if (access != Access::ReadExecute) prot |= PROT_WRITE;
    if (access != Access::ReadWrite) prot |= PROT_EXEC;
    if (mprotect(data_, size_, prot) != 0) {
        if (error)
            *error = std::string("cannot change code memory access: ") + std::strerror(errno);
        return false;
    }
    return true;
}

void ExecutableMemory::flush_instruction_cache(const void*, std::size_t) {}

void ExecutableMemory::release() {
    if (data_) munmap(data_, size_);
    data_ = nullptr;
    size_ = 0;
}

}  // namespace platform
