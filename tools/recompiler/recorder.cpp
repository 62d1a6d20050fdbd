#include "tools/recompiler/recorder.h"

#include "board/zarn_unit.h"
#include "cpu/tms/tms_blocks.h"
#include "vireva/module_words.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace recompiler {
namespace {

using vireva_words::After;
using vireva_words::Delayed;

BlockRecorder* g_recorder = nullptr;

Delayed delayed_kind(std::uint32_t w) {
    const TmsHandler h = op_table[w >> 21];
    if (h == &tms::brd_imm) return vireva_words::kBrd;
    if (h == &tms::brcd_reg) return vireva_words::kBrcdReg;
    if (h == &tms::brcd_imm) return vireva_words::kBrcdImm;
    if (h == &tms::dbcd_reg) return vireva_words::kDbcdReg;
    return vireva_words::kDbcdImm;
}

const char* delayed_name(Delayed k) {
    static const char* const names[] = {"kBrd", "kBrcdReg", "kBrcdImm", "kDbcdReg", "kDbcdImm"};
    return names[k];
}

/// The check after word k of a block whose closing word is `last`.
After after_word(std::uint32_t w, int k, int last) {
    if (k >= last) return vireva_words::kGoOn;
    switch (classify_op(w)) {
        case tms_blocks::kMemory:
            return vireva_words::kSliceEnd;
        case tms_blocks::kEndsBlock:
            return vireva_words::kControl;
        default:
            return vireva_words::kGoOn;
    }
}

const char* after_name(After a) {
    return a == vireva_words::kSliceEnd ? "kSliceEnd"
                                        : (a == vireva_words::kControl ? "kControl" : "kGoOn");
}

/// Runs a recorded record as the module block made from it would. The slice loop ran the
/// record it found for m_pc: the normal one, or the one-instruction one when too few cycles are
/// left for it (the block path's own rule).
void run_recorded(TmsCore* c) {
    const std::uint32_t pc = c->m_pc;
    const std::uint32_t* set0 = c->m_jit_ipage[0][(pc >> 12) & 0xFFF];
    const JitBlock* rec = &c->m_jit_blocks[set0[pc & 0xFFF]];
    if (c->m_icount < static_cast<std::int32_t>(rec->words)) {
        rec = &c->m_jit_blocks[c->m_jit_ipage[1][(pc >> 12) & 0xFFF][pc & 0xFFF]];
    }
    const int words = rec->words;
    const int last = rec->last;
    const int delay_index = words == last + 4 ? last : -1;
    After after[24];
    for (int k = 0; k < words; ++k) after[k] = after_word(rec->copy[k], k, last);
    const Delayed kind =
        delay_index >= 0 ? delayed_kind(rec->copy[delay_index]) : vireva_words::kBrd;
    vireva_words::run_range(c, rec->start, rec->copy, after, delay_index, kind, 0, words);
}

/// Words of blank memory only: cleared RAM or the fill of an erased ROM.
bool blank(const std::uint32_t* words, std::int32_t count) {
    const std::uint32_t fill = words[0];
    if (fill != 0 && fill != 0xFFFFFFFFu) return false;
    return std::all_of(words, words + count, [fill](std::uint32_t w) { return w == fill; });
}

std::uint32_t record_block(TmsCore& c, JitBlock& rec, std::int32_t count, std::int32_t delay_index,
                           bool) {
    BlockRecorder* r = g_recorder;
    if (blank(rec.copy, count)) {
        // Pre-translation walks on from each block to the next one: through blank memory it
        // would walk to the end of program RAM. Nothing is recorded there, the walk stops, and
        // the slice loop interprets such words.
        return tms_blocks::kNoBlock;
    }
    bool keep = r && r->pretranslating();
    if (r && !keep) {
        // One-instruction requests come here too; only the normal cut is a module block.
        JitBlock again{};
        std::int32_t n = 0, d = -1;
        bool ends = false;
        keep = scan_block(c, rec.start, false, false, again, n, d, ends) && n == count &&
               std::equal(rec.copy, rec.copy + count, again.copy);
    }
    if (keep) r->add(rec.start, rec.copy, count, delay_index);
    rec.code = &run_recorded;
    auto* generation = reinterpret_cast<std::int32_t*>(c.code_buffer + c.code_used);
    *generation = 0;
    rec.generation = generation;
    c.code_used += 4;
    c.m_jit_blocks.push_back(rec);
    return static_cast<std::uint32_t>(c.m_jit_blocks.size() - 1);
}

constexpr TmsRuntimeTranslator kRecorder = {&record_block, nullptr};

std::string hex(std::uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%08Xu", v);
    return b;
}

/// A C++ string literal of any text: only letters, digits and ".-_" stand as themselves.
std::string literal(const std::string& text) {
    std::string out = "\"";
    for (unsigned char ch : text) {
        if (std::isalnum(ch) || ch == '.' || ch == '-' || ch == '_') {
            out += static_cast<char>(ch);
        } else {
            char b[8];
            std::snprintf(b, sizeof b, "\\%03o", ch);
            out += b;
        }
    }
    return out + "\"";
}

void write_block(std::ostream& out, const RecordedBlock& b, std::size_t n) {
    const int count = static_cast<int>(b.words.size());
    const int last = b.delay_index >= 0 ? b.delay_index : count - 1;
    const std::string id = std::to_string(n);
    out << "constexpr std::uint32_t k_" << id << "[] = {";
    for (int k = 0; k < count; ++k) out << (k ? ", " : "") << hex(b.words[k]);
    out << "};\nconstexpr After a_" << id << "[] = {";
    for (int k = 0; k < count; ++k) {
        out << (k ? ", " : "") << after_name(after_word(b.words[k], k, last));
    }
    out << "};\nstd::int32_t s_" << id << "[2];\n";
    out << "const void* e_" << id << "(TmsCore* c) {\n";
    for (int k = 0; k < count; ++k) {
        const std::uint32_t a = b.start + static_cast<std::uint32_t>(k);
        if (k == b.delay_index) {
            out << "    D<" << delayed_name(delayed_kind(b.words[k])) << ", " << hex(a) << ", "
                << hex(b.words[k]) << ", " << hex(b.words[k + 1]) << ", " << hex(b.words[k + 2])
                << ", " << hex(b.words[k + 3]) << ">(c);\n";
            break;
        }
        const After after = after_word(b.words[k], k, last);
        out << "    ";
        if (after != vireva_words::kGoOn) out << "if (";
        out << "W<" << hex(a) << ", " << hex(b.words[k]) << ", " << after_name(after) << ">(c)";
        out << (after != vireva_words::kGoOn ? ") return nullptr;\n" : ";\n");
    }
    out << "    return nullptr;\n}\n";
    out << "void r_" << id << "(TmsCore* c, std::uint8_t first, std::uint8_t end) {\n"
        << "    run_range(c, " << hex(b.start) << ", k_" << id << ", a_" << id << ", "
        << b.delay_index << ", "
        << (b.delay_index >= 0 ? delayed_name(delayed_kind(b.words[b.delay_index])) : "kBrd")
        << ", first, end);\n}\n\n";
}

bool number(const std::string& text, std::uint32_t* out) {
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    if (errno || end == text.c_str() || *end || v > 0xFFFFFFFFull) return false;
    *out = static_cast<std::uint32_t>(v);
    return true;
}

bool write_file(const std::string& path, const std::string& text, std::string* error) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) {
        if (error) *error = "cannot write " + path;
        return false;
    }
    return true;
}

}  // namespace

