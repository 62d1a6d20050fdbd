// The ROM patches of the three games and the float encoders they write their constants with.
// Every patch finds its place by a pattern of words in the image it is given, so one patch
// serves every ROM version and a version without the pattern is left alone.

#include "board/zarn_unit.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>

namespace {

using Rom = std::span<std::uint32_t>;

// Rewrites instructions and constants of a game program in place, according to the board options.
// Three entry points, patch_brava_rom, patch_tundel_rom and patch_krayle_rom, run smaller patches
// in a fixed order, add up the changes they report and collect log lines. A patch looks for its
// word pattern, checks what it points at and then writes, so it expects the unpatched program that
// reset restores first; some patches also change words that a later one looks for. Longer 1/z
// tables lie outside the program proper, and reset must know their place and size to remove or map
// them.
constexpr std::size_t kProgramWords = 0x20000;
// The no-operation instruction. Written over a conditional instruction, it leaves the preceding
// compare in place but without effect.
constexpr std::uint32_t kNop = 0x0C800000;

// Searches stay within the program words, or within the image when that is shorter, so data beyond
// the program is not mistaken for code.
std::size_t program_span(std::span<const std::uint32_t> rom) {
    return std::min(rom.size(), kProgramWords);
}

std::uint32_t upper(std::uint32_t w) {
    return w >> 16;
}

// A null log is allowed and drops the message.
void add_line(std::string* log, const std::string& message) {
    if (log) *log += "  " + message + "\n";
}

std::string num(long long v) {
    return std::to_string(v);
}

/// Rounds to the nearest whole number, halves away from zero.
double round_half_away(double v) {
    return v < 0 ? -std::floor(-v + 0.5) : std::floor(v + 0.5);
}

/// The first index i in [from, end - words.size()] where the words stand one after the other.
std::ptrdiff_t find_words(std::span<const std::uint32_t> rom, std::size_t end,
                          std::initializer_list<std::uint32_t> words, std::size_t from = 0) {
    const std::size_t n = words.size();
    // An end past the image is pulled back. The loop tests i + n <= end rather than i <= end - n,
    // which would wrap round for an unsigned end smaller than n.
    if (end > rom.size()) end = rom.size();
    for (std::size_t i = from; i + n <= end; ++i) {
        std::size_t k = 0;
        for (std::uint32_t w : words) {
            if (rom[i + k] != w) break;
            ++k;
        }
        if (k == n) return static_cast<std::ptrdiff_t>(i);
    }
    return -1;
}

std::ptrdiff_t find_word(std::span<const std::uint32_t> rom, std::size_t end, std::uint32_t word) {
    return find_words(rom, end, {word});
}

/// Writes word i when it lies inside the image.
void put(Rom rom, std::size_t i, std::uint32_t w) {
    if (i < rom.size()) rom[i] = w;
}

// ---- shared by the first and second game ----

int patch_brava_draw_distance(Rom rom, std::int32_t p, std::string* log, std::size_t* long_entries);
int patch_brava_rubber_band(Rom rom, std::int32_t r, std::string* log);
int patch_tundel_draw_distance(Rom rom, std::int32_t p, std::string* log);
int patch_tundel_lod_off(Rom rom, std::string* log);
int patch_tundel_rubber_band(Rom rom, std::int32_t r, std::string* log);

/// The ten opponent boosts: record m's boost gets g x f[m] / 100.
constexpr double kBoostFactors[10] = {1, 1, 1, 1, 1, 0.35, 1, 0.3, 1, 1};

// The stride is the record length, 6 words in the first game and 4 in the second. With g = 200,
// record 5 gets 200 x 0.35 / 100 = 0.7.
void write_boosts(Rom rom, std::size_t first, std::size_t stride, std::int32_t g) {
    for (std::size_t m = 0; m < 10; ++m)
        put(rom, first + stride * m, double_to_tms_word(g * kBoostFactors[m] / 100));
}

/// The far-clip window of the first game: 256.0, 200.0, 80000 within the first 4096 words.
std::ptrdiff_t brava_far_clip_window(Rom rom) {
    // The callers use the neighbours of the match too: the word before it is the address of the
    // 1/z table, and its third word is the far clip as an integer.
    return find_words(rom, std::min<std::size_t>(program_span(rom), 4096),
                      {double_to_tms_word(256), double_to_tms_word(200), 80000});
}

/// Copies the 80 words before a 5000-entry 1/z table at T and its entries to `at`, and extends
/// it to n entries with 512 / (16 i).
void build_long_table(Rom rom, std::size_t T, std::size_t at, std::size_t n) {
    // The caller must have checked that T is at least 80 and that both ranges lie in the image.
    // The 80 leading words move along, so the table proper starts at at + 80 and whatever reads
    // just before it finds the same values.
    for (std::size_t i = 0; i < 80; ++i) rom[at + i] = rom[T - 80 + i];
    // The formula starts at entry 5000, so i = 0 is not divided by. Entry 6000 becomes 512 /
    // 96000, about 0.00533.
    for (std::size_t i = 0; i < n; ++i)
        rom[at + 80 + i] = i < 5000 ? rom[T + i] : double_to_tms_word(512.0 / (16.0 * double(i)));
}

int patch_brava_draw_distance(Rom rom, std::int32_t p, std::string* log,
                              std::size_t* long_entries) {
    // At 100 nothing is touched. The ceiling of 650 also keeps the longest table limit, 6.5 x 4999
    // = 32493, inside a signed 16-bit immediate.
    const std::int32_t u = std::clamp(p, 10, 650);
    if (u == 100) return 0;
    int count = 0;
    const std::size_t span = program_span(rom);
    const std::ptrdiff_t A = find_word(rom, span, 0x04E21F40);
    const std::ptrdiff_t B = find_word(rom, span, 0x04E23A98);
    if (A >= 0 && B >= 0) {
        // Both distances are stored in the low 16 bits of a compare, hence the cap of 32767. 150
        // gives 12000 and 22500; K + 1 keeps L above K until both meet the cap, as at 650.
        const std::int32_t K = std::clamp(u * 8000 / 100, 500, 32767);
        const std::int32_t L = std::clamp(std::max(u * 15000 / 100, K + 1), 600, 32767);
        rom[A] = 0x04E20000u | std::uint32_t(K);
        rom[B] = 0x04E20000u | std::uint32_t(L);
        count += 2;
        add_line(log, "level-of-detail distances " + num(K) + " / " + num(L));
    }
    if (u > 100) {
        const double M = u / 100.0;
        // From 200 on, the instruction after each compare is blanked, so the distances just
        // written no longer decide anything.
        if (u >= 200 && A >= 0 && B >= 0) {
            put(rom, std::size_t(A) + 1, kNop);
            put(rom, std::size_t(B) + 1, kNop);
            count += 2;
            add_line(log, "level-of-detail switching disabled");
        }
        const std::ptrdiff_t s = find_words(
            rom, span,
            {double_to_tms_word(15000), double_to_tms_word(5000), double_to_tms_word(80000),
             double_to_tms_word(15000), double_to_tms_word(45000)});
        if (s >= 0) {
            rom[s + 2] = double_to_tms_word(M * 80000);
            ++count;
            add_line(log, "scenery activation distance x" + num(u) + "%");
        }
        const std::ptrdiff_t a = find_words(rom, span, {75000, 80000});
        if (a >= 0) {
            double d = M;
            // The environment variable can lower the factor for these two distances but not raise
            // it, because the smaller value wins.
            if (const char* cap = std::getenv("ACTIVEHI_MAX")) d = std::min(M, std::atof(cap));
            rom[a] = activity_distance(d, 75000);
            rom[a + 1] = activity_distance(d, 80000);
            ++count;
        }
        const std::ptrdiff_t O = brava_far_clip_window(rom);
        // A match at index 0 would leave no word before it to read the table address from.
        if (O >= 1) {
            // The program runs from a RAM copy starting at address 0, so the table's address
            // doubles as its ROM index. The new table lies outside that copy and has to be
            // addressed through the ROM at 0xC00000.
            const std::size_t T = rom[O - 1];
            // 150 gives a last index of 7498 and n = 7500 entries, one beyond that index.
            const std::size_t n =
                static_cast<std::size_t>(static_cast<std::uint32_t>(M * 4999)) + 2;
            constexpr std::size_t kArea = 0x300000;
            bool free = kArea + n + 80 <= rom.size() && T >= 80 && T + 5000 < rom.size();
            // The target must hold nothing but erased words. A failed size check leaves free
            // false, so the loop does not read past the image. The range reset by the previous run
            // is erased again, which lets the same area be used each time.
            for (std::size_t i = 0; free && i < n + 80; ++i) free = rom[kArea + i] == 0xFFFFFFFF;
            if (!free) {
                // The far clip and the index limits stay as they were too: raising them without
                // the longer table would let the game read past entry 4999.
                add_line(log, "no free ROM space for the longer 1/z table");
            } else {
                build_long_table(rom, T, kArea, n);
                rom[O - 1] = 0xC00000 + kArea + 80;
                const std::int32_t clip = static_cast<std::int32_t>(M * 80000);
                rom[O + 2] = std::uint32_t(clip);
                const std::uint32_t limit = static_cast<std::uint32_t>(static_cast<int>(M * 4999));
                int k = 0;
                for (std::size_t i = 0; i <= 51443 && i < rom.size(); ++i) {
                    const std::uint32_t w = rom[i];
                    // Bits 21 and 22 both set mark an immediate operand in this instruction set,
                    // so a 4999 that is a direct address or plain data is left alone. The upper
                    // half, with opcode and register, is kept.
                    if ((w & 0xFFFF) == 4999 && (w & 0x600000) == 0x600000) {
                        rom[i] = (w & 0xFFFF0000) | (limit & 0xFFFF);
                        ++k;
                    }
                }
                ++count;
                // reset adds the 80 leading words to this number to know how much to erase before
                // the next patching.
                if (long_entries) *long_entries = n;
                add_line(log, "longer 1/z table (" + num(static_cast<long long>(n)) +
                                  " entries), far clip " + num(clip) + ", " + num(k) +
                                  " table limits");
            }
        }
    }
    // A shorter distance needs no new table, since the old one already covers it; 50 puts the clip
    // at 40000.
    if (u < 100) {
        const std::ptrdiff_t P = brava_far_clip_window(rom);
        if (P >= 0) {
            const std::int32_t clip = std::max(u * 80000 / 100, 4000);
            rom[P + 2] = std::uint32_t(clip);
            ++count;
            add_line(log, "far clip " + num(clip));
        }
    }
    return count;
}

int patch_brava_rubber_band(Rom rom, std::int32_t r, std::string* log) {
    if (r == 100) return 0;
    const std::int32_t g = std::clamp(r, 0, 300);
    const std::uint32_t w09 = double_to_tms_word(0.9), w087 = double_to_tms_word(0.87),
                        w084 = double_to_tms_word(0.84);
    const std::size_t span = program_span(rom);
    for (std::size_t j = 0; j + 14 < span; ++j) {
        // Three records, 6 words apart, identify the table: their first words are 0.9, 0.87 and
        // 0.84. The boost is the second word of a record, hence the start at j + 1.
        if (rom[j] == w09 && rom[j + 6] == w087 && rom[j + 12] == w084 && rom[j + 1] == 0) {
            write_boosts(rom, j + 1, 6, g);
            add_line(log, "opponent rubber banding " + num(g) + "%");
            return 1;
        }
    }
    return 0;
}

int patch_tundel_lod_off(Rom rom, std::string* log) {
    const std::size_t span = program_span(rom);
    std::ptrdiff_t cars = -1, road = -1;
    // One pass looks for both places and keeps the first match of each. The cars pattern also
    // reads the word before k, so it needs k >= 1.
    for (std::size_t k = 0; k + 2 < span && (cars < 0 || road < 0); ++k) {
        const std::uint32_t w = rom[k], next = rom[k + 1];
        if (cars < 0 && k >= 1 && w == 0x04E02710 && upper(next) == 0x6A08 &&
            upper(rom[k - 1]) == 0x0840)
            cars = std::ptrdiff_t(k);
        if (road < 0 && upper(w) == 0x04A1 && upper(next) == 0x6A27 && rom[k + 2] == 0x02F1F000)
            road = std::ptrdiff_t(k);
    }
    int count = 0;
    if (cars >= 0) {
        // Clearing the condition bits makes the branch unconditional while its displacement stays.
        // 0x6A08 becomes 0x6A00 here; below, 0x6A27 becomes 0x6A20, which keeps the delayed form
        // and so the instructions that run behind the branch.
        rom[cars + 1] = 0x6A000000 | (rom[cars + 1] & 0xFFFF);
        ++count;
    }
    if (road >= 0) {
        rom[road + 1] = 0x6A200000 | (rom[road + 1] & 0xFFFF);
        ++count;
    }
    add_line(log, std::string("level of detail off: cars read with their moving parts ") +
                      (cars >= 0 ? "yes" : "NOT FOUND") +
                      ", road and scenery with their own polygons " +
                      (road >= 0 ? "yes" : "NOT FOUND"));
    return count;
}

/// The window that matches `test` at the first index i with i + length <= span.
template <typename Test>
std::ptrdiff_t find_window(std::span<const std::uint32_t> rom, std::size_t length, Test test,
                           std::size_t from = 0) {
    // A test may read length words from i without checking bounds itself. Reading before i needs
    // its own guard.
    const std::size_t span = program_span(rom);
    for (std::size_t i = from; i + length <= span; ++i)
        if (test(i)) return std::ptrdiff_t(i);
    return -1;
}

int patch_tundel_draw_distance(Rom rom, std::int32_t p, std::string* log) {
    // The lower limit is 25, against 10 in the first game. tundel_long_table_words repeats this
    // clamp and must change with it.
    const std::int32_t u = std::clamp(p, 25, 650);
    if (u == 100) return 0;
    const double M = u / 100.0;
    const std::size_t span = program_span(rom);
    int count = 0;
    if (u > 100) {
        const std::ptrdiff_t j = find_window(rom, 6, [&](std::size_t i) {
            return rom[i] == 0x0860000B && upper(rom[i + 1]) == 0x1520 &&
                   rom[i + 2] == 0x08600005 && upper(rom[i + 3]) == 0x1520 &&
                   rom[i + 4] == 0x08600002 && upper(rom[i + 5]) == 0x1520;
        });
        if (j >= 0) {
            // The load's low half is a count of 11 road pieces: 150 gives 16, as the fraction is
            // dropped, and 650 gives 71.
            rom[j] = 0x08600000 | std::uint32_t(u * 11 / 100);
            ++count;
            add_line(log, "Tundel road-piece lookahead " + num(u * 11 / 100));
        }
    }
    if (u < 100) {
        const std::ptrdiff_t j = find_window(rom, 8, [&](std::size_t i) {
            return rom[i] == 0x04E22710 && rom[i + 1] == 0x54C90B03 && rom[i + 6] == 0x04E23A98 &&
                   rom[i + 7] == 0x54C90B04;
        });
        if (j >= 0) {
            // 50 turns the thresholds 10000 and 15000 into 5000 and 7500.
            const std::int32_t Q = std::clamp(u * 10000 / 100, 500, 32767);
            const std::int32_t R = std::clamp(std::max(u * 15000 / 100, Q + 1), 600, 32767);
            rom[j] = 0x04E20000u | std::uint32_t(Q);
            rom[j + 6] = 0x04E20000u | std::uint32_t(R);
            ++count;
            add_line(log, "Tundel model detail thresholds " + num(Q) + " / " + num(R));
        }
    }
    // Far clip.
    const std::ptrdiff_t k = find_window(rom, 3, [&](std::size_t i) {
        return rom[i] == 0x27030204 && upper(rom[i + 1]) == 0x04A3 && upper(rom[i + 2]) == 0x6A29;
    });
    if (k >= 0) {
        // The low half of the middle instruction is the address of the clip value, not the value
        // itself. The word there is changed only if it still holds 80000, so a chance match does
        // no harm to other data.
        const std::uint32_t d = rom[k + 1] & 0xFFFF;
        if (d != 0 && d < span && rom[d] == 80000) {
            rom[d] = std::uint32_t(static_cast<std::int32_t>(M * 80000));
            ++count;
            add_line(log, "Tundel far clip " + num(static_cast<std::int32_t>(M * 80000)));
        }
    }
    // What follows is for longer distances; a shorter one keeps the old table and its limits.
    if (u <= 100) return count;
    // Object activity distance.
    const std::ptrdiff_t a = find_window(rom, 4, [&](std::size_t i) {
        return upper(rom[i]) == 0x0828 && upper(rom[i + 1]) == 0x0829 && rom[i + 2] == 0x087B044B &&
               upper(rom[i + 3]) == 0x6400;
    });
    if (a >= 0) {
        // The value wanted lies one word after the address that the second instruction names. If
        // it is the word the far clip patch has just scaled, it no longer reads 80000 and is not
        // scaled twice.
        const std::uint32_t d = (rom[a + 1] & 0xFFFF) + 1;
        if (d < span && rom[d] == 80000) {
            rom[d] = std::uint32_t(static_cast<std::int32_t>(M * 80000));
            ++count;
            add_line(log, "Tundel object activity distance " +
                              num(static_cast<std::int32_t>(M * 80000)));
        }
    }
    // Longer 1/z table beyond the program.
    const std::ptrdiff_t t = find_window(rom, 5, [&](std::size_t i) {
        return rom[i] == 0x09E3FFFC && rom[i + 1] == 0x04E31387 && rom[i + 2] == 0x54E31387 &&
               rom[i + 3] == 0x080B0003 && upper(rom[i + 4]) == 0x022B;
    });
    if (t < 0) return count;
    const std::uint32_t d = rom[t + 4] & 0xFFFF;
    // An address outside the program gives T = 0, which the test for T < 80 below turns down.
    const std::size_t T = d < span ? rom[d] : 0;
    const std::int32_t Q = static_cast<std::int32_t>(M * 4999);
    const std::size_t n = std::size_t(Q) + 2;
    std::ptrdiff_t I = -1;
    // Finds the first run of n + 80 erased words beyond the program. For 150 that is 7500 + 80 =
    // 7580 words; the start is worked back from the word that completes the run.
    for (std::size_t i = kProgramWords, run = 0; i < rom.size(); ++i) {
        run = rom[i] == 0xFFFFFFFF ? run + 1 : 0;
        if (run == n + 80) {
            I = std::ptrdiff_t(i + 1 - run);
            break;
        }
    }
    // Checked before the first write of this step, so a failure leaves table, pointer and limits
    // matching, and the changes already made still count.
    if (T < 80 || T + 5000 > span || I < 0) {
        add_line(log, "Tundel 1/z table: no safe expansion area");
        return count;
    }
    build_long_table(rom, T, std::size_t(I), n);
    // 0xC00050 is the ROM's base plus the 80 leading words. reset subtracts the same number to
    // find where the range to erase begins.
    rom[d] = 0xC00050 + std::uint32_t(I);
    int limits = 0;
    for (std::size_t i = 0; i < span; ++i) {
        const std::uint32_t w = rom[i], h = upper(w);
        // A low half of 4999 is not enough: the upper half must be one of four known opcodes, so
        // other words that happen to end in 4999 keep their value.
        if ((w & 0xFFFF) == 4999 && (h == 0x04E3 || h == 0x04F2 || h == 0x54E3 || h == 0x5572)) {
            rom[i] = (w & 0xFFFF0000) | (std::uint32_t(Q) & 0xFFFF);
            ++limits;
        }
    }
    ++count;
    add_line(log, "Tundel 1/z table " + num(static_cast<long long>(n)) + " entries, " +
                      num(limits) + " limits");
    return count;
}

int patch_tundel_rubber_band(Rom rom, std::int32_t r, std::string* log) {
    if (r == 100) return 0;
    const std::int32_t g = std::clamp(r, 0, 300);
    // The window of 41 words holds the ten boosts, the last at j + 37. Offsets 21 and 29 are the
    // boosts of records 5 and 7, the two with their own factor in kBoostFactors.
    const std::ptrdiff_t j = find_window(rom, 41, [&](std::size_t i) {
        return rom[i] == double_to_tms_word(0.9) && rom[i + 4] == double_to_tms_word(0.87) &&
               rom[i + 8] == double_to_tms_word(0.84) && rom[i + 1] == 0 &&
               rom[i + 21] == double_to_tms_word(0.35) && rom[i + 29] == double_to_tms_word(0.3);
    });
    if (j < 0) {
        add_line(log, "Tundel opponent rubber banding table not found");
        return 0;
    }
    write_boosts(rom, std::size_t(j) + 1, 4, g);
    char at[32];
    std::snprintf(at, sizeof at, "%zX", std::size_t(j));
    add_line(log, "Tundel opponent rubber banding " + num(g) + "%" + " (table at " + at + ")");
    return 1;
}

}  // namespace

