// The first game's hooks: its label table, the set-up that finds the hook sites by patterns of
// instruction words (and, on versions 4.4 and 4.5, by label), and the dispatcher the CPU calls
// at those sites. The helpers shared with the other two games' hooks are here too.

#include "board/hooks_private.h"
#include "cpu/tms/tms_core.h"
#include "cpu/tms/tms_float.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

using namespace tms_reg;
using namespace board_hooks;

namespace {

// The labels the board and the host use. The game's table holds many more (its remaining code
// labels only add entry points for the block finder); these are the ones known here.
constexpr GameSymbol kGameSymbols[] = {
    {"COMM_HOLDFORA2D", 0x7FA1, 1}, {"C_WAIT", 0x4C3B, 1}, {"DIRQ", 0x64, 1},
    {"DISPPRCX", 0xA8C0, 1},        {"EXEC", 0xA8B5, 1},   {"MOVELOOP", 0x19F9, 1},
    {"MWAIT", 0x4BE5, 1},           {"MWAIT0", 0x4BDF, 1}, {"PRC_SLEEP", 0xA89F, 1},
    {"WTLPMI", 0x7FC1, 1},
};

constexpr std::uint32_t kSleepCallSites[] = {
    0x2982, 0x2B60, 0x51E6, 0x5218, 0x5244, 0x5249, 0x5260, 0x6645, 0x667D, 0x67D6,
    0x6904, 0x6909, 0xA42E, 0xA518, 0xA532, 0x98BB, 0x990C, 0xA722, 0xA757, 0x8FD4,
    0x9066, 0x9069, 0x2380, 0x23AC, 0x23B9, 0x23C4, 0x24CE, 0x2542, 0x254E, 0x2586,
    0x84FF, 0x865A, 0x7CBE, 0x7D32, 0x7E40, 0x7E60, 0x6A19, 0x6A33, 0x6A4E, 0x6AF6,
    0x6B41, 0x6BC8, 0x6C08, 0x6C3A, 0x6C61, 0x9C14, 0x9C66, 0x9CD2, 0x9CDC, 0x9D09,
};

constexpr std::size_t kPatternEnd = 0x1FFF7;

}  // namespace

std::span<const GameSymbol> game_symbols() {
    return kGameSymbols;
}
std::span<const std::uint32_t> sleep_call_sites() {
    return kSleepCallSites;
}

std::uint32_t find_game_symbol(std::string_view name) {
    const std::span<const GameSymbol> table = game_symbols();
    std::size_t lo = 0, hi = table.size();
    while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        if (std::string_view(table[mid].name) < name)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo < table.size() && name == table[lo].name ? table[lo].address : 0;
}

std::uint32_t ZarnUnit::symbol_address(std::string_view name) const {
    if (version != "4.5" && version != "4.4") return 0;
    return find_game_symbol(name);
}

// ---- helpers shared by the three games' hooks ----

bool ZarnUnit::end_slice() {
    slice_left = std::max(cpu->m_icount, 0);
    slice_stop = 1;
    cpu->m_icount = 0;
    return true;
}

namespace board_hooks {

std::uint32_t reg(const ZarnUnit& b, int r) {
    return static_cast<std::uint32_t>(b.cpu->m_r[r].mantissa);
}
void set_reg(ZarnUnit& b, int r, std::uint32_t v) {
    b.cpu->m_r[r].mantissa = static_cast<std::int32_t>(v);
}
double freg(const ZarnUnit& b, int r) {
    return tms_to_double(&b.cpu->m_r[r]);
}
void set_freg(ZarnUnit& b, int r, double v) {
    double_to_tms_reg(&b.cpu->m_r[r], v);
}

std::uint32_t ram_at(const ZarnUnit& b, std::uint32_t a) {
    return a < b.ram.size() ? b.ram[a] : 0;
}
void set_ram(ZarnUnit& b, std::uint32_t a, std::uint32_t v) {
    if (a < b.ram.size()) b.ram[a] = v;
}

bool in_game_memory(const ZarnUnit& b, std::uint64_t a) {
    return a < b.ram.size() || (a >= 0x400000 && a - 0x400000 < b.fast_ram.size());
}

std::uint32_t* game_cell(ZarnUnit& b, std::uint32_t a) {
    if (a < b.ram.size()) return &b.ram[a];
    if (a >= 0x400000 && a - 0x400000 < b.fast_ram.size()) return &b.fast_ram[a - 0x400000];
    return nullptr;
}

std::uint32_t any_word(const ZarnUnit& b, std::uint32_t a) {
    if (a < b.ram.size()) return b.ram[a];
    if (a >= 0x400000 && a - 0x400000 < b.fast_ram.size()) return b.fast_ram[a - 0x400000];
    if (a >= 0xC00000 && a - 0xC00000 < b.rom.size()) return b.rom[a - 0xC00000];
    if (a >= 0x809000 && a <= 0x809FFF) return b.onchip_ram[a - 0x809000];
    return 0;
}

float word_float(std::uint32_t w) {
    return float(tms_word_to_double(w));
}

void clear_st(ZarnUnit& b, std::uint32_t bits) {
    b.cpu->m_r[ST].mantissa = static_cast<std::int32_t>(reg(b, ST) & ~bits);
}
void set_st(ZarnUnit& b, std::uint32_t bits) {
    b.cpu->m_r[ST].mantissa = static_cast<std::int32_t>(reg(b, ST) | bits);
}

bool any_x_inside(const ZarnUnit& b, std::initializer_list<std::uint32_t> addresses,
                  std::int32_t W) {
    for (std::uint32_t a : addresses)
        if (static_cast<std::int32_t>(b.read_word(a)) >= -W) return true;
    return false;
}

}  // namespace board_hooks

