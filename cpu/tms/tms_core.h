#pragma once
// TmsCore: the main CPU (a TMS320C31) as one fixed record.
//
// Recompiled modules are compiled against this record and address sixteen of its fields by
// byte offset (see tms_layout_text), so the size and those offsets are part of the binary
// interface: every one is pinned by a static_assert below. The fields between them are the
// host's own; they are placed so that they fill the gaps without moving a fixed field.
//
// The instruction semantics live in tms_ops.h as inline functions over this record and its
// bus, so the interpreter and module code compile the same definition of every instruction.

#include "cpu/callable.h"
#include "cpu/core_array.h"
#include "cpu/layout_text.h"
#include "cpu/tms/tms_bus.h"
#include "cpu/tms/tms_register.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>

struct TmsCore;

/// Where the interpreter's fast path keeps, while a memory word runs, what the record's `m_pc`
/// and `m_icount` would hold: the program counter is `base + index + 1` and the cycles left
/// `limit - index - 1`. The word's first bus callback writes them into the record, sets
/// `synced` and the index to kNoIndex; outside a memory word the index is kNoIndex and the
/// record holds them itself.
struct TmsLiveRun {
    static constexpr std::uint32_t kNoIndex = ~0u;
    std::uint32_t base;
    std::uint32_t index;
    std::size_t limit;
    std::uint8_t synced;
};

/// An instruction handler: the core and the instruction word. `m_pc` already points past it.
using TmsHandler = void (*)(TmsCore* core, std::uint32_t word);

/// The three-pointer array of the core record (cpu/core_array.h).
template <typename T>
using TmsArray = CoreArray<T>;

/// One block record of the block runner. Module code may read these through `m_jit_blocks`,
/// so the layout is fixed.
struct JitBlock {
    using Code = void (*)(TmsCore*);
    using ModuleEntryFn = const void* (*)(TmsCore*);
    using RangeEntryFn = void (*)(TmsCore*, std::uint8_t first, std::uint8_t end);

    Code code;                    ///< translated code, null for module and no-code records
    const std::uint32_t* memory;  ///< the first word in the bus read page
    std::uint32_t start;
    std::uint16_t words;
    std::uint16_t last;  ///< index of the closing instruction
    std::uint8_t check_words;
    std::uint8_t check_paged;
    std::uint16_t handler_calls;
    /// The page generation this core stored at the record's last validation (0: none yet).
    /// Validation trusts this one: `generation` may be a module block's slot, which every core
    /// binding the module shares, so a value found there may have been stored by another core
    /// whose page generations count independently of this one's.
    std::int32_t own_generation;
    /// Written with the page generation at each validation by the words (a module block's slot
    /// [1] for whole-block bindings, else a slot in the code buffer).
    std::int32_t* generation;
    const void* chain_entry;
    std::uint8_t published;
    std::uint8_t pad1[7];
    ModuleEntryFn module_entry;  ///< returns the next block's entry (as an untyped pointer) or null
    RangeEntryFn range_entry;
    std::uint8_t first;
    std::uint8_t end;
    std::uint8_t no_code;
    std::uint8_t pad2;
    std::uint32_t copy[24];
    std::uint8_t pad3[4];
};

static_assert(sizeof(JitBlock) == 176);
static_assert(offsetof(JitBlock, code) == 0);
static_assert(offsetof(JitBlock, memory) == 8);
static_assert(offsetof(JitBlock, start) == 16);
static_assert(offsetof(JitBlock, words) == 20);
static_assert(offsetof(JitBlock, last) == 22);
static_assert(offsetof(JitBlock, check_words) == 24);
static_assert(offsetof(JitBlock, check_paged) == 25);
static_assert(offsetof(JitBlock, handler_calls) == 26);
static_assert(offsetof(JitBlock, own_generation) == 28);
static_assert(offsetof(JitBlock, generation) == 32);
static_assert(offsetof(JitBlock, chain_entry) == 40);
static_assert(offsetof(JitBlock, published) == 48);
static_assert(offsetof(JitBlock, module_entry) == 56);
static_assert(offsetof(JitBlock, range_entry) == 64);
static_assert(offsetof(JitBlock, first) == 72);
static_assert(offsetof(JitBlock, end) == 73);
static_assert(offsetof(JitBlock, no_code) == 74);
static_assert(offsetof(JitBlock, copy) == 76);