// ---- float encoders ----

double tms_word_to_double(std::uint32_t word) {
    // The top byte is a signed exponent, and -128 stands for zero. The mantissa has an implied
    // leading part: 1 + f when positive, -2 + f when negative. So 0x08000000 is 256, and
    // 0xFF800000 is -2 x 0.5 = -1.
    const int e = static_cast<std::int8_t>(word >> 24);
    if (e == -128) return 0.0;
    const double f = double(word & 0x7FFFFF) / 8388608.0;
    return (word & 0x800000) ? std::ldexp(f - 2.0, e) : std::ldexp(f + 1.0, e);
}

std::uint32_t double_to_tms_word(double x) {
    // Zero has no leading 1 to imply and needs its own code, the exponent -128.
    if (x == 0.0) return 0x80000000u;
    int e2 = 0;
    (void)std::frexp(x, &e2);
    // frexp returns a fraction from 0.5 up to 1, so one less in the exponent gives the 1-to-2
    // range the format needs. 200 is 1.5625 x 2^7 and becomes 0x07480000. The fraction formula is
    // for positive values.
    int e = e2 - 1;
    double f = round_half_away((std::ldexp(x, -e) - 1.0) * 8388608.0);
    // A fraction that rounds up to 2^23 is the next power of two: without the carry it would
    // land in the sign bit.
    if (f >= 8388608.0) {
        f = 0;
        ++e;
    }
    return (static_cast<std::uint32_t>(e & 0xFF) << 24) | static_cast<std::uint32_t>(f);
}

