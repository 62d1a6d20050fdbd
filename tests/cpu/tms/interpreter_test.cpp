// The interpreter's fast path over pre-decoded pages against the slice loop's full pass: random
// programs of every operand form run both ways and leave the same whole state; code written
// after it was decoded runs as written.

#include "cpu/tms/tms_interpreter_private.h"
#include "tests/cpu/tms/tms_machine.h"
#include "tests/kit/tms/tms_core_state.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <iterator>
#include <random>
#include <string>
#include <string_view>

using namespace tms_reg;
using tmstest::kCode;
using tmstest::Machine;
using tmstest::word_of;

namespace {

/// The handlers of plain slots: register and immediate forms, the rotates and empty slots.
TEST(TmsInterpreter, PlainSlotsAreRegisterAndImmediateForms) {
    int plain = 0;
    for (std::uint32_t slot = 0; slot < 2048; ++slot) {
        if (!tms_interp::kPlainSlots[slot]) continue;
        ++plain;
        const std::string_view name = op_names[slot];
        const bool form = name.ends_with("_reg") || name.ends_with("_imm") ||
                          name.ends_with("_regreg") || name == "rol" || name == "rolc" ||
                          name == "ror" || name == "rorc" || name == "illegal";
        EXPECT_TRUE(form) << name;
        EXPECT_FALSE(name.starts_with("rpts") || name == "maxspeed" || name == "idle") << name;
        EXPECT_NE(op_table[slot], &TmsCore::report_unimplemented) << name;
    }
    EXPECT_GT(plain, 300);
    // The destination decides for the rest: registers whose writes have side effects or move
    // the repeat's end are not.
    EXPECT_TRUE(tms_interp::plain_word(word_of("ADDI 1, AR2")));
    EXPECT_TRUE(tms_interp::plain_word(word_of("LDI 3, RC")));
    EXPECT_TRUE(tms_interp::plain_word(word_of("LDI 3, SP")));
    for (const char* special :
         {"ADDI 1, BK", "LDI 0, ST", "LDI 1, IE", "OR 1, IF", "LDI 2, IOF", "LDI 9, RE"})
        EXPECT_FALSE(tms_interp::plain_word(word_of(special))) << special;
    EXPECT_FALSE(tms_interp::plain_word(word_of("LDI *AR0, R0")));
    EXPECT_FALSE(tms_interp::plain_word(word_of("RPTS 3")));
}

/// Memory words are the memory forms of the same instructions and the parallel ones; delayed
/// words the five delayed branches.
TEST(TmsInterpreter, MemoryAndDelayedSlotsAreTheirForms) {
    for (std::uint32_t slot = 0; slot < 2048; ++slot) {
        const std::string_view name = op_names[slot];
        if (tms_interp::memory_slot(slot)) {
            const bool form = name.ends_with("_dir") || name.ends_with("_ind") ||
                              name.ends_with("_indreg") || name.ends_with("_regind") ||
                              name.ends_with("_indind") || name == "pop" || name == "popf" ||
                              name == "push" || name == "pushf" || name == "illegal" ||
                              slot >= 0x400;
            EXPECT_TRUE(form) << name;
            EXPECT_FALSE(name.starts_with("rpts") || name.starts_with("iack") || name == "idle")
                << name;
        }
        const bool delayed = name == "brd_imm" || name == "brcd_reg" || name == "brcd_imm" ||
                             name == "dbcd_reg" || name == "dbcd_imm";
        EXPECT_EQ(tms_interp::delayed_slot(slot), delayed) << name;
    }
    EXPECT_EQ(tms_interp::kind_of(word_of("LDI *AR0, R0")), tms_interp::kMemory);
    EXPECT_EQ(tms_interp::kind_of(word_of("LDI *AR0, ST")), tms_interp::kOther);
    EXPECT_EQ(tms_interp::kind_of(word_of("ADDI 1, R0"), true), tms_interp::kOther);
    // RPTB by address on every one of its slots (the address's top bits), not where hooked.
    for (std::uint32_t to : {0x000200u, 0xE00200u})
        EXPECT_EQ(tms_interp::kind_of(word_of("RPTB " + std::to_string(to))),
                  tms_interp::kRepeatBlock);
    EXPECT_EQ(tms_interp::kind_of(word_of("RPTB 512"), true), tms_interp::kOther);
}

/// A random word of the given slot whose indirect mode fields (where it has any) are not the
/// unimplemented one.
std::uint32_t random_word(std::mt19937& rng, std::uint32_t slot) {
    for (;;) {
        const std::uint32_t w = (slot << 21) | (rng() & 0x1FFFFF);
        if (((w >> 11) & 0x1F) == 0x19 || ((w >> 3) & 0x1F) == 0x19) continue;
        return w;
    }
}

/// The slots a random program draws from: every implemented one, the plain ones twice as often.
std::vector<std::uint32_t> program_slots() {
    std::vector<std::uint32_t> slots;
    for (std::uint32_t s = 0; s < 2048; ++s) {
        if (op_table[s] == &TmsCore::report_unimplemented) continue;
        slots.push_back(s);
        if (tms_interp::kPlainSlots[s]) slots.push_back(s);
    }
    return slots;
}

/// The same random state in both machines: every RAM word a random instruction (with a branch
/// back into the first page now and then, so that loops form), RAM mirrored into every page
/// but the device pages at 0x800000, random registers and a hook.
void randomise(std::mt19937& rng, Machine& a, Machine& b, const std::vector<std::uint32_t>& slots) {
    std::uniform_int_distribution<std::size_t> pick(0, slots.size() - 1);
    for (std::uint32_t k = 0; k < a.ram.size(); ++k) {
        std::uint32_t w = random_word(rng, slots[pick(rng)]);
        if (rng() % 16 == 0) w = word_of("BR " + std::to_string(kCode + rng() % 512));
        a.ram[k] = b.ram[k] = w;
    }
    for (Machine* m : {&a, &b}) {
        for (std::uint32_t p = 16; p < TmsBus::kPageCount; ++p) {
            if (p >> 4 == 0x80) continue;
            m->bus.read_page[p] = m->ram.data() + (p & 15) * TmsBus::kPageWords;
        }
    }
    for (int n = 0; n < kCount; ++n) {
        std::uint32_t v = rng();
        // Address registers point at devices, at data and at the code the loops run.
        if (n >= AR0 && n <= AR7) {
            const std::uint32_t area = rng() % 8;
            v = area == 0  ? 0x800000 + (v & 0xFF)
                : area < 4 ? kCode + (v & 0x1FF)
                           : 0x2000 + (v & 0x3FF);
        }
        if (n == ST) v &= ~(tms::ST_GIE | tms::ST_RM | 0x4000u);
        if (n == SP) v = 0x3000 + (v & 0xFF);
        if (n == BK) v &= 0x3F;
        if (n == IE) v &= 0xF;
        for (Machine* m : {&a, &b}) {
            m->c().m_r[n].mantissa = static_cast<std::int32_t>(v);
            m->c().m_r[n].exponent = static_cast<std::int8_t>(v >> 24);
        }
    }
    const std::int32_t hook = static_cast<std::int32_t>(kCode + rng() % 512);
    for (Machine* m : {&a, &b}) {
        m->c().m_pc = kCode;
        m->c().update_special(BK);
        m->c().hook_addr[3] = hook;
        m->c().rebuild_hook_filter();
    }
}

/// Sends every instruction of `m` to the slice loop's full pass: while tracing, the fast path
/// is never entered. (A word of an unimplemented slot, which random stores may write into code,
/// then prints the trace: the tests keep standard error to themselves.)
void full_pass_everywhere(Machine& m) {
    m.c().trace_on = 1;
}

void expect_same(Machine& a, Machine& b, int seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    kit::expect_same_core_state(a.c(), b.c());
    EXPECT_EQ(a.c().m_is_lopower, b.c().m_is_lopower);
    EXPECT_TRUE(a.ram == b.ram) << "RAM differs";
    EXPECT_TRUE(a.device_reads == b.device_reads) << "device reads differ";
    EXPECT_TRUE(a.device_writes == b.device_writes) << "device writes differ";
}

/// For each of 60 seeds: two machines in the same random state, `body` run on them (it sends
/// one to the full pass and runs both), then their whole states compared. (The tests keep
/// standard error to themselves.)
template <typename Body>
void for_random_states(Body body) {
    const std::vector<std::uint32_t> slots = program_slots();
    testing::internal::CaptureStderr();
    for (int seed = 1; seed <= 60; ++seed) {
        std::mt19937 rng(static_cast<std::uint32_t>(seed));
        Machine a, b;
        randomise(rng, a, b, slots);
        body(rng, a, b, seed);
        if (!testing::Test::HasFailure()) expect_same(a, b, seed);
        if (testing::Test::HasFailure()) break;
    }
    testing::internal::GetCapturedStderr();
}

/// Runs both machines in 12 slices of random length, with interrupt lines changed between
/// slices now and then when `irq_lines` is set.
void run_slices(std::mt19937& rng, Machine& a, Machine& b, int seed, bool irq_lines) {
    for (int slice = 0; slice < 12; ++slice) {
        const int cycles = 1 + static_cast<int>(rng() % 300);
        if (irq_lines && rng() % 4 == 0) {
            const int line = static_cast<int>(rng() % 4), state = static_cast<int>(rng() % 2);
            a.c().set_irq_line(line, state);
            b.c().set_irq_line(line, state);
        }
        ASSERT_EQ(a.c().execute(cycles), b.c().execute(cycles)) << "seed " << seed;
    }
}

/// Random programs of every implemented slot, with random registers, data, interrupt lines and
/// a hook, run in slices of random length: the fast path against the full pass of every
/// instruction.
TEST(TmsInterpreter, RandomProgramsMatchTheFullPass) {
    for_random_states([](std::mt19937& rng, Machine& a, Machine& b, int seed) {
        full_pass_everywhere(b);
        int hooks_a = 0, hooks_b = 0;
        a.c().on_hook = [&] { return ++hooks_a, false; };
        b.c().on_hook = [&] { return ++hooks_b, false; };
        run_slices(rng, a, b, seed, true);
        EXPECT_EQ(hooks_a, hooks_b);
    });
}

/// Bus callbacks that log what they see of the record (the program counter and the cycle count
/// beside the address) and now and then cut the slice short or end it, as a device may.
void watch_callbacks(Machine& m) {
    m.bus.read = [](void* ctx, std::uint32_t a) -> std::uint32_t {
        auto* m = static_cast<Machine*>(ctx);
        TmsCore& c = m->c();
        m->device_reads.insert(m->device_reads.end(),
                               {a, c.m_pc, static_cast<std::uint32_t>(c.m_icount)});
        if ((a & 0xF) == 0xF) c.m_icount = 0;
        if ((a & 0xF) == 0x7) c.m_icount -= 5;
        return a * 0x9E3779B1u;
    };
    m.bus.write = [](void* ctx, std::uint32_t a, std::uint32_t v) {
        auto* m = static_cast<Machine*>(ctx);
        TmsCore& c = m->c();
        m->device_writes.emplace_back(a, v);
        m->device_writes.emplace_back(c.m_pc, static_cast<std::uint32_t>(c.m_icount));
        if ((a & 0xF) == 0xE) c.m_icount = 1;
    };
}

/// Random programs rich in the forms the fast path runs besides plain words: memory operands
/// (on devices whose callbacks read the record and cut the slice), delayed branches whose slots
/// are mostly plain and land near the page's end too, and stores into the code that runs.
TEST(TmsInterpreter, MemoryWordsAndDelaySlotsMatchTheFullPass) {
    std::vector<std::uint32_t> plain, memory, delayed;
    for (std::uint32_t s = 0; s < 2048; ++s) {
        if (op_table[s] == &TmsCore::report_unimplemented) continue;
        if (tms_interp::kPlainSlots[s]) plain.push_back(s);
        if (tms_interp::memory_slot(s)) memory.push_back(s);
        if (tms_interp::delayed_slot(s)) delayed.push_back(s);
    }
    for_random_states([&](std::mt19937& rng, Machine& a, Machine& b, int seed) {
        const auto pick = [&](const std::vector<std::uint32_t>& from) {
            return random_word(rng, from[rng() % from.size()]);
        };
        // Code at the start and at the end of the first page; delayed branches go back into it.
        for (std::uint32_t k : {kCode, 0xF00u}) {
            for (std::uint32_t at = k; at < k + 256; ++at) {
                std::uint32_t w = pick(rng() % 2 ? plain : memory);
                if (rng() % 8 == 0) {
                    w = pick(delayed);
                    const std::uint32_t to = k + rng() % 256;
                    if ((w >> 25) == 0x30) w = (w & ~0xFFFFFFu) | to;
                    if ((w >> 25) == 0x35 || (w >> 25) == 0x37)
                        w = (w & ~0xFFFFu) | ((to - at - 3) & 0xFFFF);
                    for (int slot = 1; slot <= 3 && at + slot < k + 256; ++slot)
                        a.ram[at + slot] = rng() % 4 ? pick(plain) : pick(memory);
                    a.ram[at] = w;
                    at += 3;
                    continue;
                }
                a.ram[at] = w;
            }
            a.ram[k + 255] = word_of("BR " + std::to_string(k));
        }
        b.ram = a.ram;
        // The delayed branches by register go back into the code too.
        const std::uint32_t into_code = static_cast<std::uint32_t>(rng());
        for (Machine* m : {&a, &b}) {
            watch_callbacks(*m);
            m->c().m_pc = seed % 2 ? kCode : 0xF00;
            for (int n = R0; n <= R7; ++n)
                if ((into_code >> n) & 1) m->r(n) = (n % 2 ? kCode : 0xF00) + n;
        }
        full_pass_everywhere(b);
        run_slices(rng, a, b, seed, false);
    });
}

/// Runs `source` in both machines (`b` through the full pass) with interrupts enabled and a
/// service at 0x300 that adds 100 to R5: `first` cycles, by which RPTS holds interrupts back,
/// then line 0 asserted and `then` cycles more.
void run_with_interrupt_held_by_rpts(Machine& a, Machine& b, const std::string& source, int first,
                                     int then) {
    for (Machine* m : {&a, &b}) {
        m->load(source);
        m->ram[1] = 0x300;
        m->ram[0x300] = word_of("ADDI 100, R5");
        m->ram[0x301] = word_of("IDLE");
        m->r(IE) = 1;
        m->st() |= tms::ST_GIE;
        m->r(SP) = 0x3000;
    }
    full_pass_everywhere(b);
    for (Machine* m : {&a, &b}) {
        m->c().execute(first);
        ASSERT_EQ(m->c().m_delayed, 1);
        m->c().set_irq_line(0, 1);
        m->c().execute(then);
    }
}

/// An interrupt held back by RPTS is taken where the repeat of a plain word ends, with the
/// program counter after it pushed.
TEST(TmsInterpreter, RepeatEndTakesAnInterruptHeldByRpts) {
    Machine a, b;
    run_with_interrupt_held_by_rpts(a, b, " RPTS 9\n ADDI 1, R0\n ADDI 1, R1\n IDLE\n", 4, 30);
    EXPECT_EQ(a.r(R0), 10u);
    EXPECT_GE(a.r(R5), 100u);
    EXPECT_EQ(a.ram[0x3001], kCode + 2) << "the return address is the word after the repeat";
    expect_same(a, b, 0);
}

/// An interrupt held back by RPTS is taken where a delayed branch that RPTS repeats ends its
/// plain slots, as the delay-slot runner takes it.
TEST(TmsInterpreter, DelayedBranchEndsAnInterruptHoldOfRpts) {
    Machine a, b;
    run_with_interrupt_held_by_rpts(a, b,
                                    " RPTS 0\n BRD there\n ADDI 1, R0\n ADDI 1, R1\n ADDI 1, R2\n"
                                    " IDLE\nthere: ADDI 1, R3\n IDLE\n",
                                    3, 20);
    EXPECT_GE(a.r(R5), 100u);
    expect_same(a, b, 0);
}

/// Assembles `source` at `origin` into `m`, points the reset vector at it and resets.
void place(Machine& m, const std::string& source, std::uint32_t origin) {
    std::string error;
    kit::TmsProgram words;
    ASSERT_TRUE(kit::assemble_tms(source, origin, &words, &error)) << error;
    for (std::size_t i = 0; i < words.words.size(); ++i) m.ram[origin + i] = words.words[i];
    m.ram[0] = origin;
    m.c().reset();
}

/// The repeat forms around plain words: RPTB blocks that end inside and at the end of a page,
/// RPTS of a plain word, and slices that end inside the block.
TEST(TmsInterpreter, RepeatsAcrossPlainRunsMatchTheFullPass) {
    for (int program = 0; program < 3; ++program) {
        for (std::uint32_t origin : {kCode, 0xFFBu}) {
            // The third moves the block's end (RE) from inside the block.
            const std::string programs[] = {
                " LDI 5, RC\n RPTB e1\n ADDI 1, R0\n XOR R0, R1\ne1: SUBI 2, R2\n LDI 2, RC\n"
                " RPTS RC\n ADDI 3, R3\n MPYI R3, R4\n IDLE\n",
                " LDI 9, RC\n RPTB e2\n ADDI 1, R0\ne2: LDI *AR0++, R1\n ADDF R1, R2\n IDLE\n",
                " LDI 4, RC\n RPTB e3\n ADDI 1, R0\n LDI " + std::to_string(origin + 4) +
                    ", RE\n ADDI 1, R1\n ADDI 1, R2\ne3: ADDI 1, R3\n IDLE\n",
            };
            const std::string& source = programs[program];
            for (int cycles : {1, 2, 3, 7, 13, 1000}) {
                Machine a, b;
                for (Machine* m : {&a, &b}) {
                    place(*m, source, origin);
                    m->r(AR0) = 0x2000;
                }
                full_pass_everywhere(b);
                for (int k = 0; k < 8; ++k) ASSERT_EQ(a.c().execute(cycles), b.c().execute(cycles));
                expect_same(a, b, program * 100000000 + static_cast<int>(origin) * 10000 + cycles);
            }
        }
    }
}

/// Runs `source` placed at `origin` in both machines (`b` through the full pass) in slices of
/// `cycles`, and compares their whole states. AR0 points at data, or with `devices` at devices
/// whose callbacks log what they see of the record (watch_callbacks), which then stand in the
/// page after the origin's too.
void run_against_full_pass(const std::string& source, std::uint32_t origin, int cycles, int slices,
                           int seed, bool devices = false) {
    Machine a, b;
    for (Machine* m : {&a, &b}) {
        place(*m, source, origin);
        m->r(AR0) = devices ? 0x800000 : 0x2000;
        if (devices) {
            watch_callbacks(*m);
            m->bus.read_page[(origin >> 12) + 1] = nullptr;
            m->bus.write_page[(origin >> 12) + 1] = nullptr;
        }
    }
    full_pass_everywhere(b);
    for (int k = 0; k < slices; ++k) ASSERT_EQ(a.c().execute(cycles), b.c().execute(cycles));
    expect_same(a, b, seed);
}

/// A repeat block whose body moves RS, into the block and beyond its end (where the program
/// runs on into the next page, of devices): the wraps go to the new RS, as in the full pass.
TEST(TmsInterpreter, RepeatBlocksWhoseBodyMovesRsMatchTheFullPass) {
    for (std::uint32_t origin : {kCode, 0xFF6u}) {
        const std::string into = std::to_string(origin + 4), beyond = std::to_string(origin + 7);
        const std::string programs[] = {
            " LDI 4, RC\n RPTB e1\n ADDI 1, R0\n LDI " + into +
                ", RS\n ADDI 1, R1\ne1: ADDI 1, R2\nend: ADDI 1, R5\n BR end\n",
            " LDI 4, RC\n RPTB e2\n ADDI 1, R0\n LDI " + beyond +
                ", RS\n ADDI 1, R1\ne2: ADDI 1, R2\n ADDI 1, R3\n ADDI 1, R4\n ADDI 1, R5\n"
                " ADDI 1, R6\n ADDI 1, R7\nend: ADDI 1, R5\n BR end\n",
        };
        for (int program = 0; program < 2; ++program) {
            for (int cycles : {1, 3, 7, 1000}) {
                for (bool devices : {false, true})
                    run_against_full_pass(programs[program], origin, cycles, 8,
                                          program * 100000 + static_cast<int>(origin) * 10 + cycles,
                                          devices);
            }
        }
    }
}

/// Runs of plain words across the page's end, whose last word is plain, a memory word (on data
/// and on devices) or another: it runs in the run (or in the full pass) and the run goes on in
/// the next page.
TEST(TmsInterpreter, PlainRunsAcrossThePageEndMatchTheFullPass) {
    for (const char* last : {" ADDI 1, R3\n", " LDI *AR0++, R3\n", " NOP\n"}) {
        std::string source = "top:";
        for (int k = 0; k < 6; ++k) source += k % 2 ? " ADDI 1, R0\n" : " XOR R0, R1\n";
        source += last;
        for (int k = 0; k < 5; ++k) source += " ADDI 2, R2\n";
        source += " BR top\n";
        // The seventh word is the page's last.
        for (int cycles : {1, 4, 6, 7, 8, 9, 40}) {
            for (bool devices : {false, true})
                run_against_full_pass(source, 0xFF9u, cycles, 10, cycles, devices);
        }
    }
}

/// A word the fast path decoded and then saw rewritten (by the program's own store and by the
/// host between slices) runs as it now stands.
TEST(TmsInterpreter, CodeRewrittenAfterDecodingRunsAsWritten) {
    Machine m;
    m.load("patch: ADDI 1, R0\n LDI *AR0, R1\n STI R1, *AR1\n BR patch\n");
    m.ram[0x2000] = word_of("ADDI 16, R0");
    m.r(AR0) = 0x2000;
    m.r(AR1) = kCode;
    // 1 + 1 + 1 + 4 cycles a pass: the second pass's ADDI is the stored one.
    m.c().execute(8);
    EXPECT_EQ(m.r(R0), 17u);
    m.ram[0x2000] = word_of("ADDI 256, R0");
    m.c().execute(7);
    EXPECT_EQ(m.r(R0), 17u + 256u);
    // The host writes code between two slices (no store through the bus): a plain word
    // rewritten into one that is not plain, and back.
    m.load("top: ADDI 1, R0\n BR top\n");
    m.r(R0) = 0;
    m.c().execute(8);
    EXPECT_EQ(m.r(R0), 2u);
    m.ram[kCode] = word_of("SUBI 5, R0");
    m.c().execute(4);
    EXPECT_EQ(m.r(R0), 0xFFFFFFFDu);
    m.r(RC) = 7;
    m.ram[kCode] = word_of("LDI 3, RC");
    m.c().execute(4);
    EXPECT_EQ(m.r(RC), 3u);
    m.ram[kCode] = word_of("ADDI 5, R0");
    m.c().execute(4);
    EXPECT_EQ(m.r(R0), 2u);
}

/// A hook placed on a word the fast path has decoded as plain is seen at its next fetch, and
/// one taken away lets the word run as plain again: hooks counted and the state as in the full
/// pass, whose hooks are in place from the start.
TEST(TmsInterpreter, HooksSetAfterDecodingAreSeen) {
    Machine a, b;
    int hooks_a = 0, hooks_b = 0;
    for (Machine* m : {&a, &b}) {
        m->load("top: ADDI 1, R0\n ADDI 1, R1\n BR top\n");
        m->c().on_hook = [m, &a, &hooks_a, &hooks_b] {
            ++(m == &a ? hooks_a : hooks_b);
            return false;
        };
    }
    full_pass_everywhere(b);
    a.c().execute(50);
    b.c().execute(50);
    for (std::int32_t hook :
         {static_cast<std::int32_t>(kCode + 1), -1, static_cast<std::int32_t>(kCode + 2)}) {
        for (Machine* m : {&a, &b}) {
            m->c().hook_addr[0] = hook;
            m->c().rebuild_hook_filter();
        }
        hooks_a = hooks_b = 0;
        EXPECT_EQ(a.c().execute(50), b.c().execute(50));
        EXPECT_EQ(hooks_a, hooks_b) << hook;
        EXPECT_EQ(hooks_a > 0, hook != -1) << hook;
        expect_same(a, b, hook);
    }
}

/// Delayed branches whose slots are plain, run in the run: taken and not, to targets before and
/// after them and to the repeat's wrap itself, with RPTB blocks whose end lies inside the slots
/// (the slots take no wrap), at the branch's fall-through or at its target, slices that end
/// inside the slots, and a branch whose slots would cross the page's end.
TEST(TmsInterpreter, DelayedBranchesWithPlainSlotsMatchTheFullPass) {
    const std::string programs[] = {
        // Not taken at the end: the loop's counter runs out.
        " LDI 5, AR2\nloop: ADDI 1, R0\n DBUD AR2, loop\n ADDI 2, R1\n XOR R0, R1\n SUBI 1, R2\n"
        " ADDI 7, R3\n IDLE\n",
        // The block's end is the second slot.
        " LDI 3, RC\n RPTB e1\n ADDI 1, R0\n BRD t1\n ADDI 1, R1\ne1: ADDI 1, R2\n ADDI 1, R3\n"
        " IDLE\nt1: ADDI 1, R4\n BR 0x%\n",
        // The block's end is the last slot: the wrap lies at the fall-through.
        " LDI 4, RC\n LDI 1, AR2\n RPTB e2\n ADDI 1, R0\n DBUD AR2, 0x%\n ADDI 1, R1\n ADDI 1, R2\n"
        "e2: ADDI 1, R3\n ADDI 1, R5\n IDLE\n",
        // The branch goes to the wrap (RE + 1) from inside the block, and back into it.
        " LDI 3, RC\n RPTB e3\n ADDI 1, R0\n BRD w3\n ADDI 1, R1\n ADDI 1, R2\n ADDI 1, R3\n"
        "e3: ADDI 1, R4\nw3: ADDI 1, R5\n BUD 0x%\n ADDI 1, R6\n NOP\n NOP\n IDLE\n",
    };
    for (std::size_t program = 0; program < std::size(programs); ++program) {
        for (std::uint32_t origin : {kCode, 0xFF7u, 0xFFCu}) {
            // '%' stands for the program's start, the target of its loops back.
            std::string source = programs[program];
            char hex[16];
            std::snprintf(hex, sizeof hex, "%X", origin);
            for (std::size_t at; (at = source.find('%')) != std::string::npos;)
                source.replace(at, 1, hex);
            for (int cycles : {1, 2, 3, 4, 5, 9, 1000}) {
                Machine a, b;
                for (Machine* m : {&a, &b}) place(*m, source, origin);
                full_pass_everywhere(b);
                for (int k = 0; k < 8; ++k) ASSERT_EQ(a.c().execute(cycles), b.c().execute(cycles));
                expect_same(a, b, static_cast<int>(program * 100000 + origin * 10) + cycles);
            }
        }
    }
}

/// The slots of a delayed branch that ran in the run, changed afterwards: rewritten by the
/// program's own store and by the host into words that are not plain and back, and given a hook
/// and freed of it again. Each change is seen at the branch's next run, as in the full pass
/// (whose delay-slot runner calls no hook).
TEST(TmsInterpreter, DelaySlotsChangedAfterDecodingRunAsTheyStand) {
    Machine a, b;
    int hooks_a = 0, hooks_b = 0;
    const std::string source =
        "top: ADDI 1, R0\n STI R3, *AR1\n BRD top\n ADDI 1, R1\nslot: ADDI 1, R2\n XOR R0, R4\n";
    for (Machine* m : {&a, &b}) {
        m->load(source);
        m->r(AR1) = 0x3000;
        m->r(AR0) = 0x2000;
        m->r(SP) = 0x3800;
        m->c().on_hook = [m, &a, &hooks_a, &hooks_b] {
            ++(m == &a ? hooks_a : hooks_b);
            return false;
        };
    }
    full_pass_everywhere(b);
    const std::uint32_t slot = a.label("SLOT");
    const auto run = [&](const std::string& what) {
        SCOPED_TRACE(what);
        for (int k = 0; k < 3; ++k) ASSERT_EQ(a.c().execute(25), b.c().execute(25));
        EXPECT_EQ(hooks_a, hooks_b);
        expect_same(a, b, 0);
    };
    run("plain slots");
    // The program stores a memory word into the slot, then a plain one again.
    for (const char* word : {"LDI *AR0++, R5", "SUBI 3, R2"}) {
        for (Machine* m : {&a, &b}) {
            m->r(R3) = word_of(word);
            m->r(AR1) = slot;
        }
        run(word);
    }
    // The host writes words that are not plain into the slot between slices, and back.
    for (const char* word : {"LDI 0, IE", "PUSH R0", "ADDI 1, R2"}) {
        for (Machine* m : {&a, &b}) {
            m->r(AR1) = 0x3000;
            m->ram[slot] = word_of(word);
        }
        run(word);
    }
    // A hook on the slot and on the branch, then none.
    for (std::int32_t hook :
         {static_cast<std::int32_t>(slot), static_cast<std::int32_t>(slot - 2), std::int32_t{-1}}) {
        for (Machine* m : {&a, &b}) {
            m->c().hook_addr[5] = hook;
            m->c().rebuild_hook_filter();
        }
        run("hook " + std::to_string(hook));
    }
    EXPECT_GT(hooks_a, 0);
}

/// What a hook does to the pass, in the fast path as in the full pass: declines, takes the pass
/// over (moving on, or using up the slice), turns LOPOWER on and off (which keeps the fast path
/// off), declines after moving the program counter or cutting the cycles, and declines after
/// rewriting its own word, which then runs as rewritten. Each hook call picks the next of these.
TEST(TmsInterpreter, HooksThatTakeOverOrChangeTheRecordMatchTheFullPass) {
    using Act = bool (*)(Machine&, std::uint32_t at);
    static constexpr Act kActs[] = {
        [](Machine&, std::uint32_t) { return false; },
        [](Machine& m, std::uint32_t at) {
            m.c().m_pc = at + 1;
            m.c().m_icount -= 4;
            m.r(R5) += 1;
            return true;
        },
        [](Machine& m, std::uint32_t) {
            m.c().m_icount = 0;
            return true;
        },
        [](Machine& m, std::uint32_t) {
            m.c().m_is_lopower = 1;
            return false;
        },
        [](Machine& m, std::uint32_t at) {
            m.c().m_pc = at + 2;
            return false;
        },
        [](Machine& m, std::uint32_t) {
            m.c().m_icount -= 3;
            return false;
        },
        [](Machine& m, std::uint32_t at) {
            m.ram[at] =
                m.ram[at] == word_of("ADDI 1, R1") ? word_of("SUBI 7, R1") : word_of("ADDI 1, R1");
            return false;
        },
        [](Machine& m, std::uint32_t) {
            m.c().m_is_lopower = 0;
            return true;
        },
        [](Machine& m, std::uint32_t at) {
            m.c().m_is_lopower = 1;
            m.c().m_pc = at + 1;
            return true;
        },
        [](Machine& m, std::uint32_t) {
            m.c().m_is_lopower = 0;
            return false;
        },
    };
    for (std::size_t first = 0; first < std::size(kActs); ++first) {
        Machine a, b;
        int calls_a = 0, calls_b = 0;
        for (Machine* m : {&a, &b}) {
            m->load("top: ADDI 1, R0\nhooked: ADDI 1, R1\n LDI *AR0, R2\n ADDI 1, R3\n BR top\n");
            m->r(AR0) = 0x2000;
            const std::uint32_t at = m->label("HOOKED");
            int* calls = m == &a ? &calls_a : &calls_b;
            m->c().on_hook = [m, at, calls, first] {
                return kActs[(first + static_cast<std::size_t>((*calls)++)) % std::size(kActs)](*m,
                                                                                                at);
            };
            m->c().hook_addr[7] = static_cast<std::int32_t>(at);
            m->c().rebuild_hook_filter();
        }
        full_pass_everywhere(b);
        for (int slice = 0; slice < 40; ++slice) {
            const int cycles = 9 + slice % 13;
            ASSERT_EQ(a.c().execute(cycles), b.c().execute(cycles)) << first;
            EXPECT_EQ(a.c().m_is_lopower, b.c().m_is_lopower);
        }
        EXPECT_EQ(calls_a, calls_b);
        EXPECT_GT(calls_a, 8);
        expect_same(a, b, static_cast<int>(first));
    }
}

}  // namespace
