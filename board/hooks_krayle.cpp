// The third game's hooks: a wider view and clipping for a wide picture, scenery and objects
// kept for a longer draw distance, a larger object pool, the point capture sites, the rotated
// pictures' fractions, and its wait loops.

#include "board/hooks_private.h"
#include "cpu/tms/tms_core.h"
#include "cpu/tms/tms_float.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

using namespace tms_reg;
using namespace board_hooks;

bool ZarnUnit::krayle_visible(std::uint32_t a) const {
    const std::int32_t x = static_cast<std::int32_t>(read_word(a + 10));
    if (x >= 0) return true;
    const double size = std::floor(tms_word_to_double(peek(read_word(a + 20))));
    return double(x) + size > -16384;
}

void ZarnUnit::setup_krayle_hooks() {
    clear_hook_slots();
    KrayleHookSites& h = krayle_sites;
    h = KrayleHookSites{};
    object_list_head_var = special_flag_var = draw_distance_words = 0;
    video.krayle_2d_routine = {};
    backdrop_row.count = 0;
    capture_sites.fill(-1);
    capture_modes.fill(0);
    const std::vector<std::uint32_t>& P = ram;
    const std::size_t size = P.size();
    const std::int32_t W = options.widescreen_px, d = options.draw_distance;
    auto hi = [&](std::size_t k) { return P[k] & 0xFFFF0000; };
    std::int32_t* slot = cpu->hook_addr;

    for (std::size_t i = 31; i + 5 < size; ++i) {
        if (P[i] == 0x1540C100 && P[i + 1] == 0x68200001 && P[i + 2] == 0x08200083 &&
            P[i - 1] == 0xDA00C112 && P[i - 14] == 0xDA00C112) {
            video.krayle_2d_routine = {std::uint32_t(i - 23), std::uint32_t(i + 5)};
            break;
        }
    }
    unsigned left_edge_tests = 0, waits_found = 0;
    if (W > 0) {
        int n = 0;
        for (std::size_t j = 4; j + 1 < size && n < 2; ++j)
            if ((P[j - 4] & 0xFFFFFF00) == 0x0A404000 && hi(j - 3) == 0x01A00000 &&
                P[j - 2] == 0x20830001 && hi(j - 1) == 0x6A280000 && P[j] == 0x26830001)
                h.wide[n++] = std::int32_t(j - 2);
        slot[0] = h.wide[0];
        slot[1] = h.wide[1];
        for (std::size_t i = 0; i + 3 < size && left_edge_tests < 12; ++i)
            if ((P[i] == 0x02C0C500 || P[i] == 0x21E0C5C4) && P[i + 1] == 0x02C0C600 &&
                hi(i + 2) == 0x6A270000)
                slot[2 + left_edge_tests++] = std::int32_t(i + 2);
    }
    if (!std::getenv("NOIDLESKIP")) {
        for (std::size_t i = 0; i + 1 < size && waits_found < 10; ++i)
            if (hi(i) == 0x08200000 && P[i + 1] == 0x6A06FFFE)
                slot[11 + waits_found++] = std::int32_t(i);
    }
    if (d > 100) {
        constexpr std::uint32_t kScenery[4][2] = {{0x53640001, 0x1824B4B9},
                                                  {0x53640001, 0x19A4B4B9},
                                                  {0x52E40001, 0x1824B4BC},
                                                  {0x52E40001, 0x19A4B4BC}};
        for (std::size_t i = 1; i < size; ++i)
            for (int k = 0; k < 4; ++k)
                if (P[i - 1] == kScenery[k][0] && P[i] == kScenery[k][1])
                    h.scenery[k] = std::int32_t(i);
        if (std::any_of(std::begin(h.scenery), std::end(h.scenery),
                        [](std::int32_t s) { return s < 0; }))
            std::fill(std::begin(h.scenery), std::end(h.scenery), -1);
        for (int k = 0; k < 4; ++k) slot[27 + k] = h.scenery[k];
    }
    if (d > 100 || W > 0) {
        int n = 0;
        for (std::size_t j = 3; j + 2 < size && n < 2; ++j)
            if (P[j - 2] == 0x0840010A && P[j - 1] == 0x04C0000A && hi(j) == 0x6A080000 &&
                hi(j + 1) == 0x6A200000 && P[j + 2] == 0x15490204)
                h.ordering[n++] = std::int32_t(j);
        slot[25] = h.ordering[0];
        slot[26] = h.ordering[1];
        for (std::size_t j = 3; j < size; ++j) {
            if (P[j - 3] == 0x0842020A && P[j - 2] == 0x0482001B && hi(j - 1) == 0x6A0A0000 &&
                P[j] == 0x081B0002) {
                h.limit = std::int32_t(j - 2);
                break;
            }
        }
        slot[24] = h.limit;
    }

    if (subpixel) {
        point_sub_x.assign(4096, 0.0f);
        point_sub_y.assign(4096, 0.0f);
        int sites = 0;
        for (std::size_t i = 0x100; i + 3 < size && sites < 16; ++i) {
            if ((P[i] >> 24) != 0x64) continue;
            const std::size_t e = P[i] & 0xFFFFFF;
            if (e <= i || e > i + 48 || e >= size) continue;
            auto holds = [&](std::uint32_t w) {
                return std::find(&P[i], &P[e] + 1, w) != &P[e] + 1;
            };
            int mode = -1;
            if ((P[i + 1] & 0xFFFFFFF8) == 0x080D0008 && P[i + 2] == 0x24E22125)
                mode = static_cast<std::uint8_t>((P[i + 1] & 0xFF) << 4) +
                       (holds(0x04F1F000) ? 1 : 0) + (holds(0x04B111A8) ? 2 : 0);
            else if (P[i + 1] == 0x24C00721 && P[i + 2] == 0x01800004)
                mode = 4;
            else if (P[i + 1] == 0x082D120C && P[i + 2] == 0x08512301)
                mode = 8;
            if (mode < 0) continue;
            capture_sites[std::size_t(sites)] = std::int32_t(i);
            capture_modes[std::size_t(sites)] = static_cast<std::uint8_t>(mode);
            ++sites;
        }
        for (int k = 0; k < 16; ++k) slot[32 + k] = capture_sites[std::size_t(k)];
    }

    // The drawing routine: the nearest address at or below the lowest capture site that the
    // program calls. The CALL targets near it are marked once instead of searching per address.
    draw_routine_entry = -1;
    if (capture_sites[0] >= 0) {
        const std::int32_t m = *std::min_element(
            capture_sites.begin(), capture_sites.end(), [](std::int32_t a, std::int32_t b) {
                return (a < 0 ? INT32_MAX : a) < (b < 0 ? INT32_MAX : b);
            });
        std::vector<std::uint8_t> called(1024, 0);
        for (std::size_t i = 64; i < size; ++i) {
            if ((P[i] >> 24) != 0x62) continue;
            const std::int64_t a = P[i] & 0xFFFFFF;
            if (a <= m && a > m - 1024) called[std::size_t(m - a)] = 1;
        }
        for (std::int32_t a = m; a > 0x40 && a > m - 1024; --a) {
            if (called[std::size_t(m - a)]) {
                draw_routine_entry = a;
                break;
            }
        }
    }
    find_drawing_routine();

    krayle_rotated_range = {0, 0};
    krayle_rotation = {1.0, 0.0};
    krayle_rotation_sites = {-1, -1, -1};
    krayle_rotated_fraction = {0, 0};
    if (subpixel) {
        std::int32_t s1 = -1, s2 = -1, s3 = -1;
        for (std::size_t j = 0x102; j + 1 < size && s1 < 0; ++j)
            if (hi(j - 2) == 0x05A00000 && hi(j - 1) == 0x0A200000 && P[j] == 0x05050000 &&
                hi(j + 1) == 0x082A0000)
                s1 = std::int32_t(j);
        for (std::int32_t k = s1; s1 >= 0 && k < s1 + 64 && std::size_t(k) + 2 < size && s2 < 0;
             ++k)
            if (P[std::size_t(k)] == 0x05020000 && P[std::size_t(k) + 1] == 0x18650180 &&
                P[std::size_t(k) + 2] == 0x086000FF)
                s2 = k;
        for (std::int32_t l = s2 + 2;
             s2 >= 0 && l - 2 < s2 + 0x60 && std::size_t(l) < size && s3 < 0; ++l)
            if (P[std::size_t(l) - 2] == 0x07060000 && P[std::size_t(l) - 1] == 0x08410304 &&
                P[std::size_t(l)] == 0x186100C8)
                s3 = l;
        if (s3 >= 0) {
            krayle_rotation_sites = {s1, s2, s3};
            krayle_rotated_range = {std::uint32_t(s1 - 16), std::uint32_t(s1 + 768)};
        }
    }
    slot[21] = krayle_rotation_sites[2];
    slot[22] = krayle_rotation_sites[0];
    slot[23] = krayle_rotation_sites[1];

    if (h.scenery[0] >= 0) {
        for (std::size_t j = 10; j + 2 < size; ++j) {
            if (P[j - 7] == 0x087B04AE && P[j - 1] == 0x02690016 && P[j] == 0x1549C000 &&
                P[j + 1] == 0x15400105 && P[j + 2] == 0x1540C100) {
                h.pool = std::int32_t(j + 2);
                break;
            }
        }
        slot[31] = h.pool;
    }
    if (std::getenv("KRAYLEHOOK_LOG"))
        std::fprintf(
            stderr,
            "Krayle hooks: 2D routine %06X-%06X wide %06X %06X left edge tests %u waits %u "
            "scenery window %06X %06X %06X %06X pool %06X anchors %06X %06X %06X sky %06X "
            "%06X %06X\n",
            video.krayle_2d_routine.first, video.krayle_2d_routine.end, unsigned(h.wide[0]),
            unsigned(h.wide[1]), left_edge_tests, waits_found, unsigned(h.scenery[0]),
            unsigned(h.scenery[1]), unsigned(h.scenery[2]), unsigned(h.scenery[3]),
            unsigned(h.limit), unsigned(h.ordering[0]), unsigned(h.ordering[1]), unsigned(h.pool),
            unsigned(krayle_rotation_sites[0]), unsigned(krayle_rotation_sites[1]),
            unsigned(krayle_rotation_sites[2]));
    steady_ready = waits_found >= 1;
    cpu->rebuild_hook_filter();
    cpu->on_hook = [this] { return krayle_hook(krayle_sites); };
}