// The short form for immediates: 4 bits of exponent, a sign bit and 11 bits of fraction. 64
// becomes 0x6000 and -0.17 becomes 0xDD1F.
std::uint16_t double_to_tms_imm16(double x) {
    if (x == 0.0) return 0x8000;
    int e2 = 0;
    const double m = std::frexp(std::fabs(x), &e2);
    int e;
    std::uint32_t f;
    std::uint32_t sign = 0;
    if (x > 0) {
        e = e2 - 1;  // 1 <= x / 2^e < 2
        f = static_cast<std::uint32_t>(round_half_away((std::ldexp(x, -e) - 1.0) * 2048));
        // Rounding up to 2048 would spill into the sign bit, so it carries into the exponent.
        if (f == 2048) {
            ++e;
            f = 0;
        }
    } else {
        e = m == 0.5 ? e2 - 2 : e2 - 1;  // -2 <= x / 2^e < -1
        f = static_cast<std::uint32_t>(round_half_away((std::ldexp(x, -e) + 2.0) * 2048));
        // Here a full fraction means the mantissa has reached -1, which this format writes as -2
        // with the exponent one lower. -1.0001 thus becomes 0xF800, the code of -1.
        if (f == 2048) {
            --e;
            f = 0;
        }
        sign = 0x800;
    }
    // Values too small for the exponent field become zero, since -8 is the zero code.
    if (e < -7) return 0x8000;
    return static_cast<std::uint16_t>(((static_cast<std::uint32_t>(e) << 12) & 0xF000) | sign | f);
}

