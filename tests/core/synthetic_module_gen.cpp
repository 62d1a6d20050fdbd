// Writes the blocks of a module of the synthetic game (drawing its inputs) for the host's tests.
//
// Usage: synthetic_module_gen <out.inc> [--drop-draw | --scene | --moving | --moving-routine]
//   --drop-draw leaves out the block that draws a new bar, so the game stops at the first coin.
//   --scene: the game also draws the textured scene of the texture tests every frame.
//   --moving: the game draws the moving scene of the interpolation tests (and not its inputs).
//   --moving-routine: the same, from a drawing routine the host knows by its symbol.

#include "tests/core/texture_scene.h"
#include "tests/kit/romset/synthetic_game.h"
#include "tests/vireva/module_writer.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: synthetic_module_gen <out.inc> [--drop-draw]\n");
        return 2;
    }
    const bool drop = argc > 2 && std::strcmp(argv[2], "--drop-draw") == 0;
    const bool textured = argc > 2 && std::strcmp(argv[2], "--scene") == 0;
    const bool routine = argc > 2 && std::strcmp(argv[2], "--moving-routine") == 0;
    const bool moving = routine || (argc > 2 && std::strcmp(argv[2], "--moving") == 0);
    const kit::SyntheticScene scene = host_test::texture_scene();
    const kit::MovingScene moving_scene = kit::moving_squares(routine ? 3 : 2, 99);
    std::vector<std::uint32_t> words;
    kit::SyntheticGameLayout layout{};
    std::string error;
    kit::SyntheticGameOptions options;
    options.draw_inputs = true;
    options.motor = true;
    if (textured) options.scene = &scene;
    if (moving) {
        options.draw_inputs = false;
        options.motor = false;
        options.moving = &moving_scene;
        options.moving_routine = routine;
        options.wait_patterns = routine;  // the hooks set up only for the game's own code
    }
    if (!kit::synthetic_game(&words, &layout, &error, options)) {
        std::fprintf(stderr, "synthetic_module_gen: %s\n", error.c_str());
        return 1;
    }
    // Whole pages of the bus: a block's scan may read to the end of the page it starts in.
    const std::size_t pages = (std::max<std::size_t>(4096 * 2, words.size()) + 4095) / 4096;
    std::vector<std::uint32_t> ram(pages * 4096, 0);
    std::copy(words.begin(), words.end(), ram.begin());
    return module_writer::write_blocks(ram, 0, std::uint32_t(words.size()), argv[1],
                                       "the synthetic game", drop ? layout.draw_bar : ~0u)
               ? 0
               : 1;
}
