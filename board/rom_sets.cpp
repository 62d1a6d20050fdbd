// ROM sets: zip archives with the parent's program ROMs at the top level and every other
// version's in a folder of its own; a clone zip holds one version and needs the parent beside it.

#include "board/rom_set_private.h"
#include "board/zarn_unit.h"
#include "games/games.h"

#include <unzip.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>

namespace board_detail {

// Entries own no zip resources, so the handle is the one thing to release. An archive that never
// opened keeps a null handle and skips the close.
ZipArchive::~ZipArchive() {
    if (handle_) unzClose(static_cast<unzFile>(handle_));
}

// Reads the whole directory into entries_ in archive order, which decides what "first" means in
// zip_find_suffix. The result is true once the zip itself opens, even if the walk stops early, so
// a lost entry shows up later as a missing ROM. Call it once per object: it overwrites handle_ and
// appends to entries_.
bool ZipArchive::open(const std::string& path) {
    unzFile zip = unzOpen64(path.c_str());
    if (!zip) return false;
    handle_ = zip;
    int rc = unzGoToFirstFile(zip);
    while (rc == UNZ_OK) {
        unz_file_info64 info{};
        char name[512];
        if (unzGetCurrentFileInfo64(zip, &info, name, sizeof name, nullptr, 0, nullptr, 0) !=
            UNZ_OK)
            break;
        // Keeping the directory position lets zip_extract jump straight to an entry without
        // searching by name again.
        unz64_file_pos pos{};
        unzGetFilePos64(zip, &pos);
        Entry e;
        // minizip writes no terminator when a name fills the buffer, so strnlen bounds the read. A
        // longer name is cut to 512 characters and loses its real suffix.
        e.name.assign(name, strnlen(name, sizeof name));
        e.size = info.uncompressed_size;
        e.crc = static_cast<std::uint32_t>(info.crc);
        e.pos_in_directory = pos.pos_in_zip_directory;
        e.file_number = pos.num_of_file;
        entries_.push_back(std::move(e));
        rc = unzGoToNextFile(zip);
    }
    return true;
}

// The folder is compared with its trailing slash and in exact case. "veltobrava44/a.u10" matches
// folder "veltobrava44/" and suffix ".u10"; "sets/veltobrava44/a.u10" does not, as its folder is
// "sets/veltobrava44/". An empty folder selects top-level entries.
std::int32_t ZipArchive::zip_find_suffix(const std::string& folder,
                                         const std::string& suffix) const {
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        const std::string& name = entries_[i].name;
        std::size_t slash = name.rfind('/');
        std::string_view entry_folder = slash == std::string::npos
                                            ? std::string_view()
                                            : std::string_view(name).substr(0, slash + 1);
        if (entry_folder != folder) continue;
        // The length test comes first because the subtraction would wrap for a name shorter than
        // the suffix.
        if (name.size() >= suffix.size() &&
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
            return static_cast<std::int32_t>(i);
    }
    return -1;
}

// Moves the archive's current-file position, so two extractions from one archive must not overlap.
// A refusal before the buffer is sized leaves `bytes` untouched; a later failure empties it.
bool ZipArchive::zip_extract(std::int32_t index, std::vector<std::uint8_t>* bytes) {
    if (!handle_ || index < 0 || static_cast<std::size_t>(index) >= entries_.size()) return false;
    const Entry& e = entries_[index];
    // The declared size comes from the file: never allocate more than the largest ROM.
    if (e.size > kLargestRom) return false;
    unzFile zip = static_cast<unzFile>(handle_);
    unz64_file_pos pos{e.pos_in_directory, e.file_number};
    if (unzGoToFilePos64(zip, &pos) != UNZ_OK) return false;
    if (unzOpenCurrentFile(zip) != UNZ_OK) return false;
    bytes->assign(static_cast<std::size_t>(e.size), 0);
    std::size_t got = 0;
    bool ok = true;
    while (got < bytes->size()) {
        int n = unzReadCurrentFile(zip, bytes->data() + got,
                                   static_cast<unsigned>(bytes->size() - got));
        // Zero means the data ended before the declared size and a negative value is a read error;
        // both would leave zero padding in the ROM.
        if (n <= 0) {
            ok = false;
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    if (ok) {
        // Nothing may follow the declared size; closing verifies the CRC.
        std::uint8_t extra;
        if (unzReadCurrentFile(zip, &extra, 1) != 0) ok = false;
    }
    // Runs after a failed read too, so the entry does not stay open for the next extraction.
    if (unzCloseCurrentFile(zip) != UNZ_OK) ok = false;
    if (!ok) bytes->clear();
    return ok;
}

namespace {

// Each row's key is a view into `keys`. A deque keeps its elements in place when it grows at the
// end; a vector would move the strings and leave earlier rows pointing at dead characters. Hold
// `lock` for any access to either container.
struct InstalledRows {
    std::mutex lock;
    std::deque<std::string> keys;
    std::vector<RomRow> rows;
};

InstalledRows& installed() {
    static InstalledRows rows;
    return rows;
}

// Takes both kinds of row key: a game key gets the game's name, while a version id such as "4.4"
// becomes "version 4.4".
std::string key_display_name(const std::string& key) {
    if (key == "brava") return "Velto Brava";
    if (key == "tundel") return "Velto Tundel";
    if (key == "krayle") return "Krayle Trophy";
    return "version " + key;
}

// The program is u10 to u13. These ROMs are checked under the version id, the others under the
// game key, so this split decides which rows apply.
bool is_program_rom(std::int32_t r) {
    return r >= 10 && r <= 13;
}

}  // namespace

// Refuses a ROM only when its key has rows for that ROM number and none of them matches. Several
// rows for one key and ROM therefore act as alternatives, and installed rows can add accepted
// dumps but never withdraw a published one.
bool check_rom_values(const std::string& key, std::int32_t rom, std::uint32_t crc,
                      std::uint64_t size, std::string* error) {
    bool key_has_row = false;
    std::string other;
    // Returns true on a match for the key itself. Otherwise it leaves its findings in key_has_row
    // and other, which build up over both tables; the last foreign match names the owner in the
    // message.
    auto scan = [&](std::span<const RomRow> rows) {
        for (const RomRow& row : rows) {
            if (row.rom != rom) continue;
            bool match = row.crc == crc && row.size == size;
            if (row.key == key) {
                if (match) return true;
                key_has_row = true;
            } else if (match) {
                // Copied because an installed row's key can be freed by clear_installed_rom_rows
                // once the lock is released, before the message is built.
                other = std::string(row.key);
            }
        }
        return false;
    };
    if (scan(published_rom_table())) return true;
    {
        std::lock_guard<std::mutex> hold(installed().lock);
        if (scan(installed().rows)) return true;
    }
    // With no row for this key and ROM there is nothing to compare against, so the ROM is accepted
    // unchecked.
    if (!key_has_row) return true;
    if (error) *error = refused_rom_text(key, rom, crc, other);
    return false;
}

std::string refused_rom_text(const std::string& key, std::int32_t rom, std::uint32_t crc,
                             const std::string& other_key) {
    char crc_text[16];
    std::snprintf(crc_text, sizeof crc_text, "%08X", crc);
    std::string text = "ROM u" + std::to_string(rom) + " is not the one of " +
                       (is_program_rom(rom) ? "version " + key : std::string("this game")) +
                       " (CRC " + crc_text + ")";
    if (!other_key.empty())
        return text + ": it is the ROM of " + key_display_name(other_key) +
               ". Choose that version in the launcher, or load the set that holds " + key + ".";
    return text + ": the file is damaged or not from a known set.";
}

}  // namespace board_detail

using board_detail::ZipArchive;

std::span<const RomRow> published_rom_table() {
    return {board_detail::kPublishedRomTable, board_detail::kPublishedRomRows};
}

// Appends to the rows already installed, without looking for duplicates. The caller's key strings
// may go away after the call.
void install_rom_rows(std::span<const RomRow> rows) {
    auto& in = board_detail::installed();
    std::lock_guard<std::mutex> hold(in.lock);
    for (const RomRow& row : rows) {
        // The copy goes in first so that the row can view it instead of the caller's string.
        in.keys.emplace_back(row.key);
        in.rows.push_back({in.keys.back(), row.rom, row.crc, row.size});
    }
}

void clear_installed_rom_rows() {
    auto& in = board_detail::installed();
    std::lock_guard<std::mutex> hold(in.lock);
    // Rows go before the keys they point into.
    in.rows.clear();
    in.keys.clear();
}

namespace {

// Base 0 lets the prefix choose the notation: "0x80000" gives 524288, "524288" the same, and "010"
// is octal 8. A hexadecimal CRC therefore needs its 0x.
bool row_number(const std::string& text, std::uint32_t* out) {
    char* end = nullptr;
    // strtoull sets errno on overflow but does not clear it on success, so an old error would
    // reject a good number.
    errno = 0;
    const unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    if (errno || end == text.c_str() || *end || v > 0xFFFFFFFFull) return false;
    *out = static_cast<std::uint32_t>(v);
    return true;
}

}  // namespace

// Each row holds key, ROM number, CRC and size, separated by white space; further fields are
// ignored. Everything is parsed before anything is installed, so one bad row leaves the installed
// table as it was.
bool install_rom_rows_from(const std::string& path, std::string* error) {
    std::ifstream in(path);
    if (!in) {
        if (error) *error = "cannot read " + path;
        return false;
    }
    // The board copies the keys; these strings only need to live through the call.
    std::vector<std::string> keys;
    std::vector<std::array<std::uint32_t, 3>> values;
    std::string line;
    while (std::getline(in, line)) {
        // A comment needs its '#' in the first column. A line of spaces is not empty and fails as
        // a bad row.
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        std::string key, rom, crc, size;
        std::uint32_t v[3];
        if (!(fields >> key >> rom >> crc >> size) || !row_number(rom, &v[0]) ||
            !row_number(crc, &v[1]) || !row_number(size, &v[2])) {
            if (error) *error = "bad checksum row in " + path + ": " + line;
            return false;
        }
        keys.push_back(key);
        values.push_back({v[0], v[1], v[2]});
    }
    // Built after `keys` has stopped growing, since each row views a string in that vector and a
    // reallocation would invalidate it.
    std::vector<RomRow> rows;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        rows.push_back(
            RomRow{keys[i], static_cast<std::int32_t>(values[i][0]), values[i][1], values[i][2]});
    }
    install_rom_rows(rows);
    return true;
}

bool check_rom(const std::string& key, std::int32_t rom, std::span<const std::uint8_t> bytes,
               std::string* error) {
    std::uint32_t crc = static_cast<std::uint32_t>(crc32(0L, Z_NULL, 0));
    const std::uint8_t* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        // zlib takes a 32-bit length, so larger input is fed in pieces of at most 1 GiB and the
        // CRC carried from one to the next.
        unsigned chunk = static_cast<unsigned>(std::min<std::size_t>(left, 1u << 30));
        crc = static_cast<std::uint32_t>(crc32(crc, p, chunk));
        p += chunk;
        left -= chunk;
    }
    return board_detail::check_rom_values(key, rom, crc, bytes.size(), error);
}