// ---- shared patches ----

int patch_lod_off(Rom rom, std::uint32_t n, std::size_t gap, std::string* log) {
    // Looks for two compares, with n and with 15000, that stand gap words apart and are each
    // followed by a conditional instruction. The first game has 8000 and a gap of 4, the second
    // 10000 and a gap of 6.
    const std::ptrdiff_t i = find_window(rom, gap + 2, [&](std::size_t k) {
        return rom[k] == (0x04E20000 | n) && upper(rom[k + 1]) == 0x54C9 &&
               rom[k + gap] == 0x04E23A98 && upper(rom[k + gap + 1]) == 0x54C9;
    });
    if (i < 0) {
        add_line(log, "level of detail: the model choice was not found");
        return 0;
    }
    // Blanking both follow-up instructions keeps the first choice of model whatever the compares
    // say. Both go together, or one of the two switches would remain.
    rom[i + 1] = kNop;
    rom[i + std::ptrdiff_t(gap) + 1] = kNop;
    add_line(log, "level of detail off: the full model at any distance");
    return 2;
}

int patch_widescreen(Rom rom, std::int32_t w, std::string* log) {
    if (w < 1) return 0;
    int count = 0;
    const std::ptrdiff_t o = find_window(rom, 5, [&](std::size_t i) {
        return rom[i] == 0x01A20054 && upper(rom[i + 1]) == 0x6A27 && rom[i + 2] == kNop &&
               rom[i + 3] == 0x17830004 && rom[i + 4] == 0x04230054;
    });
    if (o >= 0) {
        // The no-operation behind the delayed branch is free to use, so the widening needs no
        // extra word and nothing has to move. A margin of 64 gives 0x01E46000.
        rom[o + 2] = 0x01E40000u | double_to_tms_imm16(w);
        ++count;
        add_line(log, "object rejection widened by " + num(w) + " px");
    }
    const std::ptrdiff_t c =
        find_words(rom, program_span(rom), {0x09E5FFF6, 0x78850000, 0x08650000});
    if (c >= 0) {
        rom[c] = 0x09E5FFF2;
        ++count;
        add_line(log, "large polygons are no longer split by the clipper");
    }
    int k = 0;
    for (std::ptrdiff_t i = 0;
         (i = find_words(rom, program_span(rom),
                         {0x086101FF, 0x274201C0, 0x27430140, 0x02820003, 0x086301FF},
                         std::size_t(i))) >= 0;
         i += 5) {
        // Both loads of 511 in a site must get the same edge, 575 for a margin of 64. The search
        // goes on 5 words later, past the site just changed.
        rom[i] = 0x08610000u | std::uint32_t(w + 511);
        rom[i + 4] = 0x08630000u | std::uint32_t(w + 511);
        ++k;
    }
    if (k > 0) {
        count += k;
        add_line(log, "polygon clip right edge moved (" + num(k) + " sites)");
    }
    return count;
}

