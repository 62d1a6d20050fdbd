// Reset: the unpatched program restored and patched again, copied into RAM, the link device,
// the hooks, the devices and the video timing cleared, the CPU and the sound board reset.

#include "board/zarn_unit.h"
#include "cpu/tms/tms_core.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace {
constexpr std::size_t kProgramWords = 0x20000;
}

void ZarnUnit::record_long_table() {
    if (is_tundel && options.draw_distance > 100) {
        const std::uint32_t w = rom[77];
        if (w > 0xC2004F && w < 0xC00000 + rom.size()) {
            patched_range_first = w - 0xC00050;
            // Sized from the draw distance as the patch limits it: the unlimited value would
            // clear ROM words past the table at the next reset.
            patched_range_words = tundel_long_table_words(options.draw_distance);
        }
    } else if (!is_tundel && !is_krayle && brava_long_table_entries > 0) {
        patched_range_first = 0x300000;
        patched_range_words = brava_long_table_entries + 80;
    }
}

void ZarnUnit::reset() {
    // The interpolation's twin must be idle before anything changes.
    tween_release_slot(-1);

    // A longer table that the previous patches put beyond the program goes away.
    if (patched_range_words != 0 && patched_range_first + patched_range_words <= rom.size())
        std::fill_n(rom.begin() + std::ptrdiff_t(patched_range_first), patched_range_words,
                    0xFFFFFFFFu);
    patched_range_first = patched_range_words = 0;

    // The unpatched program, kept at the first reset after a load.
    if (program_image.empty()) program_image.assign(rom.begin(), rom.begin() + kProgramWords);
    std::copy(program_image.begin(), program_image.end(), rom.begin());
    cpu->reference_image = program_image.data();

    // Link device.
    comm.set_callables(
        [this] { return cpu->m_pc; },
        [this](std::int32_t line, std::int32_t state) { cpu->set_irq_line(line, state); },
        [this] { return std::uint32_t(inputs.dip); });
    comm.set_linktype(is_krayle ? 3 : is_tundel ? 2 : 1);
    comm.reset();

    // Third game: the inverse-depth table read at 0x500000.
    for (std::uint32_t p = 0x500; p < 0x600; ++p) bus->read_page[p] = nullptr;
    if (is_krayle)
        build_krayle_recip_table(rom, options.draw_distance, &inverse_depth_table);
    else
        inverse_depth_table.clear();
    if (is_krayle && !inverse_depth_table.empty()) {
        // The table is built whole pages at a time, so every page pointer covers 4096 words.
        inverse_depth_table.resize((inverse_depth_table.size() + TmsBus::kPageWords - 1) /
                                   TmsBus::kPageWords * TmsBus::kPageWords);
        const std::size_t pages =
            std::min<std::size_t>(inverse_depth_table.size() / TmsBus::kPageWords, 0x100);
        for (std::size_t i = 0; i < pages; ++i)
            bus->read_page[0x500 + i] = inverse_depth_table.data() + i * TmsBus::kPageWords;
    }

    // 6-7. ROM patches for the current options.
    std::string log;
    brava_long_table_entries = 0;
    const int patches = is_krayle ? patch_krayle_rom(rom, options, &log)
                        : is_tundel
                            ? patch_tundel_rom(rom, options, &log)
                            : patch_brava_rom(rom, options, &log, &brava_long_table_entries);
    if (std::getenv("ROMPATCH_LOG"))
        std::fprintf(stderr, "ROM patches: %d\n%s", patches, log.c_str());

    // What the patches put beyond the program goes at the next reset.
    record_long_table();

    // The program runs from RAM.
    std::copy(rom.begin(), rom.begin() + kProgramWords, ram.begin());

    // Hooks.
    steady_ready = 0;
    if (is_krayle) {
        setup_krayle_hooks();
    } else if (is_tundel) {
        setup_tundel_feedback_hooks();
        setup_tundel_zones();
    } else {
        setup_idle_hooks();
    }

    // Native routines.
    cpu->natives_on = natives_on;
    native_count = cpu->find_native_routines();
    cpu->rebuild_hook_filter();

    // Devices and video timing.
    control = 0;
    clock.reply = 0;
    clock.state = 0;
    clock.out_pos = clock.out_len = 0;
    clock.address = 0;
    clock.setting = {};
    clock.setting_count = 0;
    clock.setting_valid = 0;
    clock.data = 0;
    clock.memory.fill(0xFF);
    cmos_protected = 0;
    page_control = 0;
    video.reset_queue();
    video.is_tundel = is_tundel != 0;
    video.is_krayle = is_krayle != 0;
    video.hud_margin = hud_margin;
    video.draw_ns_per_pixel = draw_ns_per_pixel;
    video.wide_log_from = wide_log_from;
    crtc = {};
    irq_line = -1;
    cycle_count = 0;
    line_fraction = 0;
    // The sound board's clock restarts with the board's: a position left from before the reset
    // would hold it back until the new count caught up.
    sound_synced_cycle = 0;
    sound_credit = 0;
    adc_done_cycle = ~std::uint64_t(0);
    if (adc_pending) cpu->set_irq_line(3, 0);
    adc_pending = 0;
    timer_start = {0, 0};
    timer_rate = 10000000.0;
    htotal = 666;
    vtotal = 432;
    visible_width = 512;
    visible_height = 400;
    frame_rate = 57.928298089756424;

    // CPU.
    cpu->reset();

    // Sound board: held in reset, then released; then whether it runs on its worker.
    if (sound_board) {
        if (sound_thread) sound_thread->sync();
        sound_board->set_reset_line(0);
        sound_board->set_reset_line(1);
        const bool wanted = sound_thread_mode > 0 || (sound_thread_mode < 0 && arvo_thread_auto());
        if (!wanted && sound_thread) {
            drain_sound_thread();
            deliver_pending_audio();
            sound_thread.reset();
        } else if (wanted && !sound_thread) {
            // Reset cannot fail: without a worker the sound board runs here, with the same sound.
            sound_thread = ArvoThread::start_reported(*sound_board);
        }
    }

    // Wheel board.
    wheel_reply = 0;
    wheel_latch = 0;
    wheel_reply_text = ":";
    wheel_reply_pos = 0;
    wheel_reply_len = 1;

    // The twin follows.
    tween_sync_twin();
}
