// The board's I/O devices at 0x980000-0x9A0000: video timing and page control, the polygon
// engine's trigger, cabinet inputs, the ADC, the control register, the wheel board, the CMOS
// protection, the clock chip, the link port and the sound command latch.

#include "board/zarn_unit.h"
#include "cpu/tms/tms_core.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

// Reply texts of the wheel board's serial channel.
constexpr const char* kReplyReady = ":";

// The length bounds the search, so the command buffer needs no terminator, and characters around
// the query do not matter.
bool contains(const char* text, std::size_t len, const char* what) {
    return std::string_view(text, len).find(what) != std::string_view::npos;
}

// Valid for 0 to 99: 59 becomes 0x59.
std::uint8_t bcd(int v) {
    return static_cast<std::uint8_t>(((v / 10) << 4) | (v % 10));
}

}  // namespace

// Some reads have effects and must not be repeated or used for inspection: 0x980083 triggers the
// polygon engine, 0x991030 counts down the clock chip's ready reads, and 0x993000 acknowledges the
// ADC interrupt.
std::uint32_t ZarnUnit::io_read(std::uint32_t address) {
    switch (address) {
        case 0x980000:
            return 0;
        case 0x980020:
            return static_cast<std::uint32_t>(scanline);
        case 0x980040:
            return page_control;
        case 0x980082: {
            // The second game waits while its modelled drawing time runs.
            if (!is_tundel || current_cycle() >= video.draw_busy_until()) return 0;
            const std::uint32_t s = tundel_state_word();
            // The busy value 3 is returned only when the word before the state word is 4 and bits
            // 2 and 3 of the state word are clear.
            if (s == 0 || ram_word(s - 1) != 4 || (ram_word(s) & 0xC)) return 0;
            return 3;
        }
        case 0x980083:
            return process_polygon();
        case 0x990000:
            return 4;
        case 0x991030: {
            if (!is_tundel && !is_krayle) return inputs.buttons;
            std::uint32_t v = inputs.buttons & 0x7FFF;
            // Bits 8 to 11 of the clock reply count the reads that still show ready in bit 15.
            // clock_command sets the count to 4, so the bit is seen four times and then drops.
            std::uint32_t ready = (clock.reply >> 8) & 0xF;
            if (ready) {
                v |= 0x8000;
                clock.reply =
                    static_cast<std::uint16_t>((clock.reply & 0xF0FF) | ((ready - 1) << 8));
            }
            // The multiplication repeats the 16-bit value in both halves of the word: 0x8001
            // becomes 0x80018001.
            return v * 0x10001;
        }
        case 0x991060: {
            static constexpr std::uint32_t kGear[5] = {0, 0x2000, 0x1000, 0x800, 0x400};
            int g = std::clamp(inputs.gear, 0, 4);
            // The gear lines are active low: all four are set first and the XOR clears the chosen
            // one. Gear 2 gives 0x2C00 in those bits, and gear 0 leaves all of them set.
            return (kGear[g] ^ (std::uint32_t(inputs.switches) | 0x3C00)) * 0x10001;
        }
        case 0x992000:
            return std::uint32_t(inputs.dip) * 0x10001;
        case 0x993000:
            return adc_read();
        case 0x995000:
            return std::uint32_t(wheel_reply) << 8;
        case 0x996000:
            if (!is_tundel && !is_krayle) return 0;
            // The reply byte is visible only while the ready count lasts. After that, 0xFF says
            // that output bytes are still waiting, and 0 that there are none.
            if ((clock.reply >> 8) & 0xF) return std::uint32_t(clock.reply & 0xFF) << 16;
            if (clock.out_pos < clock.out_len) return 0xFFu << 16;
            return 0;
        case 0x997000:
            return comm.role() ? comm.data_r() : 0;
        default:
            return 0;
    }
}