int patch_frame_governor(Rom rom, std::string* log) {
    const std::size_t span = program_span(rom);
    std::ptrdiff_t k = -1;
    for (std::size_t i = 0; i <= 0x1FFFC && i + 2 < span; ++i) {
        // A wait loop of three words: load, compare with a variable, and a branch whose
        // displacement of -3 leads back to the load. The compare's low half gives the variable's
        // address, by which the stores are found below.
        if (upper(rom[i]) == 0x0820 && upper(rom[i + 1]) == 0x04A0 && rom[i + 2] == 0x6A07FFFD) {
            k = std::ptrdiff_t(i);
            break;
        }
    }
    if (k < 0) {
        add_line(log, "frame governor not found");
        return 0;
    }
    const std::uint32_t a = rom[k + 1] & 0xFFFF;
    int sites = 0;
    for (std::size_t j = 1; j <= 0x1FFFF && j < span; ++j) {
        // Changes the constant loaded just before a store to that address, and only if it is 1 or
        // 2. With 0 stored, the wait ends at once. j starts at 1 because the word before it is
        // read.
        if ((rom[j - 1] == 0x08600001 || rom[j - 1] == 0x08600002) && rom[j] == (0x15200000 | a)) {
            rom[j - 1] = 0x08600000;
            ++sites;
        }
    }
    add_line(log, "frame governor -> 0 (" + num(sites) + " sites)");
    return sites;
}

