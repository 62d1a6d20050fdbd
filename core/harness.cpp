// The scripted runs: the autoplay script, the screenshot run, the replay of recorded board
// accesses and the slowed emulation.

#include "core/host_private.h"
#include "cpu/tms/tms_core.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

// Feeds scripted inputs, forced memory words and recorded board accesses into the host's normal
// frame path, and takes numbered pictures from it. Within a game frame the script runs after the
// real inputs are mapped, the replay may then stand in for the board's frame, and the slowdown
// stretches the time taken. Pictures are checked later, once per iteration that ran frames.
// Progress is kept in harness, while the file-name, input, poke and steering rules are plain
// functions working on their arguments.
std::string shot_file_name(const std::string& path, int sequence, int index) {
    if (sequence <= 1) return path;
    // The cut is made in the file name: a '.' in a folder name is not an extension.
    const std::size_t slash = path.find_last_of("/\\");
    const std::size_t name_start = slash == std::string::npos ? 0 : slash + 1;
    const std::size_t dot = path.rfind('.');
    // With index 4, out/pic.png becomes out/pic_004.png, while shots.v2/run has its only dot
    // before the name and becomes shots.v2/run_004.png.
    const std::size_t cut = dot != std::string::npos && dot >= name_start ? dot : path.size();
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, "_%03d.png", index);
    return path.substr(0, cut) + suffix;
}

void script_inputs(int f, const Options& opt, CabinetInputs* in) {
    // Inputs are active low, so clearing a bit presses it. Each window lasts six frames, here 60
    // to 65 first, and the gaps make separate presses.
    for (int n : {60, 80, 100})
        if (autoplay_window(n, f)) in->switches &= ~0x1;
    for (int n : {140, 320, 500, 680, 860, 1040})
        if (autoplay_window(n, f)) in->switches &= ~0x4;
    if (f >= 1301) in->accel = 255;
    for (const PressEntry& p : opt.press) {
        if (p.first_frame <= f && f < p.first_frame + p.frames) {
            if (p.in_buttons)
                in->buttons &= std::uint16_t(~p.mask);
            else
                in->switches &= std::uint16_t(~p.mask);
        }
    }
    if (!opt.menu_wheel.empty() && f >= 521 && f <= 1299) {
        const std::size_t last = opt.menu_wheel.size() - 1;
        // The first entry holds through frame 619, then each lasts 60 frames, and the last one
        // repeats. The max keeps frames before 560 from turning into a huge unsigned index.
        const std::size_t entry =
            std::min<std::size_t>(std::size_t(std::max(0, f - 560) / 60), last);
        in->wheel = std::uint8_t(opt.menu_wheel[entry]);
        // With several entries this releases the bit again, cancelling the scripted presses at
        // 680, 860 and 1040, so it must come after them.
        if (opt.menu_wheel.size() >= 2) in->switches |= 0x4;
    }
}

std::vector<std::pair<std::uint32_t, std::uint32_t>> parse_pokes(const std::string& text) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> pokes;
    const char* p = text.c_str();
    for (;;) {
        char* end = nullptr;
        const unsigned long address = std::strtoul(p, &end, 16);
        // 1C0=3,zz yields one pair: no hexadecimal digit is read from zz, so the next character is
        // not '='.
        if (*end != '=') break;
        const unsigned long value = std::strtoul(end + 1, &end, 16);
        pokes.emplace_back(std::uint32_t(address), std::uint32_t(value));
        if (end[0] != ',' || end[1] == 0) break;
        p = end + 1;
    }
    return pokes;
}

void Host::autoplay_script() {
    CabinetInputs& in = board->inputs;
    const int f = ++harness.autoplay_frame;
    script_inputs(f, opt, &in);
    // Track forcing: the third game's and the first game's course words.
    if (opt.track >= 0 || opt.autopilot) {
        if (board->is_krayle && f > 40 && board->read_word(114908) != 3) {
            if (opt.track >= 0) board->write_word(114383, std::uint32_t(opt.track));
            if (opt.autopilot) board->write_word(114384, 2);
        } else if (!board->is_tundel && !board->is_krayle && opt.track >= 0 &&
                   !harness.track_done_first) {
            // Written again each frame until the car's speed passes 30, when the flag ends it for
            // good.
            board->write_word(58980, std::uint32_t(opt.track));
            CarState car;
            if (board->read_car_state(car) && car.speed > 30) harness.track_done_first = true;
        } else if (board->is_tundel && opt.track >= 0 && !harness.track_hook_installed && f > 200 &&
                   board->tundel_state_word() == 60387) {
            install_track_hook();
        }
    }
    // The pokes are repeated every frame from poke_from on, so values the program changes are put
    // back before its next frame.
    if (!opt.poke.empty() && f >= opt.poke_from)
        for (const auto& [address, value] : parse_pokes(opt.poke))
            board->write_word(address, value);
    if (opt.autopilot) {
        bool steered = false;
        if (board->is_krayle) {
            steered = harness.autopilot.steer(*board, &in.wheel, &in.accel, &in.brake, 1);
        } else {
            CarState car;
            if (board->read_car_state(car)) {
                steered = true;
                if (!board->is_tundel && board->read_word(58932) < 40) board->write_word(58932, 60);
                steer_by_lateral(car.side_sign, &harness.steer_prev, &harness.steer_smooth,
                                 &in.wheel, &in.accel);
            }
        }
        // Without a steered car the bit is pressed for six frames out of every 180, for example
        // 2700 to 2705 and then 2880 to 2885.
        if (!steered && f > 2600 && (f / 6) % 30 == 0) in.switches &= ~0x4;
    }
    // Comes last so that it overrides the autopilot's wheel: 50 frames at 6, then 50 at 250, for
    // 300 frames.
    if (opt.swerve >= 0 && f >= opt.swerve && f < opt.swerve + 300)
        in.wheel = ((f - opt.swerve) / 50) % 2 ? 250 : 6;
}

