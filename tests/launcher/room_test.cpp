// The launcher's waiting-room step: a room the test opens (or joins) and starts hands the
// link's role, host and port to the settings and plays the room's game in the next frame,
// saving nothing.

#include "launcher/launcher.h"
#include "launcher/launcher_logic.h"
#include "net/waiting_room.h"
#include "platform/platform.h"
#include "tests/kit/common/temp_dir.h"
#include "tests/kit/input/fake_input_backend.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

namespace {

class LauncherRoom : public ::testing::Test {
protected:
    LauncherRoom()
        : devices(std::make_unique<kit::FakeInputBackend>()), controls(&settings, &devices) {
        platform::set_program_folder(dir.path());
        devices.init("", false);
        ui = std::make_unique<LauncherUi>(&settings, dir / "velto.ini", &devices, &controls);
        // A ROM set file is all Play looks for before it starts.
        kit::write_text(dir / "veltotundel.zip", "zip");
        settings.game(1).rom = dir / "veltotundel.zip";
    }
    ~LauncherRoom() override {
        launcher_room().close(false);
        platform::set_program_folder("");
    }
    /// Polls `other` and steps the launcher until `done` holds (at most 2 s).
    template <typename Done>
    void step_until(WaitingRoom& other, Done done) {
        for (int i = 0; i < 1000 && !done(); ++i) {
            other.poll();
            ui->room_step();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    kit::TempDir dir;
    Settings settings;
    InputDevices devices;
    Controls controls;
    std::unique_ptr<LauncherUi> ui;
};

TEST_F(LauncherRoom, AStartedHostRoomPlaysAsHostOnItsPort) {
    WaitingRoom& room = launcher_room();
    std::string error;
    ASSERT_TRUE(room.open(0, "tundel", "Host", 4, false, &error)) << error;
    WaitingRoom guest;
    ASSERT_TRUE(guest.join("127.0.0.1", room.port, "Guest", &error)) << error;
    step_until(guest, [&] { return !room.members.empty(); });
    ASSERT_EQ(room.members.size(), 1u);
    const std::uint32_t port = room.port;
    room.start_game();
    ui->room_step();
    EXPECT_FALSE(room.active());
    EXPECT_TRUE(ui->play) << ui->status;
    EXPECT_EQ(settings.network.room_link_mode, 1);
    EXPECT_EQ(settings.network.room_host, "");
    EXPECT_EQ(settings.network.port, int(port));
    EXPECT_FALSE(std::filesystem::exists(dir / "velto.ini"));
}

TEST_F(LauncherRoom, AStartedGuestRoomPlaysAsGuestOfItsHost) {
    WaitingRoom host;
    std::string error;
    ASSERT_TRUE(host.open(0, "tundel", "Host", 4, false, &error)) << error;
    WaitingRoom& room = launcher_room();
    ASSERT_TRUE(room.join("127.0.0.1", host.port, "Guest", &error)) << error;
    step_until(host, [&] { return room.own_cabinet != 0; });
    ASSERT_EQ(room.own_cabinet, 2u);
    host.start_game();
    step_until(host, [&] { return ui->play; });
    EXPECT_FALSE(room.active());
    EXPECT_TRUE(ui->play) << ui->status;
    EXPECT_EQ(settings.network.room_link_mode, 2);
    EXPECT_EQ(settings.network.room_host, "127.0.0.1");
    EXPECT_EQ(settings.network.port, int(host.port));
    EXPECT_FALSE(std::filesystem::exists(dir / "velto.ini"));
}

}  // namespace