int patch_tour_rate(Rom rom, std::string* log) {
    const std::size_t span = program_span(rom);
    for (std::size_t k = 0; k <= 0x1FFFB && k + 3 < span; ++k) {
        // The site is four words: a clear, a store, a call and a jump. The called routine must
        // begin with the same clear.
        if (rom[k] != 0x18000000 || upper(rom[k + 1]) != 0x1520 || (rom[k + 2] >> 24) != 0x62 ||
            (rom[k + 3] >> 24) != 0x60)
            continue;
        const std::size_t t = rom[k + 2] & 0xFFFFFF;
        if (t + 12 >= kProgramWords || t + 12 >= span || rom[t] != 0x18000000) continue;
        std::size_t j = t + 1;
        bool same = false;
        // Walks over at most nine stores. One of them must equal the store at the site, which
        // makes the one at the site redundant and frees its word.
        while (j <= t + 9 && upper(rom[j]) == 0x1520) {
            same = same || rom[j] == rom[k + 1];
            ++j;
        }
        if (j == t + 1 || !same || rom[j] != 0x08600002 || upper(rom[j + 1]) != 0x1520) continue;
        // The call moves to the front, and the two words behind it now store 1 over the 2 the
        // routine has just set. The store has to come after the call, or the routine would
        // overwrite it. The jump in the fourth word stays.
        rom[k] = rom[k + 2];
        rom[k + 1] = 0x08600001;
        rom[k + 2] = rom[j + 1];
        add_line(log, "veltor the Brava: the race's frame rate in every leg");
        return 1;
    }
    return 0;
}

// ---- the first game ----

int patch_brava_rom(Rom rom, const BoardOptions& options, std::string* log,
                    std::size_t* long_table_entries) {
    if (long_table_entries) *long_table_entries = 0;
    int count = 0;
    // List unlink: the early RETSEQ left AR1 pushed; branch to the routine's POP AR1 instead.
    for (std::size_t k = 0; k + 24 < kProgramWords && k + 24 < rom.size(); ++k) {
        if (rom[k] != 0x0F290000 || upper(rom[k + 1]) != 0x0820 || rom[k + 2] != 0x18600020 ||
            rom[k + 3] != 0x08090000 || rom[k + 4] != 0x08400120 || rom[k + 5] != 0x78850000 ||
            rom[k + 6] != 0x048C0000 || rom[k + 7] != 0x6A06FFFB)
            continue;
        std::size_t j = k + 8;
        while (j <= k + 23 && !(rom[j] == 0x0E290000 && rom[j + 1] == 0x78800000)) ++j;
        if (j > k + 23) continue;
        // A branch counts from the word after itself, here k + 6. If the POP is at k + 12, the
        // displacement is 6.
        rom[k + 5] = 0x6A050000 | std::uint32_t(j - k - 6);
        count = 1;
        add_line(log, "list unlink: RETSEQ with AR1 still pushed fixed");
        break;
    }
    // Debris sort: its search limit 9999999999.0 becomes 1e30.
    const std::uint32_t maxdist = double_to_tms_word(9999999999.0);
    int hits = 0;
    for (std::size_t i = 0; i < program_span(rom); ++i) {
        if (rom[i] == maxdist) {
            rom[i] = double_to_tms_word(1e30);
            ++hits;
        }
    }
    if (hits == 1) {
        ++count;
        add_line(log, "debris sort: search distance limit raised");
    } else if (hits > 1) {
        add_line(log, "debris sort: MAXDIST matched " + num(hits) + " words");
    }
    if (options.no_lod) count += patch_lod_off(rom, 8000, 4, log);
    count += patch_brava_draw_distance(rom, options.draw_distance, log, long_table_entries);
    count += patch_brava_rubber_band(rom, options.rubber_band, log);
    count += patch_widescreen(rom, options.widescreen_px, log);
    // The governor goes first. Once it has turned the race's 2 into 0, patch_tour_rate finds no 2
    // to replace and changes nothing.
    if (options.governor_off) count += patch_frame_governor(rom, log);
    if (options.tour_rate) count += patch_tour_rate(rom, log);
    return count;
}

// ---- the second game ----

std::size_t tundel_long_table_words(std::int32_t draw_distance) {
    // Must give the same size as the patch: its n is the last index plus 2, and 80 leading words
    // come on top, hence 82. 150 gives 7498 + 82 = 7580.
    const double M = std::clamp(draw_distance, 25, 650) / 100.0;
    return std::size_t(static_cast<std::int32_t>(M * 4999)) + 82;
}

int patch_tundel_rom(Rom rom, const BoardOptions& options, std::string* log) {
    int count = 0;
    const std::size_t span = program_span(rom);
    // Attract text: branch into the palette routine with AR1 = AR0 instead of calling it.
    const std::ptrdiff_t j = find_window(rom, 7, [&](std::size_t i) {
        if (rom[i] != 0x05E20058 || rom[i + 1] != 0x05E3017C || rom[i + 2] != 0x087B0001 ||
            (rom[i + 3] >> 24) != 0x62 || (rom[i + 4] >> 24) != 0x62 ||
            (rom[i + 5] >> 24) != 0x62 || rom[i + 6] != 0x78800000)
            return false;
        // The call's target is checked as well, word by word, and must be within reach of a 16-bit
        // displacement, because the absolute call is to become a relative branch.
        const std::size_t t = rom[i + 5] & 0xFFFFFF;
        const std::int64_t d = std::int64_t(t) - std::int64_t(i + 7);
        return t + 4 < span && rom[t] == 0x0860000B && rom[t + 2] == 0x1540000C &&
               rom[t + 3] == 0x1540010C && rom[t + 4] == 0x78800000 && d >= -0x8000 && d <= 0x7FFF;
    });
    if (j >= 0) {
        const std::int64_t d = std::int64_t(rom[j + 5] & 0xFFFFFF) - (j + 7);
        rom[j + 5] = 0x08090008;
        // The branch takes the place of the return, so the palette routine's own return leads
        // straight back to the caller. The distance is counted from j + 7, the word after the
        // branch.
        rom[j + 6] = 0x6A000000 | (std::uint32_t(d) & 0xFFFF);
        ++count;
        add_line(log, "Tundel attract text: palette of the one text object only");
    }
    if (options.tundel_garage_fix) {
        const std::ptrdiff_t g = find_window(rom, 3, [&](std::size_t i) {
            return rom[i] == 0x026E0001 && rom[i + 1] == 0x04EE0034 && upper(rom[i + 2]) == 0x7205;
        });
        if (g >= 0) {
            // Raises the counter's limit in the compare from 52 to 78.
            rom[g + 1] = 0x04EE004E;
            ++count;
            add_line(log, "Tundel garage: the car reaches the road before the garage is removed");
        } else {
            add_line(log, "Tundel garage: counter not found");
        }
    }
    if (options.no_lod) {
        // Runs before the draw distance patch, which for shorter distances looks for the same
        // compares with their follow-up instructions. Once these are blanked it finds no match,
        // and the thresholds stay unused.
        count += patch_lod_off(rom, 10000, 6, log);
        count += patch_tundel_lod_off(rom, log);
    }
    count += patch_tundel_draw_distance(rom, options.draw_distance, log);
    count += patch_widescreen(rom, options.widescreen_px, log);
    count += patch_tundel_rubber_band(rom, options.rubber_band, log);
    return count;
}