void ZarnUnit::record_car_hit(std::uint32_t heading_address) {
    const float dx = game_float(reg(*this, AR0) + 1) - game_float(reg(*this, AR1) + 1);
    const float dz = game_float(reg(*this, AR0) + 3) - game_float(reg(*this, AR1) + 3);
    const double a = double(game_float(heading_address)) + 1.5707963;
    const double dist = std::max(std::hypot(double(dx), double(dz)), 1.0);
    car_hit.closing = float(freg(*this, R3));
    car_hit.turn = float(freg(*this, R0));
    car_hit.along = float((dz * std::sin(a) + dx * std::cos(a)) / dist);
    car_hit.across = float(std::fabs(dx * std::sin(a) - dz * std::cos(a)) / dist);
    ++car_hit.count;
}

bool ZarnUnit::note_object_hit(std::uint32_t o) {
    for (HitRingEntry& e : hit_ring) {
        if (e.object == o && e.frame <= frame_count && frame_count - e.frame < 40) {
            e.frame = frame_count;
            return false;
        }
    }
    hit_ring[hit_ring_next] = {o, frame_count};
    hit_ring_next = (hit_ring_next + 1) & 7;
    return true;
}

// ---- set-up ----

void ZarnUnit::clear_hook_slots() {
    std::fill(std::begin(cpu->hook_addr), std::end(cpu->hook_addr), -1);
    cpu->on_hook = nullptr;
}

