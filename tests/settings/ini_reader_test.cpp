/*
 * Checks the way from ini text to a filled Settings record, in three layers. First parse_ini turns
 * text into sections of keys and values, then the typed getters convert, clamp or leave a value,
 * and last Settings::load applies both together with the rules for older files. The load tests go
 * through load_text, which writes the text to a temporary file and loads it into a fresh record,
 * so whatever the text does not mention shows the default. The expected numbers therefore depend
 * on the defaults of Settings as well as on the reader.
 */
#include "settings/settings.h"
#include "tests/kit/common/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

// Uses EXPECT and not ASSERT, because a gtest ASSERT returns without a value and cannot be used in
// a function that returns one. The folder can go when the function ends, as the record is returned
// by value.
Settings load_text(const std::string& text) {
    kit::TempDir dir;
    kit::write_text(dir / "velto.ini", text);
    Settings s;
    std::string error;
    EXPECT_TRUE(s.load(dir / "velto.ini", &error)) << error;
    return s;
}

}  // namespace

TEST(ParseIni, LinesSectionsAndComments) {
    const IniData ini = parse_ini(
        "top = before any section\n"
        "[VIDEO]  trailing text\r\n"
        "  VSync = No \r\n"
        "; comment = 1\n"
        "# comment = 2\n"
        "not a key line\n"
        "a = value ; comment\n"
        "b = value;kept\n"
        "c = ;all comment\n"
        "d =;kept\n"
        "e = tab\t# comment\n"
        "f = x = y\n"
        "g = first\n"
        "g = second\n"
        "h =\n"
        "[ Open Header\n"
        "k = 1\n"
        "[empty]\n"
        "[]\n"
        "m = 2");
    // Keys above the first header belong to the section with the empty name.
    EXPECT_EQ(*ini_find(ini, "", "top"), "before any section");
    // Section and key names are stored in lower case while the value keeps its case. Text after
    // the closing bracket, the spaces around the value and the carriage return are dropped.
    EXPECT_EQ(*ini_find(ini, "video", "vsync"), "No");
    EXPECT_EQ(ini_find(ini, "video", "; comment"), nullptr);
    EXPECT_EQ(ini_find(ini, "video", "# comment"), nullptr);
    // A semicolon or # starts a comment inside a value when white space stands before it. "value ;
    // comment" is cut to "value", but "value;kept" stays whole.
    EXPECT_EQ(*ini_find(ini, "video", "a"), "value");
    EXPECT_EQ(*ini_find(ini, "video", "b"), "value;kept");
    // The space after the equals sign is enough to make the rest a comment. For d, where the
    // semicolon follows the equals sign directly, it belongs to the value.
    EXPECT_EQ(*ini_find(ini, "video", "c"), "");
    EXPECT_EQ(*ini_find(ini, "video", "d"), ";kept");
    EXPECT_EQ(*ini_find(ini, "video", "e"), "tab");
    // The line is split at its first equals sign.
    EXPECT_EQ(*ini_find(ini, "video", "f"), "x = y");
    EXPECT_EQ(*ini_find(ini, "video", "g"), "second");
    EXPECT_EQ(*ini_find(ini, "video", "h"), "");
    // The nine keys are vsync and a to h. The repeated g counts once with its last value, and the
    // line without an equals sign adds nothing.
    EXPECT_EQ(ini.at("video").size(), 9u);
    // A header without a closing bracket still opens a section, named by the rest of the line.
    EXPECT_EQ(*ini_find(ini, "open header", "k"), "1");
    EXPECT_EQ(ini.count("empty"), 0u);  // a section without keys does not appear
    // An empty header goes back to the section with the empty name, so m stands beside top.
    EXPECT_EQ(*ini_find(ini, "", "m"), "2");
    EXPECT_EQ(ini_find(ini, "VIDEO", "vsync"), nullptr);  // lookups are exact
}

TEST(ParseIni, AByteOrderMarkIsNotPartOfTheFirstLine) {
    const IniData ini = parse_ini("\xEF\xBB\xBF[audio]\nvolume = 55\n");
    ASSERT_NE(ini_find(ini, "audio", "volume"), nullptr);
    EXPECT_EQ(*ini_find(ini, "audio", "volume"), "55");
    // One section means that the mark did not turn into an entry of its own in front of the
    // header.
    EXPECT_EQ(ini.size(), 1u);
    // Through the loader: the first section's values arrive.
    EXPECT_EQ(load_text("\xEF\xBB\xBF[audio]\nvolume = 55\n").volume, 55);
}

