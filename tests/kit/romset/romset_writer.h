#pragma once
// The ROM set writer: synthetic programs laid out in the board's byte lanes, with sound and
// data ROMs, written as zip archives under the names the board looks for, and the checksum rows
// that make the board accept (or, on purpose, refuse) them.

#include "board/zarn_unit.h"

#include <cstdint>
#include <string>
#include <vector>

namespace kit {

/// One zip entry.
struct RomFile {
    std::string name;  ///< full entry name, folder included ("veltobrava44/vb44.u10")
    std::vector<std::uint8_t> bytes;
};

/// A checksum row whose key it owns.
struct OwnedRomRow {
    std::string key;
    std::int32_t rom;
    std::uint32_t crc;
    std::uint32_t size;
};

/// What a synthetic set holds. Sizes are small by default; the rows carry them, so the board
/// checks the set against its own rows.
struct RomSetLayout {
    std::string version = "4.5";
    /// Program words from ROM word 0 (CPU address 0xC00000; reset copies them into RAM at 0).
    std::vector<std::uint32_t> program;
    /// Bytes of each program lane ROM (u10-u13); the program must fit in it.
    std::uint32_t program_rom_bytes = 0x2000;
    /// Bytes of each data ROM (u14 and up) and each sound ROM (u2-u9).
    std::uint32_t data_rom_bytes = 0x100;
    std::uint32_t sound_rom_bytes = 0x200;
    /// Sound program-memory words from address 0, put into u2 as bank 0's boot page (u2 grows to
    /// hold it); empty gives a program that only waits.
    std::vector<std::uint32_t> sound_program;
    /// Program ROMs in the version's folder of the zip (a merged set) instead of the top level.
    bool program_in_folder = false;
    /// Write only the program ROMs (a clone set).
    bool clone = false;
};

/// The game key of a version id: "brava", "tundel" or "krayle".
std::string game_key_of(const std::string& version);
/// The parent zip's name of a version's game ("veltobrava.zip", ...).
std::string parent_zip_name(const std::string& version);

/// The four lane ROMs of a program: lane k holds byte k of every word.
std::vector<std::vector<std::uint8_t>> program_lanes(const std::vector<std::uint32_t>& words,
                                                     std::uint32_t rom_bytes);

/// The set's files: u10-u13 from the program, then (unless a clone) the data ROMs and the sound
/// ROMs with recognisable contents (data ROM r byte i = r + i, sound ROM r byte i = 0x40 + r ^ i),
/// but for the boot page at the start of u2.
std::vector<RomFile> make_rom_files(const RomSetLayout& layout);

/// Checksum rows for every ROM in `files` (program ROMs under the version, others under the key).
std::vector<OwnedRomRow> rows_for(const std::string& version, const std::vector<RomFile>& files);
/// Installs rows into the board's table (after the published rows).
void install_rows(const std::vector<OwnedRomRow>& rows);
/// The rows as the file ZARN_ROM_ROWS names for another process (the recompiler, the program).
std::string rows_file_text(const std::vector<OwnedRomRow>& rows);

/// The boot page of a sound program (empty: a jump to itself at address 0).
std::vector<std::uint8_t> sound_boot_page(const std::vector<std::uint32_t>& program);

/// Writes a zip archive; false with a reason.
bool write_zip(const std::string& path, const std::vector<RomFile>& files, std::string* error);

/// Makes the set's files, writes them to `path` and installs their rows. Returns the files.
std::vector<RomFile> write_rom_set(const std::string& path, const RomSetLayout& layout);

std::uint32_t crc32_of(const std::vector<std::uint8_t>& bytes);

}  // namespace kit
