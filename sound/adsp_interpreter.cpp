#include "sound/adsp_interpreter_private.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <memory>
#include <utility>

namespace {

template <std::size_t... I>
constexpr std::array<AdspHandler, sizeof...(I)> make_table(std::index_sequence<I...>) {
    return {{&AdspHandlerOf<adsp_canonical(std::uint32_t(I))>::run...}};
}

template <std::uint32_t K, bool PlainMode>
constexpr AdspRunHandler run_handler() {
    if constexpr (adsp_run_family(K >> 3))
        return &AdspRunHandlerOf<adsp_canonical(K), PlainMode>::run;
    else
        return nullptr;
}
template <bool PlainMode, std::size_t... I>
constexpr std::array<AdspRunHandler, sizeof...(I)> make_run_table(std::index_sequence<I...>) {
    return {{run_handler<std::uint32_t(I), PlainMode>()...}};
}

void run_jump(AdspCore* c, const AdspRunEntry* entry);

AdspRunCache& run_cache(AdspCore* c) {
    if (!c->m_runs) c->m_runs = new AdspRunCache;
    return *c->m_runs;
}

// True when the general step of `word` cannot have changed program memory or the bus: program
// flow, and loads of group 3 registers that reach no board callback.
bool keeps_program(std::uint32_t word) {
    const std::uint32_t opcode = (word >> 16) & 0xFF;
    if (opcode == 0x0A) return !(word & 0x10);  // RTI pops MSTAT, which may start the timer
    if ((opcode & 0xFC) == 0x3C) {
        const std::uint32_t n = word & 15;  // MSTAT, TX0 and TX1 reach the board
        return n != 1 && n != 9 && n != 11;
    }
    return opcode == 0x02 || opcode == 0x03 || opcode == 0x0B || (opcode >= 0x14 && opcode <= 0x1F);
}

// The general step of the word at `pc`, on the record; gives the cycles left.
ADSP_INLINE std::int32_t general_step(AdspCore* c, std::uint32_t pc, std::uint32_t op,
                                      std::int32_t icount) {
    c->m_icount = icount;
    c->m_ppc = pc;
    adsp_next_pc(c, pc);
    adsp_interpret_word(c, op);
    return c->m_icount - 1;
}

// The handler of a word that takes the general step, as the last word of a run: the record
// brought up to date, the step, and with KeepsProgram false the runs compared again.
template <bool KeepsProgram>
void run_step(AdspCore* c, const AdspRunEntry* entry) {
    AdspRunCache& rc = *c->m_runs;
    const std::int32_t k = std::int32_t(entry - rc.first);
    c->m_icount = general_step(c, rc.first_pc + std::uint32_t(k), entry->word, rc.first_icount - k);
    if (!KeepsProgram) rc.recheck();
}
// The general step of a DO as the last word of a run, its family called directly: a DO changes
// no program.
void run_step_do(AdspCore* c, const AdspRunEntry* entry) {
    AdspRunCache& rc = *c->m_runs;
    const std::int32_t k = std::int32_t(entry - rc.first);
    const std::uint32_t pc = rc.first_pc + std::uint32_t(k);
    c->m_icount = rc.first_icount - k;
    c->m_ppc = pc;
    adsp_next_pc(c, pc);
    adsp_op_do(c, entry->word, entry->fields);
    c->m_icount -= 1;
}
bool is_step(AdspRunHandler h) {
    return h == &run_step<true> || h == &run_step<false> || h == &run_step_do;
}
// The handler of a word that takes the general step.
AdspRunHandler step_handler(std::uint32_t w) {
    const std::uint32_t opcode = (w >> 16) & 0xFF;
    if (opcode >= 0x14 && opcode <= 0x17) return &run_step_do;
    return keeps_program(w) ? &run_step<true> : &run_step<false>;
}

// The loop end's handler while a run ends at m_loop: the loop-end step comes before the
// instruction, on the state it finds (no word of a run moves the loop end).
void loop_step(AdspCore* c, const AdspRunEntry* entry) {
    adsp_loop_end_step(c, c->m_loop);
    c->m_runs->loop_handler(c, entry);
}
// True when a word reads or changes the counter: a condition with the counter test, or a load
// of CNTR.
bool uses_counter(std::uint32_t word) {
    const std::uint32_t opcode = (word >> 16) & 0xFF;
    const std::uint32_t low = word & 15;
    if ((opcode & 0xFC) == 0x3C) return low == 5 || low == 13;
    return low == 14 && (opcode == 0x02 || opcode == 0x0E || (opcode >= 0x20 && opcode <= 0x27) ||
                         adsp_run_jump_family(opcode));
}

// The step of a loop that ends when its counter runs out, taken after the loop end's word when
// that word leaves the counter alone: no word of a run touches the stacks, so it comes to the
// same, and a handler that leaves the run at the loop end takes it first (adsp_run_leave). While
// the counter stays above one the step is its decrement alone, m_pc holding the loop's top
// already.
ADSP_INLINE void counted_loop_step(AdspCore* c) {
    if (c->m_cntr > 1)
        c->m_cntr -= 1;
    else
        adsp_loop_end_step(c, c->m_loop);
}

// The entries of `pc`'s page, made with a word no program memory slot holds in practice (and
// one that would still run exactly: the general step), and the page's stop entry after them.
[[gnu::noinline]] AdspRunEntry* new_page_entries(AdspRunEntry*& page) {
    page = new AdspRunEntry[AdspBus::kPageWords + 1];
    for (std::uint32_t k = 0; k <= AdspBus::kPageWords; ++k)
        page[k] = {&run_step<false>, ~0u, 0, 0};
    return page;
}
ADSP_INLINE AdspRunEntry* page_entries(AdspRunCache& rc, std::uint32_t pc, bool plain_mode) {
    AdspRunEntry*& page = rc.pages[plain_mode][pc >> 8];
    return (page ? page : new_page_entries(page)) + (pc & 0xFF);
}

// The entry's hop for the word `w` at `pc` with the run handler `h`: a jump's target within the
// page, unless the idle skip may take the jump (a target at most six words back).
std::int16_t jump_hop(std::uint32_t pc, std::uint32_t w, AdspRunHandler h) {
    const std::uint32_t target = (w >> 4) & 0x3FFF;
    if (h != &run_jump || ((target ^ pc) & ~0xFFu) != 0 || pc - target <= 6) return 0;
    return std::int16_t(std::int32_t(target) - std::int32_t(pc));
}

// Finds the run at `pc` (at most 0x3FFF, `first` its entry): the words that run handlers serve,
// at most kMaxRun and to the end of the page, and whether a word for the general step ends it.
// In the block loop's fallback (InBlocks) a run and its general step hold only words at which
// the block loop would come back to the fallback.
template <bool InBlocks>
std::uint32_t find_run(AdspCore* c, AdspRunCache& rc, const AdspBus* bus, std::uint32_t pc,
                       AdspRunEntry* first, bool plain_mode) {
    const std::uint32_t* page = bus->pm_pages[pc >> 8];
    std::uint32_t length = 0;
    if (page) {
        const std::uint32_t limit = std::min(AdspRunCache::kMaxRun, 256 - (pc & 0xFF));
        std::uint32_t n = 0;
        for (; n < limit; ++n) {
            AdspRunEntry& e = first[n];
            const std::uint32_t w = page[(pc + n) & 0xFF];
            if (e.word != w) {
                AdspRunHandler h = adsp_run_handler_for(w, plain_mode);
                if (!h) h = step_handler(w);
                e.set(h, w);
                e.hop = jump_hop(pc + n, w, h);
            }
            if (is_step(e.handler)) break;
            if (InBlocks && !adsp_runs_interpreted(c, pc + n)) break;
        }
        length = n;
        if (n < limit && is_step(first[n].handler) &&
            (!InBlocks || adsp_runs_interpreted(c, pc + n))) {
            length |= AdspRunCache::kEndsInStep;
            if (keeps_program(first[n].word)) length |= AdspRunCache::kStepKeepsProgram;
        }
    } else {
        *first = {&run_step<false>, ~0u, 0, 0};  // the bus's callback serves the word
    }
    first->length = std::uint16_t(length);
    first->checked = rc.check;
    return length;
}

// Makes the run `n` words from `first` (at rc.first_pc), with the stop after them, unless
// `to_step`: then the general step in the entry after them ends it itself.
ADSP_INLINE void set_run(AdspRunCache& rc, AdspRunEntry* first, std::uint32_t n, bool to_step) {
    rc.first = first;
    rc.words = n;
    rc.to_step = to_step;
    if (to_step) {
        rc.stop = nullptr;
    } else {
        rc.stop = first + n;
        rc.stop_kept = rc.stop->handler;
        rc.stop->handler = &adsp_run_stop;
    }
}
// Runs the run from `first` for one call of its handler; a taken jump may carry it on at its
// target, which moves the stop.
ADSP_INLINE void run_to(AdspCore* c, AdspRunCache& rc, AdspRunEntry* first, std::uint32_t n,
                        bool to_step) {
    rc.hops_left = rc.carry_on ? AdspRunCache::kMaxHops : 0;
    set_run(rc, first, n, to_step);
    first->handler(c, first);
    if (rc.stop) rc.stop->handler = rc.stop_kept;
}

}  // namespace

