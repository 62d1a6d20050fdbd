// PNG reader and writer: the subset of the format the program's own pictures and the texture
// export use (8-bit samples, no interlace), with zlib doing the inflating and deflating.

#include "board/video/board_video.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

namespace {

// Converts between PNG bytes in memory and rows of 8-bit pixels, and can write the result to disk.
// Decoding walks the chunks once, gathering the header, the palette and the joined IDAT bytes,
// then inflates them through inflate_bounded and undoes the row filters into RGBA. Encoding runs
// the other way: unfiltered rows are deflated, then put_chunk lays the chunks into a buffer sized
// beforehand. write_png is a thin layer that encodes first and opens the file only when that
// succeeded. Nothing is shared between calls, and failures come back as false with a reason passed
// through fail.
constexpr std::uint8_t kSignature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};

std::uint32_t read_be32(const std::uint8_t* p) {
    // Each byte is widened before its shift; a plain byte would promote to signed int, and a top
    // byte of 0x80 or more would reach the sign bit. Bytes 00 00 01 2C give 300.
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) |
           std::uint32_t(p[3]);
}

// Returns the position after the four bytes so that put_chunk can chain its writes.
std::uint8_t* put_be32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
    return p + 4;
}

// Always returns false, so a caller can report and leave in one statement; a null error just drops
// the reason.
bool fail(std::string* error, const char* reason) {
    if (error) *error = reason;
    return false;
}

bool same_type(const std::uint8_t* p, const char* type) {
    return std::memcmp(p, type, 4) == 0;
}

// Inflates one zlib stream. Output past `wanted` bytes is inflated (so a damaged tail still
// fails as it would with a complete inflate) but not kept, so memory stays bounded by the
// image size whatever the stream expands to.
bool inflate_bounded(const std::vector<std::uint8_t>& in, std::uint64_t wanted,
                     std::vector<std::uint8_t>* out) {
    // The size of `out` doubles as the count of bytes kept so far, so the caller passes it in
    // empty.
    z_stream zs{};
    if (inflateInit(&zs) != Z_OK) return false;
    std::uint8_t scratch[16384];
    std::size_t in_pos = 0;
    bool ended = false;
    for (;;) {
        if (zs.avail_in == 0 && in_pos < in.size()) {
            // avail_in is a 32-bit count on common platforms, so input is fed in pieces of at most
            // 1 GiB.
            const std::size_t take = std::min<std::size_t>(in.size() - in_pos, 1u << 30);
            zs.next_in = const_cast<Bytef*>(in.data() + in_pos);
            zs.avail_in = static_cast<uInt>(take);
            in_pos += take;
        }
        const std::size_t kept = out->size();
        // Once `wanted` bytes are kept the loop goes on into scratch, because the stream's end
        // marker and checksum may still be unread and only Z_STREAM_END counts as success.
        const bool keep = kept < wanted;
        if (keep) {
            // Grow as data arrives: a small hostile file cannot make us reserve the full size.
            const std::size_t room = static_cast<std::size_t>(std::min<std::uint64_t>(
                {wanted - kept, std::max<std::uint64_t>(kept, 65536), 1u << 30}));
            // Room at least doubles the buffer until the cap. For wanted = 300000 and calls that
            // fill their room, the sizes run 65536, 131072, 262144, 300000.
            out->resize(kept + room);
            zs.next_out = out->data() + kept;
            zs.avail_out = static_cast<uInt>(room);
        } else {
            zs.next_out = scratch;
            zs.avail_out = sizeof(scratch);
        }
        const uInt before = zs.avail_out;
        const int status = inflate(&zs, Z_NO_FLUSH);
        // Cuts the buffer back to what inflate really produced, so the next pass appends directly
        // after it and the final size is the true byte count.
        if (keep) out->resize(kept + (before - zs.avail_out));
        if (status == Z_STREAM_END) {
            ended = true;
            break;
        }
        // Output room is always given, so Z_BUF_ERROR means the input ran out mid-stream.
        if (status != Z_OK) break;
    }
    inflateEnd(&zs);
    return ended;
}

