/*
 * Turns assembly text into 24-bit program words, for a single statement or for a whole source with
 * labels and directives. A whole source takes two passes: the first gives addresses to labels and
 * statements and records constants, the second encodes the kept statements with the finished
 * symbol table, so a jump may name a label further down. A statement is split into tokens, then
 * tried as a fixed statement, a flow statement, and last as comma-separated parts, where a part is
 * a computation if it fits a table pattern and a transfer otherwise. The parts are then merged
 * into one word or refused. Failures travel back as false, with the first message kept in the
 * assembler object.
 */
#include "tests/kit/adsp/adsp_assembler.h"

#include <cctype>
#include <cstdlib>
#include <optional>
#include <sstream>

namespace kit {
namespace {

// ---------------------------------------------------------------------------------------------
// Tables

struct Reg {
    // Lower case, because tokenize lowers the text these names are compared with.
    const char* name;
    // Group 0 holds the data registers that computations and DAG transfers use, groups 1 and 2 the
    // I, M and L registers of DAG1 and DAG2, group 3 the status, control and serial registers.
    std::uint32_t group;
    std::uint32_t number;
};

constexpr Reg kRegisters[] = {
    {"ax0", 0, 0},   {"ax1", 0, 1},   {"mx0", 0, 2},   {"mx1", 0, 3},      {"ay0", 0, 4},
    {"ay1", 0, 5},   {"my0", 0, 6},   {"my1", 0, 7},   {"si", 0, 8},       {"se", 0, 9},
    {"ar", 0, 10},   {"mr0", 0, 11},  {"mr1", 0, 12},  {"mr2", 0, 13},     {"sr0", 0, 14},
    {"sr1", 0, 15},  {"i0", 1, 0},    {"i1", 1, 1},    {"i2", 1, 2},       {"i3", 1, 3},
    {"m0", 1, 4},    {"m1", 1, 5},    {"m2", 1, 6},    {"m3", 1, 7},       {"l0", 1, 8},
    {"l1", 1, 9},    {"l2", 1, 10},   {"l3", 1, 11},   {"i4", 2, 0},       {"i5", 2, 1},
    {"i6", 2, 2},    {"i7", 2, 3},    {"m4", 2, 4},    {"m5", 2, 5},       {"m6", 2, 6},
    {"m7", 2, 7},    {"l4", 2, 8},    {"l5", 2, 9},    {"l6", 2, 10},      {"l7", 2, 11},
    {"astat", 3, 0}, {"mstat", 3, 1}, {"sstat", 3, 2}, {"imask", 3, 3},    {"icntl", 3, 4},
    {"cntr", 3, 5},  {"sb", 3, 6},    {"px", 3, 7},    {"rx0", 3, 8},      {"tx0", 3, 9},
    {"rx1", 3, 10},  {"tx1", 3, 11},  {"ifc", 3, 12},  {"owrcntr", 3, 13}, {"toppcstack", 3, 15},
};

// Operand selectors of the units, in field order.
const std::vector<std::string> kAluX = {"ax0", "ax1", "ar", "mr0", "mr1", "mr2", "sr0", "sr1"};
// A selector is the position in the list, so the order is part of the encoding. The token "0" is
// an operand of its own: "ar = ax0 + 0" gives Y selector 3.
const std::vector<std::string> kAluY = {"ay0", "ay1", "af", "0"};
const std::vector<std::string> kMacX = {"mx0", "mx1", "ar", "mr0", "mr1", "mr2", "sr0", "sr1"};
const std::vector<std::string> kMacY = {"my0", "my1", "mf", "0"};
// Position 1 has no name but must stay, or "ar" and those after it would get selectors one too
// low.
const std::vector<std::string> kShiftX = {"si", "", "ar", "mr0", "mr1", "mr2", "sr0", "sr1"};

struct Form {
    const char* pattern;  // tokens separated by spaces; $x, $y operands, $n a count
    std::uint32_t code;
};

// No name is in both the X and the Y list, so the operands settle the direction: "ax0 - ay0" fits
// code 7 and "ay0 - ax0" code 9.
const Form kAluForms[] = {
    {"pass $y", 0},    {"$y + 1", 1},    {"$x + $y + c", 2},      {"$x + $y", 3},
    {"not $y", 4},     {"- $y", 5},      {"$x - $y + c - 1", 6},  {"$x - $y", 7},
    {"$y - 1", 8},     {"$y - $x", 9},   {"$y - $x + c - 1", 10}, {"not $x", 11},
    {"$x and $y", 12}, {"$x or $y", 13}, {"$x xor $y", 14},       {"abs $x", 15},
};

// Codes start at 1: a MAC field of 0 is what a word without a computation carries.
const Form kMacForms[] = {
    {"$x * $y ( rnd )", 1},      {"mr + $x * $y ( rnd )", 2}, {"mr - $x * $y ( rnd )", 3},
    {"$x * $y ( ss )", 4},       {"$x * $y ( su )", 5},       {"$x * $y ( us )", 6},
    {"$x * $y ( uu )", 7},       {"mr + $x * $y ( ss )", 8},  {"mr + $x * $y ( su )", 9},
    {"mr + $x * $y ( us )", 10}, {"mr + $x * $y ( uu )", 11}, {"mr - $x * $y ( ss )", 12},
    {"mr - $x * $y ( su )", 13}, {"mr - $x * $y ( us )", 14}, {"mr - $x * $y ( uu )", 15},
};

// Shifter forms: the destination they need, the code, and whether a count is in the word.
struct ShiftForm {
    // Compared with the text left of "="; a form is tried only when it is the same.
    const char* dest;
    const char* pattern;
    // Codes below 12 also have a form with the count in the word, which compute derives from the
    // same pattern.
    std::uint32_t code;
};
const ShiftForm kShiftForms[] = {
    {"sr", "lshift $x ( hi )", 0}, {"sr", "sr or lshift $x ( hi )", 1},
    {"sr", "lshift $x ( lo )", 2}, {"sr", "sr or lshift $x ( lo )", 3},
    {"sr", "ashift $x ( hi )", 4}, {"sr", "sr or ashift $x ( hi )", 5},
    {"sr", "ashift $x ( lo )", 6}, {"sr", "sr or ashift $x ( lo )", 7},
    {"sr", "norm $x ( hi )", 8},   {"sr", "sr or norm $x ( hi )", 9},
    {"sr", "norm $x ( lo )", 10},  {"sr", "sr or norm $x ( lo )", 11},
    {"se", "exp $x ( hi )", 12},   {"se", "exp $x ( hix )", 13},
    {"se", "exp $x ( lo )", 14},   {"sb", "expadj $x", 15},
};

struct Cond {
    // Two-word names hold one space, the way condition joins "not" to the token after it.
    const char* name;
    std::uint32_t code;
};
// "forever" and "true" share code 15, which is also what an unconditional statement carries in its
// condition field.
const Cond kConditions[] = {
    {"eq", 0},  {"ne", 1},      {"gt", 2},      {"le", 3},       {"lt", 4},    {"ge", 5},
    {"av", 6},  {"not av", 7},  {"ac", 8},      {"not ac", 9},   {"neg", 10},  {"pos", 11},
    {"mv", 12}, {"not mv", 13}, {"not ce", 14}, {"forever", 15}, {"true", 15},
};

// Mode-control names: the control bit; the value bit is the one below it.
const std::map<std::string, std::uint32_t> kModes = {
    {"sec_reg", 5}, {"bit_rev", 7}, {"av_latch", 9}, {"ar_sat", 11},
    {"m_mode", 13}, {"timer", 15},  {"g_mode", 3},
};
// Flag-out names: the clear bit; the toggle bit is the one below it.
const std::map<std::string, std::uint32_t> kFlags = {
    {"fo", 5}, {"fl0", 7}, {"fl1", 9}, {"fl2", 11}};

// ---------------------------------------------------------------------------------------------
// Tokens

using Tokens = std::vector<std::string>;

// Names, numbers and pattern placeholders become one token per run of letters, digits, "_", "."
// and "$"; other characters stand alone, so "ar=ax0+ay0" and "ar = ax0 + ay0" give the same five
// tokens. The table patterns go through here too, which keeps both sides of a match split alike.
Tokens tokenize(const std::string& text) {
    Tokens out;
    std::size_t i = 0;
    while (i < text.size()) {
        const char ch = text[i];
        if (std::isspace(static_cast<unsigned char>(ch))) {
            ++i;
        } else if (std::isalnum(static_cast<unsigned char>(ch)) || ch == '_' || ch == '.' ||
                   ch == '$') {
            std::size_t j = i;
            while (j < text.size() && (std::isalnum(static_cast<unsigned char>(text[j])) ||
                                       text[j] == '_' || text[j] == '.' || text[j] == '$'))
                ++j;
            std::string t = text.substr(i, j - i);
            // Makes registers, labels and hex digits independent of case.
            for (char& c : t) c = char(std::tolower(static_cast<unsigned char>(c)));
            out.push_back(t);
            i = j;
        } else {
            out.push_back(std::string(1, ch));
            ++i;
        }
    }
    return out;
}

// Commas inside parentheses do not split, so "dm(i0, m1)" stays in one part. There is at least one
// part, and a stray comma leaves an empty one that the callers refuse.
std::vector<Tokens> split_commas(const Tokens& tokens) {
    std::vector<Tokens> parts(1);
    int depth = 0;
    for (const std::string& t : tokens) {
        if (t == "(") ++depth;
        if (t == ")") --depth;
        if (t == "," && depth == 0)
            parts.emplace_back();
        else
            parts.back().push_back(t);
    }
    return parts;
}

std::optional<Reg> find_register(const std::string& name) {
    for (const Reg& r : kRegisters)
        if (name == r.name) return r;
    return std::nullopt;
}

// Gives the selector, or -1 when the name is not in the list. Unnamed positions are passed over
// but still counted.
int index_of(const std::vector<std::string>& list, const std::string& name) {
    for (std::size_t i = 0; i < list.size(); ++i)
        if (!list[i].empty() && list[i] == name) return int(i);
    return -1;
}

// Made anew for each statement or directive, since the error text is not reset between uses.
class Assembler {
public:
    explicit Assembler(const std::map<std::string, std::uint32_t>* symbols) : symbols_(symbols) {}

