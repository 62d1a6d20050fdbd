#pragma once
// TextureStore as the board's frame driver calls it: frame counting and the export pass. This
// stand-in neither exports nor holds a pack; the texture store replaces it behind the same calls.

#include <cstdint>

class TextureStore final {
public:
    /// True when the store exports textures or holds a replacement pack.
    bool active() const { return false; }
    /// True when an export pass is due this frame.
    bool export_armed() const { return false; }
    void count_frame() { ++frames_; }
    void dump_pass(const std::uint8_t* /*texture_ram*/, const std::uint32_t* /*palette_rgb*/,
                   bool /*final_pass*/) {}

    std::uint64_t frames() const { return frames_; }

private:
    std::uint64_t frames_ = 0;
};
