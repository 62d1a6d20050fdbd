#pragma once
// Linked play: the board's link port (ZarnComm), the transport that carries its packets between
// two to four cabinets, and the network log every step of it is written to.
//
// The cabinets form a star around the host (always cabinet 1): each guest holds one TCP
// connection to the host, which relays every game packet to the other guests. Everything runs
// on the thread of the board that owns the device; there is no thread and no lock here, except
// the network log's, which other threads share.

#include "cpu/callable.h"
#include "platform/net.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <utility>
#include <vector>

/// The unit of the link, 768 bytes back to back on TCP. Byte 0 is the kind: 1..4 a game
/// message of that cabinet (bytes 1..765 its message, 766-767 its length big-endian), 0xFE the
/// host's control packet (byte 1 the receiver's cabinet, byte 2 the cabinet count), 0xFF the
/// first game's frame signal of the master (byte 1 = 1).
struct LinkPacket {
    std::array<std::uint8_t, 768> bytes{};

    std::uint8_t kind() const { return bytes[0]; }
    /// The length field (bytes 766-767, big-endian).
    std::uint16_t length() const { return std::uint16_t(bytes[766] << 8 | bytes[767]); }
    void set_length(std::uint16_t length) {
        bytes[766] = std::uint8_t(length >> 8);
        bytes[767] = std::uint8_t(length);
    }
};
static_assert(sizeof(LinkPacket) == 768);

constexpr std::size_t kLinkPacketBytes = 768;
/// The longest message a packet carries, counting its byte 0 (the sender).
constexpr std::uint16_t kLinkMessageMax = 766;
/// Game packets kept per cabinet queue, and at most in the receive queue (four cabinets' worth).
constexpr std::size_t kCabinetQueueMax = 240;
constexpr std::size_t kReceivedMax = 4 * kCabinetQueueMax;
/// Bytes waiting to be sent to one connection, and read from one connection per poll.
constexpr std::size_t kConnectionBytesMax = 0xC000;

/// One open TCP connection of the link.
struct LinkConnection {
    platform::net::Socket socket;
    std::vector<std::uint8_t> receive_bytes;  ///< not yet cut into packets
    std::vector<std::uint8_t> send_bytes;     ///< whole packets waiting, oldest first
    std::uint64_t send_offset = 0;            ///< bytes of send_bytes already sent (< 768)
    std::int32_t cabinet = 0;                 ///< host: the guest's cabinet (2..4); guest: 1
};

/// The link's clock in seconds: platform's clock, so tests on the manual clock drive retries,
/// statistics and the test delays.
double steady_seconds();

/// The link port of one board and its network.
class ZarnComm final {
public:
    using PcGetter = InplaceFunction<std::uint32_t()>;
    using IrqOut = InplaceFunction<void(std::int32_t line, std::int32_t state)>;
    using DipReader = InplaceFunction<std::uint32_t()>;
    using TraceSink = std::function<void(const std::string& line)>;

    ZarnComm();
    ~ZarnComm();
    ZarnComm(const ZarnComm&) = delete;
    ZarnComm& operator=(const ZarnComm&) = delete;

    // --- The board: port accesses (only while role() is not 0) and its reset.

    /// 0 link off, 1 host, 2 guest.
    std::int32_t role() const { return role_; }
    /// Read of the data word 0x997000: status in bits 24-27, a data byte in bits 16-23.
    std::uint32_t data_r();
    /// Write of the data word: control byte in bits 24-31, data byte in bits 16-23.
    void data_w(std::uint32_t word);
    /// Write of the flags word 0x997001 (control byte in bits 24-31).
    void flags_w(std::uint32_t word);
    void set_callables(PcGetter pc, IrqOut irq, DipReader dip);
    /// 1 first game, 2 second, 3 third: the state machine and the idle messages.
    void set_linktype(std::uint8_t type);
    std::uint8_t linktype() const { return linktype_; }
    /// The game declares its role again; connections and queued packets stay.
    void reset();

    // --- The host program.

    /// Opens the network: a host listens on `port` (0: any free port, then port() tells
    /// which), a guest connects to `address`. False with the reason when it cannot.
    bool start(bool host, const std::string& address, std::uint32_t port, std::string* error);
    /// Closes every socket and empties the queues; the link is off afterwards.
    void stop_network();
    /// The network step: discovery answers, new guests, connection attempts, receiving and
    /// relaying, the test delays, statistics. Nothing while the link is off.
    void poll();
    bool active() const { return role_ != 0; }
    std::size_t connection_count() const { return connections.size(); }
    std::uint32_t port() const { return port_; }

    // --- Settings the host program makes before reset.

    bool framesync_setting = false;
    std::int32_t cabinets_setting = 2;
    /// The discovery query the host answers on UDP, and its answer (empty: no answer).
    std::string find_query;
    std::string room_reply;