/// Results of the module coverage check.
struct TmsCoverage {
    std::uint32_t code_words;
    std::uint32_t missing_words;
    std::uint32_t changed_words;
    std::uint32_t reserved;
    std::uint32_t first_missing[8];
    std::uint32_t first_changed[8];
};

/// Opaque state of the run-time code analysis (owned by the block runner).
struct TmsAnalysisState;

/// Opaque pre-decoded code pages of the interpreter's fast path (tms_interpreter.cpp).
struct TmsDecodeCache;

/// Register numbers of the register file `m_r`.
namespace tms_reg {
// clang-format off
enum : int {
    R0 = 0, R1, R2, R3, R4, R5, R6, R7,
    AR0 = 8, AR1, AR2, AR3, AR4, AR5, AR6, AR7,
    DP = 16, IR0 = 17, IR1 = 18, BK = 19, SP = 20, ST = 21, IE = 22, IF = 23, IOF = 24,
    RS = 25, RE = 26, RC = 27,
    T32 = 32, T33 = 33, T34 = 34,
    kCount = 36,
};
// clang-format on
}  // namespace tms_reg

/// The main CPU core record. Created by the board on the heap; used by one thread at a time.
///
/// Use: fill a TmsBus, construct the core with it, set the hook slots and call
/// rebuild_hook_filter(), reset(), then execute(cycles) per slice; set_irq_line() between
/// slices. A core on its own interprets every instruction (blocks_on and stop_on_missing are
/// clear); with stop_on_missing set it stops at the first address no block serves.
struct TmsCore {
    static constexpr int kHookSlots = 80;

    /// The board passes (its bus, 1, 2). `chip_type` 1 is the TMS320C31; 2 adds the ST 0x4000
    /// interrupt configuration bit and a movable vector table. `reserved` is stored, never read.
    TmsCore(TmsBus* bus, int chip_type, int reserved);
    ~TmsCore();
    TmsCore(const TmsCore&) = delete;
    TmsCore& operator=(const TmsCore&) = delete;

    /// Runs for `cycles` cycles; returns the cycles used (the full count when the core is
    /// stopped, stops or waits in IDLE).
    int execute(int cycles);
    /// CPU reset: fetches the reset vector at address 0.
    void reset();
    /// Line 0-15; state 1 asserts, any other value releases.
    void set_irq_line(int line, int state);
    /// Takes the highest-priority pending enabled interrupt when one may be taken now.
    void check_interrupts();
    /// Pushes `m_pc` and jumps through the vector word at `vector`.
    void take_trap(int vector);
    /// Side effects of an instruction's write of register `reg` (BK, ST, IE, IF, IOF).
    void update_special(int reg);
    /// Call after any change of `hook_addr`.
    void rebuild_hook_filter();
    /// Marks `count` 4096-word pages from `first_page` as written, as stores through the bus
    /// would: a copy into memory that bypassed the bus makes the blocks on them checked again.
    void note_pages_written(std::uint32_t first_page, std::uint32_t count);
    /// Interprets one instruction (delay slots).
    void step_one();
    /// Runs the three delay slots of a delayed branch, then jumps to `target` (-1: no jump).
    void run_delay_slots(int target);
    /// Prints the last `n` recorded jumps and a register line to standard error.
    void dump_jump_trace(unsigned n);
    /// The handler of the unimplemented instructions: reports once, ends the slice.
    static void report_unimplemented(TmsCore* core, std::uint32_t word);

    /// Native replacement of game routine `kind` (1-7); false when it declines.
    bool run_native(int kind);
    /// With the native-routine switch on, finds the native routines in program RAM and puts
    /// them into hook slots 72-79; returns how many it found.
    int find_native_routines();
    /// Runs routine `kind` and charges its cycles.
    void dispatch_native(int kind);

