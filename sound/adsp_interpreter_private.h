#pragma once
// The host's fast interpreter: the shared instruction semantics dispatched through a table of
// handlers specialised at compile time by bits 23-13 of the word (the opcode and, for the
// computing families, the function code), so each handler is the family with its function
// already chosen. Module code runs the same semantics through adsp_execute_op.

#include "sound/adsp_core.h"
#include "sound/adsp_ops.h"

#include <array>
#include <cstdint>

/// One handler of the specialised table: runs the word `op` (m_pc already advanced).
using AdspHandler = void (*)(AdspCore* core, std::uint32_t op);
/// The specialised handlers by bits 23-13 of the word.
extern const std::array<AdspHandler, 2048> adsp_handler_table;

/// Families whose operation field decides most of the work: their handlers are made for each
/// value of bits 15-13 as well; every other family shares one handler per opcode.
constexpr bool adsp_specialised(std::uint32_t opcode) {
    return (opcode >= 0x0E && opcode <= 0x13) || (opcode >= 0x20 && opcode <= 0x2F) ||
           (opcode >= 0x50 && opcode <= 0x7F) || opcode >= 0xC0;
}
/// The table index whose handler serves index `k` (bits 23-13 of the word).
constexpr std::uint32_t adsp_canonical(std::uint32_t k) {
    return adsp_specialised(k >> 3) ? k : (k & ~7u);
}

/// The handler of table index K. Only the class is declared here: its `run` is defined and
/// explicitly instantiated in the adsp_handlers_*.cpp files, a few opcodes each, so no single
/// translation unit compiles the whole table. An index that another one serves has no handler.
template <std::uint32_t K, bool Own = adsp_canonical(K) == K>
struct AdspHandlerOf;
template <std::uint32_t K>
struct AdspHandlerOf<K, true> {
    static void run(AdspCore* core, std::uint32_t op);
};
template <std::uint32_t K>
struct AdspHandlerOf<K, false> {};

/// Runs one word already fetched, as adsp_execute_op does, through the specialised table.
ADSP_INLINE void adsp_interpret_word(AdspCore* core, std::uint32_t op) {
    adsp_handler_table[(op >> 13) & 0x7FF](core, op);
}
/// One interpreted instruction at `pc`, which is m_pc, on the core's bus `bus` (without the
/// profile count), one cycle; gives the cycles left. A loop passes the bus it holds in a
/// register: handlers never change the core's bus pointer.
ADSP_INLINE std::int32_t adsp_interpret_at(AdspCore* core, const AdspBus* bus, std::uint32_t pc) {
    core->m_ppc = pc;
    // adsp_pm_read with the page and offset taken from the unmasked address directly.
    const std::uint32_t* page = bus->pm_pages[(pc >> 8) & 0x3F];
    const std::uint32_t op = page ? page[pc & 0xFF] : bus->pm_read(bus->context, pc & 0x3FFF);
    adsp_next_pc(core, pc);
    adsp_interpret_word(core, op);
    const std::int32_t left = core->m_icount - 1;
    core->m_icount = left;
    return left;
}
/// Interprets until the budget in m_icount is spent, at least one instruction.
void adsp_interpret(AdspCore* core);

// ---------------------------------------------------------------------------------------------
// Runs: the interpreter loop's fast path
//
// Most words touch nothing but registers and memory: no program flow, no cycle count, no board
// callback. A run is a stretch of such words within one page; the loop runs it with the program
// counter and the budget in locals. Each handler goes on to the next entry's handler itself, as
// its last step, so a run is one call of its first handler: the loop puts a stop in the entry
// after the run's last word for the length of the call. The word that ends a run takes the
// general step, in its own entry's handler, which the run reaches the same way. When the run
// ends at m_loop the loop-end step stands in for the loop end's handler and runs it after the
// step (a counted loop's step, which no word of a run can see, comes after the pass instead),
// and a loop body that is one run runs pass after pass. A jump is a word of a run too: not taken
// it goes on, taken within the page it carries the run on at its target's run (outside a loop's
// passes, and not in the block loop), any other taken jump leaves the run. A run's words are
// compared with program memory again after anything that can have changed it: the start of each
// execute call, a general step other than program flow (a program-memory write, a board callback, a
// reset or a boot) and a handler that left its run for the board.

