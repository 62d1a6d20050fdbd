// The network log: one file, one mutex, a line opened, written and closed per event.

#include "net/net.h"
#include "platform/platform.h"
#include "platform/process.h"

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace {

// A log over this size is cut at the first use of a run to its last kKeepBytes, from a whole
// line on.
constexpr std::uint64_t kCutAbove = 300000;
// Smaller than kCutAbove, so the subtraction in open_log cannot wrap and a cut log has room to
// grow before the next cut.
constexpr std::size_t kKeepBytes = 100000;

// The mutex guards both strings and the file itself. An empty path means that open_log has not run
// yet.
struct NetworkLog {
    std::mutex mutex;
    std::string path;
    std::string stem;
};

NetworkLog& the_log() {
    static NetworkLog log;
    return log;
}

// Everything after the first line feed; the whole text when it holds none.
std::string from_first_whole_line(std::string text) {
    // A tail read from a byte offset usually starts inside a line, so its first piece is dropped.
    // A tail that happens to start on a line loses that whole line too.
    const std::size_t lf = text.find('\n');
    if (lf != std::string::npos) text.erase(0, lf + 1);
    return text;
}

// Reads `path` from `offset` to its end; false when there is no file.
bool read_from(const std::string& path, std::uint64_t offset, std::string* out) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    std::fseek(f, long(offset), SEEK_SET);
    char chunk[8192];
    std::size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) out->append(chunk, n);
    std::fclose(f);
    return true;
}

std::uint64_t file_size(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return 0;
    std::fseek(f, 0, SEEK_END);
    const long size = std::ftell(f);
    std::fclose(f);
    return size < 0 ? 0 : std::uint64_t(size);
}

// First use, under the mutex: where the log is, the program's stem, and the cut of a long log.
void open_log(NetworkLog& log) {
    if (!log.path.empty()) return;
    log.path = platform::program_folder() + "network.log";
    std::string name = platform::executable_path();
    const std::size_t slash = name.rfind('/');
    if (slash != std::string::npos) name.erase(0, slash + 1);
    // "cab.x.bin" gives "cab"; a name without a dot is taken whole, since find then returns npos.
    log.stem = name.substr(0, name.find('.'));
    const std::uint64_t size = file_size(log.path);
    if (size <= kCutAbove) return;
    std::string tail;
    // With 350000 bytes the read starts at 250000 and keeps the last 100000. If it fails, the log
    // stays uncut.
    if (!read_from(log.path, size - kKeepBytes, &tail)) return;
    tail = from_first_whole_line(std::move(tail));
    // This error cannot go to net_log: the caller holds the mutex, which is not recursive, so the
    // call would deadlock.
    std::string error;
    platform::replace_file(log.path, tail.data(), tail.size(), std::string(), &error);
}

}  // namespace

void net_log(const char* format, ...) {
    char message[1024];
    va_list args;
    va_start(args, format);
    // Formatted before the lock is taken, so other threads wait only for the file work. The buffer
    // holds 1023 characters and the closing zero.
    std::vsnprintf(message, sizeof message, format, args);
    va_end(args);

    NetworkLog& log = the_log();
    std::lock_guard<std::mutex> lock(log.mutex);
    open_log(log);
    // Read under the mutex, so lines of several threads enter the file in the order of their
    // times, unless the clock is set back.
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const int ms =
        int(std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() %
            1000);
    std::tm t{};
    localtime_r(&seconds, &t);
    std::FILE* f = std::fopen(log.path.c_str(), "a");
    if (!f) return;
    std::fprintf(f, "%04d-%02d-%02d %02d:%02d:%02d.%03d [%s] %s\n", t.tm_year + 1900, t.tm_mon + 1,
                 t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, ms, log.stem.c_str(), message);
    std::fclose(f);
}

std::string net_log_tail(std::size_t max_bytes) {
    NetworkLog& log = the_log();
    std::lock_guard<std::mutex> lock(log.mutex);
    open_log(log);
    const std::uint64_t size = file_size(log.path);
    // For a log of 5000 bytes and max_bytes 2000 this is 3000, and the piece up to the next line
    // feed is dropped below. From 0 the text already starts with a whole line and is returned as
    // it is.
    const std::uint64_t start = max_bytes < size ? size - max_bytes : 0;
    std::string text;
    if (!read_from(log.path, start, &text)) return std::string();
    return start == 0 ? text : from_first_whole_line(std::move(text));
}

void net_log_forget() {
    NetworkLog& log = the_log();
    std::lock_guard<std::mutex> lock(log.mutex);
    // The empty path makes open_log set itself up again at the next use.
    log.path.clear();
    log.stem.clear();
}

std::string socket_error_text(int code) {
    const char* text;
    switch (code) {
        case 0:
            text = "closed by the other side";
            break;
        case 10013:
            text = "not permitted (a firewall or security program?)";
            break;
        case 10048:
            text = "the port is in use by another program";
            break;
        case 10051:
            text = "no way to that network";
            break;
        case 10053:
            text = "connection given up (no answer any more)";
            break;
        case 10054:
            text = "connection ended by the other side (reset)";
            break;
        case 10060:
            text =
                "no answer (timed out): the address or the port is not reached - a router or "
                "firewall does not let it through, or nothing is there";
            break;
        case 10061:
            text = "refused: the PC there answers, but nothing listens on that port";
            break;
        case 10065:
            text = "no way to that address";
            break;
        default:
            text = "Windows socket error";
            break;
    }
    // The number stays in front, so 10054 reads "10054 connection ended by the other side (reset)"
    // and a code without its own text can still be looked up.
    return std::to_string(code) + " " + text;
}
