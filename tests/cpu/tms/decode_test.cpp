// The decoder table and the assembler, checked against each other, and the indirect modes.

#include "tests/cpu/tms/tms_machine.h"
#include "tests/kit/tms/tms_core_state.h"

#include <cctype>
#include <random>
#include <set>
#include <vector>

using namespace tmstest;
using namespace tms_reg;

TEST(TmsDecoder, SlotCensus) {
    int illegal = 0, unimplemented = 0, handlers = 0;
    // A word's top 11 bits choose its slot, hence 2048 of them.
    for (int i = 0; i < 2048; ++i) {
        if (op_table[i] == &tms::illegal) {
            ++illegal;
        } else if (op_table[i] == &TmsCore::report_unimplemented) {
            ++unimplemented;
        } else {
            ++handlers;
        }
    }
    // The three counts add up to 2048 (1058 + 10 + 980), so a slot that changes class shows in two
    // of them.
    EXPECT_EQ(illegal, 1058);
    EXPECT_EQ(unimplemented, 10);
    EXPECT_EQ(handlers, 980);
    EXPECT_EQ(op_table[0x064], &tms::illegal);
    EXPECT_EQ(op_table[0x066], op_table[0x0DA]) << "NOP and IACK indirect share a handler";
    EXPECT_EQ(op_table[0x030], op_table[0x033]);
    EXPECT_EQ(op_table[0x084], op_table[0x087]);
    // These tests tell handlers apart by address, so two that shared one address could not be
    // distinguished.
    EXPECT_NE(op_table[0x01C], op_table[0x04C]) << "ash_reg and lsh_reg stay distinct";
    EXPECT_EQ(op_table[0x01C], tms::ash_reg);
    EXPECT_EQ(op_table[0x114], tms::ash3_regreg);
    EXPECT_EQ(op_table[0x283], tms::ldiu_imm);
    EXPECT_STREQ(op_names[0x283], "ldiu_imm");
    EXPECT_STREQ(op_names[0x22C], "illegal") << "condition 11 has no load";
    EXPECT_STREQ(op_names[0x0F0], "illegal");
    EXPECT_STREQ(op_names[0x361], "dbcd_reg");
    EXPECT_STREQ(op_names[0x36E], "dbc_reg");
    EXPECT_STREQ(op_names[0x5FF], "illegal");
    EXPECT_STREQ(op_names[0x77F], "xor3sti");
}

TEST(TmsAssembler, KnownWords) {
    EXPECT_EQ(word_of("RETSU"), 0x78800000u);
    EXPECT_EQ(word_of("RETIU"), 0x78000000u);
    EXPECT_EQ(word_of("BUD R1"), 0x68200001u);
    EXPECT_EQ(word_of("LDI 5, R0"), 0x08600005u);
    EXPECT_EQ(word_of("LDIU 0xFFFF, R0"), 0x5060FFFFu);
    EXPECT_EQ(word_of("BR 0x123456"), 0x60123456u);
    // Branch displacements count from where PC will be: one word on for BU, so a branch to itself
    // stores -1 (0xFFFF), and three words on for the delayed BUD, which stores -3 (0xFFFD).
    EXPECT_EQ(word_of("here: BU here", 0x200), 0x6A00FFFFu);
    EXPECT_EQ(word_of("x: BUD x", 0x200), 0x6A20FFFDu);
    // A short float is a 4-bit exponent, a sign bit and 11 fraction bits. 1.0 has exponent 0 and
    // is all zeros; -1.0 is held as -2 * 2^-1, giving 0xF800; zero is marked by the exponent -8,
    // giving 0x8000.
    EXPECT_EQ(word_of("LDF 1.0, R1"), 0x07610000u);
    EXPECT_EQ(word_of("LDF -1.0, R1"), 0x0761F800u);
    EXPECT_EQ(kit::tms_short_float(0.0), 0x8000u);
    // The base 0x20220000 is slot 0x101 with R2 as destination, and the added 8 selects slot
    // 0x109, where the first operand is indirect. That operand fills the upper byte as mode 4 with
    // AR0, 0x20, and R1 goes in the lower byte.
    EXPECT_EQ(word_of("ADDI3 *AR0++, R1, R2"), 0x20220000u | (0x108 - 0x100) << 21 | 0x2001u);
}

