// The splash picture, the desktop shortcut, the stall watcher's pass decision and the
// vertical-blank wait where the system offers none.

#include "core/diagnostics.h"

#include "board/video/board_video.h"
#include "platform/platform.h"
#include "tests/kit/common/temp_dir.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>

namespace {

// ---------------------------------------------------------------------------------------------
// Splash

platform::WindowDesc window_desc(int width, int height) {
    platform::WindowDesc d;
    d.title = "game";
    d.x = d.y = 100;
    d.width = width;
    d.height = height;
    return d;
}

// Swaps blue and red, because the splash delivers BGRA and the PNG encoder is given RGBA. The loop
// tests i + 3 against the size, so an incomplete last pixel is never read and stays 0.
std::vector<std::uint8_t> rgba_of(const std::vector<std::uint8_t>& bgra) {
    std::vector<std::uint8_t> out(bgra.size());
    for (std::size_t i = 0; i + 3 < bgra.size(); i += 4) {
        out[i] = bgra[i + 2];
        out[i + 1] = bgra[i + 1];
        out[i + 2] = bgra[i];
        out[i + 3] = bgra[i + 3];
    }
    return out;
}

/// Rows and columns that hold pure white (text) pixels.
struct WhiteExtent {
    // The start values lie outside any picture, so the first white pixel replaces all four.
    // Without one, bottom stays below top and right below left.
    int top = 1 << 30, bottom = -1, left = 1 << 30, right = -1;
};
WhiteExtent white_extent(const std::vector<std::uint8_t>& bgra, int w, int h) {
    WhiteExtent e;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const std::uint8_t* p = &bgra[(std::size_t(y) * w + x) * 4];
            // Only exact white counts; the softened edge pixels of letters are left out, so an
            // extent can be slightly smaller than the drawn text.
            if (p[0] == 255 && p[1] == 255 && p[2] == 255) {
                e.top = std::min(e.top, y);
                e.bottom = std::max(e.bottom, y);
                e.left = std::min(e.left, x);
                e.right = std::max(e.right, x);
            }
        }
    return e;
}

TEST(Splash, TwoLinesOverTheFirstGamesPictureMatchTheGoldenPicture) {
    platform::NullWindow game(window_desc(640, 480));
    show_splash(&game, "LOADING ...\nSECOND LINE", false, false);
    std::vector<std::uint8_t> bgra;
    int w = 0, h = 0;
    ASSERT_TRUE(splash_pixels(&bgra, &w, &h));
    ASSERT_EQ(w, 640);
    ASSERT_EQ(h, 480);
    close_splash();
    // 18-pixel text: the first line's box is rows 399-435, the second's 426-462.
    const WhiteExtent e = white_extent(bgra, w, h);
    EXPECT_GE(e.top, 399);
    EXPECT_LE(e.bottom, 462);
    // The two boxes share rows 426 to 435, so a pixel in the second box alone would not prove a
    // second line. One below row 440 does.
    EXPECT_GT(e.bottom, 440);  // the second line reaches below the first box
    // The shadow: one pixel down and right of a white pixel that has none beside it is dark.
    bool shadow = false;
    for (int y = e.top; y <= e.bottom && !shadow; ++y)
        for (int x = e.left; x <= e.right; ++x) {
            const std::uint8_t* p = &bgra[(std::size_t(y) * w + x) * 4];
            const std::uint8_t* q = &bgra[(std::size_t(y + 1) * w + x + 1) * 4];
            if (p[0] == 255 && p[1] == 255 && p[2] == 255 && q[0] < 40 && q[1] < 40 && q[2] < 40) {
                shadow = true;
                break;
            }
        }
    EXPECT_TRUE(shadow);
    // Red stays red: the picture is scaled 2:1 here, so a source pixel shows unchanged.
    const SplashPicture source = splash_background(0);
    bool red_seen = false;
    // Source rows below 190 land on rows up to 378 of the splash, above the text box that begins
    // at 399, so neither letters nor shadow can cover the pixel that is compared.
    for (int y = 0; y < 190 && !red_seen; ++y)
        for (int x = 0; x < source.width; ++x) {
            const std::uint8_t* s = &source.bgra[(std::size_t(y) * source.width + x) * 4];
            // The bytes are blue, green, red, alpha, so this looks for a strong red. Such a pixel
            // shows a swap of red and blue at once, which a grey one would hide.
            if (s[2] > 200 && s[1] < 60 && s[0] < 60) {
                const std::uint8_t* d = &bgra[(std::size_t(2 * y) * w + 2 * x) * 4];
                EXPECT_EQ(d[2], s[2]);
                EXPECT_EQ(d[0], s[0]);
                red_seen = true;
                break;
            }
        }
    EXPECT_TRUE(red_seen);
    std::vector<std::uint8_t> png;
    ASSERT_TRUE(encode_png(w, h, rgba_of(bgra).data(), &png));
    const std::string golden =
        std::string(std::getenv("ZARN_TEST_DATA")) + "/core/splash_two_lines.png";
    // In update mode the new picture is stored and the test ends before the comparison, so such a
    // run says nothing about a difference.
    if (std::getenv("ZARN_UPDATE_GOLDEN")) {
        kit::write_text(golden, std::string(png.begin(), png.end()));
        return;
    }
    const std::string expected = kit::read_text(golden);
    // The encoded files are compared, not the pixels, so a change in the PNG encoder's output also
    // counts as a difference even when the picture is the same.
    if (expected != std::string(png.begin(), png.end())) {
        const std::string out = std::string(std::getenv("ZARN_TEST_OUT")) + "/actual_splash.png";
        kit::write_text(out, std::string(png.begin(), png.end()));
        ADD_FAILURE() << "the splash differs from " << golden << "; it is written to " << out;
    }
}