void ZarnUnit::io_write(std::uint32_t address, std::uint32_t value) {
    // The subtraction is unsigned, so lower addresses wrap to large values and one comparison
    // checks both ends of 0x980020 to 0x98002B.
    if (address - 0x980020 < 12) {
        crtc_write(address - 0x980020, value);
        return;
    }
    switch (address) {
        case 0x980040:
            write_page_control(value);
            break;
        case 0x993000:
            adc_start(value);
            break;
        case 0x994000: {
            control = static_cast<std::uint16_t>(value);
            // The sound reset line is bit 11 in the second and third game, but bit 1 in the first.
            std::int32_t line = (is_tundel || is_krayle) ? (value >> 11) & 1 : (value >> 1) & 1;
            if (sound_reset) sound_reset(line);
            break;
        }
        case 0x995000:
            wheel_board_write(value);
            break;
        case 0x995020:
            // Writing is unlocked only when bits 10 and 11 are both set; 0x400 alone leaves the
            // CMOS protected.
            cmos_protected = (value & 0xC00) != 0xC00;
            break;
        case 0x996000:
            if (is_tundel || is_krayle) clock_command(static_cast<std::uint8_t>(value >> 16));
            break;
        case 0x997000:
            link_data = static_cast<std::uint16_t>(value >> 16);
            if (comm.role()) comm.data_w(value);
            break;
        case 0x997001:
            link_control = static_cast<std::uint8_t>((value >> 24) & 0xE0);
            if (comm.role()) comm.flags_w(value);
            break;
        case 0x9A0000:
            if (sound_command) sound_command(static_cast<std::uint8_t>(value & 0xFF));
            break;
        default:
            break;
    }
}

void ZarnUnit::crtc_write(std::uint32_t r, std::uint32_t value) {
    std::uint16_t v = static_cast<std::uint16_t>(value);
    std::uint16_t old = crtc[r];
    crtc[r] = v;
    // Follows each write to register 0, even one that repeats the old value, so it must stay ahead
    // of the early return.
    if (r == 0) irq_line = std::int32_t(value & 0x1FF) + 1;
    // Both totals must be nonzero before going on, since they are the divisors below. The register
    // itself is already stored, so the sizes follow once the second total arrives.
    if (v == old || crtc[6] == 0 || crtc[11] == 0) return;
    // Keeps the result non-negative where the C++ remainder would not be, as when the visible span
    // wraps past the total: 5 - 134 with a total of 640 gives 511, so a width of 512.
    auto mod = [](std::int32_t a, std::int32_t m) { return ((a % m) + m) % m; };
    htotal = crtc[6];
    vtotal = crtc[11];
    visible_width = std::min(mod(std::int32_t(crtc[2]) - crtc[5], crtc[6]) + 1, 512);
    visible_height = std::min(mod(std::int32_t(crtc[7]) - crtc[10], crtc[11]) + 1, 512);
    frame_rate = 16666666.5 / (double(crtc[11]) * double(crtc[6]));
}

void ZarnUnit::write_page_control(std::uint32_t v) {
    const std::uint16_t old = page_control;
    const std::uint16_t now = static_cast<std::uint16_t>(v);
    if (page_control_log && now != old)
        std::fprintf(page_control_log, "PCW %llu %d %X %X\n",
                     static_cast<unsigned long long>(frame_count), scanline, old, now);
    // Only changes of bit 0, the displayed page, or bit 2 matter here. Queued quads are flushed
    // before a picture is ended or begun, so that they go with the one they were drawn for.
    if (backend && pictures.options.interpolate && ((old ^ now) & 0x5)) {
        flush_quads();
        if ((old ^ now) & 1) interp_end_picture(now & 1);
        // A new picture begins only when bit 2 changes to a page other than the one now displayed.
        if (((old ^ now) & 4) && ((now >> 2) & 1) != (now & 1))
            interp_begin_picture((now >> 2) & 1);
    }
    if ((old ^ now) & 1) {
        ++flip_count;
        if (stats_enabled) write_picture_stats();
        if (!backend) {
            // The rows scanned out before the flip show the page displayed until now.
            copy_rows(first_uncopied_row, scanline - 1, old & 1);
            first_uncopied_row = std::min(visible_height, scanline);
        }
    }
    // Stored last, so the calls above still run with the old word in page_control.
    page_control = now;
}

// Hands the video side a snapshot of the machine at the moment of the read, with the clip held to
// 0 to 512 in both directions. What the trigger returns is the value the CPU reads.
std::uint32_t ZarnUnit::process_polygon() {
    TriggerState state;
    state.pc = cpu->m_pc;
    state.page_control = page_control;
    state.clip = {std::clamp(visible_width, 0, 512), std::clamp(visible_height, 0, 512)};
    state.current_cycle = current_cycle();
    state.frame_count = frame_count;
    state.gpu_path = backend != nullptr || is_twin;
    state.second_run_active = second_run_active != 0;
    return video.trigger(state);
}

