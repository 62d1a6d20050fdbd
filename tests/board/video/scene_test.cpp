// The composite scene against its golden picture, drawn directly and through the real path
// (sixteen queue writes and the trigger read per command). ZARN_REGENERATE_GOLDEN=1 rewrites the
// golden picture for review; on a mismatch the actual and a difference picture go to
// $ZARN_TEST_OUT.

#include "platform/platform.h"
#include "tests/kit/scene/scene_script.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

using namespace video_test;

// getenv returns null for an unset variable, and a std::string must not be built from null, so
// unset and empty look the same to the callers.
std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

TEST(CompositeScene, MatchesTheGoldenPictureOnBothPaths) {
    const std::string data = env("ZARN_TEST_DATA") + "/video/";
    std::string error;
    SceneScript scene;
    ASSERT_TRUE(load_composite_scene(&scene, &error)) << error;
    // Without a least number of commands, a nearly empty scene could let both paths agree without
    // showing much.
    ASSERT_GE(scene.commands.size(), 300u);

    SceneMemory direct(scene);
    for (const PolygonCommand& cmd : scene.commands) raster_polygon(cmd, direct.view(), scene.clip);

    // The second path has its own memory built from the same scene, so any difference comes from
    // the queue and the trigger.
    SceneMemory queued(scene);
    BoardVideo video(queued.view());
    for (const PolygonCommand& cmd : scene.commands) {
        for (std::uint16_t w : cmd.words) video.queue_write(w);
        TriggerState state;
        // The page goes into bit 2 of the page control, so page 1 gives the value 4. The sixteen
        // words must be queued before the trigger draws them.
        state.page_control = static_cast<std::uint16_t>(cmd.page << 2);
        state.clip = scene.clip;
        EXPECT_EQ(video.trigger(state), 0u);
    }
    EXPECT_EQ(video.polygons_processed, scene.commands.size());
    // This compares all of video RAM, including what lies outside the clip. After it, one picture
    // can stand for both paths.
    ASSERT_TRUE(queued.vram == direct.vram) << "the queue and trigger path drew another picture";

    const int w = scene.clip.width, h = 2 * scene.clip.height;
    const std::vector<std::uint8_t> actual = direct.picture(scene.clip);
    const std::string golden = data + "composite_scene.png";
    // The golden picture is rewritten only after both paths have agreed, and the skip ends the
    // test before the old file is read.
    if (env("ZARN_REGENERATE_GOLDEN") == "1") {
        ASSERT_TRUE(write_png(golden, w, h, actual.data()));
        GTEST_SKIP() << "rewrote " << golden << " for review";
    }
    std::vector<std::uint8_t> file, expected;
    ASSERT_TRUE(platform::read_file(golden, &file, &error)) << error;
    int gw = 0, gh = 0;
    ASSERT_TRUE(decode_png(file.data(), file.size(), &gw, &gh, &expected, &error)) << error;
    // Equal sizes are required before the pixels are compared, because the loop below indexes both
    // pictures with the same offsets.
    ASSERT_EQ(gw, w);
    ASSERT_EQ(gh, h);
    if (expected == actual) return;

    std::vector<std::uint8_t> diff(actual.size());
    std::size_t differing = 0;
    for (std::size_t i = 0; i < actual.size(); i += 4) {
        const bool same =
            std::equal(actual.begin() + i, actual.begin() + i + 4, expected.begin() + i);
        differing += !same;
        // Matching pixels are dimmed to a quarter of their brightness and differing ones are pure
        // red, so the differences stand out against a faint copy of the scene.
        for (int c = 0; c < 3; ++c)
            diff[i + c] = same ? static_cast<std::uint8_t>(actual[i + c] / 4) : (c == 0 ? 255 : 0);
        diff[i + 3] = 255;
    }
    const std::string out = env("ZARN_TEST_OUT") + "/";
    write_png(out + "composite_scene.actual.png", w, h, actual.data());
    write_png(out + "composite_scene.diff.png", w, h, diff.data());
    FAIL() << differing << " pixels differ from " << golden
           << "; see composite_scene.actual.png and "
           << "composite_scene.diff.png in " << out;
}

TEST(CompositeScene, ScriptErrorsNameTheLine) {
    SceneScript scene;
    std::string error;
    EXPECT_FALSE(parse_scene_script("clip 512 400\npoly 0 1 2\n", &scene, &error));
    EXPECT_EQ(error, "line 2: poly takes a page and sixteen words");
    // 3FFFFF is the last byte of texture RAM, so the offset alone is valid, but the second of the
    // two bytes would fall past the end.
    EXPECT_FALSE(parse_scene_script("texture 3FFFFF 0102\n", &scene, &error));
    EXPECT_EQ(error, "line 1: texture takes a byte offset and bytes inside texture RAM");
    // Numbers that do not convert, or reach outside a page, are errors, never exceptions.
    for (const char* clip : {"clip x 400\n", "clip 512 99999999999\n", "clip 513 400\n",
                             "clip 512 513\n", "clip -1 400\n", "clip 0 400\n", "clip 5x 400\n"}) {
        EXPECT_FALSE(parse_scene_script(clip, &scene, &error)) << clip;
        EXPECT_EQ(error, "line 1: clip takes a width and a height inside a page") << clip;
    }
    // Eleven digits are more than the eight that hex_word takes, so the word is refused before any
    // conversion.
    EXPECT_FALSE(parse_scene_script("palette 0 12345678901\n", &scene, &error));
    EXPECT_EQ(error, "line 1: bad palette word");
}

}  // namespace