// ---- the third game ----

void build_krayle_recip_table(std::span<const std::uint32_t> rom, std::int32_t percent,
                              std::vector<std::uint32_t>* table) {
    // An empty table is the answer for 100 percent or less and for an unknown ROM; reset then maps
    // no pages for it.
    table->clear();
    std::uint32_t b = 0;
    bool found = false;
    for (std::size_t i = 1; i < rom.size() && i <= 0x1FFFF; ++i) {
        // The table is known by its last index, 63679, with its ROM address in the word before.
        // The address range makes sure that the 4096 words ahead of the table and its 63680
        // entries can be read. This has to run before patch_krayle_rom, which overwrites both
        // words.
        if (rom[i] == 63679 && rom[i - 1] >= 0xC01000 &&
            rom[i - 1] < 0xC00000 + rom.size() - 63680) {
            b = rom[i - 1];
            found = true;
            break;
        }
    }
    if (!found || percent <= 100) return;
    const std::size_t n =
        static_cast<std::size_t>(static_cast<std::int32_t>(percent * 63680.0 / 100));
    // Room for 4096 leading words plus n entries, rounded up to whole pages of 4096. 150 percent
    // gives n = 95520 and a size of 102400 words, or 25 pages.
    table->assign((n + 8191) & ~std::size_t(0xFFF), 0);
    const std::size_t from = b - 0xC01000;
    for (std::size_t i = 0; i < 4096 + 63680; ++i) (*table)[i] = rom[from + i];
    // Entries past the original continue as 504 / (l + 1), stored behind the 4096 leading words.
    for (std::size_t l = 63680; l < n; ++l)
        (*table)[4096 + l] = double_to_tms_word(504.0 / double(l + 1));
}

int patch_krayle_point_depth(Rom rom, std::string* log) {
    const std::size_t span = program_span(rom);
    if (span <= 272) return 0;
    int loops = 0;
    for (std::size_t j = 256; j + 16 < span;) {
        // The loop must have a spare no-operation just before it and must not yet store the depth
        // after its last word.
        if ((rom[j] >> 24) != 0x64 || rom[j + 1] != 0x080D000F || rom[j + 13] != 0x05110002 ||
            rom[j + 14] == 0x15510301 || rom[j - 1] != kNop || (rom[j + 9] >> 24) != 0xC0) {
            ++j;
            continue;
        }
        // Moves 14 words one place up over the no-operation, in ascending order so that no word is
        // overwritten before it is copied. That frees j + 13 for the new store without shifting
        // the code behind it.
        for (std::size_t k = 0; k <= 13; ++k) rom[j - 1 + k] = rom[j + k];
        rom[j + 13] = 0x15510301;
        const std::size_t first = j >= 256 ? j - 256 : 0;
        for (std::size_t B = first; B <= j + 255 && B < span; ++B) {
            if (B + 2 >= j && B <= j + 13) continue;
            const std::uint32_t w = rom[B];
            if (w < 0x6A000000 || w > 0x6A3FFFFF) continue;
            const std::int16_t disp = static_cast<std::int16_t>(w & 0xFFFF);
            // Branches that led to the loop's old start must now lead one word earlier. The target
            // counts from one word after a plain branch and three after a delayed one. A plain
            // branch at j - 10 with displacement 9 reaches j and gets 8.
            const std::int64_t target = std::int64_t(B) + disp + ((w & 0x200000) ? 3 : 1);
            if (target == std::int64_t(j)) rom[B] = (w & 0xFFFF0000) | ((w - 1) & 0xFFFF);
        }
        ++loops;
        j += 15;
    }
    if (loops > 0)
        add_line(log, "the depth of projected points stored in " + num(loops) + " more loops");
    return loops;
}

int patch_krayle_rubber_band(Rom rom, std::int32_t r, std::string* log) {
    if (r == 100) return 0;
    const std::int32_t g = std::clamp(r, 0, 300);
    // As the slope c falls, d lifts the constant part. 50 gives c = 0.5 and d = 0.25, so the four
    // values are 0.1575, 0.8175, -0.085 and 0.135.
    const double c = g / 100.0, d = (1 - c) * 0.5;
    const std::ptrdiff_t j = find_words(rom, program_span(rom),
                                        {0x0722C0B8, 0x0A020002, 0x0720D100, 0x24810200, 0x01E1F400,
                                         0x1421D0B1, 0x0A22D101, 0x01A2D102, 0x1422D0B2});
    if (j < 0) {
        add_line(log, "Krayle rubber band: not found");
        return 0;
    }
    // These four instructions took their operand from memory; they now carry it as an immediate,
    // so the shared constants in memory stay unchanged.
    rom[j + 2] = 0x07600000u | double_to_tms_imm16(0.2 - d * 0.17);
    rom[j + 4] = 0x01E10000u | double_to_tms_imm16(d * 0.27 + 0.75);
    rom[j + 6] = 0x0A620000u | double_to_tms_imm16(c * -0.17);
    rom[j + 7] = 0x01E20000u | double_to_tms_imm16(c * 0.27);
    add_line(log, "Krayle opponent rubber banding " + num(r) + "%");
    return 1;
}

