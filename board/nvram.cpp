// The CMOS image: operator adjustment slots, their checksums, the factory images and the save
// files ("nvram/<game>_<version>.nv", 8192 little-endian words, no header).

#include "board/zarn_unit.h"
#include "games/games.h"
#include "platform/platform.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace {

// A slot n takes words 4n to 4n+3, and its last word is the value word, so 4 * 53 + 3 = 215.
constexpr std::size_t kChecksumWord = 215;  // slot 53, value word

// The index is signed so that a negative one is refused here; cast straight to unsigned it would
// turn into a huge number.
bool inside(const NvramImage& image, std::int64_t index) {
    return index >= 0 && std::uint64_t(index) < image.size();
}

// An index outside the image reads as 0, so callers can probe a slot without checking the image
// size first.
std::uint32_t word_at(const NvramImage& image, std::int64_t index) {
    return inside(image, index) ? image[std::size_t(index)] : 0;
}

// --- Factory images ---

struct NvramPair {
    std::uint16_t index;
    std::uint32_t value;
};

// The first game's adjustments 0..45 and 52 as it ships (25 is set to 1 after the table).
constexpr std::uint32_t kBravaAdjustments[] = {
    0, 0, 252, 15, 237, 125, 0,  252, 200, 1,   1,    1, 1, 1, 0, 0, 3,    3,  1, 1,  1, 1, 4,
    1, 0, 0,   1,  5,   3,   20, 0,   1,   100, 4000, 0, 1, 1, 1, 5, 5000, 50, 1, 20, 0, 1, 30};

static_assert(std::size(kBravaAdjustments) == 46);

// Slot 52 is left out, as in adj_sum_brava, which adds slots 0 to 45. The table adds up to 10341;
// apply_brava_factory later raises slot 25 from 0 to 1 and the stored sum with it.
constexpr std::uint32_t brava_factory_sum() {
    std::uint32_t sum = 0;
    for (std::uint32_t v : kBravaAdjustments) sum += v;
    return sum;
}

// Lane layout: word 4n+k = v << 8k.
constexpr void lane_words(std::array<NvramPair, 220>& pairs, std::size_t& n, std::uint32_t slot,
                          std::uint32_t v) {
    // The top bytes of the four words spell the value from high to low. For 4000 (0xFA0) the words
    // are 0xFA0, 0xFA000, 0xFA00000 and 0xA0000000, whose top bytes are 00, 00, 0F and A0;
    // adj_get_brava joins these again.
    for (std::uint32_t k = 0; k < 4; ++k)
        pairs[n++] = {static_cast<std::uint16_t>(4 * slot + k), v << (8 * k)};
}

/// The first game's factory words: adjustments 0..51 (46..51 unset), 52, and the checksum of the
/// values written, as the game's own rule makes it. Words not listed keep the fill.
constexpr std::array<NvramPair, 220> make_brava_factory(std::size_t* count) {
    std::array<NvramPair, 220> pairs{};
    std::size_t n = 0;
    for (std::uint32_t slot = 0; slot < std::size(kBravaAdjustments); ++slot)
        lane_words(pairs, n, slot, kBravaAdjustments[slot]);
    for (std::uint32_t slot = 46; slot <= 51; ++slot)
        for (std::uint32_t k = 0; k < 4; ++k)
            pairs[n++] = {static_cast<std::uint16_t>(4 * slot + k), 0xFFFFFFFFu};
    lane_words(pairs, n, 52, 1);
    lane_words(pairs, n, 53, brava_factory_sum());
    *count = n;
    return pairs;
}

struct BravaFactory {
    // Must stay declared before pairs: members are initialised in order, and the initialiser of
    // pairs writes the count through this address. The other way round, the count would be set
    // back to 0 afterwards.
    std::size_t count = 0;
    std::array<NvramPair, 220> pairs = make_brava_factory(&count);
};
const BravaFactory brava_factory_nvram;

// The second game's adjustments 0..47 as its template holds them.
constexpr std::uint32_t kTundelAdjustments[] = {
    36, 0, 0, 252, 15, 237, 125, 0, 252, 200, 1,    1, 1, 1, 1, 0, 0,    3,  3, 1,  1, 1, 1,  4,
    1,  0, 0, 1,   3,  3,   20,  0, 1,   100, 4000, 0, 1, 1, 1, 3, 5000, 50, 0, 20, 0, 1, 30, 1};

