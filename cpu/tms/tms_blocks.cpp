// The block path of the slice loop: lookup, validation, running and chaining of block records,
// the flush, pre-translation, the block scanner and the instruction classes.
//
// A record binds an address to a whole module block (run through its entry), to part of one
// (run through its range entry) or to nothing (a no-code record: the slice loop interprets or
// stops). Records are validated before every run: by comparing the page's write generation
// with the one stored at the last validation, and, when they differ or the block is one that is
// always compared (outside program RAM, split across pages, no-code), by comparing the words.
//
// The run-time translator is not part of the core library: it installs itself through
// set_tms_runtime_translator. Without one, a block that no module provides gets a no-code record
// (outside pre-translation), so a core used without a module interprets that code. The coverage
// check is in tms_coverage.cpp; the records and executed-word marks the run-time code analysis
// reads are kept (tms_blocks_private.h).

#include "cpu/tms/tms_blocks.h"

#include "cpu/tms/tms_blocks_private.h"
#include "cpu/tms/tms_ops.h"
#include "platform/platform.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

using namespace tms_blocks;
using tms_reg::RE;
using tms_reg::ST;

namespace {

// Installed before any core runs and never changed while one does; atomic so that a core on
// another thread sees the registry's lookups.
std::atomic<const TmsModuleSource*> g_source{nullptr};
std::atomic<const TmsRuntimeTranslator*> g_translator{nullptr};

ModuleBlockTable* first_table() {
    const TmsModuleSource* source = g_source.load(std::memory_order_acquire);
    return source ? source->first_table() : nullptr;
}

bool is_hook_address(const TmsCore& c, std::uint32_t a) {
    if (!c.hook_filter[a & 0xFFF]) return false;
    for (std::int32_t h : c.hook_addr) {
        if (static_cast<std::uint32_t>(h) == a) return true;
    }
    return false;
}

// A module block's slot pair is shared by every core that binds the module (the game's board
// and the interpolation's twin board run on two threads), so the host writes slots as relaxed
// atomics and never trusts what it finds there: each core's page generations count on their
// own, so two cores can reach the same value for pages that hold different words. Validation
// compares the generation a record keeps for its own core (JitBlock::own_generation).
void store_slot(std::int32_t* slot, std::int32_t value) {
    std::atomic_ref<std::int32_t>(*slot).store(value, std::memory_order_relaxed);
}

std::uint32_t peek_index(const TmsCore& c, std::uint32_t pc, int set) {
    const std::uint32_t* page = c.m_jit_ipage[set][(pc >> 12) & 0xFFF];
    return page ? page[pc & 0xFFF] : 0;
}

static_assert(kProgramWords % TmsBus::kPageWords == 0 && kProgramWords / TmsBus::kPageWords <= 32,
              "one bit of TmsAnalysisState::word_entry_pages per page of program RAM");

bool word_entry_page_written(const TmsCore& c, std::uint32_t pc) {
    return c.analysis && (c.analysis->word_entry_pages >> (pc >> 12) & 1u);
}

/// Writes `value` into `word_entry[pc]`, filling its page with the exit sequence first when the
/// page's entries are not written yet.
void write_word_entry(TmsCore& c, std::uint32_t pc, const void* value) {
    const std::uint32_t page = pc >> 12;
    if (!word_entry_page_written(c, pc)) {
        const void** first = c.word_entry.data() + (page << 12);
        std::fill(first, first + TmsBus::kPageWords, static_cast<const void*>(c.code_buffer));
        c.analysis->word_entry_pages |= 1u << page;
    }
    c.word_entry[pc] = value;
}

/// Creates the code buffer (with the flush that prepares it); false when none can be had.
bool ensure_code_buffer(TmsCore& c) {
    if (c.code_buffer) return true;
    auto state = std::make_unique<TmsAnalysisState>();
    std::string error;
    // Read and write only while the buffer holds generation slots and the exit sequence; it
    // becomes executable when a run-time translator is first handed a block to write code for.
    if (!state->code_memory.allocate(kCodeBufferBytes, &error)) return false;
    c.code_buffer = state->code_memory.data();
    c.analysis = state.release();
    c.flush_translations();
    return true;
}

/// Makes the code buffer executable for the code a run-time translator writes; false when the
/// system refuses.
bool make_code_executable(TmsCore& c) {
    if (c.analysis->code_executable) return true;
    std::string error;
    if (!c.analysis->code_memory.protect(platform::ExecutableMemory::Access::ReadWriteExecute,
                                         &error)) {
        return false;
    }
    c.analysis->code_executable = true;
    return true;
}

std::uint32_t append_record(TmsCore& c, const JitBlock& rec) {
    c.m_jit_blocks.push_back(rec);
    return static_cast<std::uint32_t>(c.m_jit_blocks.size() - 1);
}

/// A fresh 4-byte generation slot in the code buffer, for records that do not use a module
/// block's slot.
std::int32_t* fresh_generation_slot(TmsCore& c) {
    auto* slot = reinterpret_cast<std::int32_t*>(code_write_view(c, c.code_buffer + c.code_used));
    *slot = 0;
    return slot;
}

/// A record with nothing to run: the slice loop falls back at every visit.
std::uint32_t make_no_code_record(TmsCore& c, JitBlock& rec) {
    rec.words = 1;
    rec.last = 0;
    rec.check_words = 1;
    rec.check_paged = 0;
    rec.no_code = 1;
    rec.generation = fresh_generation_slot(c);
    c.code_used += 4;
    return append_record(c, rec);
}

bool words_match(const TmsCore& c, const JitBlock& rec) {
    if (rec.check_paged) {
        const TmsBus* bus = c.m_bus;
        for (std::uint32_t i = 0; i < rec.words; ++i) {
            const std::uint32_t a = (rec.start + i) & 0xFFFFFF;
            const std::uint32_t* page = bus->read_page[a >> 12];
            if (!page || page[a & 0xFFF] != rec.copy[i]) return false;
        }
        return true;
    }
    return std::memcmp(rec.copy, rec.memory, rec.words * sizeof(std::uint32_t)) == 0;
}

/// The slow half of validation: the words are compared, and a record found equal is
/// re-armed with the page's generation.
[[gnu::noinline]] bool validate_by_words(TmsCore& c, JitBlock& rec) {
    if (!words_match(c, rec)) return false;
    if (rec.check_words) return true;
    const std::uint32_t page = rec.start >> 12;
    if (!c.m_jit_codepage[page]) {
        // From now on stores into the page advance its generation, also those of module code,
        // which finds no fast write page there any more.
        c.m_jit_codepage[page] = 1;
        if (page < c.m_jit_wpage.size()) c.m_jit_wpage[page] = nullptr;
        if (c.m_jit_pagegen[page] == 0) c.m_jit_pagegen[page] = 1;
    }
    rec.own_generation = c.m_jit_pagegen[page];
    store_slot(rec.generation, rec.own_generation);
    return true;
}

/// Validation before a run: true when the record still matches memory. The common case is one
/// comparison of the stored generation with the page's.
[[gnu::always_inline]] inline bool validate(TmsCore& c, JitBlock& rec) {
    if (!rec.check_words) {
        const std::int32_t g = rec.own_generation;
        if (g != 0 && g == c.m_jit_pagegen[rec.start >> 12]) return true;
    }
    return validate_by_words(c, rec);
}

void mark_executed(TmsCore& c, const JitBlock& rec) {
    if (rec.start >= kProgramWords || !c.analysis) return;
    std::vector<std::uint8_t>& marks = c.analysis->executed_words;
    if (marks.empty()) marks.assign(kProgramWords, 0);
    const std::uint32_t end = std::min<std::uint32_t>(rec.start + rec.words, kProgramWords);
    std::fill(marks.begin() + rec.start, marks.begin() + end, 1);
}

[[gnu::always_inline]] inline void run_record(TmsCore& c, const JitBlock& rec) {
    if (c.analysis_on) [[unlikely]]
        mark_executed(c, rec);
    if (rec.module_entry) {
        JitBlock::ModuleEntryFn fn = rec.module_entry;
        // An entry returns the next entry as an untyped data pointer; its bits are the function's
        // address (a cast from a pointer to const data to a function pointer is not portable).
        while (fn) fn = std::bit_cast<JitBlock::ModuleEntryFn>(fn(&c));
    } else if (rec.range_entry) {
        rec.range_entry(&c, rec.first, rec.end);
    } else {
        rec.code(&c);
    }
}

/// Stores a fresh record for `pc` into its slot of `set` (looked up again afterwards: a flush
/// inside translate_block frees the index arrays).
std::uint32_t translate_into_slot(TmsCore& c, std::uint32_t pc, int set) {
    const std::uint32_t index = translate_block(c, pc, false, set == 1);
    *block_index_slot(c, pc, set) = index;
    return index;
}

}  // namespace

