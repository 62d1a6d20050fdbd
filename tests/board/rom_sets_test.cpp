// ROM sets: loading, the byte-lane layout, clone sets and the messages of a refused set.

#include "board/rom_set_private.h"
#include "board/zarn_unit.h"
#include "tests/kit/common/temp_dir.h"
#include "tests/kit/romset/romset_writer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>

namespace {

std::string hex8(std::uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "%08X", v);
    return text;
}

class RomSets : public ::testing::Test {
protected:
    void SetUp() override { clear_installed_rom_rows(); }
    void TearDown() override { clear_installed_rom_rows(); }

    static kit::RomSetLayout layout(const std::string& version) {
        kit::RomSetLayout s;
        s.version = version;
        s.program = {0x11223344, 0xAABBCCDD, 0x01020304};
        return s;
    }

    /// Writes the set with `edit` applied to its files after its rows were taken.
    std::string write(const std::string& name, const kit::RomSetLayout& s,
                      const std::function<void(std::vector<kit::RomFile>&)>& edit = {}) {
        auto files = kit::make_rom_files(s);
        kit::install_rows(kit::rows_for(s.version, files));
        if (edit) edit(files);
        std::string path = dir / name, error;
        EXPECT_TRUE(kit::write_zip(path, files, &error)) << error;
        return path;
    }

    std::string load_error(const std::string& path, const std::string& version) {
        ZarnUnit board;
        std::string error;
        EXPECT_FALSE(board.load_roms(path, version, &error));
        return error;
    }

    kit::TempDir dir;
};

TEST_F(RomSets, LoadsProgramDataAndSoundIntoTheirLanes) {
    ZarnUnit board;
    std::string error;
    ASSERT_TRUE(board.load_roms(write("veltobrava.zip", layout("4.5")), "4.5", &error)) << error;
    EXPECT_EQ(board.rom[0], 0x11223344u);
    EXPECT_EQ(board.rom[2], 0x01020304u);
    EXPECT_EQ(board.rom[3], 0xFFFFFFFFu);  // lane ROM bytes past the program
    // First game: data groups of 0x200000 bytes after the program's; u14..u17 are group 0.
    EXPECT_EQ(board.rom[0x80000 + 1], 0x1211100Fu);      // byte 1 of u14..u17 = 14+1 .. 17+1
    EXPECT_EQ(board.rom[0x100000] & 0xFF, 18u);          // u18 leads group 1
    EXPECT_EQ(board.rom[0x80000 + 0x100], 0xFFFFFFFFu);  // beyond the small data ROMs
    // Sound ROM u(2+k): its bytes in the low bytes of bank k's 16-bit words.
    EXPECT_EQ(board.sound_rom[0x200000], 0x43);  // u2 starts with the boot page
    EXPECT_EQ(board.sound_rom[0x200001], 0xFF);
    EXPECT_EQ(board.sound_rom[0x200002], 0x43 ^ 1);
    EXPECT_EQ(board.sound_rom[7 * 0x200000], 0x49);
    EXPECT_EQ(board.adc_shift, 24);
    EXPECT_TRUE(board.sound_board);
    EXPECT_FALSE(board.is_tundel || board.is_krayle);
}

TEST_F(RomSets, LaterGamesUseLargerGroupsAndTheOtherAdcShift) {
    ZarnUnit board;
    std::string error;
    ASSERT_TRUE(
        board.load_roms(write("kraylerom.zip", layout("krayle-1.63")), "krayle-1.63", &error))
        << error;
    EXPECT_TRUE(board.is_krayle);
    EXPECT_EQ(board.adc_shift, 16);
    EXPECT_EQ(board.rom[0x100000] & 0xFF, 14u);
    EXPECT_EQ(board.rom[0x200000] & 0xFF, 18u);
    EXPECT_EQ(board.rom[0x300000] & 0xFF, 22u);
}

TEST_F(RomSets, MergedSetTakesTheVersionFolderAndTheTopLevelData) {
    auto s = layout("4.4");
    s.program_in_folder = true;
    ZarnUnit board;
    std::string error;
    ASSERT_TRUE(board.load_roms(write("veltobrava.zip", s), "4.4", &error)) << error;
    EXPECT_EQ(board.rom[1], 0xAABBCCDDu);
    EXPECT_EQ(board.version, "4.4");
}

