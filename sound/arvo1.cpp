/*
 * Steps the sound board through time: run() lets the core execute up to the next timer expiry or
 * output chunk, adds the cycles used to counter, then handles whatever has come due. While the
 * core executes, it calls back into the board for memory accesses, serial writes and the
 * timer-enable bit, and those paths take the time from now() because counter stands still until
 * the slice ends. Control register writes set the timer and can stop the output; a serial transmit
 * write starts it. Program memory and the ROM window are reached through page pointers, which must
 * follow each bank change.
 */
#include "sound/arvo1.h"

#include <algorithm>
#include <cassert>
#include <climits>

namespace {

// Control registers by their offset from 0x3FE0.
constexpr std::uint32_t kRegInputFlags = 0x05;
constexpr std::uint32_t kRegFlagDirection = 0x06;
constexpr std::uint32_t kRegAutobuffer = 0x0F;
constexpr std::uint32_t kRegClockDivider = 0x11;
constexpr std::uint32_t kRegSportControl = 0x12;
constexpr std::uint32_t kRegTimerScale = 0x1B;
constexpr std::uint32_t kRegTimerCount = 0x1C;
constexpr std::uint32_t kRegTimerPeriod = 0x1D;
constexpr std::uint32_t kRegSystemControl = 0x1F;

constexpr std::uint16_t kSystemBootForce = 0x0200;
constexpr std::uint16_t kSystemSport1 = 0x0800;
constexpr std::uint16_t kAutobufferTransmit = 0x0002;
constexpr std::uint16_t kSportInternalClock = 0x4000;

// The timer handler the sound programs ship with; with it in place the timer's interrupts change
// nothing, so the timer is not run at all.
constexpr std::uint32_t kStandardTimerHandler[5] = {0x0C0030, 0x804828, 0x904828, 0x0C0020,
                                                    0x0A001F};

std::uint32_t pm_unmapped_read(void*, std::uint32_t) {
    return 0;
}
void pm_unmapped_write(void*, std::uint32_t, std::uint32_t) {}

}  // namespace

std::uint32_t arvo_read_data(void* context, std::uint32_t address) {
    // read_data makes the same test again; doing it here spares the common case the second call.
    auto* board = static_cast<Arvo1*>(context);
    // External RAM is what the programs read most through here.
    if ((address & 0x3FFF) < 0x2000) return board->external_read(address);
    return board->read_data(address);
}

void arvo_write_data(void* context, std::uint32_t address, std::uint32_t value) {
    static_cast<Arvo1*>(context)->write_data(address, std::uint16_t(value));
}

Arvo1::Arvo1(const std::uint16_t* rom_words, std::size_t word_count)
    : rom(rom_words), rom_words(word_count), rom_banks(word_count / kBankWords) {
    assert(rom_banks >= 1 && "the sound ROM holds at least one whole bank");

    bus = std::make_unique<AdspBus>();
    // The bus and the core's callbacks keep this object's address, so the board must stay where it
    // was built; copying is deleted for that reason too.
    bus->context = this;
    bus->pm_read = pm_unmapped_read;
    bus->pm_write = pm_unmapped_write;
    bus->dm_read = arvo_read_data;
    bus->dm_write = arvo_write_data;
    constexpr std::uint32_t page = AdspBus::kPageWords;
    for (std::uint32_t p = 0; p < 4; ++p) bus->pm_pages[p] = program_ram.data() + p * page;
    // The external RAM shows three times in program memory, 0x0800-0x1FFF.
    for (std::uint32_t copy = 0; copy < 3; ++copy)
        for (std::uint32_t p = 0; p < 8; ++p)
            bus->pm_pages[8 + 8 * copy + p] = external_ram.data() + p * page;
    // Pages are 256 words, so page 56 starts at 56 * 256 = 0x3800.
    for (std::uint32_t p = 0; p < 2; ++p)
        bus->dm_read_pages[56 + p] = bus->dm_write_pages[56 + p] = data_ram.data() + p * page;

    core = std::make_unique<AdspCore>(bus.get(), 3);
    core->on_sport_tx = [this](int port, std::uint32_t value) { sport_tx(port, value); };
    core->on_timer_enable = [this](int on) { timer_enable_handler(on); };
    map_rom_bank();
}

void Arvo1::map_rom_bank() {
    // A bank number past the ROM's end wraps: with 3 banks, bank 5 shows bank 2, words 8192 to
    // 12287.
    const std::size_t base = std::size_t(bank % rom_banks) * kBankWords;
    // Read only: the write pages of the window stay empty, so writes reach write_data.
    auto* window = const_cast<std::uint16_t*>(rom + base);
    for (std::uint32_t i = 0; i < 16; ++i)
        bus->dm_read_pages[32 + i] = window + i * AdspBus::kPageWords;
}

