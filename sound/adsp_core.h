#pragma once
// The sound CPU: the signal-processor core record AdspCore, its bus record AdspBus, the block
// records that run module code on it, and the process-wide registry of the modules' sound tables.
//
// Recompiled modules address AdspCore, AdspBus, AdspJitBlock and AdspModuleBlock by byte offset,
// so every offset asserted below is part of the module interface. The instruction semantics that
// the interpreter and module code share live in sound/adsp_ops.h.

#include "cpu/callable.h"
#include "cpu/core_array.h"
#include "cpu/layout_text.h"
#include "cpu/module_block_table.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

namespace platform {
class ExecutableMemory;
}

struct AdspCore;
struct AdspRunCache;

// ---------------------------------------------------------------------------------------------
// The bus

/// The sound CPU's program memory (24-bit words in 32-bit slots) and data memory (16-bit words),
/// each 0x0000-0x3FFF in 64 pages of 256 words. A null page sends the access to the callback with
/// the 14-bit address. The owner fills the record; the core never changes it.
struct AdspBus {
    static constexpr std::uint32_t kPageWords = 256;
    static constexpr std::uint32_t kPageCount = 64;

    using ReadFn = std::uint32_t (*)(void* context, std::uint32_t address);
    using WriteFn = void (*)(void* context, std::uint32_t address, std::uint32_t value);

    void* context = nullptr;
    ReadFn pm_read = nullptr;
    WriteFn pm_write = nullptr;
    ReadFn dm_read = nullptr;  ///< 16 bits used
    WriteFn dm_write = nullptr;
    std::uint32_t* pm_pages[kPageCount] = {};  ///< reads and writes
    std::uint16_t* dm_read_pages[kPageCount] = {};
    std::uint16_t* dm_write_pages[kPageCount] = {};
};

static_assert(sizeof(AdspBus) == 1576);
static_assert(offsetof(AdspBus, context) == 0);
static_assert(offsetof(AdspBus, pm_read) == 8);
static_assert(offsetof(AdspBus, pm_write) == 16);
static_assert(offsetof(AdspBus, dm_read) == 24);
static_assert(offsetof(AdspBus, dm_write) == 32);
static_assert(offsetof(AdspBus, pm_pages) == 40);
static_assert(offsetof(AdspBus, dm_read_pages) == 552);
static_assert(offsetof(AdspBus, dm_write_pages) == 1064);

// ---------------------------------------------------------------------------------------------
// Module interface records

/// Runs a whole block of module or translated code on the core.
using AdspBlockEntry = void (*)(AdspCore* core);
/// Runs the words first..end-1 of a module block.
using AdspRangeEntry = void (*)(AdspCore* core, std::uint8_t first, std::uint8_t end);

/// One block of sound-program code compiled into a module (read-only module data).
struct AdspModuleBlock {
    std::uint32_t start;    ///< program-memory address of the first word
    std::uint32_t words;    ///< instruction words covered, at most 32
    std::uint32_t loopend;  ///< bit j: word start + j ends a DO loop the block handles
    std::uint32_t reserved;
    const std::uint32_t* expected;  ///< the `words` instruction words the block was made from
    AdspBlockEntry entry;
    AdspRangeEntry range_entry;
};

static_assert(sizeof(AdspModuleBlock) == 40);
static_assert(offsetof(AdspModuleBlock, start) == 0);
static_assert(offsetof(AdspModuleBlock, words) == 4);
static_assert(offsetof(AdspModuleBlock, loopend) == 8);
static_assert(offsetof(AdspModuleBlock, expected) == 16);
static_assert(offsetof(AdspModuleBlock, entry) == 24);
static_assert(offsetof(AdspModuleBlock, range_entry) == 32);

/// One block record of the block loop: a module block bound to an address, a range of one, or a
/// no-code record that sends the address to the interpreter.
struct AdspJitBlock {
    AdspBlockEntry entry;             ///< null for no-code and range records
    const std::uint32_t* live_words;  ///< the first word in the bus's program-memory page
    std::uint16_t start;
    std::uint16_t words;  ///< 1..32
    std::uint16_t executed_ops;
    std::uint16_t reserved0;
    std::uint32_t loopend_mask;
    std::uint32_t reserved1;
    AdspRangeEntry range_entry;
    std::uint8_t first;
    std::uint8_t end;
    std::uint16_t reserved2;
    std::uint32_t word_copy[32];  ///< the words as they were when the record was made
    std::uint32_t reserved3;
};

