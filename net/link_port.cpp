// The link port as the game sees it: the byte transfer, the exchange of messages with the
// network (sync, next_message, merging) and the dispatch to the three games' state machines.

#include "net/link_private.h"

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// "ZARNCOMM_LOG" is read once, when the program starts.
const bool trace_to_stderr = std::getenv("ZARNCOMM_LOG") != nullptr;

// How long framesync waits for a cabinet's message, on the real clock: the wait blocks the
// frame thread, whatever clock the rest of the link runs on.
constexpr double kFramesyncWait = 0.25;
// The longest sleep of that wait before it looks again.
constexpr double kTrafficWait = 0.001;

double real_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

struct IdleMessage {
    std::uint16_t length;
    std::uint8_t bytes[40];  // bytes 1..length-1
};
// The message each cabinet's buffer holds until its first real one (byte 0 is the cabinet).
constexpr IdleMessage kIdle[3] = {
    {19, {0x00, 0x06, 0xFF, 0xF9, 0x01, 0x22, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0x64, 0x00, 0x01, 0x86}},
    {19, {0x00, 0x06, 0xFF, 0xF9, 0x03, 0x01, 0, 0, 0, 0, 0, 0, 0, 0x2B, 0x64, 0x00, 0x00, 0x93}},
    {41, {0x00, 0x00, 0x00, 0x08, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,   0,
          0,    0,    0,    0,    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x08}},
};
constexpr const char* kModeNames[3] = {"Velto Brava", "Velto Tundel", "Krayle"};

// The null message a game reads when nothing of a cabinet is waiting: one zero word.
constexpr std::uint8_t kNullMessage[8] = {0x00, 0x01, 0xFF, 0xFE, 0x00, 0x00, 0x00, 0x00};

std::uint16_t word_at(const std::uint8_t* p) {
    return std::uint16_t(p[0] << 8 | p[1]);
}
void put_word(std::uint8_t* p, std::uint32_t v) {
    p[0] = std::uint8_t(v >> 8);
    p[1] = std::uint8_t(v);
}

// The data bytes' count (2n) of a well-framed message, or -1.
int framed_data_bytes(const LinkPacket& p) {
    const std::uint16_t length = p.length();
    if (length < 9 || length > kLinkMessageMax) return -1;
    const std::uint16_t n = word_at(&p.bytes[1]);
    if (word_at(&p.bytes[3]) != (n ^ 0xFFFF) || 2 * n + 7 != length) return -1;
    std::uint16_t sum = 0;
    for (int k = 0; k < 2 * n; ++k) sum = std::uint16_t(sum + p.bytes[5 + k]);
    if (word_at(&p.bytes[5 + 2 * n]) != sum) return -1;
    return 2 * n;
}

}  // namespace

ZarnComm::ZarnComm() {
    if (trace_to_stderr) trace_ = [](const std::string& line) { std::fputs(line.c_str(), stderr); };
}

ZarnComm::~ZarnComm() {
    stop_network();
}

