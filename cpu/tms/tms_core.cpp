// The core record's life cycle, the slice loop, reset, the interrupt lines and the hook filter.

#include "cpu/tms/tms_core.h"

#include "cpu/tms/tms_interpreter_private.h"
#include "cpu/tms/tms_ops.h"
#include "cpu/tms/tms_step_private.h"
#include "platform/platform.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

using namespace tms_reg;

// Leaves a core that only interprets: the block runner and the stop rule start off, no code buffer
// or decode cache exists yet, and `m_pc` stays 0 until reset() loads the vector. The bus pointer
// is kept, not owned.
TmsCore::TmsCore(TmsBus* bus, int chip, int reserved) {
    // -1 marks an empty hook slot, because 0 is a valid program address.
    std::fill(std::begin(hook_addr), std::end(hook_addr), -1);
    std::fill(std::begin(hook_kind), std::end(hook_kind), 0);
    natives_on = 1;
    natives_check = 0;
    std::fill(std::begin(gap0_), std::end(gap0_), 0);
    std::fill(std::begin(hook_filter), std::end(hook_filter), 0);
    blocks_on = 0;
    inline_on = 1;
    inline_option = 1;
    pretranslated_blocks = 0;
    pretranslate_ms = 0.0;
    publish_word_entries = 1;
    use_module = 1;
    module_bound = 0;
    module_bound_total = 0;
    interpret_missing = 0;
    stop_on_missing = 0;
    stopped = 0;
    stopped_pc = 0;
    coverage = TmsCoverage{};
    reference_image = nullptr;
    std::fill(std::begin(missing_pcs), std::end(missing_pcs), 0);
    missing_count = 0;
    runtime_missing = 0;
    module_contained = 0;
    analysis_on = 0;
    analysis = nullptr;
    pretranslate_on_hooks = 1;
    std::fill(std::begin(gap1_), std::end(gap1_), 0);
    decode_cache = nullptr;
    live_run = nullptr;
    trace_on = 0;
    std::fill(std::begin(trace_ring), std::end(trace_ring), 0);
    trace_count = 0;
    trace_last = 0;
    unimplemented_reported = 0;
    m_bus = bus;
    chip_type = chip;
    m_pc = 0;
    for (TmsRegister& r : m_r) r = TmsRegister{};
    bk_mask = 0;
    irq_lines = 0;
    delay_depth = 0;
    std::fill(std::begin(gap2_), std::end(gap2_), 0);
    m_delayed = 0;
    m_irq_pending = 0;
    idling = 0;
    m_icount = 0;
    reserved_value = reserved;
    std::fill(std::begin(gap3_), std::end(gap3_), 0);
    m_is_lopower = 0;
    for (auto& set : m_jit_ipage) std::fill(std::begin(set), std::end(set), nullptr);
    code_buffer = nullptr;
    code_used = 0;
    flush_request = 0;
    std::fill(std::begin(gap4_), std::end(gap4_), 0);
    hooks_changed = 0;
    std::fill(std::begin(m_jit_codepage), std::end(m_jit_codepage), 0);
    std::fill(std::begin(m_jit_pagegen), std::end(m_jit_pagegen), 0);
}

TmsCore::~TmsCore() {
    m_jit_wpage.release();
    word_entry.release();
    // `index_pages` lists the separately allocated index arrays, so they must be freed through it
    // before the list itself is released.
    for (std::uint32_t* page : index_pages) std::free(page);
    index_pages.release();
    m_jit_blocks.release();
    release_block_runner();
    extra_entries.release();
    tms_interp::release_decode_cache(this);
    // The bus belongs to the board.
}

