/*
 * Runs an emulated DSP core for a given number of cycles, by single steps, by the interpreter or
 * through records that tie a short run of program words to ready code. The block path looks the
 * program counter up in two index tables, makes a record on first use, compares it with program
 * memory before running it, and falls back to the interpreter where there is no code. Records,
 * index tables and the buffer's fill level depend on each other, so adsp_flush_translations clears
 * them together.
 */
#include "sound/adsp_core.h"

#include "platform/platform.h"
#include "sound/adsp_interpreter_private.h"
#include "sound/adsp_ops.h"

#include <algorithm>
#include <atomic>
#include <memory>

namespace {

// The code buffer and the room kept free for the code of one block.
constexpr std::size_t kCodeBufferBytes = 0x800000;
constexpr std::size_t kCodeReserveBytes = 10304;
// Marks an index slot for which no record could be made, as distinct from 0, which means that none
// has been made yet.
constexpr std::uint32_t kNoRecord = 0xFFFFFFFF;
constexpr std::size_t kAddresses = 16384;

// Null when no translator is installed. The release store and acquire load let a thread that sees
// the pointer also see the translator's finished contents.
std::atomic<const AdspRuntimeTranslator*> g_translator{nullptr};

// A record's words against program memory as it is now. Records are short (32 words at most,
// one for those the interpreter runs), so the compare is a loop here rather than a library call.
inline bool same_words(const AdspJitBlock& b) {
    std::uint32_t differ = 0;
    for (std::uint32_t k = 0; k < b.words; ++k) differ |= b.word_copy[k] ^ b.live_words[k];
    return differ == 0;
}

void adsp_create_tables(AdspCore* c) {
    for (std::uint32_t a = 0; a < 256; ++a) {
        const bool az = a & kAdspAZ, an = a & kAdspAN, av = a & kAdspAV, ac = a & kAdspAC;
        const bool as = a & kAdspAS, mv = a & kAdspMV;
        // Overflow inverts the sign of a subtraction's result, so signed less-than is the two
        // flags being unequal. In the row below, each odd code up to 13 negates the code before
        // it, 14 is always false and 15 always true.
        const bool lt = an != av;
        const bool row[16] = {az, !az, !(lt || az), lt || az, lt, !lt, av,    !av,
                              ac, !ac, as,          !as,      mv, !mv, false, true};
        for (int code = 0; code < 16; ++code) c->m_condition_table[code][a] = row[code];
    }
    // The mask clears the bits below the first power of two that is at least l: 5 and 8 both give
    // k = 3 and 0x3FF8. Lengths 0 and 1 keep all 14 bits, those above 8192 none.
    for (std::uint32_t l = 0; l < kAddresses; ++l) {
        std::uint32_t mask;
        if (l <= 1) {
            mask = 0x3FFF;
        } else if (l > 8192) {
            mask = 0;
        } else {
            std::uint32_t k = 0;
            while ((1u << k) < l) ++k;
            mask = 0x3FFF & ~((1u << k) - 1);
        }
        c->m_mask_table[l] = std::uint16_t(mask);
    }
    // Mirrors the 14 address bits: 0x0001 becomes 0x2000 and 0x0003 becomes 0x3000.
    for (std::uint32_t a = 0; a < kAddresses; ++a) {
        std::uint32_t r = 0;
        for (int b = 0; b < 14; ++b)
            if (a & (1u << b)) r |= 1u << (13 - b);
        c->m_reverse_table[a] = std::uint16_t(r);
    }
}

// Fills tables that lead from an operand number straight to its register. The pointers lead into
// this core's own m_core, so a plain copy of the tables into another core would still reach the
// registers of this one.
void adsp_point_selectors(AdspCore* c) {
    AdspComputeRegs& r = c->m_core;
    std::uint16_t* const common[6] = {&r.ar, &r.mr[0], &r.mr[1], &r.mr[2], &r.sr[0], &r.sr[1]};
    std::uint16_t* const alu_x[2] = {&r.ax0, &r.ax1};
    std::uint16_t* const mac_x[2] = {&r.mx0, &r.mx1};
    std::uint16_t* const shift_x[2] = {&r.si, &r.si};
    for (int i = 0; i < 2; ++i) {
        c->m_alu_x[i] = alu_x[i];
        c->m_mac_x[i] = mac_x[i];
        c->m_shift_x[i] = shift_x[i];
    }
    for (int i = 0; i < 6; ++i)
        c->m_alu_x[2 + i] = c->m_mac_x[2 + i] = c->m_shift_x[2 + i] = common[i];
    // Entry 3 serves as a constant 0 operand, which is why reset clears the zero field of both
    // register sets.
    std::uint16_t* const alu_y[4] = {&r.ay0, &r.ay1, &r.af, &r.zero};
    std::uint16_t* const mac_y[4] = {&r.my0, &r.my1, &r.mf, &r.zero};
    for (int i = 0; i < 4; ++i) {
        c->m_alu_y[i] = alu_y[i];
        c->m_mac_y[i] = mac_y[i];
    }
    std::uint16_t* const reg0[16] = {&r.ax0,   &r.ax1,   &r.mx0,   &r.mx1,  &r.ay0, &r.ay1,
                                     &r.my0,   &r.my1,   &r.si,    &r.se,   &r.ar,  &r.mr[0],
                                     &r.mr[1], &r.mr[2], &r.sr[0], &r.sr[1]};
    for (int i = 0; i < 16; ++i) c->m_reg0[i] = reg0[i];
}

}  // namespace