namespace {

// ---- the sites found by patterns of instruction words ----

constexpr std::int8_t kNoWord = 127;
constexpr std::uint32_t kWhole = 0xFFFFFFFF, kHigh = 0xFFFF0000, kOpcode = 0xFF000000;

// One word of a pattern: the word `at` words from the match, masked, equals `value`; with
// `low_as`, its low half also equals the low half of the word at `low_as`.
struct PatternWord {
    std::int8_t at = 0;
    std::uint32_t mask = 0;  ///< 0 ends the pattern's words
    std::uint32_t value = 0;
    std::int8_t low_as = kNoWord;
};

// What the scan finds besides the sites, used once it is done.
struct ScanFinds {
    std::int32_t routine_base_at = -1;
    std::uint32_t pool_size = 0, pool_tail = 0;
    bool pool_tail_found = false;
};

// A pattern the set-up looks for: when, from which position on, its words, and what its first
// match records.
struct SitePattern {
    enum When : std::uint8_t { kAlways, kIdleSkip, kLongerDistance } when;
    std::size_t from;
    PatternWord words[9];
    void (*found)(ZarnUnit& u, BravaHookSites& h, ScanFinds& f, std::size_t i);
};

std::uint32_t low_half(const ZarnUnit& u, std::size_t k) {
    return u.ram[k] & 0xFFFF;
}
std::uint32_t high_half(const ZarnUnit& u, std::size_t k) {
    return u.ram[k] & 0xFFFF0000;
}

constexpr SitePattern kSitePatterns[] = {
    // The idle waits: the vertical blank's and the scheduler's.
    {SitePattern::kIdleSkip,
     0,
     {{0, kHigh, 0x08200000},
      {1, kHigh, 0x04A00000, 0},
      {2, kWhole, 0x6A05FFFE},
      {3, kWhole, 0x78800000}},
     [](ZarnUnit& u, BravaHookSites& h, ScanFinds&, std::size_t i) {
         h.slot[0] = std::int32_t(i + 1);
         u.vblank_var = low_half(u, i);
     }},
    {SitePattern::kIdleSkip,
     0,
     {{0, kWhole, 0x08600001},
      {1, kHigh, 0x15200000},
      {2, kWhole, 0x18060006},
      {3, kHigh, 0x08280000},
      {4, kWhole, 0x0849C000}},
     [](ZarnUnit& u, BravaHookSites& h, ScanFinds&, std::size_t i) {
         h.slot[1] = std::int32_t(i);
         h.slot[2] = std::int32_t(i + 2);
         u.frame_ready_word = low_half(u, i + 1);
     }},
    // The main loop's wait: the catch-up rate word.
    {SitePattern::kAlways,
     0,
     {{0, kHigh, 0x08200000}, {1, kHigh, 0x04A00000}, {2, kWhole, 0x6A07FFFD}},
     [](ZarnUnit& u, BravaHookSites&, ScanFinds&, std::size_t i) {
         u.catchup_rate_word = low_half(u, i + 1);
         u.wait_pc = std::uint32_t(i);
     }},
    // The far object's test, and the race words read beside it.
    {SitePattern::kLongerDistance,
     0,
     {{0, kHigh, 0x04200000},
      {1, kHigh, 0x6A090000},
      {2, kWhole, 0x080A0008},
      {3, kOpcode, 0x62000000},
      {4, kHigh, 0x08290000},
      {5, kWhole, 0x0AE90005}},
     [](ZarnUnit& u, BravaHookSites& h, ScanFinds&, std::size_t i) {
         h.slot[3] = std::int32_t(i + 1);
         h.far_target = std::int32_t(i + 2 + low_half(u, i + 1));
         u.race_state_word = low_half(u, i + 4);
         if (i > 1 && high_half(u, i - 2) == 0x08220000) u.player_car_var = low_half(u, i - 2);
         if (high_half(u, i + 6) == 0x02290000) u.group_table_var = low_half(u, i + 6);
     }},
    // The sound commands.
    {SitePattern::kAlways,
     0,
     {{0, kWhole, 0x086000FF},
      {1, kWhole, 0x0F210000},
      {2, kWhole, 0x0F220000},
      {3, kWhole, 0x0F230000},
      {4, kWhole, 0x0F280000},
      {5, kWhole, 0x0F200000},
      {6, kHigh, 0x08210000}},
     [](ZarnUnit&, BravaHookSites& h, ScanFinds&, std::size_t i) {
         h.slot[4] = std::int32_t(i + 1);
     }},
    // The object pool, and its size word set just before it.
    {SitePattern::kAlways,
     0,
     {{0, kWhole, 0x087B044B},
      {1, kHigh, 0x64000000},
      {2, kWhole, 0x1549C000},
      {3, kWhole, 0x08080009},
      {4, kWhole, 0x02690022},
      {5, kWhole, 0x08600000},
      {6, kWhole, 0x1540C000}},
     [](ZarnUnit& u, BravaHookSites& h, ScanFinds& f, std::size_t i) {
         h.slot[5] = std::int32_t(i + 5);
         const std::size_t low = i >= 38 ? std::max<std::size_t>(9, i - 29) : 9;
         for (std::size_t j = i; j >= low && j + 1 < u.ram.size(); --j) {
             if (u.ram[j] == 0x0860044C && high_half(u, j + 1) == 0x15200000) {
                 f.pool_size = low_half(u, j + 1);
                 break;
             }
             if (j == 0) break;
         }
     }},
    // The routine dispatcher, and where its table's address is kept.
    {SitePattern::kAlways,
     0,
     {{0, kWhole, 0x04E80000},
      {1, kWhole, 0x78850000},
      {2, kHigh, 0x02280000},
      {3, kWhole, 0x0848C000},
      {4, kWhole, 0x70000008}},
     [](ZarnUnit& u, BravaHookSites& h, ScanFinds& f, std::size_t i) {
         h.slot[6] = std::int32_t(i + 4);
         f.routine_base_at = std::int32_t(low_half(u, i + 2));
     }},
    // The transfer drain: its free and pending lists.
    {SitePattern::kAlways,
     0,
     {{0, kWhole, 0x0F200000},
      {1, kWhole, 0x08600001},
      {2, kHigh, 0x15200000},
      {3, kHigh, 0x08280000},
      {4, kWhole, 0x08400000},
      {5, kHigh, 0x15200000, 3},
      {6, kHigh, 0x08200000},
      {7, kWhole, 0x15400000},
      {8, kHigh, 0x15280000, 6}},
     [](ZarnUnit& u, BravaHookSites& h, ScanFinds&, std::size_t i) {
         h.slot[8] = std::int32_t(i + 3);
         h.free_list = std::int32_t(low_half(u, i + 3));
         h.pending_list = std::int32_t(low_half(u, i + 6));
     }},
    // The player's car hitting an object.
    {SitePattern::kAlways,
     0,
     {{0, kWhole, 0x0C800000},
      {1, kWhole, 0x084D001B},
      {2, kWhole, 0x0840010F},
      {3, kWhole, 0x02E000F0},
      {4, kWhole, 0x04E00060}},
     [](ZarnUnit&, BravaHookSites& h, ScanFinds&, std::size_t i) {
         h.slot[9] = std::int32_t(i + 1);
     }},
    // The HUD text: its placement and, by the branch 19 words before, its end.
    {SitePattern::kAlways,
     24,
     {{0, kWhole, 0x18190019},
      {1, kWhole, 0x04F9FFE0},
      {2, kWhole, 0x6A060002},
      {3, kWhole, 0x18190019},
      {4, kWhole, 0x0CC02201},
      {5, kWhole, 0x0848C200},
      {6, kWhole, 0x09880019},
      {-1, kWhole, 0x18020000},
      {-19, kHigh, 0x6A200000}},
     [](ZarnUnit& u, BravaHookSites& h, ScanFinds&, std::size_t i) {
         h.slot[10] = std::int32_t(i);
         h.slot[11] = std::int32_t(i - 14 + low_half(u, i - 19));
     }},
    // Two cars hitting each other.
    {SitePattern::kAlways,
     0,
     {{0, kHigh, 0x04A90000},
      {1, kHigh, 0x6A060000},
      {2, kOpcode, 0x62000000},
      {3, kWhole, 0x04635480},
      {4, kWhole, 0x6A090003}},
     [](ZarnUnit&, BravaHookSites& h, ScanFinds&, std::size_t i) {
         h.slot[12] = std::int32_t(i + 2);
     }},
    // The map full of objects.
    {SitePattern::kAlways,
     0,
     {{0, kHigh, 0x08600000},
      {1, kHigh, 0x08610000, 0},
      {2, kOpcode, 0x62000000},
      {3, 0xFFFFFF00, 0x08480700},
      {4, kWhole, 0x0840000E},
      {6, kWhole, 0x1540000E}},
     [](ZarnUnit&, BravaHookSites& h, ScanFinds&, std::size_t i) { h.slot[13] = std::int32_t(i); }},
    // Words read without a hook: the special flag, the pool's tail, the object list's head.
    {SitePattern::kAlways,
     0,
     {{0, kWhole, 0x07605900},
      {1, kWhole, 0x14400412},
      {2, kWhole, 0x08600001},
      {3, kHigh, 0x15200000},
      {4, kWhole, 0x08600000},
      {5, kWhole, 0x15400541}},
     [](ZarnUnit& u, BravaHookSites&, ScanFinds&, std::size_t i) {
         u.special_flag_var = low_half(u, i + 3);
     }},
    {SitePattern::kAlways,
     0,
     {{0, kHigh, 0x08290000},
      {1, kWhole, 0x6A000001},
      {2, kHigh, 0x08290000},
      {3, kHigh, 0x08200000},
      {4, kWhole, 0x08080000},
      {5, kWhole, 0x78850000}},
     [](ZarnUnit& u, BravaHookSites&, ScanFinds& f, std::size_t i) {
         f.pool_tail_found = true;
         f.pool_tail = low_half(u, i);
     }},
    {SitePattern::kAlways,
     0,
     {{0, kWhole, 0x0F200000},
      {1, kHigh, 0x08200000},
      {2, kWhole, 0x1540C200},
      {3, kHigh, 0x152A0000, 1}},
     [](ZarnUnit& u, BravaHookSites&, ScanFinds&, std::size_t i) {
         u.object_list_head_var = low_half(u, i + 1);
     }},
};

bool pattern_at(const std::vector<std::uint32_t>& P, std::size_t i, const SitePattern& p) {
    for (const PatternWord& w : p.words) {
        if (w.mask == 0) break;
        const std::uint32_t v = P[std::size_t(std::ptrdiff_t(i) + w.at)];
        if ((v & w.mask) != w.value) return false;
        if (w.low_as != kNoWord && (v & 0xFFFF) != (P[i + std::size_t(w.low_as)] & 0xFFFF))
            return false;
    }
    return true;
}

// Each pattern's first match in the program, the idle waits unless "NOIDLESKIP" is set and the
// far object's test only with a longer draw distance.
ScanFinds scan_site_patterns(ZarnUnit& u, BravaHookSites& h) {
    const bool idle_patterns = std::getenv("NOIDLESKIP") == nullptr;
    const bool longer = u.options.draw_distance > 100;
    const std::vector<std::uint32_t>& P = u.ram;
    bool looking[std::size(kSitePatterns)];
    for (std::size_t k = 0; k < std::size(kSitePatterns); ++k) {
        const SitePattern::When when = kSitePatterns[k].when;
        looking[k] = when == SitePattern::kAlways ||
                     (when == SitePattern::kIdleSkip && idle_patterns) ||
                     (when == SitePattern::kLongerDistance && longer);
    }
    ScanFinds f;
    for (std::size_t i = 0; i <= kPatternEnd && i + 8 < P.size(); ++i) {
        for (std::size_t k = 0; k < std::size(kSitePatterns); ++k) {
            const SitePattern& p = kSitePatterns[k];
            if (!looking[k] || i < p.from || !pattern_at(P, i, p)) continue;
            looking[k] = false;
            p.found(u, h, f, i);
        }
    }
    return f;
}

// A longer draw distance: the two distances its patch wrote, for the far-object hook.
std::uint32_t find_draw_distance_words(const ZarnUnit& u) {
    const std::int32_t d = u.options.draw_distance;
    if (d <= 100) return 0;
    const std::uint32_t near = activity_distance_percent(d, 75000);
    const std::uint32_t far = activity_distance_percent(d, 80000);
    for (std::size_t i = 1; i < u.ram.size(); ++i)
        if (u.ram[i - 1] == near && u.ram[i] == far) return std::uint32_t(i - 1);
    return 0;
}

// ---- the sites found by label (versions 4.4 and 4.5) ----

std::int32_t label_site(const ZarnUnit& u, const char* name) {
    const std::uint32_t a = u.symbol_address(name);
    return a ? std::int32_t(a) : -1;
}

// The frame cadence: the sleeps, the process executive and the display process, found only
// all three and with the catch-up rate word.
void find_cadence_sites(ZarnUnit& u, BravaHookSites& h) {
    u.prc_sleep_addr = label_site(u, "PRC_SLEEP");
    u.exec_addr = label_site(u, "EXEC");
    u.dispprcx_addr = label_site(u, "DISPPRCX");
    if (u.prc_sleep_addr < 0 || u.exec_addr < 0 || u.dispprcx_addr < 0 || u.catchup_rate_word == 0)
        u.prc_sleep_addr = u.exec_addr = u.dispprcx_addr = -1;
    u.cadence_found = u.prc_sleep_addr >= 0;
    h.slot[28] = u.prc_sleep_addr;
    h.slot[29] = u.exec_addr;
    h.slot[30] = u.dispprcx_addr;
    u.frames_per_picture = 1;
    if (u.sleep_return_sites.empty() && u.prc_sleep_addr >= 0) {
        const std::uint32_t call = 0x62000000u | std::uint32_t(u.prc_sleep_addr);
        for (std::uint32_t a : sleep_call_sites())
            if (a > 1 && a < u.ram.size() && u.ram[a - 1] == call)
                u.sleep_return_sites.push_back(a);
        std::sort(u.sleep_return_sites.begin(), u.sleep_return_sites.end());
    }
    u.vblank_count_word = u.catchup_rate_word ? u.catchup_rate_word - 1 : 0;
    u.picture_rate_word = u.catchup_rate_word;
    u.picture_rate_value = 0;
    u.steady_ready = u.wait_pc && u.catchup_rate_word && u.frame_ready_word;
}

// The steady pacing's waits and the main loop, at their labels (WTLPMI's wait 11 words on).
struct LabelSite {
    std::int8_t slot;
    const char* name;
    std::int8_t past;
};
constexpr LabelSite kLabelSites[] = {
    {15, "MWAIT", 0},           {16, "C_WAIT", 0},   {17, "WTLPMI", 11},
    {18, "COMM_HOLDFORA2D", 0}, {22, "MOVELOOP", 0},
};

// ---- the sites found by their own searches ----

// Sub-pixel corners: the truncation of the x coordinate, early and late in its routine.
void find_fraction_sites(ZarnUnit& u, BravaHookSites& h) {
    u.fraction_site = -1;
    u.brava_fraction_routine = {0, 0};
    u.fraction_x = 0;
    if (!u.subpixel) return;
    const std::vector<std::uint32_t>& P = u.ram;
    std::int32_t j = -1;
    for (std::size_t k = 514; k + 2 < P.size(); ++k) {
        if (high_half(u, k - 2) == 0x07220000 && high_half(u, k - 1) == 0x0A220000 &&
            P[k] == 0x05020002 && P[k + 1] == 0x50700000 && high_half(u, k + 2) == 0x04A20000) {
            j = std::int32_t(k);
            break;
        }
    }
    std::int32_t k2 = -1;
    if (j >= 0) {
        u.fraction_site = j;
        u.brava_fraction_routine = {std::uint32_t(j - 426), std::uint32_t(j + 96)};
        for (std::int32_t k = j - 426 + 3; j - 426 != 0 && k < j; ++k) {
            const std::size_t s = std::size_t(k);
            if (high_half(u, s - 3) == 0x14220000 && high_half(u, s - 2) == 0x0A220000 &&
                P[s - 1] == 0x05020002 && high_half(u, s) == 0x04A20000) {
                k2 = k;
                break;
            }
        }
    }
    h.slot[26] = j;
    h.slot[27] = k2 >= 0 ? k2 - 1 : -1;
}

// Widescreen: the clipper's left edge (two sites) and the clip tests of objects beside the
// picture; the position of the latter, -1 when not found.
std::int32_t find_widescreen_sites(const ZarnUnit& u, BravaHookSites& h) {
    if (u.options.widescreen_px < 1) return -1;
    const std::vector<std::uint32_t>& P = u.ram;
    int found = 0;
    for (std::size_t j = 3; j + 1 < P.size() && found < 2; ++j) {
        if (P[j - 3] == 0x21E040C0 && P[j - 2] == 0x02C00004 && P[j - 1] == 0x02C00006 &&
            high_half(u, j) == 0x6A270000)
            h.slot[19 + found++] = std::int32_t(j);
    }
    for (std::size_t j = 15; j + 11 < P.size(); ++j) {
        if (P[j - 3] == 0x01A20054 && high_half(u, j - 2) == 0x6A270000 && P[j] == 0x17830004 &&
            P[j + 1] == 0x04230054 && high_half(u, j + 2) == 0x6A290000 && P[j + 5] == 0x01A20053 &&
            high_half(u, j + 6) == 0x6A270000 && P[j + 9] == 0x04230053 &&
            high_half(u, j + 10) == 0x6A290000 && high_half(u, j - 12) == 0x04E30000 &&
            P[j - 9] == 0x022B0052) {
            const std::int32_t L = std::int32_t(j - 3);
            h.slot[21] = L + 5;
            h.slot[23] = L + 9;
            h.slot[24] = L + 13;
            h.table_limit = std::int32_t(low_half(u, j - 12));
            return L;
        }
    }
    return -1;
}

}  // namespace

