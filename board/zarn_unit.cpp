// The board object, its memory map and the unpaged part of the bus.

#include "board/zarn_unit.h"

#include "cpu/tms/tms_core.h"

#include <cstdio>

namespace {

// Builds the board's memories, maps them onto the CPU's bus and serves the accesses that no page
// pointer covers. Paged addresses reach an array directly; the others arrive through the two bus
// callbacks, which test the address ranges in turn and pass what is left to the I/O handlers. With
// a back end attached, a write to texture or palette memory first flushes the waiting quads and
// widens a dirty range, so that quads already built are drawn with the old contents and the next
// upload knows what changed. The functions at the end read game variables straight from memory,
// without device side effects, to tell which phase the game is in.
constexpr std::uint32_t kRamWords = 0x20000;
constexpr std::uint32_t kFastRamWords = 0x40000;
constexpr std::uint32_t kRomWords = 0x400000;
constexpr std::uint32_t kVramBase = 0x900000, kVramWords = 0x80000;
constexpr std::uint32_t kTextureBase = 0xA00000, kTextureWords = 0x200000;
constexpr std::uint32_t kCmosBase = 0x9C0000, kCmosWords = 0x2000;
constexpr std::uint32_t kPaletteBase = 0x9E0000, kPaletteWords = 0x8000;
constexpr std::uint32_t kPeripheralBase = 0x808000, kPeripheralWords = 0x80;
constexpr std::uint32_t kOnchipBase = 0x809000, kOnchipUpper = 0x809800;
constexpr std::uint32_t kPolygonPort = 0x600000;
constexpr std::uint32_t kTriggerPort = 0x980083;

/// 5-5-5 colour to 0x00RRGGBB, each channel widened as (c << 3) | (c >> 2).
inline std::uint32_t expand_colour(std::uint32_t value) {
    // Repeating the top bits at the bottom makes the range complete: 31 gives 248 | 7 = 255, 16
    // gives 128 | 4 = 132 and 0 stays 0.
    auto widen = [](std::uint32_t c) { return (c << 3) | (c >> 2); };
    std::uint32_t r = widen((value >> 10) & 31), g = widen((value >> 5) & 31),
                  b = widen(value & 31);
    return (r << 16) | (g << 8) | b;
}

}  // namespace

// The arrays get their full size here because the bus pages and the video's memory view hold raw
// pointers into them; resizing one later would leave those pointers dangling. Texture RAM is kept
// as bytes, two for each bus word.
ZarnUnit::ZarnUnit()
    : ram(kRamWords, 0),
      fast_ram(kFastRamWords, 0),
      rom(kRomWords, 0),
      vram(kVramWords, 0),
      overlay_vram(kVramWords, 0),
      texture_ram(kTextureWords * 2, 0),
      palette(kPaletteWords, 0),
      palette_rgb(kPaletteWords, 0),
      nvram(kNvramWords, 0xFFFFFFFFu),
      sound_rom(0x1000000, 0xFF),
      frame_buffer(512 * 512, 0),
      picture_indices(512 * 512, 0) {
    bus = std::make_unique<TmsBus>();
    bus->context = this;
    bus->read = &ZarnUnit::bus_read;
    bus->write = &ZarnUnit::bus_write;
    install_pages();
    // The core keeps working through this bus pointer, so the bus is complete before the core is
    // made and must outlive it.
    cpu = std::make_unique<TmsCore>(bus.get(), 1, 2);
    cpu->on_xf0 = [](int) {};
    cpu->on_xf1 = [](int) {};
    video.set_memory({vram.data(), vram.size(), texture_ram.data(), texture_ram.size(),
                      palette_rgb.data(), palette_rgb.size(), ram.data(), ram.size()});
    video.gpu_add_quad = [this](const PolygonCommand& cmd) { gpu_polygon(cmd); };
    video.sky_repair = [this](const PolygonCommand& cmd) { repair_sky(cmd); };
    video.software_sky = [this](const PolygonCommand& cmd) {
        if (textures.export_enabled) export_sky_series(cmd);
    };
    connect_interp_view();
}