// Declared extern in the private header, so these definitions have external linkage.
constexpr std::array<AdspHandler, 2048> adsp_handler_table =
    make_table(std::make_index_sequence<2048>());
constexpr std::array<AdspRunHandler, 2048> adsp_run_handler_table =
    make_run_table<false>(std::make_index_sequence<2048>());
constexpr std::array<AdspRunHandler, 2048> adsp_run_plain_mode_table =
    make_run_table<true>(std::make_index_sequence<2048>());

namespace {

// A taken jump that leaves the run, with the record as the general step leaves it (the idle
// skip reads it), its target in m_pc.
[[gnu::noinline]] void jump_leave(AdspCore* c, const AdspRunEntry* entry, std::uint32_t w) {
    adsp_run_leave(c, entry);
    c->m_runs->left_by_jump = true;
    c->m_pc = (w >> 4) & 0x3FFF;
    adsp_idle_skip(c, w);
}

// A jump in a run: not taken it goes on to the next entry. Taken within the page, with no idle
// skip to take, while the run may hop on and the target's run is checked and neither the budget
// nor the loop end cuts it at once, the run goes on there; any other taken jump leaves it.
void run_jump(AdspCore* c, const AdspRunEntry* entry) {
    const std::uint32_t w = entry->word;
    if (!adsp_condition(c, w)) {
        adsp_run_next(c, entry);
        return;
    }
    AdspRunCache& rc = *c->m_runs;
    if (rc.hops_left != 0) {
        const std::int32_t k = std::int32_t(entry - rc.first);
        const std::uint32_t target = rc.first_pc + std::uint32_t(k + entry->hop);
        const std::int32_t left = rc.first_icount - k - 1;
        AdspRunEntry* const t = const_cast<AdspRunEntry*>(entry) + entry->hop;
        const std::uint32_t length = t->length;
        const std::uint32_t simple = length & AdspRunCache::kRunWords;
        const std::uint32_t n = std::min(simple, std::uint32_t(left));
        if (entry->hop != 0 && left > 0 && t->checked == rc.check && simple != 0 &&
            c->m_loop - target >= n) {
            if (rc.stop) rc.stop->handler = rc.stop_kept;
            rc.first_pc = target;
            rc.first_icount = left;
            rc.hops_left -= 1;
            set_run(rc, t, n,
                    (length & AdspRunCache::kEndsInStep) && n == simple && left > std::int32_t(n));
            t->handler(c, t);
            return;
        }
    }
    jump_leave(c, entry, w);
}

}  // namespace