TEST(TmsAssembler, ReportsErrorsWithTheLine) {
    kit::TmsProgram p;
    std::string error;
    EXPECT_FALSE(kit::assemble_tms("NOP\n FROB R0\n", 0, &p, &error));
    EXPECT_EQ(error, "line 2: unknown instruction 'FROB'");
    EXPECT_FALSE(kit::assemble_tms("BR nowhere\n", 0, &p, &error));
    // The message carries the label in upper case, whatever the source used.
    EXPECT_EQ(error, "line 1: unknown label 'NOWHERE'");
    EXPECT_FALSE(kit::assemble_tms("x: NOP\nx: NOP\n", 0, &p, &error));
    EXPECT_FALSE(kit::assemble_tms("LDI 1, @5\n", 0, &p, &error));
}

namespace {

std::string up(std::string s) {
    // The cast matters: toupper on a negative char is undefined.
    for (char& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return s;
}

/// An assembler statement for the slot's name, written from the name alone.
std::string statement_for(int slot, const std::string& name) {
    // A name is a stem and a form joined by an underscore: ldiu_imm gives LDIU and imm. Names with
    // no underscore, such as swi, get an empty form.
    const std::size_t us = name.find('_');
    const std::string stem = up(name.substr(0, us));
    const std::string form = us == std::string::npos ? "" : name.substr(us + 1);
    auto src = [](const std::string& f) {
        if (f == "reg") return std::string("R1");
        if (f == "dir") return std::string("@0x10");
        if (f == "ind") return std::string("*+AR1(2)");
        return std::string("5");
    };
    // The slot number picks the family: below 0x100 the general forms, below 0x200 three operands,
    // below 0x300 conditional loads, below 0x400 control flow, below 0x480 a multiply paired with
    // another operation, and above that paired loads and stores.
    if (slot < 0x100) {
        if (name == "idle" || name == "sigi") return stem;
        if (name == "maxspeed") return "LOPOWER";
        if (name == "nop_reg") return "NOP";
        if (stem == "NOP" || stem == "IACK") return stem + " " + src(form);
        if (us == std::string::npos) return stem + " R2";  // pop, push, rol, ...
        if (stem == "RPTS") return stem + " " + src(form);
        // Stores name their register first and the memory operand last, the reverse of the other
        // two-operand forms.
        if (stem == "STF" || stem == "STI" || stem == "STFI" || stem == "STII") {
            return stem + " R2, " + src(form);
        }
        return stem + " " + src(form) + ", R2";
    }
    if (slot < 0x200) {
        // The form is two three-letter kinds in a row, as in regreg, so characters 0 and 3 tell
        // whether each operand is a register or indirect.
        const std::string s1 = form[0] == 'i' ? "*AR1++" : "R1";
        const std::string s2 = form[3] == 'i' ? "*-AR2" : "R2";
        // Compares and bit tests only set flags, so they take no destination.
        const bool no_dst = stem == "CMPI3" || stem == "CMPF3" || stem == "TSTB3";
        return stem + " " + s1 + ", " + s2 + (no_dst ? "" : ", R3");
    }
    if (slot < 0x300) return stem + " " + src(form) + ", R2";
    if (slot < 0x400) {
        if (name == "swi") return "SWI";
        if (name == "br_imm" || name == "brd_imm" || name == "call_imm" || name == "rptb_imm") {
            return stem + " 0x123456";
        }
        if (name == "brc_reg") return "BNE R3";
        if (name == "brcd_reg") return "BNED R3";
        if (name == "brc_imm") return "BGE 0x150";
        if (name == "brcd_imm") return "BGED 0x150";
        // The counter register is part of the slot number: for 0x36E, (0x36E >> 1) & 7 is 7, so
        // the statement must name AR7 to come back to the same slot.
        if (name == "dbc_reg") return "DBNE AR" + std::to_string((slot >> 1) & 7) + ", R2";
        if (name == "dbcd_reg") return "DBNED AR" + std::to_string((slot >> 1) & 7) + ", R2";
        if (name == "dbc_imm") return "DBU AR" + std::to_string((slot >> 1) & 7) + ", 0x120";
        if (name == "dbcd_imm") return "DBUD AR" + std::to_string((slot >> 1) & 7) + ", 0x120";
        if (name == "callc_reg") return "CALLNE R1";
        if (name == "callc_imm") return "CALLEQ 0x120";
        if (name == "trapc") return "TRAPU 3";
        if (name == "retic_reg") return "RETIU";
        if (name == "retsc_reg") return "RETSNE";
    }
    if (slot < 0x480) {
        // These names are read by position: characters 3 to 5 are the second operation, character
        // 6 is f for float, and the digit at 8 is the operand arrangement.
        const std::string t = name[6] == 'f' ? "F3" : "I3";
        const std::string op2 = up(name.substr(3, 3)) + t;
        const int p = name[8] - '0';
        // Row p puts the two indirect operands where arrangement p wants them: both in the
        // multiply for 0, both in the second operation for 2, one in each for 1 and 3.
        const char* ops[4][4] = {{"*AR0++", "*AR1", "R2", "R3"},
                                 {"*AR0++", "R4", "*AR1--", "R5"},
                                 {"R6", "R7", "*+AR2", "*-AR3"},
                                 {"*AR4", "R1", "R2", "*AR5++"}};
        return "MPY" + t + " " + ops[p][0] + ", " + ops[p][1] + ", R1 || " + op2 + " " + ops[p][2] +
               ", " + ops[p][3] + ", R3";
    }
    const std::string n = up(name);
    if (n == "LDFLDF" || n == "LDILDI") {
        return n.substr(0, 3) + " *AR0++, R1 || " + n.substr(0, 3) + " *AR1, R2";
    }
    if (n == "STFSTF" || n == "STISTI") {
        return n.substr(0, 3) + " R1, *AR0++ || " + n.substr(0, 3) + " R2, *AR1";
    }
    // What is left ends in a three-letter store: xor3sti splits into XOR3 and STI. A 3 at the end
    // of the first part means it takes one more source register.
    const std::string op = n.substr(0, n.size() - 3), store = n.substr(n.size() - 3);
    if (op.back() == '3') return op + " *AR2++, R4, R5 || " + store + " R6, *AR3";
    return op + " *AR2++, R5 || " + store + " R6, *AR3";
}

}  // namespace

TEST(TmsAssembler, EveryHandlerNameRoundTripsThroughTheDecoder) {
    std::set<std::string> seen;
    int checked = 0;
    for (int slot = 0; slot < 2048; ++slot) {
        const std::string name = op_names[slot];
        if (name == "illegal" && slot != 0x064) continue;
        // Slots that only operand bits tell apart are reached by their first slot.
        const bool dbc = slot >= 0x360 && slot < 0x380;
        // The decrement-and-branch slots are all tried, since statement_for writes the counter
        // register back from the slot number. Elsewhere a repeated name would give the same
        // statement again.
        if (!dbc && !seen.insert(name).second) continue;
        const std::string text = statement_for(slot, name);
        kit::TmsProgram p;
        std::string error;
        ASSERT_TRUE(kit::assemble_tms(text, 0x100, &p, &error)) << name << ": " << error;
        ASSERT_EQ(p.words.size(), 1u);
        EXPECT_STREQ(op_names[p.words[0] >> 21], name.c_str()) << text;
        EXPECT_EQ(op_table[p.words[0] >> 21], op_table[slot]) << text;
        ++checked;
    }
    // Keeps the loop from passing by skipping nearly everything.
    EXPECT_GT(checked, 450);
}

TEST(TmsAssembler, OperandFieldsLandWhereTheHandlersReadThem) {
    // The 16-bit indirect field is mode << 11 | ARn << 8 | displacement, so *-AR1(4), mode 1, is
    // 0x0800 + 0x0100 + 4 = 0x0904. Paired loads squeeze mode << 3 | ARn into a byte: *AR0++ is
    // 0x20 and *AR1 is 0xC1.
    struct Case {
        const char* text;
        std::uint32_t word;
    } cases[] = {
        {"ADDI *AR2++(0xFF), R4", 0x024422FFu},  // mode 4, AR2, displacement 0xFF
        {"ADDI *AR2--(IR1)%, R4", 0x0244BA00u},  // mode 0x17
        {"ADDI *AR2, R4", 0x0244C200u},          // mode 0x18
        {"ADDI *AR2++(IR0)B, R4", 0x0244CA00u},  // mode 0x19
        {"ADDI @0x1234, R4", 0x02241234u},
        {"STI R3, *-AR1(4)", 0x1543 << 16 | 0x0904u},
        {"DBNED AR3, R2", 0x6CE60002u},
        {"TRAPU 1", 0x74000021u},
        {"LDF *AR0++, R1 || LDF *AR1, R2", 0xC4880000u | 0x20 << 8 | 0xC1u},
    };
    for (const Case& k : cases) EXPECT_EQ(word_of(k.text), k.word) << k.text;
}

// ---- indirect modes ----

namespace {

// ar and ar_after are AR2 before and after in full 32 bits, while address is compared after a cut
// to 24.
struct ModeCase {
    std::uint32_t mode, disp, ar, ir0, ir1, bk;
    std::uint32_t address, ar_after;
};

}  // namespace

TEST(TmsIndirect, DisplacementModes) {
    // The circular rows step the part of AR2 under the BK mask and wrap it by BK. With BK 8,
    // 0x1007 + 1 reaches index 8 and returns to 0x1000, and 0x1000 - 1 goes to 0x1007. With BK 6
    // the index in 0x2005 is 5, so one step wraps to 0x2000.
    const ModeCase cases[] = {
        {0x04, 0xFF, 0x00809800, 0, 0, 0, 0x809800, 0x008098FF},
        {0x00, 0xFF, 0x00809800, 0, 0, 0, 0x8098FF, 0x00809800},
        {0x01, 0x10, 0x100, 0, 0, 0, 0xF0, 0x100},
        {0x02, 1, 0xFFFFFFFF, 0, 0, 0, 0, 0},
        {0x03, 2, 0x100, 0, 0, 0, 0xFE, 0xFE},
        {0x05, 3, 0x100, 0, 0, 0, 0x100, 0xFD},
        {0x06, 1, 0x1007, 0, 0, 8, 0x1007, 0x1000},  // circular, BK 8
        {0x07, 1, 0x1000, 0, 0, 8, 0x1000, 0x1007},
        {0x06, 1, 0x2005, 0, 0, 6, 0x2005, 0x2000},  // BK 6, mask 7
        {0x0C, 0, 0x100, 0x20, 0, 0, 0x100, 0x120},  // post-increment by IR0
        {0x11, 0, 0x100, 0, 0x30, 0, 0xD0, 0x100},   // ARn - IR1
        {0x18, 0, 0x01000005, 0, 0, 0, 0x000005, 0x01000005},
        {0x1A, 0, 0x1234, 0, 0, 0, 0, 0x1234},
        {0x1F, 0, 0x1234, 0, 0, 0, 0, 0x1234},
    };
    for (const ModeCase& k : cases) {
        Machine m;
        m.r(AR2) = k.ar;
        m.r(IR0) = k.ir0;
        m.r(IR1) = k.ir1;
        m.r(BK) = k.bk;
        // Writing the register record directly does not refresh bk_mask; without this call the
        // circular modes would work with a stale mask.
        m.c().update_special(BK);
        const std::uint32_t word = (k.mode << 11) | (2u << 8) | k.disp;
        // word >> 8 is mode << 3 | 2, whose low three bits name AR2. The displacement stays in the
        // low byte of word.
        const std::uint32_t a = tms::indirect_modes_disp[k.mode](&m.c(), word, word >> 8);
        EXPECT_EQ(a & 0xFFFFFF, k.address) << "mode " << k.mode;
        EXPECT_EQ(m.r(AR2), k.ar_after) << "mode " << k.mode;
    }
}

TEST(TmsIndirect, BitReversedReportsAndGivesZero) {
    Machine m;
    // PC is already past the running word, so the report must name 0x300.
    m.c().m_pc = 0x301;
    m.r(AR1) = 0x55;
    testing::internal::CaptureStderr();
    EXPECT_EQ(tms::indirect_modes_one[0x19](&m.c(), 0x19 << 3 | 1, 0x19 << 3 | 1), 0u);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Unimplemented op @ 000300"),
              std::string::npos);
    EXPECT_EQ(m.r(AR1), 0x55u);
    EXPECT_EQ(m.c().m_icount, 0);
}

