// The host's texture wiring, as a user starts it: the export fills the game's dump folder, a
// pack in its replace folder is drawn in the screenshot, and the mipmap setting decides the
// levels the back end is asked for.

#include "board/video/board_video.h"
#include "board/video/texture_store.h"
#include "platform/process.h"
#include "tests/core/host_fixture.h"
#include "tests/core/texture_scene.h"
#include "tests/kit/texpack/pack_writer.h"
#include "tests/kit/video/recording_backend.h"

#include <gtest/gtest.h>

#include <string_view>

namespace {

using host_test::contains;

/// The program folder with the synthetic game drawing the textured scene, and its module.
class TextureFolder : public host_test::ProgramFolder {
public:
    TextureFolder() {
        clear_installed_rom_rows();
        kit::SyntheticGameOptions options;
        options.draw_inputs = true;
        options.motor = true;
        options.scene = &scene;
        set = kit::synthetic_game_set("4.4", &layout, options);
        set.program_in_folder = true;
        files = kit::write_rom_set(zip(), set);
        install_module(ZARN_HOST_MODULE_SCENE);
    }
    /// A pack of one picture over the scene's texels, in one BC7 colour.
    void write_pack(std::uint32_t levels = 1) const {
        kit::PackContents contents;
        contents.levels = levels;
        contents.pictures = {
            {0, host_test::kSceneBase, host_test::kSceneSide, host_test::kSceneSide}};
        const std::vector<std::uint8_t> strip = host_test::scene_texels();
        contents.pictures[0].texel_hash =
            texel_hash(strip.data(), 0, host_test::kSceneSide - 1, host_test::kSceneBase,
                       host_test::kSceneBase + host_test::kSceneSide - 1);
        platform::make_directory(dir / "textures");
        platform::make_directory(dir / "textures/brava");
        platform::make_directory(dir / "textures/brava/replace");
        kit::write_bytes(dir / "textures/brava/replace/pack.zpx", kit::build_pack(contents));
    }
    std::string gl_line(int frames) const {
        std::string line = shot_line(frames);
        line.replace(line.find("--backend cpu"), 13, "--backend gl");
        return line;
    }

    const kit::SyntheticScene scene = host_test::texture_scene();
};

TEST(HostTextures, TheExportOptionFillsTheGamesDumpFolder) {
    TextureFolder folder;
    const auto run = host_test::in_child(folder.dir / "err.txt", [&] {
        return host_test::headless_run(folder.shot_line(20) + " --export-textures");
    });
    ASSERT_EQ(run.code, 0) << run.err;
    const std::string dump = folder.dir / "textures/brava/dump";
    const std::vector<std::string> pngs = platform::list_files(dump, "tex_", ".png");
    ASSERT_EQ(pngs.size(), 1u) << run.err;
    const std::string list = kit::read_text(dump + "/pictures.txt");
    EXPECT_TRUE(contains(list, " 0 64 32 32 ")) << list;
    std::vector<std::uint8_t> png, rgba;
    std::string error;
    ASSERT_TRUE(platform::read_file(pngs[0], &png, &error));
    int w = 0, h = 0;
    ASSERT_TRUE(decode_png(png.data(), png.size(), &w, &h, &rgba, &error)) << error;
    EXPECT_EQ(w, 32);
    EXPECT_EQ(h, 32);
}

TEST(HostTextures, APackInTheReplaceFolderIsDrawnInTheOpenGlScreenshot) {
    TextureFolder folder;
    folder.write_pack();
    const auto run = host_test::in_child(folder.dir / "err.txt", [&] {
        return host_test::headless_run(folder.gl_line(20) + " --replace-textures 1");
    });
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_TRUE(contains(run.err,
                         "textures: loaded pack.zpx: 1 pictures at 1x in 1 layers of "
                         "256 x 1024, 1 levels (1 MB)\n"))
        << run.err;
    std::vector<std::uint8_t> png, rgba;
    std::string error;
    ASSERT_TRUE(platform::read_file(folder.dir / "s.png", &png, &error));
    int w = 0, h = 0;
    ASSERT_TRUE(decode_png(png.data(), png.size(), &w, &h, &rgba, &error)) << error;
    const kit::PackContents contents;
    const std::uint8_t* p = &rgba[(std::size_t(130) * std::size_t(w) + 130) * 4];
    EXPECT_EQ(p[0], contents.colour[0]);
    EXPECT_EQ(p[1], contents.colour[1]);
    EXPECT_EQ(p[2], contents.colour[2]);
}

// The back end's arrays get the pack's levels only with texture_mipmaps on.
int g_levels_asked = -1;

/// A recording back end that notes the levels of the arrays it was asked for as it shuts down.
std::unique_ptr<IVideoBackend> level_spy() {
    auto rec = std::make_unique<RecordingBackend>();
    rec->keep_data = false;
    RecordingBackend* self = rec.get();
    rec->on_call = [self](const char* op) {
        if (std::string_view(op) != "shutdown") return;
        for (const VideoCall* call : self->calls_of("create_replacement_arrays"))
            g_levels_asked = int(call->args.at(6));
    };
    return rec;
}

TEST(HostTextures, TheMipmapSettingDecidesTheLevelsAsked) {
    for (const bool mipmaps : {false, true}) {
        TextureFolder folder;
        folder.write_pack(3);
        kit::write_text(folder.dir / "velto.ini", std::string("[audio]\nenabled = 0\n[video]\n") +
                                                      "texture_mipmaps = " + (mipmaps ? "1" : "0") +
                                                      "\n");
        const auto run = host_test::in_child(folder.dir / "err.txt", [&] {
            host_test_hooks().make_backend = [](int) { return level_spy(); };
            const int code = host_test::headless_run(folder.gl_line(5));
            return code == 0 ? g_levels_asked + 10 : code;
        });
        EXPECT_EQ(run.code, mipmaps ? 13 : 11) << run.err;
    }
}

}  // namespace