// Picks whichever of left (a), up (b) and up-left (c) lies nearest to a + b - c. The tie order a,
// b, c is part of the PNG format and must stay. With a=10, b=20, c=12 the estimate is 18, the
// distances are 8, 2 and 6, and the result is 20.
std::uint8_t paeth(int a, int b, int c) {
    int p = a + b - c;
    int pa = std::abs(p - a);
    int pb = std::abs(p - b);
    int pc = std::abs(p - c);
    if (pa <= pb && pa <= pc) return static_cast<std::uint8_t>(a);
    if (pb <= pc) return static_cast<std::uint8_t>(b);
    return static_cast<std::uint8_t>(c);
}

// Writes one chunk at p (12 + length bytes) and returns the position after it.
std::uint8_t* put_chunk(std::uint8_t* p, const char* type, const std::uint8_t* data,
                        std::size_t length) {
    p = put_be32(p, static_cast<std::uint32_t>(length));
    std::memcpy(p, type, 4);
    // The guard lets IEND pass a null pointer with length 0, which memcpy should not be given.
    if (length) std::memcpy(p + 4, data, length);
    // The CRC covers the type and the data but not the length field, hence p at the type and
    // length + 4.
    const std::uint32_t crc = static_cast<std::uint32_t>(crc32_z(0, p, length + 4));
    return put_be32(p + 4 + length, crc);
}

}  // namespace