TEST(IniGetters, ConvertClampOrLeaveTheValue) {
    const IniData ini = parse_ini(
        "[s]\n"
        "big = 250\nword = loud\nhex = 0x1E5A\noctal = 0100\nneg = -5\nhuge = 99999999999\n"
        "prefix = 12abc\nsign = +7\nempty =\nbad_octal = 09\n"
        "t1 = TRUE\nt2 = yes\nt3 = On\nt4 = 1\nf1 = 2\nf2 = off\n"
        "e1 = Vulkan\ne2 = metal\n");
    struct IntCase {
        const char* key;
        int start, min, max, want;
    };
    // The getter's number syntax follows C: 0x1E5A is 7770, and 0100 is octal 64, which the range
    // then lifts to 320. Reading stops at the first character that does not fit, so 12abc gives 12
    // and 09 gives 0. A number too large for 32 bits ends at the limit and does not wrap. Where
    // there is no number at all, as in "loud" or an empty value, the start value stays.
    const IntCase ints[] = {
        {"big", 100, 0, 200, 200},
        {"word", 100, 0, 200, 100},
        {"hex", 0, 1, 65535, 7770},
        {"octal", 1280, 320, 16384, 320},
        {"neg", 9, -10, 10, -5},
        {"neg", 9, 0, 10, 0},
        {"huge", 0, INT32_MIN, INT32_MAX, INT32_MAX},
        {"prefix", 0, 0, 100, 12},
        {"sign", 0, 0, 100, 7},
        {"empty", 42, 0, 100, 42},
        {"bad_octal", 42, 0, 100, 0},
        {"missing", 42, 0, 100, 42},
    };
    for (const IntCase& c : ints) {
        int v = c.start;
        ini_int(ini, "s", c.key, v, c.min, c.max);
        EXPECT_EQ(v, c.want) << c.key;
    }
    for (const char* key : {"t1", "t2", "t3", "t4"}) {
        bool v = false;
        ini_bool(ini, "s", key, v);
        EXPECT_TRUE(v) << key;
    }
    // The start value is true, so a false result shows that the getter wrote it. A present value
    // outside the accepted words means false, even an empty one or 2; a missing key leaves the
    // variable alone.
    for (const char* key : {"f1", "f2", "empty", "word"}) {
        bool v = true;
        ini_bool(ini, "s", key, v);
        EXPECT_FALSE(v) << key;
    }
    bool untouched = true;
    ini_bool(ini, "s", "missing", untouched);
    EXPECT_TRUE(untouched);
    int renderer = kRendererOpenGl;
    // A word that is not among the names leaves the old choice in place.
    ini_enum(ini, "s", "e2", renderer, renderer_names());
    EXPECT_EQ(renderer, kRendererOpenGl);
    ini_enum(ini, "s", "e1", renderer, renderer_names());
    EXPECT_EQ(renderer, kRendererVulkan);
    std::string text = "keep";
    ini_string(ini, "s", "missing", text);
    EXPECT_EQ(text, "keep");
    // Unlike a missing key, a key with an empty value does replace the text.
    ini_string(ini, "s", "empty", text);
    EXPECT_EQ(text, "");
}

TEST(SettingsLoad, MissingFileChangesNothing) {
    kit::TempDir dir;
    Settings s;
    s.volume = 7;
    std::string error;
    EXPECT_FALSE(s.load(dir / "absent.ini", &error));
    EXPECT_FALSE(error.empty());
    // Comparing with a record that differs in the volume alone shows that a failed load neither
    // changes a field nor resets the earlier value to its default.
    Settings want;
    want.volume = 7;
    EXPECT_EQ(s, want);
}

TEST(SettingsLoad, ValuesAreClampedAndBadOnesIgnored) {
    const Settings s = load_text(
        "[VIDEO]\nVSync = No\nrenderer = Vulkan\nwindow_width = 0100\nlook = 1\n"
        "interpolate = true\nhud = sideways\ndraw_distance = 5\n"
        "[audio]\nvolume = loud\nlatency_ms = 500\n"
        "[network]\nport = 0x1E5A\ncabinet = 9\n"
        "[outputs]\nmode = NETWORK\nport = 0\n");
    EXPECT_FALSE(s.video.vsync);
    EXPECT_EQ(s.video.renderer, kRendererVulkan);
    // 0100 is read as octal 64 and then raised to the minimum width of 320.
    EXPECT_EQ(s.video.window_width, 320);
    // A look of 1 is turned into 0, while 2 is kept, as the last line of this test shows.
    EXPECT_EQ(s.video.look, 0);
    // The file asks for interpolation, but this key is not taken from it.
    EXPECT_FALSE(s.video.interpolate);
    EXPECT_EQ(s.video.hud, kHudEdges);
    EXPECT_EQ(s.video.draw_distance, 25);
    EXPECT_EQ(s.volume, 100);
    EXPECT_EQ(s.latency_ms, 400);
    EXPECT_EQ(s.network.port, 7770);
    EXPECT_EQ(s.network.cabinet, 4);
    EXPECT_EQ(s.outputs.mode, kOutputsNetwork);
    EXPECT_EQ(s.outputs.port, 1);

    EXPECT_EQ(load_text("[video]\nrenderer = metal\nlook = 2\n").video.renderer, kRendererOpenGl);
    EXPECT_EQ(load_text("[video]\nlook = 2\n").video.look, 2);
}

