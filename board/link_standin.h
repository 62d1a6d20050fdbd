#pragma once
// ZarnComm: the link device behind the board's link port. This stand-in answers as an unlinked
// cabinet (no role, so the port never reaches it) and its network never starts; linked play
// replaces it behind the same interface.

#include "cpu/callable.h"

#include <cstdint>
#include <string>
#include <vector>

class ZarnComm final {
public:
    using PcGetter = InplaceFunction<std::uint32_t()>;
    using IrqOut = InplaceFunction<void(std::int32_t line, std::int32_t state)>;
    using DipReader = InplaceFunction<std::uint32_t()>;

    /// 0 none, 1 host, 2 guest. The board hands the port over only while this is non-zero.
    std::int32_t role() const { return role_; }

    void set_linktype(std::uint8_t type) { linktype_ = type; }
    std::uint8_t linktype() const { return linktype_; }
    void reset() { ++resets_; }
    /// Starts the link network (listening as host, or connecting as guest): never here.
    bool start(bool /*host*/, const std::string& /*address*/, int /*port*/, std::string* error) {
        *error = "the link network is not part of this build";
        return false;
    }
    /// True while the link network runs.
    bool active() const { return false; }
    void poll() {}

    std::uint32_t data_r() { return 0; }
    void data_w(std::uint32_t) {}
    void flags_w(std::uint32_t) {}

    void set_callables(PcGetter pc, IrqOut irq, DipReader dip) {
        read_pc = pc;
        set_irq = irq;
        read_dip = dip;
    }

    PcGetter read_pc;
    IrqOut set_irq;
    DipReader read_dip;

    std::uint64_t resets() const { return resets_; }

private:
    std::int32_t role_ = 0;
    std::uint8_t linktype_ = 0;
    std::uint64_t resets_ = 0;
};

/// The launcher's waiting room for online play: no room is ever active, and opening or joining
/// one is refused.
class WaitingRoom final {
public:
    bool active() const { return false; }
    bool open(int /*port*/, const std::string& /*game*/, const std::string& /*name*/,
              std::string* error) {
        *error = "online play is switched off in this version";
        return false;
    }
    bool join(const std::string& /*address*/, int /*port*/, const std::string& /*name*/,
              std::string* error) {
        *error = "online play is switched off in this version";
        return false;
    }
    void close(bool /*starting*/) {}
    void start_game() {}
    void poll() {}
};

/// An invite code's address and port: never one here.
inline bool parse_invite_code(const std::string& /*code*/, int /*default_port*/,
                              std::string* /*address*/, int* /*port*/) {
    return false;
}
/// This machine's address in the local network (none known here).
inline std::string local_ipv4() {
    return std::string();
}
/// The last `bytes` of the network log (none kept here).
inline std::string net_log_tail(std::size_t /*bytes*/) {
    return std::string();
}
