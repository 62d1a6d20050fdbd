// Native game routines: the finder, a differential table against the interpreter running the
// kit's routines, the access order of the matrix routines on a recording bus, the declines, and
// the verified run's report.

#include "cpu/tms/tms_natives.h"
#include "tests/cpu/tms/tms_machine.h"
#include "tests/kit/tms/native_routines.h"

#include <functional>
#include <random>

using namespace tms_reg;
using tmstest::Machine;

namespace {

// Each native routine is set beside the interpreter running the same routine from RAM, and the two
// end states must agree. NativeMachine puts the routine at kRoutine with a return address on the
// stack; a test then either calls run(), which goes through the digest table, the finder and the
// hook, or calls run_native(kind) directly, which needs no digest. The digest table is shared by
// all machines, so a test that installs a digest clears it before it ends. The later tests check
// what a RAM comparison can't show: bus order, declines, interrupts, latched flags and the text of
// the verified run's report.
constexpr std::uint32_t kRoutine = 0x1000, kReturn = 0x2000, kStack = 0x3000;

/// A machine holding one kind's routine, with its entry state: the return address pushed at
/// SP, a hook at the return address that ends the slice and notes the cycles used.
struct NativeMachine : Machine {
    int used = -1;
    int start = 0;
    kit::TmsProgram routine;