// Folders end in '/' because zip_find_suffix compares them that way. An empty folder marks the
// version whose program sits at the top level of its game's parent zip. load_roms refuses an id
// that is not listed here.
const std::map<std::string, std::string>& version_folders() {
    static const std::map<std::string, std::string> folders = {
        {"4.5", ""},
        {"4.4", "veltobrava44/"},
        {"4.1", "veltobrava41/"},
        {"4.0", "veltobrava40/"},
        {"2.1", "veltobrava21/"},
        {"2.0", "veltobrava20/"},
        {"1.1", "veltobrava11/"},
        {"tundel-2.5", ""},
        {"tundel-2.4", "veltotundel24/"},
        {"tundel-2.3", "veltotundel23/"},
        {"tundel-2.0", "veltotundel20/"},
        {"tundel-1.9", "veltotundel19/"},
        {"tundel-1.7", "veltotundel17/"},
        {"tundel-1.3", "veltotundel13/"},
        {"krayle-1.63", ""},
        {"krayle-1.5", "kraylerom5/"},
        {"krayle-1.4", "kraylerom4/"},
        {"krayle-1.3", "kraylerom3/"},
        {"krayle-1.1", "kraylerom1/"},
        {"krayle-1.0", "kraylerom0/"},
    };
    return folders;
}

