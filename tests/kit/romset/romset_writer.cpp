/*
 * Turns a RomSetLayout into ROM images, a zip archive and matching checksum rows. write_rom_set is
 * the whole path: make_rom_files builds the images in memory, write_zip stores them, and rows_for
 * computes the rows that install_rows hands to the board. The rows are taken from the same bytes
 * that go into the archive, so they agree with any layout. The file names link the steps, because
 * rows_for reads the ROM number back from the ".u" suffix.
 */
#include "tests/kit/romset/romset_writer.h"

#include "games/games.h"
#include "tests/kit/adsp/adsp_assembler.h"
#include "tests/kit/adsp/adsp_boot_page.h"

#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>

namespace kit {

// The table is indexed by game_of_version, so its order must follow that function's numbering; the
// one in parent_zip_name must too.
std::string game_key_of(const std::string& version) {
    static const char* const kKeys[] = {"brava", "tundel", "krayle"};
    return kKeys[game_of_version(version)];
}

std::string parent_zip_name(const std::string& version) {
    static const char* const kZips[] = {"veltobrava.zip", "veltotundel.zip", "kraylerom.zip"};
    return kZips[game_of_version(version)];
}

// An empty vector gives 0, the starting value.
std::uint32_t crc32_of(const std::vector<std::uint8_t>& bytes) {
    uLong crc = crc32(0L, Z_NULL, 0);
    return static_cast<std::uint32_t>(crc32(crc, bytes.data(), static_cast<uInt>(bytes.size())));
}

std::vector<std::vector<std::uint8_t>> program_lanes(const std::vector<std::uint32_t>& words,
                                                     std::uint32_t rom_bytes) {
    // Bytes beyond the program stay 0xFF, and words beyond `rom_bytes` are dropped without notice.
    // The word 0x11223344 puts 0x44 into lane 0 and 0x11 into lane 3.
    std::vector<std::vector<std::uint8_t>> lanes(4, std::vector<std::uint8_t>(rom_bytes, 0xFF));
    for (std::size_t i = 0; i < words.size() && i < rom_bytes; ++i)
        for (int k = 0; k < 4; ++k) lanes[k][i] = static_cast<std::uint8_t>(words[i] >> (8 * k));
    return lanes;
}

std::vector<RomFile> make_rom_files(const RomSetLayout& layout) {
    const std::string key = game_key_of(layout.version);
    std::string folder;
    if (layout.program_in_folder) {
        auto it = version_folders().find(layout.version);
        // A version without a folder falls back to the top level. The folder is joined to the name
        // as it is, so it has to bring its own slash.
        folder = it != version_folders().end() ? it->second : std::string();
    }
    // Key "brava" with version "4.5" gives the stem brava_4_5.
    std::string stem = key + "_" + layout.version;
    for (char& c : stem)
        if (c == '.' || c == '-') c = '_';
    std::vector<RomFile> files;
    auto lanes = program_lanes(layout.program, layout.program_rom_bytes);
    for (int k = 0; k < 4; ++k)
        files.push_back({folder + stem + ".u" + std::to_string(10 + k), lanes[k]});
    if (layout.clone) return files;
    // "brava" has sixteen data ROMs, u14 to u29; the other two games have twelve, u14 to u25.
    const int last_data = key == "brava" ? 29 : 25;
    for (int r = 14; r <= last_data; ++r) {
        std::vector<std::uint8_t> bytes(layout.data_rom_bytes);
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(r + i);
        files.push_back({key + "_data.u" + std::to_string(r), bytes});
    }
    const std::vector<std::uint8_t> boot = sound_boot_page(layout.sound_program);
    for (int r = 2; r <= 9; ++r) {
        // Only u2 carries the boot page, so only u2 may grow; this also guarantees room for the
        // copy below.
        const std::size_t size = r == 2 ? std::max<std::size_t>(layout.sound_rom_bytes, boot.size())
                                        : layout.sound_rom_bytes;
        std::vector<std::uint8_t> bytes(size);
        // The cast keeps the low byte, so the pattern repeats every 256 bytes: in u3 byte 0 is
        // 0x43 and byte 1 is 0x42.
        for (std::size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = static_cast<std::uint8_t>((0x40 + r) ^ i);
        if (r == 2) std::copy(boot.begin(), boot.end(), bytes.begin());
        files.push_back({key + "_sound.u" + std::to_string(r), bytes});
    }
    return files;
}

// A program that is not empty is used as given. The built-in loop should always assemble; if it
// does not, the reason is printed and the page is made from whatever the image holds.
std::vector<std::uint8_t> sound_boot_page(const std::vector<std::uint32_t>& program) {
    if (!program.empty()) return adsp_boot_page(program);
    AdspProgram idle;
    std::string error;
    if (!adsp_assemble("wait: jump wait", &idle, &error))
        std::fprintf(stderr, "kit: sound idle loop: %s\n", error.c_str());
    return adsp_boot_page(idle.image);
}

std::vector<OwnedRomRow> rows_for(const std::string& version, const std::vector<RomFile>& files) {
    const std::string key = game_key_of(version);
    std::vector<OwnedRomRow> rows;
    for (const RomFile& f : files) {
        // Searched from the end, so an earlier ".u" in a folder or stem does no harm. Names
        // without one get no row.
        std::size_t dot = f.name.rfind(".u");
        if (dot == std::string::npos) continue;
        int r = std::atoi(f.name.c_str() + dot + 2);
        // u10 to u13 differ between versions and are keyed by version; the rest belong to the game
        // as a whole.
        rows.push_back({r >= 10 && r <= 13 ? version : key, r, crc32_of(f.bytes),
                        static_cast<std::uint32_t>(f.bytes.size())});
    }
    return rows;
}

std::string rows_file_text(const std::vector<OwnedRomRow>& rows) {
    std::string text = "# key\trom\tcrc32\tsize\n";
    for (const OwnedRomRow& r : rows) {
        char line[128];
        std::snprintf(line, sizeof line, "%s\t%d\t0x%08X\t0x%X\n", r.key.c_str(), r.rom, r.crc,
                      r.size);
        text += line;
    }
    return text;
}

void install_rows(const std::vector<OwnedRomRow>& rows) {
    std::vector<RomRow> view;
    for (const OwnedRomRow& r : rows) view.push_back({r.key, r.rom, r.crc, r.size});
    install_rom_rows(view);
}

bool write_zip(const std::string& path, const std::vector<RomFile>& files, std::string* error) {
    zipFile zip = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
    if (!zip) {
        *error = "cannot create " + path;
        return false;
    }
    bool ok = true;
    for (const RomFile& f : files) {
        zip_fileinfo info{};
        if (zipOpenNewFileInZip64(zip, f.name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                                  Z_DEFLATED, Z_BEST_SPEED, 0) != ZIP_OK ||
            zipWriteInFileInZip(zip, f.bytes.data(), static_cast<unsigned>(f.bytes.size())) !=
                ZIP_OK ||
            zipCloseFileInZip(zip) != ZIP_OK) {
            *error = "cannot write " + f.name + " into " + path;
            ok = false;
            break;
        }
    }
    // Closed even after a failed entry, since this also frees the handle. The test of `ok` keeps
    // the first error from being overwritten.
    if (zipClose(zip, nullptr) != ZIP_OK && ok) {
        *error = "cannot close " + path;
        ok = false;
    }
    return ok;
}

// A failed write is only printed, and the files come back all the same, so the result says nothing
// about the archive.
std::vector<RomFile> write_rom_set(const std::string& path, const RomSetLayout& layout) {
    std::vector<RomFile> files = make_rom_files(layout);
    std::string error;
    if (!write_zip(path, files, &error)) std::fprintf(stderr, "kit: %s\n", error.c_str());
    install_rows(rows_for(layout.version, files));
    return files;
}

}  // namespace kit