bool ZarnUnit::krayle_hook(const KrayleHookSites& h) {
    TmsCore& c = *cpu;
    const std::int32_t pc = static_cast<std::int32_t>(c.m_pc);
    const std::int32_t W = options.widescreen_px;
    if (pc == h.wide[0] || pc == h.wide[1]) {
        set_freg(*this, R1, freg(*this, R1) + W);
        return false;
    }
    if (const int r = on_drawing_routine_hook(c.m_pc)) return r == 2;
    for (std::size_t k = 0; k < capture_sites.size(); ++k) {
        if (capture_sites[k] >= 0 && pc == capture_sites[k]) {
            on_object_matrix(capture_modes[k]);
            capture_object_points(capture_modes[k]);
            return false;
        }
    }
    const auto& rs = krayle_rotation_sites;
    if (rs[0] >= 0 && (pc == rs[0] || pc == rs[1] || pc == rs[2])) {
        if (pc == rs[2]) {
            if (krayle_rotated_base != static_cast<std::int32_t>(reg(*this, R1)))
                krayle_rotated_fraction[1] = 0;
            krayle_rotation = {tms_word_to_double(read_word(reg(*this, AR3) + 5)), freg(*this, R6)};
        } else {
            const double r0 = freg(*this, R0);
            const double whole = std::floor(r0);
            krayle_rotated_fraction[pc == rs[0] ? 0 : 1] = float(r0 - whole);
            if (pc == rs[1]) krayle_rotated_base = static_cast<std::int32_t>(whole);
        }
        return false;
    }
    if (pc == h.limit) {
        if (!krayle_visible(reg(*this, AR2))) set_reg(*this, R2, 0x7FFFFFFF);
        return false;
    }
    if (pc == h.ordering[0] || pc == h.ordering[1]) {
        const bool b = krayle_visible(reg(*this, AR1)), v = krayle_visible(reg(*this, AR0));
        if (b && !v) set_st(*this, tms_st::Z);
        if (v && !b) clear_st(*this, tms_st::V | tms_st::Z | tms_st::N);
        return false;
    }
    if (pc == h.pool) {
        std::uint32_t ar1 = reg(*this, AR1);
        if (ar1 >= ram.size()) return false;
        const std::uint32_t n = std::uint32_t((fast_ram.size() - 0x20000) / 22);
        for (std::uint32_t k = 0; k < n; ++k) {
            const std::uint32_t q = 0x420000 + 22 * k;
            if (std::uint32_t* cell = game_cell(*this, ar1)) *cell = q;
            if (std::uint32_t* cell = game_cell(*this, q + 5)) *cell = 0;
            ar1 = q;
        }
        set_reg(*this, AR1, ar1);
        return false;
    }
    for (int k = 0; k < 4; ++k) {
        if (h.scenery[k] >= 0 && pc == h.scenery[k]) {
            const std::int32_t s = scenery_window(k);
            if (s > static_cast<std::int32_t>(reg(*this, R4))) set_reg(*this, R4, std::uint32_t(s));
            return false;
        }
    }
    bool listed = false;
    for (int s = 2; s <= 20; ++s) listed = listed || c.hook_addr[s] == pc;
    if (!listed) return false;
    const std::uint32_t word = ram_at(*this, c.m_pc);
    if ((word & 0xFFFF0000) == 0x08200000) {
        const std::uint32_t v = (word & 0xFFFF) + 0x10000;
        const bool busy = ram_at(*this, v) != 0;
        if (steady_slice_running()) {
            if (busy) return end_slice();
            burst_frames = 120;
            return false;
        }
        if (busy) c.m_icount = 0;
        return false;
    }
    const std::uint32_t ar[4] = {reg(*this, AR3), reg(*this, AR4), reg(*this, AR5),
                                 reg(*this, AR6)};
    if ((reg(*this, ST) & tms_st::N) && any_x_inside(*this, {ar[0], ar[1], ar[2], ar[3]}, W))
        clear_st(*this, tms_st::N);
    return false;
}