static_assert(sizeof(AdspJitBlock) == 176);
static_assert(offsetof(AdspJitBlock, entry) == 0);
static_assert(offsetof(AdspJitBlock, live_words) == 8);
static_assert(offsetof(AdspJitBlock, start) == 16);
static_assert(offsetof(AdspJitBlock, words) == 18);
static_assert(offsetof(AdspJitBlock, executed_ops) == 20);
static_assert(offsetof(AdspJitBlock, loopend_mask) == 24);
static_assert(offsetof(AdspJitBlock, range_entry) == 32);
static_assert(offsetof(AdspJitBlock, first) == 40);
static_assert(offsetof(AdspJitBlock, end) == 41);
static_assert(offsetof(AdspJitBlock, word_copy) == 44);

/// A block record kept across a flush in recording mode.
struct AdspSavedBlock {
    std::uint32_t start;
    std::uint32_t words;
    std::uint32_t loopend;
    std::uint32_t word_copy[32];
};
static_assert(sizeof(AdspSavedBlock) == 140);

/// The three-pointer array of the core record (cpu/core_array.h).
template <typename T>
using AdspArray = CoreArray<T>;

// ---------------------------------------------------------------------------------------------
// The core record

/// The computation registers (`m_core`): the unit's inputs and results, 16 bits each.
struct alignas(8) AdspComputeRegs {
    std::uint16_t ax0, ax1, ay0, ay1, ar, af, mx0, mx1, my0, my1;
    std::uint16_t reserved0[2];
    /// MR as a signed 64-bit value: MR0, MR1, MR2 and an upper word only the multiplier writes.
    std::uint16_t mr[4];
    std::uint16_t mf, si, se, sb;
    std::uint16_t sr[2];  ///< SR0, SR1: the 32-bit shifter result
    std::uint16_t zero;   ///< the constant zero Y operand
    std::uint16_t reserved1;
};
static_assert(sizeof(AdspComputeRegs) == 48);
static_assert(offsetof(AdspComputeRegs, ax0) == 0);
static_assert(offsetof(AdspComputeRegs, ax1) == 2);
static_assert(offsetof(AdspComputeRegs, ay0) == 4);
static_assert(offsetof(AdspComputeRegs, ay1) == 6);
static_assert(offsetof(AdspComputeRegs, ar) == 8);
static_assert(offsetof(AdspComputeRegs, af) == 10);
static_assert(offsetof(AdspComputeRegs, mx0) == 12);
static_assert(offsetof(AdspComputeRegs, mx1) == 14);
static_assert(offsetof(AdspComputeRegs, my0) == 16);
static_assert(offsetof(AdspComputeRegs, my1) == 18);
static_assert(offsetof(AdspComputeRegs, mr) == 24);
static_assert(offsetof(AdspComputeRegs, mf) == 32);
static_assert(offsetof(AdspComputeRegs, si) == 34);
static_assert(offsetof(AdspComputeRegs, se) == 36);
static_assert(offsetof(AdspComputeRegs, sb) == 38);
static_assert(offsetof(AdspComputeRegs, sr) == 40);
static_assert(offsetof(AdspComputeRegs, zero) == 44);

/// The data-address generators (`m_i`): DAG1 is register 0-3, DAG2 register 4-7.
struct AdspDagRegs {
    std::uint32_t i[8];          ///< 14 bits
    std::int32_t m[8];           ///< sign-extended from 14 bits
    std::uint32_t l[8];          ///< 14 bits; 0 = linear
    std::uint32_t base_mask[8];  ///< from the mask table by L
    std::uint32_t base[8];       ///< I & base mask, set when I or L is written
};
static_assert(sizeof(AdspDagRegs) == 160);
static_assert(offsetof(AdspDagRegs, i) == 0);
static_assert(offsetof(AdspDagRegs, m) == 32);
static_assert(offsetof(AdspDagRegs, l) == 64);
static_assert(offsetof(AdspDagRegs, base_mask) == 96);
static_assert(offsetof(AdspDagRegs, base) == 128);

struct AdspStatusEntry {
    std::uint16_t mstat, imask, astat;
};

