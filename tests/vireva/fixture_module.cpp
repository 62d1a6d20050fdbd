// The fixture module: the blocks of fixture_program.asm compiled from the interpreter's own
// instruction semantics, built as a shared object and bound the way a game's module is.
//
// The handler table is compiled into this module from the core's decoder source, so each word
// becomes a direct call of its handler; nothing here links against the host.

#include "cpu/tms/tms_decode.cpp"  // op_table and the handlers it names
#include "vireva/module_abi.h"

#include <cstdint>

// The one core function the handlers reach out of line.
void TmsCore::report_unimplemented(TmsCore* core, std::uint32_t word) {
    tms::report_unimplemented(core, word);
}

namespace {

/// One instruction word at address A, as the interpreter runs it.
template <std::uint32_t A, std::uint32_t Word>
inline void W(TmsCore* c) {
    c->m_pc = A + 1;
    c->m_icount -= 1;
    op_table[Word >> 21](c, Word);
}

enum Delayed { kBrd, kBrcdReg, kBrcdImm, kDbcdReg, kDbcdImm };

/// A delayed branch at A with its three delay slots compiled in; interrupts wait meanwhile.
template <Delayed K, std::uint32_t A, std::uint32_t Word, std::uint32_t S1, std::uint32_t S2,
          std::uint32_t S3>
inline void D(TmsCore* c) {
    c->m_pc = A + 1;
    c->m_icount -= 1;
    bool taken;
    std::uint32_t target;
    if constexpr (K == kBrd) {
        taken = true;
        target = Word & 0xFFFFFF;
    } else if constexpr (K == kBrcdReg) {
        taken = tms::condition_holds(c, Word >> 16);
        target = tms::ru(c, Word & 0x1F);
    } else if constexpr (K == kBrcdImm) {
        taken = tms::condition_holds(c, Word >> 16);
        target = c->m_pc + 2 + tms::rel16(Word);
    } else if constexpr (K == kDbcdReg) {
        taken = tms::db_step(c, Word);
        target = tms::ru(c, Word & 0x1F);
    } else {
        taken = tms::db_step(c, Word);
        target = c->m_pc + 2 + tms::rel16(Word);
    }
    c->m_delayed = 1;
    W<A + 1, S1>(c);
    W<A + 2, S2>(c);
    W<A + 3, S3>(c);
    if (taken) c->m_pc = target;
    c->m_delayed = 0;
    if (c->m_irq_pending) {
        c->m_irq_pending = 0;
        tms::check_interrupts(c);
    }
}

// Another test's module names its own generated blocks and table name.
#ifdef MODULE_BLOCKS_INC
#include MODULE_BLOCKS_INC
#else
#include "fixture_blocks.inc"
#endif
#ifndef MODULE_TABLE_NAME
#define MODULE_TABLE_NAME "fixture"
#endif

ModuleBlockTable g_table;

}  // namespace

VIREVA_MODULE_EXPORT std::int32_t velto_vireva_module(std::int32_t version,
                                                      const ModuleHostTable* host,
                                                      ModuleBlockTable** main_tables,
                                                      ModuleBlockTable** sound_tables) {
    if (version != kModuleInterfaceVersion || !host) return 0;
    // The host re-links the node at every registration; a fresh list each time.
    g_table = ModuleBlockTable{MODULE_TABLE_NAME, kBlocks, sizeof kBlocks / sizeof kBlocks[0],
                               nullptr, kMainLayoutFingerprint};
    *main_tables = &g_table;
    *sound_tables = nullptr;
    return 1;
}