TEST_F(RomSets, CloneOpensItsParentFromTheSameFolder) {
    write("veltobrava.zip", layout("4.5"));
    auto clone = layout("4.4");
    clone.program = {0xCAFEF00D};
    clone.clone = true;
    clone.program_in_folder = true;
    std::string path = write("clone44.zip", clone);

    ZarnUnit board;
    std::string error;
    ASSERT_TRUE(board.load_roms(path, "4.4", &error)) << error;
    EXPECT_EQ(board.rom[0], 0xCAFEF00Du);
    EXPECT_EQ(board.rom[0x80000] & 0xFF, 14u);  // data from the parent

    // ROMs at the clone's top level instead of its version folder load too.
    clone.program_in_folder = false;
    clone.program = {0x0BADCAFE};
    ZarnUnit top;
    ASSERT_TRUE(top.load_roms(write("clone44top.zip", clone), "4.4", &error)) << error;
    EXPECT_EQ(top.rom[0], 0x0BADCAFEu);

    kit::TempDir alone;
    std::string lonely = alone / "clone44.zip";
    kit::write_zip(lonely, kit::make_rom_files(clone), &error);
    EXPECT_EQ(load_error(lonely, "4.4"),
              "graphics and sound ROMs missing; put veltobrava.zip beside the clone zip");
}

TEST_F(RomSets, RefusedSetsSayWhy) {
    // A byte flipped after the rows were taken.
    std::string flipped =
        write("flipped.zip", layout("4.5"), [](auto& files) { files[2].bytes[5] ^= 0x10; });
    auto files = kit::make_rom_files(layout("4.5"));
    files[2].bytes[5] ^= 0x10;
    EXPECT_EQ(load_error(flipped, "4.5"), "ROM u12 is not the one of version 4.5 (CRC " +
                                              hex8(kit::crc32_of(files[2].bytes)) +
                                              "): the file is damaged or not from a known set.");

    // A sound ROM that matches no row of any key.
    std::string sound = write("sound.zip", layout("4.5"), [](auto& files) {
        for (auto& f : files)
            if (f.name.ends_with(".u2")) f.bytes[0] ^= 1;
    });
    std::string message = load_error(sound, "4.5");
    EXPECT_TRUE(message.starts_with("ROM u2 is not the one of this game (CRC ")) << message;
    EXPECT_TRUE(message.ends_with("): the file is damaged or not from a known set.")) << message;

    EXPECT_EQ(load_error(dir / "absent.zip", "4.5"),
              "cannot open ROM zip: " + (dir / "absent.zip"));
    EXPECT_EQ(load_error(flipped, "9.9"), "unknown version '9.9'");
    std::string no_u5 = write("no_u5.zip", layout("4.5"), [](auto& files) {
        std::erase_if(files, [](const kit::RomFile& f) { return f.name.ends_with(".u5"); });
    });
    EXPECT_EQ(load_error(no_u5, "4.5"), "missing sound ROM u5");
    std::string no_u17 = write("no_u17.zip", layout("4.5"), [](auto& files) {
        std::erase_if(files, [](const kit::RomFile& f) { return f.name.ends_with(".u17"); });
    });
    EXPECT_EQ(load_error(no_u17, "4.5"), "missing ROM u17 in ''");
}

TEST_F(RomSets, AnotherVersionsProgramRomIsNamed) {
    // 4.4's folder lacks u10; the top level holds 4.5's, whose row the table knows.
    auto v45 = layout("4.5");
    auto files45 = kit::make_rom_files(v45);
    kit::install_rows(kit::rows_for("4.5", files45));
    auto v44 = layout("4.4");
    v44.program = {0x44444444};
    v44.program_in_folder = true;
    auto files44 = kit::make_rom_files(v44);
    kit::install_rows(kit::rows_for("4.4", files44));
    std::vector<kit::RomFile> merged = files45;
    for (auto& f : files44)
        if (!f.name.ends_with(".u10")) merged.push_back(f);
    std::string path = dir / "veltobrava.zip", error;
    ASSERT_TRUE(kit::write_zip(path, merged, &error));
    EXPECT_EQ(load_error(path, "4.4"),
              "ROM u10 is not the one of version 4.4 (CRC " +
                  hex8(kit::crc32_of(files45[0].bytes)) +
                  "): it is the ROM of version 4.5. Choose that version in the launcher, or load "
                  "the set that holds 4.4.");
}

