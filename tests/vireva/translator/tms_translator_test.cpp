// Directed cases of the main CPU's translator: cycle charges around handler calls and delayed
// branches, the chain entry's refusals, repeat blocks and RPTS in translated code, stack pages
// the inline CALL cannot use, blocks that must return to the slice loop, and a block of the
// largest words emitted into the last reserve of the buffer with an inaccessible page behind that,
// and every recipe and flow sequence within the largest size the translator keeps room for.

#include "cpu/tms/tms_ops.h"
#include "tests/kit/tms/tms_assembler.h"
#include "tests/vireva/translator/tms_pair.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <sys/mman.h>
#include <vector>

namespace tmsjit {
namespace {

using namespace tms_reg;

kit::TmsProgram assemble(const std::string& source, std::uint32_t origin = kCodeOrigin) {
    kit::TmsProgram p;
    std::string error;
    EXPECT_TRUE(kit::assemble_tms(source, origin, &p, &error)) << error;
    return p;
}

/// Loads `source` at the code origin into both sides and starts them there.
kit::TmsProgram load(Pair& p, const std::string& source) {
    kit::TmsProgram prog = assemble(source);
    p.place(kCodeOrigin, prog.words);
    p.set_reg(SP, 0x3000);
    p.set_pc(kCodeOrigin);
    return prog;
}

const JitBlock* record_at(const TmsCore& c, std::uint32_t start) {
    for (std::size_t i = 1; i < c.m_jit_blocks.size(); ++i) {
        if (c.m_jit_blocks[i].start == start && c.m_jit_blocks[i].code) return &c.m_jit_blocks[i];
    }
    return nullptr;
}

TEST(TmsTranslator, DelayedBranchWithAClassTwoSlotChargesAroundItsHandlerCall) {
    // NOP *AR0 in a delay slot is class 2 (interrupts wait for the slots): its handler call
    // sees the five words before it charged (its read of a device logs the cycles left), the
    // tail charges the last two.
    Pair p;
    const kit::TmsProgram prog = load(p,
                                      "top: LDI 5, R0\nADDI 1, R0\nSTI R0, @0x200\nBRD top\n"
                                      "NOP *AR0\nLDI 2, R1\nLDI 3, R2");
    p.set_reg(AR0, 0x800000);
    for (int n = 1; n <= 30; ++n) ASSERT_TRUE(p.step(7));
    ASSERT_FALSE(p.b.log.empty());
    EXPECT_EQ(p.b.log[0].address, 0x800000u);
    EXPECT_EQ(p.b.log[0].icount, 7 - 5);
    EXPECT_EQ(p.b.log[0].pc, prog.labels.at("TOP") + 5);
    const JitBlock* rec = record_at(p.b.c(), prog.labels.at("TOP"));
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->words, 7);
    EXPECT_EQ(p.b.c().m_delayed, 0) << "end_delay_slots ran";
}

TEST(TmsTranslator, ChainEntryRefusesBlocksItCannotRunWhole) {
    // Two blocks that chain into each other; slices that leave one cycle short of a block,
    // repeat mode ending inside it, and a page written since validation all go back to the
    // slice loop, which decides as the interpreter would.
    Pair p;
    load(p,
         "a: ADDI 1, R0\nADDI 1, R1\nADDI 1, R2\nBR b\n"
         "b: ADDI 1, R3\nADDI 1, R4\nADDI 1, R5\nADDI 1, R6\nBR a");
    for (int n = 1; n <= 23; ++n) ASSERT_TRUE(p.step(n));
    EXPECT_GT(p.translated_records_run(), 1);
}

TEST(TmsTranslator, RepeatBlocksAndRptsLoopInTranslatedCode) {
    for (const char* body : {
             // RE at the block's last word: the tail loops to RS while RC stays non-negative.
             "LDI 5, RC\nRPTB e\nADDI 1, R0\nADDI 2, R1\ne: ADDI 3, R2\nBR top",
             // RE inside the block's words: the block is made again to end there.
             "LDI 3, RC\nRPTB e\nADDI 1, R0\ne: ADDI 2, R1\nADDI 3, R2\nADDI 4, R3\nBR top",
             // RPTS: the repeated word's one-word block runs count + 1 times.
             "RPTS 4\nADDI 1, R0\nADDI 2, R1\nBR top",
         }) {
        SCOPED_TRACE(body);
        for (int n = 1; n <= 40; ++n) {
            Pair p;
            load(p, std::string("top: ") + body);
            for (int used = 0; used < 300; used += n) ASSERT_TRUE(p.step(n)) << "slice " << n;
        }
    }
}

TEST(TmsTranslator, AnInterruptRaisedInADelaySlotIsTakenAtTheSlotsEnd) {
    // The slot's write of IF finds the delay slots running: the interrupt waits for their end,
    // where the block's tail takes it, and the routine returns into the branch's target.
    for (int n = 1; n <= 24; ++n) {
        Pair p;
        const kit::TmsProgram prog = load(p, R"(
top:    ADDI 1, R0
        BRD far
        OR 1, IF
        ADDI 1, R1
        ADDI 1, R2
        ADDI 1, R6
far:    ADDI 1, R3
        BR top
isr:    ADDI 1, R4
        RETI
)");
        p.place(1, {prog.labels.at("ISR")});
        p.set_reg(SP, 0x800);
        p.set_reg(IE, 1);
        p.set_reg(ST, static_cast<std::int32_t>(tms::ST_GIE));
        for (int used = 0; used < 120; used += n) ASSERT_TRUE(p.step(n)) << "slice " << n;
        EXPECT_GT(p.a.c().m_r[R4].mantissa, 2) << "the routine ran";
        EXPECT_GT(p.translated_records_run(), 0);
    }
}

TEST(TmsTranslator, AConstantLoadLeavesTheBlockOnlyWhereItsRegisterChangesTheFlow) {
    // A constant load into RC runs on in the block; one into ST that sets repeat mode leaves it
    // for the slice loop, which repeats the two words after it from RS to RE.
    for (int n = 1; n <= 24; ++n) {
        Pair p;
        load(p, "top: LDI 2, RC\nLDI 0x100, ST\nADDI 1, R0\nADDI 1, R1\nADDI 1, R2\nBR top");
        p.set_reg(RS, static_cast<std::int32_t>(kCodeOrigin + 2));
        p.set_reg(RE, static_cast<std::int32_t>(kCodeOrigin + 3));
        for (int used = 0; used < 60; used += n) ASSERT_TRUE(p.step(n)) << "slice " << n;
        EXPECT_GT(p.translated_records_run(), 0);
    }
}

TEST(TmsTranslator, ARepeatBlockGoesBackToItsStartOnlyWhereAChainJumpWould) {
    // The repeat block's words at a hook address: its record is never published, so each pass
    // returns to the slice loop, which runs the hook as the interpreter does at every pass.
    Pair p;
    load(p, "top: LDI 5, RC\nRPTB e\nb: ADDI 1, R0\ne: ADDI 2, R1\nADDI 3, R2\nBR top");
    const std::uint32_t body = kCodeOrigin + 2;
    int hooks[2] = {0, 0};
    for (int k = 0; k < 2; ++k) {
        TmsCore& c = k == 0 ? p.a.c() : p.b.c();
        c.hook_addr[0] = static_cast<std::int32_t>(body);
        c.rebuild_hook_filter();
        c.on_hook = [&hooks, k] {
            ++hooks[k];
            return false;
        };
    }
    for (int n = 0; n < 30; ++n) ASSERT_TRUE(p.step(20)) << n;
    EXPECT_GT(hooks[0], 30);
    EXPECT_EQ(hooks[1], hooks[0]);
    EXPECT_GT(p.translated_records_run(), 0);
}

TEST(TmsTranslator, CallWhoseStackWordHasNoWritePageRunsItsHandler) {
    // The stack on a device page: the inline push cannot write it, the handler's store reaches
    // the write callback with the pc and cycles of the call.
    Pair p;
    load(p, "top: CALL sub\nBR top\nsub: ADDI 1, R0\nRETSU");
    p.set_reg(SP, 0x800000);
    for (int n = 0; n < 20; ++n) ASSERT_TRUE(p.step(9));
    ASSERT_FALSE(p.b.log.empty());
    EXPECT_TRUE(p.b.log.front().write);
    EXPECT_EQ(p.b.log.front().address, 0x800001u);
}

TEST(TmsTranslator, BlocksEndingInTrapsOrAboveProgramRamReturnToTheSliceLoop) {
    // TRAPU (a handler call of class 3) has no chain jump; a branch to 0x30000 (RAM above
    // program RAM in this machine's callbacks) always goes back to the slice loop.
    Pair p;
    load(p, "top: ADDI 1, R0\nTRAPU 1\nBR top");
    std::vector<std::uint32_t> vectors(0x40, kCodeOrigin + 2);
    p.place(0, vectors);
    for (int n = 1; n <= 30; ++n) ASSERT_TRUE(p.step(n));
    Pair q;
    load(q, "top: ADDI 1, R0\nBR 0x30000");
    for (int n = 1; n <= 30; ++n) ASSERT_TRUE(q.step(n));
}

TEST(TmsTranslator, CodeRewrittenAcrossBlocksIsTranslatedAgain) {
    // A block stores into the other block's word; that block's page generation moves and its
    // chain entry refuses it until the slice loop has validated it again.
    Pair p;
    // The program's own pages are writable here: the store targets the next block's word.
    for (Side* s : {&p.a, &p.b}) s->bus.write_page[kCodeOrigin >> 12] = s->ram.data() + kCodeOrigin;
    const kit::TmsProgram prog =
        load(p, "top: XOR R4, R2\nSTI R2, *AR1\nBR next\nnext: ADDI 1, R3\nBR top");
    const std::uint32_t next = prog.labels.at("NEXT");
    p.set_reg(AR1, static_cast<std::int32_t>(next));
    // ADDI 2, R3 and ADDI 1, R3 by turns, so that the block is rewritten after it was
    // published and the jump into it from the first block meets its chain entry.
    const std::uint32_t word = prog.words[next - kCodeOrigin];
    p.set_reg(R2, static_cast<std::int32_t>(word));
    p.set_reg(R4, static_cast<std::int32_t>(word ^ (word + 1)));
    for (int n = 1; n <= 40; ++n) ASSERT_TRUE(p.step(n));
}

TEST(TmsTranslator, ChainJumpsGoOnlyThroughWrittenWordEntryPages) {
    // Two blocks on two pages of program RAM that branch to each other. The entries of a page
    // are written when its first record is published; until then (and after a flush) a jump
    // to it goes back to the slice loop, whatever its unwritten entries hold.
    const std::uint32_t far_block = kCodeOrigin + TmsBus::kPageWords;
    auto start = [&](Pair& p) {
        load(p, "top: ADDI 1, R0\nBR 0x11000");
        p.place(far_block, assemble("ADDI 1, R1\nBR 0x10000", far_block).words);
    };
    {
        // The far page's entries, never written, name the near block's code: jumping through
        // them would run that block in place of the far one.
        Pair p;
        start(p);
        ASSERT_TRUE(p.step(2));
        TmsCore& c = p.b.c();
        ASSERT_EQ(*word_entry_pages(c) >> (far_block >> 12) & 1u, 0u);
        const JitBlock* near = record_at(c, kCodeOrigin);
        ASSERT_NE(near, nullptr);
        std::fill(c.word_entry.data() + far_block, c.word_entry.data() + far_block + 4096,
                  near->chain_entry);
        EXPECT_EQ(word_entry_at(c, far_block), c.code_buffer);
        p.set_pc(kCodeOrigin);
        for (int n = 0; n < 10; ++n) ASSERT_TRUE(p.step(8));
        EXPECT_EQ(word_entry_at(c, far_block), record_at(c, far_block)->chain_entry);
        EXPECT_EQ(word_entry_at(c, far_block + 1), c.code_buffer) << "the rest of its page";
    }
    {
        // The far block is translated first, then flushed: after the flush the near block
        // comes first in the buffer, where the far one's stale entry still points.
        Pair p;
        start(p);
        p.set_pc(far_block);
        for (int n = 0; n < 10; ++n) ASSERT_TRUE(p.step(8));
        TmsCore& c = p.b.c();
        ASSERT_NE(word_entry_at(c, far_block), c.code_buffer);
        c.flush_translations();
        EXPECT_EQ(*word_entry_pages(c), 0u);
        for (const std::uint32_t page : {kCodeOrigin >> 12, far_block >> 12}) {
            EXPECT_EQ(c.m_jit_ipage[0][page], nullptr) << "the index pages in use are cleared";
        }
        EXPECT_EQ(word_entry_at(c, far_block), c.code_buffer);
        EXPECT_EQ(word_entry_at(c, kCodeOrigin), c.code_buffer);
        p.set_pc(kCodeOrigin);
        for (int n = 0; n < 10; ++n) ASSERT_TRUE(p.step(8));
        EXPECT_GT(p.translated_records_run(), 1);
    }
    {
        // The near block rewrites the far block's first word on each pass (ADDI 1 and ADDI 2 by
        // turns): the far record is dropped, its entry goes back to the exit, and the
        // jump from the near block waits for the slice loop to validate the new one.
        Pair p;
        for (Side* s : {&p.a, &p.b}) {
            s->bus.write_page[far_block >> 12] = s->ram.data() + far_block;
        }
        load(p, "top: XOR R4, R2\nSTI R2, *AR1\nBR 0x11000");
        const std::vector<std::uint32_t> far = assemble("ADDI 1, R1\nBR 0x10000", far_block).words;
        p.place(far_block, far);
        p.set_reg(AR1, static_cast<std::int32_t>(far_block));
        p.set_reg(R2, static_cast<std::int32_t>(far[0]));
        p.set_reg(R4, static_cast<std::int32_t>(far[0] ^ (far[0] + 1)));
        for (int n = 1; n <= 40; ++n) ASSERT_TRUE(p.step(n));
    }
}

/// A block of 24 words `statement` translated where just the reserve is left, with an
/// inaccessible page right behind it (emitting past the reserve would fault), then run whole
/// against the interpreter; `handler_calls` of its words are handler calls.
void run_largest_block_in_the_last_reserve(const std::string& statement, int handler_calls) {
    Pair p;
    std::string source = "top:";
    for (int k = 0; k < 24; ++k) source += "\n" + statement;
    source += "\nBR top";
    load(p, source);
    for (int n = 0; n < 8; ++n) p.set_reg(AR0 + n, 0x1000 + 0x100 * n);
    ASSERT_TRUE(p.step(1));  // makes the buffer
    const std::size_t bytes = tms_blocks::kCodeBufferBytes - 4096;
    std::uint8_t* guard = p.b.c().code_buffer + bytes;
    ASSERT_EQ(mprotect(guard, 4096, PROT_NONE), 0);
    p.b.c().code_used = bytes - tms_blocks::kBlockReserve;
    *block_index_slot(p.b.c(), kCodeOrigin, 0) = 0;  // translated again, into the reserve
    p.set_pc(kCodeOrigin);
    ASSERT_TRUE(p.step(24));  // that block alone, run whole
    const JitBlock* rec = nullptr;
    for (std::size_t i = 1; i < p.b.c().m_jit_blocks.size(); ++i) {
        const JitBlock& r = p.b.c().m_jit_blocks[i];
        if (r.code && reinterpret_cast<const std::uint8_t*>(r.generation) >=
                          p.b.c().code_buffer + (bytes - tms_blocks::kBlockReserve)) {
            rec = &r;
        }
    }
    ASSERT_NE(rec, nullptr) << "a block was translated into the reserve";
    EXPECT_EQ(rec->words, 24);
    EXPECT_EQ(rec->handler_calls, handler_calls) << "the reserve holds the block inline";
    EXPECT_LE(p.b.c().code_used, bytes);
    mprotect(guard, 4096, PROT_READ | PROT_WRITE | PROT_EXEC);
}

TEST(TmsTranslator, TheLargestBlockFitsTheLastReserveOfTheBuffer) {
    // Class-2 words: handler calls with every mid-block check.
    run_largest_block_in_the_last_reserve("LDI R0, IOF", 24);
    // The largest recipe: a parallel multiply-add with both floats inline.
    run_largest_block_in_the_last_reserve("MPYF3 *AR0++(IR0), *AR1--(IR0), R0 || ADDF3 R3, R2, R2",
                                          0);
}

TEST(TmsTranslator, EveryRecipeAndFlowSequenceStaysWithinItsLargestSize) {
    // Every slot with random operand fields and the costliest ones (two updating operands
    // through IR0, registers beyond R7), in a delay slot and not, with both inline_option values.
    std::mt19937 rng(7);
    std::vector<std::uint8_t> buffer(4 * tms_translator::kMaxRecipeBytes);
    std::size_t largest_recipe = 0, largest_flow = 0;
    for (const std::uint8_t option : {0, 1}) {
        Side side;
        TmsCore& c = side.c();
        c.inline_option = option;
        for (std::uint32_t slot = 0; slot < 0x800; ++slot) {
            for (int k = 0; k < 48; ++k) {
                std::uint32_t w = (slot << 21) | (rng() & 0x1FFFFF);
                if (k % 4 == 0) w = (w & ~0xFFFFu) | (0x0A << 11) | (0x0A << 3) | 0x0101;
                if (k % 4 == 1) w |= 0x1F0000;
                const int cls = classify_op(w);
                if (cls == tms_blocks::kEndsBlock) continue;
                tms_translator::BlockEmitter e(buffer.data());
                e.core = &c;
                e.pending = 7;
                e.next_pc = kCodeOrigin + 1;
                e.memory_op = cls == tms_blocks::kMemory;
                e.in_delay_slot = k % 2;
                const TmsHandler h = op_table[slot];
                const bool emitted = cls == tms_blocks::kFlow
                                         ? tms_translator::emit_flow_op(e, w, h, kCodeOrigin + 1)
                                         : tms_translator::emit_inline_op(e, w, h);
                // A recipe's deferred paths count towards its size, by the bounds the
                // translator keeps room for and as emitted.
                const bool deferred = !e.cold.empty();
                const std::size_t bound =
                    static_cast<std::size_t>(e.out.pos() - buffer.data()) + e.cold_bytes;
                if (emitted) tms_translator::emit_cold_paths(e);
                const std::size_t size = static_cast<std::size_t>(e.out.pos() - buffer.data());
                if (!emitted) {
                    EXPECT_FALSE(deferred) << "a refusal defers nothing: " << op_names[slot];
                    EXPECT_EQ(size, 0u) << "a refusal emits nothing: " << op_names[slot];
                    continue;
                }
                std::size_t& largest = cls == tms_blocks::kFlow ? largest_flow : largest_recipe;
                largest = std::max(largest, size);
                if (cls != tms_blocks::kFlow) {
                    EXPECT_LE(bound, tms_translator::kMaxRecipeBytes)
                        << op_names[slot] << " " << std::hex << w;
                }
                EXPECT_LE(size, cls == tms_blocks::kFlow ? tms_translator::kMaxFlowBytes
                                                         : tms_translator::kMaxRecipeBytes)
                    << op_names[slot] << " " << std::hex << w;
            }
        }
    }
    EXPECT_GT(largest_recipe, 400u) << "the parallel pairs with inline floats were emitted";
    EXPECT_GT(largest_flow, 40u);
}

}  // namespace
}  // namespace tmsjit