// The order matters: the twin's thread is stopped first, the sound worker is brought to rest
// before it is destroyed, and only then do the sound board it serves and the core go. The bus
// follows as a member.
ZarnUnit::~ZarnUnit() {
    tween_stop_twin();
    forget_scene_motions();
    if (sound_thread) sound_thread->sync();
    sound_thread.reset();
    sound_board.reset();
    cpu.reset();
}

void ZarnUnit::install_pages() {
    // A null entry sends the access to the callback, so every page starts as unpaged and the loops
    // below fill in the plain memories.
    for (std::uint32_t p = 0; p < TmsBus::kPageCount; ++p) {
        bus->read_page[p] = nullptr;
        bus->write_page[p] = nullptr;
    }
    for (std::uint32_t p = 0; p < kRamWords / TmsBus::kPageWords; ++p)
        bus->read_page[p] = bus->write_page[p] = ram.data() + p * TmsBus::kPageWords;
    // Page numbers are the address divided by 0x1000 words: page 0x400 is address 0x400000, page
    // 0x809 is 0x809000 and page 0xC00 is 0xC00000.
    for (std::uint32_t p = 0; p < kFastRamWords / TmsBus::kPageWords; ++p)
        bus->read_page[0x400 + p] = bus->write_page[0x400 + p] =
            fast_ram.data() + p * TmsBus::kPageWords;
    bus->read_page[0x809] = bus->write_page[0x809] = onchip_ram.data();
    // ROM is read-only: its writes reach the callback, which ignores them.
    for (std::uint32_t p = 0; p < kRomWords / TmsBus::kPageWords; ++p)
        bus->read_page[0xC00 + p] = rom.data() + p * TmsBus::kPageWords;
}

std::uint32_t ZarnUnit::bus_read(void* context, std::uint32_t address) {
    return static_cast<ZarnUnit*>(context)->read_unpaged(address);
}

void ZarnUnit::bus_write(void* context, std::uint32_t address, std::uint32_t value) {
    static_cast<ZarnUnit*>(context)->write_unpaged(address, value);
}

// The slice's budget in CPU cycles is slice_cycles * mult / 4, so mult 4 means one CPU cycle per
// board cycle. With slice_cycles 1000, mult 8 and 500 cycles left, 2000 - 500 = 1500 CPU cycles
// are done, which is 750 board cycles. An overrun (negative m_icount) counts as nothing left, so
// the result never passes the slice's end.
std::uint64_t ZarnUnit::current_cycle() const {
    std::int64_t mult = cpu_mult > 0 ? cpu_mult : 4;
    std::int64_t remaining = cpu->m_icount > 0 ? cpu->m_icount : 0;
    std::int64_t done = std::int64_t(slice_cycles) * mult / 4 - remaining;
    if (done < 0) done = 0;
    return cycle_count + std::uint64_t(done * 4 / mult);
}

// The mode word lies just before the state word, and mode 3 is taken as loading. An unknown
// version has state 0 and never counts as loading.
bool ZarnUnit::tundel_loading() const {
    std::uint32_t state = tundel_state_word();
    return state != 0 && ram_word(state - 1) == 3;
}