void ZarnUnit::setup_idle_hooks() {
    clear_hook_slots();
    BravaHookSites& h = brava_sites;
    h = BravaHookSites{};
    std::fill(std::begin(h.slot), std::end(h.slot), -1);
    object_list_head_var = special_flag_var = 0;
    vblank_var = frame_ready_word = catchup_rate_word = wait_pc = 0;
    race_state_word = player_car_var = group_table_var = 0;
    draw_distance_words = find_draw_distance_words(*this);

    const ScanFinds f = scan_site_patterns(*this, h);
    if (f.pool_size) h.pool_size_var = std::int32_t(f.pool_size);
    if (f.pool_tail_found) h.pool_tail_var = std::int32_t(f.pool_tail);
    if (h.slot[6] >= 0) {
        const std::uint32_t base = ram_at(*this, std::uint32_t(f.routine_base_at));
        if (base == 0 || std::uint64_t(base) + 46 >= ram.size())
            h.slot[6] = -1;
        else
            h.routine_table = std::int32_t(base);
    }
    // Without any of the main sites this is not the game's code: no hooks.
    if (h.slot[0] < 0 && h.slot[2] < 0 && h.slot[3] < 0 && h.slot[4] < 0 && h.slot[5] < 0 &&
        h.slot[6] < 0)
        return;
    h.slot[14] = wait_pc ? std::int32_t(wait_pc) : -1;

    find_cadence_sites(*this, h);
    for (const LabelSite& s : kLabelSites) {
        const std::int32_t at = label_site(*this, s.name);
        h.slot[s.slot] = at >= 0 ? at + s.past : -1;
    }
    moveloop_addr = h.slot[22];
    find_fraction_sites(*this, h);
    const std::int32_t beside = find_widescreen_sites(*this, h);
    if (std::getenv("BRAVAHOOK_LOG"))
        std::fprintf(stderr,
                     "Brava hooks: left edge of the clipper %06X %06X, objects beside the picture "
                     "%06X\n",
                     unsigned(h.slot[19]), unsigned(h.slot[20]), unsigned(beside));

    moveloop_seen = 0;
    cpu->extra_entries.clear();
    if (version == "4.5" || version == "4.4")
        for (const GameSymbol& s : game_symbols())
            if (s.is_code) cpu->extra_entries.push_back(s.address);
    draw_routine_entry = label_site(*this, "DIRQ");

    for (int s = 0; s < 31; ++s) cpu->hook_addr[s] = h.slot[s];
    find_projection_loops();
    cpu->rebuild_hook_filter();
    skip_next_idle_check = 1;
    cpu->on_hook = [this] { return brava_hook(brava_sites); };
}