// The third game's values 0..47; 0xFFFFFFFF leaves the fill.
constexpr std::uint32_t kUnset = 0xFFFFFFFFu;
constexpr std::uint32_t krayle_factory_nvram[] = {
    0, 0, 253, 16, 239, 127, 0, 253, kUnset, 1, 1,      4,      4,      4,  3,        0,
    0, 1, 1,   1,  1,   1,   1, 4,   4,      4, 1,      0,      1,      1,  5,        0,
    0, 0, 30,  88, 1,   1,   1, 1,   6,      0, kUnset, kUnset, kUnset, 30, 12757289, 200};

static_assert(std::size(kTundelAdjustments) == 48);
static_assert(std::size(krayle_factory_nvram) == 48);

// The words are shifted but not masked, so the last one holds the whole value and the earlier ones
// its upper parts: 4000 gives 0, 0, 15, 4000. The check on the slot's last word covers all four,
// and a slot that does not fit is skipped whole.
void put_byte_layout(NvramImage& image, std::size_t n, std::uint32_t v) {
    if (!inside(image, std::int64_t(4 * n + 3))) return;
    image[4 * n] = v >> 24;
    image[4 * n + 1] = v >> 16;
    image[4 * n + 2] = v >> 8;
    image[4 * n + 3] = v;
}

/// The second game's first 256 words: adjustments 0..47 in byte layout, the unset slots 48..54
/// (the checksum, slot 53, is recomputed by each version), word 220 and the zero records.
constexpr std::array<std::uint32_t, 256> make_tundel_template() {
    std::array<std::uint32_t, 256> words{};
    for (std::uint32_t& w : words) w = 0xFFFFFFFFu;
    // Same shifts as put_byte_layout: 24, 16, 8 and 0 for k = 0 to 3, so the value word 4n+3 holds
    // the full number.
    for (std::size_t n = 0; n < std::size(kTundelAdjustments); ++n)
        for (std::size_t k = 0; k < 4; ++k)
            words[4 * n + k] = kTundelAdjustments[n] >> (24 - 8 * k);
    words[220] = 0xFFFFFF82u;
    for (std::size_t w = 221; w < 256; ++w) words[w] = 0;
    return words;
}
constexpr std::array<std::uint32_t, 256> tundel_nvram_template = make_tundel_template();

// Pairs of slot and value, equal to slots 1 to 7 of the factory table. prepare_nvram puts them
// back into a save before it applies the caller's adjustments, so the caller can still override
// them.
constexpr std::array<std::pair<int, std::uint32_t>, 7> krayle_fixed_adjustments = {
    {{1, 0}, {2, 253}, {3, 16}, {4, 239}, {5, 127}, {6, 0}, {7, 253}}};

enum class Game { brava, tundel, krayle };

Game game_of(const std::string& version) {
    switch (game_of_version(version)) {
        case kSecondGame:
            return Game::tundel;
        case kThirdGame:
            return Game::krayle;
        default:
            return Game::brava;
    }
}

NvramImage filled() {
    return NvramImage(kNvramWords, 0xFFFFFFFFu);
}

// A bare file name has an empty parent, and then there is no folder to make. A folder that cannot
// be made counts as a failed write.
bool write_save(const std::string& path, const NvramImage& image) {
    std::filesystem::path parent = std::filesystem::path(path).parent_path();
    if (!parent.empty()) {
        std::string error;
        if (!platform::make_directories(parent.string(), &error)) return false;
    }
    return nvram_write_file(path, image);
}

// Where a save may lie under an earlier naming scheme: one folder above the one that holds path.
// For "data/nvram/x.nv" that is "data/velto_brava.nv". The third game never gets here, since
// prepare_nvram returns before the lookup.
std::string legacy_path(Game game, const std::string& version, const std::string& path) {
    std::filesystem::path folder = std::filesystem::path(path).parent_path().parent_path();
    std::string name;
    if (game == Game::brava) {
        name = "velto_brava.nv";
    } else if (version == "tundel-2.5") {
        name = "velto_tundel.nv";
    } else {
        std::string number(version_number(version));
        // Dots become underscores, so a number 2.4 gives "velto_tundel_2_4.nv".
        for (char& c : number)
            if (c == '.') c = '_';
        name = "velto_tundel_" + number + ".nv";
    }
    return (folder / name).string();
}

}  // namespace

// --- Slot accessors ---

std::uint32_t adj_get_brava(const NvramImage& image, std::int32_t n) {
    // Widened before multiplying, so that a large slot number cannot overflow and slip past the
    // range check.
    const std::int64_t w = 4 * std::int64_t(n);
    if (n < 0 || !inside(image, w + 3)) return 0;
    return (image[w] & 0xFF000000u) | ((image[w + 1] >> 8) & 0x00FF0000u) |
           ((image[w + 2] >> 16) & 0x0000FF00u) | (image[w + 3] >> 24);
}