void Arvo1::boot() {
    // Whole banks as the window shows them, so the page never reaches past the ROM's end.
    const std::uint16_t* from = rom + std::size_t(bank % rom_banks) * kBankWords;
    std::array<std::uint8_t, kBankWords> page;
    for (std::size_t i = 0; i < kBankWords; ++i) page[i] = std::uint8_t(from[i]);
    core->load_boot_page(page.data(), program_ram.data());
}

void Arvo1::set_reset_line(int state) {
    if (state != 0) {
        in_reset = 0;
        return;
    }
    // The bank is cleared first because boot() copies from whichever bank is selected. counter and
    // carry are kept, so time does not run backwards over a reset.
    bank = 0;
    map_rom_bank();
    out_modify = out_length = 0;
    out_index = 0;
    control.fill(0);
    for (int line = 0; line < 3; ++line) core->set_irq_line(line, 0);
    latch_flags |= kCommandTaken | kOutputLatchEmpty;
    boot();
    // This is the one place that clears timer_ignored; once timer_start() has set it, it holds
    // until the next reset.
    timer_enabled = timer_ignored = 0;
    timer_armed = 0;
    output_running = 0;
    timer_scale = 1;
    if (output_notified) {
        output_notified = 0;
        if (on_output_active) on_output_active(false);
    }
    core->reset();
    in_reset = 1;
}

// Callbacks inside a slice need the cycle reached so far: with a slice of 100 and 30 cycles left
// this is counter + 70. A core that has overrun its slice counts as being at the slice's end.
std::uint64_t Arvo1::now() const {
    if (slice_length <= 0) return counter;
    return counter + std::uint64_t(slice_length - std::max(core->m_icount, 0));
}

void Arvo1::pulse(int line) {
    core->set_irq_line(line, 1);
    core->set_irq_line(line, 0);
}

void Arvo1::run(double cycles) {
    if (in_reset) return;
    // Carries the fraction to the next call: 10.6 cycles with 0.7 carried run 11 and leave 0.3.
    const double x = std::max(cycles, 0.0) + carry;
    const auto whole = static_cast<std::uint64_t>(x);
    carry = x - double(whole);
    const std::uint64_t target = counter + whole;
    while (counter < target) {
        std::uint64_t end = target;
        // The slice ends at the nearest event, so that its interrupt is raised close to the cycle
        // it is due.
        if (timer_armed && next_expiry > 0 && std::uint64_t(next_expiry) < target)
            end = std::uint64_t(next_expiry);
        if (output_running) end = std::min(end, static_cast<std::uint64_t>(next_chunk_time));
        // An event already overdue gives an end at or before counter; a slice of one cycle then
        // still moves time forward.
        const std::uint64_t slice =
            end > counter ? std::min<std::uint64_t>(end - counter, INT_MAX) : 1;
        slice_length = std::int32_t(slice);
        const int used = core->execute(slice_length);
        slice_length = 0;
        // Counting at least one cycle keeps the loop going when the core reports none used.
        counter += std::uint64_t(std::max(used, 1));
        if (timer_armed && std::int64_t(counter) >= next_expiry) timer_expiry();
        if (output_running) output_chunks();
    }
}

void Arvo1::timer_expiry() {
    ++timer_expiries;
    // Each expiry is computed from the start cycle, not from the previous expiry, so lateness does
    // not add up. With count 9, period 99 and scale 1 the first comes after 10 cycles and the next
    // after 110.
    const std::uint64_t ticks =
        (std::uint64_t(timer_period) + 1) * timer_expiries + timer_count_value + 1;
    const auto next = std::int64_t(timer_start_cycle + std::uint64_t(timer_scale) * ticks);
    // At scale 1 and a period of 10 or less, expiries would be at most 11 cycles apart and cut the
    // slices to pieces. The pulse below is then the last until timer_start() arms the timer again.
    if (timer_ignored || (timer_period <= 10 && timer_scale <= 1))
        timer_armed = 0;
    else
        next_expiry = std::max(next, std::int64_t(counter) + 1);
    pulse(kLineTimer);
}

// Reading through read_data instead would take a waiting command if the buffer reached
// 0x3400-0x37FF.
std::int16_t Arvo1::chunk_word(std::uint32_t address) const {
    const std::uint32_t a = address & 0x3FFF;
    return a < 0x2000 ? std::int16_t(external_read(a)) : 0;
}

