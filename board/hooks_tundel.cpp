// The second game's hooks (found by patterns; the game has no label table), its dispatcher and
// its look-ahead zones, which the frame driver raises with the draw distance.

#include "board/hooks_private.h"
#include "cpu/tms/tms_core.h"
#include "cpu/tms/tms_float.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>

using namespace tms_reg;
using namespace board_hooks;

namespace {

std::mutex wmrej_mutex;
std::optional<std::optional<double>> wmrej_value;  // outer: read yet; inner: set

/// "WMREJ", read once per run: its leading number, 0 when it has none; nullopt when unset.
std::optional<double> wmrej() {
    std::lock_guard<std::mutex> lock(wmrej_mutex);
    if (!wmrej_value) {
        const char* text = std::getenv("WMREJ");
        wmrej_value = text ? std::optional<double>(std::strtod(text, nullptr)) : std::nullopt;
    }
    return *wmrej_value;
}

}  // namespace

void forget_wmrej() {
    std::lock_guard<std::mutex> lock(wmrej_mutex);
    wmrej_value.reset();
}

void ZarnUnit::setup_tundel_feedback_hooks() {
    clear_hook_slots();
    car_hit = {};
    event_counters = {};
    hit_ring = {};
    hit_ring_next = 0;
    video.sky_routine = {};
    sky_series = {};
    special_flag_var = 0;
    schedule_done = 0;
    wait_pc = catchup_rate_word = frame_ready_word = 0;
    const bool waits = std::getenv("NOIDLESKIP") == nullptr;
    const std::vector<std::uint32_t>& P = ram;
    const std::size_t size = P.size();
    const std::int32_t W = options.widescreen_px, d = options.draw_distance;
    TundelHookSites& h = tundel_sites;
    h = TundelHookSites{};
    auto imm = [&](std::size_t k) { return P[k] & 0xFFFF; };
    auto hi = [&](std::size_t k) { return P[k] & 0xFFFF0000; };
    bool sky = false, wreck = false;
    int clippers = 0;

    for (std::size_t i = 0; i <= 0x1FFFB && i + 4 < size; ++i) {
        if (!sky && P[i] == 0x0A627747 && P[i + 1] == 0x05020002 && P[i + 2] == 0x08060002 &&
            P[i + 3] == 0x02E600FF) {
            sky = true;
            video.sky_routine = {std::uint32_t(i >= 18 ? i - 18 : 0), std::uint32_t(i + 464)};
            for (std::size_t k = i; k <= i + 95 && k + 1 < size; ++k) {
                if (hi(k) == 0x082C0000 && P[k + 1] == 0x020C0002) {
                    const std::uint32_t T = ram_at(*this, imm(k));
                    if (std::uint64_t(T) + 8 < 0x20000 && T + 8 < size && P[T] == 0) {
                        sky_series.step = P[T + 1];
                        sky_series.count = 0;
                        for (std::uint32_t j = 1; j <= 7 && !sky_series.count; ++j)
                            if (P[T + j] == 0) sky_series.count = j;
                    }
                }
                if (hi(k) == 0x08270000 && P[k + 1] == 0x02472401) sky_series.base_var = imm(k);
            }
        }
        if (h.car_hit < 0 && hi(i) == 0x04A90000 && hi(i + 1) == 0x6A060000 &&
            (P[i + 2] & 0xFF000000) == 0x62000000 && P[i + 3] == 0x04635480 &&
            P[i + 4] == 0x6A090003) {
            h.car_hit = std::int32_t(i + 2);
            h.player_var = imm(i);
        }
        if (h.object_hit < 0 && P[i] == 0x0840010F && P[i + 1] == 0x02E000F0 &&
            P[i + 2] == 0x04E00020 && P[i + 4] == 0x04E00030)
            h.object_hit = std::int32_t(i);
        if (h.wall_hit < 0 && i + 6 < 0x20000 && i + 6 < size && P[i] == 0x08600003 &&
            hi(i + 1) == 0x04AC0000 && P[i + 2] == 0x6A050003 &&
            (P[i + 3] & 0xFF000000) == 0x62000000 && P[i + 4] == 0x0760F4CD &&
            P[i + 5] == 0x6A000006 && (P[i + 6] & 0xFF000000) == 0x62000000)
            h.wall_hit = std::int32_t(i + 6);
        if (!wreck && P[i] == 0x08600002 && hi(i + 1) == 0x15200000 && P[i + 2] == 0x07605900 &&
            P[i + 3] == 0x14400474) {
            wreck = true;
            special_flag_var = imm(i + 1);
        }
        if (h.loader < 0 && i + 10 < 0x20000 && i + 10 < size && P[i] == 0x0F2F0000 &&
            hi(i + 1) == 0x15200000 && P[i + 2] == 0x08600001 && hi(i + 3) == 0x15200000 &&
            hi(i + 4) == 0x08200000 && P[i + 5] == 0x02600001 && hi(i + 6) == 0x15200000 &&
            P[i + 7] == 0x08600000 && hi(i + 8) == 0x15200000 && hi(i + 9) == 0x082F0000 &&
            P[i + 10] == 0x0840C700) {
            h.loader = std::int32_t(i);
            h.next_section_var = imm(i + 9);
        }
        if (waits && h.wait[0] < 0 && hi(i) == 0x08200000 && P[i + 1] == 0x04E00001 &&
            P[i + 2] == 0x6A07FFFD) {
            h.wait[0] = std::int32_t(i);
            h.wait_var[0] = imm(i);
        }
        if (waits && h.wait[1] < 0 && i > 2 && hi(i) == 0x08200000 && P[i + 1] == 0x6A06FFFE &&
            (P[i - 1] & 0xFF000000) == 0x62000000 && P[i - 2] == (0x15200000 | imm(i)) &&
            P[i - 3] == 0x08600001) {
            h.wait[1] = std::int32_t(i);
            h.wait_var[1] = imm(i);
        }
        if (h.scheduler < 0 && i + 15 < 0x20000 && i + 15 < size && hi(i) == 0x08200000 &&
            P[i + 1] == 0x78860000 && P[i + 2] == 0x18060006 && hi(i + 3) == 0x08280000 &&
            P[i + 4] == 0x0849C000 && hi(i + 10) == 0x08200000 && hi(i + 11) == 0x6A250000 &&
            P[i + 12] == 0x08400112 && P[i + 13] == 0x08410212 && P[i + 14] == 0x04800001 &&
            hi(i + 15) == 0x6A0A0000) {
            h.scheduler = std::int32_t(i + 2);
            h.list_var = imm(i + 3);
            h.schedule_word = imm(i + 10);
        }
        bool wide_here = false;
        if (W > 0 && P[i] == 0x05840004 && P[i + 1] == 0x0741C300 && P[i + 2] == 0x0A040001 &&
            P[i + 3] == 0x24C301C6 && P[i + 4] == 0x20820304) {
            wide_here = true;
            if (h.wide < 0) h.wide = std::int32_t(i + 3);
        }
        if (W > 0 && !wide_here && clippers < 2 && P[i] == 0x21E040C0 && P[i + 1] == 0x02C00004 &&
            P[i + 2] == 0x02C00006 && hi(i + 3) == 0x6A270000)
            h.clipper[clippers++] = std::int32_t(i + 3);
        if (d > 100 && h.pool < 0 && i + 101 < size && P[i] == 0x087B044B &&
            (P[i + 1] & 0xFF000000) == 0x64000000 && P[i + 2] == 0x1549C000 &&
            P[i + 3] == 0x08080009 && P[i + 4] == 0x0269001C && P[i + 5] == 0x08600000 &&
            P[i + 6] == 0x1540C000 && hi(i + 99) == 0x08200000 && P[i + 100] == 0x18600001 &&
            P[i + 101] == (0x15200000 | imm(i + 99))) {
            h.pool = std::int32_t(i + 5);
            h.free_count_var = imm(i + 99);
        }
    }
    h.log = std::getenv("TUNDELHOOK_LOG") != nullptr;
    if (h.log)
        std::fprintf(stderr,
                     "Tundel FFB hooks: car=%06X object=%06X wall=%06X player pointer=%04X "
                     "wreck=%04X pool=%06X free-count=%04X loader=%06X next-section=%04X "
                     "wide=%06X waits=%06X/%06X\n",
                     unsigned(h.car_hit), unsigned(h.object_hit), unsigned(h.wall_hit),
                     h.player_var, special_flag_var, unsigned(h.pool), h.free_count_var,
                     unsigned(h.loader), h.next_section_var, unsigned(h.wide), unsigned(h.wait[0]),
                     unsigned(h.wait[1]));
    if (h.car_hit < 0) return;

    std::int32_t* slot = cpu->hook_addr;
    slot[0] = h.car_hit;
    slot[1] = h.object_hit;
    slot[2] = h.wall_hit;
    slot[3] = h.pool;
    slot[4] = h.loader;
    slot[5] = h.wide;
    slot[6] = h.wait[0];
    slot[7] = h.wait[1];
    slot[8] = waits ? h.scheduler : -1;
    slot[9] = h.clipper[0];
    slot[10] = h.clipper[1];
    if (h.wait[1] >= 0) {
        int n = 0;
        for (std::size_t j = 0; j + 1 < size && n < 2; ++j)
            if (std::int32_t(j) != h.wait[1] && P[j] == (0x08200000 | h.wait_var[1]) &&
                P[j + 1] == 0x6A06FFFE)
                h.partner[n++] = std::int32_t(j);
        slot[19] = h.partner[0];
        slot[20] = h.partner[1];
    }
    for (std::size_t j = 2; j < size; ++j) {
        if (hi(j - 2) == 0x08210000 && P[j - 1] == 0x04E10003 && P[j] == 0x6A06FFFD) {
            h.wait[2] = std::int32_t(j - 2);
            h.wait_var[2] = imm(j - 2);
            break;
        }
    }
    slot[21] = h.wait[2];

    fraction_site = -1;
    sky_rotation_vars = {0, 0};
    sky_points_var = 0;
    fraction_x = 0;
    if (subpixel && video.sky_routine.known()) {
        bool fraction = false, rotation = false, points = false;
        for (std::size_t k = video.sky_routine.first;
             k + 3 < std::size_t(video.sky_routine.end) + 128 && k + 3 <= 0x1FFFF && k + 3 < size;
             ++k) {
            if (!fraction && P[k] == 0x0A627747 && P[k + 1] == 0x05020002) {
                fraction = true;
                fraction_site = std::int32_t(k + 1);
            }
            if (!rotation && P[k] == 0x07608000 && hi(k + 1) == 0x14200000 &&
                P[k + 2] == 0x07600000 && hi(k + 3) == 0x14200000) {
                rotation = true;
                sky_rotation_vars = {imm(k + 1), imm(k + 3)};
            }
            if (!points && P[k] == 0x0F290000 && hi(k + 1) == 0x08290000 &&
                P[k + 2] == 0x086E0003) {
                points = true;
                sky_points_var = imm(k + 1);
            }
        }
    }
    slot[22] = fraction_site;
    vblank_count_word = h.wait_var[0];
    picture_rate_word = 0;
    picture_rate_value = 1;
    steady_ready = h.wait[0] >= 0 && h.wait[1] >= 0;

    find_projection_loops();
    cpu->rebuild_hook_filter();
    cpu->on_hook = [this] { return tundel_hook(tundel_sites); };
}