// The bus is kept but not owned, so it must outlive its use by the core. The chip type sets how
// many imask bits can be written: four for type 0, ten from type 5 up, six between.
AdspCore::AdspCore(AdspBus* bus, std::uint32_t chip_type) : m_chip_type(chip_type), m_bus(bus) {
    m_mstat_write_mask = chip_type == 0 ? 0x0F : 0x7F;
    m_imask_write_mask = chip_type == 0 ? 0x0F : chip_type >= 5 ? 0x3FF : 0x3F;
    adsp_create_tables(this);
    adsp_point_selectors(this);
}

AdspCore::~AdspCore() {
    m_jit_blocks.release();
    m_jit_index0.release();
    m_jit_index1.release();
    m_jit_loopend.release();
    saved_blocks.release();
    adsp_release_runs(this);
    delete m_code_buffer;
}

void AdspCore::reset() {
    m_core.zero = 0;
    m_alt_core.zero = 0;
    m_jit_break = 1;
    // Rewriting L and I recomputes every base mask and base.
    for (std::uint32_t k = 0; k < 4; ++k) {
        adsp_write_reg1(this, 8 + k, m_i.l[k]);
        adsp_write_reg1(this, k, m_i.i[k]);
    }
    for (std::uint32_t k = 0; k < 4; ++k) {
        adsp_write_reg2(this, 8 + k, m_i.l[4 + k]);
        adsp_write_reg2(this, k, m_i.i[4 + k]);
    }
    if (m_chip_type == 5) m_overlay[0] = m_overlay[1] = 0;
    m_loop = 0xFFFF;
    m_loop_cond = 0;
    m_astat_keep = 0xFFFFFFF0u;
    m_sstat = 0x55;
    m_mstat = 0;
    m_idle = 0;
    m_pc = m_ppc = m_chip_type == 0 ? 4 : 0;
    adsp_update_mstat(this);
    m_pc_sp = m_cntr_sp = m_stat_sp = m_loop_sp = 0;
    m_fo = m_fi = m_fl0 = m_fl1 = m_fl2 = 0;
    m_imask = 0;
    // The line levels are forgotten along with the latches, so a line still held high latches
    // again at the next set_irq_line call that reports it high.
    std::memset(m_irq_state, 0, sizeof(m_irq_state));
    std::memset(m_irq_latch, 0, sizeof(m_irq_latch));
}

void AdspCore::set_irq_line(int line, int state) {
    if (line < 0 || line >= 10) return;
    // Only a change from low to high sets the latch. Repeating a high state adds nothing, and
    // dropping the line leaves an earlier latch in place.
    if (state && !m_irq_state[line]) m_irq_latch[line] = 1;
    m_irq_state[line] = std::uint8_t(state != 0);
}

void AdspCore::load_boot_page(const std::uint8_t* page, std::uint32_t* destination) {
    // A count byte above 127 would describe more words than the page and internal memory hold.
    std::uint32_t count = 8 * (std::uint32_t(page[3]) + 1);
    if (count > 1024) count = 1024;
    // Each word takes four bytes, high byte first, and the fourth is not part of it: 12 34 56
    // gives 0x123456. The first word's fourth byte is the count, where 0 means 8 words and 127
    // means 1024.
    for (std::uint32_t i = 0; i < count; ++i)
        destination[i] = std::uint32_t(page[4 * i]) << 16 | std::uint32_t(page[4 * i + 1]) << 8 |
                         page[4 * i + 2];
}