TEST_F(RomSets, SecondGameTriesOnlyItsAlternativeNames) {
    auto v25 = layout("tundel-2.5");
    auto files25 = kit::make_rom_files(v25);
    kit::install_rows(kit::rows_for("tundel-2.5", files25));
    auto v24 = layout("tundel-2.4");
    v24.program = {0x24242424};
    v24.program_in_folder = true;
    auto files24 = kit::make_rom_files(v24);
    kit::install_rows(kit::rows_for("tundel-2.4", files24));

    // u10 of 2.4 missing from its folder, 2.5's at the top level: no top-level retry.
    std::vector<kit::RomFile> merged = files25;
    for (auto& f : files24)
        if (!f.name.ends_with(".u10")) merged.push_back(f);
    std::string path = dir / "veltotundel.zip", error;
    ASSERT_TRUE(kit::write_zip(path, merged, &error));
    std::string message = load_error(path, "tundel-2.4");
    EXPECT_TRUE(
        message.starts_with("this ROM set does not hold version tundel-2.4: ROM u10 is not "
                            "the one of version tundel-2.4"))
        << message;

    // Under its alternative name at the top level it loads.
    merged.push_back({"2.4_velto_tundel_u10_game.u10", files24[0].bytes});
    ASSERT_TRUE(kit::write_zip(path, merged, &error));
    ZarnUnit board;
    ASSERT_TRUE(board.load_roms(path, "tundel-2.4", &error)) << error;
    EXPECT_EQ(board.rom[0], 0x24242424u);
    EXPECT_EQ(board.tundel_state_word(), 60387u);
}

TEST_F(RomSets, EntriesAreBoundedByTheLargestRom) {
    // An entry declaring more than the largest ROM is refused before extraction, with the
    // message of a ROM of the wrong size.
    std::vector<std::uint8_t> big(0x100001, 0);
    std::string too_big = write("big.zip", layout("4.5"), [&](auto& files) {
        for (auto& f : files)
            if (f.name.ends_with(".u14")) f.bytes = big;
    });
    EXPECT_EQ(load_error(too_big, "4.5"), "ROM u14 is not the one of this game (CRC " +
                                              hex8(kit::crc32_of(big)) +
                                              "): the file is damaged or not from a known set.");

    // A sound ROM as large as its bank fills the image to its last byte.
    clear_installed_rom_rows();
    auto files = kit::make_rom_files(layout("4.5"));
    for (auto& f : files)
        if (f.name.ends_with(".u9")) f.bytes.assign(0x100000, 0x5A);
    kit::install_rows(kit::rows_for("4.5", files));
    std::string full_u9 = dir / "u9.zip", error;
    ASSERT_TRUE(kit::write_zip(full_u9, files, &error)) << error;
    ZarnUnit board;
    ASSERT_TRUE(board.load_roms(full_u9, "4.5", &error)) << error;
    EXPECT_EQ(board.sound_rom[0xFFFFFE], 0x5A);
    EXPECT_EQ(board.sound_rom[0xFFFFFF], 0xFF);
}

// Rewrites the uncompressed size that the local and the central header of entry `name` declare.
void declare_size(const std::string& path, const std::string& name, std::uint32_t size) {
    std::string zip = kit::read_text(path);
    auto patch = [&](const char* signature, std::size_t size_at, std::size_t name_at) {
        for (std::size_t at = zip.find(signature, 0, 4); at != std::string::npos;
             at = zip.find(signature, at + 4, 4))
            if (zip.compare(at + name_at, name.size(), name) == 0)
                for (int k = 0; k < 4; ++k)
                    zip[at + size_at + k] = static_cast<char>(size >> (8 * k));
    };
    patch("PK\x03\x04", 22, 30);
    patch("PK\x01\x02", 24, 46);
    kit::write_text(path, zip);
}

