#pragma once
// The interpreter's fast path: plain interpretation over pre-decoded code pages.
//
// Each 4096-word page of code that the fast path runs gets a decoded page: per word, the word
// it was decoded from with its kind, and the handler to call. An entry is trusted only while
// the word in memory still equals the one it was decoded from, so any change of code (a store
// through the bus, a host write into RAM, a remapped page) is found at the next fetch of that
// word and decoded again; nothing needs to be invalidated.
//
// Plain words are those whose handler writes no register that has side effects or that the
// repeat's wrap depends on but its count (bar ST's condition flags), touches no memory, reaches
// no callback and looks at neither `m_pc` nor `m_icount`. A run of them keeps the program counter
// and the cycle count in registers, with one stop index for the repeat block's end and the page's
// end, since plain words move neither. Memory words are plain words but for their operands in
// memory: the run's index goes into the core's TmsLiveRun before the handler runs, a bus callback
// gets `m_pc` and `m_icount` written from it first (before_callback), since it may look at them,
// and the run goes on unless a callback changed them. A delayed branch whose three slots were plain
// when it was decoded runs them in the run too, and goes on there when its target lies in the page.
// Every other word runs with `m_pc` and `m_icount` in the record and the run looked up again after
// it; at a hooked word the run takes the full pass's hook step itself and goes on after it unless
// the hook turned on a switch that keeps the fast path off.

#include "cpu/tms/tms_core.h"

#include <array>
#include <cstdint>

namespace tms_interp {

/// Kinds of a decoded entry, kept above the word in its key.
enum Kind : std::uint64_t {
    kPlain = 0,      ///< runs inside a run of plain words
    kMemory = 1,     ///< a plain word with memory operands: the record is brought up to date first
    kDelayed = 2,    ///< a delayed branch whose slots do not all run in the run
    kOther = 3,      ///< runs with the program counter and cycle count in the record
    kUndecoded = 4,  ///< never decoded
    /// A delayed branch whose three slots lie in its page and were plain when it was decoded:
    /// while each slot's entry still holds its word (one compare, as for a plain word), the
    /// slots run in the run. kind_of never gives it; decoding a delayed branch does.
    kDelayedPlain = 5,
    /// RPTB by address: it runs in the run, which takes its charge from the limit and its new
    /// repeat's end into the stop.
    kRepeatBlock = 6
};

/// The key of an entry: the word and its kind, so that one compare of the fetched word
/// (zero-extended) accepts exactly the plain entries decoded from that word.
constexpr std::uint64_t key_of(std::uint32_t word, Kind kind) {
    return word | (std::uint64_t{kind} << 32);
}

/// Whether the slot's handler (word >> 21) may run as a plain word when its destination
/// register (bits 20-16) is one of kPlainDestinations: the register and immediate forms of the
/// two-operand instructions and the conditional loads, the register-register three-operand forms,
/// the rotates and the empty slots. Everything with memory, program flow, repeats, the power modes
/// or a report is not.
constexpr bool plain_slot(std::uint32_t slot) {
    if (slot < 0x100) {
        const std::uint32_t op = slot >> 2, form = slot & 3;
        // IDLE, LOPOWER/MAXSPEED, RPTS and the unimplemented SIGI.
        if (op == 0x0C || op == 0x21 || op == 0x27 || op == 0x2C) return false;
        return form == 0 || form == 3;
    }
    if (slot < 0x200) return (slot & 3) == 0;
    if (slot < 0x300) return (slot & 3) == 0 || (slot & 3) == 3;
    return false;
}

/// Whether the slot's handler may run as a memory word under the same rule for its destination
/// (bits 20-16) as a plain word: the direct and indirect forms of the same instructions but the
/// interrupt acknowledge, and the parallel instructions, which write R0-R7 only.
constexpr bool memory_slot(std::uint32_t slot) {
    if (slot < 0x100) {
        const std::uint32_t op = slot >> 2, form = slot & 3;
        // IDLE, LOPOWER/MAXSPEED, RPTS, SIGI and IACK.
        if (op == 0x0C || op == 0x21 || op == 0x27 || op == 0x2C || op == 0x36) return false;
        return form == 1 || form == 2;
    }
    if (slot < 0x200) return (slot & 3) != 0;
    if (slot < 0x300) return (slot & 3) == 1 || (slot & 3) == 2;
    return slot >= 0x400;
}

/// The delayed branches: BRD, BcondD and DBcondD, by register and by displacement.
constexpr bool delayed_slot(std::uint32_t slot) {
    return (slot >= 0x308 && slot < 0x310) || slot == 0x341 || slot == 0x351 ||
           ((slot >> 4 == 0x36 || slot >> 4 == 0x37) && (slot & 1));
}

inline constexpr std::array<bool, 2048> kPlainSlots = [] {
    std::array<bool, 2048> t{};
    for (std::uint32_t s = 0; s < 2048; ++s) t[s] = plain_slot(s);
    return t;
}();

/// The destinations (bits 20-16) a plain word may have: every register but those whose write
/// has side effects (BK, IE, IF, IOF) and those the repeat's wrap depends on but its count (ST,
/// RS, RE).
inline constexpr std::uint32_t kPlainDestinations =
    ~((1u << tms_reg::BK) | (1u << tms_reg::ST) | (1u << tms_reg::IE) | (1u << tms_reg::IF) |
      (1u << tms_reg::IOF) | (1u << tms_reg::RS) | (1u << tms_reg::RE));

/// The kind `word` runs as, at an offset in its page with a hook filter bit of `hooked`.
constexpr Kind kind_of(std::uint32_t word, bool hooked = false) {
    const std::uint32_t slot = word >> 21;
    if (hooked) return kOther;
    if (delayed_slot(slot)) return kDelayed;
    if (slot >> 3 == 0x320 >> 3) return kRepeatBlock;
    if (slot >= 0x400) return kMemory;
    if (!((kPlainDestinations >> ((word >> 16) & 0x1F)) & 1)) return kOther;
    if (kPlainSlots[slot]) return kPlain;
    return memory_slot(slot) ? kMemory : kOther;
}

/// Whether `word` runs as a plain word.
constexpr bool plain_word(std::uint32_t word) {
    return kind_of(word) == kPlain;
}

/// One decoded code page.
struct DecodedPage {
    std::uint64_t key[TmsBus::kPageWords];
    TmsHandler handler[TmsBus::kPageWords];
    /// The first address of the page while the fast path fetches from it (the page's bits
    /// above 24 follow the program counter).
    std::uint32_t base;
};

/// How a run of the fast path ended.
enum class RunEnd {
    kSliceOver,  ///< the cycles are used up
    kFullPass,   ///< the slice loop's full pass takes the pass at `m_pc`
    kAfterHook   ///< the full pass goes on with the pass at `m_pc` past its hook step
};

/// Runs plain interpretation from `m_pc` (`m_icount` > 0), repeat wraps and hooks included,
/// while no LOPOWER, unpaged fetch or switch that a hook turned on asks for the slice loop's
/// full pass. The caller has checked that tracing, the block runner and the stop rule are off.
/// `m_pc` and `m_icount` are in the record on return, `m_icount` > 0 unless the slice is over.
RunEnd run_decoded(TmsCore* core);

/// Decodes again the entries at the page offsets whose hook filter bit changed from `before`:
/// an entry at a filtered offset never runs as plain, so the fast path tests the filter only
/// where a word is not plain.
void refilter_hooks(TmsCore* core, const std::uint8_t* before);

/// Frees the decoded pages (the core's destructor).
void release_decode_cache(TmsCore* core);

}  // namespace tms_interp