std::uint32_t ZarnUnit::read_unpaged(std::uint32_t address) {
    // Unsigned subtraction wraps for addresses below the base, so one comparison checks both ends
    // of the range; the other range tests here and in write_unpaged rely on the same thing.
    if (address - kVramBase < kVramWords) {
        ++vram_read_count;
        return vram[address - kVramBase];
    }
    if (address - kTextureBase < kTextureWords) {
        // One bus word holds two texels, low byte first: address 0xA00003 reads bytes 6 and 7. The
        // upper 16 bits read as 0.
        std::size_t at = std::size_t(address - kTextureBase) * 2;
        return std::uint32_t(texture_ram[at]) | (std::uint32_t(texture_ram[at + 1]) << 8);
    }
    if (address - kCmosBase < kCmosWords) {
        std::uint32_t i = address - kCmosBase;
        return i < nvram.size() ? nvram[i] : 0;
    }
    if (address - kPaletteBase < kPaletteWords) return palette[address - kPaletteBase];
    if (address - kPeripheralBase < kPeripheralWords) {
        std::uint32_t k = address - kPeripheralBase;
        // The counters are not stepped but worked out on each read from the cycles since the
        // timer's start. Bit 4 picks the timer: 0x24 gives 0, 0x34 gives 1. At 25 million board
        // cycles a second, 25000 cycles at a rate of 10 MHz read as 10000.
        if (k == 0x24 || k == 0x34) {
            int t = (k >> 4) & 1;
            double elapsed = double(current_cycle() - timer_start[t]);
            return static_cast<std::uint32_t>(
                static_cast<std::int64_t>(elapsed / 2.5e7 * timer_rate));
        }
        return peripheral_regs[k];
    }
    // The range starts at the upper half but the index counts from the block's base, so 0x809800
    // is element 0x800.
    if (address - kOnchipUpper < 0x800) return onchip_ram[address - kOnchipBase];
    // A second run replays the routine only: reading a device would take its data (a link
    // byte, a clock reply, a converter's interrupt) or wait on a board clock that stands still.
    if (second_run_active && address != kTriggerPort) return 0;
    return io_read(address);
}

void ZarnUnit::write_unpaged(std::uint32_t address, std::uint32_t value) {
    // A second run may only queue polygons: its other unpaged writes are dropped before they can
    // touch a memory, a counter or a device. Writes to paged RAM do not pass here and are not
    // stopped by this test.
    if (second_run_active && address != kPolygonPort) return;
    if (address == kPolygonPort) {
        video.queue_write(value);
        return;
    }
    if (address - kVramBase < kVramWords) {
        std::uint32_t i = address - kVramBase;
        ++vram_write_count;
        vram[i] = static_cast<std::uint16_t>(value);
        if (backend) {
            ++vram_writes[(i >> 18) & 1];
            // Waiting quads go out before the overlay copy changes, which keeps the drawing order
            // between polygons and directly written pixels.
            if (quads_waiting()) flush_quads();
            overlay_vram[i] = static_cast<std::uint16_t>(value | 0x8000);
            // A page is 512 x 512 = 0x40000 words, so bit 18 is the page and the nine bits from
            // bit 9 are the row: 0x940400 is page 1, row 2.
            int page = (address >> 18) & 1;
            widen(dirty_vram_min[page], dirty_vram_max[page], (address >> 9) & 0x1FF);
        }
        return;
    }
    if (address - kTextureBase < kTextureWords) {
        std::uint32_t i = address - kTextureBase;
        std::uint32_t offset = 2 * i;
        ++texture_write_count;
        // While the second game loads, the first write to a word goes through and later ones to
        // the same word wait until loading is over. If A, B and C are written to one word, texture
        // RAM shows A during loading and C afterwards.
        if (is_tundel) {
            bool loading = tundel_loading();
            if (loading && !deferring) {
                written_marks.assign(kTextureWords, 0);
                deferring = 1;
            } else if (!loading && deferring) {
                deferring = 0;
                // The end of loading is noticed here at the next texture write. The queue is
                // applied before that write is stored, so the newer value wins when both hit the
                // same word.
                apply_deferred_texture_writes();
            }
            if (loading) {
                if (written_marks[i]) {
                    // A queued write leaves texture RAM, the dirty rows and the generation alone;
                    // apply_deferred_texture_writes updates them later.
                    deferred_texture_writes.push_back({offset, static_cast<std::uint16_t>(value)});
                    return;
                }
                written_marks[i] = 1;
            }
        }
        if (backend) {
            if (quads_waiting()) flush_quads();
            // The dirty range counts rows of 256 texels. The offset is even, so both texels of a
            // word lie in the same row.
            widen(dirty_texture_min, dirty_texture_max, std::int32_t(offset >> 8));
        }
        // The lowest bit is masked off because a write covers two texels: watching 0x1235 matches
        // offset 0x1234. A negative watch turns the log off.
        if (texel_watch >= 0 && offset == (std::uint32_t(texel_watch) & ~1u)) {
            const TmsRegister* r = cpu->m_r;
            std::fprintf(stderr,
                         "TEX f%llu texel %06X <- %04X by the instruction at %06X  AR0-7 %06X %06X "
                         "%06X %06X %06X %06X %06X %06X  R0-3 %08X %08X %08X %08X\n",
                         static_cast<unsigned long long>(frame_count), offset, value & 0xFFFF,
                         cpu->m_pc, r[8].mantissa, r[9].mantissa, r[10].mantissa, r[11].mantissa,
                         r[12].mantissa, r[13].mantissa, r[14].mantissa, r[15].mantissa,
                         r[0].mantissa, r[1].mantissa, r[2].mantissa, r[3].mantissa);
        }
        texture_ram[offset] = static_cast<std::uint8_t>(value);
        texture_ram[offset + 1] = static_cast<std::uint8_t>(value >> 8);
        // Cached texel analyses are current only for the generation they were made in, so every
        // change of texture RAM must raise it.
        ++texture_generation;
        return;
    }
    if (address - kCmosBase < kCmosWords) {
        std::uint32_t i = address - kCmosBase;
        // A protected CMOS drops the write silently.
        if (!cmos_protected && i < nvram.size()) nvram[i] = value;
        return;
    }
    if (address - kPaletteBase < kPaletteWords) {
        std::uint32_t j = address - kPaletteBase;
        ++palette_write_count;
        if (backend) {
            if (quads_waiting()) flush_quads();
            widen(dirty_palette_min, dirty_palette_max, std::int32_t(j));
        }
        palette[j] = value;
        // Both forms must change together: the game reads back the raw word, the video draws from
        // the expanded colour.
        palette_rgb[j] = expand_colour(value);
        return;
    }
    if (address - kPeripheralBase < kPeripheralWords) {
        std::uint32_t k = address - kPeripheralBase;
        peripheral_regs[k] = value;
        if (k == 0x20 || k == 0x30) {
            // One rate serves both timers: the last control write of either decides it.
            if (value & 0x40) timer_start[(k >> 4) & 1] = current_cycle();
            // Only the start cycle is stored, not a count, so a change of rate also rescales the
            // time a running timer has already counted.
            timer_rate = (value & 0x200) ? 25000000.0 : 10000000.0;
        }
        return;
    }
    if (address - kOnchipUpper < 0x800) {
        onchip_ram[address - kOnchipBase] = value;
        return;
    }
    io_write(address, value);
}