bool ZarnUnit::tundel_hook(const TundelHookSites& h) {
    TmsCore& c = *cpu;
    const std::int32_t pc = static_cast<std::int32_t>(c.m_pc);
    if (const int r = on_drawing_routine_hook(c.m_pc)) return r == 2;
    if (on_projection_loop(c.m_pc)) return false;
    const bool steady = steady_slice_running();
    auto quiet_end = [&] {
        c.m_icount = 0;
        return true;
    };
    if (steady) {
        if (pc == h.wait[0]) return idle_check();
        if (pc == h.wait[2]) return ram_at(*this, h.wait_var[2]) == 3 ? false : end_slice();
        if (pc == h.wait[1] || pc == h.partner[0] || pc == h.partner[1])
            return ram_at(*this, h.wait_var[1]) == 0 ? false : end_slice();
    }
    if (pc == fraction_site) {
        const double r2 = freg(*this, R2);
        fraction_x = float(r2 - std::floor(r2));
        return false;
    }
    if (pc == h.scheduler) {
        if (ram_at(*this, h.schedule_word) == 0) {
            schedule_done = 0;
            return false;
        }
        if (!schedule_done && !reorder_schedule(h)) return false;
        schedule_done = 1;
        return steady ? end_slice() : quiet_end();
    }
    if (pc == h.wait[0])
        return static_cast<std::int32_t>(ram_at(*this, h.wait_var[0])) < 1 ? quiet_end() : false;
    if (pc == h.wait[1]) return ram_at(*this, h.wait_var[1]) != 0 ? quiet_end() : false;
    const std::int32_t W = options.widescreen_px;
    if (pc == h.clipper[0] || pc == h.clipper[1]) {
        const std::uint32_t a = reg(*this, AR0);
        if ((reg(*this, ST) & tms_st::N) && any_x_inside(*this, {a, a + 2, a + 4, a + 6}, W))
            clear_st(*this, tms_st::N);
        return false;
    }
    if (pc == h.wide) {
        const std::optional<double> set = wmrej();
        const double f = set ? *set : W + 608.0;
        const double r4 = freg(*this, R4);
        if (car_depth_log > 0) {
            const double r1 = freg(*this, R1);
            const std::uint32_t ar6 = reg(*this, AR6), ar0 = reg(*this, AR0);
            const double x1 = word_float(read_word(ar6)) * r1;
            const double x2 = word_float(read_word(ar6 - 1)) * r1;
            const double a2 = word_float(read_word(ar6 + 2)), a3 = word_float(read_word(ar6 + 3));
            const double r = r4 + f;
            const bool dropped =
                r + x1 + a3 < 0 || a3 < x1 - r || r + x2 + a2 < 0 || 512 < (x2 - r) + a2;
            std::fprintf(stderr,
                         "OBJ f%llu %06X id %04X flags %08X z %.0f screen x %.0f y %.0f radius "
                         "%.0f : %s%c",
                         static_cast<unsigned long long>(frame_count), ar0,
                         read_word(ar0 + 15) & 0xFFFF, reg(*this, R6),
                         double(word_float(read_word(ar6 + 1))), x1 + a3, x2 + a2, r4,
                         dropped ? "dropped" : "kept", '\n');
        }
        set_freg(*this, R4, r4 + f);
        return false;
    }
    if (pc == h.loader) {
        const std::uint32_t s = ram_at(*this, h.next_section_var);
        const std::uint32_t w =
            s >= 0xC00000 && s - 0xC00000 < rom.size() ? rom[s - 0xC00000] : read_word(s);
        if (w == 0xFFFFFFFF) {
            c.m_pc = read_word(reg(*this, SP));
            set_reg(*this, SP, reg(*this, SP) - 1);
        }
        return false;
    }
    if (pc == h.pool) {
        const std::uint32_t n = std::uint32_t((fast_ram.size() - 0x20000) / 28);
        std::uint32_t p = reg(*this, AR0), q = 0x420000, written = 0;
        while (written < n) {
            std::uint32_t* cell = game_cell(*this, p);
            if (!cell) break;
            *cell = q;
            ++written;
            p = q;
            q += 28;
        }
        set_reg(*this, AR0, p);
        set_ram(*this, h.free_count_var, ram_at(*this, h.free_count_var) + written);
        return false;
    }
    if (pc == h.car_hit) {
        const std::uint32_t ar1 = reg(*this, AR1);
        if (ar1 == 0 || ar1 != ram_at(*this, h.player_var)) return false;
        record_car_hit(ar1 + 69);
        if (h.log)
            std::fprintf(stderr,
                         "Tundel CARHIT frame %llu speed %.1f turn %+.3f long %+.2f lat %.2f\n",
                         static_cast<unsigned long long>(frame_count), double(car_hit.closing),
                         double(car_hit.turn), double(car_hit.along), double(car_hit.across));
        return false;
    }
    if (pc == h.object_hit) {
        const std::uint32_t player = ram_at(*this, h.player_var);
        if (h.player_var == 0 || player == 0 || reg(*this, AR0) != player) return false;
        const std::uint32_t o = reg(*this, AR1);
        if (!note_object_hit(o)) return false;
        int counter = 4;
        if (in_game_memory(*this, std::uint64_t(o) + 15)) {
            const std::uint32_t id = game_word(o + 15);
            switch (id & 0xF0) {
                case 0x60:
                    return false;
                case 0x50:
                    counter = (id & 0xF) == 3 ? 0 : 3;
                    break;
                case 0x30:
                case 0x70:
                    counter = 1;
                    break;
                case 0x20:
                    counter = (id & 0xF) == 1 ? 0 : 1;
                    break;
                default:
                    break;
            }
            if (h.log)
                std::fprintf(stderr, "Tundel OBJECTHIT frame %llu id %04X\n",
                             static_cast<unsigned long long>(frame_count), id);
        }
        ++event_counters[std::size_t(counter)];
        return false;
    }
    if (pc == h.wall_hit) {
        ++event_counters[2];
        if (h.log)
            std::fprintf(stderr, "Tundel WALLHIT frame %llu sound %u\n",
                         static_cast<unsigned long long>(frame_count), reg(*this, AR2));
        return false;
    }
    return false;
}