// Writes the lane layout and renews the checksum when the slot is part of it. Slots above 45 are
// not summed, so writing them leaves slot 53 as it is. A slot outside the image is ignored.
void adj_set_brava(NvramImage& image, std::int32_t n, std::uint32_t value) {
    const std::int64_t w = 4 * std::int64_t(n);
    if (n < 0 || !inside(image, w + 3)) return;
    for (int k = 0; k < 4; ++k) image[w + k] = value << (8 * k);
    if (n <= 45) adj_fix_sum_brava(image);
}

std::uint32_t adj_sum_brava(const NvramImage& image) {
    std::uint32_t sum = 0;
    for (std::int32_t n = 0; n <= 45; ++n) sum += adj_get_brava(image, n);
    return sum;
}

bool adj_sum_ok_brava(const NvramImage& image) {
    return adj_sum_brava(image) == adj_get_brava(image, 53);
}

// Needed after any direct write to the words of slots 0 to 45. The sum wraps at 32 bits and is
// stored in lane layout in slot 53, words 212 to 215.
void adj_fix_sum_brava(NvramImage& image) {
    const std::uint32_t sum = adj_sum_brava(image);
    if (!inside(image, 215)) return;
    for (int k = 0; k < 4; ++k) image[212 + k] = sum << (8 * k);
}

// Reads the value word alone; the three upper-part words of the slot are not compared with it.
std::uint32_t adj_get(const NvramImage& image, std::int32_t n) {
    if (n < 0) return 0;
    return word_at(image, 4 * std::int64_t(n) + 3);
}

// Slot 0 cannot be set here: in the second game's images its value word differs by version, and
// adj_sum tests it. Slot 47 is outside the sum, yet the sum is renewed for it too, because whether
// it is unset can change the result by one.
void adj_set(NvramImage& image, std::int32_t n, std::uint32_t value) {
    if (n < 1 || n > 47 || !inside(image, 4 * std::int64_t(n) + 3)) return;
    put_byte_layout(image, std::size_t(n), value);
    adj_fix_sum(image);
}

std::uint32_t adj_sum(const NvramImage& image) {
    std::uint32_t sum = 0;
    // Words 3 to 187 are the value words of slots 0 to 46. An unset slot adds 0xFFFFFFFF, which
    // lowers the 32-bit sum by 1.
    for (std::int64_t w = 3; w <= 187; w += 4) sum += word_at(image, w);
    // The oldest second-game version stores one less while adjustment 47 is unset.
    if (image.size() > 3 && image[3] == 19 && image.size() > 191 && image[191] == 0xFFFFFFFFu)
        sum -= 1;
    return sum;
}

bool adj_sum_ok(const NvramImage& image) {
    return adj_sum(image) == word_at(image, kChecksumWord);
}

void adj_fix_sum(NvramImage& image) {
    if (image.size() <= kChecksumWord) return;
    put_byte_layout(image, 53, adj_sum(image));
}

// --- Factory images ---

void apply_brava_factory(NvramImage& image) {
    for (std::size_t i = 0; i < brava_factory_nvram.count; ++i) {
        const NvramPair& p = brava_factory_nvram.pairs[i];
        if (p.index < image.size()) image[p.index] = p.value;
    }
    // The table holds 0 for this slot. Going through the setter also rebuilds the checksum, from
    // 10341 to 10342.
    adj_set_brava(image, 25, 1);
}

void apply_krayle_factory(NvramImage& image) {
    // Slots 8, 42, 43 and 44 are marked unset and keep whatever the image held, so the caller
    // fills it with 0xFFFFFFFF first.
    for (std::size_t i = 0; i < std::size(krayle_factory_nvram); ++i)
        if (krayle_factory_nvram[i] != kUnset) put_byte_layout(image, i, krayle_factory_nvram[i]);
    // Values 96..239 are zero records; the checksum slot (value 53) holds the sum of the values
    // written, so a factory image passes the game's own check.
    for (std::size_t i = 96; i < 240; ++i) put_byte_layout(image, i, 0);
    adj_fix_sum(image);
}