TEST(Splash, ThePictureCoversTheClientAndTheOverflowIsCutEvenly) {
    // Rows (and columns) numbered by their value; 4 x 4.
    SplashPicture p;
    p.width = p.height = 4;
    // Blue holds ten times the row and the other two colours ten times the column, so the first
    // output pixel tells which source pixel it came from.
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x)
            for (int k = 0; k < 4; ++k)
                p.bgra.push_back(k == 3   ? 255
                                 : k == 0 ? std::uint8_t(10 * y)
                                          : std::uint8_t(10 * x));
    // For a client of 8 x 2 the visible part of the 4 x 4 picture is 4 wide and 4 * 2 / 8 = 1
    // high. Of the 3 rows left over, int(3 / 2) = 1 is cut above, so the first pixel comes from
    // row 1 and its blue is 10. The 2 x 8 client does the same with columns.
    struct Case {
        int cw, ch;
        int row0, col0;  ///< the source pixel under the client's first pixel
    } cases[] = {
        {8, 2, 1, 0},  // wider: full width, height int(4 / 4) = 1 from row 1
        {2, 8, 0, 1},  // narrower: full height, width 1 from column 1
        {4, 4, 0, 0},  // the same aspect
    };
    for (const Case& c : cases) {
        const std::vector<std::uint8_t> out = paint_splash(p, "", c.cw, c.ch);
        EXPECT_EQ(out[0], 10 * c.row0) << c.cw << "x" << c.ch;
        EXPECT_EQ(out[1], 10 * c.col0) << c.cw << "x" << c.ch;
        EXPECT_EQ(out[3], 255);
    }
    // No picture, or a client side of 0: black (or nothing).
    const std::vector<std::uint8_t> black = paint_splash(SplashPicture{}, "", 4, 4);
    EXPECT_EQ(black[0] + black[1] + black[2], 0);
    EXPECT_TRUE(paint_splash(p, "", 0, 4).empty());
}