    // EXPECT is used because a fatal ASSERT can't be used in a constructor; when assembly fails,
    // the message is kept and the test goes on with whatever words the routine holds.
    explicit NativeMachine(int kind) {
        std::string error;
        EXPECT_TRUE(kit::native_routine(kind, kRoutine, {}, &routine, &error)) << error;
        for (std::size_t i = 0; i < routine.words.size(); ++i) ram[kRoutine + i] = routine.words[i];
        TmsCore& c = *core;
        c.hook_addr[0] = kReturn;
        c.on_hook = [this] {
            if (core->m_pc != kReturn) return false;
            // The count must be taken before the next line clears m_icount. With start 200 and 183
            // cycles left, used becomes 17.
            used = start - core->m_icount;
            core->m_icount = 0;
            return true;
        };
        c.m_pc = kRoutine;
        r(SP) = kStack;
        ram[kStack] = kReturn;
    }
    // The finder must bind exactly one routine with natives on, so the digest has to be installed
    // beforehand, and none with natives off, even while the digest is still in the table. The
    // filter is rebuilt after the finder because that call may have changed the hook addresses. If
    // the return hook is not reached, `used` stays -1.
    void run(bool natives, int cycles = 200) {
        TmsCore& c = *core;
        c.natives_on = natives ? 1 : 0;
        EXPECT_EQ(c.find_native_routines(), natives ? 1 : 0);
        c.rebuild_hook_filter();
        start = cycles;
        c.execute(cycles);
    }
};

using Setup = std::function<void(NativeMachine&)>;

// Nine consecutive words that all differ: base 1.0 gives 1.0, 1.5 and so on up to 5.0, so a word
// copied to the wrong place shows.
void matrix(NativeMachine& m, std::uint32_t at, double base) {
    for (std::uint32_t k = 0; k < 9; ++k) m.ram[at + k] = double_to_tms_short(base + k * 0.5);
}

struct Case {
    const char* name;
    int kind;
    Setup setup;
};

void compare(NativeMachine& a, NativeMachine& b, int kind, const char* name) {
    SCOPED_TRACE(name);
    EXPECT_EQ(a.core->m_pc, b.core->m_pc);
    EXPECT_EQ(a.used, b.used);
    // Two runs that both missed the return hook would have equal counts of -1; this check keeps
    // them from passing as a match.
    EXPECT_GT(a.used, 0);
    for (int r = 0; r < 28; ++r) {
        if (kind == 2 && r == AR2) continue;  // the program's CPYMAT leaves AR2 advanced
        EXPECT_EQ(a.core->m_r[r].mantissa, b.core->m_r[r].mantissa) << "register " << r;
        // The exponent is compared for R0 to R7 alone, and on its low eight bits, so a difference
        // in sign extension doesn't count.
        if (r < 8) {
            EXPECT_EQ(a.core->m_r[r].exponent & 0xFF, b.core->m_r[r].exponent & 0xFF) << r;
        }
    }
    EXPECT_EQ(a.core->bk_mask, b.core->bk_mask);
    EXPECT_TRUE(a.ram == b.ram) << "memory differs";
}

TEST(Natives, DifferentialAgainstTheProgramsCode) {
    const Case cases[] = {
        {"INITMAT", 1,
         [](NativeMachine& m) {
             m.r(AR0) = 0x4000;
             double_to_tms_reg(&m.core->m_r[R0], -3.25);
         }},
        {"INITMAT, interrupt pending but masked", 1,
         [](NativeMachine& m) {
             m.r(AR0) = 0x4000;
             m.r(IE) = 1;
             m.r(IF) = 1;
         }},
        {"CPYMAT", 2,
         [](NativeMachine& m) {
             matrix(m, 0x4000, 1.0);
             m.r(R2) = 0x4000;
             m.r(AR2) = 0x4100;
             m.r(R0) = 0x80000000;
         }},
        {"CPYMAT onto itself one word on", 2,
         [](NativeMachine& m) {
             matrix(m, 0x4000, 2.0);
             m.r(R2) = 0x4000;
             // The destination 0x4001 to 0x4009 overlaps the source 0x4000 to 0x4008. A store can
             // therefore change a word that is still to be read, and the results agree only if the
             // native routine interleaves its reads and writes as the program does.
             m.r(AR2) = 0x4001;
         }},
        {"process: new", 5,
         [](NativeMachine& m) {
             m.ram[0x40] = 0x5000;
             m.ram[0x5000] = 0x5100;
             m.ram[0x41] = 0x5200;
             // Distinct values in words 1 to 17 of the record make a word that one side writes and
             // the other leaves show up in the RAM comparison.
             for (std::uint32_t k = 1; k < 18; ++k) m.ram[0x5000 + k] = 0x11110000 + k;
             m.r(AR2) = 0x777;
             m.r(R2) = 0x888;
             // Starting with C and LV set shows whether both sides clear or keep these flags
             // alike; from a zero status, a flag left untouched would look the same as one
             // cleared.
             m.st() = tms_st::C | tms_st::LV;
         }},
        {"process: new, empty free list", 5,
         [](NativeMachine& m) {
             m.ram[0x40] = 0;
             m.ram[0x41] = 0x5200;
             m.r(IE) = 2;
             m.r(IF) = 2;  // pending, GIE clear
         }},
        {"process: sleep", 6,
         [](NativeMachine& m) {
             m.ram[0x42] = 0x5000;
             m.r(R2) = 0x123;
             m.r(AR2) = 0x456;
         }},
        {"process: sleep (first)", 7,
         [](NativeMachine& m) {
             m.ram[0x42] = 0x5000;
             m.r(R2) = 0xFFFFFFFF;
             m.r(AR2) = 0x80000000;
         }},
    };
    for (const Case& c : cases) {
        NativeMachine native(c.kind), program(c.kind);
        // One digest serves the pair: the machine run with natives on binds it, the other ignores
        // it.
        install_native_digest(c.kind, native_digest(native.routine.words));
        c.setup(native);
        c.setup(program);
        native.run(true);
        program.run(false);
        // Slot 72 is the first one the finder fills. Without this check the test could pass by
        // comparing the interpreter with itself.
        EXPECT_EQ(native.core->hook_kind[72], c.kind);
        compare(native, program, c.kind, c.name);
        // Leaving the digest installed would also upset the finder test, which begins by expecting
        // that none is known.
        clear_native_digests();
    }
}

// Runs the kit's routines in the interpreter and holds the table of natives to the result: the
// word count and the cycles listed for a kind must be those of the real code.
TEST(Natives, KitRoutinesMatchTheTableWordsAndCycles) {
    for (int kind = 1; kind <= 7; ++kind) {
        if (!kit::kit_has_native_routine(kind)) continue;
        NativeMachine m(kind);
        m.ram[0x40] = 0x5000;  // a free record for "process: new"
        m.ram[0x42] = 0x5000;
        m.run(false);
        EXPECT_EQ(int(m.routine.words.size()), native_routines()[std::size_t(kind)].words) << kind;
        EXPECT_EQ(m.used, native_routines()[std::size_t(kind)].cycles) << kind;
    }
    // With no free record set up, the routine takes a shorter path of 10 cycles, so the cycles in
    // the table for kind 5 are those of the path that finds a record.
    NativeMachine empty(5);
    empty.run(false);
    EXPECT_EQ(empty.used, 10);
}

TEST(Natives, FinderBindsKnownDigestsOnlyOnPagedRamAndLeavesHookedStarts) {
    NativeMachine m(6);
    TmsCore& c = *m.core;
    EXPECT_EQ(c.find_native_routines(), 0);  // no digest known: the program runs its own code
    install_native_digest(6, native_digest(m.routine.words));
    install_native_digest(7, native_digest(m.routine.words));  // the same words: already taken
    EXPECT_EQ(c.find_native_routines(), 1);
    EXPECT_EQ(c.hook_addr[72], std::int32_t(kRoutine));
    EXPECT_EQ(c.hook_kind[72], 6);
    EXPECT_EQ(c.hook_addr[73], -1);
    c.hook_addr[5] = kRoutine;  // the board's own hook there wins
    EXPECT_EQ(c.find_native_routines(), 0);
    c.natives_on = 0;
    EXPECT_EQ(c.find_native_routines(), 0);
    // The binding made above doesn't outlast the calls that find nothing: the slot is back at -1,
    // so the hook can't fire for a routine that is no longer bound.
    EXPECT_EQ(c.hook_addr[72], -1);
    clear_native_digests();
}

TEST(Natives, DeclinesChangeNothing) {
    struct Decline {
        const char* why;
        std::function<void(TmsCore&)> set;
    } declines[] = {
        {"too few cycles", [](TmsCore& c) { c.m_icount = 31; }},
        {"in a delay slot", [](TmsCore& c) { c.m_delayed = 1; }},
        {"low power", [](TmsCore& c) { c.m_is_lopower = 1; }},
        {"repeat mode", [](TmsCore& c) { c.m_r[ST].mantissa |= tms_st::RM; }},
    };
    for (const Decline& d : declines) {
        NativeMachine m(5);
        m.ram[0x40] = 0x5000;
        // A plentiful count comes first so that the other three cases decline for their own
        // reason; the first case then overwrites it with 31.
        m.core->m_icount = 100;
        d.set(*m.core);
        // The snapshots are taken after d.set, so the state that causes the decline, such as RM in
        // ST, is part of what must stay unchanged.
        const auto ram = m.ram;
        TmsRegister regs[36];
        std::copy(std::begin(m.core->m_r), std::end(m.core->m_r), regs);
        const int icount = m.core->m_icount;
        EXPECT_FALSE(m.core->run_native(5)) << d.why;
        EXPECT_TRUE(m.ram == ram) << d.why;
        EXPECT_EQ(m.core->m_icount, icount) << d.why;
        EXPECT_EQ(m.core->m_pc, kRoutine) << d.why;
        // All 36 registers are compared, not just the 28 of compare(), because a declined call
        // leaves the interpreter to run the routine from this very state.
        for (int r = 0; r < 36; ++r) EXPECT_EQ(m.core->m_r[r].mantissa, regs[r].mantissa) << d.why;
    }
}

TEST(Natives, EmptyFreeListSetsCarryAndWritesNothing) {
    NativeMachine m(5);
    m.ram[0x40] = 0;
    const auto ram = m.ram;
    m.core->m_icount = 100;
    ASSERT_TRUE(m.core->run_native(5));
    // 100 - 90 is the same 10 cycles the interpreter needs for an empty list in the table test
    // above.
    EXPECT_EQ(m.core->m_icount, 90);
    EXPECT_TRUE(m.st() & tms_st::C);
    EXPECT_TRUE(m.st() & tms_st::Z);
    EXPECT_EQ(m.core->m_pc, kReturn);
    EXPECT_TRUE(m.ram == ram);
}

TEST(Natives, AnInterruptDueAfterProcessNewReturnsToTheCaller) {
    NativeMachine m(5);
    m.ram[0x40] = 0x5000;
    m.ram[1] = 0x6000;  // INT0 vector
    m.r(IE) = 1;
    m.r(IF) = 1;
    m.st() = tms_st::GIE;
    m.core->m_icount = 100;
    ASSERT_TRUE(m.core->run_native(5));
    EXPECT_EQ(m.core->m_pc, 0x6000u);
    // The return pops SP from 0x3000 to 0x2FFF, then the interrupt pushes its own return address
    // and brings it back to 0x3000. The same slot is used twice, so its content has to be checked
    // as well as SP.
    EXPECT_EQ(m.r(SP), kStack);
    EXPECT_EQ(m.ram[kStack], kReturn);  // the handler returns to the routine's caller
    EXPECT_EQ(m.r(IF) & 1, 0u);
}

TEST(Natives, InitmatLeavesBkAndItsMask) {
    NativeMachine m(1);
    m.r(AR0) = 0x4000;
    m.core->m_icount = 100;
    ASSERT_TRUE(m.core->run_native(1));
    // The return address ends up in BK, and the mask must follow it: the top bit of 0x2000 and all
    // bits below it give 0x3FFF. Setting BK without the mask would upset later circular
    // addressing.
    EXPECT_EQ(m.r(BK), kReturn);
    EXPECT_EQ(m.core->bk_mask, 0x3FFFu);
    EXPECT_EQ(m.ram[0x4000], 0u);
    // In this float format the word 0 is 1.0 and 0x80000000 is 0.0, so words 0, 1 and 8 are read
    // here as parts of an identity matrix.
    EXPECT_EQ(m.ram[0x4001], 0x80000000u);
    EXPECT_EQ(m.ram[0x4008], 0u);
}

TEST(Natives, MatrixRoutinesAccessMemoryInTheProgramsOrder) {
    // The matrices live beyond the RAM pages, so the bus callbacks record every access.
    NativeMachine m(1);
    const std::uint32_t s = 0x20000, d = 0x20100;
    m.r(R2) = s;
    m.r(AR2) = d;
    m.core->m_icount = 100;
    ASSERT_TRUE(m.core->run_native(3));
    // Reading down the columns while writing in sequence transposes the matrix: destination word 1
    // comes from source word 3, word 2 from source word 6.
    const std::uint32_t reads[9] = {0, 3, 6, 1, 4, 7, 2, 5, 8};
    ASSERT_EQ(m.device_reads.size(), 9u);
    ASSERT_EQ(m.device_writes.size(), 9u);
    for (int k = 0; k < 9; ++k) {
        EXPECT_EQ(m.device_reads[std::size_t(k)], s + reads[k]);
        EXPECT_EQ(m.device_writes[std::size_t(k)].first, d + std::uint32_t(k));
    }
    EXPECT_EQ(m.core->m_pc, kReturn);
    EXPECT_EQ(100 - m.core->m_icount, 26);

    NativeMachine mul(1);
    const std::uint32_t A = 0x20000, B = 0x20100, D = 0x20200;
    mul.r(R2) = A;
    mul.r(AR2) = B;
    mul.r(R3) = D;
    // A row of ones times the vector (2, 3, 4): every result 9.
    for (std::uint32_t k = 0; k < 9; ++k) mul.device[A + k] = 0;  // 1.0
    mul.device[B] = double_to_tms_short(2.0);
    mul.device[B + 1] = double_to_tms_short(3.0);
    mul.device[B + 2] = double_to_tms_short(4.0);
    mul.core->m_icount = 100;
    ASSERT_TRUE(mul.core->run_native(4));
    // Matrix and vector words alternate, three pairs to a row. The last row takes its third
    // product before its second, A + 8 before A + 7, and the native routine has to keep that order
    // on the bus.
    const std::uint32_t order[18] = {A,     B,     A + 1, B + 1, A + 2, B + 2, A + 3, B,     A + 4,
                                     B + 1, A + 5, B + 2, A + 6, B,     A + 8, B + 2, A + 7, B + 1};
    ASSERT_EQ(mul.device_reads.size(), 18u);
    for (int k = 0; k < 18; ++k) EXPECT_EQ(mul.device_reads[std::size_t(k)], order[k]) << k;
    ASSERT_EQ(mul.device_writes.size(), 3u);
    // The results are stored from the last to the first, D + 2 down to D.
    EXPECT_EQ(mul.device_writes[0].first, D + 2);
    EXPECT_EQ(mul.device_writes[1].first, D + 1);
    EXPECT_EQ(mul.device_writes[2].first, D);
    for (const auto& w : mul.device_writes) EXPECT_EQ(w.second, double_to_tms_short(9.0));
    EXPECT_EQ(mul.r(SP), kStack - 1);
    EXPECT_EQ(mul.core->m_pc, kReturn);
}

TEST(Natives, MatrixProductLatchesOverflowAndUnderflow) {
    struct Case {
        double a, b;
        std::uint32_t latched;
    } cases[] = {{1e38, 1e38, tms_st::LV}, {1e-38, 1e-38, tms_st::LUF}, {1.0, 2.0, 0}};
    for (const Case& c : cases) {
        // LV and LUF stay set once latched, so each case needs a fresh machine.
        NativeMachine m(1);
        m.r(R2) = 0x4000;
        m.r(AR2) = 0x4100;
        m.r(R3) = 0x4200;
        for (std::uint32_t k = 0; k < 9; ++k) m.ram[0x4000 + k] = double_to_tms_short(c.a);
        for (std::uint32_t k = 0; k < 3; ++k) m.ram[0x4100 + k] = double_to_tms_short(c.b);
        m.core->m_icount = 100;
        ASSERT_TRUE(m.core->run_native(4));
        EXPECT_EQ(m.st() & (tms_st::LV | tms_st::LUF), c.latched) << c.a;
        EXPECT_EQ(m.st() & tms_st::C, 0u);
        // The five words pushed stay above the final SP.
        EXPECT_EQ(m.ram[kStack + 4], 0x4000u);
    }
}

TEST(Natives, VerifiedRunIsSilentForTheProgramsCodeAndReportsADifference) {
    NativeMachine m(1);
    m.r(AR0) = 0x4000;
    // The fill differs from both values the routine stores, 0 and 0x80000000, so a word that was
    // not written can be told apart.
    for (std::uint32_t k = 0; k < 9; ++k) m.ram[0x4000 + k] = 0x11111111;
    m.core->natives_check = 1;
    m.core->m_icount = 100;
    testing::internal::CaptureStderr();
    ASSERT_TRUE(m.core->run_native(1));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(m.ram[0x4008], 0u);

    NativeMachine altered(1);
    // The altered store goes to word 9 instead of word 8, so the program's run leaves 0x11111111
    // in word 8 where the native routine writes 0. The two instructions differ in their offset
    // alone, which is why pc and cycles still agree in the report.
    altered.ram[kRoutine + 6] = tmstest::word_of("STF R0, *+AR0(9)");
    altered.r(AR0) = 0x4000;
    for (std::uint32_t k = 0; k < 10; ++k) altered.ram[0x4000 + k] = 0x11111111;
    altered.core->natives_check = 1;
    altered.core->m_icount = 100;
    testing::internal::CaptureStderr();
    ASSERT_TRUE(altered.core->run_native(1));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "NATIVE INITMAT at 001000 differs from the program's code (14 steps): pc 002000 / "
              "002000, cycles 17 / 17\n"
              "  data 8: 00000000 here, 11111111 the program's\n");
    EXPECT_EQ(altered.ram[0x4008], 0u);  // the native routine's results stand
}

}  // namespace