    // The block path (module blocks, translated code); see tms_blocks.cpp.
    /// Block steps of one slice-loop pass for `m_pc`: true when the pass is finished (a block
    /// ran or the pass must end), false to take the fallback.
    bool run_block_pass();
    void flush_translations();
    void pretranslate_all();
    void check_module_coverage();
    void run_code_analysis();
    /// Frees the block runner's state with the code buffer and the analysis state (called by
    /// the destructor).
    void release_block_runner();

    // ---- fields, in layout order ----
    std::int32_t hook_addr[kHookSlots];
    std::uint8_t hook_kind[kHookSlots];
    std::uint8_t natives_on;
    std::uint8_t natives_check;
    std::uint8_t gap0_[78];
    std::uint8_t hook_filter[4096];
    std::uint8_t blocks_on;
    std::uint8_t inline_on;
    std::uint8_t inline_option;
    std::uint32_t pretranslated_blocks;
    double pretranslate_ms;
    std::uint8_t publish_word_entries;
    TmsArray<std::uint32_t> extra_entries;
    std::uint8_t use_module;
    std::uint64_t module_bound;
    std::uint64_t module_bound_total;
    std::uint8_t interpret_missing;
    std::uint8_t stop_on_missing;
    std::uint8_t stopped;
    std::uint32_t stopped_pc;
    TmsCoverage coverage;
    const std::uint32_t* reference_image;
    std::uint32_t missing_pcs[16];
    std::uint32_t missing_count;
    std::uint64_t runtime_missing;
    std::uint64_t module_contained;
    std::uint8_t analysis_on;
    TmsAnalysisState* analysis;
    std::uint8_t pretranslate_on_hooks;
    std::uint8_t gap1_[319];
    /// The interpreter fast path's run while it runs a memory word, else null (see
    /// tms_interpreter_private.h): a bus callback brings `m_pc` and `m_icount` up to date from it.
    TmsLiveRun* live_run;
    /// The interpreter's pre-decoded pages, made on the fast path's first use.
    TmsDecodeCache* decode_cache;
    InplaceFunction<bool()> on_hook;
    std::uint8_t trace_on;
    std::uint64_t trace_ring[8192];
    std::uint32_t trace_count;
    std::uint32_t trace_last;
    InplaceFunction<void()> on_trace;
    std::uint8_t unimplemented_reported;
    InplaceFunction<void(int)> on_xf0;
    InplaceFunction<void(int)> on_xf1;
    TmsBus* m_bus;
    std::int32_t chip_type;
    std::uint32_t m_pc;
    TmsRegister m_r[tms_reg::kCount];
    std::uint32_t bk_mask;
    std::uint16_t irq_lines;
    /// Delay-slot runners active on the host stack: a branch in a delay slot that leads back to a
    /// delayed branch nests them, so their depth is bounded (see run_delay_slots).
    std::uint8_t delay_depth;
    std::uint8_t gap2_[3];
    std::uint8_t m_delayed;
    std::uint8_t m_irq_pending;
    std::uint8_t idling;
    std::int32_t m_icount;
    std::int32_t reserved_value;
    std::uint8_t gap3_[6];
    std::uint8_t m_is_lopower;
    TmsArray<JitBlock> m_jit_blocks;
    std::uint32_t* m_jit_ipage[2][4096];
    TmsArray<std::uint32_t*> index_pages;
    std::uint8_t* code_buffer;
    TmsArray<const void*> word_entry;
    std::uint64_t code_used;
    std::uint8_t flush_request;
    std::uint8_t gap4_[7];
    std::uint8_t hooks_changed;
    std::uint8_t m_jit_codepage[4096];
    std::int32_t m_jit_pagegen[4096];
    TmsArray<std::uint32_t*> m_jit_wpage;
};