void set_tms_module_source(const TmsModuleSource* source) {
    g_source.store(source, std::memory_order_release);
}
const TmsModuleSource* tms_module_source() {
    return g_source.load(std::memory_order_acquire);
}
void set_tms_runtime_translator(const TmsRuntimeTranslator* translator) {
    g_translator.store(translator, std::memory_order_release);
}
std::uint8_t* code_write_view(const TmsCore& c, const std::uint8_t* at) {
    const platform::ExecutableMemory& memory = c.analysis->code_memory;
    return memory.writable() + (at - memory.data());
}
bool tms_module_registered() {
    return first_table() != nullptr;
}

// ---------------------------------------------------------------------------------------------
// Instruction classes

bool is_delayed_branch(std::uint32_t word) {
    const TmsHandler h = op_table[word >> 21];
    return h == &tms::brd_imm || h == &tms::brcd_reg || h == &tms::brcd_imm ||
           h == &tms::dbcd_reg || h == &tms::dbcd_imm;
}

const char* module_block_fault(const TmsModuleBlock& b) {
    if (b.words < 1 || b.words > kMaxBlockWords) return "a record holds 1 to 24 words";
    if (b.delay_index != -1 && (b.delay_index < 0 || b.delay_index + 3 >= b.words)) {
        return "the delayed branch and its three slots do not lie inside the block";
    }
    if (!b.expected) return "no expected words";
    if (!b.entry) return "no entry";
    if (!b.slot) return "no slot pair";
    return nullptr;
}