AdspRunHandler adsp_run_handler_for(std::uint32_t word, bool plain_mode) {
    const std::uint32_t opcode = (word >> 16) & 0xFF;
    if (adsp_run_jump_family(opcode)) return &run_jump;
    // IDLE, a program-memory write, and moves from or to group 3.
    if ((opcode == 0x02 || opcode == 0x11) && (word & 0x8000)) return nullptr;
    if (opcode == 0x0D && (((word >> 8) & 3) == 3 || ((word >> 10) & 3) == 3)) return nullptr;
    const bool always = (word & 15) == 15;
    if (opcode == 0x0D && (word & 0xF00) == 0)
        return adsp_move_forms[(plain_mode ? 256 : 0) + (word & 0xFF)];
    if (opcode >= 0x0E && opcode <= 0x10)
        return adsp_shift_forms[(plain_mode ? 192 : 0) + (opcode - 0x0E) * 64 +
                                ((word >> 13) & 7) * 8 + (opcode == 0x0E && always ? 4 : 0) +
                                ((word >> 11) & 3)];
    if (opcode >= 0x20 && opcode <= 0x27)
        return adsp_compute_forms[(plain_mode ? 128 : 0) + ((word >> 13) & 0x3F) * 2 +
                                  (always ? 1 : 0)];
    if (adsp_load_family(opcode) || adsp_group3_load_family(opcode))
        return adsp_load_forms[(plain_mode ? 512 : 0) + (opcode - 0x30) * 16 + (word & 15)];
    if (adsp_compute_read_family(opcode) && !adsp_reg0_extends(word >> 4)) {
        static const std::array<AdspRunHandler, 2 * 64>* const families[3] = {
            &adsp_compute_read_forms_50, &adsp_compute_read_forms_60, &adsp_compute_read_forms_70};
        return (*families[(opcode >> 4) - 5])[(plain_mode ? 64 : 0) + ((word >> 13) & 0x3F)];
    }
    return (plain_mode ? adsp_run_plain_mode_table : adsp_run_handler_table)[(word >> 13) & 0x7FF];
}

