// The outputs server: lamps and wheel motor as "name = value\r" lines to TCP clients.

#include "controls/outputs.h"

#include "platform/thread.h"
#include "settings/settings.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace {

// The order is shared by the whole server: output id n sits at index n - 1 here, in values_ and in
// sent_. update() relies on it too, as it puts the lamps at 0..7 and the motor at 8.
constexpr std::array<const char*, kOutputCount> kOutputNames = {
    "START",      "VIEW 1",     "VIEW 2",      "VIEW 3",     "LEFT TAIL",
    "RIGHT TAIL", "LEFT FRONT", "RIGHT FRONT", "WHEEL MOTOR"};

constexpr int kBacklog = 4;
// The longest a pass waits on a quiet listener, so it also bounds how late a changed value goes
// out and how late the thread sees stop_.
constexpr int kPassWaitMs = 10;
constexpr int kStartPollMs = 5;
// With kStartPollMs this gives the thread one second (200 x 5 ms) to report its start-up.
constexpr int kStartPolls = 200;

// One protocol line, cut to 159 characters like every line the tools read.
struct Line {
    char text[160];
    std::size_t size;
};

template <typename... Args>
Line format_line(const char* format, Args... args) {
    Line l;
    const int n = std::snprintf(l.text, sizeof l.text, format, args...);
    // snprintf returns the length the whole text would have had, not what it stored: a
    // 200-character line gives 200 and is cut here to 159. A negative result, its error, becomes
    // an empty line.
    l.size = n < 0 ? 0 : std::min(std::size_t(n), sizeof l.text - 1);
    return l;
}

Line value_line(int index, std::int32_t value) {
    // Index 8 with value -5 gives "WHEEL MOTOR = -5\r". The cast to long matches %ld, whatever
    // type int32_t is on the platform.
    return format_line("%s = %ld\r", kOutputNames[std::size_t(index)], long(value));
}

}  // namespace

const std::array<const char*, kOutputCount>& output_names() {
    return kOutputNames;
}

std::unique_ptr<OutputServer> OutputServer::create() {
    return std::make_unique<OutputServer>();
}

// Takes ownership, so the server is freed when the call ends; a null pointer is accepted.
void OutputServer::destroy(std::unique_ptr<OutputServer> server) {
    if (server) server->stop();
}

// stop() has to come first: it joins the thread, and only then may this thread touch the sockets.
// close() then covers a server set up through open(), which has no thread to close it.
OutputServer::~OutputServer() {
    stop();
    close();
}