namespace {

TEST(Natives, RandomStatesAgreeWithTheProgramsCode) {
    // A fixed seed gives the same states on each run, so a failure can be repeated.
    std::mt19937 random(1234);
    auto pick = [&](std::uint32_t lo, std::uint32_t hi) {
        return std::uniform_int_distribution<std::uint32_t>(lo, hi)(random);
    };
    for (int kind : {1, 2, 5, 6, 7}) {
        for (int round = 0; round < 100; ++round) {
            NativeMachine native(kind), program(kind);
            install_native_digest(kind, native_digest(native.routine.words));
            const std::uint32_t seed = pick(0, 0xFFFFFFFF);
            for (NativeMachine* m : {&native, &program}) {
                // Both machines draw from a generator of their own with the same seed and in the
                // same order, which gives them identical states. A draw added for one machine
                // alone would break this.
                std::mt19937 fill(seed);
                for (std::uint32_t a = 0x4000; a < 0x6000; ++a) m->ram[a] = fill();
                for (int r = 0; r < 8; ++r) {
                    m->core->m_r[r].mantissa = static_cast<std::int32_t>(fill());
                    m->core->m_r[r].exponent = static_cast<std::int8_t>(fill());
                }
                // Addresses stay at or below 0x5EFF, which leaves 0x100 words of the random area
                // above them for a matrix or a record.
                for (int r = AR0; r <= AR7; ++r) m->r(r) = 0x4000 + fill() % 0x1F00;
                m->r(R2) = 0x4000 + fill() % 0x1F00;
                m->r(R3) = 0x4000 + fill() % 0x1F00;
                // RM would make the native routine decline, and GIE would let interrupts in; the
                // other status bits stay random.
                m->st() = fill() & ~(tms_st::RM | tms_st::GIE);
                // About one round in four gets a zero here, the empty free list.
                m->ram[0x40] = fill() % 4 ? 0x4000 + fill() % 0x1F00 : 0;
                m->ram[0x41] = fill();
                m->ram[0x42] = 0x4000 + fill() % 0x1F00;
            }
            native.run(true);
            program.run(false);
            compare(native, program, kind, native_routines()[std::size_t(kind)].name);
            clear_native_digests();
            // Stops at the first state that differs instead of repeating the failure for hundreds
            // of rounds; the digests are already cleared by then.
            if (::testing::Test::HasFailure()) return;
        }
    }
}

}  // namespace