    bool encode(const Tokens& tokens, std::uint32_t* word);
    // Lets the directives use the same value syntax as operands do.
    bool read_value(const Tokens& t, std::size_t begin, std::size_t end, std::uint32_t* out) {
        return value(t, begin, end, out);
    }
    const std::string& error() const { return error_; }

private:
    struct Compute {
        enum Kind { kNone, kAlu, kMac, kShift, kShiftImm } kind = kNone;
        // Already shifted to the final bit positions; combine adds the opcode around it.
        std::uint32_t bits = 0;
    };
    enum class Access { kReg, kDmDag, kPmDag, kDmDirect, kImm };
    struct Operand {
        Access access = Access::kReg;
        Reg reg = {"", 0, 0};
        std::uint32_t dag = 0;     // 1 or 2
        std::uint32_t fields = 0;  // I select << 2 | M select
        // A direct address or an immediate, kept at full width; combine cuts it to the field of
        // the chosen word.
        std::uint32_t value = 0;
    };
    struct Move {
        Operand dst, src;
    };

    // Keeps the first message, so the specific cause found deep inside is not replaced by a vaguer
    // one on the way out. It returns false so that callers can fail and return in one step.
    bool fail(const std::string& message) {
        if (error_.empty()) error_ = message;
        return false;
    }
    bool value(const Tokens& t, std::size_t begin, std::size_t end, std::uint32_t* out);
    bool condition(const Tokens& t, std::size_t* pos, std::uint32_t* code);
    bool match(const char* pattern, const Tokens& t, const std::vector<std::string>* xs,
               const std::vector<std::string>* ys, std::uint32_t* x, std::uint32_t* y,
               std::uint32_t* n);
    bool compute(const Tokens& part, Compute* out);
    bool operand(const Tokens& t, Operand* out);
    bool move(const Tokens& part, Move* out);
    bool combine(std::uint32_t cond, bool has_cond, const Compute& c,
                 const std::vector<Move>& moves, std::uint32_t* word);
    bool flow(const Tokens& t, std::uint32_t cond, bool* handled, std::uint32_t* word);