int patch_krayle_rom(Rom rom, const BoardOptions& options, std::string* log) {
    const std::int32_t w = options.widescreen_px, p = options.draw_distance;
    const std::size_t span = program_span(rom);
    int count = 0;
    if (options.point_depth) count = patch_krayle_point_depth(rom, log);
    count += patch_krayle_rubber_band(rom, options.rubber_band, log);
    if (options.no_lod || p > 100) {
        const std::ptrdiff_t j = find_words(rom, span, {7168, 9216, 11264, 13312, 4096, 9216});
        if (j >= 0) {
            for (std::size_t k = 0; k < 6; ++k) {
                const std::uint32_t v = rom[j + std::ptrdiff_t(k)];
                // Without detail levels the distances become about a billion, out of reach.
                // Otherwise they scale: 150 percent turns 7168 into 10752.
                rom[j + std::ptrdiff_t(k)] =
                    options.no_lod ? 0x3FFFFFFFu
                                   : std::uint32_t(static_cast<std::int32_t>(double(p) * v / 100));
            }
            ++count;
            add_line(log, options.no_lod ? "detail levels off: the full model at any distance"
                                         : "detail levels " + num(p) + " % as far away");
        }
    }
    if (p > 100 || w >= 1) {
        const std::ptrdiff_t j = find_words(rom, span, {2579236, 0xFFFFC000, 2377764, 0xFFFFF000});
        if (j >= 0) {
            // Changes the second and fourth word and leaves the two that the next search starts
            // from. That search accepts these new values too, so it works whether or not this step
            // ran.
            rom[j + 1] = 0xFFCA5B17;
            rom[j + 3] = 0xFFDAB927;
            ++count;
            add_line(log, "objects behind the camera stay switched on up to 50,000 units");
        }
    }
    if (p != 100) {
        const double M = p / 100.0;
        double c = 1;
        if (M > 1) {
            const double side = std::max(w, 0) + 256.0;
            // Allows for objects towards the corners of a wider picture, which are farther away
            // than their depth says. With no margin the factor is about 1.17; the floor of 1 keeps
            // it from shortening the distance.
            c = std::max(
                1.0, std::sqrt((side * side + 40000) / 254016 + 1) * 48714.880000000005 / 49344);
        }
        const std::ptrdiff_t j = find_window(rom, 4, [&](std::size_t i) {
            return rom[i] == 2579236 && rom[i + 2] == 2377764 &&
                   (rom[i + 1] == 0xFFFFC000 || rom[i + 1] == 0xFFCA5B17) &&
                   (rom[i + 3] == 0xFFFFF000 || rom[i + 3] == 0xFFDAB927);
        });
        if (j >= 0) {
            // The table holds squared distances: 1606 squared is 2579236 and 1542 squared is
            // 2377764. 50 percent gives 803 squared, 644809. The caps below keep the squares
            // inside a signed 32-bit word.
            const double ahead = M * 1606 * c, behind = M * 1542 * c;
            rom[j] =
                std::uint32_t(static_cast<std::int32_t>(std::min(ahead * ahead, 2147000000.0)));
            rom[j + 2] =
                std::uint32_t(static_cast<std::int32_t>(std::min(behind * behind, 2000000000.0)));
            ++count;
            add_line(log, "objects are switched on " + num(p) + " % as far away");
        }
        const std::ptrdiff_t f = find_words(rom, span, {0x0F38C000, 0x0B800000, 0x0F78C000});
        if (f >= 0) {
            // The words found are 47296 and 63680 as floats; 150 percent makes them 70944 and
            // 95520, the latter equal to the entry count of the longer table.
            rom[f] = double_to_tms_word(M * 47296);
            rom[f + 2] = double_to_tms_word(M * 63680);
            ++count;
            add_line(log, "far limits scaled");
        }
        if (p > 100) {
            const std::ptrdiff_t t = find_window(rom, 2, [&](std::size_t i) {
                return rom[i + 1] == 63679 && rom[i] >= 0xC01000 &&
                       rom[i] < 0xC00000 + rom.size() - 63680;
            });
            if (t >= 0) {
                const std::int32_t n = static_cast<std::int32_t>(p * 63680.0 / 100);
                // Points to the table that build_krayle_recip_table made and reset maps at
                // 0x500000; the entries start after its 4096 leading words. The last index must
                // match that table's size, 95519 at 150 percent.
                rom[t] = 0x501000;
                rom[t + 1] = std::uint32_t(n - 1);
                ++count;
                add_line(log, "1/z table of " + num(n) + " entries");
            }
        }
    }
    if (w > 0) {
        int m = 0;
        for (std::ptrdiff_t i = 0;
             (i = find_words(rom, span, {0x04E2FFF0, 0x53E10001, 0x04E20210, 0x54E10001},
                             std::size_t(i))) >= 0;
             i += 4) {
            // The left edge is negative and is cut to its low 16 bits: a margin of 64 turns -16
            // into -80, stored as 0xFFB0, and the right edge 528 into 592.
            rom[i] = 0x04E20000u | (std::uint32_t(-w - 16) & 0xFFFF);
            rom[i + 2] = 0x04E20000u | std::uint32_t(w + 528);
            ++m;
        }
        if (m > 0) {
            count += m;
            add_line(log, "polygon corners: the picture's edges moved out by " + num(w) + " px (" +
                              num(m) + " sites)");
        }
        const std::ptrdiff_t l =
            find_words(rom, span, {0x08000000, 0x09000000, 0x08480000, 512, 400, 511, 399});
        if (l >= 0) {
            // Of the seven words only the last column, 511, changes; a margin of 64 makes it 575.
            // The width, the height and the last row stay.
            rom[l + 5] = std::uint32_t(w + 511);
            ++count;
            add_line(log, "polygons: the last column is " + num(w + 511));
        }
    }
    return count;
}