int classify_op(std::uint32_t w) {
    if (w >= 0x80000000u) return kMemory;  // parallel instructions
    if (w >= 0x60000000u) return kFlow;
    const std::uint32_t opcode = w >> 23;
    if (opcode == 0x0C || opcode == 0x21 || opcode == 0x27) return kFlow;  // IDLE, LOPOWER, RPTS
    if (((w >> 16) & 0x1F) >= 0x13) return kEndsBlock;  // writes BK, SP, ST, IE, IF, IOF, RS..
    const TmsHandler h = op_table[w >> 21];
    if (h == &tms::illegal || h == &TmsCore::report_unimplemented) return kEndsBlock;
    const std::uint32_t g = (w >> 21) & 3;
    const bool memory_form = g == 1 || g == 2;
    if (w < 0x20000000u) {
        if (opcode >= 0x36) return kEndsBlock;
        switch (opcode) {
            case 0x0F:
            case 0x11:  // LDFI, LDII
            case 0x1C:
            case 0x1D:
            case 0x1E:
            case 0x1F:  // POP, POPF, PUSH, PUSHF
            case 0x23:
            case 0x24:
            case 0x25:
            case 0x26:  // ROL, ROLC, ROR, RORC
            case 0x28:
            case 0x29:
            case 0x2A:
            case 0x2B:  // STF, STFI, STI, STII
            case 0x2C:  // SIGI
                return kMemory;
            default:
                return memory_form ? kMemory : kRegisterOnly;
        }
    }
    if (w < 0x40000000u) {
        if (w >= 0x28800000u) return kEndsBlock;
        return g != 0 ? kMemory : kRegisterOnly;  // the three-operand type field
    }
    return memory_form ? kMemory : kRegisterOnly;  // conditional loads
}

// ---------------------------------------------------------------------------------------------
// Scanner, records, indexes