// Starts from the shared template, patches the value words that differ by version, and computes
// the checksum last so that it covers the patches. An image shorter than the 256-word template is
// left entirely unset.
void tundel_factory_adjustments(NvramImage& image, const std::string& version) {
    std::fill(image.begin(), image.end(), 0xFFFFFFFFu);
    if (image.size() < 256) return;
    std::copy(tundel_nvram_template.begin(), tundel_nvram_template.end(), image.begin());
    if (version == "tundel-2.5") {
        image[3] = 37;
        image[107] = 1;
        image[139] = 3998;
        image[143] = 1;
        // Words 204 to 206 are the upper parts of slot 51. With word 207 still 0xFFFFFFFF, the
        // slot becomes the byte layout of 0xFFFFFFFF.
        image[204] = 255;
        image[205] = 65535;
        image[206] = 0xFFFFFF;
    } else if (version == "tundel-2.4") {
        image[3] = 35;
    } else if (version == "tundel-2.0") {
        image[3] = 32;
        image[115] = 5;
    } else if (version == "tundel-1.9") {
        image[3] = 25;
        image[115] = 5;
    } else if (version == "tundel-1.7") {
        image[3] = 23;
        image[115] = 5;
    } else if (version == "tundel-1.3") {
        image[3] = 19;
        image[27] = 124;
        image[115] = 5;
        // Slot 47 goes back to unset. Together with 19 in word 3 this is the state in which
        // adj_sum takes one off, and the sum below does the same.
        for (std::size_t w = 188; w <= 191; ++w) image[w] = 0xFFFFFFFFu;
        image[220] = 0;
    }
    // Slot 26 is 0 in the template but 1 in the factory image of all versions; prepare_nvram
    // relies on the same value.
    image[107] = 1;
    std::uint32_t sum = 0;
    for (std::size_t w = 3; w <= 187; w += 4) sum += image[w];
    if (version == "tundel-1.3") sum -= 1;
    put_byte_layout(image, 53, sum);
}

// --- Files ---

bool nvram_read_file(const std::string& path, NvramImage& image) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::array<char, kNvramFileBytes> bytes;
    in.read(bytes.data(), bytes.size());
    // A short file is refused, while bytes beyond the expected size are ignored. The caller's
    // image is replaced only after a full read, so a failure leaves it untouched.
    if (static_cast<std::size_t>(in.gcount()) < bytes.size()) return false;
    NvramImage words(kNvramWords);
    for (std::size_t i = 0; i < kNvramWords; ++i) {
        const auto* b = reinterpret_cast<const unsigned char*>(bytes.data() + 4 * i);
        // Built byte by byte so the result does not depend on the host's byte order. The unsigned
        // view keeps bytes of 0x80 and above from being sign-extended.
        words[i] = std::uint32_t(b[0]) | (std::uint32_t(b[1]) << 8) | (std::uint32_t(b[2]) << 16) |
                   (std::uint32_t(b[3]) << 24);
    }
    image = std::move(words);
    return true;
}

bool nvram_write_file(const std::string& path, const NvramImage& image) {
    std::vector<unsigned char> bytes(image.size() * 4);
    for (std::size_t i = 0; i < image.size(); ++i)
        for (int k = 0; k < 4; ++k)
            bytes[4 * i + k] = static_cast<unsigned char>(image[i] >> (8 * k));
    std::string error;
    return platform::replace_file(path, bytes.data(), bytes.size(), "", &error);
}

// --- The board's image ---

void ZarnUnit::nvram_defaults() {
    std::fill(nvram.begin(), nvram.end(), 0xFFFFFFFFu);
    if (is_tundel)
        tundel_factory_adjustments(nvram, version);
    else if (is_krayle)
        apply_krayle_factory(nvram);
    else
        apply_brava_factory(nvram);
}

// Reads into a separate buffer and checks it by the rule of the running game, so a refused file
// leaves the board's current image as it was.
bool ZarnUnit::load_nvram(const std::string& path) {
    NvramImage buffer;
    if (!nvram_read_file(path, buffer)) return false;
    if (is_krayle) {
        if (!adj_sum_ok(buffer)) return false;
    } else if (is_tundel) {
        // The value words of slots 3, 4, 5, 6, 8 and 9, which must be neither 0 nor unset. Slot 7
        // is passed over; its template value is 0, which this test would refuse.
        for (std::size_t w : {15, 19, 23, 27, 35, 39}) {
            std::uint32_t v = word_at(buffer, std::int64_t(w));
            if (v == 0 || v == 0xFFFFFFFFu) return false;
        }
        if (!adj_sum_ok(buffer)) return false;
    } else {
        for (std::size_t i = 0; i < brava_factory_nvram.count; ++i) {
            const NvramPair& p = brava_factory_nvram.pairs[i];
            // Words 8 to 31 are slots 2 to 7, which must match the factory exactly. The range
            // stays clear of slot 25 and the checksum, where a finished image differs from the
            // table.
            if (p.index >= 8 && p.index <= 31 && word_at(buffer, p.index) != p.value) return false;
        }
    }
    nvram = std::move(buffer);
    return true;
}