bool OutputServer::start(int mode, int port, const std::string& game_name, std::string* error) {
    // Joining the old thread first lets the fields below be written while nothing else reads them.
    // It also means that a refused mode still ends the running server.
    stop();
    if (mode == kOutputsOff) {
        if (error) *error = "the outputs are off";
        return false;
    }
    if (!check_mode(mode, error)) return false;
    mode_ = mode;
    port_ = port;
    game_name_ = game_name;
    // Cleared before the new thread exists, or it could see the last run's stop request and the
    // loop below the last run's result.
    stop_ = false;
    started_ = false;
    start_ok_ = false;
    std::string thread_error;
    if (!platform::start_thread(
            &thread_, [this] { run(); }, &thread_error)) {
        if (error) *error = "the outputs server's thread did not start: " + thread_error;
        return false;
    }
    // Real time even under a test's manual clock: the thread needs it to start.
    for (int i = 0; i < kStartPolls && !started_.load(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(kStartPollMs));
    if (!started_.load()) {
        if (error) *error = "the outputs server did not start in time";
        return false;
    }
    // start_error_ is a plain string; reading it is allowed here because started_ was seen true,
    // and the thread writes it before setting that flag.
    if (!start_ok_.load() && error) *error = start_error_;
    return start_ok_.load();
}

// Does not touch the sockets itself: the thread leaves its loop after the current pass and runs
// close() before it ends. A thread whose start-up failed is still joinable and is collected here
// too.
void OutputServer::stop() {
    if (thread_.joinable()) {
        stop_ = true;
        thread_.join();
    }
    started_ = false;
}

void OutputServer::update(const std::array<std::uint8_t, 8>& lamps, std::uint8_t motor) {
    for (std::size_t i = 0; i < lamps.size(); ++i) values_[i].store(lamps[i] != 0 ? 1 : 0);
    // The cast brings back the sign: 0xFF is stored as -1 and 0x80 as -128. Nothing is sent from
    // here; the next pass picks up what differs.
    values_[8].store(std::int8_t(motor));
}

std::int32_t OutputServer::value(int id) const {
    if (id < 1 || id > kOutputCount) return 0;
    return values_[std::size_t(id - 1)].load();
}

bool OutputServer::check_mode(int mode, std::string* error) {
    if (mode == kOutputsWindows) {
        // Lamp tools that listen for window messages have no counterpart here.
        if (error)
            *error =
                "the outputs mode \"windows\" (window messages) is not available on Linux; "
                "use the mode \"network\" (TCP text lines) instead";
        return false;
    }
    if (mode != kOutputsNetwork) {
        if (error) *error = "unknown outputs mode " + std::to_string(mode);
        return false;
    }
    return true;
}

// Starts no thread and stops none, so the caller must drive run_pass() itself.
bool OutputServer::open(int mode, int port, const std::string& game_name, std::string* error) {
    if (!check_mode(mode, error)) return false;
    mode_ = mode;
    port_ = port;
    game_name_ = game_name;
    return startup(error);
}

bool OutputServer::startup(std::string* error) {
    // Checked while still an int: narrowed to 16 bits, 65536 would turn into 0 and ask for any
    // free port.
    if (port_ < 0 || port_ > 65535) {
        if (error) *error = "outputs port " + std::to_string(port_) + " is out of range";
        return false;
    }
    if (!platform::net::listen_loopback(std::uint16_t(port_), kBacklog, &listener_, error))
        return false;
    // Read back from the socket, since a request for port 0 leaves the choice to the system.
    bound_port_ = platform::net::local_port(listener_);
    client_slots_ = 0;
    open_clients_ = 0;
    // Current values count as already sent, so the first pass reports only later changes; a client
    // gets the full set when it is accepted.
    for (std::size_t i = 0; i < sent_.size(); ++i) sent_[i] = values_[i].load();
    return true;
}

void OutputServer::run() {
    std::string error;
    const bool ok = startup(&error);
    start_error_ = error;
    start_ok_ = ok;
    // Must be the last of the three stores: start() reads the result and the error text as soon as
    // it sees this flag.
    started_ = true;
    if (!ok) return;
    while (!stop_.load()) run_pass(kPassWaitMs);
    close();
}

// Changes are found by comparing with sent_, so only the state at each pass counts: a lamp that
// goes 0, 1, 0 between two passes sends nothing.
void OutputServer::run_pass(int wait_ms) {
    if (!listener_.valid()) return;
    platform::net::wait_readable(listener_, wait_ms);
    // Accepting before comparing means a new client misses no change. It may get one twice: a
    // motor that just went from 0 to 5 appears in its greeting and again in the loop below.
    accept_clients();
    for (int i = 0; i < kOutputCount; ++i) {
        const std::int32_t v = values_[std::size_t(i)].load();
        if (v == sent_[std::size_t(i)]) continue;
        sent_[std::size_t(i)] = v;
        const Line line = value_line(i, v);
        for (int slot = 0; slot < client_slots_; ++slot) send_line(slot, line.text, line.size);
    }
}

void OutputServer::accept_clients() {
    platform::net::Socket client;
    while (platform::net::accept_connection(listener_, &client)) {
        // Takes the lowest closed slot before adding one: with slots 0 to 2 and slot 1 closed, the
        // new client goes into 1.
        int slot = 0;
        while (slot < client_slots_ && clients_[std::size_t(slot)].valid()) ++slot;
        if (slot == client_slots_) {
            // With all 16 slots in use, the connection is closed without a line, and the loop goes
            // on to the next one waiting.
            if (client_slots_ == kMaxClients) {
                client.close();
                continue;
            }
            ++client_slots_;
        }
        clients_[std::size_t(slot)] = std::move(client);
        ++open_clients_;
        const Line hello = format_line("%s = %s\r", "mame_start", game_name_.c_str());
        send_line(slot, hello.text, hello.size);
        for (int i = 0; i < kOutputCount; ++i) {
            const Line line = value_line(i, values_[std::size_t(i)].load());
            send_line(slot, line.text, line.size);
        }
    }
}

// A client whose buffers are full would hold up every other one, and the stop: a line it
// cannot take at once closes it, as one it took only in part does.
void OutputServer::send_line(int slot, const char* line, std::size_t size) {
    platform::net::Socket& s = clients_[std::size_t(slot)];
    if (!s.valid()) return;
    if (platform::net::send_now(s, line, size) != long(size)) {
        s.close();
        // The slot stays counted in client_slots_; its invalid socket marks it as free for
        // accept_clients().
        --open_clients_;
    }
}

// Must run where the passes run, or after they have ended, as it uses their sockets without a
// lock. A repeated call finds no slots and tells nobody.
void OutputServer::close() {
    static const char kStop[] = "mame_stop = 1\r";
    for (int slot = 0; slot < client_slots_; ++slot) {
        platform::net::Socket& s = clients_[std::size_t(slot)];
        if (!s.valid()) continue;
        // The size leaves out the terminating zero. The result does not matter, as the socket is
        // closed next either way.
        platform::net::send_now(s, kStop, sizeof kStop - 1);
        s.close();
    }
    client_slots_ = 0;
    open_clients_ = 0;
    listener_.close();
    bound_port_ = 0;
}