BlockRecorder::BlockRecorder(TmsCore& core) : core_(core) {
    g_recorder = this;
    set_tms_runtime_translator(&kRecorder);
    core_.blocks_on = 1;
    core_.use_module = 0;
    core_.interpret_missing = 0;
    core_.stop_on_missing = 0;
}

BlockRecorder::~BlockRecorder() {
    set_tms_runtime_translator(nullptr);
    g_recorder = nullptr;
}

void BlockRecorder::pretranslate() {
    core_.flush_translations();
    pretranslating_ = true;
    core_.pretranslate_all();
    pretranslating_ = false;
    core_.flush_translations();
}

void BlockRecorder::add(std::uint32_t start, const std::uint32_t* words, std::int32_t count,
                        std::int32_t delay_index) {
    RecordedBlock b;
    b.start = start;
    b.words.assign(words, words + count);
    b.delay_index = delay_index;
    auto key = b.key();
    blocks_.emplace(std::move(key), std::move(b));
}

std::vector<RecordedBlock> BlockRecorder::blocks() const {
    std::vector<RecordedBlock> out;
    out.reserve(blocks_.size());
    for (const auto& [key, b] : blocks_) out.push_back(b);
    return out;
}

bool write_module_sources(const std::vector<RecordedBlock>& blocks, const std::string& prefix,
                          const std::string& name, int parts, std::string* error) {
    parts = std::max(1, parts);
    const std::size_t per_part =
        (blocks.size() + static_cast<std::size_t>(parts) - 1) / static_cast<std::size_t>(parts);
    std::vector<std::string> part_names;
    for (std::size_t first = 0; first < blocks.size(); first += per_part) {
        const std::size_t end = std::min(blocks.size(), first + per_part);
        char part[16];
        std::snprintf(part, sizeof part, "%02zu", part_names.size());
        const std::string fn = std::string("vireva_part_") + part;
        std::ostringstream out;
        out << "// Written by the recompiler; do not edit.\n\n"
            << "#include \"vireva/module_abi.h\"\n#include \"vireva/module_layout.h\"\n"
            << "#include \"vireva/module_words.h\"\n\nusing namespace vireva_words;\n\n"
            << "namespace {\n\n";
        for (std::size_t n = first; n < end; ++n) write_block(out, blocks[n], n);
        out << "TmsModuleBlock g_blocks[] = {\n";
        for (std::size_t n = first; n < end; ++n) {
            const RecordedBlock& b = blocks[n];
            out << "    {" << hex(b.start) << ", " << b.words.size() << ", k_" << n << ", &e_" << n
                << ", s_" << n << ", nullptr, &r_" << n << ", " << b.delay_index << ", {}},\n";
        }
        out << "};\n\n}  // namespace\n\n"
            << "void " << fn << "(ModuleBlockTable* node, const char* name) {\n"
            << "    *node = ModuleBlockTable{name, g_blocks, " << (end - first)
            << ", nullptr, vireva_layout::main_fingerprint()};\n}\n";
        if (!write_file(prefix + "_" + part + ".cpp", out.str(), error)) return false;
        part_names.push_back(fn);
    }
    std::ostringstream index;
    index << "// Written by the recompiler; do not edit.\n\n"
          << "#include \"cpu/module_block_table.h\"\n\n#include <cstdint>\n\n";
    for (const std::string& fn : part_names) {
        index << "void " << fn << "(ModuleBlockTable* node, const char* name);\n";
    }
    index << "\nnamespace {\nModuleBlockTable g_nodes["
          << std::max<std::size_t>(1, part_names.size()) << "];\n}  // namespace\n\n"
          << "// The lists are built anew at every call: registration rewrites `next`.\n"
          << "std::int32_t vireva_module_lists(ModuleBlockTable** main_tables,\n"
          << "                                 ModuleBlockTable** sound_tables) {\n"
          << "    const char* const name = " << literal(name) << ";\n";
    for (std::size_t i = 0; i < part_names.size(); ++i) {
        index << "    " << part_names[i] << "(&g_nodes[" << i << "], name);\n";
        if (i > 0) index << "    g_nodes[" << i - 1 << "].next = &g_nodes[" << i << "];\n";
    }
    index << "    *main_tables = " << (part_names.empty() ? "nullptr" : "&g_nodes[0]") << ";\n"
          << "    *sound_tables = nullptr;\n    return 1;\n}\n";
    return write_file(prefix + "_index.cpp", index.str(), error);
}

bool install_rom_rows_from(const std::string& path, std::string* error) {
    std::ifstream in(path);
    if (!in) {
        if (error) *error = "cannot read " + path;
        return false;
    }
    // The board copies the keys; these strings only need to live through the call.
    std::vector<std::string> keys;
    std::vector<std::array<std::uint32_t, 3>> values;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        std::string key, rom, crc, size;
        std::uint32_t v[3];
        if (!(fields >> key >> rom >> crc >> size) || !number(rom, &v[0]) || !number(crc, &v[1]) ||
            !number(size, &v[2])) {
            if (error) *error = "bad checksum row in " + path + ": " + line;
            return false;
        }
        keys.push_back(key);
        values.push_back({v[0], v[1], v[2]});
    }
    std::vector<RomRow> rows;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        rows.push_back(
            RomRow{keys[i], static_cast<std::int32_t>(values[i][0]), values[i][1], values[i][2]});
    }
    install_rom_rows(rows);
    return true;
}

}  // namespace recompiler
