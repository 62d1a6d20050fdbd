// The sound CPU's run-time translator (see adsp_translator.h).

#include "sound/adsp_translator.h"

#include "cpu/x86_emitter.h"
#include "platform/platform.h"
#include "sound/adsp_ops.h"

#include <cassert>
#include <vector>

using namespace x86;

namespace adsp_translator {
namespace {

constexpr std::size_t kCodeBufferBytes = 0x800000;
constexpr std::size_t kCodeReserveBytes = 10304;
static_assert(kBlockFrameBytes + 32 * kMaxWordBytes <= kCodeReserveBytes);

constexpr std::int32_t kPc = offsetof(AdspCore, m_pc);
constexpr std::int32_t kPpc = offsetof(AdspCore, m_ppc);
constexpr std::int32_t kIcount = offsetof(AdspCore, m_icount);
constexpr std::int32_t kBreak = offsetof(AdspCore, m_jit_break);

constexpr Mem at(std::int32_t disp) {
    return Mem{rbx, disp};
}

/// A word whose whole effect runs with the record up to date: what the interpreter's step does
/// for it, less the cycle (the loop-end step, then the instruction).
void run_synced(AdspCore* c, std::uint32_t pc, std::uint32_t word) {
    c->m_ppc = pc;
    adsp_next_pc(c, pc);
    adsp_execute_op(c, word);
}

void run_register_only(AdspCore* c, std::uint32_t word) {
    adsp_execute_op(c, word);
}

void call3(Emitter& out, const void* fn, std::uint32_t a, std::uint32_t b, bool two) {
    out.bytes({0x48, 0x89, 0xDF});  // mov rdi, rbx
    out.mov32_imm(rsi, a);
    if (two) out.mov32_imm(rdx, b);
    out.mov64_imm(rax, reinterpret_cast<std::uint64_t>(fn));
    out.call(rax);
}

/// The "executed" class: words the interpreter's step runs whole, counted in the record.
bool executed_class(std::uint32_t w, std::uint32_t chip_type) {
    const std::uint32_t op = (w >> 16) & 0xFF;
    if (op == 0x02) return !(w & 0x8000);
    if ((op >= 0x01 && op <= 0x09) || op == 0x0B || op == 0x0C) return true;
    return chip_type >= 5 && op >= 0x20 && op <= 0x2F;
}

/// A word that writes program memory: it may rewrite the block's own later words, which the
/// block then leaves to be checked again.
bool writes_program_memory(std::uint32_t w) {
    const std::uint32_t op = (w >> 16) & 0xFF;
    return (op == 0x11 && (w & 0x8000)) || (op >= 0x58 && op <= 0x5F);
}

struct EarlyExit {
    std::uint8_t* jump;
    std::int32_t pending;
};

std::uint32_t translate(AdspCore* c, AdspJitBlock& block, bool) {
    if (c->m_code_used == 0) {
        // Executable from the first block after each flush on (the flush leaves it so; asking
        // again costs one call per buffer generation).
        std::string error;
        if (!c->m_code_buffer->protect(platform::ExecutableMemory::Access::ReadWriteExecute,
                                       &error)) {
            block.words = 1;
            block.loopend_mask &= 1;
            c->m_jit_blocks.push_back(block);
            return std::uint32_t(c->m_jit_blocks.size() - 1);
        }
    }
    assert(c->m_code_used + kCodeReserveBytes <= kCodeBufferBytes);
    std::uint8_t* code = c->m_code_buffer->data() + c->m_code_used;
    const std::size_t bytes =
        emit_block(c, code, block.start, block.word_copy, block.words, block.loopend_mask);
    c->m_code_buffer->flush_instruction_cache(code, bytes);
    c->m_code_used += (bytes + 15) & ~std::size_t{15};
    for (std::uint32_t k = 0; k < block.words; ++k) {
        if (executed_class(block.word_copy[k], c->m_chip_type)) block.executed_ops += 1;
    }
    block.entry = reinterpret_cast<AdspBlockEntry>(code);
    c->m_jit_blocks.push_back(block);
    return std::uint32_t(c->m_jit_blocks.size() - 1);
}

const AdspRuntimeTranslator kTranslator = {&translate};

}  // namespace

bool register_only(std::uint32_t w, std::uint32_t chip_type) {
    const std::uint32_t op = (w >> 16) & 0xFF;
    switch (op) {
        case 0x00:
        case 0x0E:
        case 0x0F:
        case 0x10:
            return true;
        case 0x0D:  // moves not touching group 3
            return ((w >> 8) & 3) != 3 && ((w >> 10) & 3) != 3;
        default:
            break;
    }
    if (op >= 0x20 && op <= 0x2F) return chip_type < 5;
    if (op >= 0x30 && op <= 0x3F) return ((w >> 18) & 3) != 3;
    return op >= 0x40 && op <= 0x4F;
}

std::size_t emit_block(AdspCore* c, std::uint8_t* out_start, std::uint32_t pc,
                       const std::uint32_t* words, std::uint32_t count,
                       std::uint32_t loopend_mask) {
    Emitter out(out_start);
    out.byte(0x53);                 // push rbx: the stack is 16-byte aligned at every call
    out.bytes({0x48, 0x89, 0xFB});  // mov rbx, rdi
    std::vector<EarlyExit> early;
    std::int32_t pending = 0;
    bool last_synced = false;
    for (std::uint32_t k = 0; k < count; ++k) {
        const std::uint8_t* word_start = out.pos();
        const std::uint32_t a = (pc + k) & 0x3FFF;
        const std::uint32_t w = words[k];
        const bool loop_end = (loopend_mask >> k) & 1;
        const bool last = k + 1 == count;
        if (register_only(w, c->m_chip_type) && !loop_end) {
            if ((w >> 16) != 0)
                call3(out, reinterpret_cast<const void*>(&run_register_only), w, 0, false);
            pending += 1;
            last_synced = false;
        } else {
            if (pending > 0) out.alu_mem_imm(kSub, at(kIcount), pending);
            pending = 0;
            call3(out, reinterpret_cast<const void*>(&run_synced), a, w, true);
            pending = 1;
            last_synced = true;
            if (!last && writes_program_memory(w)) {
                early.push_back({out.jmp(), pending});
            } else if (!last) {
                out.alu_mem_imm(kCmp, at(kPc), static_cast<std::int32_t>(a + 1));
                early.push_back({out.jcc(kNotEqual), pending});
                out.alu_mem_imm(kCmp, at(kBreak), 0);
                early.push_back({out.jcc(kNotEqual), pending});
            }
        }
        (void)word_start;
        assert(static_cast<std::size_t>(out.pos() - word_start) <= kMaxWordBytes);
        if (last) {
            if (pending > 0) out.alu_mem_imm(kSub, at(kIcount), pending);
            if (!last_synced) {
                out.store32_imm(at(kPc), a + 1);
                out.store32_imm(at(kPpc), a);
            }
        }
    }
    const std::uint8_t* exit = out.pos();
    out.bytes({0x5B, 0xC3});  // pop rbx; ret
    for (const EarlyExit& e : early) {
        out.land(e.jump);
        out.alu_mem_imm(kSub, at(kIcount), e.pending);
        Emitter::patch(out.jmp(), exit);
    }
    return static_cast<std::size_t>(out.pos() - out_start);
}

}  // namespace adsp_translator

const AdspRuntimeTranslator& adsp_runtime_translator() {
    return adsp_translator::kTranslator;
}