// Replays the queue in the order written, so the last write to a word stays. Quads waiting were
// built against the old texels and are flushed first; one generation step covers the whole batch,
// and an empty queue causes none.
void ZarnUnit::apply_deferred_texture_writes() {
    if (deferred_texture_writes.empty()) return;
    if (backend && quads_waiting()) flush_quads();
    for (const DeferredTextureWrite& w : deferred_texture_writes) {
        texture_ram[w.offset] = static_cast<std::uint8_t>(w.value);
        texture_ram[w.offset + 1] = static_cast<std::uint8_t>(w.value >> 8);
        widen(dirty_texture_min, dirty_texture_max, std::int32_t(w.offset >> 8));
    }
    deferred_texture_writes.clear();
    ++texture_generation;
}

// --- Word access and probes ---

std::uint32_t ZarnUnit::read_word(std::uint32_t address) const {
    if (address - kOnchipBase < 0x1000) return onchip_ram[address - kOnchipBase];
    if (address < ram.size()) return ram[address];
    if (address >= 0x400000 && address - 0x400000 < fast_ram.size())
        return fast_ram[address - 0x400000];
    // This value marks an address outside the three memories; a caller cannot tell it from a
    // stored word of the same value. ram_word gives 0 instead.
    return 0xDEADBEEF;
}

std::uint32_t ZarnUnit::peek(std::uint32_t address) const {
    if (address >= 0xC00000 && address - 0xC00000 < rom.size()) return rom[address - 0xC00000];
    return read_word(address);
}

