#pragma once
// What the board knows of the three games' programs: the player car's record, the float words
// the games keep in memory, the ROM patches, the game's own label table and the records the
// hook dispatchers keep. Included by zarn_unit.h; usable without a board (the patches and the
// word conversions work on plain arrays).

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct BoardOptions;

// -------------------------------------------------------------------------------------------------
// The player car

/// The player car's state, read from the game's RAM once per frame (read_car_state) for force
/// feedback and the host. A plain record: its layout is fixed and other code copies it whole.
struct CarState {
    std::uint8_t valid = 0;
    std::uint8_t second_game = 0;
    std::uint8_t third_game = 0;
    float speed = 0;
    float slide = 0;
    float throttle = 0;
    float brake = 0;
    float steer_angle = 0;
    float aux_1 = 0;
    float aux_2 = 0;
    float aux_3 = 0;
    float aux_4 = 0;
    float aux_5 = 0;
    float aux_6 = 0;
    float aux_7 = 0;
    float heading = 0;
    float travel_angle = 0;
    float spin_rate = 0;
    float aux_8 = 0;
    /// The side the car leans to (sign of the game's lateral word).
    float side_sign = 0;
    float aux_9 = 0;
    float aux_10 = 0;
    std::uint32_t surface = 0;
    std::uint32_t impact_word = 0;
    std::uint32_t spinning = 0;
    std::uint32_t front_off = 0;
    std::uint32_t rear_off = 0;
    std::uint32_t state_word = 0;
    float wheel_a[5] = {};
    float wheel_b[5] = {};
    std::uint32_t wheel_ref[5] = {};
    std::uint32_t event_counters[5] = {};
    std::uint32_t hit_count = 0;
    float hit_closing = 0;
    float hit_turn = 0;
    float hit_along = 0;
    float hit_across = 0;
    std::uint32_t wrecked = 0;
    float third_a = 0;
    float third_b = 0;
    float third_c = 0;
    std::uint32_t third_flag = 0;
    float surface_amplitude = -1.0f;
    float surface_frequency = 0;
    float surface_c = 0;
    float surface_d_mean = 0;
    float surface_d_diff = 0;
};

static_assert(offsetof(CarState, speed) == 4);
static_assert(offsetof(CarState, side_sign) == 68);
static_assert(offsetof(CarState, surface) == 80);
static_assert(offsetof(CarState, wheel_a) == 104);
static_assert(offsetof(CarState, event_counters) == 164);
static_assert(offsetof(CarState, wrecked) == 204);
static_assert(offsetof(CarState, surface_amplitude) == 224);
static_assert(sizeof(CarState) == 244);

// -------------------------------------------------------------------------------------------------
// The games' float words

/// A 32-bit memory float word as a double: the top byte is the signed exponent (-128 is 0.0
/// whatever the fraction), the low 24 bits the sign and fraction.
double tms_word_to_double(std::uint32_t word);
/// The memory float word of x > 0 (0.0 gives 0x80000000), rounded to the nearest, halves away
/// from zero.
std::uint32_t double_to_tms_word(double x);
/// The 16-bit short float immediate of x (|x| < 256), rounded as double_to_tms_word.
std::uint16_t double_to_tms_imm16(double x);

/// The first game's object activity distance for a draw distance in percent: one expression for
/// the patch, the hook set-up's search and the frame driver, so they agree to the unit.
inline std::uint32_t activity_distance(double factor, std::int32_t base) {
    return static_cast<std::uint32_t>(static_cast<std::int32_t>(factor * base));
}
inline std::uint32_t activity_distance_percent(std::int32_t percent, std::int32_t base) {
    return activity_distance(percent / 100.0, base);
}

// -------------------------------------------------------------------------------------------------
// ROM patches: every one finds its place by a pattern of words and appends one line to the log.

/// The first game's patches; `long_table_entries` (may be null) receives the entries of the
/// longer 1/z table built at word 0x300000 (0 when none was built). Returns the patch count.
int patch_brava_rom(std::span<std::uint32_t> rom, const BoardOptions& options, std::string* log,
                    std::size_t* long_table_entries = nullptr);