    // Not owned, and null for a single statement, where a name used as a value is then unknown.
    // The map must outlive the assembler.
    const std::map<std::string, std::uint32_t>* symbols_;
    std::string error_;
};

// Adds up a chain of numbers and names in the half-open token range. The sum is kept in 64 bits
// and cut to 32 at the end, so -1 becomes 0xFFFFFFFF and a narrower field later takes its low bits
// as two's complement.
bool Assembler::value(const Tokens& t, std::size_t begin, std::size_t end, std::uint32_t* out) {
    if (begin >= end) return fail("a value is missing");
    std::int64_t total = 0;
    std::int64_t sign = 1;
    bool want_term = true;
    for (std::size_t i = begin; i < end; ++i) {
        const std::string& s = t[i];
        // A minus where a term is due flips the sign, so signs can stack: "5 - -3" sets the sign
        // to -1, flips it back to 1 and totals 8. A plus is not accepted in this place.
        if (want_term && s == "-") {
            sign = -sign;
            continue;
        }
        if (want_term) {
            std::int64_t term;
            if (std::isdigit(static_cast<unsigned char>(s[0]))) {
                char* stop = nullptr;
                // Base 0 takes the radix from the prefix: "0x10" is 16, and "010" is octal 8.
                term = std::strtoll(s.c_str(), &stop, 0);
                // A number must use up its whole token, which refuses "12ab".
                if (*stop) return fail("bad number '" + s + "'");
            } else if (symbols_ && symbols_->count(s)) {
                term = symbols_->at(s);
            } else {
                return fail("unknown name '" + s + "'");
            }
            total += sign * term;
            sign = 1;
            want_term = false;
        } else if (s == "+" || s == "-") {
            sign = s == "-" ? -1 : 1;
            want_term = true;
        } else {
            return fail("unexpected '" + s + "' in a value");
        }
    }
    // Catches a trailing operator, as in "label +".
    if (want_term) return fail("a value ends early");
    *out = std::uint32_t(total);
    return true;
}

// Reads one condition at *pos and moves *pos past it, by two tokens for a "not" name. On failure
// *pos stays as it was.
bool Assembler::condition(const Tokens& t, std::size_t* pos, std::uint32_t* code) {
    std::size_t p = *pos;
    std::string name = p < t.size() ? t[p] : "";
    if (name == "not" && p + 1 < t.size()) {
        name += " " + t[p + 1];
        ++p;
    }
    for (const Cond& c : kConditions) {
        if (name == c.name) {
            *code = c.code;
            *pos = p + 1;
            return true;
        }
    }
    // Code 14 tests that the counter has not expired; no code tests the opposite, so "ce"
    // names a loop's end ("do ... until ce") and nothing else.
    if (name == "ce") return fail("no condition tests ce; 'not ce' is the counter test");
    return fail("unknown condition '" + name + "'");
}

// Compares a token list with one pattern. Operands are written as they are met, so after a false
// return x, y and n may hold leftovers of a partial match and mean nothing. xs or ys may be null
// when the pattern has no such placeholder.
bool Assembler::match(const char* pattern, const Tokens& t, const std::vector<std::string>* xs,
                      const std::vector<std::string>* ys, std::uint32_t* x, std::uint32_t* y,
                      std::uint32_t* n) {
    const Tokens p = tokenize(pattern);
    std::size_t ti = 0;
    for (std::size_t pi = 0; pi < p.size(); ++pi) {
        if (p[pi] == "$n") {
            // A count runs up to the next token of the pattern.
            const std::string stop = pi + 1 < p.size() ? p[pi + 1] : "";
            std::size_t e = ti;
            while (e < t.size() && t[e] != stop) ++e;
            // A count that does not parse just means that this pattern does not fit. Without
            // putting the old text back, the trial's message would stay and hide the real error of
            // a later attempt.
            std::string saved = error_;
            if (!value(t, ti, e, n)) {
                error_ = saved;
                return false;
            }
            ti = e;
            continue;
        }
        if (ti >= t.size()) return false;
        if (p[pi] == "$x" || p[pi] == "$y") {
            const int k = index_of(p[pi] == "$x" ? *xs : *ys, t[ti]);
            if (k < 0) return false;
            *(p[pi] == "$x" ? x : y) = std::uint32_t(k);
        } else if (p[pi] != t[ti]) {
            return false;
        }
        ++ti;
    }
    // The whole text must be used up, so "$x + $y" does not accept "ax0 + ay0 + c" and the order
    // of the tables does not matter for such prefixes.
    return ti == t.size();
}

// False means "not a computation" and leaves no error, so encode can go on and try the part as a
// transfer. That is how "ar = ax0", which fits no ALU form, becomes a register move.
bool Assembler::compute(const Tokens& part, Compute* out) {
    if (part.size() < 3 || part[1] != "=") return false;
    const std::string& dest = part[0];
    const Tokens rhs(part.begin() + 2, part.end());
    std::uint32_t x = 0, y = 0, n = 0;
    if (dest == "ar" || dest == "af") {
        for (const Form& f : kAluForms) {
            if (match(f.pattern, rhs, &kAluX, &kAluY, &x, &y, &n)) {
                out->kind = Compute::kAlu;
                // Bit 18 sends the result to af, bit 17 marks the ALU, the code is in bits 13-16,
                // Y in 11-12 and X in 8-10. "ar = ax0 + ay0" gives 0x26000, and combine makes it
                // 0x22600F when there is no condition.
                out->bits =
                    (dest == "af" ? 1u << 18 : 0) | 1u << 17 | f.code << 13 | y << 11 | x << 8;
                return true;
            }
        }
    }
    if (dest == "mr" || dest == "mf") {
        for (const Form& f : kMacForms) {
            if (match(f.pattern, rhs, &kMacX, &kMacY, &x, &y, &n)) {
                out->kind = Compute::kMac;
                // The same layout as the ALU's with bit 17 clear: "mr = mx0 * my0 (ss)" gives
                // 0x8000.
                out->bits = (dest == "mf" ? 1u << 18 : 0) | f.code << 13 | y << 11 | x << 8;
                return true;
            }
        }
    }
    for (const ShiftForm& f : kShiftForms) {
        if (dest != f.dest) continue;
        if (match(f.pattern, rhs, &kShiftX, nullptr, &x, &y, &n)) {
            out->kind = Compute::kShift;
            out->bits = f.code << 11 | x << 8;
            return true;
        }
        // The immediate form: "... $x by $n ( hi )".
        std::string pattern = f.pattern;
        // Derived from the pattern above, so the table need not list it: "lshift $x ( hi )"
        // becomes "lshift $x by $n ( hi )".
        const std::size_t at = pattern.find("$x");
        pattern.insert(at + 2, " by $n");
        // The exponent forms, codes 12 to 15, have no count. The count is kept as a signed byte:
        // "sr = lshift si by -5 (lo)" has code 2 and count 0xFB, so its bits are 0x10FB and the
        // word is 0x0F10FB.
        if (f.code < 12 && match(pattern.c_str(), rhs, &kShiftX, nullptr, &x, &y, &n)) {
            out->kind = Compute::kShiftImm;
            out->bits = f.code << 11 | x << 8 | (n & 0xFF);
            return true;
        }
    }
    return false;
}

// Sorts one side of a transfer into register, memory through a DAG, direct address or plain value.
// Register names are tried first, so a label spelled like a register is not seen when it stands
// alone here.
bool Assembler::operand(const Tokens& t, Operand* out) {
    if (t.empty()) return fail("an operand is missing");
    if (t.size() == 1) {
        if (auto r = find_register(t[0])) {
            out->access = Access::kReg;
            out->reg = *r;
            return true;
        }
    }
    if ((t[0] == "dm" || t[0] == "pm") && t.size() >= 3 && t[1] == "(" && t.back() == ")") {
        const Tokens inside(t.begin() + 2, t.end() - 1);
        if (inside.size() == 3 && inside[1] == ",") {
            const auto i = find_register(inside[0]);
            const auto m = find_register(inside[2]);
            if (!i || !m || i->group == 0 || i->group == 3 || i->group != m->group ||
                i->number > 3 || m->number < 4 || m->number > 7)
                return fail("'" + inside[0] + ", " + inside[2] +
                            "' is not an I and M pair of one DAG");
            out->access = t[0] == "dm" ? Access::kDmDag : Access::kPmDag;
            out->dag = i->group;
            out->fields = (i->number & 3) << 2 | (m->number & 3);
            if (out->access == Access::kPmDag && out->dag != 2)
                return fail("program memory is reached only through I4-I7");
            return true;
        }
        if (t[0] == "pm") return fail("program memory needs an I and M pair");
        out->access = Access::kDmDirect;
        return value(inside, 0, inside.size(), &out->value);
    }
    out->access = Access::kImm;
    return value(t, 0, t.size(), &out->value);
}

bool Assembler::move(const Tokens& part, Move* out) {
    std::size_t eq = 0;
    int depth = 0;
    for (std::size_t i = 0; i < part.size(); ++i) {
        if (part[i] == "(") ++depth;
        if (part[i] == ")") --depth;
        if (part[i] == "=" && depth == 0) {
            eq = i;
            break;
        }
    }
    // Position 0 stands both for a missing "=" and for one with nothing before it.
    if (eq == 0) return fail("expected 'destination = source'");
    if (!operand(Tokens(part.begin(), part.begin() + std::ptrdiff_t(eq)), &out->dst)) return false;
    if (!operand(Tokens(part.begin() + std::ptrdiff_t(eq) + 1, part.end()), &out->src))
        return false;
    if (out->dst.access == Access::kImm) return fail("a value cannot be a destination");
    // A word moves data between a register and one other place. The exception is a value stored to
    // data memory through a DAG, which has an opcode of its own.
    if (out->dst.access != Access::kReg && out->src.access != Access::kReg &&
        !(out->dst.access == Access::kDmDag && out->src.access == Access::kImm))
        return fail("one side of a transfer must be a register");
    return true;
}

// Picks the opcode for the computation and transfers found, and refuses mixtures that have no
// encoding. The condition takes the low four bits, which transfers and the shift count use for
// themselves.
bool Assembler::combine(std::uint32_t cond, bool has_cond, const Compute& c,
                        const std::vector<Move>& moves, std::uint32_t* word) {
    if (moves.empty()) {
        switch (c.kind) {
            case Compute::kAlu:
            case Compute::kMac:
                *word = 0x200000 | c.bits | cond;
                return true;
            case Compute::kShift:
                *word = 0x0E0000 | c.bits | cond;
                return true;
            case Compute::kShiftImm:
                if (has_cond) return fail("an immediate shift has no condition");
                *word = 0x0F0000 | c.bits;
                return true;
            default:
                return fail("nothing to do");
        }
    }
    if (has_cond) return fail("a transfer cannot be conditional");
    if (c.kind == Compute::kShiftImm) return fail("an immediate shift takes no transfer");
    const bool shift = c.kind == Compute::kShift;

    // The two reads may be written in either order; they are told apart by the memory they use.
    if (moves.size() == 2) {
        // Two reads: DM through DAG1 into AX0/AX1/MX0/MX1, PM through DAG2 into AY0/AY1/MY0/MY1.
        const Move* dm = nullptr;
        const Move* pm = nullptr;
        for (const Move& m : moves) {
            if (m.src.access == Access::kDmDag && m.dst.access == Access::kReg) dm = &m;
            if (m.src.access == Access::kPmDag && m.dst.access == Access::kReg) pm = &m;
        }
        // A result in af or mf sets bit 18, which here belongs to the DM destination, so it is
        // refused. "mr = mx0 * my0 (ss), mx0 = dm(i0, m1), my0 = pm(i4, m5)" puts 2 in bits 20-21,
        // 2 in bits 18-19, 0x8000 for the product and 1 in both address fields: 0xE88011.
        if (!dm || !pm || shift || dm->src.dag != 1 || dm->dst.reg.group != 0 ||
            dm->dst.reg.number > 3 || pm->dst.reg.group != 0 || pm->dst.reg.number < 4 ||
            pm->dst.reg.number > 7 || (c.bits & (1u << 18)))
            return fail(
                "two reads need dm(I0-I3) into ax0/ax1/mx0/mx1 and pm(I4-I7) into "
                "ay0/ay1/my0/my1, with a result in ar or mr");
        *word = 0xC00000 | (pm->dst.reg.number - 4) << 20 | dm->dst.reg.number << 18 |
                (c.bits & 0x3FF00) | pm->src.fields << 4 | dm->src.fields;
        return true;
    }
    if (moves.size() != 1) return fail("too many transfers");
    const Move& m = moves[0];
    const std::uint32_t compute_bits = c.bits;

    if (m.dst.access == Access::kReg && m.src.access == Access::kReg) {
        // A lone move has room for both groups, so it reaches all the named registers: "i0 = ax0"
        // is 0x0D0400.
        if (c.kind == Compute::kNone) {
            *word = 0x0D0000 | m.dst.reg.group << 10 | m.src.reg.group << 8 |
                    m.dst.reg.number << 4 | m.src.reg.number;
            return true;
        }
        // Beside a computation the word holds just the two register numbers, so both groups must
        // be 0.
        if (m.dst.reg.group != 0 || m.src.reg.group != 0)
            return fail("a move beside a computation is between data registers");
        *word =
            (shift ? 0x100000 : 0x280000) | compute_bits | m.dst.reg.number << 4 | m.src.reg.number;
        return true;
    }
    // For a load of a plain value, mem refers to that value and reg to the destination; move has
    // already ruled out the pairs that fit neither role.
    const bool write = m.dst.access != Access::kReg;
    const Operand& mem = write ? m.dst : m.src;
    const Operand& reg = write ? m.src : m.dst;

    // The group has a field here, so registers outside group 0 can be used as well. The address
    // keeps 14 bits: "ax0 = dm(0x100)" is 0x801000.
    if (mem.access == Access::kDmDirect) {
        if (c.kind != Compute::kNone) return fail("a direct address takes no computation");
        *word = (write ? 0x900000 : 0x800000) | reg.reg.group << 18 | (mem.value & 0x3FFF) << 4 |
                reg.reg.number;
        return true;
    }
    // Must come before the register cases below, because the source has no register to encode.
    if (m.dst.access == Access::kDmDag && m.src.access == Access::kImm) {
        if (c.kind != Compute::kNone) return fail("an immediate store takes no computation");
        *word = (m.dst.dag == 1 ? 0xA00000 : 0xB00000) | (m.src.value & 0xFFFF) << 4 | m.dst.fields;
        return true;
    }
    if (m.src.access == Access::kImm) {
        if (c.kind != Compute::kNone) return fail("a load takes no computation");
        // Data registers take 16 bits. The others give up two of them to the group field and take
        // 14: "m0 = -1" keeps 0x3FFF and becomes 0x37FFF4.
        if (reg.reg.group == 0) {
            *word = 0x400000 | (m.src.value & 0xFFFF) << 4 | reg.reg.number;
        } else {
            *word = 0x300000 | reg.reg.group << 18 | (m.src.value & 0x3FFF) << 4 | reg.reg.number;
        }
        return true;
    }
    if (reg.reg.group != 0) return fail("memory transfers through a DAG use data registers");
    const std::uint32_t low = reg.reg.number << 4 | mem.fields;
    // Shifter bits end at bit 14, which leaves bit 15 to mark a write.
    if (shift) {
        const std::uint32_t base = mem.access == Access::kPmDag ? 0x110000
                                   : mem.dag == 1               ? 0x120000
                                                                : 0x130000;
        *word = base | (write ? 0x8000 : 0) | compute_bits | low;
        return true;
    }
    // A write is the read's base plus 0x080000. With no computation the middle bits are 0, so "ax0
    // = dm(i0, m1)" is 0x600001.
    std::uint32_t base;
    if (mem.access == Access::kPmDag)
        base = write ? 0x580000 : 0x500000;
    else if (mem.dag == 1)
        base = write ? 0x680000 : 0x600000;
    else
        base = write ? 0x780000 : 0x700000;
    *word = base | compute_bits | low;
    return true;
}

// Encodes jumps, calls, returns and flag outputs. *handled tells a flow statement that is wrong,
// whose error must stand, from a statement that is no flow at all and should be tried as a
// computation or transfer.
bool Assembler::flow(const Tokens& t, std::uint32_t cond, bool* handled, std::uint32_t* word) {
    *handled = true;
    const std::string& k = t[0];
    // Four tokens with parentheses mean an indirect target, so a label in parentheses is refused
    // here and does not fall through to the direct form.
    if ((k == "jump" || k == "call") && t.size() == 4 && t[1] == "(" && t[3] == ")") {
        const auto i = find_register(t[2]);
        if (!i || i->group != 2 || i->number > 3)
            return fail("an indirect jump goes through I4-I7");
        *word = 0x0B0000 | i->number << 6 | (k == "call" ? 0x10 : 0) | cond;
        return true;
    }
    // The target keeps 14 bits, above the condition: an unconditional "call 0x123" is 0x1C123F.
    if (k == "jump" || k == "call") {
        std::uint32_t target;
        if (!value(t, 1, t.size(), &target)) return false;
        *word = (k == "call" ? 0x1C0000 : 0x180000) | (target & 0x3FFF) << 4 | cond;
        return true;
    }
    if (k == "rts" || k == "rti") {
        if (t.size() != 1) return fail("'" + k + "' takes nothing");
        *word = 0x0A0000 | (k == "rti" ? 0x10 : 0) | cond;
        return true;
    }
    if (k == "set" || k == "reset" || k == "toggle") {
        std::uint32_t bits = 0;
        for (const Tokens& part : split_commas(t)) {
            if (part.size() != 2 || !kFlags.count(part[1]))
                return fail("expected set|reset|toggle fo|fl0|fl1|fl2");
            // Set uses both bits of the pair, reset the upper and toggle the lower. "set fl0,
            // reset fl1" gives 0xC0 and 0x200, so 0x0202CF without a condition.
            const std::uint32_t clear = kFlags.at(part[1]);
            if (part[0] == "set")
                bits |= 3u << (clear - 1);
            else if (part[0] == "reset")
                bits |= 1u << clear;
            else if (part[0] == "toggle")
                bits |= 1u << (clear - 1);
            else
                return fail("expected set, reset or toggle");
        }
        *word = 0x020000 | bits | cond;
        return true;
    }
    *handled = false;
    return false;
}

// Encodes one statement. The fixed ones are recognised by their first token, before "if" is looked
// at, so they cannot follow a condition.
bool Assembler::encode(const Tokens& tokens, std::uint32_t* word) {
    if (tokens.empty()) return fail("empty statement");
    const std::string& k = tokens[0];
    if (k == "nop" && tokens.size() == 1) return (*word = 0), true;
    if (k == "idle" && tokens.size() == 1) return (*word = 0x028000), true;
    if (k == "sat" && tokens.size() == 2 && tokens[1] == "mr") return (*word = 0x050000), true;
    if (k == "divs" || k == "divq") {
        const std::vector<Tokens> parts = split_commas(Tokens(tokens.begin() + 1, tokens.end()));
        if (k == "divs") {
            if (parts.size() != 2 || parts[0].size() != 1 || parts[1].size() != 1)
                return fail("expected divs y, x");
            const int y = index_of(kAluY, parts[0][0]), x = index_of(kAluX, parts[1][0]);
            if (x < 0 || y < 0) return fail("divs takes an ALU Y and an ALU X operand");
            *word = 0x060000 | std::uint32_t(y) << 11 | std::uint32_t(x) << 8;
        } else {
            if (parts.size() != 1 || parts[0].size() != 1) return fail("expected divq x");
            const int x = index_of(kAluX, parts[0][0]);
            if (x < 0) return fail("divq takes an ALU X operand");
            *word = 0x070000 | std::uint32_t(x) << 8;
        }
        return true;
    }
    if (k == "modify") {
        if (tokens.size() != 6 || tokens[1] != "(" || tokens[3] != "," || tokens[5] != ")")
            return fail("expected modify(i, m)");
        const auto i = find_register(tokens[2]);
        const auto m = find_register(tokens[4]);
        if (!i || !m || i->group == 0 || i->group == 3 || i->group != m->group || i->number > 3 ||
            m->number < 4 || m->number > 7)
            return fail("modify takes an I and M pair of one DAG");
        const std::uint32_t index = (i->group - 1) * 4 + i->number;
        *word = 0x090000 | index << 2 | (m->number & 3);
        return true;
    }
    if (k == "ena" || k == "dis") {
        std::uint32_t bits = 0;
        for (const Tokens& part : split_commas(tokens)) {
            if (part.size() != 2 || (part[0] != "ena" && part[0] != "dis") ||
                !kModes.count(part[1]))
                return fail("expected ena|dis followed by a mode name");
            // The control bit says that the mode is to change and the bit below it gives the new
            // state: "ena timer" is 0x0CC000 and "dis timer" 0x0C8000. Modes not named have both
            // bits clear.
            const std::uint32_t control = kModes.at(part[1]);
            bits |= 1u << control;
            if (part[0] == "ena") bits |= 1u << (control - 1);
        }
        *word = 0x0C0000 | bits;
        return true;
    }
    if (k == "pop" || k == "push") {
        std::uint32_t bits = 0;
        // The bits are merged, so several stacks fit in one word: "pop pc, pop loop" is 0x040018.
        for (const Tokens& part : split_commas(tokens)) {
            const std::string what = part.size() == 2 ? part[0] + " " + part[1] : "";
            if (what == "pop pc")
                bits |= 0x10;
            else if (what == "pop loop")
                bits |= 0x08;
            else if (what == "pop cntr")
                bits |= 0x04;
            else if (what == "pop sts")
                bits |= 0x03;
            else if (what == "push sts")
                bits |= 0x02;
            else
                return fail("expected pop pc|loop|cntr|sts or push sts");
        }
        *word = 0x040000 | bits;
        return true;
    }
    if (k == "do") {
        // The end address may be a sum of several tokens, so the keyword is searched for and not
        // expected at a fixed place.
        std::size_t u = 1;
        while (u < tokens.size() && tokens[u] != "until" && tokens[u] != "while") ++u;
        if (u + 1 >= tokens.size())
            return fail("expected do label until ce|forever, or do label while cond");
        std::uint32_t end;
        if (!value(tokens, 1, u, &end)) return false;
        std::uint32_t code;
        if (tokens[u] == "until") {
            if (u + 2 != tokens.size() || (tokens[u + 1] != "ce" && tokens[u + 1] != "forever"))
                return fail("do ... until takes ce or forever");
            // The word holds the condition for going on, so "until ce" is encoded as "not ce": "do
            // 0x20 until ce" is 0x14020E.
            code = tokens[u + 1] == "ce" ? 14 : 15;
        } else {
            std::size_t p = u + 1;
            if (!condition(tokens, &p, &code)) return false;
            if (p != tokens.size()) return fail("unexpected text after the condition");
        }
        *word = 0x140000 | (end & 0x3FFF) << 4 | code;
        return true;
    }

    // An optional condition, then flow, flag out or computation with transfers.
    std::uint32_t cond = 15;
    // Kept apart from the code because "if true" also gives 15, yet must still be refused on a
    // transfer.
    bool has_cond = false;
    std::size_t pos = 0;
    if (k == "if") {
        pos = 1;
        const bool inverted = pos < tokens.size() && tokens[pos] == "not" &&
                              pos + 1 < tokens.size() && tokens[pos + 1] == "flag_in";
        if (inverted || (pos < tokens.size() && tokens[pos] == "flag_in")) {
            pos += inverted ? 2 : 1;
            if (pos + 1 >= tokens.size() || (tokens[pos] != "jump" && tokens[pos] != "call"))
                return fail("expected jump or call after flag_in");
            // The address is split: its low 12 bits are in bits 4-15 and its top two in bits 2-3.
            // Bit 1 is set when flag_in is not inverted, bit 0 for a call. "if flag_in jump
            // 0x1234" is 0x032346.
            std::uint32_t target;
            if (!value(tokens, pos + 1, tokens.size(), &target)) return false;
            *word = 0x030000 | (target & 0xFFF) << 4 | ((target >> 12) & 3) << 2 |
                    (inverted ? 0 : 2) | (tokens[pos] == "call" ? 1 : 0);
            return true;
        }
        if (!condition(tokens, &pos, &cond)) return false;
        has_cond = true;
    }
    const Tokens rest(tokens.begin() + std::ptrdiff_t(pos), tokens.end());
    if (rest.empty()) return fail("nothing follows the condition");
    bool handled = false;
    const bool ok = flow(rest, cond, &handled, word);
    if (handled) return ok;

    Compute c;
    std::vector<Move> moves;
    for (const Tokens& part : split_commas(rest)) {
        Compute here;
        // The computation is tried first because it fails without a message, while a failing move
        // reports why. The parts may come in either order.
        if (compute(part, &here)) {
            if (c.kind != Compute::kNone) return fail("two computations in one statement");
            c = here;
            continue;
        }
        Move m;
        if (!move(part, &m)) return false;
        moves.push_back(m);
    }
    return combine(cond, has_cond, c, moves, word);
}

// Cuts at "#" or "//", then drops trailing spaces and semicolons, so a line with just a comment
// comes out empty.
std::string strip_comment(const std::string& line) {
    std::string s = line;
    const std::size_t hash = s.find('#');
    if (hash != std::string::npos) s.erase(hash);
    const std::size_t slashes = s.find("//");
    if (slashes != std::string::npos) s.erase(slashes);
    while (!s.empty() && (std::isspace(static_cast<unsigned char>(s.back())) || s.back() == ';'))
        s.pop_back();
    return s;
}

}  // namespace

// Encodes a single statement without labels or constants, so values must be numbers. error may be
// null.
bool adsp_assemble_line(const std::string& statement, std::uint32_t* word, std::string* error) {
    Assembler a(nullptr);
    if (a.encode(tokenize(strip_comment(statement)), word)) return true;
    if (error) *error = a.error();
    return false;
}

// Assembles a whole source. A failure in the first pass leaves *out untouched; one in the second
// leaves it partly filled, so use it only after true. error may be null, out may not.
bool adsp_assemble(const std::string& source, AdspProgram* out, std::string* error) {
    struct Line {
        int number;
        std::uint32_t address;
        Tokens tokens;
        bool is_word;
    };
    std::vector<Line> lines;
    std::map<std::string, std::uint32_t> symbols;
    std::istringstream in(source);
    std::string text;
    std::uint32_t address = 0;
    int number = 0;
    // Reads the line number by reference, which is why the second pass sets it again for each kept
    // line.
    auto fail = [&](const std::string& message) {
        if (error) *error = "line " + std::to_string(number) + ": " + message;
        return false;
    };
    // First pass: addresses of labels and statements, and the constants.
    while (std::getline(in, text)) {
        ++number;
        Tokens t = tokenize(strip_comment(text));
        // A line may carry several labels, and a label alone on a line names the address of the
        // next statement.
        while (t.size() >= 2 && t[1] == ":") {
            if (symbols.count(t[0])) return fail("'" + t[0] + "' is defined twice");
            symbols[t[0]] = address;
            t.erase(t.begin(), t.begin() + 2);
        }
        if (t.empty()) continue;
        // Directives are worked out at once, as later addresses depend on them, so they can use
        // just the names defined above them.
        if (t[0] == ".org" || t[0] == ".equ") {
            Assembler a(&symbols);
            std::uint32_t v;
            if (t[0] == ".org") {
                if (!a.read_value(t, 1, t.size(), &v)) return fail(a.error());
                // A negative value wraps to a large unsigned one and is refused here too.
                if (v >= 0x4000) return fail(".org lies beyond program memory");
                address = v;
                continue;
            }
            if (t.size() < 3) return fail("expected .equ name, value");
            const std::size_t first = t[2] == "," ? 3 : 2;
            if (!a.read_value(t, first, t.size(), &v)) return fail(a.error());
            // A repeated .equ replaces the value, and since encoding waits for the second pass,
            // statements above it see the last value too. Labels are stricter and may not reuse a
            // name.
            symbols[t[1]] = v;
            continue;
        }
        lines.push_back({number, address, t, t[0] == ".word"});
        // The last usable address is 0x3FFF. The test stands before the increment, so a program
        // that fills memory exactly is accepted.
        if (address >= 0x4000) return fail("the program passes the end of program memory");
        address += 1;
    }
    // Second pass: the words.
    out->image.clear();
    // Holds the .equ constants as well as the labels.
    out->labels = symbols;
    for (const Line& line : lines) {
        number = line.number;
        std::uint32_t word = 0;
        Assembler a(&symbols);
        if (line.is_word) {
            if (!a.read_value(line.tokens, 1, line.tokens.size(), &word)) return fail(a.error());
            word &= 0xFFFFFF;
        } else if (!a.encode(line.tokens, &word)) {
            return fail(a.error());
        }
        // The image starts at address 0 and grows as needed. Gaps left by .org are filled with 0,
        // which is also the encoding of nop, and where .org goes back the later statement
        // overwrites the earlier word.
        if (out->image.size() <= line.address) out->image.resize(line.address + 1, 0);
        out->image[line.address] = word;
    }
    return true;
}

}  // namespace kit