namespace {

std::string rom_suffix(std::int32_t r) {
    return ".u" + std::to_string(r);
}

// Kept apart because load_program_roms explains a refused ROM by the version it belongs to, while
// an unreadable one has no such message.
enum class RomRead { ok, refused, failed };

/// Reads entry `index` as ROM u<r> of `key` and checks it. An entry that declares more than the
/// largest ROM is refused unread, with the message a ROM of the wrong size gets. On failure
/// `error` says why: the check's message when refused, `failed_text` when unreadable.
RomRead read_rom(ZipArchive& zip, std::int32_t index, const std::string& key, std::int32_t r,
                 const std::string& failed_text, std::vector<std::uint8_t>* bytes,
                 std::string* error) {
    // The index is not checked here: pass a non-negative result of zip_find_suffix on the same
    // archive. `error` must not be null.
    const auto& entry = zip.entries()[index];
    if (entry.size > board_detail::kLargestRom) {
        // True here means the tables raised no objection and wrote no message, yet the entry is
        // still too large, so the text is made by hand.
        if (board_detail::check_rom_values(key, r, entry.crc, entry.size, error))
            *error = board_detail::refused_rom_text(key, r, entry.crc, "");
        return RomRead::refused;
    }
    if (!zip.zip_extract(index, bytes)) {
        *error = failed_text;
        return RomRead::failed;
    }
    return check_rom(key, r, *bytes, error) ? RomRead::ok : RomRead::refused;
}

}  // namespace