bool ZarnUnit::reorder_schedule(const TundelHookSites& h) {
    const std::uint32_t head = ram_at(*this, h.list_var);
    if (!in_game_memory(*this, head)) return false;
    schedule_pairs.clear();
    bool unordered = false;
    for (std::uint32_t n = game_word(head); n != 0; n = game_word(n)) {
        if (schedule_pairs.size() >= 8192) return false;
        if (!in_game_memory(*this, n) || !in_game_memory(*this, std::uint64_t(n) + 18))
            return false;
        const std::int32_t key = static_cast<std::int32_t>(game_word(n + 18));
        if (!schedule_pairs.empty() && key > schedule_pairs.back().key) unordered = true;
        schedule_pairs.push_back({key, n});
    }
    if (unordered) {
        if (options.draw_distance <= 100) return false;
        std::stable_sort(
            schedule_pairs.begin(), schedule_pairs.end(),
            [](const SchedulePair& a, const SchedulePair& b) { return a.key > b.key; });
        *game_cell(*this, head) = schedule_pairs.front().node;
        for (std::size_t k = 0; k < schedule_pairs.size(); ++k)
            *game_cell(*this, schedule_pairs[k].node) =
                k + 1 < schedule_pairs.size() ? schedule_pairs[k + 1].node : 0;
    }
    return true;
}