TEST(SettingsLoad, VersionsAndRomPaths) {
    // After the text come the expected version, the versions of two of the games, the folder and
    // the active rom path. The third game's version is the same in all cases and is checked in the
    // loop.
    struct Case {
        const char* text;
        const char* version;
        const char* version_brava;
        const char* version_tundel;
        const char* rom_folder;
        const char* rom;
    };
    // An accepted version also becomes that of its game, but a key such as version_tundel
    // overrides it. An unknown version falls back within its own game: tundel-1.0 becomes
    // tundel-2.4 and 4.4 becomes 4.5. The folder comes from rom_folder if given, else from the
    // folder part of an older rom path, where a bare file name means "."; an empty rom_folder
    // means "roms". The zip name then follows from the game, so /old/set.zip ends as
    // /old/veltobrava.zip.
    const Case cases[] = {
        {"[game]\nversion = tundel-2.5\n", "tundel-2.5", "4.5", "tundel-2.5", "roms",
         "roms/veltotundel.zip"},
        {"[game]\nversion = tundel-2.5\nversion_tundel = tundel-2.4\n", "tundel-2.4", "4.5",
         "tundel-2.4", "roms", "roms/veltotundel.zip"},
        {"[game]\nversion = tundel-1.0\n", "tundel-2.4", "4.5", "tundel-2.4", "roms",
         "roms/veltotundel.zip"},
        {"[game]\nversion = 4.4\n", "4.5", "4.5", "tundel-2.4", "roms", "roms/veltobrava.zip"},
        {"[game]\nversion = krayle-1.0\n", "krayle-1.63", "4.5", "tundel-2.4", "roms",
         "roms/kraylerom.zip"},
        {"[game]\nrom_brava = D:\\arcade\\brava.zip\n", "4.5", "4.5", "tundel-2.4", "D:\\arcade",
         "D:\\arcade/veltobrava.zip"},
        {"[game]\nrom = /old/set.zip\nrom_folder = /new\n", "4.5", "4.5", "tundel-2.4", "/new",
         "/new/veltobrava.zip"},
        {"[game]\nrom = /old/set.zip\n", "4.5", "4.5", "tundel-2.4", "/old", "/old/veltobrava.zip"},
        {"[game]\nrom_krayle = krayle.zip\nversion = krayle-1.63\n", "krayle-1.63", "4.5",
         "tundel-2.4", ".", "./kraylerom.zip"},
        {"[game]\nrom_folder =\n", "4.5", "4.5", "tundel-2.4", "roms", "roms/veltobrava.zip"},
    };
    for (const Case& c : cases) {
        const Settings s = load_text(c.text);
        EXPECT_EQ(s.version, c.version) << c.text;
        EXPECT_EQ(s.version_brava, c.version_brava) << c.text;
        EXPECT_EQ(s.version_tundel, c.version_tundel) << c.text;
        EXPECT_EQ(s.version_krayle, "krayle-1.63") << c.text;
        EXPECT_EQ(s.rom_folder, c.rom_folder) << c.text;
        EXPECT_EQ(s.rom, c.rom) << c.text;
    }
}

