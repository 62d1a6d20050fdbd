/*
 * Builds the bytes of a texture pack in memory and can write them to disk. build_pack lays down a
 * 48-byte header, a 24-byte record for every picture, then two zlib chunks per layer, picture
 * before reference, with a 4-byte length ahead of each. Integers go out lowest byte first through
 * put16 and put32. Header values are written as given and not compared with the data that follows,
 * so a test can make them disagree.
 */
#include "tests/kit/texpack/pack_writer.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace kit {
namespace {

void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(std::uint8_t(v >> (8 * i)));
}
void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(std::uint8_t(v));
    out.push_back(std::uint8_t(v >> 8));
}

// Bits of a BC7 block, lowest bit of byte 0 first.
struct BitWriter {
    std::array<std::uint8_t, 16> bytes{};
    int at = 0;
    void put(std::uint32_t value, int bits) {
        // The position moves on for zero bits too, as the bytes start cleared. bc7_solid_block
        // uses 65 of the 128 bits and leaves the rest at zero.
        for (int i = 0; i < bits; ++i, ++at) {
            if ((value >> i) & 1) bytes[std::size_t(at >> 3)] |= std::uint8_t(1 << (at & 7));
        }
    }
};

}  // namespace

std::uint64_t pack_layer_bytes(std::uint32_t width, std::uint32_t height, std::uint32_t levels) {
    std::uint64_t sum = 0;
    // A level count of 0 is taken as 1. 256 x 1024 with two levels gives 262144 + 65536 = 327680.
    for (std::uint32_t i = 0; i < std::max(levels, 1u); ++i)
        sum += std::uint64_t(width >> i) * (height >> i);
    return sum;
}

std::array<std::uint8_t, 16> bc7_solid_block(std::array<std::uint8_t, 4> rgba) {
    BitWriter w;
    w.put(1u << 6, 7);  // mode 6
    for (int c = 0; c < 4; ++c) {
        w.put(rgba[std::size_t(c)] >> 1, 7);  // end point 0
        w.put(rgba[std::size_t(c)] >> 1, 7);  // end point 1
    }
    // Red's lowest bit serves all four channels: 0x81 is stored as 0x40 plus a 1 and comes back as
    // 0x81, while a channel whose lowest bit differs ends up off by one.
    const std::uint32_t shared = rgba[0] & 1;
    w.put(shared, 1);
    w.put(shared, 1);
    // Every index 0: the texels take end point 0.
    return w.bytes;
}

std::vector<std::uint8_t> bc7_solid_layer(std::uint32_t width, std::uint32_t height,
                                          std::uint32_t levels, std::array<std::uint8_t, 4> rgba) {
    const std::array<std::uint8_t, 16> block = bc7_solid_block(rgba);
    std::vector<std::uint8_t> out(std::size_t(pack_layer_bytes(width, height, levels)));
    for (std::size_t i = 0; i + 16 <= out.size(); i += 16) std::memcpy(&out[i], block.data(), 16);
    return out;
}

std::vector<std::uint8_t> zlib_compress(const std::vector<std::uint8_t>& bytes, int level) {
    // compress2 takes the room available in size and leaves the length actually used there, hence
    // the resize.
    uLongf size = compressBound(uLong(bytes.size()));
    std::vector<std::uint8_t> out(size);
    compress2(out.data(), &size, bytes.data(), uLong(bytes.size()), level);
    out.resize(size);
    return out;
}

std::vector<std::uint8_t> build_pack(const PackContents& contents, PackLayout* layout) {
    const std::uint32_t width = contents.width ? contents.width : 256 * contents.scale;
    const std::uint32_t height = contents.height ? contents.height : 1024 * contents.scale;
    std::vector<std::uint8_t> out = {'Z', 'P', 'X', '2'};
    put32(out, contents.version);
    put32(out, contents.kind);
    put32(out, contents.scale);
    put32(out, contents.layers);
    put32(out,
          contents.entry_count ? *contents.entry_count : std::uint32_t(contents.pictures.size()));
    put32(out, width);
    put32(out, height);
    put32(out, contents.ref_width);
    put32(out, contents.ref_height);
    put32(out, contents.levels);
    put32(out, 0);
    for (const PackPicture& p : contents.pictures) {
        put16(out, p.x);
        put16(out, p.y);
        put16(out, p.width);
        put16(out, p.height);
        put32(out, std::uint32_t(p.texel_hash));
        put32(out, std::uint32_t(p.texel_hash >> 32));
        put16(out, p.layer);
        put16(out, std::uint16_t(p.row_offset));
        out.push_back(p.flags);
        out.insert(out.end(), 3, 0);
    }
    const std::vector<std::uint8_t> solid =
        bc7_solid_layer(width, height, contents.levels, contents.colour);
    // 256 x 1024 x 4 bytes, whatever ref_width and ref_height say.
    const std::vector<std::uint8_t> no_reference(0x100000, 0);
    for (std::uint32_t l = 0; l < contents.layers; ++l) {
        const std::vector<std::uint8_t>& picture =
            l < contents.layer_data.size() ? contents.layer_data[l] : solid;
        const std::vector<std::uint8_t>& reference =
            l < contents.reference_data.size() ? contents.reference_data[l] : no_reference;
        for (const std::vector<std::uint8_t>* data : {&picture, &reference}) {
            const std::vector<std::uint8_t> z = zlib_compress(*data, contents.compression);
            // Taken before the length is written. With a layout that starts empty, layer l has its
            // picture at index 2l and its reference at 2l + 1.
            if (layout) layout->chunk_offsets.push_back(out.size());
            put32(out, std::uint32_t(z.size()));
            out.insert(out.end(), z.begin(), z.end());
        }
    }
    return out;
}

bool write_bytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool ok = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // fclose comes first so that the file is closed even after a short write; it can also report a
    // failed flush.
    return std::fclose(f) == 0 && ok;
}

}  // namespace kit