struct AdspRunEntry;
/// A run handler: the word of `entry`, with m_pc, m_ppc and m_icount stale; a handler that needs
/// them (a memory access the bus hands to a callback) calls adsp_run_leave first and ends the
/// run, any other goes on to the next entry with adsp_run_next.
using AdspRunHandler = void (*)(AdspCore* core, const AdspRunEntry* entry);

/// One pre-decoded program-memory word, 32 bytes so that an entry's index is a shift away.
struct alignas(32) AdspRunEntry {
    AdspRunHandler handler = nullptr;  ///< the word's run handler, or its general step
    std::uint32_t word = 0;            ///< the word the entry was decoded from
    std::uint16_t length = 0;   ///< at a run's first word: its words and flags (AdspRunCache)
    std::uint16_t checked = 0;  ///< the check number at which `length` was found
    AdspFields fields = {};     ///< the word's fields, which its run handler reads
    /// A jump's target, in entries from this one, where a taken jump may carry the run on (in
    /// the page and out of the idle skip's reach); else 0.
    std::int16_t hop = 0;

    AdspRunEntry() = default;
    AdspRunEntry(AdspRunHandler h, std::uint32_t w, std::uint16_t n, std::uint16_t check)
        : handler(h), word(w), length(n), checked(check), fields(adsp_fields(w)) {}
    /// Decodes `w` for the handler `h`.
    void set(AdspRunHandler h, std::uint32_t w) {
        handler = h;
        word = w;
        fields = adsp_fields(w);
    }
};
static_assert(sizeof(AdspRunEntry) == 32);

/// The next entry's handler, as a run handler's last step.
ADSP_INLINE void adsp_run_next(AdspCore* core, const AdspRunEntry* entry) {
    entry[1].handler(core, entry + 1);
}
/// The stop after a run's last word: does nothing, so the run returns to the loop.
void adsp_run_stop(AdspCore* core, const AdspRunEntry* entry);

struct AdspRunCache {
    static constexpr std::uint32_t kMaxRun = 32;
    // A run's length field: the words run handlers serve, and two flags for the word after them.
    static constexpr std::uint32_t kRunWords = 0x3FFF;
    static constexpr std::uint32_t kEndsInStep = 0x8000;        ///< it takes the general step
    static constexpr std::uint32_t kStepKeepsProgram = 0x4000;  ///< and changes no program
    /// Per program-memory page, made at its first run: one set while MSTAT holds none of
    /// kAdspRunModeBits (its handlers made for that), one for every other MSTAT. Each holds an
    /// entry more than the page, for the stop after a run to its end.
    AdspRunEntry* pages[2][AdspBus::kPageCount] = {};
    /// Runs found at an older number are compared with program memory again.
    std::uint16_t check = 1;
    // The running run, for a handler that leaves it and for the general step that ends it.
    bool left = false;  ///< set by a handler that left the run, until the loop has seen it
    /// The handler that left was a taken jump, which changes no program: the runs stay checked.
    bool left_by_jump = false;
    // A run outside a loop's passes: its stop, and where a taken jump carries it on.
    AdspRunEntry* stop = nullptr;        ///< the entry holding the stop, or null
    AdspRunHandler stop_kept = nullptr;  ///< that entry's own handler
    std::uint32_t words = 0;             ///< the words from `first` the run takes
    bool to_step = false;                ///< and the general step after them
    bool carry_on = false;  ///< taken jumps may carry the run on at their target (not in blocks)
    /// Jumps that may still carry the run on: none in a loop's passes, and a bound on the
    /// handlers' call depth where the compiler makes no tail calls.
    std::uint32_t hops_left = 0;
    static constexpr std::uint32_t kMaxHops = 16;
    AdspRunEntry* first = nullptr;
    std::uint32_t first_pc = 0;
    std::int32_t first_icount = 0;  ///< cycles left before the first entry
    /// While a run ends at m_loop: its entry, after whose loop-end step m_pc is set; else null.
    const AdspRunEntry* loop_entry = nullptr;
    /// The loop counts down: its step comes after the loop end's word, unless that word leaves
    /// the run, which takes the step first.
    bool counted_loop = false;
    AdspRunHandler loop_handler = nullptr;  ///< any other loop end's handler, run after the step
    std::int32_t left_icount = 0;  ///< m_icount as the leaving handler handed it to the board