bool decode_png(const std::uint8_t* data, std::size_t size, int* width, int* height,
                std::vector<std::uint8_t>* rgba, std::string* error) {
    if (size <= 32) return fail(error, "file too small");
    if (std::memcmp(data, kSignature, 8) != 0) return fail(error, "not a PNG");
    *width = 0;
    *height = 0;

    std::uint32_t raw_width = 0, raw_height = 0;
    int depth = 0, colour = 0, interlace = 0;
    const std::uint8_t* palette = nullptr;
    std::size_t palette_size = 0;
    const std::uint8_t* trns = nullptr;
    std::size_t trns_size = 0;
    std::vector<std::uint8_t> compressed;

    std::uint64_t off = 8;
    // Twelve bytes is the smallest chunk: length, type and CRC. The unsigned subtraction cannot
    // wrap, since the check below keeps off within size.
    while (size - off >= 12) {
        std::uint64_t length = read_be32(data + off);
        // The sum is done in 64 bits, so a length near 0xFFFFFFFF cannot wrap round and pass.
        if (off + length + 12 > size) return fail(error, "truncated chunk");
        const std::uint8_t* type = data + off + 4;
        const std::uint8_t* body = data + off + 8;
        // An IHDR shorter than 13 bytes matches no branch and is skipped, which leaves the size at
        // 0 to be refused after the loop.
        if (same_type(type, "IHDR") && length >= 13) {
            raw_width = read_be32(body);
            raw_height = read_be32(body + 4);
            depth = body[8];
            colour = body[9];
            interlace = body[12];
            *width = static_cast<std::int32_t>(raw_width);
            *height = static_cast<std::int32_t>(raw_height);
        } else if (same_type(type, "PLTE")) {
            // Palette and transparency are pointers into the caller's data, not copies, so that
            // buffer must stay unchanged until the rows are converted.
            palette = body;
            palette_size = length;
        } else if (same_type(type, "tRNS")) {
            trns = body;
            trns_size = length;
        } else if (same_type(type, "IDAT")) {
            // One zlib stream may be split over several IDAT chunks at any byte, so they are
            // joined before inflating.
            compressed.insert(compressed.end(), body, body + length);
        } else if (same_type(type, "IEND")) {
            break;
        }
        off += length + 12;
    }

    const std::int32_t w = static_cast<std::int32_t>(raw_width);
    const std::int32_t h = static_cast<std::int32_t>(raw_height);
    // A side with its top bit set turns negative in the signed copy and is caught by the < 1
    // tests. These limits also bound the size arithmetic below.
    if (w < 1 || h < 1 || w > kPngMaxSide || h > kPngMaxSide) return fail(error, "bad size");
    if (depth != 8) return fail(error, "only 8 bit PNGs are supported");
    if (interlace != 0) return fail(error, "interlaced PNGs are not supported");
    // Bytes per pixel, equal to the samples per pixel because depth is 8. The filters also use it
    // as the distance to the left neighbour.
    int bpp = 0;
    switch (colour) {
        case 0:
            bpp = 1;
            break;
        case 2:
            bpp = 3;
            break;
        case 3:
            bpp = 1;
            break;
        case 4:
            bpp = 2;
            break;
        case 6:
            bpp = 4;
            break;
        default:
            return fail(error, "unsupported colour type");
    }

    const std::uint64_t stride = std::uint64_t(bpp) * std::uint64_t(w);
    // Every row carries one filter byte ahead of its pixels: a 10 by 4 RGB image has a stride of
    // 30 and needs 124 bytes.
    const std::uint64_t needed = (stride + 1) * std::uint64_t(h);
    std::vector<std::uint8_t> raw;
    if (!inflate_bounded(compressed, needed, &raw)) return fail(error, "inflate failed");
    if (raw.size() < needed) return fail(error, "short image data");

    // Filling with 255 makes pixels opaque by default; colour types 0 and 2 never write the alpha
    // byte.
    rgba->assign(std::size_t(w) * std::size_t(h) * 4, 255);
    // The row above the first one counts as zeros, so prev must start cleared.
    std::vector<std::uint8_t> prev(stride, 0), cur(stride, 0);
    const std::uint8_t* src = raw.data();
    std::uint8_t* dst = rgba->data();
    for (std::int32_t row = 0; row < h; ++row) {
        const std::uint8_t filter = *src++;
        // A bad filter can turn up after earlier rows were converted, so rgba may be partly filled
        // when this returns false.
        if (filter > 4) return fail(error, "bad filter");
        for (std::uint64_t i = 0; i < stride; ++i) {
            // Reads only bytes already rebuilt in this row, so what the swap left in cur from an
            // older row does no harm.
            const int left = i >= std::uint64_t(bpp) ? cur[i - bpp] : 0;
            const int up = prev[i];
            const int up_left = i >= std::uint64_t(bpp) ? prev[i - bpp] : 0;
            int predicted = 0;
            switch (filter) {
                case 1:
                    predicted = left;
                    break;
                case 2:
                    predicted = up;
                    break;
                case 3:
                    // The sum is taken in int and keeps its ninth bit: 200 and 101 average to 150.
                    predicted = (left + up) >> 1;
                    break;
                case 4:
                    predicted = paeth(left, up, up_left);
                    break;
                default:
                    break;
            }
            // Filter arithmetic is modulo 256, so the cast is meant to wrap: 250 plus a prediction
            // of 10 gives 4.
            cur[i] = static_cast<std::uint8_t>(src[i] + predicted);
        }
        src += stride;
        for (std::int32_t x = 0; x < w; ++x, dst += 4) {
            const std::uint8_t* p = cur.data() + std::size_t(x) * bpp;
            switch (colour) {
                case 0:
                    dst[0] = dst[1] = dst[2] = p[0];
                    break;
                case 2:
                    std::memcpy(dst, p, 3);
                    break;
                case 3: {
                    const std::size_t i = p[0];
                    // The whole three-byte entry must fit. A 6-byte palette holds indices 0 and 1;
                    // index 2 would need byte 8 and comes out black.
                    if (palette && 3 * i + 2 < palette_size) {
                        std::memcpy(dst, palette + 3 * i, 3);
                    } else {
                        dst[0] = dst[1] = dst[2] = 0;
                    }
                    // tRNS may list fewer entries than the palette; indices past its end keep the
                    // 255 from the initial fill.
                    if (trns && i < trns_size) dst[3] = trns[i];
                    break;
                }
                case 4:
                    dst[0] = dst[1] = dst[2] = p[0];
                    dst[3] = p[1];
                    break;
                default:
                    std::memcpy(dst, p, 4);
                    break;
            }
        }
        // The finished row becomes the "up" row of the next one without copying; it must be the
        // unfiltered bytes, not the RGBA output.
        std::swap(prev, cur);
    }
    return true;
}

