/*
 * A two-pass assembler from text to 32-bit TMS instruction words. Pass 1 of run() strips comments,
 * records label addresses and collects the statements; pass 2 parses the operands, looks the
 * instruction form up by name in op_names to get its slot, and ORs register, condition and address
 * fields onto slot << 21. Both passes must count words alike, or labels point to the wrong place.
 * A failing helper stores its reason in message_ and returns false up the chain, where run() adds
 * the source line number.
 */
#include "tests/kit/tms/tms_assembler.h"

#include "cpu/tms/tms_core.h"
#include "cpu/tms/tms_float.h"

#include <cctype>
#include <cstdlib>
#include <optional>
#include <unordered_map>

namespace kit {
namespace {

// The index is the condition code put into the instruction: EQ is 5, GE is 10. Code 11 has no
// name, and those above 20 are null as well.
const char* const kConditions[32] = {"U",   "LO", "LS",  "HI", "HS",    "EQ",  "NE",
                                     "LT",  "LE", "GT",  "GE", nullptr, "NV",  "V",
                                     "NUF", "UF", "NLV", "LV", "NLUF",  "LUF", "ZUF"};

int condition_code(const std::string& s) {
    // No suffix means unconditional, so a plain RETS or B gets code 0. The -1 below lets callers
    // try another reading of the mnemonic.
    if (s.empty()) return 0;
    for (int i = 0; i < 21; ++i) {
        if (kConditions[i] && s == kConditions[i]) return i;
    }
    return -1;
}

std::string upper(std::string s) {
    for (char& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return s;
}
std::string lower(std::string s) {
    for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return s;
}
std::string trim(const std::string& s) {
    std::size_t a = 0, b = s.size();
    while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
    while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
    return s.substr(a, b - a);
}

/// Slot of the first op-table entry of each name.
const std::unordered_map<std::string, int>& slots_by_name() {
    static const std::unordered_map<std::string, int> map = [] {
        std::unordered_map<std::string, int> m;
        // emplace keeps the first entry of a repeated name, so the lowest slot wins. The encoders
        // rely on that where they OR operand bits into the slot's own range, as DB and the
        // parallel forms do. 2048 slots are the 11 bits above bit 20 of a word.
        for (int i = 0; i < 2048; ++i) m.emplace(op_names[i], i);
        return m;
    }();
    return map;
}

int register_number(const std::string& s) {
    // The position is the register number used in the encodings: R0-R7 are 0-7, AR0-AR7 are 8-15
    // and SP is 20.
    static const char* const names[28] = {"R0",  "R1",  "R2",  "R3",  "R4",  "R5",  "R6",
                                          "R7",  "AR0", "AR1", "AR2", "AR3", "AR4", "AR5",
                                          "AR6", "AR7", "DP",  "IR0", "IR1", "BK",  "SP",
                                          "ST",  "IE",  "IF",  "IOF", "RS",  "RE",  "RC"};
    for (int i = 0; i < 28; ++i) {
        if (s == names[i]) return i;
    }
    return -1;
}

enum class Kind { reg, dir, ind, imm };

// A parsed operand; kind says which of the other fields have a meaning. disp starts at 1 because
// *AR0++ without parentheses steps by one.
struct Operand {
    Kind kind = Kind::imm;
    int reg = 0;
    std::uint32_t value = 0;  // address or immediate
    bool is_float = false;
    double fvalue = 0.0;
    int mode = 0, ar = 0;
    std::uint32_t disp = 1;
};

class Assembler {
public:
    Assembler(std::uint32_t origin, TmsProgram* out) : origin_(origin), out_(out) {}

    bool run(const std::string& source, std::string* error) {
        std::vector<std::pair<int, std::string>> statements;
        // Pass 1: labels and statement addresses.
        std::size_t pos = 0;
        int line_no = 0;
        std::uint32_t pc = origin_;
        // The <= lets an empty last line through as well; pos then becomes size + 1 and ends the
        // loop.
        while (pos <= source.size()) {
            std::size_t nl = source.find('\n', pos);
            if (nl == std::string::npos) nl = source.size();
            std::string line = source.substr(pos, nl - pos);
            pos = nl + 1;
            ++line_no;
            const std::size_t semi = line.find(';');
            if (semi != std::string::npos) line.resize(semi);
            line = trim(line);
            const std::size_t colon = line.find(':');
            // A colon ends a label only if no '*' comes before it. When there is no '*', find
            // gives npos, which is larger than the colon's position.
            if (colon != std::string::npos && line.find('*') > colon) {
                const std::string label = upper(trim(line.substr(0, colon)));
                // Labels are kept in upper case, so Loop and LOOP collide. A label alone on its
                // line names the address of the next statement.
                if (label.empty() || out_->labels.count(label)) {
                    return fail(error, line_no, "bad or repeated label '" + label + "'");
                }
                out_->labels[label] = pc;
                line = trim(line.substr(colon + 1));
            }
            if (line.empty()) continue;
            if (upper(line.substr(0, 5)) == ".WORD") {
                // The same split as in statement(), so that .WORD 1, 2, 3 moves the address by the
                // three words it will emit.
                pc += static_cast<std::uint32_t>(split(line.substr(5), ',').size());
            } else {
                // A parallel pair joined by || is one word too.
                pc += 1;
            }
            statements.emplace_back(line_no, line);
        }
        // Pass 2: encoding.
        pc_ = origin_;
        // The label table is complete by now, which is what makes forward references work. On
        // failure out_ keeps the words encoded so far, and its origin is not set.
        for (const auto& [n, text] : statements) {
            line_ = n;
            if (!statement(text)) return fail(error, n, message_);
        }
        out_->origin = origin_;
        return true;
    }

private:
    static bool fail(std::string* error, int line, const std::string& what) {
        if (error) *error = "line " + std::to_string(line) + ": " + what;
        return false;
    }
    // Where a caller wraps a failed check in another bad(), the later text replaces the earlier
    // one.
    bool bad(const std::string& what) {
        message_ = what;
        return false;
    }

    static std::vector<std::string> split(const std::string& s, char sep) {
        std::vector<std::string> parts;
        std::string cur;
        int depth = 0;
        for (char ch : s) {
            // Separators inside parentheses stay part of the item.
            if (ch == '(') ++depth;
            if (ch == ')') --depth;
            if (ch == sep && depth == 0) {
                parts.push_back(trim(cur));
                cur.clear();
            } else {
                cur += ch;
            }
        }
        // Blank text gives no items, but a trailing comma after R0 gives a second, empty one,
        // which operand() then reports as missing.
        if (!trim(cur).empty() || !parts.empty()) parts.push_back(trim(cur));
        return parts;
    }

    bool number(const std::string& text, std::int64_t* v) {
        const std::string s = upper(trim(text));
        if (s.empty()) return bad("missing value");
        // The search starts at 1 so that a leading minus stays with the number: -4 is one value,
        // while LOOP+2 is split into LOOP and 2.
        std::size_t split_at = s.find_first_of("+-", 1);
        std::string head = s.substr(0, split_at);
        std::int64_t tail = 0;
        if (split_at != std::string::npos) {
            std::int64_t t;
            if (!number(s.substr(split_at + 1), &t)) return false;
            tail = s[split_at] == '+' ? t : -t;
        }
        if (std::isdigit(static_cast<unsigned char>(head[0])) || head[0] == '-') {
            char* end = nullptr;
            // Base 0 takes decimal, 0x for hex and a leading 0 for octal, so 010 is 8. Checking
            // *end refuses trailing characters as in 12AB, and also a negated label, since nothing
            // numeric follows its minus.
            const long long n = std::strtoll(head.c_str(), &end, 0);
            if (*end != '\0') return bad("bad number '" + text + "'");
            *v = n + tail;
            return true;
        }
        auto it = out_->labels.find(head);
        if (it == out_->labels.end()) return bad("unknown label '" + head + "'");
        *v = static_cast<std::int64_t>(it->second) + tail;
        return true;
    }

    bool operand(const std::string& text, Operand* op) {
        const std::string s = upper(trim(text));
        if (s.empty()) return bad("missing operand");
        // Registers are tried before labels, so R0 as an operand is the register even if a label
        // has that name.
        if (int r = register_number(s); r >= 0) {
            op->kind = Kind::reg;
            op->reg = r;
            return true;
        }
        if (s[0] == '@') {
            std::int64_t v;
            if (!number(s.substr(1), &v)) return false;
            op->kind = Kind::dir;
            op->value = static_cast<std::uint32_t>(v);
            return true;
        }
        if (s[0] == '*') return indirect(s, op);
        op->kind = Kind::imm;
        // The point alone marks a float: 1.0 is one, while 1 goes through number() and stays an
        // integer.
        if (s.find('.') != std::string::npos) {
            char* end = nullptr;
            op->fvalue = std::strtod(s.c_str(), &end);
            if (*end != '\0') return bad("bad float '" + text + "'");
            op->is_float = true;
            return true;
        }
        std::int64_t v;
        if (!number(s, &v)) return false;
        op->value = static_cast<std::uint32_t>(v);
        return true;
    }

    // Builds the 5-bit addressing mode from the sign's position, the index register and the
    // suffix. For *AR2++(IR1)% the trailing ++ gives 4, % adds 2 and IR1 adds 16, so the mode is
    // 22.
    bool indirect(const std::string& s, Operand* op) {
        op->kind = Kind::ind;
        std::string rest = s.substr(1);
        int pre = -1;  // 0 '+', 1 '-', 2 '++', 3 '--'
        // The double signs are tested first; otherwise ++ would match as + and leave a stray sign
        // before AR.
        if (rest.rfind("++", 0) == 0)
            pre = 2, rest = rest.substr(2);
        else if (rest.rfind("--", 0) == 0)
            pre = 3, rest = rest.substr(2);
        else if (rest.rfind("+", 0) == 0)
            pre = 0, rest = rest.substr(1);
        else if (rest.rfind("-", 0) == 0)
            pre = 1, rest = rest.substr(1);
        if (rest.size() < 3 || rest.compare(0, 2, "AR") != 0 || rest[2] < '0' || rest[2] > '7') {
            return bad("bad indirect operand '" + s + "'");
        }
        op->ar = rest[2] - '0';
        rest = rest.substr(3);
        int post = -1;  // 4 '++', 5 '--'
        // After a leading sign a trailing one is not consumed here, so *+AR0++ is refused by the
        // leftover check below.
        if (pre < 0) {
            if (rest.rfind("++", 0) == 0)
                post = 4, rest = rest.substr(2);
            else if (rest.rfind("--", 0) == 0)
                post = 5, rest = rest.substr(2);
        }
        int index = 0;  // 0 displacement, 8 IR0, 16 IR1
        op->disp = 1;
        if (!rest.empty() && rest[0] == '(') {
            const std::size_t close = rest.find(')');
            if (close == std::string::npos) return bad("missing ')' in '" + s + "'");
            const std::string inner = rest.substr(1, close - 1);
            rest = rest.substr(close + 1);
            if (inner == "IR0")
                index = 8;
            else if (inner == "IR1")
                index = 16;
            else {
                std::int64_t v;
                if (!number(inner, &v)) return false;
                // The encoded displacement has eight bits, hence the limit of 255.
                if (v < 0 || v > 255) return bad("displacement out of range in '" + s + "'");
                op->disp = static_cast<std::uint32_t>(v);
            }
        }
        bool circular = false, reversed = false;
        if (rest == "%")
            circular = true;
        else if (rest == "B")
            reversed = true;
        else if (!rest.empty())
            return bad("bad indirect operand '" + s + "'");
        // Plain *ARn has a mode of its own with no displacement, and neither suffix makes sense
        // without a step.
        if (pre < 0 && post < 0) {
            if (circular || reversed) return bad("bad indirect operand '" + s + "'");
            op->mode = 0x18;
            op->disp = 0;
            return true;
        }
        if (reversed) {
            if (post != 4 || index != 8) return bad("bit-reversed needs *ARn++(IR0)B");
            op->mode = 0x19;
            op->disp = 0;
            return true;
        }
        int mode = pre >= 0 ? pre : post;
        if (circular) {
            if (post < 0) return bad("circular needs a post-modify operand");
            mode += 2;
        }
        op->mode = mode + index;
        // The index register takes the place of the displacement, whose bits are left zero.
        if (index) op->disp = 0;
        return true;
    }

    /// The 16-bit field of an operand in the two-operand forms.
    std::uint32_t field16(const Operand& op, bool float_imm) {
        switch (op.kind) {
            case Kind::reg:
                return static_cast<std::uint32_t>(op.reg);
            case Kind::dir:
                return op.value & 0xFFFF;
            case Kind::ind:
                // Mode in bits 11-15, ARn in 8-10, displacement in 0-7: *AR2++ is mode 4, register
                // 2, step 1, giving 0x2201.
                return (static_cast<std::uint32_t>(op.mode) << 11) |
                       (static_cast<std::uint32_t>(op.ar) << 8) | (op.disp & 0xFF);
            case Kind::imm:
                // Only a value written with a point is converted. An integer is taken as raw bits
                // even in a float instruction, so LDF 0x8000, R0 loads the short-float pattern for
                // zero and LDF 1, R0 does not load 1.0.
                if (op.is_float || float_imm) {
                    return op.is_float ? tms_short_float(op.fvalue) : (op.value & 0xFFFF);
                }
                return op.value & 0xFFFF;
        }
        return 0;
    }

    /// An indirect operand in 8 bits (three-operand and parallel forms).
    bool field8(const Operand& op, std::uint32_t* out) {
        if (op.kind != Kind::ind) return bad("an indirect operand is needed");
        // The short field has room for mode and register but not for a displacement, so the modes
        // that use one must have the implied 1. *AR0++ becomes 0x20 and plain *AR0, whose mode is
        // above 7, becomes 0xC0.
        if (op.mode < 8 && op.disp != 1) return bad("displacement must be 1 here");
        *out = (static_cast<std::uint32_t>(op.mode) << 3) | static_cast<std::uint32_t>(op.ar);
        return true;
    }

    static const char* form_suffix(Kind k) {
        switch (k) {
            case Kind::reg:
                return "_reg";
            case Kind::dir:
                return "_dir";
            case Kind::ind:
                return "_ind";
            case Kind::imm:
                return "_imm";
        }
        return "";
    }

    // A name absent from the table also catches operand kinds that the instruction has no form
    // for.
    bool slot_of(const std::string& name, int* slot) {
        auto it = slots_by_name().find(name);
        if (it == slots_by_name().end()) return bad("no instruction form '" + name + "'");
        *slot = it->second;
        return true;
    }

    // The one place that adds words, so pc_ stays the address of the next one.
    void emit(std::uint32_t word) {
        out_->words.push_back(word);
        ++pc_;
    }

    bool statement(const std::string& text) {
        if (upper(text.substr(0, 5)) == ".WORD") {
            for (const std::string& part : split(text.substr(5), ',')) {
                std::int64_t v;
                if (!number(part, &v)) return false;
                emit(static_cast<std::uint32_t>(v));
            }
            return true;
        }
        const std::size_t bars = text.find("||");
        // Looked for before the mnemonic is cut off, because the two halves have a mnemonic and
        // operands of their own.
        if (bars != std::string::npos) {
            return parallel(trim(text.substr(0, bars)), trim(text.substr(bars + 2)));
        }
        std::string mnem, rest;
        split_mnemonic(text, &mnem, &rest);
        std::vector<Operand> ops;
        if (!operands(rest, &ops)) return false;
        return single(mnem, ops);
    }

    static void split_mnemonic(const std::string& text, std::string* mnem, std::string* rest) {
        std::size_t sp = 0;
        while (sp < text.size() && !std::isspace(static_cast<unsigned char>(text[sp]))) ++sp;
        *mnem = upper(text.substr(0, sp));
        *rest = trim(text.substr(sp));
    }

    bool operands(const std::string& rest, std::vector<Operand>* ops) {
        if (rest.empty()) return true;
        for (const std::string& part : split(rest, ',')) {
            Operand op;
            if (!operand(part, &op)) return false;
            ops->push_back(op);
        }
        return true;
    }

    static bool is_float_mnemonic(const std::string& m) {
        static const char* const names[] = {"ABSF", "ADDF", "CMPF", "FIX", "LDE",  "LDF",  "LDM",
                                            "MPYF", "NEGF", "NORM", "RND", "SUBF", "SUBRF"};
        for (const char* n : names) {
            if (m == n) return true;
        }
        return false;
    }

    bool need(const std::vector<Operand>& ops, std::size_t n) {
        if (ops.size() != n) return bad("expected " + std::to_string(n) + " operands");
        return true;
    }

    /// Signed 16-bit displacement from `base` to the operand's address.
    bool relative(const Operand& op, std::uint32_t base, std::uint32_t* field) {
        // base is the address the processor counts from, one past a normal branch and three past a
        // delayed one. From 0x100 to 0x110 the field is 0xF, or 0xD when delayed; a backward jump
        // gives a negative distance in two's complement.
        const std::int64_t d = static_cast<std::int64_t>(op.value) - base;
        if (d < -32768 || d > 32767) return bad("branch target out of range");
        *field = static_cast<std::uint32_t>(d) & 0xFFFF;
        return true;
    }

    // Encodes one ordinary instruction. Groups are tried from exact names to prefixes: fixed
    // forms, absolute flow, names found in the table, the forms ending in 3, then mnemonics that
    // carry a condition. BR, BRD and CALL must be met before the B and CALL prefixes near the end,
    // which read whatever follows as a condition.
    bool single(const std::string& m, const std::vector<Operand>& ops) {
        const std::uint32_t here = pc_;
        int slot = 0;
        // base() stores the slot that word() shifts into place, so it has to succeed before word()
        // is called.
        auto base = [&](const std::string& name) { return slot_of(name, &slot); };
        auto word = [&]() { return static_cast<std::uint32_t>(slot) << 21; };

        // Fixed-operand forms.
        if (m == "IDLE" || m == "SIGI" || m == "SWI") {
            if (!need(ops, 0) || !base(lower(m))) return false;
            emit(word());
            return true;
        }
        if (m == "LOPOWER" || m == "MAXSPEED") {
            // Both names share one slot and differ in bit 0.
            if (!need(ops, 0) || !base("maxspeed")) return false;
            emit(word() | (m == "LOPOWER" ? 1u : 0u));
            return true;
        }
        if (m == "NOP" && ops.empty()) {
            if (!base("nop_reg")) return false;
            emit(word());
            return true;
        }
        if (m == "NOP" || m == "IACK") {
            if (!need(ops, 1) || !base(lower(m) + form_suffix(ops[0].kind))) return false;
            emit(word() | field16(ops[0], false));
            return true;
        }
        if (m == "POP" || m == "POPF" || m == "PUSH" || m == "PUSHF" || m == "ROL" || m == "ROLC" ||
            m == "ROR" || m == "RORC") {
            if (!need(ops, 1) || ops[0].kind != Kind::reg) return bad(m + " takes a register");
            if (!base(lower(m))) return false;
            emit(word() | static_cast<std::uint32_t>(ops[0].reg) << 16);
            return true;
        }
        if (m == "STF" || m == "STI" || m == "STFI" || m == "STII") {
            // Stores name the register first and the address second, the reverse of loads, yet the
            // register still goes to bits 16-20.
            if (!need(ops, 2) || ops[0].kind != Kind::reg) return bad(m + " needs a register");
            if (!base(lower(m) + form_suffix(ops[1].kind))) return false;
            emit(word() | static_cast<std::uint32_t>(ops[0].reg) << 16 | field16(ops[1], false));
            return true;
        }
        if (m == "RPTS") {
            if (!need(ops, 1) || !base(std::string("rpts") + form_suffix(ops[0].kind))) {
                return false;
            }
            emit(word() | field16(ops[0], false));
            return true;
        }
        // Absolute flow.
        if (m == "BR" || m == "BRD" || m == "CALL" || m == "RPTB") {
            if (!need(ops, 1)) return false;
            // A call through a register uses the conditional form, where zero condition bits mean
            // unconditional.
            if (m == "CALL" && ops[0].kind == Kind::reg) {
                if (!base("callc_reg")) return false;
                emit(word() | static_cast<std::uint32_t>(ops[0].reg));
                return true;
            }
            if (ops[0].kind != Kind::imm) return bad(m + " takes an address");
            if (!base(lower(m) + "_imm")) return false;
            emit(word() | (ops[0].value & 0xFFFFFF));
            return true;
        }
        // Two-operand and conditional loads.
        std::string two = m;
        bool cond_load = false;
        int code = 0;
        // A suffix is read as a condition only when the table has no such name, so plain LDF and
        // LDI skip this step, while LDIEQ is taken apart into LDI and EQ.
        if (!slots_by_name().count(lower(m) + "_reg") &&
            !slots_by_name().count(lower(m) + "_dir") &&
            (m.rfind("LDF", 0) == 0 || m.rfind("LDI", 0) == 0)) {
            code = condition_code(m.substr(3));
            if (code >= 0) cond_load = true;
        }
        if (cond_load || slots_by_name().count(lower(m) + "_reg") ||
            slots_by_name().count(lower(m) + "_dir")) {
            if (!need(ops, 2)) return false;
            if (ops[1].kind != Kind::reg) return bad("the destination must be a register");
            // The condition is part of the table name, as in ldieq_reg, so code is not ORed into
            // the word.
            const std::string name =
                cond_load ? lower(m.substr(0, 3)) + lower(m.substr(3)) + form_suffix(ops[0].kind)
                          : lower(m) + form_suffix(ops[0].kind);
            if (!base(name)) return false;
            const bool float_imm = cond_load ? m[2] == 'F' : is_float_mnemonic(m);
            emit(word() | static_cast<std::uint32_t>(ops[1].reg) << 16 |
                 field16(ops[0], float_imm));
            return true;
        }
        // Three-operand forms.
        if (m.size() > 1 && m.back() == '3') {
            // These only set flags, so they take two operands and bits 16-20 stay zero.
            const bool no_dst = m == "CMPI3" || m == "CMPF3" || m == "TSTB3";
            if (!need(ops, no_dst ? 2 : 3)) return false;
            const bool ind1 = ops[0].kind == Kind::ind, ind2 = ops[1].kind == Kind::ind;
            if ((!ind1 && ops[0].kind != Kind::reg) || (!ind2 && ops[1].kind != Kind::reg)) {
                return bad("three-operand sources are registers or indirect operands");
            }
            static const char* const types[4] = {"_regreg", "_indreg", "_regind", "_indind"};
            // An indirect first operand adds 1 and an indirect second one adds 2: ADDI3 *AR0, R1,
            // R2 gives index 1 and the name addi3_indreg.
            if (!base(lower(m) + types[(ind1 ? 1 : 0) + (ind2 ? 2 : 0)])) return false;
            std::uint32_t f1 = static_cast<std::uint32_t>(ops[0].reg);
            std::uint32_t f2 = static_cast<std::uint32_t>(ops[1].reg);
            if (ind1 && !field8(ops[0], &f1)) return false;
            if (ind2 && !field8(ops[1], &f2)) return false;
            std::uint32_t dst = 0;
            if (!no_dst) {
                if (ops[2].kind != Kind::reg) return bad("the destination must be a register");
                dst = static_cast<std::uint32_t>(ops[2].reg);
            }
            emit(word() | dst << 16 | f1 << 8 | f2);
            return true;
        }
        // Conditional flow.
        auto cond_and_delay = [&](const std::string& tail, int* c, bool* delayed) {
            *delayed = false;
            *c = condition_code(tail);
            // The whole tail is tried as a condition, then again without a final D. BEQD is thus
            // EQ delayed, and BD leaves an empty tail, which is unconditional and delayed.
            if (*c >= 0) return true;
            if (!tail.empty() && tail.back() == 'D') {
                *c = condition_code(tail.substr(0, tail.size() - 1));
                *delayed = true;
            }
            return *c >= 0;
        };
        bool delayed = false;
        if (m.rfind("RETI", 0) == 0 || m.rfind("RETS", 0) == 0) {
            code = condition_code(m.substr(4));
            if (code < 0 || !need(ops, 0)) return bad("unknown instruction '" + m + "'");
            if (!base(m[3] == 'I' ? "retic_reg" : "retsc_reg")) return false;
            emit(word() | static_cast<std::uint32_t>(code) << 16);
            return true;
        }
        if (m.rfind("TRAP", 0) == 0) {
            code = condition_code(m.substr(4));
            if (code < 0 || !need(ops, 1) || ops[0].kind != Kind::imm || ops[0].value > 31) {
                return bad("TRAP<cond> takes a number 0-31");
            }
            if (!base("trapc")) return false;
            // The trap number is stored with 0x20 added, so TRAP 3 puts 0x23 in the low bits.
            emit(word() | static_cast<std::uint32_t>(code) << 16 | (0x20 + ops[0].value));
            return true;
        }
        if (m.rfind("CALL", 0) == 0) {
            code = condition_code(m.substr(4));
            if (code < 0 || !need(ops, 1)) return bad("unknown instruction '" + m + "'");
            const bool reg = ops[0].kind == Kind::reg;
            if (!base(reg ? "callc_reg" : "callc_imm")) return false;
            std::uint32_t low = static_cast<std::uint32_t>(ops[0].reg);
            // A register's number is used as it is; only an address becomes a distance.
            if (!reg && !relative(ops[0], here + 1, &low)) return false;
            emit(word() | static_cast<std::uint32_t>(code) << 16 | low);
            return true;
        }
        if (m.rfind("DB", 0) == 0 && cond_and_delay(m.substr(2), &code, &delayed)) {
            if (!need(ops, 2) || ops[0].kind != Kind::reg || ops[0].reg < 8 || ops[0].reg > 15) {
                return bad("DB<cond> takes ARn and a target");
            }
            const bool reg = ops[1].kind == Kind::reg;
            if (!base(reg ? (delayed ? "dbcd_reg" : "dbc_reg")
                          : (delayed ? "dbcd_imm" : "dbc_imm"))) {
                return false;
            }
            std::uint32_t low = static_cast<std::uint32_t>(ops[1].reg);
            if (!reg && !relative(ops[1], here + (delayed ? 3 : 1), &low)) return false;
            // AR0-AR7 are numbers 8-15 but go into a three-bit field at bit 22. That field lies
            // inside the slot bits, hence the need for the name's lowest slot.
            emit(word() | static_cast<std::uint32_t>(ops[0].reg - 8) << 22 |
                 static_cast<std::uint32_t>(code) << 16 | low);
            return true;
        }
        if (m.rfind("B", 0) == 0 && cond_and_delay(m.substr(1), &code, &delayed)) {
            if (!need(ops, 1)) return false;
            const bool reg = ops[0].kind == Kind::reg;
            if (!base(reg ? (delayed ? "brcd_reg" : "brc_reg")
                          : (delayed ? "brcd_imm" : "brc_imm"))) {
                return false;
            }
            std::uint32_t low = static_cast<std::uint32_t>(ops[0].reg);
            if (!reg && !relative(ops[0], here + (delayed ? 3 : 1), &low)) return false;
            emit(word() | static_cast<std::uint32_t>(code) << 16 | low);
            return true;
        }
        return bad("unknown instruction '" + m + "'");
    }

    // The parallel forms have three bits for such a register, too few for AR0 and up.
    bool reg07(const Operand& op, std::uint32_t* r) {
        if (op.kind != Kind::reg || op.reg > 7) return bad("R0-R7 expected");
        *r = static_cast<std::uint32_t>(op.reg);
        return true;
    }

    // Joins two operations into one word. Indirect operands go into two 8-bit fields, fa at bits
    // 8-15 and fb at 0-7, and registers into narrow fields above them. The groups below differ in
    // which half fills which field, so they cannot be merged without changing the encodings.
    bool parallel(const std::string& left, const std::string& right) {
        std::string m1, r1, m2, r2;
        split_mnemonic(left, &m1, &r1);
        split_mnemonic(right, &m2, &r2);
        std::vector<Operand> a, b;
        if (!operands(r1, &a) || !operands(r2, &b)) return false;
        int slot = 0;
        std::uint32_t fa, fb, x, y, d;
        // Multiply with add or subtract.
        if ((m1 == "MPYF3" || m1 == "MPYI3") && m2 != "STF" && m2 != "STI") {
            // A product paired with STF or STI falls through to the store group. Here both halves
            // must be of one type: MPYF3 goes with ADDF3 or SUBF3.
            const std::string t = m1 == "MPYF3" ? "f" : "i";
            std::string op2 = lower(m2);
            if (op2 != "add" + t + "3" && op2 != "sub" + t + "3") return bad("bad parallel pair");
            if (!need(a, 3) || !need(b, 3)) return false;
            const bool i0 = a[0].kind == Kind::ind, i1 = a[1].kind == Kind::ind,
                       i2 = b[0].kind == Kind::ind, i3 = b[1].kind == Kind::ind;
            int p;
            const Operand *A, *B, *X, *Y;
            // Two of the four sources must be indirect, and p records which: both of the product,
            // the first of each half, both of the sum, or the outer two. A product with one
            // indirect source must have it first, so MPYF3 R1, *AR0, R0 has to be written with its
            // sources exchanged.
            if (i0 && i1 && !i2 && !i3)
                p = 0, A = &a[0], B = &a[1], X = &b[0], Y = &b[1];
            else if (i0 && !i1 && i2 && !i3)
                p = 1, A = &a[0], X = &a[1], B = &b[0], Y = &b[1];
            else if (!i0 && !i1 && i2 && i3)
                p = 2, X = &a[0], Y = &a[1], A = &b[0], B = &b[1];
            else if (i0 && !i1 && !i2 && i3)
                p = 3, A = &a[0], X = &a[1], Y = &b[0], B = &b[1];
            else
                return bad("no parallel form for these operands");
            if (!slot_of("mpy" + op2.substr(0, 3) + t + "_" + std::to_string(p), &slot))
                return false;
            std::uint32_t d1, d2;
            if (!reg07(a[2], &d1) || !reg07(b[2], &d2)) return false;
            // Either destination has a single bit in the word, which is why it can be just one of
            // two registers.
            if (d1 > 1 || d2 < 2 || d2 > 3) return bad("products go to R0/R1, sums to R2/R3");
            if (!field8(*A, &fa) || !field8(*B, &fb) || !reg07(*X, &x) || !reg07(*Y, &y))
                return false;
            // MPYF3 *AR0, R1, R0 || ADDF3 R2, *AR1, R3 is form 3 with x = 1, y = 2, fa = 0xC0 and
            // fb = 0xC1, which puts 0x4AC0C1 on top of the slot.
            emit((static_cast<std::uint32_t>(slot) << 21) | d1 << 23 | (d2 - 2) << 22 | x << 19 |
                 y << 16 | fa << 8 | fb);
            return true;
        }
        // Load and store pairs.
        if ((m1 == "LDF" || m1 == "LDI") && m2 == m1) {
            if (!need(a, 2) || !need(b, 2) || !field8(a[0], &fa) || !reg07(a[1], &x) ||
                !field8(b[0], &fb) || !reg07(b[1], &d) || !slot_of(lower(m1 + m2), &slot)) {
                return false;
            }
            // The first load's register sits at bit 19 and the second's at bit 22.
            emit((static_cast<std::uint32_t>(slot) << 21) | d << 22 | x << 19 | fa << 8 | fb);
            return true;
        }
        if ((m1 == "STF" || m1 == "STI") && m2 == m1) {
            if (!need(a, 2) || !need(b, 2) || !reg07(a[0], &y) || !field8(a[1], &fa) ||
                !reg07(b[0], &d) || !field8(b[1], &fb) || !slot_of(lower(m1 + m2), &slot)) {
                return false;
            }
            // Unlike in the load pair, the first register goes to bit 16 here.
            emit((static_cast<std::uint32_t>(slot) << 21) | d << 22 | y << 16 | fa << 8 | fb);
            return true;
        }
        // Operation with store: OP B, [X,] D || ST Y, A.
        if (m2 == "STF" || m2 == "STI") {
            // The pair's name is both mnemonics run together, such as ldisti. Looking it up first
            // means that an unknown pair is reported before a wrong operand.
            if (!slot_of(lower(m1 + m2), &slot)) return false;
            if (!need(b, 2) || !reg07(b[0], &y) || !field8(b[1], &fa)) return false;
            x = 0;
            if (a.size() == 3) {
                if (!field8(a[0], &fb) || !reg07(a[1], &x) || !reg07(a[2], &d)) return false;
            } else if (a.size() == 2) {
                if (!field8(a[0], &fb) || !reg07(a[1], &d)) return false;
            } else {
                return bad("bad operands for " + m1);
            }
            // The store's address takes the upper 8-bit field and the operation's source the
            // lower. LDI *AR0++, R0 || STI R0, *AR2++ gives fa = 0x22 and fb = 0x20, so the low
            // half is 0x2220.
            emit((static_cast<std::uint32_t>(slot) << 21) | d << 22 | x << 19 | y << 16 | fa << 8 |
                 fb);
            return true;
        }
        return bad("bad parallel pair '" + m1 + " || " + m2 + "'");
    }

    std::uint32_t origin_;
    // Borrowed from the caller, so it must outlive this object.
    TmsProgram* out_;
    std::uint32_t pc_ = 0;
    int line_ = 0;
    std::string message_;
};

}  // namespace

// The program is cleared first because the assembler appends words and treats labels already
// present as repeated; without that, a reused program would fail on its own old labels.
bool assemble_tms(const std::string& source, std::uint32_t origin, TmsProgram* out,
                  std::string* error) {
    *out = TmsProgram{};
    Assembler a(origin, out);
    return a.run(source, error);
}

// Packs the value into 16 bits: four of exponent, then the sign and eleven fraction bits from the
// top of the mantissa. 1.0 gives 0x0000, 2.0 gives 0x1000 and 0.5 gives 0xF000. Lower mantissa
// bits are cut off, not rounded, and the exponent must lie in -7 to 7 to survive.
std::uint32_t tms_short_float(double x) {
    TmsRegister r;
    double_to_tms_reg(&r, x);
    const int e = static_cast<std::int8_t>(r.exponent);
    // Zero is marked by the exponent -128, whose low four bits are 0. Without this case 0.0 would
    // get the same exponent bits as 1.0.
    if (e == -128) return 0x8000;
    return (static_cast<std::uint32_t>(e & 0xF) << 12) |
           ((static_cast<std::uint32_t>(r.mantissa) >> 20) & 0xFFF);
}

}  // namespace kit