    AdspRunCache() = default;
    AdspRunCache(const AdspRunCache&) = delete;
    AdspRunCache& operator=(const AdspRunCache&) = delete;
    ~AdspRunCache() {
        for (auto& set : pages)
            for (AdspRunEntry* p : set) delete[] p;
    }
    void recheck() {
        if (++check == 0) restart_checks();
    }
    void restart_checks();
};

/// MSTAT's bit reverse, AR saturation and integer MAC mode. No word of a run changes MSTAT, so
/// a run whose handlers were made for none of them set tests them nowhere.
constexpr std::uint32_t kAdspRunModeBits = 0x1A;
/// A form number's bit for handlers that run only while MSTAT holds none of kAdspRunModeBits.
constexpr std::uint32_t kAdspRunPlainMode = 1u << 16;

/// The run handlers by bits 23-13 of the word; null for families that never run in a run. The
/// second table's handlers run only while MSTAT holds none of kAdspRunModeBits.
extern const std::array<AdspRunHandler, 2048> adsp_run_handler_table;
extern const std::array<AdspRunHandler, 2048> adsp_run_plain_mode_table;
/// The run handler of `word`, or null when the word needs the general step; with `plain_mode`
/// one for an MSTAT with none of kAdspRunModeBits set.
AdspRunHandler adsp_run_handler_for(std::uint32_t word, bool plain_mode = false);
/// Makes m_pc, m_ppc and m_icount those of the instruction at `entry`, whose handler then ends
/// the run after it.
void adsp_run_leave(AdspCore* core, const AdspRunEntry* entry);
/// Frees the core's run cache.
void adsp_release_runs(AdspCore* core);

/// The block loop's interpreted fallback at m_pc: one instruction, then on for as long as the
/// block loop would find a made no-code record with its word unchanged at m_pc and come back
/// here, running the runs of those words; gives the cycles left, which the caller returns on at
/// most zero. Counts the instructions in m_interpreted_in_blocks.
std::int32_t adsp_interpret_in_blocks(AdspCore* core);
/// True when the block loop's steps for `pc` end at the interpreted fallback without a side
/// effect on the way: a made no-code record whose word is unchanged (it holds one word, so the
/// budget left, at least one cycle, never asks for a one-word record).
inline bool adsp_runs_interpreted(const AdspCore* c, std::uint32_t pc) {
    if (pc > 0x3FFF || !c->m_code_buffer) return false;
    const std::uint32_t index = c->m_jit_index0.first[pc];
    if (index == 0 || index == 0xFFFFFFFF) return false;
    const AdspJitBlock& b = c->m_jit_blocks.first[index];
    return !b.entry && !b.range_entry && b.words == 1 && b.word_copy[0] == b.live_words[0];
}

/// The jumps (direct, conditional), which a run serves by a handler of their own: one not taken
/// goes on in the run, a taken one leaves it.
constexpr bool adsp_run_jump_family(std::uint32_t opcode) {
    return opcode >= 0x18 && opcode <= 0x1B;
}

/// Families that have a run handler from the specialised table: no flow, stack, mode or interrupt
/// change in any of their words, and no program-memory write.
constexpr bool adsp_run_family(std::uint32_t opcode) {
    // Group 3 registers (bits 19-18 of these opcodes) reach the board, the stacks and MSTAT.
    const bool group3 = (opcode & 0xEC) == 0x8C || (opcode & 0xFC) == 0x3C;
    return !(opcode == 0x03 || opcode == 0x04 || (opcode >= 0x0A && opcode <= 0x0C) ||
             (opcode >= 0x14 && opcode <= 0x1F) || (opcode >= 0x58 && opcode <= 0x5F) || group3);
}