TEST(SettingsLoad, FoldsOfOlderFiles) {
    // The old overall strength and device gain go into the per-game strengths.
    Settings s = load_text("[ffb]\nstrength = 50\nstrength_tundel = 300\nstrength_krayle = 7\n");
    // 300 at an overall strength of 50 percent is 150. The game without a key starts from 100 and
    // ends at 50, and 7 becomes 3.5, cut to 3.
    EXPECT_EQ(s.ffb.strength_tundel, 150);
    EXPECT_EQ(s.ffb.strength_brava, 50);
    EXPECT_EQ(s.ffb.strength_krayle, 3);  // truncated
    // The overall values go back to 100 once they are folded in, so that saving and loading again
    // does not scale the games a second time.
    EXPECT_EQ(s.ffb.strength, 100);
    EXPECT_EQ(s.ffb.device_gain, 100);
    s = load_text("[ffb]\nstrength = 200\ndevice_gain = 90\nstrength_brava = 300\n");
    EXPECT_EQ(s.ffb.strength_brava, 300);  // 540 clamped
    // 200 percent times 90 percent is 180 percent, applied to the default of 100.
    EXPECT_EQ(s.ffb.strength_tundel, 180);

    // One rubber band for the first two games, then per-game keys win.
    s = load_text("[game]\nrubberband = 40\nrubberband_tundel = 60\n");
    EXPECT_EQ(s.rubberband, 40);
    EXPECT_EQ(s.rubberband_brava, 40);
    EXPECT_EQ(s.rubberband_tundel, 60);
    // The third game keeps its default, as the shared value does not reach it.
    EXPECT_EQ(s.rubberband_krayle, 100);

    // The old wrong DIP default is mended and reaches the first game's word.
    s = load_text("[dip]\nswitches = 0xF9FE\n");
    EXPECT_EQ(s.switches, 0xF9BF);
    EXPECT_EQ(s.switches_brava, 0xF9BF);
    s = load_text("[dip]\nswitches = 0x1234\nswitches_brava = 70000\nswitches_krayle = 5\n");
    // Other values of the shared word are kept as they are. Here switches_brava has its own key,
    // which is limited to 16 bits: 70000 becomes 0xFFFF.
    EXPECT_EQ(s.switches, 0x1234);
    EXPECT_EQ(s.switches_brava, 0xFFFF);
    EXPECT_EQ(s.switches_krayle, 5);
    EXPECT_EQ(s.switches_tundel, 0xF9EC);
}

TEST(SettingsLoad, BindingsAndThePauseButtonOfOlderFiles) {
    Settings s = load_text(
        "[digital]\ncoin1 =\nstart = SPACE\nbogus = X\n"
        "[gamepad]\npause =\nradio = Wheel | 3\n"
        "[analog]\nsteer_axis = Wheel | X inverted\naccel_axis = nonsense\n");
    // An empty binding in the file is kept as "not bound" and does not bring the default back.
    EXPECT_EQ(s.controls.keys.at("coin1"), "");
    EXPECT_EQ(s.controls.keys.at("start"), "SPACE");
    EXPECT_EQ(s.controls.keys.count("bogus"), 0u);
    // Without menu actions in the section the file counts as an older one, and its empty pause
    // binding is replaced by the default.
    EXPECT_EQ(s.controls.pads.at("pause"), "XInput | 11");
    EXPECT_EQ(s.controls.pads.at("radio"), "Wheel | 3");
    // The axis name is stored in lower case, and the word after it sets the inverted flag.
    EXPECT_EQ(s.controls.steer_axis, (AxisBinding{"Wheel", "x", true, false}));
    EXPECT_FALSE(s.controls.accel_axis.bound());
    // With the menu actions in the file, an empty pause binding is the user's own.
    s = load_text("[gamepad]\npause =\nmenu_accept = XInput | 1\n");
    EXPECT_EQ(s.controls.pads.at("pause"), "");
}

TEST(SettingsLoad, Adjustments) {
    Settings s = load_text(
        "[adjustments_tundel]\nadj_25 = 3\nadj_26 = 4\nadj_28 = 8\nadj_29 = 1\nadj_5 = x\n"
        "[adjustments_brava]\nadj_0 = 5\nadj_3 = -7\nadj_47 = 2000000\nadj_48 = 1\n"
        "[adjustments_krayle]\nadj_0 = 9\nadj_1 = -7\nadj_47 = -2000000\n");
    // Files before schema 2 numbered 26, 27 and 29 one lower.
    const std::map<int, int> tundel = {{5, 0}, {26, 3}, {27, 4}, {29, 8}};
    EXPECT_EQ(s.adjustments_tundel, tundel);
    // Numbers run up to 47 here, so adj_48 is dropped. Values are held between 0 and 1000000,
    // which turns -7 into 0.
    const std::map<int, int> brava = {{0, 5}, {3, 0}, {47, 1000000}};
    EXPECT_EQ(s.adjustments_brava, brava);
    // This game has no adjustment 0, and its values may be negative down to -1000000.
    const std::map<int, int> krayle = {{1, -7}, {47, -1000000}};
    EXPECT_EQ(s.adjustments_krayle, krayle);

    s = load_text("[adjustments_tundel]\nschema = 2\nadj_25 = 3\n");
    // With schema 2 in the section the numbers are already the current ones, and 25 stays 25.
    EXPECT_EQ(s.adjustments_tundel, (std::map<int, int>{{25, 3}}));
}
