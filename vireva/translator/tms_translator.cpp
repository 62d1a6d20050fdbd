// The main CPU's run-time translator: the block layout (generation slot, chain entry, host
// entry, body, tail, exit), handler calls, the flow sequences, the closing delayed branch and
// the tail's repeat test and chain jump.

#include "vireva/translator/tms_translator.h"

#include "cpu/tms/tms_ops.h"

#include <algorithm>
#include <cassert>
#include <cstring>

using namespace x86;
using tms_blocks::kBlockReserve;
using tms_blocks::kCodeBufferBytes;

namespace tms_translator {
namespace {

using namespace tms_reg;

constexpr Mem core_at(std::int32_t disp) {
    return Mem{rbx, disp};
}
constexpr Mem frame_at(std::int32_t disp) {
    return Mem{rsp, disp};
}

/// Bounds of what one recipe or handler call emits; the translator keeps room for them before it
/// emits. A word as a handler call, with its charge, pc store and mid-block checks, or as Bcond.
constexpr std::size_t kMaxPlainWordBytes = 128;
/// The charge, pc store and mid-block checks around a flow sequence or a recipe.
constexpr std::size_t kWordFrameBytes = 64;
/// The generation slot, chain entry and host entry.
constexpr std::size_t kHeadBytes = 96;
/// The closing delayed branch's word.
constexpr std::size_t kDelayedHeadBytes = 128;
/// The tail with the exit sequence.
constexpr std::size_t kTailBytes = 256;
/// The most one word of the body emits, in any of its forms.
constexpr std::size_t kMaxWordBytes = std::max(
    {kMaxPlainWordBytes, kWordFrameBytes + kMaxRecipeBytes, kWordFrameBytes + kMaxFlowBytes});
static_assert(kHeadBytes + kDelayedHeadBytes + tms_blocks::kMaxBlockWords * kMaxWordBytes +
                  kTailBytes <=
              kBlockReserve);

/// The word's class as the block's code treats it: a constant load into SP or a repeat
/// register (which ends the scanned block but has no side effect) is register-only.
int emitted_class(std::uint32_t w) {
    const int cls = classify_op(w);
    if (cls != tms_blocks::kEndsBlock || op_table[w >> 21] != tms::ldi_imm) return cls;
    const std::uint32_t d = (w >> 16) & 0x1F;
    return d == SP || d == RS || d == RE || d == RC ? tms_blocks::kRegisterOnly : cls;
}

void emit_exit_sequence(Emitter& out) {
    for (std::uint8_t b : tms_blocks::kExitSequence) out.byte(b);
}

/// ARn's low 24 bits decremented (DBcond); leaves the 32-bit difference in ecx, whose bit 23
/// set ends the loop.
void emit_db_decrement(Emitter& out, std::uint32_t word) {
    const int ar = AR0 + static_cast<int>((word >> 22) & 7);
    out.load32(rax, core_at(field::reg(ar)));
    out.mov32(rcx, rax);
    out.alu_imm(kSub, rcx, 1);
    out.alu_imm(kAnd, rax, static_cast<std::int32_t>(0xFF000000u));
    out.mov32(rdx, rcx);
    out.alu_imm(kAnd, rdx, 0xFFFFFF);
    out.alu(kOr, rax, rdx);
    out.store32(core_at(field::reg(ar)), rax);
}

/// a (a 24-bit address in edx from `src` of the register) and the page pointer of
/// `table`[a >> 12] in rax, with a jump to the returned fixup when it is null.
std::uint8_t* emit_page_of(Emitter& out, const void* table) {
    out.mov32(rax, rdx);
    out.shr_imm(rax, 12);
    out.mov64_imm(rsi, reinterpret_cast<std::uint64_t>(table));
    out.load64_indexed8(rax, rsi, rax);
    out.test64(rax, rax);
    std::uint8_t* slow = out.jcc(kEqual);
    out.alu_imm(kAnd, rdx, 0xFFF);
    return slow;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Shared emitting steps

void emit_handler_call(Emitter& out, std::uint32_t word, TmsHandler handler) {
    out.bytes({0x48, 0x89, 0xDF});  // mov rdi, rbx
    out.mov32_imm(rsi, word);
    out.mov64_imm(rax, reinterpret_cast<std::uint64_t>(handler));
    out.call(rax);
}

void emit_core_call(Emitter& out, const void* fn) {
    out.bytes({0x48, 0x89, 0xDF});
    out.mov64_imm(rax, reinterpret_cast<std::uint64_t>(fn));
    out.call(rax);
}

std::uint8_t* emit_condition_false_jump(Emitter& out, std::uint32_t cond) {
    out.load8(rax, core_at(field::reg(ST)));
    out.alu_imm(kAnd, rax, 0x7F);
    out.mov64_imm(rcx, reinterpret_cast<std::uint64_t>(condition_table()));
    out.load32_indexed4(rax, rcx, rax);
    out.bt_imm(rax, static_cast<std::uint8_t>(cond & 0x1F));
    return out.jcc(kAboveEqual);  // carry clear: the condition does not hold
}

void emit_charge(Emitter& out, std::int32_t n) {
    if (n != 0) out.alu_mem_imm(kSub, core_at(field::kIcount), n);
}

void emit_exit_if(BlockEmitter& e, Cond cc) {
    e.exit_fixups.push_back(e.out.jcc(cc));
}

void end_delay_slots(TmsCore* core) {
    tms::end_delay_slots(core);
}

void end_repeat_single(TmsCore* core) {
    tms::end_repeat(core);
}

void store_and_bump(TmsCore* core, std::uint32_t address, std::uint32_t value) {
    // The bus's own write page, not the translator's view of it: that one is null on pages
    // holding validated code, whose stores must still land.
    tms::store_word(core, address, value);
}

// ---------------------------------------------------------------------------------------------
// Flow sequences

bool emit_flow_op(BlockEmitter& e, std::uint32_t w, TmsHandler h, std::uint32_t next_pc) {
    Emitter& out = e.out;
    const std::uint32_t cond = (w >> 16) & 0x1F;
    if (h == &tms::br_imm) {
        out.store32_imm(core_at(field::kPc), w & 0xFFFFFF);
        emit_charge(out, 3);
        return true;
    }
    if (h == &tms::rptb_imm) {
        out.store32_imm(core_at(field::reg(RS)), next_pc);
        out.store32_imm(core_at(field::reg(RE)), w & 0xFFFFFF);
        out.alu_mem_imm(kOr, core_at(field::reg(ST)), static_cast<std::int32_t>(tms::ST_RM));
        emit_charge(out, 3);
        return true;
    }
    if (h == &tms::call_imm) {
        out.load32(rcx, core_at(field::reg(SP)));
        out.alu_imm(kAdd, rcx, 1);
        out.mov32(rdx, rcx);
        out.alu_imm(kAnd, rdx, 0xFFFFFF);
        std::uint8_t* slow = emit_page_of(out, e.core->m_jit_wpage.data());
        out.store32_imm_indexed4(rax, rdx, next_pc);
        out.store32(core_at(field::reg(SP)), rcx);
        out.store32_imm(core_at(field::kPc), w & 0xFFFFFF);
        emit_charge(out, 3);
        std::uint8_t* done = out.jmp();
        out.land(slow);
        emit_handler_call(out, w, h);
        out.land(done);
        return true;
    }
    if (h == &tms::retsc_reg) {
        std::uint8_t* skip = emit_condition_false_jump(out, cond);
        out.load32(rcx, core_at(field::reg(SP)));
        out.mov32(rdx, rcx);
        out.alu_imm(kAnd, rdx, 0xFFFFFF);
        std::uint8_t* slow = emit_page_of(out, e.core->m_bus->read_page);
        out.load32_indexed4(rax, rax, rdx);
        out.store32(core_at(field::kPc), rax);
        out.alu_imm(kSub, rcx, 1);
        out.store32(core_at(field::reg(SP)), rcx);
        emit_charge(out, 3);
        std::uint8_t* done = out.jmp();
        out.land(slow);
        emit_handler_call(out, w, h);
        out.land(done);
        out.land(skip);
        return true;
    }
    if (h == &tms::dbc_imm) {
        emit_db_decrement(out, w);
        out.bt_imm(rcx, 23);
        std::uint8_t* ended = out.jcc(kBelow);  // carry: bit 23 set, the counter ran out
        std::uint8_t* skip = emit_condition_false_jump(out, cond);
        out.store32_imm(core_at(field::kPc), next_pc + tms::rel16(w));
        emit_charge(out, 3);
        out.land(ended);
        out.land(skip);
        return true;
    }
    return false;
}

// ---------------------------------------------------------------------------------------------
// The block

namespace {

std::uint32_t translate(TmsCore& c, JitBlock& rec, std::int32_t count, std::int32_t delay_index,
                        bool slot_ends_block) {
    using tms_blocks::kFlow;
    using tms_blocks::kMemory;
    using tms_blocks::kRegisterOnly;

    // Written through the buffer's write view; the record keeps the addresses that run.
    std::uint8_t* const base = code_write_view(c, c.code_buffer + c.code_used);
    // translate_block guarantees the reserve, no more: the block must fit it.
    std::uint8_t* const limit = code_write_view(
        c, c.code_buffer + std::min<std::size_t>(c.code_used + kBlockReserve, kCodeBufferBytes));
    const std::ptrdiff_t to_run = c.code_buffer + c.code_used - base;
    auto* slot = reinterpret_cast<std::int32_t*>(base);
    *slot = 0;
    rec.generation = slot;

    BlockEmitter e(base + 4);
    e.core = &c;
    e.cold.reserve(3 * tms_blocks::kMaxBlockWords);
    Emitter& out = e.out;
    const std::uint32_t start = rec.start;
    const std::uint32_t words = static_cast<std::uint32_t>(count);
    const std::uint32_t last = rec.last;

    // Host entry, then over the chain entry's checks into the body.
    const std::uint8_t* host_entry = out.pos();
    out.bytes({0x53, 0x48, 0x83, 0xEC, 0x50, 0x48, 0x89, 0xFB, 0xEB, 0x00});
    std::uint8_t* over_checks = out.pos() - 1;

    // Chain entry: enough cycles, repeat mode not cutting the block, page not written since
    // the block was validated; it runs on into the body.
    const std::uint8_t* chain_entry = out.pos();
    if (last > 0) {
        out.test_mem_imm(core_at(field::reg(ST)), tms::ST_RM);
        std::uint8_t* no_repeat = out.jcc(kEqual);
        out.load32(rax, core_at(field::reg(RE)));
        out.alu_imm(kSub, rax, static_cast<std::int32_t>(start));
        out.alu_imm(kCmp, rax, static_cast<std::int32_t>(last));
        emit_exit_if(e, kBelow);
        out.land(no_repeat);
    }
    // A repeat block that is this block's own words comes back here from its wrap: RE is its
    // last word then.
    const std::uint8_t* repeat_entry = out.pos();
    out.alu_mem_imm(kCmp, core_at(field::kIcount), static_cast<std::int32_t>(words));
    emit_exit_if(e, kLess);
    out.load32(rax, core_at(field::kPageGen + 4 * static_cast<std::int32_t>(start >> 12)));
    // cmp eax, [rip + to the slot]: the slot lies as far behind in either view of the buffer.
    out.bytes({0x3B, 0x05});
    out.u32(static_cast<std::uint32_t>(reinterpret_cast<std::uint8_t*>(slot) - (out.pos() + 4)));
    emit_exit_if(e, kNotEqual);
    assert(out.pos() - (over_checks + 1) < 128);
    *over_checks = static_cast<std::uint8_t>(out.pos() - (over_checks + 1));
    assert(static_cast<std::size_t>(out.pos() - base) <= kHeadBytes);

    // Flag liveness, last word first: everything is live where the block may leave (its end,
    // after every word that is not register-only, and inside handler calls); between
    // register-only words a flag written again before anything reads it need not be computed.
    std::uint32_t live_after[tms_blocks::kMaxBlockWords];
    std::uint32_t live = ~0u;
    for (std::uint32_t k = words; k-- > 0;) {
        const std::uint32_t wk = rec.copy[k];
        const bool register_only = emitted_class(wk) == kRegisterOnly &&
                                   static_cast<std::int32_t>(k) != delay_index && c.inline_on;
        if (!register_only) {
            live = ~0u;
            live_after[k] = live;
            continue;
        }
        live_after[k] = live;
        const FlagEffect fx = flag_effect(wk, op_table[wk >> 21]);
        live = (live & ~fx.kill) | fx.use;
    }

    std::uint16_t handler_calls = 0;
    bool tail_follows = true;  // no class-3 handler call: the tail may repeat and chain
    bool last_stored_pc = false;
    std::uint32_t delayed_word = 0;

    for (std::uint32_t i = 0; i < words; ++i) {
        const std::uint32_t w = rec.copy[i];
        const int cls = emitted_class(w);
        const TmsHandler h = op_table[w >> 21];
        const std::uint32_t next_pc = start + i + 1;
        const std::uint8_t* word_start = out.pos();
        e.pending += 1;
        e.next_pc = next_pc;
        e.memory_op = cls == kMemory;
        e.in_delay_slot = delay_index >= 0 && static_cast<std::int32_t>(i) > delay_index;
        e.live_flags = live_after[i];
        const bool is_last = i + 1 == words;

        // Room: a large recipe only where the rest of the block still fits as handler calls.
        // The slow paths deferred so far follow the tail.
        const std::size_t rest = (words - i - 1) * kMaxPlainWordBytes + kTailBytes + e.cold_bytes;
        const bool room_for_large =
            static_cast<std::size_t>(limit - out.pos()) >= kWordFrameBytes + kMaxRecipeBytes + rest;

        if (static_cast<std::int32_t>(i) == delay_index) {
            // The closing delayed branch decides now; its slots follow as ordinary words.
            delayed_word = w;
            const bool db = h == &tms::dbcd_reg || h == &tms::dbcd_imm;
            if (db) emit_db_decrement(out, w);
            if (h != &tms::brd_imm) {
                out.store8_imm(frame_at(frame::kTaken), 0);
                std::uint8_t* ended = nullptr;
                if (db) {
                    out.bt_imm(rcx, 23);
                    ended = out.jcc(kBelow);
                }
                std::uint8_t* skip = emit_condition_false_jump(out, (w >> 16) & 0x1F);
                out.store8_imm(frame_at(frame::kTaken), 1);
                if (ended) out.land(ended);
                out.land(skip);
            }
            if (h == &tms::brcd_reg || h == &tms::dbcd_reg) {
                out.load32(rax, core_at(field::reg(static_cast<int>(w & 0x1F))));
                out.store32(frame_at(frame::kTarget), rax);
            }
            if (slot_ends_block) out.store8_imm(core_at(field::kDelayed), 1);
            assert(static_cast<std::size_t>(out.pos() - word_start) <= kDelayedHeadBytes);
            continue;
        }

        const std::size_t cold_before = e.cold_bytes;
        if (cls == kMemory && c.inline_on && room_for_large && emit_inline_op(e, w, h)) {
            assert(static_cast<std::size_t>(out.pos() - word_start) +
                       (e.cold_bytes - cold_before) <=
                   kMaxRecipeBytes);
            last_stored_pc = false;
            continue;
        }
        bool stored = false;
        if (cls != kRegisterOnly) {
            emit_charge(out, e.pending);
            e.pending = 0;
            out.store32_imm(core_at(field::kPc), next_pc);
            stored = true;
        }
        last_stored_pc = stored;
        if (h == &tms::brc_imm) {
            std::uint8_t* skip = emit_condition_false_jump(out, (w >> 16) & 0x1F);
            out.store32_imm(core_at(field::kPc), next_pc + tms::rel16(w));
            emit_charge(out, 3);
            out.land(skip);
            assert(static_cast<std::size_t>(out.pos() - word_start) <= kMaxPlainWordBytes);
            continue;
        }
        bool done = false;
        if (c.inline_on && room_for_large) {
            const std::uint8_t* recipe_start = out.pos();
            if (cls == kFlow) {
                done = emit_flow_op(e, w, h, next_pc);
                assert(static_cast<std::size_t>(out.pos() - recipe_start) <= kMaxFlowBytes);
            } else if (cls == kRegisterOnly) {
                done = emit_inline_op(e, w, h);
                assert(static_cast<std::size_t>(out.pos() - recipe_start) +
                           (e.cold_bytes - cold_before) <=
                       kMaxRecipeBytes);
            }
        }
        if (!done) {
            emit_handler_call(out, w, h);
            handler_calls += 1;
            if (cls == kFlow) tail_follows = false;
        }
        if (cls != kRegisterOnly && !is_last && !e.in_delay_slot && stored) {
            if (cls == tms_blocks::kEndsBlock) {
                out.alu_mem_imm(kCmp, core_at(field::kPc), static_cast<std::int32_t>(next_pc));
                emit_exit_if(e, kNotEqual);
                out.test_mem_imm(core_at(field::reg(ST)), tms::ST_RM);
                emit_exit_if(e, kNotEqual);
            }
            out.alu_mem_imm(kCmp, core_at(field::kIcount), 0);
            emit_exit_if(e, kLessEqual);
        }
        assert(static_cast<std::size_t>(out.pos() - word_start) + (e.cold_bytes - cold_before) <=
               (done ? kWordFrameBytes + kMaxRecipeBytes : kMaxPlainWordBytes));
    }

    // Tail.
    const std::uint8_t* tail_start = out.pos();
    emit_charge(out, e.pending);
    if (delay_index >= 0) {
        const TmsHandler h = op_table[delayed_word >> 21];
        if (h == &tms::brd_imm) {
            out.store32_imm(core_at(field::kPc), delayed_word & 0xFFFFFF);
        } else {
            out.load8(rax, frame_at(frame::kTaken));
            out.test(rax, rax);
            std::uint8_t* not_taken = out.jcc(kEqual);
            if (h == &tms::brcd_reg || h == &tms::dbcd_reg) {
                out.load32(rax, frame_at(frame::kTarget));
                out.store32(core_at(field::kPc), rax);
            } else {
                out.store32_imm(core_at(field::kPc), start + words - 1 + tms::rel16(delayed_word));
            }
            std::uint8_t* joined = out.jmp();
            out.land(not_taken);
            out.store32_imm(core_at(field::kPc), start + words);
            out.land(joined);
        }
        if (slot_ends_block) {
            // The slots' end: the flag cleared, and an interrupt held back meanwhile checked.
            out.store8_imm(core_at(field::kDelayed), 0);
            out.load8(rax, core_at(field::kIrqPending));
            out.test(rax, rax);
            std::uint8_t* none_held = out.jcc8(kEqual);
            emit_core_call(out, reinterpret_cast<const void*>(&end_delay_slots));
            out.land8(none_held);
        }
    } else if (!last_stored_pc) {
        out.store32_imm(core_at(field::kPc), start + words);
    }
    if (tail_follows) {
        // Repeat-block test: the wrap at RE + 1 inside translated code.
        out.test_mem_imm(core_at(field::reg(ST)), tms::ST_RM);
        std::uint8_t* no_repeat = out.jcc(kEqual);
        out.alu_mem_imm(kCmp, core_at(field::kIcount), 0);
        emit_exit_if(e, kLessEqual);
        out.load32(rax, core_at(field::reg(RE)));
        out.alu_imm(kAdd, rax, 1);
        out.alu_load(kCmp, rax, core_at(field::kPc));
        std::uint8_t* not_at_end = out.jcc(kNotEqual);
        out.alu_mem_imm(kSub, core_at(field::reg(RC)), 1);
        std::uint8_t* finished = out.jcc(kSign);
        out.load32(rax, core_at(field::reg(RS)));
        out.store32(core_at(field::kPc), rax);
        if (delay_index < 0 && start < tms_blocks::kProgramWords &&
            (*word_entry_pages(c) >> (start >> 12) & 1u)) {
            // The wrap to this block's start goes straight to its repeat entry where the chain
            // jump would go to its chain entry: its page's entries are written (until the flush
            // that drops this code) and the entry of its start names this block.
            out.alu_imm(kCmp, rax, static_cast<std::int32_t>(start));
            std::uint8_t* elsewhere = out.jcc(kNotEqual);
            out.mov64_imm(rcx, reinterpret_cast<std::uint64_t>(c.word_entry.data() + start));
            out.bytes({0x48, 0x8D, 0x15});  // lea rdx, [rip + to the chain entry]
            out.u32(static_cast<std::uint32_t>(chain_entry - (out.pos() + 4)));
            out.bytes({0x48, 0x39, 0x11});  // cmp [rcx], rdx
            std::uint8_t* not_this_block = out.jcc(kNotEqual);
            Emitter::patch(out.jmp(), repeat_entry);
            out.land(elsewhere);
            out.land(not_this_block);
        }
        std::uint8_t* again = out.jmp();
        out.land(finished);
        emit_core_call(out, reinterpret_cast<const void*>(&end_repeat_single));
        out.land(again);
        out.land(not_at_end);
        out.land(no_repeat);
        // Chain jump through word_entry for program RAM, where its page's entries are written
        // (those of any other page name the exit sequence).
        out.load32(rax, core_at(field::kPc));
        out.alu_imm(kCmp, rax, static_cast<std::int32_t>(tms_blocks::kProgramWords));
        emit_exit_if(e, kAboveEqual);
        out.mov32(rdx, rax);
        out.shr_imm(rdx, 12);
        out.mov64_imm(rcx, reinterpret_cast<std::uint64_t>(word_entry_pages(c)));
        out.bt_mem(Mem{rcx, 0}, rdx);
        emit_exit_if(e, kAboveEqual);  // carry clear: the page is not written
        out.mov64_imm(rcx, reinterpret_cast<std::uint64_t>(c.word_entry.data()));
        out.jmp_table(rcx, rax);
    }
    const std::uint8_t* exit = out.pos();
    emit_exit_sequence(out);
    assert(static_cast<std::size_t>(out.pos() - tail_start) <= kTailBytes);
    [[maybe_unused]] const std::uint8_t* cold_start = out.pos();
    [[maybe_unused]] const std::size_t cold_bound = e.cold_bytes;
    emit_cold_paths(e);
    assert(static_cast<std::size_t>(out.pos() - cold_start) <= cold_bound);
    for (std::uint8_t* at : e.exit_fixups) Emitter::patch(at, exit);
    assert(out.pos() <= limit);

    const std::size_t bytes = static_cast<std::size_t>(out.pos() - base);
    c.code_used += (bytes + 15) & ~std::size_t{15};
    rec.code = reinterpret_cast<JitBlock::Code>(const_cast<std::uint8_t*>(host_entry + to_run));
    rec.chain_entry = chain_entry + to_run;
    rec.handler_calls = handler_calls;
    rec.published = 0;
    rec.no_code = 0;
    rec.first = 0;
    rec.end = 0;
    rec.module_entry = nullptr;
    rec.range_entry = nullptr;
    c.m_jit_blocks.push_back(rec);
    return static_cast<std::uint32_t>(c.m_jit_blocks.size() - 1);
}

const TmsRuntimeTranslator kTranslator = {&translate, &analyse_code};

}  // namespace

const TmsRuntimeTranslator& runtime_translator() {
    return kTranslator;
}

}  // namespace tms_translator
