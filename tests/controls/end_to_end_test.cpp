// A virtual controller through the controls into a board running the test kit's synthetic game.

#include "board/zarn_unit.h"
#include "controls/controls.h"
#include "tests/kit/common/temp_dir.h"
#include "tests/kit/romset/synthetic_game.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

// Follows a controller press through the whole chain: the virtual pad is read by the input
// devices, mapped to cabinet inputs, and copied into RAM by the synthetic game running on the
// board. Layout gives the RAM places to look at. The pad is attached before the devices are
// listed, and the checks go from released to pressed and back again.
TEST(ControlsEndToEnd, PadButtonsReachTheGamesRam) {
    clear_installed_rom_rows();
    kit::TempDir dir;
    kit::SyntheticGameLayout layout{};
    kit::write_rom_set(dir / "veltobrava.zip", kit::synthetic_game_set("4.5", &layout));
    auto board = std::make_unique<ZarnUnit>();
    std::string error;
    ASSERT_TRUE(board->load_roms(dir / "veltobrava.zip", "4.5", &error)) << error;
    board->reset();

    platform::VirtualInputDevice pad;
    ASSERT_TRUE(pad.attach_pad("Test Pad", true, &error)) << error;
    Settings settings;  // the default bindings: Back is "coin1", X is "view1"
    InputDevices devices;
    devices.init("", false);
    Controls controls(&settings, &devices);

    // Inputs are mapped before each board frame, so the game reads that frame's state.
    auto run = [&](int frames) {
        for (int i = 0; i < frames; ++i) {
            controls.map_inputs(&board->inputs, true);
            board->run_frame();
        }
    };
    run(2);
    // Released inputs read as 1, in RAM as on the board.
    EXPECT_EQ(board->ram[layout.switches] & 0x1, 0x1u);
    EXPECT_EQ(board->ram[layout.buttons] & 0x10, 0x10u);

    pad.set_pad_buttons(platform::kPadBack | platform::kPadX);
    run(2);
    EXPECT_EQ(board->inputs.switches, 0xFFFE);
    EXPECT_EQ(board->inputs.buttons, 0x006F);
    EXPECT_EQ(board->ram[layout.switches] & 0x1, 0u);
    EXPECT_EQ(board->ram[layout.buttons] & 0x10, 0u);
    // The neighbouring bits stay set, so only the two pressed inputs have changed.
    EXPECT_EQ(board->ram[layout.switches] & 0x2, 0x2u);
    EXPECT_EQ(board->ram[layout.buttons] & 0x20, 0x20u);

    pad.set_pad_buttons(0);
    run(2);
    EXPECT_EQ(board->ram[layout.switches] & 0x1, 0x1u);
    EXPECT_EQ(board->ram[layout.buttons] & 0x10, 0x10u);
    clear_installed_rom_rows();
}

}  // namespace