TEST(TmsIndirect, DeferredWriteLandsAfterTheSecondOperand) {
    // Two operands that both post-increment AR0: both address 0x100, AR0 ends at 0x101.
    Machine m;
    m.ram[0x1000] = 7;
    m.load("ADDI3 *AR0++, *AR0++, R1\n");
    m.r(AR0) = 0x1000;
    // Both operands read address 0x1000, so R1 is 7 + 7. Each new AR0 is worked out from the same
    // old value, which is why it ends one step on; writing the first at once would send the second
    // read to 0x1001.
    m.c().step_one();
    EXPECT_EQ(m.r(R1), 14u);
    EXPECT_EQ(m.r(AR0), 0x1001u);
}

/// The handlers the interpreter's decoded pages run (choose_handler) against the op table's:
/// for every implemented slot and a destination register of every class, on random words and
/// random states of registers, memory and devices, the same whole state afterwards.
TEST(TmsDecoder, ChosenHandlersMatchTheTable) {
    // A plain register and an address register get handlers of their own, different from each
    // other, while ST and SP as destinations keep the table's handler.
    EXPECT_NE(choose_handler(word_of("ADDI R1, R0")), op_table[word_of("ADDI R1, R0") >> 21]);
    EXPECT_NE(choose_handler(word_of("ADDI R1, AR3")), choose_handler(word_of("ADDI R1, R0")));
    EXPECT_EQ(choose_handler(word_of("ADDI R1, ST")), op_table[word_of("ADDI R1, ST") >> 21]);
    EXPECT_EQ(choose_handler(word_of("ADDI R1, SP")), op_table[word_of("ADDI R1, SP") >> 21]);
    // The fixed seed makes a failing word come up again on the next run.
    std::mt19937 rng(2024);
    std::vector<std::uint32_t> image(Machine().ram.size());
    for (std::uint32_t& w : image) w = rng();
    Machine a, b;
    // Both machines in the same random state: registers, the RAM image with a few changes, the
    // core's flags clear, no device calls yet.
    const auto randomise = [&] {
        a.ram = image;
        for (int k = 0; k < 16; ++k) a.ram[rng() % image.size()] = rng() >> (rng() % 32);
        b.ram = a.ram;
        for (int n = 0; n < kCount; ++n) {
            // Shifting by a random amount mixes in small values, which a plain 32-bit draw would
            // hardly ever give.
            std::uint32_t v = rng() % 4 ? rng() : rng() >> (rng() % 32);
            // One draw in eight each gets 0x80 and 0x7F, the exponents -128 and 127, to reach the
            // float edge cases; -128 is how this format marks zero.
            const std::uint32_t e = rng() % 4 ? rng() : (rng() % 2 ? 0x80 : 0x7F);
            // Three draws in four point into RAM at 0x2000-0x23FF, and the rest at
            // 0x800000-0x8000FF, so that device accesses are compared as well.
            if (n >= AR0 && n <= AR7) v = rng() % 4 ? 0x2000 + (v & 0x3FF) : 0x800000 + (v & 0xFF);
            if (n == ST) v &= ~(tms::ST_GIE | tms::ST_RM | 0x4000u);
            if (n == SP) v = 0x3000 + (v & 0xFF);
            if (n == BK) v &= 0x3F;
            if (n == DP) v &= 1;
            if (n == IR0 || n == IR1) v &= 0xF;
            for (Machine* m : {&a, &b}) {
                m->c().m_r[n] = {static_cast<std::int32_t>(v), static_cast<std::int8_t>(e)};
            }
        }
        for (Machine* m : {&a, &b}) {
            TmsCore& c = m->c();
            c.m_pc = kCode;
            c.m_icount = 100;
            c.m_delayed = c.m_irq_pending = c.idling = c.delay_depth = 0;
            c.irq_lines = 0;
            // BK was written straight into the record, so its mask has to be worked out again.
            c.update_special(BK);
            m->device_reads.clear();
            m->device_writes.clear();
        }
    };
    // Holds back what the handlers print. The loops leave by condition or break, not by return, so
    // the capture is always closed below.
    testing::internal::CaptureStderr();
    int chosen = 0;
    for (std::uint32_t slot = 0; slot < 2048 && !HasFailure(); ++slot) {
        if (op_table[slot] == &TmsCore::report_unimplemented || op_table[slot] == &tms::illegal) {
            continue;
        }
        // The two-operand indirect forms in each mode that has handlers of its own, too.
        const bool indirect = slot < 0x100 && (slot & 3) == 2;
        std::vector<std::uint32_t> words;
        for (std::uint32_t d :
             {0u, 1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 13u, 16u, 18u, 19u, 20u, 21u, 22u, 26u, 31u}) {
            // -1 keeps the random mode bits; the other values force one mode and make sense only
            // for the indirect forms.
            for (const int mode : {-1, 0x18, 0x04, 0x00}) {
                if (mode >= 0 && !indirect) continue;
                std::uint32_t w = (slot << 21) | (d << 16) | (rng() & 0xFFFF);
                if (mode >= 0) w = (w & ~0xF800u) | (static_cast<std::uint32_t>(mode) << 11);
                // Mode 0x19, bit-reversed, only reports and gives zero. Flipping its low bit makes
                // it 0x18. The second test does the same for forms that keep another mode in bits
                // 3-7.
                if (((w >> 11) & 0x1F) == 0x19) w ^= 0x0800;
                if (((w >> 3) & 0x1F) == 0x19) w ^= 0x0008;
                words.push_back(w);
            }
        }
        for (const std::uint32_t w : words) {
            // Each word starts from a fresh state that both machines share, so a difference can
            // only come from this one handler pair.
            randomise();
            const TmsHandler h = choose_handler(w);
            chosen += h != op_table[slot];
            op_table[slot](&a.c(), w);
            h(&b.c(), w);
            SCOPED_TRACE(testing::Message() << std::hex << "word " << w << " " << op_names[slot]);
            kit::expect_same_core_state(a.c(), b.c());
            // Compared inside EXPECT_TRUE so that a mismatch does not print the RAM's contents.
            EXPECT_TRUE(a.ram == b.ram);
            EXPECT_TRUE(a.device_reads == b.device_reads);
            EXPECT_TRUE(a.device_writes == b.device_writes);
            if (HasFailure()) break;
        }
    }
    testing::internal::GetCapturedStderr();
    // If choose_handler handed back the table's entry for every word, all the comparisons above
    // would pass without testing anything.
    EXPECT_GT(chosen, 1000) << "the words with handlers of their own";
}
