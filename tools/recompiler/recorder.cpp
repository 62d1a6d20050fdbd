#include "tools/recompiler/recorder.h"

#include "board/zarn_unit.h"
#include "cpu/tms/tms_blocks.h"
#include "vireva/module_sound_words.h"
#include "vireva/module_words.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <tuple>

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

const char* flag_op_name(int op) {
    static const char* const names[] = {"kAddi", "kSubi", "kCmpi", "kAnd", "kAndn",
                                        "kOr",   "kXor",  "kLdi",  "kMpyi"};
    return names[op];
}

const char* operands_name(vireva_words::FlagOperands f) {
    return f == vireva_words::kRegReg ? "kRegReg"
                                      : (f == vireva_words::kSrcImm ? "kSrcImm" : "kSrcReg");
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

/// What a register-only word does with the condition flags (C V Z N UF), for their liveness
/// inside a block: the bits it reads, the bits it writes on every path, and the FlagOp form
/// a block may run it in (`op` < 0: none). A word not known here reads them all.
struct FlagUse {
    std::uint32_t reads = 0x1F;
    std::uint32_t writes = 0;
    int op = -1;
    vireva_words::FlagOperands operands = vireva_words::kSrcReg;
};

FlagUse flag_use(std::uint32_t w) {
    FlagUse u;
    if (classify_op(w) != tms_blocks::kRegisterOnly) return u;
    const std::string name = tms_decode::kTables.names[w >> 21];
    const auto cut = name.rfind('_');
    if (cut == std::string::npos) return u;
    const std::string stem = name.substr(0, cut), form = name.substr(cut + 1);
    const bool three = form == "regreg";
    if (!three && form != "reg" && form != "imm") return u;
    // Registers beyond R7 stay out: ST itself as an operand reads or writes the flags, and the
    // others' integer results set no flags.
    if (((w >> 16) & 0x1F) >= 8) return u;
    if ((three || form == "reg") && (w & 0x1F) >= 8) return u;
    if (three && ((w >> 8) & 0x1F) >= 8) return u;
    struct Known {
        const char* stem;
        int op;  // a FlagOp, or -1 for the float operations
        std::uint32_t writes;
    };
    static const Known known[] = {
        {"addi", vireva_words::kAddi, 0x1F},
        {"subi", vireva_words::kSubi, 0x1F},
        {"cmpi", vireva_words::kCmpi, 0x1F},
        {"and", vireva_words::kAnd, 0x1E},
        {"andn", vireva_words::kAndn, 0x1E},
        {"or", vireva_words::kOr, 0x1E},
        {"xor", vireva_words::kXor, 0x1E},
        {"ldi", vireva_words::kLdi, 0x1E},
        {"mpyi", vireva_words::kMpyi, 0x1E},
        // Float operations: their results do not depend on the flags; these clear V, Z, N and
        // UF on every path, ADDF and SUBF are counted as writing none.
        {"float", -1, 0x1E},
        {"mpyf", -1, 0x1E},
        {"ldf", -1, 0x1E},
        {"addf", -1, 0},
        {"subf", -1, 0},
    };
    for (const Known& k : known) {
        const std::string base = k.stem;
        if (stem != base && stem != base + "3") continue;
        if (three != (stem != base)) return u;
        if (base == "ldi" && three) return u;
        u.reads = 0;
        u.writes = k.writes;
        u.op = k.op;
        u.operands = three ? vireva_words::kRegReg
                           : (form == "imm" ? vireva_words::kSrcImm : vireva_words::kSrcReg);
        return u;
    }
    return u;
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

SoundBlockRecorder* g_sound_recorder = nullptr;
constexpr std::uint32_t kNoSoundRecord = 0xFFFFFFFFu;

/// Runs a recorded sound record as the module block made from it would: the block loop ran the
/// record of set 0 for m_pc, or the one-word one of set 1 when too few cycles were left (its
/// rule), which a module serves with the range of the whole block's first word.
void run_sound_recorded(AdspCore* c) {
    const std::uint32_t pc = c->m_pc;
    std::uint32_t index = c->m_jit_index0[pc];
    if (index == 0 || index == kNoSoundRecord ||
        c->m_icount < static_cast<std::int32_t>(c->m_jit_blocks[index].words)) {
        index = c->m_jit_index1[pc];
    }
    const AdspJitBlock& b = c->m_jit_blocks[index];
    if (g_sound_recorder) g_sound_recorder->entered(pc);
    vireva_sound_words::run_range(c, b.start, b.word_copy, 0, b.words);
}

std::uint32_t record_sound_block(AdspCore* c, AdspJitBlock& block, bool one_word) {
    if (g_sound_recorder && !one_word) g_sound_recorder->add(block);
    block.entry = &run_sound_recorded;
    c->m_jit_blocks.push_back(block);
    return static_cast<std::uint32_t>(c->m_jit_blocks.size() - 1);
}

constexpr AdspRuntimeTranslator kSoundRecorder = {&record_sound_block};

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

void write_sound_block(std::ostream& out, const RecordedSoundBlock& b, std::size_t n) {
    const int count = static_cast<int>(b.words.size());
    const std::string id = std::to_string(n);
    out << "constexpr std::uint32_t k_" << id << "[] = {";
    for (int k = 0; k < count; ++k) out << (k ? ", " : "") << hex(b.words[k]);
    out << "};\nvoid e_" << id << "(AdspCore* c) {\n    block<" << hex(b.start) << ", k_" << id
        << ">(c);\n}\nvoid r_" << id << "(AdspCore* c, std::uint8_t first, std::uint8_t end) {\n"
        << "    run_range(c, " << hex(b.start) << ", k_" << id << ", first, end);\n}\n\n";
}

/// The addresses a block usually leaves for, known from its words (at most two, the taken
/// branch first): the chain at its end compares them as constants.
std::vector<std::uint32_t> usual_successors(const RecordedBlock& b) {
    const int count = static_cast<int>(b.words.size());
    if (b.delay_index >= 0) {
        const std::uint32_t a = b.start + static_cast<std::uint32_t>(b.delay_index);
        const std::uint32_t w = b.words[static_cast<std::size_t>(b.delay_index)];
        const std::uint32_t past = a + 4;
        switch (delayed_kind(w)) {
            case vireva_words::kBrd:
                return {w & 0xFFFFFF};
            case vireva_words::kBrcdImm:
            case vireva_words::kDbcdImm:
                return {a + 3 + tms::rel16(w), past};
            default:
                return {past};
        }
    }
    const std::uint32_t a = b.start + static_cast<std::uint32_t>(count - 1);
    const std::uint32_t w = b.words.back();
    if (classify_op(w) != tms_blocks::kFlow) return {a + 1};
    const TmsHandler h = op_table[w >> 21];
    if (h == &tms::br_imm) return {w & 0xFFFFFF};
    if (h == &tms::brc_imm || h == &tms::dbc_imm) return {a + 1 + tms::rel16(w), a + 1};
    if (h == &tms::rptb_imm) return {a + 1};
    return {};
}

bool masked(const RecordedBlock& b, int k) {
    return !b.masks.empty() && b.masks[static_cast<std::size_t>(k)] != 0xFFFFFFFFu;
}

void write_block(std::ostream& out, const RecordedBlock& b, std::size_t n) {
    const int count = static_cast<int>(b.words.size());
    const int last = b.delay_index >= 0 ? b.delay_index : count - 1;
    const std::string id = std::to_string(n);
    bool live = false;
    for (int k = 0; k < count; ++k) live = live || masked(b, k);
    out << "constexpr std::uint32_t k_" << id << "[] = {";
    for (int k = 0; k < count; ++k) out << (k ? ", " : "") << hex(b.words[k]);
    if (live) {
        out << "};\nconstexpr std::uint32_t m_" << id << "[] = {";
        for (int k = 0; k < count; ++k) out << (k ? ", " : "") << hex(b.masks[std::size_t(k)]);
    }
    out << "};\nconstexpr After a_" << id << "[] = {";
    for (int k = 0; k < count; ++k) {
        out << (k ? ", " : "") << after_name(after_word(b.words[k], k, last));
    }
    out << "};\nstd::int32_t s_" << id << "[2];\n";
    // A block closed by a plain word may be a repeat body cut at RE: it repeats inside.
    const int closing = classify_op(b.words[last]);
    const bool may_repeat =
        b.delay_index < 0 && closing != tms_blocks::kFlow && closing != tms_blocks::kEndsBlock;
    bool calls = false;
    for (int k = 0; k < count; ++k)
        calls = calls || classify_op(b.words[k]) != tms_blocks::kRegisterOnly;
    // The flags each word leaves that a later word can see: all of them after the closing word
    // (an exit or the next repeat pass sees them) and before every word that is not a register
    // word (one that touches memory may reach a callback, a flow word reads them).
    std::vector<std::uint32_t> seen_after(static_cast<std::size_t>(count), 0x1F);
    std::uint32_t seen = 0x1F;
    for (int k = last; k >= 0; --k) {
        seen_after[static_cast<std::size_t>(k)] = seen;
        // A register word reaches no callback, so before it only the words of the block see
        // the flags; the closing word too, when it is one.
        const bool register_word = k != b.delay_index && !masked(b, k) &&
                                   classify_op(b.words[k]) == tms_blocks::kRegisterOnly;
        if (!register_word) {
            seen = 0x1F;
            continue;
        }
        const FlagUse use = flag_use(b.words[k]);
        seen = (seen & ~use.writes) | use.reads;
    }
    out << "[[gnu::flatten]] const void* e_" << id << "(TmsCore* c) {\n";
    if (may_repeat) out << "    std::int32_t g = 0;\n    do {\n";
    // Register-only words inside the block leave the program counter and their cycle to the
    // next word that runs in full (Q); `quiet` counts those not charged yet.
    auto write_words = [&](const std::string& indent) {
        int quiet = 0;
        auto charged = [&quiet] {
            const std::string q = quiet ? ", " + std::to_string(quiet) : "";
            quiet = 0;
            return q;
        };
        for (int k = 0; k < count; ++k) {
            const std::uint32_t a = b.start + static_cast<std::uint32_t>(k);
            if (k == b.delay_index) {
                const char* kind = delayed_name(delayed_kind(b.words[k]));
                if (masked(b, k) || masked(b, k + 1) || masked(b, k + 2) || masked(b, k + 3)) {
                    out << indent << "DL<" << kind << ", " << hex(a) << charged() << ">(c);\n";
                    break;
                }
                out << indent << "D<" << kind << ", " << hex(a) << ", " << hex(b.words[k]) << ", "
                    << hex(b.words[k + 1]) << ", " << hex(b.words[k + 2]) << ", "
                    << hex(b.words[k + 3]) << charged() << ">(c);\n";
                break;
            }
            const After after = after_word(b.words[k], k, last);
            if (k < last && !masked(b, k) && classify_op(b.words[k]) == tms_blocks::kRegisterOnly) {
                const FlagUse use = flag_use(b.words[k]);
                if (use.op >= 0 &&
                    (seen_after[static_cast<std::size_t>(k)] & use.writes) != use.writes) {
                    out << indent << "QF<" << flag_op_name(use.op) << ", "
                        << operands_name(use.operands) << ", " << hex(b.words[k]) << ", "
                        << hex(seen_after[static_cast<std::size_t>(k)]) << ">(c);\n";
                    ++quiet;
                    continue;
                }
                out << indent << "Q<" << hex(b.words[k]) << ">(c);\n";
                ++quiet;
                continue;
            }
            out << indent;
            if (after != vireva_words::kGoOn) out << "if (";
            if (masked(b, k)) {
                out << "L<" << hex(a) << ", " << after_name(after) << charged() << ">(c)";
            } else {
                out << "W<" << hex(a) << ", " << hex(b.words[k]) << ", " << after_name(after)
                    << charged() << ">(c)";
            }
            out << (after != vireva_words::kGoOn ? ") return nullptr;\n" : ";\n");
        }
    };
    write_words(may_repeat ? "        " : "    ");
    if (may_repeat && !calls) {
        // A body of register words only: once a wrap found it valid, the passes the cycles and
        // RC allow run again here with nothing else to look at.
        out << "        if (g != 0) {\n            while (repeat_fast<" << hex(b.start) << ", "
            << count << ">(c)) {\n";
        write_words("                ");
        out << "            }\n        }\n";
    }
    if (may_repeat) {
        out << "    } while (repeat_again<" << hex(b.start) << ", "
            << hex(b.start + static_cast<std::uint32_t>(count - 1)) << ", " << count
            << (calls ? "" : ", false") << ">(c, s_" << id << ", &g));\n";
    }
    // A patched closing word may branch elsewhere than its recorded form.
    const std::vector<std::uint32_t> next =
        masked(b, last) ? std::vector<std::uint32_t>{} : usual_successors(b);
    out << "    return chain";
    if (!next.empty()) {
        out << "_to<";
        for (std::size_t i = 0; i < next.size(); ++i) out << (i ? ", " : "") << hex(next[i]);
        out << ">";
    }
    out << "(c);\n}\n";
    out << "void r_" << id << "(TmsCore* c, std::uint8_t first, std::uint8_t end) {\n";
    if (live)
        out << "    run_live_range(c, " << hex(b.start) << ", a_" << id << ", ";
    else
        out << "    run_range(c, " << hex(b.start) << ", k_" << id << ", a_" << id << ", ";
    out << b.delay_index << ", "
        << (b.delay_index >= 0 ? delayed_name(delayed_kind(b.words[b.delay_index])) : "kBrd")
        << ", first, end);\n}\n\n";
}

bool write_file(const std::string& path, const std::string& text, std::string* error) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) {
        if (error) *error = "cannot write " + path + ": " + std::strerror(errno);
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

void BlockRecorder::rescan() {
    core_.flush_translations();
    std::vector<std::pair<std::uint32_t, std::uint32_t>> work;  // start, end of its block
    std::set<std::uint32_t> seen;
    for (const auto& [key, b] : blocks_) {
        const auto end = b.start + static_cast<std::uint32_t>(b.words.size());
        if (seen.insert(b.start).second) work.emplace_back(b.start, end);
    }
    pretranslating_ = true;
    while (!work.empty()) {
        const auto [start, end] = work.back();
        work.pop_back();
        JitBlock rec{};
        std::int32_t n = 0, d = -1;
        bool ends = false;
        if (!scan_block(core_, start, true, false, rec, n, d, ends) || blank(rec.copy, n)) continue;
        add(start, rec.copy, n, d);
        const std::uint32_t next = start + static_cast<std::uint32_t>(n);
        if (next < end && seen.insert(next).second) work.emplace_back(next, end);
    }
    pretranslating_ = false;
}

std::vector<BoardOptions> option_variants() {
    std::vector<BoardOptions> sets;
    auto with = [&](auto change) {
        BoardOptions o;
        change(o);
        sets.push_back(o);
    };
    // Draw distance: shorter, longer, long enough to switch detail off, the launcher's most.
    for (const std::int32_t d : {25, 50, 150, 300, 600})
        with([d](BoardOptions& o) { o.draw_distance = d; });
    // Widescreen: the margins of 16:9 and 21:9.
    for (const std::int32_t w : {86, 192}) with([w](BoardOptions& o) { o.widescreen_px = w; });
    for (const std::int32_t r : {0, 300}) with([r](BoardOptions& o) { o.rubber_band = r; });
    with([](BoardOptions& o) { o.no_lod = 1; });
    with([](BoardOptions& o) { o.governor_off = 1; });
    with([](BoardOptions& o) { o.tour_rate = 0; });
    with([](BoardOptions& o) { o.point_depth = 0; });
    with([](BoardOptions& o) { o.tundel_garage_fix = 0; });
    with([](BoardOptions& o) {
        o.draw_distance = 600;
        o.widescreen_px = 192;
        o.no_lod = 1;
        o.governor_off = 1;
    });
    return sets;
}

void add_patched_words(const std::vector<std::uint32_t>& base,
                       const std::vector<std::uint32_t>& now, std::set<std::uint32_t>& patched) {
    const std::size_t n = std::min(base.size(), now.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (base[i] != now[i]) patched.insert(static_cast<std::uint32_t>(i));
    }
}

std::vector<RecordedBlock> mask_patched_words(const std::vector<RecordedBlock>& blocks,
                                              const std::set<std::uint32_t>& patched) {
    std::vector<RecordedBlock> out;
    std::set<std::tuple<std::uint32_t, std::int32_t, std::vector<std::uint32_t>>> kept;
    for (RecordedBlock b : blocks) {
        b.masks.assign(b.words.size(), 0xFFFFFFFFu);
        std::vector<std::uint32_t> under = b.words;
        for (std::size_t k = 0; k < b.words.size(); ++k) {
            if (patched.count(b.start + static_cast<std::uint32_t>(k))) {
                b.masks[k] = 0xFFFF0000u;
                under[k] &= 0xFFFF0000u;
            }
        }
        if (std::all_of(b.masks.begin(), b.masks.end(),
                        [](std::uint32_t m) { return m == 0xFFFFFFFFu; }))
            b.masks.clear();
        if (kept.emplace(b.start, b.delay_index, std::move(under)).second)
            out.push_back(std::move(b));
    }
    return out;
}

std::vector<RecordedBlock> BlockRecorder::blocks() const {
    std::vector<RecordedBlock> out;
    out.reserve(blocks_.size());
    for (const auto& [key, b] : blocks_) out.push_back(b);
    return out;
}

SoundBlockRecorder::SoundBlockRecorder(AdspCore& core) : core_(core) {
    g_sound_recorder = this;
    set_adsp_runtime_translator(&kSoundRecorder);
    core_.blocks_on = 1;
    core_.use_module = 0;
    core_.interpret_missing = 0;
    core_.stop_on_missing = 0;
    // Records made before the recorder run no recorded code: they are dropped.
    if (core_.m_code_buffer) adsp_flush_translations(&core_);
    core_.keep_blocks = 1;
}

SoundBlockRecorder::~SoundBlockRecorder() {
    core_.keep_blocks = 0;
    set_adsp_runtime_translator(nullptr);
    g_sound_recorder = nullptr;
}

void SoundBlockRecorder::finish() {
    retranslate_recorded_blocks(&core_, true);
}

void SoundBlockRecorder::add(const AdspJitBlock& block) {
    RecordedSoundBlock b;
    b.start = block.start;
    b.words.assign(block.word_copy, block.word_copy + block.words);
    b.loopend = block.loopend_mask;
    auto key = b.key();
    blocks_.emplace(std::move(key), std::move(b));
}

void SoundBlockRecorder::entered(std::uint32_t pc) {
    entered_[pc & 0x3FFF] = 1;
}

std::vector<RecordedSoundBlock> SoundBlockRecorder::blocks() const {
    // The walk of the program's flow goes on past the last word of the code into cleared
    // memory, a block of 32 NOPs at a time, as far as the end of program memory. Past the code,
    // such a block is code only where the program went; cleared memory between stretches of code
    // stays, as a program may run into it.
    auto blank = [](const RecordedSoundBlock& b) {
        const std::uint32_t fill = b.words[0];
        return (fill == 0 || fill == 0xFFFFFFu) &&
               std::all_of(b.words.begin(), b.words.end(),
                           [fill](std::uint32_t w) { return w == fill; });
    };
    std::uint32_t code_end = 0;
    for (const auto& [key, b] : blocks_)
        if (!blank(b)) code_end = std::max(code_end, std::uint32_t(b.start + b.words.size()));
    std::vector<RecordedSoundBlock> out;
    out.reserve(blocks_.size());
    for (const auto& [key, b] : blocks_)
        if (b.start < code_end || entered_[b.start & 0x3FFF] || !blank(b)) out.push_back(b);
    return out;
}

namespace {

/// Spreads `count` blocks over at most `parts` sources prefix + "_" + tag + "NN.cpp", each with
/// a function named fn_prefix + "NN" that fills its list node; `body` writes the blocks
/// [first, end) and the table of them, `node` the node's initialiser. Gives the functions'
/// names, or false with a reason.
bool write_parts(std::size_t count, int parts, const std::string& prefix, const std::string& tag,
                 const std::string& fn_prefix, const std::string& head,
                 const std::function<void(std::ostream&, std::size_t, std::size_t)>& body,
                 const std::string& node, std::vector<std::string>* names, std::string* error) {
    parts = std::max(1, parts);
    const std::size_t per_part =
        (count + static_cast<std::size_t>(parts) - 1) / static_cast<std::size_t>(parts);
    for (std::size_t first = 0; first < count; first += per_part) {
        const std::size_t end = std::min(count, first + per_part);
        char part[16];
        std::snprintf(part, sizeof part, "%02zu", names->size());
        const std::string fn = fn_prefix + part;
        std::ostringstream out;
        out << "// Written by the recompiler; do not edit.\n\n" << head << "\nnamespace {\n\n";
        body(out, first, end);
        out << "}  // namespace\n\n"
            << "void " << fn << "(ModuleBlockTable* node, const char* name) {\n"
            << "    *node = ModuleBlockTable{name, g_blocks, " << (end - first) << ", nullptr, "
            << node << "};\n}\n";
        if (!write_file(prefix + "_" + tag + part + ".cpp", out.str(), error)) return false;
        names->push_back(fn);
    }
    return true;
}

/// The index's code that builds one list of nodes and stores its head in `*head`.
void write_list(std::ostream& index, const std::vector<std::string>& names,
                const std::string& nodes, const std::string& head) {
    for (std::size_t i = 0; i < names.size(); ++i) {
        index << "    " << names[i] << "(&" << nodes << "[" << i << "], name);\n";
        if (i > 0)
            index << "    " << nodes << "[" << i - 1 << "].next = &" << nodes << "[" << i << "];\n";
    }
    index << "    *" << head << " = " << (names.empty() ? "nullptr" : "&" + nodes + "[0]") << ";\n";
}

}  // namespace

bool write_module_sources(const std::vector<RecordedBlock>& blocks, const std::string& prefix,
                          const std::string& name, int parts, std::string* error) {
    return write_module_sources(blocks, {}, prefix, name, parts, 1, error);
}

bool write_module_sources(const std::vector<RecordedBlock>& blocks,
                          const std::vector<RecordedSoundBlock>& sound, const std::string& prefix,
                          const std::string& name, int parts, int sound_parts, std::string* error) {
    std::vector<std::string> main_names, sound_names;
    const std::string main_head =
        "#include \"vireva/module_abi.h\"\n#include \"vireva/module_layout.h\"\n"
        "#include \"vireva/module_words.h\"\n\nusing namespace vireva_words;\n";
    auto main_body = [&](std::ostream& out, std::size_t first, std::size_t end) {
        for (std::size_t n = first; n < end; ++n) write_block(out, blocks[n], n);
        out << "TmsModuleBlock g_blocks[] = {\n";
        for (std::size_t n = first; n < end; ++n) {
            const RecordedBlock& b = blocks[n];
            const bool live = std::any_of(b.masks.begin(), b.masks.end(),
                                          [](std::uint32_t m) { return m != 0xFFFFFFFFu; });
            out << "    {" << hex(b.start) << ", " << b.words.size() << ", k_" << n << ", &e_" << n
                << ", s_" << n << ", " << (live ? "m_" + std::to_string(n) : "nullptr") << ", &r_"
                << n << ", " << b.delay_index << ", {}},\n";
        }
        out << "};\n\n";
    };
    if (!write_parts(blocks.size(), parts, prefix, "", "vireva_part_", main_head, main_body,
                     "vireva_layout::main_fingerprint()", &main_names, error)) {
        return false;
    }
    // The board callbacks are the module's own functions (the compatibility source), which
    // reach the host through its function table.
    const std::string sound_head =
        "#define ADSP_EXTERNAL_CALLBACKS\n#include \"cpu/module_block_table.h\"\n"
        "#include \"vireva/module_layout.h\"\n#include \"vireva/module_sound_words.h\"\n\n"
        "using namespace vireva_sound_words;\n";
    auto sound_body = [&](std::ostream& out, std::size_t first, std::size_t end) {
        for (std::size_t n = first; n < end; ++n) write_sound_block(out, sound[n], n);
        out << "AdspModuleBlock g_blocks[] = {\n";
        for (std::size_t n = first; n < end; ++n) {
            const RecordedSoundBlock& b = sound[n];
            out << "    {" << hex(b.start) << ", " << b.words.size() << ", " << hex(b.loopend)
                << ", 0, k_" << n << ", &e_" << n << ", &r_" << n << "},\n";
        }
        out << "};\n\n";
    };
    if (!write_parts(sound.size(), sound_parts, prefix, "s", "vireva_sound_part_", sound_head,
                     sound_body, "vireva_layout::sound_fingerprint()", &sound_names, error)) {
        return false;
    }

    std::ostringstream index;
    index << "// Written by the recompiler; do not edit.\n\n"
          << "#include \"cpu/module_block_table.h\"\n\n#include <cstdint>\n\n";
    for (const auto* list : {&main_names, &sound_names}) {
        for (const std::string& fn : *list) {
            index << "void " << fn << "(ModuleBlockTable* node, const char* name);\n";
        }
    }
    index << "\nnamespace {\nModuleBlockTable g_nodes["
          << std::max<std::size_t>(1, main_names.size()) << "];\nModuleBlockTable g_sound_nodes["
          << std::max<std::size_t>(1, sound_names.size()) << "];\n}  // namespace\n\n"
          << "// The lists are built anew at every call: registration rewrites `next`.\n"
          << "std::int32_t vireva_module_lists(ModuleBlockTable** main_tables,\n"
          << "                                 ModuleBlockTable** sound_tables) {\n"
          << "    const char* const name = " << literal(name) << ";\n";
    write_list(index, main_names, "g_nodes", "main_tables");
    write_list(index, sound_names, "g_sound_nodes", "sound_tables");
    index << "    return 1;\n}\n";
    return write_file(prefix + "_index.cpp", index.str(), error);
}

}  // namespace recompiler
