#pragma once
// TextureStore as the board's frame driver calls it: frame counting and the export pass. This
// stand-in neither exports nor holds a pack; the texture store replaces it behind the same calls.

#include <cstdint>
#include <vector>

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

    /// The per-quad export and replacement hook of the GPU path: writes the quad's `edge` word
    /// and the upper bits of its `texture` word when a replacement is found (never here).
    template <typename Command, typename Quad>
    void on_quad(const Command& /*cmd*/, const std::uint8_t* /*texture_ram*/,
                 const std::uint32_t* /*palette_rgb*/, std::uint64_t /*generation*/,
                 Quad* /*quad*/) {}

    /// A loaded texture pack's pictures as the quad flush uploads them once (none here).
    struct ReplacementPack {
        std::int32_t width = 0, height = 0, layers = 0, levels = 1;
        std::vector<std::vector<std::uint8_t>> layer_data, reference_data;
    };
    ReplacementPack pack;

private:
    std::uint64_t frames_ = 0;
};