/// Run handlers made for a word's operand form as well, which adsp_run_handler_for picks: the
/// moves within group 0 by both registers (bits 7-0), the shifts without a memory transfer by
/// the low bits of their function (12-11) and, for the conditional shift and the conditional
/// ALU and MAC, by the condition "always" (bits 3-0 all set, form bit 2); the register loads by
/// their register (bits 3-0); the ALU and MAC with a memory read for a destination register
/// (bits 7-4) that takes the value as it is.
struct AdspRunForm {
    std::uint32_t mask, bits;        ///< the word's bits the form fixes, and their values
    bool plain_destination = false;  ///< bits 7-4 name no register that sign-extends
};
/// The ALU and MAC families with a memory read into the register of bits 7-4.
constexpr bool adsp_compute_read_family(std::uint32_t opcode) {
    return (opcode >= 0x50 && opcode <= 0x57) || (opcode >= 0x60 && opcode <= 0x67) ||
           (opcode >= 0x70 && opcode <= 0x77);
}
/// The register loads a run serves: 14-bit values into groups 0 to 2, 16-bit ones into group 0.
constexpr bool adsp_load_family(std::uint32_t opcode) {
    return opcode >= 0x30 && opcode <= 0x4F && (opcode & 0xFC) != 0x3C;
}
/// The 14-bit loads into group 3 (bits 19-18 of the word).
constexpr bool adsp_group3_load_family(std::uint32_t opcode) {
    return (opcode & 0xFC) == 0x3C;
}
/// The group 3 registers (bits 3-0) whose loads a run serves: ASTAT, CNTR, SB, PX and OWRCNTR,
/// which reach neither the board, the interrupts nor MSTAT. A CNTR load pushes the counter
/// stack, which no other word of a run reads; a loop end's word that loads the counter takes
/// the loop's step before it (see uses_counter).
constexpr bool adsp_run_group3_load(std::uint32_t n) {
    return n == 0 || n == 5 || n == 6 || n == 7 || n == 13;
}
constexpr AdspRunForm adsp_run_form(std::uint32_t k, std::uint32_t form) {
    const std::uint32_t opcode = k >> 3;
    if (opcode == 0x0D) return {0xFFF, form & 0xFF};
    if (adsp_load_family(opcode) || adsp_group3_load_family(opcode)) return {0xF, form & 0xF};
    if (adsp_compute_read_family(opcode)) return {0, 0, true};
    AdspRunForm f{0, 0};
    if (opcode >= 0x0E && opcode <= 0x10) f = {0x1800, (form & 3) << 11};
    if ((opcode == 0x0E || (opcode >= 0x20 && opcode <= 0x27)) && (form & 4))
        f = {f.mask | 0xF, f.bits | 0xF};
    return f;
}
template <std::uint32_t K, std::uint32_t Form>
struct AdspRunFormOf {
    static void run(AdspCore* core, const AdspRunEntry* entry);
};
/// The form handlers, each table twice, the second time for the plain mode: moves by bits 7-0;
/// shifts 0x0E-0x10 by (opcode - 0x0E) * 64 + bits 15-13 * 8 + form; the conditional ALU and
/// MAC by (bits 18-13) * 2 + (condition "always").
extern const std::array<AdspRunHandler, 2 * 256> adsp_move_forms;
extern const std::array<AdspRunHandler, 2 * 192> adsp_shift_forms;
extern const std::array<AdspRunHandler, 2 * 128> adsp_compute_forms;
/// The loads by (opcode - 0x30) * 16 + bits 3-0 (null for group 3 registers that
/// adsp_run_group3_load leaves out); the ALU and MAC with a
/// memory read into a plain register, a table for each family (pm, dm through DAG1, dm through
/// DAG2), by bits 18-13.
extern const std::array<AdspRunHandler, 2 * 512> adsp_load_forms;
extern const std::array<AdspRunHandler, 2 * 64> adsp_compute_read_forms_50;
extern const std::array<AdspRunHandler, 2 * 64> adsp_compute_read_forms_60;
extern const std::array<AdspRunHandler, 2 * 64> adsp_compute_read_forms_70;

/// The run handler of table index K (defined beside AdspHandlerOf), for any MSTAT or, with
/// PlainMode, for one with none of kAdspRunModeBits set.
template <std::uint32_t K, bool PlainMode = false,
          bool Own = (adsp_canonical(K) == K) && adsp_run_family(K >> 3)>
struct AdspRunHandlerOf;
template <std::uint32_t K, bool PlainMode>
struct AdspRunHandlerOf<K, PlainMode, true> {
    static void run(AdspCore* core, const AdspRunEntry* entry);
};
template <std::uint32_t K, bool PlainMode>
struct AdspRunHandlerOf<K, PlainMode, false> {};