TEST(Splash, ALineWiderThanNinetyPercentShrinksTheText) {
    const std::vector<std::uint8_t> narrow = paint_splash(SplashPicture{}, "WWWW", 640, 480);
    const WhiteExtent n = white_extent(narrow, 640, 480);
    const std::vector<std::uint8_t> out =
        paint_splash(SplashPicture{}, std::string(40, 'W'), 640, 480);
    const WhiteExtent e = white_extent(out, 640, 480);
    // 576 is 90 percent of 640. The lower bound of 480 makes sure that the text shrinks only about
    // as far as it must.
    EXPECT_LE(e.right - e.left + 1, 576);
    EXPECT_GT(e.right - e.left + 1, 480);
    EXPECT_LT(e.bottom - e.top, n.bottom - n.top);  // smaller letters
    // Never below 10 pixels: a very long line stays wider than the limit.
    const std::vector<std::uint8_t> longest =
        paint_splash(SplashPicture{}, std::string(60, 'W'), 640, 480);
    const WhiteExtent l = white_extent(longest, 640, 480);
    // Sixty letters would need a size below the smallest one allowed, so the line is left too wide
    // instead of becoming unreadable.
    EXPECT_GT(l.right - l.left + 1, 576);
    EXPECT_GE(l.bottom - l.top + 1, 7);
}

// A long sentence breaks at its blanks into lines that fit, in the letters' own size: the same
// picture as the text broken by hand.
TEST(Splash, ALongSentenceWrapsAtItsBlanks) {
    const std::string words =
        "Making the recompiled program of this version: the recompiler runs the game's "
        "frames and the compiler builds the module, which takes a while on the first start";
    const std::vector<std::uint8_t> wrapped = paint_splash(SplashPicture{}, words, 640, 480);
    std::string by_hand = words;
    int lines = 0;
    // Each round settles one line that begins at `at`. The text is changed in place, one blank for
    // one line break, so its length and all later positions stay valid.
    for (std::size_t at = 0; at < by_hand.size();) {
        // The widest run of words that fits 90 percent of the width, as the wrap chooses it.
        std::size_t end = at, next = at;
        // `end` is the last break that still fits and `next` the start of the word to try after
        // it, so the line grows word by word until one is too wide.
        while (next != std::string::npos) {
            const std::size_t blank = by_hand.find(' ', next);
            const std::string trial =
                by_hand.substr(at, (blank == std::string::npos ? by_hand.size() : blank) - at);
            // 480 / 28 is 17 in whole numbers, so the lower limit of 18 decides the size here. It
            // has to be the size the splash uses, or the measured breaks would differ from the
            // painted ones.
            auto font = platform::BoldFont::open(std::max(480 / 28, 18));
            // The first word of a line is accepted even when it is too wide by itself; otherwise
            // `end` would stay at `at` and no progress would be made.
            if (end != at && font->text_width(trial) > 576) break;
            end = blank == std::string::npos ? by_hand.size() : blank;
            next = blank == std::string::npos ? std::string::npos : blank + 1;
        }
        ++lines;
        if (end >= by_hand.size()) break;
        by_hand[end] = '\n';
        at = end + 1;
    }
    // With a single line both texts would be equal and the comparison below would prove nothing
    // about wrapping.
    EXPECT_GE(lines, 2);
    EXPECT_EQ(wrapped, paint_splash(SplashPicture{}, by_hand, 640, 480));
    // The letters keep their size: as tall as a short line's.
    const WhiteExtent a = white_extent(paint_splash(SplashPicture{}, "WWWW", 640, 480), 640, 480);
    const WhiteExtent b = white_extent(paint_splash(SplashPicture{}, "W\nW", 640, 480), 640, 480);
    EXPECT_GT(b.bottom - b.top, a.bottom - a.top);
}

TEST(Splash, TheSameTextTwiceRepaintsOnceAndAnotherGameGetsItsPicture) {
    platform::NullWindow game(window_desc(320, 240));
    show_splash(&game, "A", true, false);
    // Only differences from this count are checked, since opening the splash has already painted
    // and the number is not known to start at 0.
    const int paints = splash_paint_count();
    set_splash_text("A");
    EXPECT_EQ(splash_paint_count(), paints);
    set_splash_text("B");
    EXPECT_EQ(splash_paint_count(), paints + 1);
    std::vector<std::uint8_t> tundel, krayle;
    int w = 0, h = 0;
    ASSERT_TRUE(splash_pixels(&tundel, &w, &h));
    // The splash is still open and the text is the same "B", so a difference between the two
    // buffers can only come from the other game's picture.
    show_splash(&game, "B", false, true);
    ASSERT_TRUE(splash_pixels(&krayle, &w, &h));
    EXPECT_NE(tundel, krayle);
    close_splash();
    EXPECT_FALSE(splash_open());
}