    /// Where trace lines go: standard error when "ZARNCOMM_LOG" was set at start-up, else
    /// nowhere. Tests take them.
    void set_trace(TraceSink sink) { trace_ = std::move(sink); }

    // --- State (read by the host program and by tests).

    std::uint64_t packets_in = 0;
    std::uint64_t packets_out = 0;
    std::array<std::uint8_t, 2> link_up{};
    LinkPacket staging;
    bool framesync = false;
    std::uint8_t cabinet = 0;
    std::uint16_t linkstate = 0;
    std::array<std::array<std::uint8_t, kLinkPacketBytes>, 4> buffers{};
    std::array<std::uint16_t, 4> m_link_length{};
    std::array<std::uint16_t, 4> link_pos{};
    std::array<bool, 4> arrived{};
    std::array<bool, 4> expect{};
    std::uint8_t port_flags = 0;
    std::uint8_t step = 0;
    bool frame_signal = false;
    std::array<std::deque<LinkPacket>, 4> cabinet_queues;
    std::deque<LinkPacket> received;
    std::uint64_t game_reads = 0, game_nones = 0, queue_drops = 0, merged = 0;
    std::uint64_t send_drops = 0, frame_signals = 0;
    std::int32_t host_cabinet = 0, host_cabinets = 0;
    std::vector<LinkConnection> connections;

    /// Loads the next waiting message of cabinet index + 1 into its buffer, as the game's read
    /// of that cabinet begins: framesync's wait, merging or newest-only, the null message.
    void next_message(std::uint8_t index);
    /// Moves the oldest received packet into staging: 768, or 0 when none waits.
    std::size_t pop_received();
    /// Folds `first`'s framed message into `second`'s when both are well framed and their data
    /// together stay within `limit` bytes.
    static bool merge_messages(const LinkPacket& first, LinkPacket* second, std::size_t limit);
    /// ((DIP >> 3) & 3) + 1.
    std::uint8_t cabinet_count() const;

    /// The games' state machines (net/link_private.h).
    struct Machines;

private:
    struct Delayed {
        double due;
        LinkPacket packet;
    };

    std::uint32_t pc() const;
    std::uint16_t dip() const;
    void set_linkstate(std::uint16_t s);
    void sync();
    std::uint32_t cabinet_bits() const;
    void trace(const char* format, ...) __attribute__((format(printf, 2, 3)));
    bool tracing() const { return static_cast<bool>(trace_); }

    // Port helpers shared by the three machines.
    std::uint32_t transfer(int cabinet_read, std::uint16_t next, std::uint32_t strobe,
                           const char* line);
    void store_own(std::uint8_t d, const char* line);
    void begin_own();
    void start_read(int cabinet_read);
    bool second_read();

    // Transport.
    void send_all(std::size_t count);
    bool send_to(LinkConnection& connection, const std::uint8_t* data, std::size_t length);
    void drop_connection(std::size_t index);
    void answer_discovery();
    void accept_guests();
    void try_connect();
    bool receive_from(LinkConnection& connection, int* error);
    void handle_packet(std::size_t index, const LinkPacket& packet);
    void keep_received(const LinkPacket& packet);
    void release_delayed();
    /// Sleeps until a connection, the listener or the discovery socket has something (or a
    /// connection with bytes still to send can take them), at most `seconds`.
    void wait_for_traffic(double seconds) const;
    void report_statistics();

    PcGetter read_pc;
    IrqOut set_irq;
    DipReader read_dip;
    TraceSink trace_;

    std::int32_t role_ = 0;
    std::uint8_t linktype_ = 0;
    std::string address_;
    std::uint32_t port_ = 0;
    platform::net::Socket listen_socket, udp_socket;
    double next_connect_time = 0;
    std::int32_t connect_attempts = 0;
    double next_stats_time = 0, last_arrival = 0, longest_pause = 0;
    std::uint64_t in_at_stats = 0, out_at_stats = 0;
    double lag = 0, burst = 0;
    std::deque<Delayed> delayed;
};

// ---------------------------------------------------------------------------------------------
// The network log: "network.log" beside the program, one line per event, shared by every thread.

/// Appends one line "YYYY-MM-DD hh:mm:ss.mmm [stem] message" (the message cut to 1023
/// characters). Never fails towards the caller: a line that cannot be written is lost.
void net_log(const char* format, ...) __attribute__((format(printf, 1, 2)));
/// The last `max_bytes` of the log, starting with a whole line; empty without a log.
std::string net_log_tail(std::size_t max_bytes);
/// The error number, a blank and its plain text for the link's lines.
std::string socket_error_text(int code);
/// Tests: forget the log's path and stem, so the next use reads the program folder again (and
/// cuts an overlong log again).
void net_log_forget();