int patch_tundel_rom(std::span<std::uint32_t> rom, const BoardOptions& options, std::string* log);
int patch_krayle_rom(std::span<std::uint32_t> rom, const BoardOptions& options, std::string* log);

// Pieces shared by the games (exposed for tests).
int patch_lod_off(std::span<std::uint32_t> rom, std::uint32_t n, std::size_t gap, std::string* log);
int patch_widescreen(std::span<std::uint32_t> rom, std::int32_t w, std::string* log);
int patch_frame_governor(std::span<std::uint32_t> rom, std::string* log);
int patch_tour_rate(std::span<std::uint32_t> rom, std::string* log);
int patch_krayle_point_depth(std::span<std::uint32_t> rom, std::string* log);
int patch_krayle_rubber_band(std::span<std::uint32_t> rom, std::int32_t r, std::string* log);

/// The third game's longer 1/z table for draw distance `percent`, built from the game's own
/// table in `rom`; empty when the game's table is not found or percent <= 100. Word 4096 is the
/// table's entry 0; the size is a whole number of 4096-word pages.
void build_krayle_recip_table(std::span<const std::uint32_t> rom, std::int32_t percent,
                              std::vector<std::uint32_t>* table);

/// Words of the second game's longer 1/z table area for a draw distance (the reset clears the
/// area at the next reset): the draw distance limited as the patch limits it.
std::size_t tundel_long_table_words(std::int32_t draw_distance);

/// Forgets the "WMREJ" value read for the second game's wide hook (it is read once per run;
/// tests that change it call this).
void forget_wmrej();

// -------------------------------------------------------------------------------------------------
// The first game's own label table (versions "4.4" and "4.5")

struct GameSymbol {
    const char* name;
    std::uint32_t address;
    std::uint32_t is_code;
};

/// Sorted by the bytes of the names.
std::span<const GameSymbol> game_symbols();
/// The address of a label, 0 when absent (binary search over game_symbols()).
std::uint32_t find_game_symbol(std::string_view name);
/// Return addresses of known calls of PRC_SLEEP (unsorted).
std::span<const std::uint32_t> sleep_call_sites();

// -------------------------------------------------------------------------------------------------
// Records the hooks keep

struct CarHit {
    std::uint32_t count = 0;
    float closing = 0;
    float turn = 0;
    float along = 0;
    float across = 0;
};

struct HitRingEntry {
    std::uint32_t object = 0;
    std::uint64_t frame = 0;
};

struct HudTextEntry {
    std::uint32_t text = 0;
    std::uint32_t second_word = 0;
    std::int32_t y = 0;
    std::uint64_t frame = 0;
    std::uint8_t repeated = 0;
    std::int32_t side = 0;
};

struct SchedulePair {
    std::int32_t key;
    std::uint32_t node;
};

/// What the first game's set-up hands to its dispatcher.
struct BravaHookSites {
    std::int32_t slot[31];
    std::int32_t far_target = -1;
    std::int32_t routine_table = -1;
    std::int32_t pool_size_var = -1;
    std::int32_t pool_tail_var = -1;
    std::int32_t free_list = -1;
    std::int32_t pending_list = -1;
    std::int32_t table_limit = 4999;
};

/// What the second game's set-up hands to its dispatcher.
struct TundelHookSites {
    std::int32_t car_hit = -1, object_hit = -1, wall_hit = -1, pool = -1, loader = -1, wide = -1;
    std::int32_t clipper[2] = {-1, -1};
    std::int32_t wait[3] = {-1, -1, -1};
    std::int32_t scheduler = -1;
    std::uint32_t player_var = 0, free_count_var = 0, next_section_var = 0;
    std::uint32_t wait_var[3] = {0, 0, 0};
    std::uint32_t list_var = 0, schedule_word = 0;
    std::int32_t partner[2] = {-1, -1};
    bool log = false;  ///< "TUNDELHOOK_LOG" was set at the set-up
};

/// What the third game's set-up hands to its dispatcher.
struct KrayleHookSites {
    std::int32_t wide[2] = {-1, -1};
    std::int32_t scenery[4] = {-1, -1, -1, -1};
    std::int32_t pool = -1;
    std::int32_t ordering[2] = {-1, -1};
    std::int32_t limit = -1;
};