bool scan_block(TmsCore& c, std::uint32_t pc, bool pretranslate, bool single, JitBlock& rec,
                std::int32_t& count, std::int32_t& delay_index, bool& slot_ends_block) {
    pc &= 0xFFFFFF;
    const TmsBus* bus = c.m_bus;
    const std::uint32_t* page = bus->read_page[pc >> 12];
    count = 0;
    delay_index = -1;
    slot_ends_block = false;
    if (!page) return false;
    rec.memory = page + (pc & 0xFFF);
    rec.start = pc;
    const int left_in_page = static_cast<int>(TmsBus::kPageWords - (pc & 0xFFF));
    const int limit = std::min(single ? 1 : kMaxBlockWords, left_in_page);
    const bool stop_at_re = !pretranslate && !single && (tms::st(&c) & tms::ST_RM);
    const std::uint32_t re = tms::ru(&c, RE);

    while (count < limit) {
        const std::uint32_t a = pc + static_cast<std::uint32_t>(count);
        if (count > 0 && is_hook_address(c, a)) break;
        const std::uint32_t word = rec.memory[count];
        rec.copy[count] = word;
        const int cls = classify_op(word);
        if (cls == kFlow && is_delayed_branch(word)) {
            if (count > 0 && count + 4 > kMaxBlockWords) break;  // left to the next block
            bool usable = true;
            for (int k = 1; k <= 3; ++k) {
                const std::uint32_t s = (a + k) & 0xFFFFFF;
                const std::uint32_t* slot_page = bus->read_page[s >> 12];
                if (!slot_page) {
                    usable = false;
                    break;
                }
                const std::uint32_t slot_word = slot_page[s & 0xFFF];
                rec.copy[count + k] = slot_word;
                const int slot_class = classify_op(slot_word);
                if (slot_class == kFlow) {
                    usable = false;
                    break;
                }
                if (slot_class == kEndsBlock) slot_ends_block = true;
            }
            if (!usable) {
                slot_ends_block = false;
                for (int k = count + 1; k < kMaxBlockWords && k <= count + 3; ++k) rec.copy[k] = 0;
                ++count;  // the branch word alone
                break;
            }
            delay_index = count;
            if (count + 4 > left_in_page) {
                rec.check_words = 1;
                rec.check_paged = 1;
            }
            count += 4;
            break;
        }
        ++count;
        if (cls == kFlow) break;
        if (stop_at_re && a == re) break;
    }
    if (count == 0) return false;
    rec.last = static_cast<std::uint16_t>(delay_index >= 0 ? delay_index : count - 1);
    if (pc >= kProgramWords) rec.check_words = 1;
    rec.words = static_cast<std::uint16_t>(count);
    return true;
}

std::uint32_t* block_index_slot(TmsCore& c, std::uint32_t pc, int set) {
    std::uint32_t*& page = c.m_jit_ipage[set][(pc >> 12) & 0xFFF];
    if (!page) {
        page = static_cast<std::uint32_t*>(std::calloc(TmsBus::kPageWords, sizeof(std::uint32_t)));
        if (!page) std::abort();  // out of memory: nothing sensible can go on
        c.index_pages.push_back(page);
        if (c.analysis) c.analysis->index_slots.push_back(&page);
    }
    return page + (pc & 0xFFF);
}

std::uint32_t translate_block(TmsCore& c, std::uint32_t pc, bool pretranslate, bool single) {
    if (!c.code_buffer && !ensure_code_buffer(c)) {
        c.blocks_on = 0;
        return kNoBlock;
    }
    if (c.code_used + kBlockReserve > kCodeBufferBytes || c.m_jit_blocks.size() > kMaxRecords) {
        if (pretranslate) return kNoBlock;
        c.flush_translations();
    }
    JitBlock rec{};
    std::int32_t count = 0, delay_index = -1;
    bool slot_ends_block = false;
    if (!scan_block(c, pc, pretranslate, single, rec, count, delay_index, slot_ends_block)) {
        return kNoBlock;
    }
    const TmsModuleSource* source = g_source.load(std::memory_order_acquire);
    const bool registered = source && source->first_table();
    if (c.use_module && !single && registered) {
        if (const TmsModuleBlock* block = source->find_exact(rec, count)) {
            rec.module_entry = block->entry;
            rec.generation = &block->slot[1];
            rec.chain_entry = c.code_buffer;
            const std::uint32_t index = append_record(c, rec);
            store_slot(&block->slot[0], static_cast<std::int32_t>(index));
            c.module_bound += 1;
            return index;
        }
    }
    rec.generation = fresh_generation_slot(c);
    if (c.use_module && registered && !rec.check_paged) {
        std::int32_t first = 0, end = 0;
        if (const TmsModuleBlock* block = source->find_containing(rec, count, single, first, end)) {
            rec.range_entry = block->range_entry;
            rec.first = static_cast<std::uint8_t>(first);
            rec.end = static_cast<std::uint8_t>(end);
            rec.words = static_cast<std::uint16_t>(end - first);
            rec.last = static_cast<std::uint16_t>(block->delay_index >= 0 && end == block->words
                                                      ? block->delay_index - first
                                                      : rec.words - 1);
            rec.chain_entry = c.code_buffer;
            c.code_used += 4;
            c.module_contained += 1;
            return append_record(c, rec);
        }
    }
    if (!pretranslate && c.use_module && registered) c.runtime_missing += 1;
    if (c.interpret_missing) {
        if (pretranslate) return kNoBlock;
        if (c.missing_count < 16 && std::find(c.missing_pcs, c.missing_pcs + c.missing_count, pc) ==
                                        c.missing_pcs + c.missing_count) {
            c.missing_pcs[c.missing_count++] = pc;
        }
        return make_no_code_record(c, rec);
    }
    if (const TmsRuntimeTranslator* t = g_translator.load(std::memory_order_acquire);
        t && make_code_executable(c)) {
        return t->translate(c, rec, count, delay_index, slot_ends_block);
    }
    // No run-time translator in this program (or no executable memory for it): the interpreter
    // runs such code.
    if (pretranslate) return kNoBlock;
    return make_no_code_record(c, rec);
}