// Under a display: the splash lies over the game window and the game window keeps the keyboard.
TEST(SplashOnAWindow, TheGameWindowKeepsTheFocus) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display";
    std::string error;
    std::unique_ptr<platform::Window> game = platform::create_window(window_desc(640, 480), &error);
    ASSERT_TRUE(game) << error;
    game->show();
    game->raise();
    // Empties the message queue about once a millisecond. The focus is granted by messages from
    // the display, so it has to be given time and the queue has to be read before has_focus() is
    // asked.
    auto pump = [&](int ms) {
        for (int i = 0; i < ms; ++i) {
            platform::WindowMessage m;
            while (game->poll_message(&m)) {
            }
            SDL_Delay(1);
        }
    };
    pump(200);
    show_splash(game.get(), "LOADING ...", false, false);
    pump(300);
    EXPECT_TRUE(splash_open());
    // Both opening the splash and changing its text could take the keyboard away, so the focus is
    // checked after each.
    EXPECT_TRUE(game->has_focus());
    set_splash_text("SECOND");
    pump(100);
    EXPECT_TRUE(game->has_focus());
    close_splash();
}

// ---------------------------------------------------------------------------------------------
// Desktop shortcut

class Shortcut : public ::testing::Test {
protected:
    // HOME points into the temporary folder, so links land there and not on the real desktop. With
    // XDG_CONFIG_HOME unset, the user-dirs file is looked for below that HOME too.
    void SetUp() override {
        old_home_ = std::getenv("HOME") ? std::getenv("HOME") : "";
        setenv("HOME", home.path().c_str(), 1);
        unsetenv("XDG_CONFIG_HOME");
        std::filesystem::create_directories(home / "Desktop");
        // The blank, the dollar sign and the percent sign each need their own treatment in the
        // Exec line of a link: quotes, a backslash and a doubling.
        program = home / "my $dir %x";
        std::filesystem::create_directories(program);
        platform::set_program_folder(program);
    }
    void TearDown() override {
        platform::set_program_folder("");
        setenv("HOME", old_home_.c_str(), 1);
    }
    void make_starter(const std::string& name) {
        kit::write_text(program + "/" + name, "#!/bin/sh\n");
        // The executable bit matters: a file of the right name without it is not accepted as a
        // starter.
        chmod((program + "/" + name).c_str(), 0755);
    }
    std::string link(const std::string& title) const {
        return kit::read_text(home / ("Desktop/" + title + ".desktop"));
    }

    kit::TempDir home;
    std::string program;

private:
    std::string old_home_;
};