/// The ADSP-2105 core (chip type 3 on the sound board; other types of the family differ in the
/// details noted where they apply). One record, fixed layout, no virtual members; it holds
/// pointers into itself and is neither copied nor moved.
struct AdspCore {
    // ----- host-side controls and statistics (not addressed by module code)
    std::uint64_t* profile = nullptr;  ///< 16384 execution counts; non-null forces the interpreter
    std::uint64_t m_profile_total = 0;
    std::uint8_t idle_skip_on = 1;
    std::uint64_t m_skipped_cycles = 0;
    std::uint8_t blocks_on = 1;
    std::uint64_t m_blocks_made = 0;
    std::uint64_t m_interpreted_in_blocks = 0;
    std::uint8_t use_module = 1;
    std::uint64_t m_exact_bindings = 0;
    std::uint64_t m_contained_bindings = 0;
    std::uint64_t m_module_misses = 0;
    std::uint8_t interpret_missing = 0;
    std::uint8_t stop_on_missing = 0;
    std::uint8_t stopped = 0;
    std::uint32_t stopped_pc = 0;
    /// Receives four words per miss (address | one-word flag << 31, words, loop-end mask, first
    /// word) while at least one sound table is registered; null keeps none.
    std::vector<std::uint32_t>* miss_list = nullptr;
    std::uint8_t keep_blocks = 0;
    AdspArray<AdspSavedBlock> saved_blocks;
    std::uint32_t m_keep_counter = 0;

    // ----- callbacks to the board
    InplaceFunction<void(int port, std::uint32_t value)> on_sport_tx;
    InplaceFunction<int(int port)> on_sport_rx;
    InplaceFunction<void(int on)> on_timer_enable;

    // ----- block records
    AdspArray<AdspJitBlock> m_jit_blocks;
    AdspArray<std::uint32_t> m_jit_index0;  ///< per address: record index, 0 untried, ~0 none
    AdspArray<std::uint32_t> m_jit_index1;  ///< the same for one-word records
    AdspArray<std::uint8_t> m_jit_loopend;  ///< 1 marks a DO-loop end address
    platform::ExecutableMemory* m_code_buffer = nullptr;
    std::uint64_t m_code_used = 0;

    // ----- program flow and status
    std::uint32_t m_jit_break = 0;  ///< set by reset so a block that caused it leaves at once
    std::uint32_t m_chip_type = 0;
    std::uint32_t m_pc = 0;
    std::uint32_t m_ppc = 0;
    std::uint32_t m_loop = 0;  ///< end address of the current DO loop, 0xFFFF for none
    std::uint32_t m_loop_cond = 0;
    std::int32_t m_cntr = 0;
    std::uint32_t m_astat = 0;
    std::uint32_t m_sstat = 0;
    std::uint32_t m_mstat = 0;
    std::uint32_t m_mstat_prev = 0;
    std::uint32_t m_astat_keep = 0;  ///< ASTAT bits an ALU operation keeps
    std::uint32_t m_idle = 0;
    std::uint32_t reserved0 = 0;
    AdspComputeRegs m_core = {};
    AdspDagRegs m_i = {};

    std::uint8_t m_px = 0;
    std::uint32_t m_overlay[2] = {};
    std::uint32_t m_loop_stack[4] = {};  ///< (end << 4) | termination code
    std::uint32_t m_cntr_stack[4] = {};
    std::uint32_t m_pc_stack[16] = {};
    AdspStatusEntry m_stat_stack[4] = {};
    std::int32_t m_pc_sp = 0;
    std::int32_t m_cntr_sp = 0;
    std::int32_t m_stat_sp = 0;
    std::int32_t m_loop_sp = 0;
    std::uint8_t m_fo = 0, m_fi = 0, m_fl0 = 0, m_fl1 = 0, m_fl2 = 0;
    std::uint16_t m_imask = 0;
    std::uint8_t m_icntl = 0;
    std::uint16_t m_ifc = 0;
    std::uint8_t m_irq_state[10] = {};
    std::uint8_t m_irq_latch[10] = {};
    std::uint8_t reserved1[8] = {};

    std::int32_t m_icount = 0;  ///< cycle budget of the running execute call
    std::uint32_t m_mstat_write_mask = 0;
    std::uint32_t m_imask_write_mask = 0;