TEST_F(RomSets, SizesBeyondTheLargestRomAreNeverAllocated) {
    // The archive alone, where no checksum row can stand in: an entry larger than any ROM, and
    // a small entry whose directory declares a huge size.
    std::string path = dir / "entries.zip", error;
    ASSERT_TRUE(kit::write_zip(path,
                               {{"big.u14", std::vector<std::uint8_t>(0x100001, 1)},
                                {"small.u15", std::vector<std::uint8_t>(16, 7)}},
                               &error));
    declare_size(path, "small.u15", 0x20000000);
    board_detail::ZipArchive zip;
    ASSERT_TRUE(zip.open(path));
    ASSERT_EQ(zip.entries().size(), 2u);
    EXPECT_EQ(zip.entries()[1].size, 0x20000000u);
    for (std::int32_t i = 0; i < 2; ++i) {
        std::vector<std::uint8_t> bytes;
        EXPECT_FALSE(zip.zip_extract(i, &bytes)) << i;
        EXPECT_EQ(bytes.capacity(), 0u) << i;
    }

    // Through the loader the declared size alone refuses the entry, as a ROM of the wrong size.
    auto files = kit::make_rom_files(layout("4.5"));
    kit::install_rows(kit::rows_for("4.5", files));
    std::string set = dir / "declared.zip";
    ASSERT_TRUE(kit::write_zip(set, files, &error)) << error;
    declare_size(set, "brava_data.u14", 0x20000000);
    std::uint32_t crc = 0;
    for (const auto& f : files)
        if (f.name.ends_with(".u14")) crc = kit::crc32_of(f.bytes);
    EXPECT_EQ(load_error(set, "4.5"), "ROM u14 is not the one of this game (CRC " + hex8(crc) +
                                          "): the file is damaged or not from a known set.");
}

TEST_F(RomSets, LoadingAnotherSetForgetsTheRangeTheLastPatchesUsed) {
    // The second game's word 77 points past the program: with a long draw distance the reset
    // records the longer table's range from there.
    auto tundel = layout("tundel-2.5");
    tundel.program.assign(78, 0);
    tundel.program[77] = 0xC20100;
    ZarnUnit board;
    std::string error;
    ASSERT_TRUE(board.load_roms(write("veltotundel.zip", tundel), "tundel-2.5", &error)) << error;
    board.options.draw_distance = 200;
    board.reset();
    EXPECT_EQ(board.patched_range_first, 0x200B0u);
    EXPECT_EQ(board.patched_range_words, 10080u);

    // A set whose program ROMs reach into that range.
    auto brava = layout("4.5");
    brava.program_rom_bytes = 0x40000;
    brava.program.assign(0x20201, 0);
    brava.program[0x20200] = 0x5EED5EED;
    ASSERT_TRUE(board.load_roms(write("veltobrava.zip", brava), "4.5", &error)) << error;
    board.reset();
    EXPECT_EQ(board.rom[0x20200], 0x5EED5EEDu);
}

TEST(RomTable, HoldsEveryPublishedRow) {
    std::ifstream in(std::string(ZARN_BOARD_TEST_DIR) + "/rom-checksums.tsv");
    ASSERT_TRUE(in);
    std::vector<RomRow> expected;
    std::vector<std::string> keys;
    keys.reserve(200);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        std::string key, rom, crc, size;
        fields >> key >> rom >> crc >> size;
        keys.push_back(key);
        expected.push_back({keys.back(), std::stoi(rom),
                            std::uint32_t(std::stoul(crc, nullptr, 16)),
                            std::uint32_t(std::stoul(size, nullptr, 16))});
    }
    auto table = published_rom_table();
    ASSERT_EQ(table.size(), 144u);
    ASSERT_EQ(expected.size(), 144u);
    for (std::size_t i = 0; i < table.size(); ++i) {
        EXPECT_EQ(table[i].key, expected[i].key) << i;
        EXPECT_EQ(table[i].rom, expected[i].rom) << i;
        EXPECT_EQ(table[i].crc, expected[i].crc) << i;
        EXPECT_EQ(table[i].size, expected[i].size) << i;
    }
}

}  // namespace