// ---- dispatcher ----

bool ZarnUnit::brava_hook(const BravaHookSites& h) {
    const std::int32_t pc = static_cast<std::int32_t>(cpu->m_pc);
    if (const int r = on_drawing_routine_hook(cpu->m_pc)) return r == 2;
    if (on_projection_loop(cpu->m_pc)) return false;

    // What each site does when the CPU reaches it: true when the hook took the game's jump or
    // ended the slice itself. The sites are looked at in this order; the first that is at pc
    // acts.
    using Action = bool (*)(ZarnUnit & u, const BravaHookSites& h, std::int32_t pc);
    struct Site {
        std::int8_t slots[3];  ///< indices into h.slot; kNone unused, kMoveLoop the main loop
        Action action;
    };
    constexpr std::int8_t kNone = -1, kMoveLoop = -2;
    static constexpr Site kSites[] = {
        // Objects beside the picture (widescreen): the game's clip tests widened.
        {{21, 23, 24},
         [](ZarnUnit& u, const BravaHookSites& h, std::int32_t pc) {
             const std::int32_t W = u.options.widescreen_px;
             const std::uint32_t st = reg(u, ST);
             const std::int32_t L = h.slot[21] - 5;
             const bool less = pc == L + 9;
             if (less ? !(st & tms_st::N) : (st & (tms_st::Z | tms_st::N)) != 0) return false;
             const double r1 = freg(u, R1);
             if (!(r1 > 0)) return false;
             const double e = (freg(u, R4) - W) / r1;
             const std::uint32_t ar6 = reg(u, AR6);
             const double m = word_float(u.read_word(ar6 + 1));
             const double v = std::min(std::floor(std::max(e + m, 0.0)), 2147483647.0);
             const std::int32_t index = std::min(static_cast<std::int32_t>(v) >> 4, h.table_limit);
             const double f = word_float(u.peek(std::uint32_t(index) + ram_at(u, 82)));
             if (!(f > 0 && r1 > f)) return false;
             bool inside;
             if (pc == L + 5)
                 inside = (word_float(u.read_word(ar6)) - e) * f <= word_float(ram_at(u, 84));
             else if (less)
                 inside =
                     word_float(ram_at(u, 83)) + (word_float(u.read_word(ar6 - 1)) + e) * f + W >=
                     0;
             else
                 inside =
                     (word_float(u.read_word(ar6 - 1)) - e) * f - W <= word_float(ram_at(u, 83));
             if (inside) {
                 if (less)
                     clear_st(u, tms_st::N);
                 else
                     set_st(u, tms_st::Z);
             }
             return false;
         }},
        // The clipper's left edge: a polygon with a corner inside the wider picture stays.
        {{19, 20, kNone},
         [](ZarnUnit& u, const BravaHookSites&, std::int32_t) {
             const std::uint32_t a = reg(u, AR0);
             if ((reg(u, ST) & tms_st::N) &&
                 any_x_inside(u, {a, a + 2, a + 4, a + 6}, u.options.widescreen_px))
                 clear_st(u, tms_st::N);
             return false;
         }},
        {{kMoveLoop, kNone, kNone},
         [](ZarnUnit& u, const BravaHookSites&, std::int32_t) {
             u.moveloop_seen = 1;
             return false;
         }},
        {{14, kNone, kNone},
         [](ZarnUnit& u, const BravaHookSites&, std::int32_t) {
             return u.steady_slice_running() ? u.idle_check() : false;
         }},
        // Frame cadence: the sleeps and the display process run at the picture rate.
        {{28, 29, 30},
         [](ZarnUnit& u, const BravaHookSites& h, std::int32_t pc) {
             if (u.frames_per_picture <= 1) return false;
             // The game's compare operand sits two words below the rate word; without room for
             // it there is nothing to write.
             const bool operand = u.catchup_rate_word >= 2;
             if (pc == h.slot[30]) {
                 if (operand) set_ram(u, u.catchup_rate_word - 2, 1);
                 return false;
             }
             const std::uint32_t r =
                 pc == h.slot[28] ? u.read_word(reg(u, SP)) : u.read_word(reg(u, AR7) + 2);
             const bool known =
                 std::binary_search(u.sleep_return_sites.begin(), u.sleep_return_sites.end(), r);
             if (pc == h.slot[29]) {
                 if (operand)
                     set_ram(u, u.catchup_rate_word - 2,
                             known ? 1u : std::uint32_t(u.frames_per_picture));
             } else if (!known) {
                 set_reg(u, AR2, reg(u, AR2) * std::uint32_t(u.frames_per_picture));
             }
             return false;
         }},
        // Steady pacing: the waits end the slice.
        {{15, 16, kNone},
         [](ZarnUnit& u, const BravaHookSites&, std::int32_t) {
             if (u.steady_slice_running() && ram_at(u, u.frame_ready_word) != 0)
                 return u.end_slice();
             return false;
         }},
        {{18, kNone, kNone},
         [](ZarnUnit& u, const BravaHookSites&, std::int32_t) {
             if (u.steady_slice_running() && ram_at(u, ram_at(u, u.cpu->m_pc) & 0xFFFF) != 3)
                 return u.end_slice();
             return false;
         }},
        {{17, kNone, kNone},
         [](ZarnUnit& u, const BravaHookSites&, std::int32_t) {
             if (!u.steady_slice_running()) return false;
             if (!u.wait_toggle) {
                 u.wait_toggle = 1;
                 return u.end_slice();
             }
             u.wait_toggle = 0;
             return false;
         }},
        {{13, kNone, kNone},
         [](ZarnUnit& u, const BravaHookSites&, std::int32_t) {
             u.map_full_seen = 1;
             return false;
         }},
        {{10, kNone, kNone},
         [](ZarnUnit& u, const BravaHookSites&, std::int32_t) {
             u.place_hud_text();
             return false;
         }},
        {{11, kNone, kNone},
         [](ZarnUnit& u, const BravaHookSites&, std::int32_t) {
             u.hud_text_active = 0;
             return false;
         }},
        {{12, kNone, kNone},
         [](ZarnUnit& u, const BravaHookSites&, std::int32_t) {
             u.record_car_hit(reg(u, AR5) + 44);
             return false;
         }},
        // The player's car hit an object: the event counter of its kind.
        {{9, kNone, kNone},
         [](ZarnUnit& u, const BravaHookSites&, std::int32_t) {
             const std::uint32_t player = ram_at(u, 59560);
             if (player == 0 || u.game_word(reg(u, AR0) + 27) != player) return false;
             const std::uint32_t o = reg(u, AR1);
             if (!u.note_object_hit(o)) return false;
             const std::uint32_t id = u.game_word(o + 15);
             if ((id & 0xF0) == 0x60) return false;
             int counter = 4;
             if ((id & 0xFF0) == 0x750)
                 counter = (id & 0xF) == 3 ? 0 : 3;
             else if ((id & 0xF0) == 0x30)
                 counter = 1;
             else if ((id & 0xF0) == 0x20)
                 counter = (id & 0xF) == 1 ? 0 : 1;
             ++u.event_counters[std::size_t(counter)];
             return false;
         }},
        {{8, kNone, kNone},
         [](ZarnUnit& u, const BravaHookSites& h, std::int32_t) {
             u.drain_transfers(h);
             return false;
         }},
        {{6, kNone, kNone},
         [](ZarnUnit& u, const BravaHookSites& h, std::int32_t) {
             u.dispatch_routine(h);
             return false;
         }},
        // The object pool: with a longer draw distance the fast RAM is chained onto it.
        {{5, kNone, kNone},
         [](ZarnUnit& u, const BravaHookSites& h, std::int32_t) {
             if (h.pool_tail_var >= 0)
                 if (std::uint32_t* cell = game_cell(u, ram_at(u, std::uint32_t(h.pool_tail_var))))
                     *cell = 0;
             u.far_object_seen = 0;
             if (u.options.draw_distance > 100) {
                 const std::uint32_t n = std::uint32_t((u.fast_ram.size() - 0x20000) / 34);
                 std::uint32_t p = reg(u, AR0), q = 0x420000;
                 for (std::uint32_t k = 0; k < n; ++k) {
                     if (std::uint32_t* cell = game_cell(u, p)) *cell = q;
                     p = q;
                     q += 34;
                 }
                 set_reg(u, AR0, p);
                 if (h.pool_size_var >= 0)
                     set_ram(u, std::uint32_t(h.pool_size_var),
                             ram_at(u, std::uint32_t(h.pool_size_var)) + n);
             }
             return false;
         }},
        // The sound commands counted as an event.
        {{4, kNone, kNone},
         [](ZarnUnit& u, const BravaHookSites&, std::int32_t) {
             const std::uint32_t ar2 = reg(u, AR2);
             if (ar2 == 498 || ar2 == 501 || ar2 == 504) ++u.event_counters[2];
             return false;
         }},
        {{3, kNone, kNone},
         [](ZarnUnit& u, const BravaHookSites& h, std::int32_t) {
             if (u.hold_far_object(h)) {
                 u.cpu->m_pc = std::uint32_t(h.far_target);
                 return true;
             }
             return false;
         }},
        {{26, 27, kNone},
         [](ZarnUnit& u, const BravaHookSites&, std::int32_t) {
             const double r2 = freg(u, R2);
             u.fraction_x = float(r2 - std::floor(r2));
             return false;
         }},
        // The idle waits: the vertical blank, the scheduler's and the main loop's.
        {{0, kNone, kNone},
         [](ZarnUnit& u, const BravaHookSites&, std::int32_t) {
             if (reg(u, R0) == ram_at(u, u.vblank_var)) return u.end_slice();
             return false;
         }},
        {{1, kNone, kNone},
         [](ZarnUnit& u, const BravaHookSites&, std::int32_t) {
             u.skip_next_idle_check = 1;
             return false;
         }},
        {{2, kNone, kNone},
         [](ZarnUnit& u, const BravaHookSites&, std::int32_t) {
             if (u.skip_next_idle_check) {
                 u.skip_next_idle_check = 0;
                 return false;
             }
             if (reg(u, R6) != 0 || ram_at(u, u.frame_ready_word) == 0) return false;
             return u.end_slice();
         }},
    };
    for (const Site& site : kSites) {
        for (const std::int8_t n : site.slots) {
            if (n == kNone) continue;
            const std::int32_t at = n == kMoveLoop ? moveloop_addr : h.slot[n];
            if (at >= 0 && pc == at) return site.action(*this, h, pc);
        }
    }
    return false;
}