// ---------------------------------------------------------------------------------------------
// The slice loop's block steps

bool TmsCore::run_block_pass() {
    const std::uint32_t pc = m_pc;
    if (!code_buffer && !ensure_code_buffer(*this)) {
        blocks_on = 0;
        return true;
    }

    // Lookup in set 0, translated on first use.
    std::uint32_t index = peek_index(*this, pc, 0);
    if (index == 0) index = translate_into_slot(*this, pc, 0);
    if (index == kNoBlock) return false;
    int set = 0;
    // A block that would run past the end of a repeat block is made again, ending at RE.
    if ((tms::st(this) & tms::ST_RM) && tms::ru(this, RE) - pc < m_jit_blocks[index].last) {
        index = translate_into_slot(*this, pc, 0);
        if (index == kNoBlock) return true;
    }
    // Too few cycles left for the whole block: the one-instruction record.
    if (m_icount < static_cast<std::int32_t>(m_jit_blocks[index].words)) {
        set = 1;
        index = peek_index(*this, pc, 1);
        if (index == 0) index = translate_into_slot(*this, pc, 1);
        if (index == kNoBlock) return false;
    }

    JitBlock& rec = m_jit_blocks[index];
    if (!validate(*this, rec)) {
        // Dropped: the next pass makes a new record. It stays unused until the next flush.
        *block_index_slot(*this, pc, set) = 0;
        if (pc < kProgramWords && word_entry_page_written(*this, pc)) word_entry[pc] = code_buffer;
        return true;
    }
    if (rec.no_code) return false;
    if (!rec.published && publish_word_entries && !rec.check_words && pc < kProgramWords &&
        set == 0 && !is_hook_address(*this, pc)) {
        write_word_entry(*this, pc, rec.chain_entry);
        rec.published = 1;
    }
    run_record(*this, rec);

    // Chain into the next valid block while cycles last and nothing else must act first.
    while (m_icount > 0 && !(tms::st(this) & tms::ST_RM) && !m_is_lopower && m_pc <= 0xFFFFFF &&
           !hook_filter[m_pc & 0xFFF]) {
        const std::uint32_t next = peek_index(*this, m_pc, 0);
        if (next == 0 || next == kNoBlock) break;
        JitBlock& chained = m_jit_blocks[next];
        if (m_icount < static_cast<std::int32_t>(chained.words) || chained.no_code) break;
        if (!validate(*this, chained)) break;  // the slice loop drops it on its next pass
        run_record(*this, chained);
    }
    return true;
}