// Returns the cycles used, which is more than requested if the last step takes m_icount below
// zero.
int AdspCore::execute(int cycles) {
    m_icount = cycles;
    adsp_check_interrupts(this);
    m_idle_end = -1;
    if (profile) {
        do {
            adsp_step_one(this);
        } while (m_icount > 0);
    } else if (!blocks_on) {
        adsp_interpret(this);
    } else {
        adsp_run_blocks(this);
    }
    return cycles - m_icount;
}

// Saving comes first because the records are gone afterwards. The loop-end marks survive, so
// records made later still see the loops found so far.
void adsp_flush_translations(AdspCore* c) {
    if (c->keep_blocks) save_sound_blocks(c);
    c->m_jit_index0.assign_zero(kAddresses);
    c->m_jit_index1.assign_zero(kAddresses);
    c->m_jit_blocks.clear();
    // Record 0 is a dummy, which frees index 0 to mean that an address has no record.
    c->m_jit_blocks.push_back(AdspJitBlock{});
    c->m_code_used = 0;
}

bool adsp_ensure_code_buffer(AdspCore* c) {
    if (c->m_code_buffer) return true;
    // Read and write only: the records hold no code of their own. A run-time translator that
    // writes code makes the buffer executable when it does.
    auto memory = std::make_unique<platform::ExecutableMemory>();
    std::string error;
    if (!memory->allocate(kCodeBufferBytes, &error)) {
        c->blocks_on = 0;
        return false;
    }
    c->m_code_buffer = memory.release();
    c->m_jit_loopend.assign_zero(kAddresses);
    adsp_flush_translations(c);
    return true;
}

// Returns the index of a new record for the words at pc, or kNoRecord when the buffer or the
// memory page is absent. With modules in use it tries a block that matches exactly, then a larger
// one containing these words; after that come the run-time translator and finally a record without
// code.
std::uint32_t adsp_translate_block(AdspCore* c, std::uint32_t pc, bool one_word) {
    if (!adsp_ensure_code_buffer(c)) return kNoRecord;
    if (c->m_code_used + kCodeReserveBytes > kCodeBufferBytes) adsp_flush_translations(c);

    pc &= 0x3FFF;
    const std::uint32_t* page = c->m_bus->pm_pages[pc >> 8];
    if (!page) return kNoRecord;

    AdspJitBlock block{};
    block.start = std::uint16_t(pc);
    block.live_words = page + (pc & 0xFF);
    // The pointer is looked up for one 256-word page, so a block must stop at the page end: from
    // pc 0x10F8 at most 8 words are taken.
    const std::uint32_t limit = one_word ? 1 : std::min<std::uint32_t>(32, 256 - (pc & 0xFF));
    bool new_mark = false;
    std::uint32_t words = 0;
    while (words < limit) {
        const std::uint32_t w = block.live_words[words];
        block.word_copy[words++] = w;
        if (const std::uint32_t op = (w >> 16) & 0xFF; op >= 0x14 && op <= 0x17) {
            // These opcodes hold the loop's end address in bits 4 to 17, so the word 0x15123E
            // marks address 0x1123.
            std::uint8_t& mark = c->m_jit_loopend[(w >> 4) & 0x3FFF];
            if (!mark) {
                mark = 1;
                new_mark = true;
            }
        }
        if (adsp_ends_block(w)) break;
    }
    block.words = std::uint16_t(words);
    // Every block is made again so that its mask sees the new loop end.
    if (new_mark && c->m_jit_blocks.size() > 1) adsp_flush_translations(c);
    // Needs the finished scan, because a loop instruction can mark an address inside this very
    // block.
    for (std::uint32_t j = 0; j < words; ++j)
        if (c->m_jit_loopend[(pc + j) & 0x3FFF]) block.loopend_mask |= 1u << j;

    if (c->use_module) {
        if (AdspBlockEntry entry = find_sound_block(c, block)) {
            block.entry = entry;
            c->m_jit_blocks.push_back(block);
            c->m_blocks_made += 1;
            c->m_exact_bindings += 1;
            return std::uint32_t(c->m_jit_blocks.size() - 1);
        }
        std::uint32_t first = 0, end = 0;
        if (const AdspModuleBlock* m = find_sound_block_containing(c, block, &first, &end)) {
            block.range_entry = m->range_entry;
            block.first = std::uint8_t(first);
            block.end = std::uint8_t(end);
            // Shortens the record to the part the range entry runs, so that the later memory
            // compare and cycle check use that length.
            block.words = std::uint16_t(end - first);
            c->m_jit_blocks.push_back(block);
            c->m_blocks_made += 1;
            c->m_contained_bindings += 1;
            return std::uint32_t(c->m_jit_blocks.size() - 1);
        }
        if (sound_tables()) {
            c->m_module_misses += 1;
            if (c->miss_list) {
                // The top bit tells one-word requests apart: pc 0x0123 is then listed as
                // 0x80000123.
                c->miss_list->push_back(pc | (one_word ? 0x80000000u : 0));
                c->miss_list->push_back(words);
                c->miss_list->push_back(block.loopend_mask);
                c->miss_list->push_back(block.word_copy[0]);
            }
        }
    }
    if (!c->interpret_missing) {
        if (const AdspRuntimeTranslator* t = g_translator.load(std::memory_order_acquire)) {
            c->m_blocks_made += 1;
            return t->translate(c, block, one_word);
        }
    }
    // No module block: a no-code record, which the block loop hands to the interpreter.
    block.words = 1;
    block.loopend_mask &= 1;
    c->m_jit_blocks.push_back(block);
    c->m_blocks_made += 1;
    return std::uint32_t(c->m_jit_blocks.size() - 1);
}

