// The recompiler program: loads a ROM set through the board, runs the game's frames on the
// interpreters while it records the blocks both CPUs start, adds the main CPU's pre-translation
// walk and the sound CPU's walk of its program's flow, and writes the module sources.
//
// Usage: velto_recompile --rom <zip> --ver <version> --frames <n> [--autoplay]
// Environment: VIREVA_OUT (prefix of the sources, required), VIREVA_NAME (the tables' version;
// default the --ver one), VIREVA_PARTS (sources to spread the blocks over, default 8),
// VIREVA_ARVO_PARTS (sources for the sound CPU's blocks, default 2),
// ZARN_ROM_ROWS (a file of extra checksum rows, for synthetic sets).

#include "board/zarn_unit.h"
#include "cpu/tms/tms_blocks.h"
#include "cpu/tms/tms_core.h"
#include "tools/recompiler/recorder.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

int usage() {
    std::fprintf(stderr,
                 "usage: velto_recompile --rom <zip> --ver <version> --frames <n> [--autoplay]\n");
    return 2;
}

std::string env_or(const char* name, const std::string& fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::string(v) : fallback;
}

}  // namespace

int main(int argc, char** argv) {
    std::string rom, version;
    long frames = 1200;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--autoplay") continue;  // the game's own attract mode is what is recorded
        if (i + 1 >= argc) return usage();
        if (a == "--rom") {
            rom = argv[++i];
        } else if (a == "--ver") {
            version = argv[++i];
        } else if (a == "--frames") {
            char* end = nullptr;
            frames = std::strtol(argv[++i], &end, 10);
            if (*end || frames < 0) return usage();
        } else {
            return usage();
        }
    }
    const std::string out = env_or("VIREVA_OUT", "");
    if (rom.empty() || version.empty() || out.empty()) return usage();
    const std::string name = env_or("VIREVA_NAME", version);
    const int parts = std::atoi(env_or("VIREVA_PARTS", "8").c_str());
    const int sound_parts = std::atoi(env_or("VIREVA_ARVO_PARTS", "2").c_str());

    std::string error;
    const std::string rows = env_or("ZARN_ROM_ROWS", "");
    if (!rows.empty() && !recompiler::install_rom_rows_from(rows, &error)) {
        std::fprintf(stderr, "velto_recompile: %s\n", error.c_str());
        return 1;
    }
    ZarnUnit unit;
    if (!unit.load_roms(rom, version, &error)) {
        std::fprintf(stderr, "velto_recompile: %s\n", error.c_str());
        return 1;
    }
    unit.reset();
    recompiler::BlockRecorder recorder(*unit.cpu);
    std::unique_ptr<recompiler::SoundBlockRecorder> sound;
    if (unit.sound_board)
        sound = std::make_unique<recompiler::SoundBlockRecorder>(*unit.sound_board->core);
    for (long f = 0; f < frames; ++f) unit.run_frame();
    recorder.pretranslate();
    // One module serves every setting: the blocks as the other settings' patches and hooks cut
    // them are recorded too, and the words they patch are run from memory.
    const std::vector<std::uint32_t> base(unit.ram.begin(),
                                          unit.ram.begin() + tms_blocks::kProgramWords);
    std::set<std::uint32_t> patched;
    const long variant_frames = std::max(1L, frames / 8);
    for (const BoardOptions& options : recompiler::option_variants()) {
        unit.options = options;
        unit.reset();
        const std::vector<std::uint32_t> now(unit.ram.begin(),
                                             unit.ram.begin() + tms_blocks::kProgramWords);
        recompiler::add_patched_words(base, now, patched);
        recorder.rescan();
        for (long f = 0; f < variant_frames; ++f) unit.run_frame();
        recorder.pretranslate();
    }
    std::vector<recompiler::RecordedSoundBlock> sound_blocks;
    if (sound) {
        sound->finish();
        sound_blocks = sound->blocks();
    }
    const auto blocks = recompiler::mask_patched_words(recorder.blocks(), patched);
    if (!recompiler::write_module_sources(blocks, sound_blocks, out, name, parts, sound_parts,
                                          &error)) {
        std::fprintf(stderr, "velto_recompile: %s\n", error.c_str());
        return 1;
    }
    std::printf("velto_recompile: %zu main-CPU and %zu sound-CPU blocks of %s after %ld frames\n",
                blocks.size(), sound_blocks.size(), version.c_str(), frames);
    return 0;
}