void ZarnUnit::drain_transfers(const BravaHookSites& h) {
    const std::uint32_t free_list = std::uint32_t(h.free_list);
    const std::uint32_t pending = std::uint32_t(h.pending_list);
    if (ram_at(*this, free_list) != 0) return;
    auto source = [&](std::uint32_t a) { return any_word(*this, a); };
    auto store = [&](std::uint32_t a, std::uint32_t v) {
        a &= 0xFFFFFF;
        if (std::uint32_t* page = bus->write_page[a >> 12])
            page[a & 0xFFF] = v;
        else
            write_unpaged(a, v);
    };
    std::uint32_t n = ram_at(*this, pending);
    // A node address of 0 ends the list: node 0 would be the program's vector table.
    for (int steps = 0; steps < 200 && n != 0 && n < ram.size() - 4; ++steps) {
        const std::uint32_t next = ram[n], src = ram[n + 1], length = ram[n + 3];
        std::uint32_t dst = ram[n + 2];
        if (length & 0x80000000u) {
            const std::uint32_t count = (length >> 1) & 0x3FFFFFFF;
            for (std::uint32_t k = 0; count <= 256 && k < count; ++k, dst += 2) {
                const std::uint32_t w = source(src + k);
                store(dst, w);
                store(dst + 1, w >> 16);
            }
        } else {
            for (std::uint32_t k = 0; length <= 512 && k < length; ++k)
                store(dst + k, source(src + k));
        }
        ram[n] = ram_at(*this, free_list);
        set_ram(*this, free_list, n);
        n = next;
    }
    set_ram(*this, pending, 0);
}

