#pragma once
// Programs for the hook tests: every pattern a game's set-up searches, each after a decoy one
// word off, in a set of full 0x20000-byte program lanes loaded through load_roms.

#include "board/zarn_unit.h"
#include "cpu/tms/tms_core.h"
#include "tests/kit/common/temp_dir.h"
#include "tests/kit/romset/romset_writer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

namespace hooks_kit {

struct Program {
    std::vector<std::uint32_t> words = std::vector<std::uint32_t>(0x20000, 0);

    void put(std::uint32_t at, std::initializer_list<std::uint32_t> list) {
        for (std::uint32_t w : list) words[at++] = w;
    }
    /// The pattern at `at`, and 0x40 words before it the same pattern with word `off` changed
    /// in its top byte, so that it just fails to match.
    void decoyed(std::uint32_t at, std::initializer_list<std::uint32_t> list, std::size_t off) {
        std::vector<std::uint32_t> copy(list);
        copy[off] ^= 0x01000000;
        for (std::size_t k = 0; k < copy.size(); ++k) words[at - 0x40 + k] = copy[k];
        put(at, list);
    }
};

/// Environment variable set for the life of the object.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (value) setenv(name, value, 1);
    }
    ~ScopedEnv() { unsetenv(name_); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
};

/// A board loaded from a kit-made set of the program, not yet reset.
inline std::unique_ptr<ZarnUnit> load(const kit::TempDir& dir, const std::string& version,
                                      const Program& program) {
    kit::RomSetLayout layout;
    layout.version = version;
    layout.program = program.words;
    layout.program_rom_bytes = 0x20000;
    const std::string zip = dir / kit::parent_zip_name(version);
    kit::write_rom_set(zip, layout);
    auto board = std::make_unique<ZarnUnit>();
    std::string error;
    EXPECT_TRUE(board->load_roms(zip, version, &error)) << error;
    return board;
}

inline std::int32_t slot(const ZarnUnit& b, int s) {
    return b.cpu->hook_addr[s];
}

/// Runs the CPU at `pc` for `cycles` with the stack at 0x7000 and DP 0; returns what execute
/// returns.
inline int run_at(ZarnUnit& b, std::uint32_t pc, int cycles = 1) {
    TmsCore& c = *b.cpu;
    c.m_pc = pc;
    c.m_r[tms_reg::SP].mantissa = 0x7000;
    c.m_r[tms_reg::DP].mantissa = 0;
    c.idling = 0;
    return c.execute(cycles);
}

/// Hands the command to the polygon hardware as the game does: its 16 words into the queue,
/// then the trigger read.
inline void send_polygon(ZarnUnit& b, const PolygonCommand& cmd) {
    for (std::uint16_t w : cmd.words) b.write_unpaged(0x600000, w);
    b.read_unpaged(0x980083);
}

/// A textured rectangle showing the whole 256 x 256 picture.
inline PolygonCommand picture_rect(int x0, int y0, int x1, int y1, std::uint16_t flags,
                                   std::uint16_t texture, std::uint16_t palette = 0x10) {
    PolygonCommand c;
    c.words[PolygonCommand::kFlags] = flags;
    c.words[PolygonCommand::kPalette] = palette;
    c.words[PolygonCommand::kTexture] = texture;
    const int xy[4][2] = {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}};
    for (int k = 0; k < 4; ++k) {
        c.set_corner(k, xy[k][0], xy[k][1]);
        c.set_uv(k, k == 1 || k == 2 ? 255 : 0, k >= 2 ? 255 : 0);
    }
    return c;
}

}  // namespace hooks_kit

#include <random>

namespace hooks_kit {

/// Fills every zero word of the program with random words, keeps the patterns, sets it as the
/// board's program RAM and runs `setup`; then calls the dispatcher at every hooked slot with
/// random registers, many times. Meant for AddressSanitizer: no access may leave the memories.
template <typename Setup>
void fuzz_dispatcher(ZarnUnit& board, const Program& program, std::uint32_t seed, Setup setup) {
    std::mt19937 random(seed);
    for (std::size_t i = 0; i < board.ram.size(); ++i)
        board.ram[i] = program.words[i] ? program.words[i] : random();
    for (std::uint32_t& w : board.fast_ram) w = random();
    setup(board);
    TmsCore& c = *board.cpu;
    std::vector<std::int32_t> sites;
    for (std::int32_t a : c.hook_addr)
        if (a >= 0) sites.push_back(a);
    ASSERT_FALSE(sites.empty());
    for (int round = 0; round < 2000; ++round) {
        for (TmsRegister& r : c.m_r) {
            r.mantissa = static_cast<std::int32_t>(random());
            r.exponent = static_cast<std::int8_t>(random());
        }
        // Half of the pointers into program RAM, so that the hooks follow them.
        for (int r = 8; r <= 20; ++r)
            if (random() & 1) c.m_r[r].mantissa = static_cast<std::int32_t>(random() % 0x20000);
        for (int k = 0; k < 16; ++k) board.ram[random() % 0x20000] = random() % 0x20000;
        board.frame_count = random() % 1000;
        board.pace_mode = (random() & 1) ? 3 : 1;
        board.steady_slice = (random() & 1) ? 1000 : 0;
        c.m_pc = static_cast<std::uint32_t>(sites[random() % sites.size()]);
        c.m_icount = 1000;
        c.idling = 0;
        (void)c.on_hook();
    }
    board.update_tundel_zones();
    CarState state;
    (void)board.read_car_state(state);
}

}  // namespace hooks_kit