// Loads one byte-wide ROM of the 32-bit image, graphics as well as program. It reads `version` and
// `is_tundel`, so load_roms must set them first.
bool ZarnUnit::load_program_roms(ZipArchive& zip, const std::string& folder, std::int32_t r,
                                 std::uint32_t offset, std::int32_t lane, bool is_main_zip,
                                 const std::string& game_key, std::string* error) {
    const bool program = board_detail::is_program_rom(r);
    const std::string suffix = rom_suffix(r);
    std::int32_t index = zip.zip_find_suffix(folder, suffix);
    // Lets a clone zip keep its program ROMs at the top level instead of in a folder. In a parent
    // zip this may find another version's ROM, which the check under `version` then refuses if it
    // has rows for it.
    if (index < 0 && !folder.empty() && !is_tundel && program)
        index = zip.zip_find_suffix("", suffix);
    // Tundel skips the plain fallback and accepts a top-level program ROM by its longer name,
    // which carries the version number, such as one ending in "_velto_tundel_u10_game.u10".
    if (index < 0 && is_tundel && program && is_main_zip) {
        std::string number(version_number(version));
        std::string rs = std::to_string(r);
        std::string alt = version == "tundel-2.5"
                              ? number + "_velto_tundel_automatic_u" + rs + ".u" + rs
                              : number + "_velto_tundel_u" + rs + "_game.u" + rs;
        index = zip.zip_find_suffix("", alt);
    }
    const std::string& key = program ? version : game_key;
    if (index < 0) {
        *error = "missing ROM u" + std::to_string(r) + " in '" + folder + "'";
        if (program) {
            // In practice this finds something only for a Tundel version with a folder, as the
            // lookups above have already tried the top level for the rest. A refused ROM then
            // tells the user which version the zip does hold; any other outcome keeps the
            // "missing" message.
            std::int32_t top = zip.zip_find_suffix("", suffix);
            if (top >= 0) {
                std::vector<std::uint8_t> bytes;
                std::string check;
                if (read_rom(zip, top, version, r, "", &bytes, &check) == RomRead::refused)
                    *error = "this ROM set does not hold version " + version + ": " + check;
            }
        }
        return false;
    }
    std::vector<std::uint8_t> bytes;
    if (read_rom(zip, index, key, r, "extract failed for u" + std::to_string(r), &bytes, error) !=
        RomRead::ok)
        return false;
    // Byte i lands in byte lane `lane` of word (offset / 4 + i); what lies beyond the image is
    // dropped.
    auto* image = reinterpret_cast<std::uint8_t*>(rom.data());
    const std::uint64_t image_bytes = std::uint64_t(rom.size()) * 4;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Computed in 64 bits so the sum cannot wrap. With offset 0x200000, lane 1 and i = 3 the
        // byte lands at 0x200000 + 12 + 1 = 0x20000D.
        std::uint64_t at = std::uint64_t(offset) + 4 * std::uint64_t(i) + std::uint64_t(lane);
        if (at >= image_bytes) break;
        image[at] = bytes[i];
    }
    return true;
}