// Changes main and fast RAM only; any other address, on-chip RAM and ROM included, is ignored.
void ZarnUnit::write_word(std::uint32_t address, std::uint32_t value) {
    if (address < ram.size())
        ram[address] = value;
    else if (address >= 0x400000 && address - 0x400000 < fast_ram.size())
        fast_ram[address - 0x400000] = value;
}

std::uint32_t ZarnUnit::ram_word(std::uint32_t address) const {
    return address < ram.size() ? ram[address] : 0;
}

// Gives the RAM index of the state flags, with the mode word at the index before. 0 means that the
// version is not known, so callers test for it before they subtract 1.
std::uint32_t ZarnUnit::tundel_state_word() const {
    if (version == "tundel-2.5") return 60381;
    if (version == "tundel-2.4") return 60387;
    if (version == "tundel-2.3") return 60385;
    if (version == "tundel-2.0") return 60349;
    if (version == "tundel-1.9") return 60346;
    if (version == "tundel-1.7") return 60318;
    if (version == "tundel-1.3") return 60938;
    return 0;
}

std::int32_t ZarnUnit::krayle_game_mode() const {
    return version == "krayle-1.63" ? static_cast<std::int32_t>(ram_word(114908)) : -1;
}

bool ZarnUnit::krayle_in_attract() const {
    if (version != "krayle-1.63") return false;
    std::int32_t m = krayle_game_mode();
    // Mode 1 counts as attract here and also as in race in krayle_in_race, so both can be true at
    // once.
    return m == 0 || m == 1 || m == 6 || m == 7;
}

bool ZarnUnit::krayle_race_running() const {
    if (version != "krayle-1.63") return false;
    std::int32_t m = krayle_game_mode();
    // The mode alone is not enough: the word at 114204 must also hold 16.
    return (m == 3 || m == 4) && ram_word(114204) == 16;
}

bool ZarnUnit::krayle_in_race() const {
    if (version != "krayle-1.63") return false;
    return krayle_game_mode() == 1 || krayle_race_running();
}

bool ZarnUnit::in_attract() const {
    if (is_krayle) return krayle_in_attract();
    if (is_tundel) {
        std::uint32_t s = tundel_state_word();
        // Bit 0x40 is ignored: flags 0 and 0x40 both mean attract, 0x42 does not.
        return s != 0 && (ram_word(s) & ~0x40u) == 0;
    }
    return mode_nibble() == 2;
}

bool ZarnUnit::in_race() const {
    if (is_krayle) return krayle_in_race();
    if (is_tundel) {
        std::uint32_t s = tundel_state_word();
        if (s == 0) return false;
        std::uint32_t mode = ram_word(s - 1), flags = ram_word(s);
        if (mode == 4 && (flags & 0xC)) return true;
        // Mode 5 counts while the sky was noted within the last 4 frames: at frame 100, a
        // sky_frame of 96 passes and 95 does not.
        if (mode == 5 && (flags & 0x2) && frame_count - video.sky_frame <= 4) return true;
        return mode == 2 && (flags & 0x2);
    }
    std::uint32_t word = ram_word(51445), mode = word & 0xF;
    // Mode 5 counts until map_full_seen is set and mode 2 needs bit 0x200, while race_object_seen
    // is enough in any mode.
    return mode == 4 || (mode == 5 && !map_full_seen) || (mode == 2 && (word & 0x200)) ||
           race_object_seen;
}

// Not simply a stricter in_race: mode 2 never counts, but the second game's mode 5 needs no recent
// sky, and the first game's modes 5 and 7 pass whatever the seen flags say.
bool ZarnUnit::race_running() const {
    if (is_krayle) return krayle_race_running();
    if (is_tundel) {
        std::uint32_t s = tundel_state_word();
        if (s == 0) return false;
        std::uint32_t mode = ram_word(s - 1), flags = ram_word(s);
        return (mode == 4 && (flags & 0xC)) || (mode == 5 && (flags & 0x2));
    }
    std::uint32_t mode = mode_nibble();
    return mode == 4 || mode == 5 || mode == 7;
}
