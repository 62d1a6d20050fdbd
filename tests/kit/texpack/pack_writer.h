#pragma once
// A writer of texture packs ("pack.zpx") for tests: every header field can be set to a lie, the
// layer and reference data are given or filled with one BC7 colour, and the positions of the
// chunks are reported so that a test can cut or damage them.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kit {

/// One picture of the pack: where its texels lie in the strip and where in the atlas.
struct PackPicture {
    std::uint16_t x = 0, y = 0, width = 1, height = 1;
    std::uint64_t texel_hash = 0;
    std::uint16_t layer = 0;
    std::int16_t row_offset = 0;
    std::uint8_t flags = 0;  ///< bit 0: keyed by texel
};

struct PackContents {
    std::uint32_t version = 2, kind = 1, scale = 1, layers = 1;
    /// 0: the sizes the scale gives (256 x S, 1024 x S).
    std::uint32_t width = 0, height = 0;
    std::uint32_t ref_width = 256, ref_height = 1024;
    std::uint32_t levels = 1;
    /// The entry count written into the header (none: the number of pictures).
    std::optional<std::uint32_t> entry_count;
    std::vector<PackPicture> pictures;
    /// One colour (R, G, B, A) for every texel of every layer and level, as BC7 mode-6 blocks,
    /// unless `layer_data` gives a layer's bytes.
    std::array<std::uint8_t, 4> colour{0x81, 0x21, 0x41, 0xFF};
    std::vector<std::vector<std::uint8_t>> layer_data;
    /// Reference layers (RGBA8, 256 x 1024); empty: all zero (no reference).
    std::vector<std::vector<std::uint8_t>> reference_data;
    int compression = 6;  ///< zlib level
};

/// Where the chunks of a built pack lie: the offset of each chunk's 4-byte length.
struct PackLayout {
    std::vector<std::size_t> chunk_offsets;
};

/// Bytes of one layer's picture: every level of width x height (one byte a texel).
std::uint64_t pack_layer_bytes(std::uint32_t width, std::uint32_t height, std::uint32_t levels);

/// The pack's bytes.
std::vector<std::uint8_t> build_pack(const PackContents& contents, PackLayout* layout = nullptr);

/// One BC7 block (mode 6) that decodes to the colour in all 16 texels. Exact when the four
/// channels share their lowest bit (the mode's one shared bit of an end point).
std::array<std::uint8_t, 16> bc7_solid_block(std::array<std::uint8_t, 4> rgba);

/// A layer's picture data of one colour, every level.
std::vector<std::uint8_t> bc7_solid_layer(std::uint32_t width, std::uint32_t height,
                                          std::uint32_t levels, std::array<std::uint8_t, 4> rgba);

/// The zlib stream (compress2) of the bytes.
std::vector<std::uint8_t> zlib_compress(const std::vector<std::uint8_t>& bytes, int level = 6);

/// Writes the bytes to a file; false when it cannot.
bool write_bytes(const std::string& path, const std::vector<std::uint8_t>& bytes);

}  // namespace kit