bool encode_png(int width, int height, const std::uint8_t* rgba, std::vector<std::uint8_t>* png,
                std::string* error, int channels) {
    if (width < 1 || height < 1 || width > kPngMaxSide || height > kPngMaxSide)
        return fail(error, "bad size");
    if (!rgba) return fail(error, "no pixels");
    if (channels != 3 && channels != 4) return fail(error, "bad channel count");
    const std::uint64_t stride = std::uint64_t(width) * std::uint64_t(channels);
    const std::uint64_t raw_size = (stride + 1) * std::uint64_t(height);
    // Up to a gigabyte each for the rows and their compressed form: a failed allocation is an
    // error for the caller, not the end of the program.
    std::vector<std::uint8_t> raw, packed;
    // The worst-case compressed size, which compress2 takes as the buffer's capacity and then
    // replaces with the real length.
    uLongf packed_size = compressBound(raw_size);
    try {
        raw.resize(raw_size);
        packed.resize(packed_size);
    } catch (const std::bad_alloc&) {
        return fail(error, "out of memory");
    }
    for (std::uint64_t row = 0; row < std::uint64_t(height); ++row) {
        std::uint8_t* line = raw.data() + row * (stride + 1);
        // Filter type 0 means the pixels follow unchanged.
        line[0] = 0;
        std::memcpy(line + 1, rgba + row * stride, stride);
    }
    if (compress2(packed.data(), &packed_size, raw.data(), raw_size, Z_DEFAULT_COMPRESSION) != Z_OK)
        return fail(error, "compression failed");

    // Bytes 10 to 12 stay zero: the standard compression and filter methods, and no interlace.
    std::uint8_t header[13] = {};
    put_be32(header, static_cast<std::uint32_t>(width));
    put_be32(header + 4, static_cast<std::uint32_t>(height));
    header[8] = 8;                      // bit depth
    header[9] = channels == 4 ? 6 : 2;  // RGBA or RGB
    // A chunk's length field is 31 bits; large images take several IDAT chunks.
    constexpr std::size_t kMaxChunk = std::size_t(1) << 30;
    // Rounds up: 2^30 packed bytes take one chunk, one byte more takes two.
    const std::size_t idat_chunks = (packed_size + kMaxChunk - 1) / kMaxChunk;
    try {
        // Signature, IHDR, the IDAT data with 12 bytes of framing per chunk, and IEND. 100 packed
        // bytes give 8 + 25 + 100 + 12 + 12 = 157. put_chunk does no bounds checks, so this sum
        // must match the writes below exactly.
        png->resize(8 + (12 + 13) + packed_size + 12 * idat_chunks + 12);
    } catch (const std::bad_alloc&) {
        return fail(error, "out of memory");
    }
    std::uint8_t* p = png->data();
    std::memcpy(p, kSignature, 8);
    p = put_chunk(p + 8, "IHDR", header, sizeof(header));
    for (std::size_t at = 0; at < packed_size; at += kMaxChunk) {
        p = put_chunk(p, "IDAT", packed.data() + at, std::min(kMaxChunk, packed_size - at));
    }
    put_chunk(p, "IEND", nullptr, 0);
    return true;
}

bool write_png(const std::string& path, int width, int height, const std::uint8_t* rgba,
               std::string* error) {
    std::vector<std::uint8_t> png;
    if (!encode_png(width, height, rgba, &png, error)) return false;
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "wb"),
                                                         &std::fclose);
    if (!file) return fail(error, "cannot create the file");
    const bool written = std::fwrite(png.data(), 1, png.size(), file.get()) == png.size();
    // fclose flushes buffered data, so a full disk may show only here. It stands first in the
    // condition so that it runs even after a short write, and release() keeps the deleter from
    // closing the file twice.
    if (std::fclose(file.release()) != 0 || !written) return fail(error, "cannot write the file");
    return true;
}