void ZarnUnit::dispatch_routine(const BravaHookSites& h) {
    const std::uint32_t base = std::uint32_t(h.routine_table);
    const std::uint32_t ar0 = reg(*this, AR0);
    int i = -1;
    for (int k = 1; k <= 45 && i < 0; ++k)
        if (ram_at(*this, base + std::uint32_t(k)) == ar0) i = k;
    if ((i == 11 || i == 17) && tower_armed && options.draw_distance > 100) {
        tower_armed = 0;
        // The routine's address is a game word: only code inside program RAM is read.
        const std::uint32_t s = ram_at(*this, base + 17);
        if (std::uint64_t(s) + 1 < ram.size() && (ram[s] & 0xFFFF0000) == 0x08200000 &&
            (ram[s + 1] & 0xFFFF0000) == 0x03600000) {
            const std::uint32_t v = ram[s] & 0xFFFF, m = ram[s + 1] & 0xFFFF;
            set_ram(*this, v, ram_at(*this, v) & ~m);
            set_reg(*this, AR0, ram_at(*this, base + 12));
        }
    } else if (i == 12) {
        tower_armed = 0;
    } else if (i == 13) {
        tower_armed = 1;
    }
}

bool ZarnUnit::hold_far_object(const BravaHookSites& /*h*/) {
    const double straight = freg(*this, R0);
    const std::uint32_t ar0 = reg(*this, AR0);
    const std::uint32_t t =
        ar0 < ram.size()
            ? ram[ar0]
            : (ar0 >= 0xC00000 && ar0 - 0xC00000 < rom.size() ? rom[ar0 - 0xC00000] : 0);
    const std::uint32_t g = ram_at(*this, race_state_word);
    if (far_object_seen && straight > 80000) return true;
    if (g >= 16) return true;
    const std::int32_t d = options.draw_distance;
    if (d > 100 && player_car_var && group_table_var && g >= 1) {
        auto fw = [&](std::uint32_t a) { return double(word_float(any_word(*this, a))); };
        struct Point {
            double x, z;
        };
        auto dist = [](Point a, Point b) { return std::hypot(a.x - b.x, a.z - b.z); };
        const std::uint32_t car = ram_at(*this, player_car_var);
        const Point P{fw(car), fw(car + 2)};
        const std::uint32_t table = ram_at(*this, group_table_var);
        std::vector<Point> G(g + 1);
        for (std::uint32_t k = 0; k < g; ++k) {
            const std::uint32_t e = any_word(*this, table + 5 * k + 1);
            G[k] = {fw(e + 1), fw(e + 3)};
        }
        G[g] = {fw(ar0 + 1), fw(ar0 + 3)};
        std::int64_t own = -1;
        const std::uint32_t hcar = ram_at(*this, 59560);
        if ((ram_at(*this, 51445) & 0xF) == 4 && hcar != 0) {
            const std::uint32_t j = any_word(*this, hcar + 55);
            if (j != 0) {
                const std::uint32_t group = any_word(*this, j + 30) >> 8;
                for (std::uint32_t k = 0; k < g && own < 0; ++k)
                    if (any_word(*this, table + 5 * k + 4) == group) own = k;
            }
        }
        if (own < 0) {
            double best = 1e30;
            for (std::uint32_t k = 0; k < g; ++k) {
                const double dk = dist(G[k], P);
                if (dk < best) {
                    best = dk;
                    own = k;
                }
            }
        }
        if (own >= 0) {
            double path = dist(G[std::size_t(own) + 1], P);
            for (std::uint32_t k = std::uint32_t(own) + 1; k + 1 <= g; ++k)
                path += dist(G[k + 1], G[k]);
            if (path > d * 80000 / 100 * 1.25 || (path > 100000 && path * 0.6 > straight))
                return true;
        }
    }
    const std::uint32_t kind = (t >> 16) & 0xFF;
    if ((kind >= 0x20 && kind <= 0x2D) || kind == 0x13) far_object_seen = 1;
    if (!object_list_head_var) return false;
    std::uint32_t n = ram_at(*this, object_list_head_var);
    int records = 0;
    for (int step = 0; step < 600 && n != 0 && in_game_memory(*this, n); ++step) {
        ++records;
        n = game_word(n);
    }
    return records < 500;
}