void ZarnComm::trace(const char* format, ...) {
    if (!trace_) return;
    char line[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    trace_(line);
}

void ZarnComm::set_callables(PcGetter pc, IrqOut irq, DipReader dip) {
    read_pc = std::move(pc);
    set_irq = std::move(irq);
    read_dip = std::move(dip);
}

std::uint32_t ZarnComm::pc() const {
    return read_pc ? read_pc() : 0;
}

std::uint16_t ZarnComm::dip() const {
    // The board's DIP word is 32 bits wide; the port reads its low 16.
    return read_dip ? std::uint16_t(read_dip()) : 0;
}

void ZarnComm::set_linktype(std::uint8_t type) {
    if (type < 1 || type > 3) {
        trace("ZARN_COMM-set_linktype: unknown linktype %d\n", type);
        return;
    }
    linktype_ = type;
    trace("ZARN_COMM: set mode '%s'\n", kModeNames[type - 1]);
    const IdleMessage& idle = kIdle[type - 1];
    const int cabinets = type == 1 ? 2 : 4;
    for (int k = 0; k < cabinets; ++k) {
        buffers[k][0] = std::uint8_t(k + 1);
        std::memcpy(&buffers[k][1], idle.bytes, idle.length - 1u);
        m_link_length[k] = idle.length;
    }
    link_pos.fill(0);
    arrived.fill(false);
    expect.fill(false);
}

void ZarnComm::reset() {
    framesync = framesync_setting;
    cabinet = 0;
    linkstate = 0;
    port_flags = 0;
    frame_signal = false;
    trace("---\n");
}

void ZarnComm::set_linkstate(std::uint16_t s) {
    if (s == linkstate) return;
    trace("ZARN_COMM: linkstate %x to %x.\n", linkstate, s);
    linkstate = s;
}

std::uint8_t ZarnComm::cabinet_count() const {
    return std::uint8_t(((dip() >> 3) & 3) + 1);
}

std::uint32_t ZarnComm::cabinet_bits() const {
    static constexpr std::uint32_t kBits[5] = {0, 0, 0x02000000, 0x06000000, 0x0E000000};
    return kBits[cabinet_count()];
}

std::size_t ZarnComm::pop_received() {
    if (received.empty()) return 0;
    staging = received.front();
    received.pop_front();
    return kLinkPacketBytes;
}

bool ZarnComm::merge_messages(const LinkPacket& first, LinkPacket* second, std::size_t limit) {
    const int n1 = framed_data_bytes(first);
    const int n2 = framed_data_bytes(*second);
    if (n1 < 0 || n2 < 0 || std::size_t(n1 + n2) > limit) return false;
    const int m = n1 + n2;
    std::uint8_t data[kLinkPacketBytes];
    std::memcpy(data, &first.bytes[5], std::size_t(n1));
    std::memcpy(data + n1, &second->bytes[5], std::size_t(n2));
    std::uint16_t sum = 0;
    for (int k = 0; k < m; ++k) sum = std::uint16_t(sum + data[k]);
    put_word(&second->bytes[1], std::uint32_t(m / 2));
    put_word(&second->bytes[3], std::uint32_t(m / 2) ^ 0xFFFF);
    std::memcpy(&second->bytes[5], data, std::size_t(m));
    put_word(&second->bytes[5 + m], sum);
    second->set_length(std::uint16_t(m + 7));
    return true;
}

void ZarnComm::sync() {
    poll();
    if (link_up[0] != 2 || link_up[1] != 2) return;
    while (pop_received() != 0) {
        const std::uint8_t kind = staging.kind();
        if (kind >= 1 && kind <= 4 && kind != cabinet) {
            std::deque<LinkPacket>& queue = cabinet_queues[kind - 1];
            queue.push_back(staging);
            if (queue.size() > kCabinetQueueMax) {
                queue.pop_front();
                ++queue_drops;
            }
            arrived[kind - 1] = true;
            expect[kind - 1] = true;
        } else if (kind == 0xFF && cabinet != 1) {
            frame_signal = true;
        }
    }
    if (cabinet < 1 || cabinet > 4) return;
    const int own = cabinet - 1;
    if (m_link_length[own] == 0) return;
    buffers[own][0] = cabinet;
    std::memcpy(staging.bytes.data(), buffers[own].data(), kLinkPacketBytes);
    staging.set_length(m_link_length[own]);
    trace("ZARN_COMM: send m_link_length[%d] = %u.\n", own, unsigned(m_link_length[own]));
    m_link_length[own] = 0;
    send_all(kLinkPacketBytes);
}

void ZarnComm::next_message(std::uint8_t i) {
    const auto up = [this] { return link_up[0] == 2 && link_up[1] == 2; };
    if (framesync && expect[i]) {
        const double t0 = real_seconds();
        if (!arrived[i]) {
            while (up() && real_seconds() < t0 + kFramesyncWait) {
                sync();
                if (arrived[i]) break;
                // A short sleep at a time: the delayed packets of the test lag are let out by
                // the clock, not by a socket.
                wait_for_traffic(std::min(kTrafficWait, t0 + kFramesyncWait - real_seconds()));
            }
            if (!arrived[i] && real_seconds() >= t0 + kFramesyncWait) expect[i] = false;
        }
    } else if (up()) {
        sync();
    }

    static const bool mame = std::getenv("ZARNCOMM_MAME") != nullptr;
    std::deque<LinkPacket>& queue = cabinet_queues[i];
    const bool newest_only = linktype_ == 3 || mame;
    if (newest_only) {
        while (queue.size() > 1) {
            queue.pop_front();
            ++queue_drops;
        }
    } else {
        const std::size_t limit = linktype_ == 2 ? 354 : 560;
        while (queue.size() > 1 && merge_messages(queue[0], &queue[1], limit)) {
            queue.pop_front();
            ++merged;
        }
    }
    if (!queue.empty()) {
        std::memcpy(buffers[i].data(), queue.front().bytes.data(), kLinkPacketBytes);
        m_link_length[i] = queue.front().length();
        queue.pop_front();
        ++game_reads;
    } else {
        ++game_nones;
        if (!newest_only && m_link_length[i] > 7) {
            std::memcpy(&buffers[i][1], kNullMessage, sizeof kNullMessage);
            m_link_length[i] = 9;
        }
    }
    arrived[i] = !queue.empty();
}

std::uint32_t ZarnComm::transfer(int k, std::uint16_t next, std::uint32_t strobe,
                                 const char* line) {
    const int i = k - 1;
    const std::uint16_t pos = link_pos[i];
    const std::uint8_t byte = pos < kLinkPacketBytes ? buffers[i][pos] : 0;
    trace(line, unsigned(byte), unsigned(pos));
    const std::uint32_t value = std::uint32_t(byte) << 16 | ((pos & 1) ? strobe : 0);
    if (++step >= 2) {
        step = 0;
        // A received length is the peer's: the end is reached at or beyond it, so lengths 0 and
        // 1 end after the first byte as well.
        if (++link_pos[i] >= m_link_length[i]) set_linkstate(next);
    }
    return value;
}

void ZarnComm::store_own(std::uint8_t d, const char* line) {
    const int i = cabinet - 1;
    const std::uint16_t pos = link_pos[i];
    // The packet carries the buffer up to byte 765: a longer message is cut there.
    if (pos >= kLinkMessageMax) return;
    buffers[i][pos] = d;
    trace(line, unsigned(d), unsigned(pos));
    link_pos[i] = std::uint16_t(pos + 1);
    m_link_length[i] = link_pos[i];
}

void ZarnComm::begin_own() {
    link_pos[cabinet - 1] = 1;
    m_link_length[cabinet - 1] = 1;
}

void ZarnComm::start_read(int k) {
    link_pos[k - 1] = 1;
    next_message(std::uint8_t(k - 1));
}

bool ZarnComm::second_read() {
    if (++step < 2) return false;
    step = 0;
    return true;
}

std::uint32_t ZarnComm::data_r() {
    std::uint32_t value = 0;
    if (linktype_ >= 1 && linktype_ <= 3) value = Machines::read(*this);
    trace("data_r : %08x @ %08x.\n", value, pc());
    return value;
}

void ZarnComm::data_w(std::uint32_t word) {
    if (linktype_ >= 1 && linktype_ <= 3) {
        if (port_flags & 0x20)
            Machines::write(*this, std::uint8_t(word >> 24), std::uint8_t(word >> 16));
    } else {
        trace("ZARN_COMM-data_w: unknown linktype %d\n", linktype_);
    }
    trace("data_w : %08x @ %08x.\n", word, pc());
}

void ZarnComm::flags_w(std::uint32_t word) {
    const std::uint8_t c = std::uint8_t(word >> 24);
    if (linktype_ >= 1 && linktype_ <= 3) {
        if (c != port_flags) {
            if (c == 0x20) trace("ZARN_COMM: we are READING.\n");
            if (c == 0x60) trace("ZARN_COMM: we are WRITING.\n");
        }
    } else {
        trace("ZARN_COMM-flags_w: unknown linktype %d\n", linktype_);
    }
    trace("flags_w: %08x @ %08x.\n", word, pc());
    port_flags = c;
}