// ---- look-ahead zones ----

void ZarnUnit::setup_tundel_zones() {
    zone_car_var = zone_lookahead_var = zone_events_var = zone_next_var = zone_flags_var = 0;
    zone_enter = zone_leave = -1;
    zone_window = {-1, -1};
    zone_full = zone_current = 0;
    const std::vector<std::uint32_t>& P = ram;
    const std::size_t size = P.size();
    auto imm = [&](std::size_t k) { return P[k] & 0xFFFF; };
    auto hi = [&](std::size_t k) { return P[k] & 0xFFFF0000; };
    for (std::size_t j = 2; j + 3 < size; ++j) {
        if (hi(j - 2) == 0x08290000 && P[j - 1] == 0x08490150 && P[j] == 0x0844011B &&
            P[j + 1] == 0x02E4FFFF && hi(j + 2) == 0x02240000 && hi(j + 3) == 0x04A40000) {
            zone_car_var = imm(j - 2);
            zone_lookahead_var = imm(j + 2);
            break;
        }
    }
    std::uint32_t t = 0;
    for (std::size_t j = 2; j + 6 < size; ++j) {
        if (hi(j - 2) == 0x08290000 && hi(j - 1) == 0x02290000 && P[j] == 0x0842C100 &&
            P[j + 1] == 0x08080002 && P[j + 2] == 0x02E2FFFF && P[j + 5] == 0x09E8FFF0 &&
            (P[j + 6] & 0xFF000000) == 0x62000000) {
            zone_events_var = imm(j - 2);
            zone_next_var = imm(j - 1);
            t = P[j + 6] & 0xFFFFFF;
            break;
        }
    }
    if (t != 0 && t + 3 < size && hi(t + 3) == 0x02280000) {
        const std::uint32_t B = ram_at(*this, imm(t + 3));
        for (std::uint32_t k = 1; k <= 63 && std::uint64_t(B) + k < size; ++k) {
            const std::uint32_t c = P[B + k];
            if (c <= 255 || std::uint64_t(c) + 12 >= size) continue;
            for (std::uint32_t a = c; a < c + 12 && P[a] != 0x78800000; ++a) {
                if (P[a] == 0x10600200 && zone_enter < 0) {
                    zone_enter = std::int32_t(k);
                    if (a > 0 && hi(a - 1) == 0x08200000) zone_flags_var = imm(a - 1);
                }
                if (P[a] == 0x03600200 && zone_leave < 0) zone_leave = std::int32_t(k);
            }
        }
        // The table's entries are game words: the search stops at the end of program RAM.
        for (std::uint64_t l = std::uint64_t(B) + 2; l - B < 64 && l < size && zone_window[0] < 0;
             ++l) {
            const std::uint32_t a = P[l - 1], b = P[l];
            if (a > 255 && std::uint64_t(a) + 4 < size && b > 255 && std::uint64_t(b) + 3 < size &&
                P[a] == 0x0F220000 && P[a + 1] == 0x0F2A0000 && P[a + 2] == 0x08600001 &&
                hi(a + 3) == 0x15200000 && P[b] == 0x18000000 && P[b + 1] == P[a + 3] &&
                P[b + 2] == 0x78800000)
                zone_window = {std::int32_t(l - B - 1), std::int32_t(l - B)};
        }
    }
    const std::int32_t D = std::clamp(options.draw_distance, 25, 650);
    const std::int32_t full = D * 11 / 100;
    if (zone_car_var && zone_lookahead_var && zone_events_var && zone_next_var && zone_enter >= 0 &&
        zone_leave >= 0 && full > 11)
        zone_full = zone_current = full;
    if (std::getenv("ROMPATCH_LOG"))
        std::fprintf(stderr,
                     "Tundel zones: car %X look-ahead %X events %X next %X flags %X enter %d leave "
                     "%d windows %d %d full %d\n",
                     zone_car_var, zone_lookahead_var, zone_events_var, zone_next_var,
                     zone_flags_var, zone_enter, zone_leave, zone_window[0], zone_window[1],
                     zone_full);
}