// offsetof on a record with a constructor is fine here: every member has the same access and
// no member is virtual, so the record is standard-layout.
static_assert(std::is_standard_layout_v<TmsCore>);
static_assert(sizeof(TmsCore) == 157480);
static_assert(offsetof(TmsCore, hook_filter) == 480);
static_assert(offsetof(TmsCore, decode_cache) == 5176);
static_assert(offsetof(TmsCore, on_hook) == 5184);
static_assert(offsetof(TmsCore, on_xf0) == 70872);
static_assert(offsetof(TmsCore, on_xf1) == 70936);
static_assert(offsetof(TmsCore, m_bus) == 71000);
static_assert(offsetof(TmsCore, m_pc) == 71012);
static_assert(offsetof(TmsCore, m_r) == 71016);
static_assert(offsetof(TmsCore, m_delayed) == 71314);
static_assert(offsetof(TmsCore, m_irq_pending) == 71315);
static_assert(offsetof(TmsCore, m_icount) == 71320);
static_assert(offsetof(TmsCore, m_is_lopower) == 71334);
static_assert(offsetof(TmsCore, m_jit_blocks) == 71336);
static_assert(offsetof(TmsCore, m_jit_ipage) == 71360);
static_assert(offsetof(TmsCore, code_buffer) == 136920);
static_assert(offsetof(TmsCore, word_entry) == 136928);
static_assert(offsetof(TmsCore, code_used) == 136952);
static_assert(offsetof(TmsCore, flush_request) == 136960);
static_assert(offsetof(TmsCore, hooks_changed) == 136968);
static_assert(offsetof(TmsCore, m_jit_codepage) == 136969);
static_assert(offsetof(TmsCore, m_jit_pagegen) == 141068);
static_assert(offsetof(TmsCore, m_jit_wpage) == 157456);

/// One field of the layout that module code relies on.
using TmsLayoutField = LayoutField;

/// The sixteen fixed fields, in the order of the layout text.
inline constexpr TmsLayoutField kTmsLayoutFields[16] = {
    {"m_pc", offsetof(TmsCore, m_pc)},
    {"m_r", offsetof(TmsCore, m_r)},
    {"m_icount", offsetof(TmsCore, m_icount)},
    {"m_delayed", offsetof(TmsCore, m_delayed)},
    {"m_irq_pending", offsetof(TmsCore, m_irq_pending)},
    {"m_is_lopower", offsetof(TmsCore, m_is_lopower)},
    {"m_bus", offsetof(TmsCore, m_bus)},
    {"hook_filter", offsetof(TmsCore, hook_filter)},
    {"m_jit_ipage", offsetof(TmsCore, m_jit_ipage)},
    {"m_jit_pagegen", offsetof(TmsCore, m_jit_pagegen)},
    {"m_jit_codepage", offsetof(TmsCore, m_jit_codepage)},
    {"on_xf0", offsetof(TmsCore, on_xf0)},
    {"on_xf1", offsetof(TmsCore, on_xf1)},
    {"on_hook", offsetof(TmsCore, on_hook)},
    {"m_jit_blocks", offsetof(TmsCore, m_jit_blocks)},
    {"m_jit_wpage", offsetof(TmsCore, m_jit_wpage)},
};

/// The text that describes the fixed fields of `TmsCore` to module code (one static_assert
/// line per field), built from the record's own offsets.
std::string tms_layout_text();
/// FNV-1a 32 over the layout text followed by the record's size in decimal.
std::uint32_t tms_layout_fingerprint();

/// The 2048 instruction handlers, indexed by word >> 21, and the name of each slot's handler.
extern const std::array<TmsHandler, 2048> op_table;
extern const std::array<const char*, 2048> op_names;
/// The handler the interpreter's decoded pages run for `word`: op_table's, or one made for the
/// class of the word's destination register, which runs the same rules without testing it.
TmsHandler choose_handler(std::uint32_t word);
namespace tms {
/// The shared empty handler of the slots that hold no instruction.
void illegal(TmsCore* core, std::uint32_t word);
}  // namespace tms