// --- ADC ---

void ZarnUnit::adc_start(std::uint32_t value) {
    // Bit 5 of the control register blocks new conversions; a pending result is then left as it
    // is.
    if (control & 0x20) return;
    // A new start drops a result that was not read and lowers its interrupt, so the next interrupt
    // belongs to the new channel.
    if (adc_pending) {
        adc_pending = 0;
        cpu->set_irq_line(3, 0);
    }
    adc_channel = static_cast<std::uint8_t>((value >> adc_shift) & 0xF);
    // The conversion ends 1000 cycles from now; until adc_convert_done runs, a read still gives
    // the previous value.
    adc_done_cycle = current_cycle() + 1000;
}

std::uint32_t ZarnUnit::adc_read() {
    // With bit 6 set the read gives all ones and does not acknowledge the interrupt.
    if (control & 0x40) return 0xFFFFFFFF;
    if (adc_pending) {
        adc_pending = 0;
        cpu->set_irq_line(3, 0);
    }
    return std::uint32_t(adc_value) << adc_shift;
}

// Takes the inputs as they are when the conversion ends, not when it started, then marks the
// result pending and raises the interrupt that a read or a new start lowers.
void ZarnUnit::adc_convert_done() {
    const int w = inputs.wheel, a = inputs.accel, b = inputs.brake;
    int v = 0;
    switch (adc_channel & 0xF) {
        case 0:
        case 8:
            // Channels 0 and 1 carry the wheel and accelerator difference in opposite directions,
            // limited to 255. A wheel of 100 with an accelerator of 150 gives 205 here and 255 on
            // channel 1.
            v = std::clamp(w - a + 255, 0, 255);
            break;
        case 1:
        case 9:
            v = std::clamp(a - w + 255, 0, 255);
            break;
        case 2:
        case 6:
        case 10:
        case 14:
            v = b;
            break;
        case 3:
        case 7:
        case 11:
            v = 255;
            break;
        case 4:
        case 12:
            v = w;
            break;
        case 5:
        case 13:
            v = a;
            break;
        default:
            v = 0;
            break;
    }
    adc_value = static_cast<std::uint8_t>(v);
    adc_pending = 1;
    cpu->set_irq_line(3, 1);
}

// --- Wheel board ---

void ZarnUnit::wheel_board_write(std::uint32_t a) {
    // The register address is taken only when bit 11 rises, judged against the previous write;
    // holding the bit high keeps the old address.
    if ((a & 0x800) && !(std::uint32_t(wheel_latch) & 0x800)) wheel_address = std::int32_t(a & 0xF);
    // The access depends on the level of bits 9 and 10, not on an edge, so each write with bit 9
    // set and bit 10 clear acts again, and a repeated one takes another reply character.
    if ((a & 0x200) && !(a & 0x400)) {
        const int reg = wheel_address & 7;
        const bool serial = (wheel_address & 8) != 0;
        if (serial) {
            switch (reg) {
                case 0:
                    // Moves the next reply character to where a read of 0x995000 finds it, or 0
                    // once the reply is used up.
                    wheel_reply = wheel_reply_pos < wheel_reply_len
                                      ? static_cast<std::uint8_t>(wheel_reply_text[wheel_reply_pos])
                                      : 0;
                    if (wheel_reply_pos < wheel_reply_len) ++wheel_reply_pos;
                    break;
                case 1: {
                    char c = static_cast<char>(a & 0xFF);
                    // Characters collect until a carriage return; those beyond the buffer's size
                    // are dropped.
                    if (c != 13) {
                        if (wheel_command_len < wheel_command.size())
                            wheel_command[wheel_command_len++] = c;
                        break;
                    }
                    const char* cmd = wheel_command.data();
                    const std::size_t len = wheel_command_len;
                    const char* reply = kReplyReady;
                    if (contains(cmd, len, "MG \"V\" IBO {$2.0}"))
                        reply = frames_per_picture > 1 ? "V$06" : "V$00";
                    else if (contains(cmd, len, "MG \"X\", _TSX {$2.0}"))
                        reply = "X$00";
                    else if (contains(cmd, len, "MG \"Y\", _TSY {$2.0}"))
                        reply = "Y$00";
                    else if (contains(cmd, len, "MG \"Z\", _TSZ {$2.0}"))
                        reply = "Z$00";
                    // Only the pointer is kept, which works because the replies are string
                    // literals. The position and length are reset with it so that the new reply is
                    // read from its start.
                    wheel_reply_text = reply;
                    wheel_reply_pos = 0;
                    wheel_reply_len = static_cast<std::uint8_t>(std::strlen(reply));
                    wheel_command_len = 0;
                    break;
                }
                case 2:
                    wheel_reply = wheel_reply_pos < wheel_reply_len ? 0x80 : 0;
                    break;
                case 4:
                    // This register discards a half-entered command and offers the ready prompt
                    // again; the length 1 must match kReplyReady.
                    wheel_reply_text = kReplyReady;
                    wheel_reply_pos = 0;
                    wheel_reply_len = 1;
                    wheel_command_len = 0;
                    break;
                default:
                    break;
            }
        } else if (reg == 4) {
            motor = static_cast<std::uint8_t>(a & 0xFF);
        } else if (reg == 5) {
            for (int i = 0; i < 8; ++i) lamps[i] = (a >> i) & 1;
        }
    }
    // Saved last, because the next write needs it to detect the rise of bit 11.
    wheel_latch = std::int32_t(a);
}