void ZarnUnit::update_tundel_zones() {
    const std::size_t size = ram.size();
    const std::uint32_t c = ram_at(*this, zone_car_var);
    if (c == 0 || std::uint64_t(c) + 80 >= size) return;
    const std::uint32_t r = ram[c + 80];
    const std::uint32_t E = ram_at(*this, zone_events_var);
    const std::uint32_t n = ram_at(*this, zone_next_var);
    const std::int32_t look = static_cast<std::int32_t>(ram_at(*this, zone_lookahead_var));
    if (r == 0 || std::uint64_t(r) + 27 >= size || E == 0 || std::uint64_t(E) + 16 > size ||
        (look != zone_current && look != zone_full))
        return;
    const bool flagged = zone_flags_var != 0 && (ram_at(*this, zone_flags_var) & 0x200);
    std::int32_t dist = -1;
    for (std::uint32_t k = std::min<std::uint32_t>(n, 16); k < 16 && dist < 0; ++k) {
        const std::uint32_t e = ram[E + k];
        if (e == 0xFFFFFFFF) continue;
        const std::int32_t kind = std::int32_t(e >> 16), position = std::int32_t(e & 0xFFFF);
        if (kind == zone_enter)
            dist = std::max(position - 24, 0);
        else if (kind == zone_leave || (flagged && zone_window[0] >= 0 &&
                                        (kind == zone_window[0] || kind == zone_window[1])))
            dist = position;
    }
    std::int32_t target = zone_full;
    if (dist >= 0) {
        const std::int32_t v = dist - std::int32_t(ram[r + 27] & 0xFFFF);
        target = v > zone_full ? zone_full : v > 10 ? v : 11;
    }
    const std::int32_t value = zone_current + 1 < target ? zone_current + 1 : target;
    zone_current = value;
    set_ram(*this, zone_lookahead_var, std::uint32_t(value));
}