// The return value can exceed `cycles`: if the last step of a 100-cycle slice leaves `m_icount` at
// -2, it returns 102.
int TmsCore::execute(int cycles) {
    m_icount = cycles;
    if (stopped) {
        m_icount = 0;
        return cycles;
    }
    // Flushing before the hook work below keeps blocks pre-translated there from being discarded
    // at once, since rebuild_hook_filter() raises both flags. Without a code buffer the request
    // stays pending.
    if (flush_request && code_buffer) flush_translations();
    if (hooks_changed) {
        hooks_changed = 0;
        if (interpret_missing) check_module_coverage();
        if (blocks_on && pretranslate_on_hooks) {
            const double t0 = platform::clock_ms();
            pretranslate_all();
            pretranslate_ms = platform::clock_ms() - t0;
        }
        if (analysis_on && code_buffer) run_code_analysis();
    }
    // Comes before the idle test so that an interrupt taken here can end the wait; otherwise the
    // whole slice is given up.
    tms::check_interrupts(this);
    if (idling) {
        m_icount = 0;
        return cycles;
    }

    std::uint32_t& st = tms::st(this);
    while (m_icount > 0) {
        // Fast path: plain interpretation, repeat wraps and hooks included, while no trace,
        // block runner, stop rule, LOPOWER or unpaged fetch can act. No handler changes the
        // three switches tested here; every other case sends the pass to the full loop body,
        // past its hook step when the fast path has taken that.
        bool hook_done = false;
        if (!trace_on && !blocks_on && !stop_on_missing && !m_is_lopower) {
            const tms_interp::RunEnd end = tms_interp::run_decoded(this);
            if (end == tms_interp::RunEnd::kSliceOver) return cycles - m_icount;
            // Remembers that the hook step for this `m_pc` is done, since repeating it below would
            // run the hook twice.
            hook_done = end == tms_interp::RunEnd::kAfterHook;
        }
        if (!hook_done) {
            // The repeat wrap is due once `m_pc` has passed the last repeated word: with RE at
            // 0x120 it happens at 0x121. It precedes the hook test, so a hook at 0x121 does not
            // fire between passes.
            if ((st & tms::ST_RM) && m_pc == static_cast<std::uint32_t>(m_r[RE].mantissa) + 1) {
                tms_detail::end_repeat_pass(this);
                continue;
            }
            // The filter sees only the low 12 bits, so a hook at 0x1234 also sends 0x5234 to
            // run_hook(). A false result lets the instruction run normally.
            if (hook_filter[m_pc & 0xFFF] && tms_detail::run_hook(this)) continue;
        }
        if (trace_on) {
            // Only breaks in sequence are recorded, source in the high half and destination in the
            // low half. The count keeps rising while the mask wraps the ring, so entry 8192
            // overwrites slot 0.
            if (m_pc != trace_last + 1) {
                trace_ring[trace_count & 0x1FFF] = (std::uint64_t{trace_last} << 32) | m_pc;
                ++trace_count;
            }
            trace_last = m_pc;
            if (on_trace) on_trace();
        } else if (blocks_on && m_pc <= 0xFFFFFF && !m_is_lopower) {
            if (run_block_pass()) continue;
        }
        // Reached when no block served this address, or none was tried. `stopped` stays set across
        // reset(), so later slices return at once without running anything.
        if (stop_on_missing) {
            stopped_pc = m_pc;
            stopped = 1;
            m_icount = 0;
            return cycles;
        }
        tms_detail::fetch_and_run(this);
    }
    return cycles - m_icount;
}

void TmsCore::reset() {
    m_pc = tms::load_word(this, 0);
    m_r[IE].mantissa = 0;
    m_r[ST].mantissa = 0;
    m_r[IOF].mantissa = 0;
    m_r[IF].mantissa = static_cast<std::int32_t>(irq_lines & 0xFu);
    m_is_lopower = 0;
    m_irq_pending = 0;
    idling = 0;
    m_delayed = 0;
    // The flush waits for the next execute(), before any block runs.
    flush_request = 1;
}

void TmsCore::set_irq_line(int line, int state) {
    const std::uint16_t mask = static_cast<std::uint16_t>(1u << (line & 15));
    if (state == 1) {
        tms::ru(this, IF) |= mask;
        irq_lines |= mask;
    } else {
        // Releasing a line clears only its level here; whether the IF bit changes is left to
        // refresh_external_flags().
        irq_lines &= static_cast<std::uint16_t>(~mask);
    }
    tms::refresh_external_flags(this);
}

void TmsCore::check_interrupts() {
    tms::check_interrupts(this);
}
void TmsCore::take_trap(int vector) {
    tms::take_trap(this, vector);
}
void TmsCore::update_special(int reg) {
    tms::update_special(this, reg);
}
void TmsCore::step_one() {
    tms::step_one(this);
}

void TmsCore::run_delay_slots(int target) {
    tms::run_delay_slots(this, target != -1, static_cast<std::uint32_t>(target));
}

void TmsCore::dump_jump_trace(unsigned n) {
    tms::dump_jump_trace(this, n);
}

void TmsCore::report_unimplemented(TmsCore* core, std::uint32_t word) {
    tms::report_unimplemented(core, word);
}

// The filter is rebuilt from all slots because several hooks can share one entry; clearing a
// single removed hook's byte could silence another. The old filter is saved so refilter_hooks()
// can tell which entries changed.
void TmsCore::rebuild_hook_filter() {
    std::uint8_t before[sizeof hook_filter];
    std::memcpy(before, hook_filter, sizeof hook_filter);
    std::fill(std::begin(hook_filter), std::end(hook_filter), 0);
    for (std::int32_t a : hook_addr) {
        if (a != -1) hook_filter[a & 0xFFF] = 1;
    }
    tms_interp::refilter_hooks(this, before);
    hooks_changed = 1;
    flush_request = 1;
}

std::string tms_layout_text() {
    return layout::text(kTmsLayoutFields);
}

std::uint32_t tms_layout_fingerprint() {
    return layout::fingerprint(kTmsLayoutFields, sizeof(TmsCore));
}

void TmsCore::note_pages_written(std::uint32_t first_page, std::uint32_t count) {
    // Pages beyond the 4096-page address space are ignored: `first_page` 4094 with `count` 4 marks
    // only 4094 and 4095.
    for (std::uint32_t p = first_page; p < first_page + count && p < 4096; ++p)
        tms::note_store(this, p);
}