    // ----- operand selectors: pointers into m_core, indexed by instruction fields (the shared
    // semantics read the same registers through fixed offsets of m_core, sound/adsp_ops.h)
    std::uint16_t* m_alu_x[8] = {};
    std::uint16_t* m_alu_y[4] = {};
    std::uint16_t* m_mac_x[8] = {};
    std::uint16_t* m_mac_y[4] = {};
    std::uint16_t* m_shift_x[8] = {};
    std::uint16_t* m_reg0[16] = {};

    // ----- the idle-loop record
    std::int32_t m_idle_end = -1;
    std::uint32_t m_idle_start = 0xFFFFFFFF;
    std::uint32_t m_idle_budget = 0;
    AdspComputeRegs m_idle_core = {};
    std::uint32_t m_idle_astat = 0;

    AdspComputeRegs m_alt_core = {};  ///< the second register bank
    /// The interpreter loop's pre-decoded program memory (host only; made at its first use).
    AdspRunCache* m_runs = nullptr;
    std::uint8_t reserved2[248] = {};

    // ----- tables
    std::uint8_t m_condition_table[16][256] = {};
    std::uint16_t m_mask_table[16384] = {};
    std::uint16_t m_reverse_table[16384] = {};

    AdspBus* m_bus = nullptr;

    /// Builds the record on `bus` (not owned). The registers take their reset state only when
    /// reset() runs.
    AdspCore(AdspBus* bus, std::uint32_t chip_type);
    ~AdspCore();
    AdspCore(const AdspCore&) = delete;
    AdspCore& operator=(const AdspCore&) = delete;

    /// The chip's reset: stacks emptied, MSTAT and IMASK cleared, execution from address 0.
    void reset();
    /// Drives interrupt line 0-9; a rising level also latches the line. Taken later, at the next
    /// interrupt check.
    void set_irq_line(int line, int state);
    /// Unpacks one 4096-byte boot page into `destination` (at most 1024 program-memory words):
    /// 8 * (page[3] + 1) words of three bytes each, every fourth byte unused.
    void load_boot_page(const std::uint8_t* page, std::uint32_t* destination);
    /// Runs for a budget of cycles; returns the cycles used (it may exceed the budget by the
    /// last block or instruction).
    int execute(int cycles);
};

static_assert(std::is_standard_layout_v<AdspCore>);
static_assert(sizeof(AdspCore) == 71312);
static_assert(offsetof(AdspCore, on_sport_tx) == 144);
static_assert(offsetof(AdspCore, on_sport_rx) == 208);
static_assert(offsetof(AdspCore, on_timer_enable) == 272);
static_assert(offsetof(AdspCore, m_jit_blocks) == 336);
static_assert(offsetof(AdspCore, m_jit_loopend) == 408);
static_assert(offsetof(AdspCore, m_jit_break) == 448);
static_assert(offsetof(AdspCore, m_chip_type) == 452);
static_assert(offsetof(AdspCore, m_pc) == 456);
static_assert(offsetof(AdspCore, m_ppc) == 460);
static_assert(offsetof(AdspCore, m_loop) == 464);
static_assert(offsetof(AdspCore, m_astat) == 476);
static_assert(offsetof(AdspCore, m_idle) == 496);
static_assert(offsetof(AdspCore, m_core) == 504);
static_assert(offsetof(AdspCore, m_i) == 552);
static_assert(offsetof(AdspCore, m_icount) == 900);
static_assert(offsetof(AdspCore, m_condition_table) == 1672);
static_assert(offsetof(AdspCore, m_bus) == 71304);

// ---------------------------------------------------------------------------------------------
// Execution and block binding

/// True when a block ends after `word`: jumps, calls, returns, the flag jumps and IDLE.
constexpr bool adsp_ends_block(std::uint32_t word) {
    const std::uint32_t op = (word >> 16) & 0xFF;
    return op == 0x03 || op == 0x0A || op == 0x0B || (op >= 0x18 && op <= 0x1F) ||
           (op == 0x02 && (word & 0x8000));
}

