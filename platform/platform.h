#pragma once
// The platform layer: the one library that knows the operating system. Everything else calls
// these functions and classes, never POSIX, SDL2 or EGL directly.

#include "platform/input_backend.h"
#include "platform/net.h"
#include "platform/sdl_keys.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace platform {

// ---------------------------------------------------------------------------------------------
// Program folder

/// The folder of the running program, ending in '/'. Program-relative paths resolve against it.
std::string program_folder();

/// Points program_folder() at another folder (tests use a temporary one); an empty text
/// restores the real folder. A missing trailing '/' is added.
void set_program_folder(const std::string& folder);

// ---------------------------------------------------------------------------------------------
// Clock: a monotonic counter in nanoseconds. Tests switch to a manual clock that only moves when
// advanced, or when something sleeps on it.

/// Counter ticks (nanoseconds) since an arbitrary start.
std::uint64_t clock_counter();
/// Ticks per second of clock_counter().
std::uint64_t clock_frequency();
/// Milliseconds of the counter, as a double.
double clock_ms();
/// Sleeps for the given time; on the manual clock it advances the clock instead.
void sleep_ms(double ms);
/// Timer-resolution requests exist on other systems; here they do nothing.
void begin_timer_resolution(unsigned ms);
void end_timer_resolution(unsigned ms);

/// Switches the process to the manual clock (true) or back to the real one (false). Switched on,
/// the manual clock starts at one fixed count, weeks from zero, on every machine.
void use_manual_clock(bool manual);
/// Moves the manual clock forward.
void advance_manual_clock(std::uint64_t nanoseconds);
/// Spins (with the processor's pause hint) until clock_counter() reaches `counter`; on the
/// manual clock it moves the clock there instead.
void spin_until(std::uint64_t counter);

// ---------------------------------------------------------------------------------------------
// Files

bool file_exists(const std::string& path);
bool is_directory(const std::string& path);

/// Reads a whole file. Refuses files larger than max_bytes (checked before allocating).
bool read_file(const std::string& path, std::vector<std::uint8_t>* out, std::string* error,
               std::uint64_t max_bytes = std::uint64_t(1) << 32);

/// Creates a folder and its parents; true when it exists afterwards.
bool make_directories(const std::string& path, std::string* error);

/// Replaces `path` with `size` bytes so that a complete file exists at every moment: the data
/// goes into path + ".tmp" whole and is flushed to disk; when `backup_path` is not empty
/// and `path` exists, `backup_path` becomes a copy of the old file (hard link or copy under a
/// temporary name, then a rename over the backup); finally path.tmp is renamed over `path`.
/// On failure nothing but the temporary files is touched, and those are removed.
bool replace_file(const std::string& path, const void* data, std::size_t size,
                  const std::string& backup_path, std::string* error);

/// What a test seam makes of the next step of replace_file.
enum class ReplaceStep { proceed, fail, stop };
/// Test seam: `seam(step)` runs before each step of replace_file (1: path.tmp written, 2: the
/// backup made beside itself, 3: the backup renamed into place, 4: path.tmp renamed over path).
/// `fail` makes the step fail as the system would refuse it; `stop` ends the call before the
/// step, as a crash would, leaving every file as it is. An empty function removes the seam.
void set_replace_file_seam(std::function<ReplaceStep(int step)> seam);

bool remove_file(const std::string& path);

/// A regular file read at given offsets, from several threads at once. Only regular files open:
/// a FIFO, a device or a folder does not, and opening never waits for a writer.
class RandomAccessFile final {
public:
    RandomAccessFile() = default;
    ~RandomAccessFile();
    RandomAccessFile(const RandomAccessFile&) = delete;
    RandomAccessFile& operator=(const RandomAccessFile&) = delete;

    /// False when the path cannot be opened or is not a regular file.
    bool open(const std::string& path);
    /// The file's length in bytes when it was opened.
    std::uint64_t size() const { return size_; }
    /// True only when all `size` bytes at `offset` were read.
    bool read_at(std::uint64_t offset, void* data, std::size_t size) const;

private:
    int fd_ = -1;
    std::uint64_t size_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Dynamic libraries (recompiled modules)

class DynamicLibrary final {
public:
    DynamicLibrary() = default;
    ~DynamicLibrary();
    DynamicLibrary(DynamicLibrary&& other) noexcept;
    DynamicLibrary& operator=(DynamicLibrary&& other) noexcept;
    DynamicLibrary(const DynamicLibrary&) = delete;
    DynamicLibrary& operator=(const DynamicLibrary&) = delete;

    /// Loads the library at `path`, which must name its folder ("./x.so", "/a/b.so"): the
    /// loader's search path is never used. On failure `error` holds the loader's reason.
    bool open(const std::string& path, std::string* error);
    /// The address of an exported symbol, or null.
    void* symbol(const char* name) const;
    bool is_open() const { return handle_ != nullptr; }
    /// Unloads now.
    void close();
    /// Forgets the handle without unloading: the library stays loaded until the process ends.
    void keep_loaded() { handle_ = nullptr; }

private:
    void* handle_ = nullptr;
};

// ---------------------------------------------------------------------------------------------
// Executable memory (code buffers of the run-time translators)

class ExecutableMemory final {
public:
    enum class Access { ReadWrite, ReadExecute, ReadWriteExecute };

    ExecutableMemory() = default;
    ~ExecutableMemory();
    ExecutableMemory(ExecutableMemory&& other) noexcept;
    ExecutableMemory& operator=(ExecutableMemory&& other) noexcept;
    ExecutableMemory(const ExecutableMemory&) = delete;
    ExecutableMemory& operator=(const ExecutableMemory&) = delete;

    /// Reserves `bytes` of zeroed, read-write memory (rounded up to whole pages).
    bool allocate(std::size_t bytes, std::string* error);
    bool protect(Access access, std::string* error);
    /// Makes freshly written code visible to instruction fetch (nothing to do on x86-64).
    void flush_instruction_cache(const void* start, std::size_t bytes);
    void release();

    std::uint8_t* data() const { return data_; }
    std::size_t size() const { return size_; }

private:
    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace platform

#include "platform/audio.h"
#include "platform/gl_context.h"
#include "platform/imgui_host.h"
#include "platform/process.h"
#include "platform/screen_pixels.h"
#include "platform/shell.h"
#include "platform/splash_window.h"
#include "platform/stacks.h"
#include "platform/text.h"
#include "platform/thread.h"
#include "platform/vblank.h"
#include "platform/vulkan.h"
#include "platform/window.h"