// --- Preparing a version's save ---

bool prepare_nvram(const AdjustmentMap& adjustments, const std::string& version,
                   const std::string& path) {
    const Game game = game_of(version);
    NvramImage image;
    bool changed = false;

    if (game == Game::krayle) {
        // A missing, short or wrongly summed save is replaced by a fresh factory image; no legacy
        // file is looked for.
        if (!nvram_read_file(path, image) || !adj_sum_ok(image)) {
            image = filled();
            apply_krayle_factory(image);
            changed = true;
        }
        for (const auto& [n, v] : krayle_fixed_adjustments) {
            if (adj_get(image, n) != v) {
                adj_set(image, n, v);
                changed = true;
            }
        }
        for (const auto& [n, v] : adjustments) {
            if (adj_get(image, n) != std::uint32_t(v)) {
                adj_set(image, n, std::uint32_t(v));
                changed = true;
            }
        }
        if (!adj_sum_ok(image)) {
            adj_fix_sum(image);
            return write_save(path, image);
        }
        if (!changed && platform::file_exists(path)) return true;
        return write_save(path, image);
    }

    // Takes a file into image if it can be read; the first game also requires a correct checksum.
    // A second-game file with a wrong sum is still taken, and its sum is repaired further down.
    auto accepted = [&](const std::string& file) {
        NvramImage read;
        if (!nvram_read_file(file, read)) return false;
        if (game == Game::brava && !adj_sum_ok_brava(read)) return false;
        image = std::move(read);
        return true;
    };
    if (!accepted(path) && !accepted(legacy_path(game, version, path))) {
        image = filled();
        if (game == Game::brava)
            apply_brava_factory(image);
        else
            tundel_factory_adjustments(image, version);
        changed = true;
    }

    // This version's factory image keeps slot 47 unset, and its checksum rule looks at that. A
    // value requested for the slot is therefore neither written nor expected in the read-back.
    const bool skip_47 = version == "tundel-1.3";
    if (game == Game::brava) {
        for (std::size_t i = 0; i < brava_factory_nvram.count; ++i) {
            const NvramPair& p = brava_factory_nvram.pairs[i];
            if (p.index >= 8 && p.index <= 31 && image[p.index] != p.value) {
                // A direct word write does not renew the checksum; the check after the adjustments
                // does that. Restoring comes before the adjustments so that a value the caller
                // asks for in slots 2 to 7 wins.
                image[p.index] = p.value;
                changed = true;
            }
        }
        for (const auto& [n, v] : adjustments) {
            if (adj_get_brava(image, n) != std::uint32_t(v)) {
                adj_set_brava(image, n, std::uint32_t(v));
                changed = true;
            }
        }
        if (!adj_sum_ok_brava(image)) {
            adj_fix_sum_brava(image);
            changed = true;
        }
    } else {
        NvramImage factory(kNvramWords);
        tundel_factory_adjustments(factory, version);
        for (std::size_t w : {15, 19, 23, 27, 35, 39}) {
            if (factory[w] != image[w]) {
                // The word index divided by 4 gives the slot, for example 39 / 4 = 9. The setter
                // rewrites all four words, not just the one compared.
                adj_set(image, std::int32_t(w / 4), factory[w]);
                changed = true;
            }
        }
        // Slot 26 defaults to 1, as in the factory image, unless the caller names a value for it.
        if (!adjustments.count(26) && adj_get(image, 26) != 1) {
            adj_set(image, 26, 1);
            changed = true;
        }
        for (const auto& [n, v] : adjustments) {
            if (skip_47 && n == 47) continue;
            if (adj_get(image, n) != std::uint32_t(v)) {
                adj_set(image, n, std::uint32_t(v));
                changed = true;
            }
        }
        // The setter already renews the sum, so this matters for a save that came in with a wrong
        // sum and needed no other change.
        if (!adj_sum_ok(image)) {
            adj_fix_sum(image);
            changed = true;
        }
    }

    // The existence test matters when an accepted legacy file needs no change and path is still
    // missing: it must then be written to its new place.
    if (!changed && platform::file_exists(path)) return true;
    if (!write_save(path, image)) return false;
    NvramImage back;
    if (!nvram_read_file(path, back)) return false;
    // Reads the written file back and compares the requested values. This also reports requests
    // the setter ignored: a different value for slot 0 of the second game is never stored, so the
    // result is false.
    for (const auto& [n, v] : adjustments) {
        if (skip_47 && n == 47) continue;
        std::uint32_t got = game == Game::brava ? adj_get_brava(back, n) : adj_get(back, n);
        if (got != std::uint32_t(v)) return false;
    }
    return true;
}