// Opens the set, picks the zip that holds graphics and sound, fills both ROM images, then replaces
// the sound board. A failure after the version lookup leaves the new version and flags set and the
// images possibly part filled, but the sound board is not touched until every ROM has loaded.
bool ZarnUnit::load_roms(const std::string& zip_path, const std::string& version_id,
                         std::string* error) {
    // The helpers below write through `error` without testing it, so a null pointer is replaced
    // here.
    std::string scratch;
    if (!error) error = &scratch;
    rom_zip_path = zip_path;
    ZipArchive zip;
    if (!zip.open(zip_path)) {
        *error = "cannot open ROM zip: " + zip_path;
        return false;
    }
    auto folder_it = version_folders().find(version_id);
    if (folder_it == version_folders().end()) {
        *error = "unknown version '" + version_id + "'";
        return false;
    }
    const std::string& folder = folder_it->second;

    program_image.clear();
    is_tundel = game_of_version(version_id) == kSecondGame;
    is_krayle = game_of_version(version_id) == kThirdGame;
    version = version_id;
    const std::string game_key = is_tundel ? "tundel" : is_krayle ? "krayle" : "brava";
    // A group is four ROMs side by side, one per byte lane: four of 0x80000 bytes span 0x200000,
    // four of 0x100000 span 0x400000.
    const std::uint32_t group_bytes = (is_tundel || is_krayle) ? 0x400000 : 0x200000;
    const int groups = (is_tundel || is_krayle) ? 3 : 4;

    ZipArchive parent;
    ZipArchive* data_zip = &zip;
    // A top-level u14, the first graphics ROM, is the sign that this zip carries the shared data
    // itself. Without it, graphics and sound come from the parent zip in the same directory:
    // "sets/x.zip" leads to "sets/veltobrava.zip".
    if (zip.zip_find_suffix("", ".u14") < 0) {
        std::string parent_name = is_tundel   ? "veltotundel.zip"
                                  : is_krayle ? "kraylerom.zip"
                                              : "veltobrava.zip";
        std::size_t cut = zip_path.find_last_of("/\\");
        std::string parent_path =
            cut == std::string::npos ? parent_name : zip_path.substr(0, cut + 1) + parent_name;
        if (!parent.open(parent_path)) {
            *error =
                "graphics and sound ROMs missing; put " + parent_name + " beside the clone zip";
            return false;
        }
        data_zip = &parent;
    }

    adc_shift = (is_tundel || is_krayle) ? 16 : 24;
    // Clears out the previous set; whatever the new ROMs do not cover stays all ones.
    std::fill(rom.begin(), rom.end(), 0xFFFFFFFFu);
    // A range the last set's patches used beyond its program is this image's ROM now.
    patched_range_first = patched_range_words = 0;
    brava_long_table_entries = 0;

    // k is both the ROM's place and its byte lane: u10 supplies byte 0 of each word, u13 byte 3.
    // The program comes from the chosen zip, never from the parent.
    for (int k = 0; k < 4; ++k)
        if (!load_program_roms(zip, folder, 10 + k, 0, k, true, game_key, error)) return false;
    // Groups follow the program's slot at offset 0. For Brava, g = 1 and k = 2 give u20 in lane 2
    // at 0x400000.
    for (int g = 0; g < groups; ++g)
        for (int k = 0; k < 4; ++k)
            if (!load_program_roms(*data_zip, "", 14 + 4 * g + k, (g + 1) * group_bytes, k,
                                   data_zip == &zip, game_key, error))
                return false;

    std::fill(sound_rom.begin(), sound_rom.end(), 0xFF);
    for (int k = 0; k < 8; ++k) {
        const std::int32_t r = 2 + k;
        std::int32_t index = data_zip->zip_find_suffix("", rom_suffix(r));
        if (index < 0) {
            *error = "missing sound ROM u" + std::to_string(r);
            return false;
        }
        std::vector<std::uint8_t> bytes;
        if (read_rom(*data_zip, index, game_key, r, "extract failed for sound ROM", &bytes,
                     error) != RomRead::ok)
            return false;
        // Each ROM fills the low bytes of its 1 MiB bank of 16-bit words; a ROM longer than its
        // bank stops at the end of the image.
        const std::size_t base = std::size_t(k) * 0x200000;
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            // For k = 1 and i = 3 this is 0x200000 + 6. The odd bytes keep their 0xFF. read_rom
            // refuses more than 0x100000 bytes, so 2 * i stays inside the bank.
            std::size_t at = base + 2 * i;
            if (at >= sound_rom.size()) break;
            sound_rom[at] = bytes[i];
        }
    }

    // The worker runs the old sound board: it goes first; the next reset decides again.
    if (sound_thread) {
        sound_thread->sync();
        sound_thread.reset();
    }
    // What the old board queued is not the new one's sound.
    pending_audio.clear();
    pending_sound_events.clear();
    sound_board.reset();
    sound_board = std::make_unique<Arvo1>(reinterpret_cast<const std::uint16_t*>(sound_rom.data()),
                                          sound_rom.size() / 2);
    // The callbacks here and below capture `this`, so the unit must stay at the same address while
    // they are installed.
    sound_board->set_sample_out([this](const std::int16_t* samples, std::int32_t count,
                                       double rate) { sound_audio_out(samples, count, rate); });
    sound_board->set_flag_out([this](bool active) { sound_flag_out(active); });
    sound_command = [this](std::uint8_t v) { sound_command_write(v); };
    sound_reset = [this](std::int32_t state) { sound_reset_line(state); };
    return true;
}