void AdspRunCache::restart_checks() {
    for (auto& set : pages)
        for (AdspRunEntry* p : set)
            if (p)
                for (std::uint32_t k = 0; k <= AdspBus::kPageWords; ++k) p[k].checked = 0;
    check = 1;
}

void adsp_run_stop(AdspCore*, const AdspRunEntry*) {}

void adsp_run_leave(AdspCore* c, const AdspRunEntry* entry) {
    AdspRunCache& rc = *c->m_runs;
    const std::uint32_t pc = rc.first_pc + std::uint32_t(entry - rc.first);
    c->m_ppc = pc;
    // The loop end's step sets m_pc: a counted loop's here, before the word, any other's before
    // the handler.
    if (entry != rc.loop_entry)
        c->m_pc = pc + 1;
    else if (rc.counted_loop)
        counted_loop_step(c);
    c->m_icount = rc.first_icount - std::int32_t(pc - rc.first_pc);
    rc.left_icount = c->m_icount;
    rc.left = true;
}

void adsp_release_runs(AdspCore* c) {
    delete c->m_runs;
    c->m_runs = nullptr;
}

namespace {

// The interpreter loop from m_pc until the budget in m_icount is spent, at least one instruction;
// gives the cycles left. InBlocks: the block loop's fallback, which after its first instruction
// runs on only at words where the block loop would come back to it, sets m_jit_break to zero
// before each of those as the block loop does, and adds the instructions run to `*executed`.
template <bool InBlocks>
std::int32_t interpret_loop(AdspCore* c, std::uint64_t* executed) {
    AdspRunCache& rc = run_cache(c);
    rc.carry_on = !InBlocks;
    // The program may have been changed since the last call, and in the block loop, module
    // code or the block records since the last fallback.
    rc.recheck();
    const AdspBus* const bus = c->m_bus;
    std::uint32_t pc = c->m_pc;
    std::int32_t icount = c->m_icount;
    [[maybe_unused]] bool first_step = true;
    [[maybe_unused]] std::uint64_t count = 0;
    do {
        // MSTAT is the same for the whole run: no word of a run changes it.
        const bool plain_mode = (c->m_mstat & kAdspRunModeBits) == 0;
        AdspRunEntry* e = pc <= 0x3FFF ? page_entries(rc, pc, plain_mode) : nullptr;
        const std::uint32_t length = !e ? 0
                                     : e->checked == rc.check
                                         ? e->length
                                         : find_run<InBlocks>(c, rc, bus, pc, e, plain_mode);
        const std::uint32_t simple = length & AdspRunCache::kRunWords;
        if (simple == 0) {
            if (length & AdspRunCache::kEndsInStep) {
                if constexpr (InBlocks) {
                    if (!first_step && c->stop_on_missing) break;
                    c->m_jit_break = 0;
                    count += 1;
                }
                icount = general_step(c, pc, e->word, icount);
                pc = c->m_pc;
                if (!(length & AdspRunCache::kStepKeepsProgram)) rc.recheck();
            } else {
                // The block loop's own steps come next.
                if (InBlocks && !first_step) break;
                // No entry serves the word: fetched through the bus, whose callback sees the
                // record.
                c->m_pc = pc;
                c->m_icount = icount;
                icount = adsp_interpret_at(c, bus, pc);
                pc = c->m_pc;
                rc.recheck();
                if constexpr (InBlocks) count += 1;
            }
            if constexpr (InBlocks) first_step = false;
            continue;
        }
        if constexpr (InBlocks) {
            if (!first_step && c->stop_on_missing) break;
            first_step = false;
            c->m_jit_break = 0;
        }
        // At least one instruction, and none past the budget or the loop end (which runs after
        // its step).
        std::uint32_t n = simple;
        if (icount < std::int32_t(n)) n = std::uint32_t(std::max(icount, 1));
        const std::uint32_t to_loop = c->m_loop - pc;
        const std::int32_t start_icount = icount;
        rc.first = e;
        rc.first_pc = pc;
        rc.first_icount = icount;
        if (to_loop >= n) {
            // The general step that ends the run comes in the same call when the budget holds it.
            const bool to_step =
                (length & AdspRunCache::kEndsInStep) && n == simple && icount > std::int32_t(n);
            run_to(c, rc, e, n, to_step);
            if (!rc.left) {
                // A jump may have carried the run on elsewhere (never in the block loop).
                if (rc.to_step) {
                    pc = c->m_pc;
                    icount = c->m_icount;
                    if constexpr (InBlocks) count += n + 1;
                } else {
                    pc = rc.first_pc + rc.words;
                    icount = rc.first_icount - std::int32_t(rc.words);
                    c->m_ppc = pc - 1;
                    if constexpr (InBlocks) count += n;
                }
                continue;
            }
        } else {
            // A counted loop's step comes after each pass; any other loop end's step stands in
            // for its handler, which runs after it. A loop body from the run's first word runs
            // again here, pass after pass, while the budget holds a whole pass.
            AdspRunEntry* const at = e + to_loop;
            rc.loop_entry = at;
            rc.hops_left = 0;
            rc.counted_loop = (c->m_loop_cond & 15) == 14 && !uses_counter(at->word);
            const AdspRunHandler after = at[1].handler;
            at[1].handler = &adsp_run_stop;
            const std::int32_t pass = std::int32_t(to_loop) + 1;
            if (rc.counted_loop) {
                const std::uint32_t top = adsp_pc_top(c);
                c->m_pc = top;
                // The passes the budget holds, at least one, when the loop's top is the run's
                // first word.
                std::int32_t passes = top == pc ? std::max(icount / pass, 1) : 1;
                for (;;) {
                    e->handler(c, e);
                    if (rc.left) break;
                    icount -= pass;
                    if (c->m_cntr <= 1) {
                        adsp_loop_end_step(c, c->m_loop);
                        break;
                    }
                    c->m_cntr -= 1;
                    if (--passes == 0) break;
                    rc.first_icount = icount;
                }
            } else {
                rc.loop_handler = at->handler;
                at->handler = &loop_step;
                e->handler(c, e);
                if (!rc.left) {
                    icount -= pass;
                    while (c->m_pc == pc && icount >= pass) {
                        rc.first_icount = icount;
                        e->handler(c, e);
                        if (rc.left) break;
                        icount -= pass;
                    }
                }
                at->handler = rc.loop_handler;
            }
            at[1].handler = after;
            rc.loop_entry = nullptr;
            if (!rc.left) {
                c->m_ppc = pc + to_loop;
                pc = c->m_pc;
                if constexpr (InBlocks) count += std::uint64_t(start_icount - icount);
                continue;
            }
        }
        // A handler left the run for the board.
        rc.left = false;
        if (!rc.left_by_jump) rc.recheck();
        rc.left_by_jump = false;
        pc = c->m_pc;
        icount = c->m_icount - 1;
        if constexpr (InBlocks) count += std::uint64_t(start_icount - rc.left_icount + 1);
    } while (icount > 0);
    c->m_pc = pc;
    c->m_icount = icount;
    if constexpr (InBlocks) *executed += count;
    return icount;
}

}  // namespace

void adsp_interpret(AdspCore* c) {
    interpret_loop<false>(c, nullptr);
}

std::int32_t adsp_interpret_in_blocks(AdspCore* c) {
    return interpret_loop<true>(c, &c->m_interpreted_in_blocks);
}
