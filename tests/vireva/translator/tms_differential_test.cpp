// The translator against the interpreter: seeded random programs of blocks drawn from each
// op-table family, closed by every flow form and delayed group, run in slices of 1 to 60
// cycles with every inline switch pair; whole state, memory and device log equal after each
// slice, and translated records must have run.

#include "cpu/tms/tms_ops.h"
#include "platform/platform.h"
#include "tests/kit/tms/tms_assembler.h"
#include "tests/vireva/translator/tms_pair.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>

namespace tmsjit {
namespace {

struct Family {
    const char* name;
    std::uint32_t first_slot;
    std::uint32_t end_slot;
};

constexpr Family kFamilies[] = {
    {"two_operand", 0x000, 0x100},
    {"three_operand", 0x100, 0x200},
    {"conditional_loads", 0x200, 0x300},
    {"parallel", 0x400, 0x800},
    // Every data word: flags one family writes, another reads.
    {"mixed", 0x000, 0x800},
};

/// Data words of a family: any slot with an instruction that is not flow control, IDLE-like
/// or unimplemented, with random operand bits.
std::vector<std::uint32_t> data_slots(const Family& f) {
    std::vector<std::uint32_t> slots;
    for (std::uint32_t s = f.first_slot; s < f.end_slot; ++s) {
        const TmsHandler h = op_table[s];
        if (h == &tms::illegal || h == &TmsCore::report_unimplemented) continue;
        const std::uint32_t probe = s << 21;
        if (classify_op(probe) == tms_blocks::kFlow) continue;
        slots.push_back(s);
    }
    return slots;
}

const char* const kConds[] = {"U",  "LO", "LS", "HI", "HS", "EQ", "NE",  "LT", "LE",
                              "GT", "GE", "NV", "V",  "UF", "LV", "LUF", "ZUF"};

struct Generator {
    std::mt19937 rng;
    std::vector<std::uint32_t> slots;
    std::ostringstream src;
    int blocks;

    Generator(std::uint32_t seed, const Family& f, int count)
        : rng(seed), slots(data_slots(f)), blocks(count) {}

    std::uint32_t pick(std::uint32_t n) { return rng() % n; }
    std::string cond() { return kConds[pick(std::size(kConds))]; }
    std::string label() {
        return std::string("B").append(std::to_string(pick(static_cast<std::uint32_t>(blocks))));
    }

    std::uint32_t data_word() {
        const std::uint32_t slot = slots[pick(static_cast<std::uint32_t>(slots.size()))];
        std::uint32_t w = (slot << 21) | (rng() & 0x1FFFFF);
        // Indirect operands in every mode. Where a word has two (three-operand and parallel
        // forms), they often share one AR, so the order of the two updates shows.
        if (slot >= 0x100 && pick(3) == 0) w = (w & ~7u) | ((w >> 8) & 7);
        return w;
    }
    void data(int n) {
        for (int i = 0; i < n; ++i) src << ".word " << data_word() << "\n";
    }
    void slots3() {
        // Delay slots: data words; now and then a flow word, which leaves the branch alone.
        if (pick(16) == 0) {
            data(1);
            src << "BR " << label() << "\n";
            data(1);
            return;
        }
        data(3);
    }

