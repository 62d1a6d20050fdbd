#pragma once
// The outputs server: the cabinet's eight lamps and the wheel motor published to outside lamp
// tools as text lines over TCP, on 127.0.0.1 only. The mode of window messages has no
// counterpart on Linux and is refused with a reason.

#include "platform/net.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

inline constexpr int kOutputCount = 9;
/// "START", "VIEW 1" .. "RIGHT FRONT", "WHEEL MOTOR": ids 1..9 in this order.
const std::array<const char*, kOutputCount>& output_names();

/// Publishes the eight lamps and the wheel motor to outside tools as text lines over TCP, from
/// its own thread (started through platform::start_thread). The values are written by the main
/// thread once a frame.
class OutputServer final {
public:
    static std::unique_ptr<OutputServer> create();
    static void destroy(std::unique_ptr<OutputServer> server);
    OutputServer() = default;
    ~OutputServer();
    OutputServer(const OutputServer&) = delete;
    OutputServer& operator=(const OutputServer&) = delete;

    /// Stops a running server, then starts one in `mode` (kOutputsNetwork; kOutputsOff starts
    /// nothing) on 127.0.0.1:`port` (0 = any free port). True when it serves.
    bool start(int mode, int port, const std::string& game_name, std::string* error = nullptr);
    /// Tells every client the stop and closes them.
    void stop();
    /// The lamp bytes (non-zero = on) and the motor byte (signed), stored at once.
    void update(const std::array<std::uint8_t, 8>& lamps, std::uint8_t motor);

    /// The value of output id 1..9.
    std::int32_t value(int id) const;
    /// The port being served, 0 when none.
    int port() const { return bound_port_.load(); }
    /// Open client connections.
    int client_count() const { return open_clients_.load(); }

    // The server's steps as its thread runs them, for a test that runs them itself while no
    // thread does: start-up, one pass, and the stop.
    bool open(int mode, int port, const std::string& game_name, std::string* error);
    void run_pass(int wait_ms);
    void close();

private:
    static constexpr int kMaxClients = 16;

    static bool check_mode(int mode, std::string* error);
    bool startup(std::string* error);
    void run();
    void accept_clients();
    void send_line(int slot, const char* line, std::size_t size);

    int mode_ = 0;
    int port_ = 8000;
    std::string game_name_ = "veltobrava";
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> started_{false};
    std::atomic<bool> start_ok_{false};
    std::string start_error_;  // written by the thread before started_
    std::array<std::atomic<std::int32_t>, kOutputCount> values_{};
    std::atomic<int> bound_port_{0};
    std::atomic<int> open_clients_{0};

    // Owned by whoever runs the passes.
    platform::net::Socket listener_;
    std::array<platform::net::Socket, kMaxClients> clients_;
    int client_slots_ = 0;  // the highest slot in use + 1
    std::array<std::int32_t, kOutputCount> sent_{};
};