void Host::install_track_hook() {
    // The second game's course choice is read at three places; the hook there writes the forced
    // track and then runs the game's own hooks as before.
    TmsCore& cpu = *board->cpu;
    // Must be saved before on_hook is replaced, or track_hook would call itself without end.
    harness.kept_hook = cpu.on_hook;
    cpu.hook_addr[12] = 31343;
    cpu.hook_addr[13] = 32726;
    cpu.hook_addr[14] = 27265;
    cpu.rebuild_hook_filter();
    cpu.on_hook = [this] { return track_hook(); };
    harness.track_hook_installed = true;
}

bool Host::track_hook() {
    const std::uint32_t pc = board->cpu->m_pc;
    // The hook also runs for the addresses hooked earlier, so the forced track is written only at
    // these three.
    if ((pc == 27265 || pc == 31343 || pc == 32726) && board->ram.size() > 60390)
        board->ram[60390] = std::uint32_t(opt.track);
    return harness.kept_hook ? harness.kept_hook() : false;
}

void steer_by_lateral(float v, float* prev, float* smooth, std::uint8_t* wheel,
                      std::uint8_t* accelerator) {
    // A repeated reading leaves the smoothed change as it was instead of letting it decay towards
    // 0.
    if (v != *prev || std::isnan(v)) {
        *smooth = 0.4f * (v - *prev) + 0.6f * *smooth;
        *prev = v;
    }
    // From rest, v = 100 gives a smoothed change of 40 and a steer of 48 + 10 = 58, so the wheel
    // goes to 186.
    const float steer = std::clamp(1.2f * *smooth + 0.1f * v, -100.0f, 100.0f);
    *wheel = std::uint8_t(int(std::clamp(steer + 128.0f, 16.0f, 240.0f)));
    *accelerator = std::fabs(v) > 700 ? 120 : 255;
}

// False lets the board run its own frame. A file that cannot be opened is tried once, and the run
// then goes on normally.
bool Host::replay_frame() {
    if (opt.replay.empty()) return false;
    if (!harness.replay_opened) {
        harness.replay_opened = true;
        harness.replay = std::fopen(opt.replay.c_str(), "rb");
    }
    if (!harness.replay) return false;
    for (;;) {
        std::uint8_t bytes[12];
        // The end of the file or a cut-off record ends the run; true keeps the board from running
        // a frame of its own on top.
        if (std::fread(bytes, 1, 12, harness.replay) != 12) {
            window_state().quit_requested = true;
            return true;
        }
        auto word = [&](int k) {
            return std::uint32_t(bytes[k * 4]) | std::uint32_t(bytes[k * 4 + 1]) << 8 |
                   std::uint32_t(bytes[k * 4 + 2]) << 16 | std::uint32_t(bytes[k * 4 + 3]) << 24;
        };
        const std::uint32_t address = word(0), data = word(1), control = word(2);
        if (address == 0xFFFFFFFFu) {
            board->replay_frame_end();
            return true;
        }
        // The board reads its kind's low byte: a read is 1, a write 0 (never the word itself).
        board->replay_access(control & 0xFFFF, (control & 0x80000000u) ? 1 : 0, address, data);
    }
}

void Host::shot_check() {
    const int counter = ++harness.shot_counter;
    const int first = opt.shot_frames, step = std::max(opt.shot_step, 1);
    const int sequence = std::max(opt.shot_seq, 1);
    // With a first count of 100, a step of 10 and a sequence of 3, pictures are taken at 100, 110
    // and 120.
    if (counter < first || (counter - first) % step != 0) return;
    const int index = (counter - first) / step;
    const std::string file = shot_file_name(opt.shot, sequence, index);
    if (save_picture_png(file) && std::getenv("CARZLOG")) {
        board->car_depth_log = 3;
        std::fprintf(stderr, "SHOT %s at frame %llu\n", file.c_str(),
                     static_cast<unsigned long long>(board->frame_count));
    }
    // Reached whether or not the save succeeded, so a failed save cannot keep the run going.
    if (index + 1 >= sequence) window_state().quit_requested = true;
}

void Host::cpu_slow_spin(double frame_start) {
    const double took = now_seconds() - frame_start;
    // A factor of 3 and a frame of 4 ms give an end 12 ms after the start, so 8 ms are spun away.
    const double until = frame_start + opt.cpu_slow * took;
    platform::spin_until(std::uint64_t(until * double(platform::clock_frequency())));
}
