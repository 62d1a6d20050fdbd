// The board's link port: handed to the link device only while the link runs, polled by the
// frame driver, and set to the game's machine by every reset without losing the connections.

#include "board/zarn_unit.h"
#include "tests/kit/common/temp_dir.h"
#include "tests/kit/romset/synthetic_game.h"
#include "tests/net/link_kit.h"

#include <gtest/gtest.h>

namespace {

TEST(BoardLink, PortReachesTheDeviceOnlyWhileTheLinkRuns) {
    linkkit::LogFolder log;
    clear_installed_rom_rows();
    kit::TempDir dir;
    kit::SyntheticGameLayout layout{};
    kit::write_rom_set(dir / "veltobrava.zip", kit::synthetic_game_set("4.5", &layout));
    ZarnUnit board;
    std::string error;
    ASSERT_TRUE(board.load_roms(dir / "veltobrava.zip", "4.5", &error)) << error;
    board.reset();
    EXPECT_EQ(board.comm.linktype(), 1);

    board.io_write(0x997001, 0x20u << 24);
    board.io_write(0x997000, 0xC0u << 24);
    EXPECT_EQ(board.comm.linkstate, 0);
    EXPECT_EQ(board.io_read(0x997000), 0u);

    ASSERT_TRUE(board.comm.start(true, "", 0, &error)) << error;
    board.io_write(0x997001, 0x20u << 24);
    board.io_write(0x997000, 0xC0u << 24);
    EXPECT_EQ(board.comm.linkstate, 0x100);
    EXPECT_EQ(board.io_read(0x997000), 0x01000000u);

    // The frame driver runs the network step: a guest is taken in.
    platform::net::Socket guest = linkkit::raw_peer(board.comm.port());
    for (int k = 0; k < 200 && board.comm.connection_count() == 0; ++k) {
        board.run_frame();
        linkkit::real_sleep_ms(1);
    }
    EXPECT_EQ(board.comm.connection_count(), 1u);

    for (const auto& [tundel, krayle, type] :
         {std::tuple{1, 0, 2}, std::tuple{0, 1, 3}, std::tuple{0, 0, 1}}) {
        board.is_tundel = tundel;
        board.is_krayle = krayle;
        board.reset();
        EXPECT_EQ(board.comm.linktype(), type);
        EXPECT_EQ(board.comm.linkstate, 0);
        EXPECT_EQ(board.comm.connection_count(), 1u);
    }
    clear_installed_rom_rows();
}

}  // namespace