// The pointer is not owned, so the translator must stay alive while installed. Installing one does
// not replace records already made.
void set_adsp_runtime_translator(const AdspRuntimeTranslator* translator) {
    g_translator.store(translator, std::memory_order_release);
}

void adsp_run_blocks(AdspCore* c) {
    // The counter moves only with keep_blocks on and a buffer present, so recorded blocks are
    // revisited on every 256th such call.
    if (c->keep_blocks && c->m_code_buffer && ++c->m_keep_counter >= 256) {
        c->m_keep_counter = 0;
        retranslate_recorded_blocks(c, false);
    }
    // A stopped core uses up its whole slice, so execute reports all cycles as spent.
    if (c->stopped) {
        c->m_icount = 0;
        return;
    }
    for (;;) {
        const std::uint32_t pc = c->m_pc;
        bool run = false;
        if (pc <= 0x3FFF) {
            // On failure m_icount keeps its value and blocks_on is now 0, so the next execute call
            // takes the interpreter.
            if (!c->m_code_buffer && !adsp_ensure_code_buffer(c)) return;
            std::uint32_t* slot = &c->m_jit_index0[pc];
            if (*slot == 0) *slot = adsp_translate_block(c, pc, false);
            if (*slot != kNoRecord) {
                // With fewer cycles left than the block has words, a one-word record from the
                // second index runs instead: 3 cycles left and 8 words takes this path. It keeps a
                // long block from running far past the slice.
                if (c->m_icount < std::int32_t(c->m_jit_blocks[*slot].words)) {
                    slot = &c->m_jit_index1[pc];
                    if (*slot == 0) *slot = adsp_translate_block(c, pc, true);
                }
                if (*slot != kNoRecord) {
                    // Taken after the translate calls, because they can add or clear records.
                    const AdspJitBlock& b = c->m_jit_blocks[*slot];
                    // Program memory has changed since the record was made. Clearing the slot
                    // makes the next pass build a record from the current words.
                    if (!same_words(b)) {
                        *slot = 0;
                        continue;
                    }
                    c->m_jit_break = 0;
                    if (b.range_entry) {
                        b.range_entry(c, b.first, b.end);
                        run = true;
                    } else if (b.entry) {
                        b.entry(c);
                        run = true;
                    }
                }
            }
        }
        if (run) {
            if (c->m_icount < 1) return;
            continue;
        }
        // Notes where code was lacking and holds the core there, since later calls see the stopped
        // flag and return at once.
        if (c->stop_on_missing) {
            c->stopped_pc = c->m_pc;
            c->stopped = 1;
            c->m_icount = 0;
            return;
        }
        // Code without module blocks runs on in the interpreter for as long as the steps above
        // would come back to this fallback.
        if (adsp_interpret_in_blocks(c) <= 0) return;
    }
}