void ZarnUnit::place_hud_text() {
    hud_text_active = 1;
    hud_text_shift = float(hud_margin);
    if (hud_margin == 0 || !in_race()) return;
    const std::uint32_t ar4 = reg(*this, AR4);
    // The game's words are taken as they come: sums are formed in 64 bits.
    const std::int64_t x = static_cast<std::int32_t>(reg(*this, R2));
    const std::int32_t y = static_cast<std::int32_t>(reg(*this, R3));
    auto word = [&](std::uint32_t a) { return any_word(*this, a); };
    const std::uint32_t s = word(ar4 + 1), w2 = word(ar4 + 3), font = word(ar4 + 10);
    const std::int64_t height = static_cast<std::int32_t>(word(ar4 + 9));

    auto recent = [&](const HudTextEntry& e) {
        return e.frame <= frame_count && frame_count - e.frame < 9;
    };
    HudTextEntry* entry = nullptr;
    for (HudTextEntry& e : hud_texts)
        if (!entry && e.text == s && e.y == y && e.second_word == w2 && recent(e)) {
            entry = &e;
            entry->repeated = 0;
        }
    for (HudTextEntry& e : hud_texts)
        if (!entry && e.text == s && e.y == y && e.frame != frame_count && recent(e)) {
            entry = &e;
            entry->repeated = 1;
        }
    if (!entry) {
        entry = &hud_texts[hud_text_next];
        hud_text_next = (hud_text_next + 1) % 64;
        *entry = HudTextEntry{};
        entry->text = s;
        entry->y = y;
    }
    entry->second_word = w2;
    entry->frame = frame_count;

    std::int64_t width = 0, previous = 8;
    for (int i = 0; i < 80; ++i) {
        const std::uint32_t ch = (word(s + std::uint32_t(i / 4)) >> (8 * (i % 4))) & 0xFF;
        if (ch == 0) break;
        if (ch == ' ') {
            width += previous;
            continue;
        }
        const std::uint32_t glyph = font - 0xC0 + 4 * (ch == '/' ? 0x40 : ch);
        const std::uint32_t w0 = word(glyph);
        const std::int64_t halves = static_cast<std::int16_t>((w0 >> 16) + (w0 & 0xFFFF));
        std::int64_t advance = std::int64_t(static_cast<std::int32_t>(word(glyph + 2))) + halves -
                               static_cast<std::int32_t>(word(glyph + 1));
        if (advance < 0 || advance > 64) advance = 8;
        width += advance;
        previous = advance;
    }
    const std::int64_t right = x + width;
    const std::int64_t centre = (right + x) / 2;
    if (width > 0) {
        if (x < 0)
            hud_text_shift -= hud_margin * std::clamp(float(-x) / float(width), 0.0f, 1.0f);
        else if (right > 512)
            hud_text_shift +=
                hud_margin * std::clamp(float(right - 512) / float(width), 0.0f, 1.0f);
    }
    if (hud_spread > 0 && race_running()) {
        if (mode_nibble() == 4) {
            entry->side = 0;
            const std::int64_t middle = y + height / 2;
            if (!entry->repeated && (middle < 110 || middle >= 290)) {
                if (right <= 256 && centre < 171)
                    entry->side = -1;
                else if (x >= 256 && centre > 341)
                    entry->side = 1;
            }
        }
        if (entry->side == -1) hud_text_shift = (1 - hud_spread) * float(hud_margin);
        if (entry->side == 1) hud_text_shift = float(hud_margin) * (1 + hud_spread);
    }
}