TEST_F(Shortcut, TheStarterBesideTheHostIsQuotedAndEscaped) {
    make_starter("velto-tundel");
    kit::write_text(program + "/velto-tundel.png", "png");
    ASSERT_TRUE(create_desktop_shortcut("Velto Tundel", 2));
    const std::string p = program;
    // In the file the dollar sign has two backslashes before it: the quoted argument needs one,
    // and the string value of the entry doubles it. Path and Icon are no command lines, so they
    // carry the folder's name unchanged.
    EXPECT_EQ(link("Velto Tundel"),
              "[Desktop Entry]\nType=Application\nName=Velto Tundel\n"
              "Comment=Velto Tundel\nExec=\"" +
                  home.path() + "/my \\\\$dir %%x/velto-tundel\"\nPath=" + p + "\nIcon=" + p +
                  "/velto-tundel.png\nTerminal=false\n");
    struct stat st;
    ASSERT_EQ(stat((home / "Desktop/Velto Tundel.desktop").c_str(), &st), 0);
    // The link itself must be executable too, not only the starter it points to.
    EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST_F(Shortcut, WithoutItsStarterTheLinkStartsTheHostItselfAndIsReplaced) {
    // The name is right but the file cannot be run, so the link has to fall back on the host's own
    // path.
    kit::write_text(program + "/krayle", "not executable");
    ASSERT_TRUE(create_desktop_shortcut("Krayle", 3));
    const std::string self = platform::executable_path();
    const std::string text = link("Krayle");
    EXPECT_NE(text.find("\nExec=\"" + self + "\"\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("Icon="), std::string::npos);
    // This overwrites the same file and makes it executable. The second call must replace the
    // existing link, not keep it or fail because of it.
    make_starter("krayle");
    ASSERT_TRUE(create_desktop_shortcut("Krayle", 3));
    EXPECT_NE(link("Krayle").find("my \\\\$dir %%x/krayle\"\n"), std::string::npos);
    // Without an app id the starter is not looked for.
    make_starter("zarn-launcher");
    ASSERT_TRUE(create_desktop_shortcut("Zarn Launcher", 0));
    EXPECT_NE(link("Zarn Launcher").find("\nExec=\"" + self + "\"\n"), std::string::npos);
}

TEST_F(Shortcut, ALineBreakOrAMissingDesktopWritesNothing) {
    // A line break in the title would begin a new line in the link file, and the rest of the title
    // would be read as an entry of its own.
    EXPECT_FALSE(create_desktop_shortcut("Bad\nName", 1));
    EXPECT_TRUE(std::filesystem::is_empty(home / "Desktop"));
    // The folder can be removed like this only because it is empty, which the check before has
    // just shown.
    std::filesystem::remove(home / "Desktop");
    EXPECT_FALSE(create_desktop_shortcut("Velto Brava", 1));
}

TEST_F(Shortcut, TheDesktopComesFromTheUserDirsFile) {
    struct Case {
        std::string line;
        std::string folder;  ///< relative to HOME
    } cases[] = {
        {"XDG_DESKTOP_DIR=\"$HOME/Work Desk\"\n", "Work Desk"},
        {"# XDG_DESKTOP_DIR=\"$HOME/No\"\nXDG_DESKTOP_DIR=\"$HOME/Yes\"\n", "Yes"},
        {"XDG_DESKTOP_DIR=$HOME/unquoted\n", "Desktop"},
        {"XDG_DESKTOP_DIR=\"$(touch pwned)\"\n", "Desktop"},  // never run, not absolute
    };
    for (const Case& c : cases) {
        // Every round overwrites the one user-dirs file and creates the expected folder before
        // asking. A line that is commented out, unquoted or not a path is passed over, and without
        // a usable one the answer is Desktop below HOME.
        std::filesystem::create_directories(home / ".config");
        kit::write_text(home / ".config/user-dirs.dirs", c.line);
        std::filesystem::create_directories(home / c.folder);
        std::string path;
        ASSERT_TRUE(platform::known_folder(platform::KnownFolder::desktop, &path)) << c.line;
        EXPECT_EQ(path, home / c.folder) << c.line;
    }
    EXPECT_FALSE(std::filesystem::exists(home / "pwned"));
    // XDG_CONFIG_HOME moves the file.
    std::filesystem::create_directories(home / "cfg");
    std::filesystem::create_directories(home / "Other");
    kit::write_text(home / "cfg/user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/Other\"\n");
    // The file below .config is still there from the last case, so the answer "Other" shows that
    // the variable's folder is read in its place.
    setenv("XDG_CONFIG_HOME", (home / "cfg").c_str(), 1);
    std::string path;
    ASSERT_TRUE(platform::known_folder(platform::KnownFolder::desktop, &path));
    EXPECT_EQ(path, home / "Other");
    unsetenv("XDG_CONFIG_HOME");
}

// ---------------------------------------------------------------------------------------------
// Stall watcher's decision, vertical blank

TEST(StallPass, SamplesFromTwentySixAndAHalfMsNineApartAtMostSixUntilANewTick) {
    // One object goes through all the steps, so their order counts: it remembers the last sample,
    // the number taken and the tick they belong to.
    StallPass pass;
    struct Step {
        double now, tick;
        std::uint32_t presents, from;
        bool sample;
    } steps[] = {
        {1026.4, 1000, 0, 0, false},                                   // 28 - 1.5 not reached
        {1026.5, 1000, 0, 0, true},      {1035.4, 1000, 0, 0, false},  // under 9 ms apart
        {1035.5, 1000, 0, 0, true},      {1044.5, 1000, 0, 0, true},
        {1053.5, 1000, 0, 0, true},      {1062.5, 1000, 0, 0, true},
        {1071.5, 1000, 0, 0, true},      {1080.5, 1000, 0, 0, false},  // six taken
        {1200.0, 1000, 0, 0, false},     {2026.5, 2000, 0, 0, true},   // a new tick restarts
        {3000.0, 0, 0, 0, false},                                      // no tick yet
        {4026.5, 4000, 499, 500, false},                               // before STALLFROM
        {4026.5, 4000, 500, 500, true},
    };
    for (const Step& s : steps) {
        // With an interval of 28, sampling may begin 26.5 after the tick, so at 1026.5. At 1035.4
        // only 8.9 have passed since then, at 1035.5 the full 9. The sixth sample is at 1071.5, so
        // 1080.5 is refused although it is 9 later.
        const bool sample = pass.decide(s.now, s.tick, 28, s.presents, s.from);
        EXPECT_EQ(sample, s.sample) << s.now;
        // Only a sample really taken is reported back; a refused step neither counts towards the
        // six nor moves the time the next 9 are measured from.
        if (sample) pass.sampled(s.now);
    }
}

TEST(StallPass, ThreadAtListsEmptyItemsAsZero) {
    // The empty item keeps its place as a 0, so the positions of the numbers after it do not
    // shift.
    EXPECT_EQ(threadat_frames("5,,7"), (std::vector<int>{5, 0, 7}));
    EXPECT_EQ(threadat_frames("100,200"), (std::vector<int>{100, 200}));
    EXPECT_TRUE(threadat_frames("").empty());
    EXPECT_TRUE(threadat_frames(nullptr).empty());
}

TEST(Vblank, NoWaitIsToBeHadAndTheLoggerWritesNoFile) {
    kit::TempDir dir;
    EXPECT_FALSE(start_vblank_log());
    // Stopping and writing come after a start that failed, so both have to cope with a log that
    // never ran.
    stop_vblank_log();
    write_vblank_times(dir / "p.csv.vblank");
    EXPECT_FALSE(std::filesystem::exists(dir / "p.csv.vblank"));
    // The logger's failed start does not count as a try; only the first wait_vblank() sets the
    // flag. This check therefore has to stand before it.
    EXPECT_FALSE(vblank_wait_state().tried);
    EXPECT_FALSE(wait_vblank());
    EXPECT_TRUE(vblank_wait_state().tried);
    EXPECT_FALSE(vblank_wait_state().ready);
    // A second wait after the failed try has to give the same answer.
    EXPECT_FALSE(wait_vblank());
}

TEST(Environment, TheSeamStandsForTheEnvironment) {
    setenv("ZARN_SEAM_PROBE", "real", 1);
    EXPECT_STREQ(diagnostics_getenv("ZARN_SEAM_PROBE"), "real");
    set_diagnostics_environment({{"STALLFROM", "500"}});
    // The given list replaces the environment and does not add to it: a variable that is really
    // set reads as null while the list is in force.
    EXPECT_EQ(diagnostics_getenv("ZARN_SEAM_PROBE"), nullptr);
    EXPECT_STREQ(diagnostics_getenv("STALLFROM"), "500");
    // An empty list brings the real environment back. Leaving the replacement in place would hide
    // the real variables from later tests in the same process.
    set_diagnostics_environment({});
    EXPECT_STREQ(diagnostics_getenv("ZARN_SEAM_PROBE"), "real");
    unsetenv("ZARN_SEAM_PROBE");
}

}  // namespace