// --- Clock chip (second and third game) ---

void ZarnUnit::clock_command(std::uint8_t v) {
    ClockChip& c = clock;
    // The default reply echoes the nibble with bit 7 set and starts the ready count at 4. Without
    // bit 4 in the written value nothing else happens.
    c.reply = static_cast<std::uint16_t>(0x480 | (v & 0xF));
    if (!(v & 0x10)) return;
    const std::uint8_t nibble = v & 0xF;
    // A nonzero state holds the running command in its low nibble and the step in its high one:
    // 0x24 is step 2 of command 4. State 0 means that this nibble is a new command.
    const int command = c.state ? (c.state & 0xF) : nibble;
    const int step = c.state >> 4;
    switch (command) {
        case 0:
            // Hands out one waiting byte per command; when none is left, the echo set above stays
            // as the reply.
            if (c.out_pos < c.out_len)
                c.reply = static_cast<std::uint16_t>(0x400 | c.out[c.out_pos++]);
            break;
        case 3: {
            // A time set through command 4 is returned as it was entered and does not advance;
            // otherwise the host's clock or the fixed date is used.
            if (c.setting_valid) {
                std::copy(c.setting.begin(), c.setting.end(), c.out.begin());
            } else {
                int sec = 0, min = 0, hour = 12, wday = 1, mday = 11, mon = 11, year = 1996;
                if (!fixed_clock) {
                    std::time_t now = std::time(nullptr);
                    std::tm local{};
                    localtime_r(&now, &local);
                    sec = local.tm_sec;
                    min = local.tm_min;
                    hour = local.tm_hour;
                    wday = local.tm_wday;
                    mday = local.tm_mday;
                    mon = local.tm_mon + 1;
                    year = local.tm_year + 1900;
                }
                // The weekday is sent as 1 to 7 and the year as an offset from 1994, so 1996
                // becomes 0x02.
                const std::uint8_t bytes[7] = {bcd(sec),
                                               bcd(min),
                                               bcd(hour),
                                               bcd(wday + 1),
                                               bcd(mday),
                                               bcd(mon),
                                               bcd((year - 1994) % 100)};
                std::copy(bytes, bytes + 7, c.out.begin());
            }
            c.out_pos = 0;
            c.out_len = 7;
            c.state = 0;
            break;
        }
        case 4:
            if (c.state == 0) {
                // The command itself: the first nibble of the first byte follows.
                c.setting_count = 0;
                // Cleared as soon as setting begins, so an incomplete entry is never used as the
                // time.
                c.setting_valid = 0;
                c.state = 0x14;
            } else if (step == 1) {
                c.setting[c.setting_count] = nibble;
                c.state = 0x24;
            } else {
                // The low nibble comes first: 9 and then 5 give 0x59. Seven bytes take fourteen
                // nibbles after the command.
                c.setting[c.setting_count] =
                    static_cast<std::uint8_t>(c.setting[c.setting_count] | (nibble << 4));
                if (++c.setting_count >= 7) {
                    c.setting_valid = 1;
                    c.state = 0;
                } else {
                    c.state = 0x14;
                }
            }
            break;
        case 5:
            // Address low, address high, data low, data high.
            switch (c.state ? step : 0) {
                case 0:
                    c.state = 0x15;
                    break;
                case 1:
                    c.address = nibble;
                    c.state = 0x25;
                    break;
                case 2:
                    c.address = static_cast<std::uint8_t>(c.address | (nibble << 4));
                    c.state = 0x35;
                    break;
                case 3:
                    c.data = nibble;
                    c.state = 0x45;
                    break;
                default:
                    // The byte is stored only with the fourth nibble after the command, when
                    // address and data are both complete.
                    c.memory[c.address] = static_cast<std::uint8_t>(c.data | (nibble << 4));
                    c.state = 0;
                    break;
            }
            break;
        case 6:
            switch (c.state ? step : 0) {
                case 0:
                    c.state = 0x16;
                    break;
                case 1:
                    c.address = nibble;
                    c.state = 0x26;
                    break;
                default:
                    c.address = static_cast<std::uint8_t>(c.address | (nibble << 4));
                    // The byte read goes through the output queue, so command 0 is needed to fetch
                    // it.
                    c.out[0] = c.memory[c.address];
                    c.out_pos = 0;
                    c.out_len = 1;
                    c.state = 0;
                    break;
            }
            break;
        default:
            break;
    }
}