void Arvo1::set_index(std::int32_t n, std::uint32_t value) {
    AdspDagRegs& r = core->m_i;
    // The base is derived from the index, so both must change together: with a base mask of
    // 0x3F80, index 0x0123 has base 0x0100.
    r.i[n] = value & 0x3FFF;
    r.base[n] = r.base_mask[n] & r.i[n];
}

// Delivers the chunks that are due, each half of the circular buffer, and writes the advanced
// index back to the core. If more than kChunksPerSlice are due, the rest wait for the next slice.
void Arvo1::output_chunks() {
    for (int made = 0;
         output_running && double(counter) >= next_chunk_time && made < kChunksPerSlice; ++made) {
        next_chunk_time += chunk_period;
        const std::int32_t n = out_index;
        std::int64_t a = core->m_i.i[n];
        // A buffer of 256 words read with step 2 gives 64 samples, and the index moves on by 128
        // words.
        const std::int32_t k = out_length / (2 * (out_modify != 0 ? out_modify : 1));
        const std::int32_t count = std::min(k, kChunkSamples);
        for (std::int32_t j = 0; j < count; ++j) {
            chunk[std::size_t(j)] = chunk_word(std::uint32_t(a));
            a += out_modify;
        }
        if (count > 0 && on_samples) on_samples(chunk.data(), count, sample_rate);
        const std::int64_t base = core->m_i.base[n];
        // The transmit interrupt comes when the index reaches the buffer's end, not after each
        // chunk; from the base that is every second one.
        if (a >= base + out_length) {
            pulse(kLineTransmit);
            a = base;
        }
        set_index(n, std::uint32_t(a));
    }
}

void Arvo1::write_command(std::uint8_t value) {
    if (in_reset) return;
    ++commands_written;
    // A command still waiting is overwritten by the new one and counted as an overrun. The
    // interrupt line stays raised until read_data hands the latch over.
    if (!command_taken()) ++command_overruns;
    core->set_irq_line(kLineCommand, 1);
    command_latch = value;
    latch_flags &= std::uint16_t(~kCommandTaken);
}

std::uint16_t Arvo1::read_data(std::uint32_t address) {
    const std::uint32_t a = address & 0x3FFF;
    if (a < 0x2000) return external_read(a);
    if (a >= 0x3400 && a <= 0x37FF) {
        ++commands_read;
        latch_flags |= kCommandTaken;
        core->set_irq_line(kLineCommand, 0);
        return command_latch;
    }
    if (a < 0x3FE0) return 0;
    const std::uint32_t r = a - 0x3FE0;
    switch (r) {
        case 0:
            return 0xFFFF;
        case kRegInputFlags: {
            // Input flags that are not outputs alternate between successive reads.
            const std::uint16_t t = flag_toggle;
            // Bits 1 and 2 flip on each read. With only bit 1 set as an output, bit 1 comes from
            // the register while bit 2 alternates between 0 and 4.
            flag_toggle ^= 6;
            const std::uint16_t outputs = control[kRegFlagDirection];
            return std::uint16_t((control[kRegInputFlags] & outputs) | (t & ~outputs));
        }
        case kRegTimerCount:
            // The stored count is stale between accesses, so it is computed from the elapsed
            // cycles before it is returned.
            timer_count(false);
            return control[kRegTimerCount];
        default:
            return control[r];
    }
}

void Arvo1::write_data(std::uint32_t address, std::uint16_t value) {
    const std::uint32_t a = address & 0x3FFF;
    if (a < 0x2000) {
        // Data memory reaches the upper 16 of the 24 bits and the low byte must survive: writing
        // 0xABCD over 0x123456 gives 0xABCD56.
        std::uint32_t& word = external_ram[a & 0x7FF];
        word = (word & 0xFF) | (std::uint32_t(value) << 8);
        return;
    }
    if (a < 0x3000) return;  // the ROM window
    if (a < 0x3400) {
        bank = value & 0x7FF;
        map_rom_bank();
        return;
    }
    if (a < 0x3800) {
        output_latch = value >> 8;
        latch_flags &= std::uint16_t(~kOutputLatchEmpty);
        return;
    }
    if (a < 0x3FE0) return;
    const std::uint32_t r = a - 0x3FE0;
    control[r] = value;
    switch (r) {
        case kRegAutobuffer:
            if (!(value & kAutobufferTransmit)) stop_output();
            break;
        case kRegTimerScale:
            // Adding one keeps the scale within 1 to 256, so timer_count() can divide by it.
            retime(&timer_scale, (value & 0xFFu) + 1);
            break;
        case kRegTimerCount:
            timer_count_value = value;
            timer_start();
            break;
        case kRegTimerPeriod:
            retime(&timer_period, value);
            break;
        case kRegSystemControl:
            if (value & kSystemBootForce) {
                // Unlike the reset line, this boots from the bank the program has selected. The
                // register is cleared afterwards, so the boot bit does not read back as set.
                core->reset();
                boot();
                control[r] = 0;
            }
            if (!(value & kSystemSport1)) stop_output();
            break;
        default:
            break;
    }
}