void TmsCore::flush_translations() {
    flush_request = 0;
    if (analysis_on && analysis) {
        // The run-time code analysis keeps every record about to be dropped.
        for (std::size_t i = 1; i < m_jit_blocks.size(); ++i) {
            const JitBlock& rec = m_jit_blocks[i];
            if (rec.words == 0) continue;
            BlockDescriptor d{rec.start, rec.words, {}};
            std::copy(rec.copy, rec.copy + kMaxBlockWords, d.copy);
            analysis->seen_blocks.push_back(d);
        }
    }
    if (ModuleBlockTable* t = first_table()) {
        for (; t; t = t->next) {
            const TmsModuleBlock* blocks = tms_blocks_of(t);
            for (std::uint64_t i = 0; i < t->count; ++i) {
                if (!blocks[i].slot) continue;  // a block the registry left out
                store_slot(&blocks[i].slot[1], 0);
                store_slot(&blocks[i].slot[0], 0);
            }
        }
    }
    module_bound_total += module_bound;
    module_bound = 0;
    // Only the slots in use are cleared, where every one of them is known.
    if (analysis && analysis->index_slots.size() == index_pages.size()) {
        for (std::uint32_t** slot : analysis->index_slots) *slot = nullptr;
    } else {
        for (auto& set : m_jit_ipage) std::fill(std::begin(set), std::end(set), nullptr);
    }
    if (analysis) analysis->index_slots.clear();
    for (std::uint32_t* page : index_pages) std::free(page);
    index_pages.clear();
    m_jit_blocks.clear();
    m_jit_blocks.push_back(JitBlock{});
    if (code_buffer) {
        std::memcpy(code_write_view(*this, code_buffer), kExitSequence, sizeof kExitSequence);
        code_used = kCodeStart;
        // Every entry names the exit sequence from now on; the pages are written when their
        // first record is published.
        word_entry.resize_unwritten(kProgramWords);
        analysis->word_entry_pages = 0;
    }
    std::fill(std::begin(m_jit_codepage), std::end(m_jit_codepage), 0);
    m_jit_wpage.resize(TmsBus::kPageCount, nullptr);
    std::copy(std::begin(m_bus->write_page), std::end(m_bus->write_page), m_jit_wpage.begin());
}

const void* word_entry_at(const TmsCore& c, std::uint32_t pc) {
    return word_entry_page_written(c, pc) ? c.word_entry[pc] : c.code_buffer;
}

const std::uint32_t* word_entry_pages(const TmsCore& c) {
    return c.analysis ? &c.analysis->word_entry_pages : nullptr;
}

void TmsCore::pretranslate_all() {
    pretranslated_blocks = 0;
    if (!code_buffer && !ensure_code_buffer(*this)) return;

    const TmsBus* bus = m_bus;
    std::vector<std::uint8_t> seen(kProgramWords, 0);
    std::vector<std::uint32_t> work;
    auto add = [&](std::uint32_t a) {
        if (a >= kProgramWords || seen[a] || !bus->read_page[a >> 12]) return;
        seen[a] = 1;
        work.push_back(a);
    };

    for (std::uint32_t p = 0; p < kProgramWords >> 12; ++p) {
        const std::uint32_t* page = bus->read_page[p];
        if (!page) continue;
        for (std::uint32_t k = 0; k < TmsBus::kPageWords; ++k) {
            const std::uint32_t i = (p << 12) + k;
            const std::uint32_t w = page[k];
            if (i < 64) {
                add(w);  // interrupt and trap vectors
                continue;
            }
            if (classify_op(w) != kFlow) continue;
            add(i + 1);
            add(i + 4);
            const TmsHandler h = op_table[w >> 21];
            const std::uint32_t disp = tms::rel16(w);
            if (h == &tms::brc_imm || h == &tms::dbc_imm || h == &tms::callc_imm) {
                add(i + 1 + disp);
            } else if (h == &tms::brcd_imm || h == &tms::dbcd_imm) {
                add(i + 3 + disp);
            } else if (h == &tms::br_imm || h == &tms::brd_imm || h == &tms::call_imm) {
                add(w & 0xFFFFFF);
            }
        }
    }
    for (std::int32_t h : hook_addr) add(static_cast<std::uint32_t>(h));
    for (std::uint32_t a : extra_entries) add(a);

    while (!work.empty()) {
        const std::uint32_t a = work.back();
        work.pop_back();
        if (peek_index(*this, a, 0) != 0) continue;
        const std::uint32_t index = translate_block(*this, a, true, false);
        if (index == kNoBlock) {
            if (code_used + kBlockReserve > kCodeBufferBytes) break;
            continue;
        }
        *block_index_slot(*this, a, 0) = index;
        pretranslated_blocks += 1;
        add(a + m_jit_blocks[index].words);
    }
}

void TmsCore::run_code_analysis() {
    const TmsRuntimeTranslator* t = g_translator.load(std::memory_order_acquire);
    if (t && t->analyse) t->analyse(*this);
}

void TmsCore::release_block_runner() {
    // Also releases the code buffer: it belongs to this core and dies with it.
    delete analysis;
    analysis = nullptr;
    code_buffer = nullptr;
}