// --- DIP word ---

std::uint16_t ZarnUnit::dip_word(std::uint16_t word, std::int32_t n, std::int32_t m) const {
    n = std::clamp(n, 1, 4);
    // The player count is stored inverted from bit 6 up: one player gives 0xC0, four give 0.
    if (is_krayle) return static_cast<std::uint16_t>((word & 0xFF1F) | ((4 - n) << 6));
    if (!is_tundel) return static_cast<std::uint16_t>((word & 0xFFFA) | (n > 1 ? 1 : 0));
    m = std::clamp(m, 2, 4);
    // Both counts are stored less one, n from bit 0 and m from bit 3: n = 2 and m = 4 give 0x19 in
    // the low five bits.
    return static_cast<std::uint16_t>((word & 0xFFE0) | (n - 1) | ((m - 1) << 3));
}

// --- Sound callables ---

void ZarnUnit::sound_command_write(std::uint8_t value) {
    if (!sound_board) return;
    sync_sound();
    // The worker has to be idle before this thread runs the board or writes to it.
    if (sound_thread) sound_thread->sync();
    // Lets the board take the previous command before it is overwritten. The wait ends after 100
    // slices of 100, counted in sound_credit, and then the new command is written in any case.
    for (int i = 0; i < 100 && !sound_board->command_taken(); ++i) {
        sound_board->run(100);
        sound_credit += 100;
    }
    sound_board->write_command(value);
}

void ZarnUnit::sound_reset_line(std::int32_t state) {
    if (sound_thread) sound_thread->sync();
    if (sound_board) sound_board->set_reset_line(state);
}

// With a worker these run on its thread: they only queue, and the frame thread delivers after
// draining the worker.
void ZarnUnit::sound_audio_out(const std::int16_t* samples, std::int32_t count, double rate) {
    if (sound_thread) {
        if (count > 0) pending_audio.insert(pending_audio.end(), samples, samples + count);
        // An event is queued even without samples, so its rate still arrives. The -1 marks an
        // audio event, while sound_flag_out uses 0 or 1.
        pending_sound_events.push_back({std::max(count, 0), rate, -1});
        return;
    }
    if (audio_sink) audio_sink(samples, count, rate);
}

// Flag changes share the queue with the audio events, which keeps their order relative to the
// samples.
void ZarnUnit::sound_flag_out(bool active) {
    if (sound_thread) {
        pending_sound_events.push_back({0, 0, active ? 1 : 0});
        return;
    }
    if (audio_active_sink) audio_active_sink(active);
}