void Arvo1::retime(std::uint32_t* setting, std::uint32_t value) {
    if (value == *setting) return;
    // The count must be worked out under the old setting, before the new value is stored, or the
    // time already elapsed would be measured in the wrong ticks.
    timer_count(true);
    *setting = value;
    timer_start();
}

void Arvo1::stop_output() {
    if (output_notified) {
        output_notified = 0;
        if (on_output_active) on_output_active(false);
    }
    output_running = 0;
}

void Arvo1::sport_tx(int port, std::uint32_t) {
    if (port != 1) return;
    const std::uint16_t autobuffer = control[kRegAutobuffer];
    if (!(control[kRegSystemControl] & kSystemSport1) || !(autobuffer & kAutobufferTransmit)) {
        stop_output();
        return;
    }
    const std::int32_t n = (autobuffer >> 9) & 7;
    // Index registers 4-7 pair with modify registers 4-7, so the index's bit 2 is carried over:
    // 0x0A82 selects index 5 and modify 5.
    const std::int32_t m = ((autobuffer >> 7) & 3) | (n & 4);
    out_index = n;
    out_modify = core->m_i.m[m];
    out_length = std::int32_t(core->m_i.l[n]);
    set_index(n, core->m_i.i[n] & 0xFFF0);
    out_base = std::int32_t(core->m_i.base[n]);
    // A divider of 19 gives 20 * 2 * 1e-7 * 16 = 64 microseconds a sample, or 15625 Hz; without
    // the internal clock the rate is 31250 Hz.
    const double period = (control[kRegSportControl] & kSportInternalClock)
                              ? (control[kRegClockDivider] + 1) * 2 * 1e-7 * 16
                              : 3.2e-5;
    sample_rate = 1 / period;
    if (!output_notified) {
        output_notified = 1;
        if (on_output_active) on_output_active(true);
    }
    if (out_modify == 0) return;
    // Each chunk is half the buffer: L / (2 M) samples, every M-th word.
    chunk_period = out_length * period / (out_modify * 2) * 1e7;
    next_chunk_time = double(now()) + chunk_period;
    // A zero length or a negative step gives no positive period, and the output stays off.
    output_running = chunk_period > 0;
}

void Arvo1::timer_start() {
    if (!timer_enabled) return;
    timer_expiries = 0;
    timer_start_cycle = now();
    bool standard = true;
    for (int i = 0; i < 5; ++i) standard &= program_ram[0x18 + i] == kStandardTimerHandler[i];
    // An ignored timer is not armed, yet its start cycle is set, so reads of the count register
    // still show it running.
    if (timer_ignored || standard) {
        timer_ignored = 1;
        timer_armed = 0;
        return;
    }
    timer_armed = 1;
    next_expiry = std::int64_t(timer_start_cycle +
                               std::uint64_t(timer_scale) * (std::uint64_t(timer_count_value) + 1));
}

void Arvo1::timer_count(bool restart) {
    if (!timer_enabled) return;
    // The count runs down to 0 and then reloads from the period. With count 5 and period 9, tick 5
    // shows 0, tick 6 shows 9 and tick 8 shows 7.
    const std::uint64_t ticks = (now() - timer_start_cycle) / timer_scale;
    const std::uint64_t first = std::uint64_t(timer_count_value) + 1;
    std::uint64_t current;
    if (ticks < first)
        current = timer_count_value - ticks;
    else
        current = timer_period - (ticks - first) % (std::uint64_t(timer_period) + 1);
    control[kRegTimerCount] = std::uint16_t(current);
    if (restart) timer_count_value = std::uint32_t(current);
}

void Arvo1::timer_enable_handler(int on) {
    if (on) {
        timer_enabled = 1;
        timer_start();
        return;
    }
    // This must come before timer_enabled is cleared, since timer_count() does nothing for a
    // disabled timer; the saved count is where the next enable resumes.
    timer_count(true);
    timer_enabled = 0;
    timer_armed = 0;
}