/// The block loop of execute().
void adsp_run_blocks(AdspCore* core);
/// Creates the code buffer with the flush that prepares it, once; false (and blocks_on
/// cleared) when none can be had.
bool adsp_ensure_code_buffer(AdspCore* core);
/// Makes a block record for `pc` and returns its index, or 0xFFFFFFFF when none can be made.
std::uint32_t adsp_translate_block(AdspCore* core, std::uint32_t pc, bool one_word);
/// Drops every block record and index entry (the loop-end marks stay).
void adsp_flush_translations(AdspCore* core);

/// The run-time translator, for a core used without a module (`interpret_missing` clear): it
/// takes the place of the no-code record. Installed before any core executes; without one, such
/// code gets no-code records and is interpreted.
struct AdspRuntimeTranslator {
    /// Makes the record of a scanned block that no module provides (`block` as the scan filled
    /// it: start, live words, words, loop-end mask, word copy), appends it to m_jit_blocks and
    /// returns its index, or 0xFFFFFFFF for none.
    std::uint32_t (*translate)(AdspCore* core, AdspJitBlock& block, bool one_word);
};
void set_adsp_runtime_translator(const AdspRuntimeTranslator* translator);

// ---------------------------------------------------------------------------------------------
// The sound registry: module tables registered before any sound code runs

/// Puts a module's sound table in front of the registry (a table registered already stays where
/// it is); the lookups rebuild their maps at their next use. A table made for another layout
/// (its fingerprint differs from sound_layout_fingerprint()) is not registered and gives false.
bool register_sound_table(ModuleBlockTable* table);
/// For a module's whole sound list (linked through `next`): true when every table carries the
/// sound layout fingerprint. The module binder checks this before it registers anything.
bool sound_tables_match(const ModuleBlockTable* list);
/// Registers a module's whole sound list in list order, or, when any table was made for another
/// layout, none of it: then false with "<path> was made for another build of this program".
bool register_sound_tables(ModuleBlockTable* list, const std::string& path, std::string* error);
/// The newest registered table, or null.
ModuleBlockTable* sound_tables();
/// Empties the registry (tests only: real tables are never removed).
void reset_sound_registry();

/// The seventeen fields of AdspCore that module code addresses, in the order of the layout text.
inline constexpr LayoutField kAdspLayoutFields[17] = {
    {"m_pc", offsetof(AdspCore, m_pc)},
    {"m_ppc", offsetof(AdspCore, m_ppc)},
    {"m_loop", offsetof(AdspCore, m_loop)},
    {"m_astat", offsetof(AdspCore, m_astat)},
    {"m_idle", offsetof(AdspCore, m_idle)},
    {"m_core", offsetof(AdspCore, m_core)},
    {"m_icount", offsetof(AdspCore, m_icount)},
    {"m_condition_table", offsetof(AdspCore, m_condition_table)},
    {"m_jit_break", offsetof(AdspCore, m_jit_break)},
    {"m_bus", offsetof(AdspCore, m_bus)},
    {"m_i", offsetof(AdspCore, m_i)},
    {"m_chip_type", offsetof(AdspCore, m_chip_type)},
    {"on_sport_tx", offsetof(AdspCore, on_sport_tx)},
    {"on_sport_rx", offsetof(AdspCore, on_sport_rx)},
    {"on_timer_enable", offsetof(AdspCore, on_timer_enable)},
    {"m_jit_blocks", offsetof(AdspCore, m_jit_blocks)},
    {"m_jit_loopend", offsetof(AdspCore, m_jit_loopend)},
};

/// The text that describes AdspCore's module-visible layout, one line per member.
std::string sound_layout_text();
/// FNV-1a 32 over sound_layout_text() followed by the record size in decimal.
std::uint32_t sound_layout_fingerprint();

/// Exact lookup: the entry of a module block with the request's start, words and code.
AdspBlockEntry find_sound_block(const AdspCore* core, const AdspJitBlock& request);
/// A module block that holds the request's words from inside; sets [first, end).
const AdspModuleBlock* find_sound_block_containing(const AdspCore* core,
                                                   const AdspJitBlock& request,
                                                   std::uint32_t* first, std::uint32_t* end);
/// Recording mode: keeps the current block records in saved_blocks before a flush.
void save_sound_blocks(AdspCore* core);
/// Recording mode: translates the saved and current blocks again, following the program's flow;
/// with `report`, also covers the code found in memory and prints a coverage line.
void retranslate_recorded_blocks(AdspCore* core, bool report);