    std::string program() {
        for (int b = 0; b < blocks; ++b) {
            src << "B" << b << ":\n";
            data(static_cast<int>(pick(7)));
            switch (pick(17)) {
                case 0:
                    src << "BR " << label() << "\n";
                    break;
                case 1:
                    src << "B" << cond() << " " << label() << "\n";
                    break;
                case 2:
                    src << "BRD " << label() << "\n";
                    slots3();
                    break;
                case 3:
                    src << "B" << cond() << "D " << label() << "\n";
                    slots3();
                    break;
                case 4:
                    src << "B" << cond() << "D R7\n";
                    slots3();
                    break;
                case 5:
                    src << "DB" << cond() << " AR" << pick(8) << ", " << label() << "\n";
                    break;
                case 6:
                    src << "DB" << cond() << "D AR" << pick(8) << ", " << label() << "\n";
                    slots3();
                    break;
                case 7:
                    src << "CALL " << label() << "\n";
                    break;
                case 8:
                    src << "CALL" << cond() << " " << label() << "\n";
                    break;
                case 9:
                    src << "RETS" << cond() << "\n";
                    break;
                case 10:
                    src << "RETI" << cond() << "\n";
                    break;
                case 11:
                    src << "TRAP" << cond() << " " << pick(32) << "\n";
                    break;
                case 12:
                    src << "RPTB E" << b << "\n";
                    break;
                case 13:
                    src << "RPTS " << pick(5) << "\n";
                    break;
                case 14:
                    src << "B" << cond() << " R7\n";
                    break;
                case 15:
                    src << "DB" << cond() << " AR" << pick(8) << ", R7\n";
                    break;
                default:
                    src << "DB" << cond() << "D AR" << pick(8) << ", R7\n";
                    slots3();
                    break;
            }
            // RPTB's block end: the last word of the next piece of data.
            data(1 + static_cast<int>(pick(3)));
            src << "E" << b << ": .word " << data_word() << "\n";
        }
        src << "BR B0\n";
        return src.str();
    }
};

/// Loads the program and a state that keeps most addresses in RAM and most jumps in the program.
void prepare(Pair& p, const kit::TmsProgram& prog, std::uint32_t seed) {
    p.place(kCodeOrigin, prog.words);
    std::mt19937 rng(seed * 7 + 1);
    const std::uint32_t blocks = static_cast<std::uint32_t>(prog.labels.size() / 2);
    auto any_label = [&] {
        return prog.labels.at(std::string("B").append(std::to_string(rng() % blocks)));
    };
    std::vector<std::uint32_t> low(0x40);
    for (auto& v : low) v = any_label();  // interrupt and trap vectors
    p.place(0, low);
    std::vector<std::uint32_t> stack(0x200);
    for (auto& v : stack) v = rng() % 4 ? any_label() : rng();
    p.place(0x3F00, stack);
    std::vector<std::uint32_t> data(0x2000);
    for (auto& v : data) v = rng();
    p.place(0x1000, data);
    for (int n = 0; n < 8; ++n) {
        p.set_reg(n, static_cast<std::int32_t>(rng()), static_cast<std::int8_t>(rng() % 64 - 32));
        p.set_reg(tms_reg::AR0 + n, static_cast<std::int32_t>(0x1000 + rng() % 0x1000));
    }
    p.set_reg(tms_reg::R7, static_cast<std::int32_t>(any_label()));
    p.set_reg(tms_reg::IR0, static_cast<std::int32_t>(rng() % 16));
    p.set_reg(tms_reg::IR1, -static_cast<std::int32_t>(rng() % 16));
    p.set_reg(tms_reg::BK, 16);
    p.set_reg(tms_reg::SP, 0x4000);
    p.set_reg(tms_reg::RC, 2);
    p.set_reg(tms_reg::IE, 0x3);
    p.set_reg(tms_reg::DP, 0);
    for (Side* s : {&p.a, &p.b}) s->c().update_special(tms_reg::BK);
    p.set_pc(kCodeOrigin);
}

/// The harness on one family: seeds 1..`seeds`, every inline pair, every slice of 1..60 cycles;
/// returns how many translated records ran.
int run_family(const Family& f, std::uint32_t seeds) {
    int translated = 0;
    // Some parallel forms report themselves unimplemented; both cores do so alike.
    ::testing::internal::CaptureStderr();
    for (std::uint32_t seed = 1; seed <= seeds; ++seed) {
        Generator g(seed * 101 + f.first_slot, f, 24);
        const std::string source = g.program();
        kit::TmsProgram prog;
        std::string error;
        EXPECT_TRUE(kit::assemble_tms(source, kCodeOrigin, &prog, &error)) << error;
        for (int pair = 0; pair < 4; ++pair) {
            const std::uint8_t inline_on = pair & 1, inline_option = pair >> 1;
            for (int n = 1; n <= 60; ++n) {
                Pair p(inline_on, inline_option);
                prepare(p, prog, seed);
                for (int used = 0; used < 400; used += n) {
                    if (!p.step(n)) {
                        ADD_FAILURE() << f.name << " seed " << seed << " inline " << pair
                                      << " slice " << n << " after " << used << " cycles";
                        ::testing::internal::GetCapturedStderr();
                        return translated;
                    }
                }
                translated += p.translated_records_run();
            }
        }
    }
    ::testing::internal::GetCapturedStderr();
    return translated;
}

class Differential : public ::testing::TestWithParam<Family> {};

TEST_P(Differential, TranslatorMatchesInterpreterInEverySlice) {
    EXPECT_GT(run_family(GetParam(), 3), 100) << "translated records ran";
}

TEST(DifferentialDoubleMapping, CodeWrittenThroughOneViewRunsThroughTheOther) {
    // The code view of a doubly mapped buffer is never writable: a write into it (code, a
    // generation slot, the exit sequence) faults.
    struct DoubleMapping {
        DoubleMapping() { platform::ExecutableMemory::force_double_mapping(true); }
        ~DoubleMapping() { platform::ExecutableMemory::force_double_mapping(false); }
    } forced;
    for (const Family& f : kFamilies) {
        SCOPED_TRACE(f.name);
        EXPECT_GT(run_family(f, 1), 30) << "translated records ran";
    }
    Pair p;
    kit::TmsProgram prog;
    std::string error;
    ASSERT_TRUE(kit::assemble_tms("top: ADDI 1, R0\nBR top\n", kCodeOrigin, &prog, &error));
    p.place(kCodeOrigin, prog.words);
    p.set_pc(kCodeOrigin);
    EXPECT_TRUE(p.step(20));
    EXPECT_GT(p.translated_records_run(), 0);
    const TmsCore& c = p.b.c();
    EXPECT_NE(code_write_view(c, c.code_buffer), c.code_buffer) << "doubly mapped";
}

INSTANTIATE_TEST_SUITE_P(Families, Differential, ::testing::ValuesIn(kFamilies),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tmsjit
