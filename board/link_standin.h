#pragma once
// ZarnComm: the link device behind the board's link port. This stand-in answers as an unlinked
// cabinet (no role, so the port never reaches it) and its network never starts; linked play
// replaces it behind the same interface.

#include "cpu/callable.h"

#include <cstdint>
#include <string>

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
