#pragma once
// Writes the block table of a test module: the blocks of a program in RAM, cut as the host's
// block scanner cuts them, each a C++ function made of the interpreter's own instruction
// handlers, with a range entry for every block. The fixture module and the host's tests (a
// module of the synthetic game) are written by it.

#include "cpu/tms/tms_blocks.h"
#include "cpu/tms/tms_core.h"
#include "cpu/tms/tms_ops.h"

#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace module_writer {

struct Block {
    std::uint32_t start;
    std::vector<std::uint32_t> words;
    int delay_index;
};

const char* delayed_kind(std::uint32_t w) {
    const TmsHandler h = op_table[w >> 21];
    if (h == &tms::brd_imm) return "kBrd";
    if (h == &tms::brcd_reg) return "kBrcdReg";
    if (h == &tms::brcd_imm) return "kBrcdImm";
    if (h == &tms::dbcd_reg) return "kDbcdReg";
    return "kDbcdImm";
}

std::string hex(std::uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%08Xu", v);
    return b;
}

/// The call of word k of the block (the delayed group counts as one call).
std::string word_call(const Block& b, int k) {
    const std::uint32_t a = b.start + static_cast<std::uint32_t>(k);
    if (k == b.delay_index) {
        return std::string("D<") + delayed_kind(b.words[k]) + ", " + hex(a) + ", " +
               hex(b.words[k]) + ", " + hex(b.words[k + 1]) + ", " + hex(b.words[k + 2]) + ", " +
               hex(b.words[k + 3]) + ">(c);";
    }
    return "W<" + hex(a) + ", " + hex(b.words[k]) + ">(c);";
}

/// After a word inside the block (not its last, not a delay slot), the checks an interpreter
/// makes between words: a word with a side effect may end the slice, and one that changes the
/// control state may have taken an interrupt or begun repeat mode.
std::string mid_block_check(const Block& b, int k, const char* leave) {
    const int last = b.delay_index >= 0 ? b.delay_index : static_cast<int>(b.words.size()) - 1;
    if (k >= last) return "";
    const int cls = classify_op(b.words[k]);
    const std::uint32_t next = b.start + static_cast<std::uint32_t>(k) + 1;
    if (cls == tms_blocks::kMemory) return std::string(" if (c->m_icount <= 0) ") + leave;
    if (cls == tms_blocks::kEndsBlock) {
        return " if (c->m_pc != " + hex(next) +
               " || (tms::st(c) & tms::ST_RM) || c->m_icount <= 0) " + leave;
    }
    return "";
}

/// A stretch [begin, end) of program words.
struct CodeRange {
    std::uint32_t begin, end;
};

/// Writes the blocks of the program in `code` (stretches of `ram`, two pages at least, vectors in
/// words 0-63) to `out_path`, leaving out the block that starts at `skip` (none when it lies
/// outside the program). `source` names what it was written from.
inline bool write_blocks(std::vector<std::uint32_t>& ram, const std::vector<CodeRange>& code,
                         const std::string& out_path, const std::string& source,
                         std::uint32_t skip = ~0u) {
    TmsBus bus{};
    for (std::size_t p = 0; p * 4096 < ram.size() && p < 4096; ++p)
        bus.read_page[p] = ram.data() + p * 4096;
    auto core = std::make_unique<TmsCore>(&bus, 1, 2);

    // The walk of pre-translation, over the program only: the vectors, the successors of every
    // flow-control word, and each block's fall-through.
    std::set<std::uint32_t> seen;
    std::vector<std::uint32_t> work;
    auto add = [&](std::uint32_t a) {
        bool inside = false;
        for (const CodeRange& r : code) inside = inside || (a >= r.begin && a < r.end);
        if (!inside || !seen.insert(a).second) return;
        work.push_back(a);
    };
    for (std::uint32_t i = 0; i < 64; ++i) add(ram[i]);
    for (const CodeRange& r : code)
        for (std::uint32_t i = r.begin; i < r.end; ++i) {
            const std::uint32_t w = ram[i];
            if (classify_op(w) != tms_blocks::kFlow) continue;
            add(i + 1);
            add(i + 4);
            const TmsHandler h = op_table[w >> 21];
            if (h == &tms::brc_imm || h == &tms::dbc_imm || h == &tms::callc_imm)
                add(i + 1 + tms::rel16(w));
            if (h == &tms::brcd_imm || h == &tms::dbcd_imm) add(i + 3 + tms::rel16(w));
            if (h == &tms::br_imm || h == &tms::brd_imm || h == &tms::call_imm) add(w & 0xFFFFFF);
        }
    std::map<std::uint32_t, Block> blocks;
    while (!work.empty()) {
        const std::uint32_t a = work.back();
        work.pop_back();
        JitBlock rec{};
        std::int32_t count = 0, delay_index = -1;
        bool slot_ends = false;
        if (!scan_block(*core, a, true, false, rec, count, delay_index, slot_ends)) continue;
        if (a != skip)
            blocks[a] =
                Block{a, std::vector<std::uint32_t>(rec.copy, rec.copy + count), delay_index};
        add(a + static_cast<std::uint32_t>(count));
    }

    std::ofstream out(out_path, std::ios::binary | std::ios::trunc);
    out << "// Written from " << source << "; do not edit.\n\n";
    for (const auto& [start, b] : blocks) {
        const std::string id = hex(start).substr(2, 8);
        out << "constexpr std::uint32_t kWords_" << id << "[] = {";
        for (std::size_t k = 0; k < b.words.size(); ++k) out << (k ? ", " : "") << hex(b.words[k]);
        out << "};\nstd::int32_t slot_" << id << "[2];\n";
        out << "const void* entry_" << id << "(TmsCore* c) {\n";
        for (int k = 0; k < static_cast<int>(b.words.size()); ++k) {
            out << "    " << word_call(b, k) << mid_block_check(b, k, "return nullptr;") << "\n";
            if (k == b.delay_index) break;
        }
        out << "    return nullptr;\n}\n";
        out << "void range_" << id << "(TmsCore* c, std::uint8_t first, std::uint8_t end) {\n"
            << "    for (unsigned k = first; k < end; ++k) {\n        switch (k) {\n";
        for (int k = 0; k < static_cast<int>(b.words.size()); ++k) {
            out << "            case " << k << ": " << word_call(b, k);
            if (k == b.delay_index) {
                out << " k += 3; break;\n";
                break;
            }
            out << mid_block_check(b, k, "return;") << " break;\n";
        }
        out << "        }\n    }\n}\n\n";
    }
    out << "TmsModuleBlock kBlocks[] = {\n";
    for (const auto& [start, b] : blocks) {
        const std::string id = hex(start).substr(2, 8);
        out << "    {" << hex(start) << ", " << b.words.size() << ", kWords_" << id << ", &entry_"
            << id << ", slot_" << id << ", nullptr, &range_" << id << ", " << b.delay_index
            << ", {}},\n";
    }
    out << "};\n";
    return bool(out);
}

/// The same for one stretch [begin, end).
inline bool write_blocks(std::vector<std::uint32_t>& ram, std::uint32_t begin, std::uint32_t end,
                         const std::string& out_path, const std::string& source,
                         std::uint32_t skip = ~0u) {
    return write_blocks(ram, {{begin, end}}, out_path, source, skip);
}

}  // namespace module_writer
