// PNG reader and writer: round trips, every colour type and filter, the malformed files and
// their reasons, and hostile bytes that must never be read past.

#include "board/video/board_video.h"
#include "platform/platform.h"
#include "tests/kit/common/temp_dir.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// Appends v with the highest byte first, the order PNG uses for its numbers: 5 becomes 0, 0, 0, 5.
// The offset is taken before the resize, so earlier bytes stay in place.
void put32(Bytes* out, std::uint32_t v) {
    const std::size_t at = out->size();
    out->resize(at + 4);
    for (int i = 0; i < 4; ++i) (*out)[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

// Lays out one chunk: four length bytes, four type bytes, the data from offset 8, and four CRC
// bytes at the end. The length counts the data alone, so an empty IEND has length 0 and takes 12
// bytes.
Bytes chunk(const char* type, const Bytes& data) {
    Bytes out(12 + data.size(), 0);  // the reader ignores CRCs: leave them 0
    for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(data.size() >> (24 - 8 * i));
    for (int i = 0; i < 4; ++i) out[4 + i] = static_cast<std::uint8_t>(type[i]);
    for (std::size_t i = 0; i < data.size(); ++i) out[8 + i] = data[i];
    return out;
}

// Compresses the scanlines into one zlib stream. `size` goes in as the capacity, which
// compressBound makes large enough for the worst case, and comes back as the real length, so the
// final resize cuts off the unused tail.
Bytes zlib_pack(const Bytes& raw) {
    uLongf size = compressBound(raw.size());
    Bytes out(size);
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and do not
    // compile in a function that returns Bytes.
    EXPECT_EQ(compress2(out.data(), &size, raw.data(), raw.size(), 9), Z_OK);
    out.resize(size);
    return out;
}

// The defaults describe a 2 x 2 RGBA picture of 8 bits per channel. Malformed cases name leading
// fields only, so {0, 2} changes the width and keeps the valid depth, colour type and interlace.
struct Header {
    std::uint32_t width = 2, height = 2;
    int depth = 8, colour = 6, interlace = 0;
};

// The data is 13 bytes: two sizes of four bytes, then depth, colour type, compression method,
// filter method and interlace. With the 12 bytes of framing the chunk is 25 bytes long, a number
// other tests use to find what follows it.
Bytes ihdr(const Header& h) {
    Bytes d;
    put32(&d, h.width);
    put32(&d, h.height);
    d.push_back(static_cast<std::uint8_t>(h.depth));
    d.push_back(static_cast<std::uint8_t>(h.colour));
    d.push_back(0);
    d.push_back(0);
    d.push_back(static_cast<std::uint8_t>(h.interlace));
    return chunk("IHDR", d);
}

// A file: signature, IHDR, the extra chunks, the compressed scanlines split into `parts` IDATs.
Bytes make_png(const Header& h, const Bytes& scanlines, const std::vector<Bytes>& extra = {},
               int parts = 1) {
    Bytes out = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
    Bytes head = ihdr(h);
    out.insert(out.end(), head.begin(), head.end());
    for (const Bytes& e : extra) out.insert(out.end(), e.begin(), e.end());
    // The scanlines are compressed once and only then cut, so a split can fall anywhere inside the
    // zlib stream. A reader that inflates each IDAT separately would fail on such a file.
    Bytes packed = zlib_pack(scanlines);
    std::size_t at = 0;
    for (int p = 0; p < parts; ++p) {
        // The last slice takes whatever the division left over. With 20 packed bytes and 3 parts
        // the slices are 6, 6 and 8 bytes.
        std::size_t take = p + 1 == parts ? packed.size() - at : packed.size() / parts;
        Bytes slice(packed.begin() + at, packed.begin() + at + take);
        Bytes c = chunk("IDAT", slice);
        out.insert(out.end(), c.begin(), c.end());
        at += take;
    }
    Bytes end = chunk("IEND", {});
    out.insert(out.end(), end.begin(), end.end());
    return out;
}

// Filters rows of `bpp`-byte pixels the way an encoder would, one filter type per row.
Bytes filter_rows(const std::vector<Bytes>& rows, int bpp, const std::vector<int>& filters) {
    Bytes out;
    // The row above the first one counts as zeros. Its size comes from rows[0], so there must be
    // at least one row and no row may be longer than the first.
    Bytes prev(rows[0].size(), 0);
    for (std::size_t r = 0; r < rows.size(); ++r) {
        const Bytes& row = rows[r];
        // The filter list repeats when there are more rows than filters: with {0, 5}, even rows
        // get 0 and odd rows get 5. A type outside 0-4 is written as it is with a prediction of 0,
        // which is how the bad filter case is built.
        const int f = filters[r % filters.size()];
        out.push_back(static_cast<std::uint8_t>(f));
        for (std::size_t i = 0; i < row.size(); ++i) {
            // a is the same byte of the pixel to the left, b the byte above, c the byte above and
            // to the left. The distance is bpp bytes, not one, so red is predicted from red; the
            // first pixel has no left neighbour and uses 0.
            int a = i >= std::size_t(bpp) ? row[i - bpp] : 0;
            int b = prev[i];
            int c = i >= std::size_t(bpp) ? prev[i - bpp] : 0;
            int pred = 0;
            if (f == 1) pred = a;
            if (f == 2) pred = b;
            // The sum is formed in int, so it does not wrap at 256: a = 200 and b = 100 give 150.
            if (f == 3) pred = (a + b) / 2;
            if (f == 4) {
                // Paeth takes the neighbour closest to a + b - c, with ties going to a, then b.
                // For a = 10, b = 20, c = 12, p is 18 and the distances are 8, 2 and 6, so b is
                // chosen. A different tie order would not match what decoders undo.
                int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
                pred = (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
            }
            // The difference is kept modulo 256: a byte of 3 with a prediction of 250 is stored as
            // 9, and adding 250 back gives 3 again.
            out.push_back(static_cast<std::uint8_t>(row[i] - pred));
        }
        // Later rows are predicted from the original bytes, not the filtered ones, because those
        // are what a decoder has after undoing this row.
        prev = row;
    }
    return out;
}

// Width and height start at -1, which no picture has, so a decoder that leaves them unset cannot
// match an expected size by chance.
struct Decoded {
    bool ok = false;
    int width = -1, height = -1;
    Bytes rgba;
    std::string error;
};

Decoded decode(const Bytes& file) {
    Decoded d;
    d.ok = decode_png(file.data(), file.size(), &d.width, &d.height, &d.rgba, &d.error);
    return d;
}

// A repeatable pattern of w * h RGBA pixels. i * 37 alone would repeat every 256 bytes; adding i /
// 7 breaks that period, so shifted or swapped rows show up in a comparison.
Bytes test_picture(int w, int h) {
    Bytes rgba(std::size_t(w) * h * 4);
    for (std::size_t i = 0; i < rgba.size(); ++i)
        rgba[i] = static_cast<std::uint8_t>(i * 37 + i / 7);
    return rgba;
}

TEST(Png, EncodeDecodeRoundTripAndFile) {
    const int w = 37, h = 11;
    const Bytes rgba = test_picture(w, h);
    Bytes png;
    ASSERT_TRUE(encode_png(w, h, rgba.data(), &png));
    Decoded d = decode(png);
    ASSERT_TRUE(d.ok) << d.error;
    EXPECT_EQ(d.width, w);
    EXPECT_EQ(d.height, h);
    EXPECT_EQ(d.rgba, rgba);

    // The file on disk must hold the same bytes that encode_png returned, so both ways of writing
    // give one result.
    kit::TempDir dir;
    const std::string path = dir / "picture.png";
    ASSERT_TRUE(write_png(path, w, h, rgba.data()));
    Bytes file;
    std::string error;
    ASSERT_TRUE(platform::read_file(path, &file, &error)) << error;
    EXPECT_EQ(file, png);

    // The parent directory does not exist, and write_png is expected to report that rather than
    // create it.
    EXPECT_FALSE(write_png(dir / "missing/picture.png", w, h, rgba.data(), &error));
    EXPECT_EQ(error, "cannot create the file");

    // Sizes no picture has are refused before anything is allocated or read.
    for (auto [width, height] : {std::pair{0, h}, std::pair{w, -1}, std::pair{kPngMaxSide + 1, 1},
                                 std::pair{1, kPngMaxSide + 1}, std::pair{1 << 30, 1 << 30}}) {
        // Without the clear, a round could pass on the "bad size" left by the one before. The last
        // pair multiplies to 2^60, which is 0 in 32 bits, so a check on a wrapped product would
        // miss it.
        error.clear();
        EXPECT_FALSE(encode_png(width, height, rgba.data(), &png, &error)) << width;
        EXPECT_EQ(error, "bad size") << width;
        EXPECT_FALSE(write_png(dir / "absurd.png", width, height, rgba.data(), &error));
        EXPECT_EQ(error, "bad size");
    }
    EXPECT_FALSE(platform::file_exists(dir / "absurd.png"));

    // Three channels: an RGB file (colour type 2) that decodes with alpha 255.
    const Bytes rgb(rgba.begin(), rgba.begin() + std::ptrdiff_t(w) * h * 3);
    // The same bytes are read as three-channel pixels here, so the first 1221 of the 1628 bytes
    // are enough.
    ASSERT_TRUE(encode_png(w, h, rgb.data(), &png, nullptr, 3));
    // Byte 25 is the colour type: 8 signature bytes, 8 for the IHDR length and type, then 9 for
    // width, height and depth.
    EXPECT_EQ(png[25], 2);
    d = decode(png);
    ASSERT_TRUE(d.ok) << d.error;
    for (std::size_t i = 0; i < std::size_t(w) * h; ++i) {
        EXPECT_EQ(d.rgba[i * 4], rgb[i * 3]);
        EXPECT_EQ(d.rgba[i * 4 + 2], rgb[i * 3 + 2]);
        EXPECT_EQ(d.rgba[i * 4 + 3], 255);
    }
    EXPECT_FALSE(encode_png(w, h, rgb.data(), &png, &error, 2));
    EXPECT_EQ(error, "bad channel count");
}

// Every colour type through every filter: the filters of the rows cycle through 0-4, so each
// one meets a left neighbour and a row above.
TEST(Png, ColourTypesAndFilters) {
    // Six rows against five filters: rows 0 to 4 use filters 0 to 4, and row 5 starts again with
    // 0.
    const int w = 5, h = 6;
    // bpp has to agree with the colour type, as it sets both the row length and the filter
    // distance: grey 1, RGB 3, grey with alpha 2, RGBA 4.
    struct Case {
        int colour, bpp;
    };
    for (Case c : {Case{0, 1}, Case{2, 3}, Case{4, 2}, Case{6, 4}}) {
        std::vector<Bytes> rows;
        for (int y = 0; y < h; ++y) {
            Bytes row;
            // The values start at 200 and pass 255 within the first row (i = 2 gives 258, stored
            // as 2), so the filters have to handle wrapped differences.
            for (int i = 0; i < w * c.bpp; ++i)
                row.push_back(static_cast<std::uint8_t>(y * 53 + i * 29 + 200));
            rows.push_back(row);
        }
        Header hd{w, h, 8, c.colour, 0};
        Decoded d = decode(make_png(hd, filter_rows(rows, c.bpp, {0, 1, 2, 3, 4}), {}, 3));
        ASSERT_TRUE(d.ok) << "colour " << c.colour << ": " << d.error;
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                const std::uint8_t* s = rows[y].data() + x * c.bpp;
                const std::uint8_t* p = d.rgba.data() + (y * w + x) * 4;
                std::uint8_t want[4];
                // The decoder's output is RGBA for each colour type: grey is copied into three
                // channels, and alpha is 255 where the file has none.
                switch (c.colour) {
                    case 0:
                        want[0] = want[1] = want[2] = s[0], want[3] = 255;
                        break;
                    case 2:
                        want[0] = s[0], want[1] = s[1], want[2] = s[2], want[3] = 255;
                        break;
                    case 4:
                        want[0] = want[1] = want[2] = s[0], want[3] = s[1];
                        break;
                    default:
                        want[0] = s[0], want[1] = s[1], want[2] = s[2], want[3] = s[3];
                        break;
                }
                ASSERT_EQ(Bytes(p, p + 4), Bytes(want, want + 4))
                    << "colour " << c.colour << " at " << x << "," << y;
            }
        }
    }
}

// Palette images: indices past a short tRNS are opaque, indices past the palette are black; a
// later PLTE replaces an earlier one.
TEST(Png, PaletteAndTransparency) {
    // This palette has a fourth entry and its replacement has three. Index 3 must come out black;
    // 4, 4, 4 would mean the two palettes had been merged.
    Bytes early = {1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4};
    Bytes palette = {10, 20, 30, 40, 50, 60, 70, 80, 90};  // three entries
    Bytes trns = {0, 128};                                 // covers entries 0 and 1
    // The leading 0 is the row's filter type; the five pixels are the indices 0, 1, 2, 3 and 200.
    Bytes scan = {0, 0, 1, 2, 3, 200};
    Header hd{5, 1, 8, 3, 0};
    Decoded d = decode(
        make_png(hd, scan, {chunk("PLTE", early), chunk("PLTE", palette), chunk("tRNS", trns)}));
    ASSERT_TRUE(d.ok) << d.error;
    const Bytes want = {10, 20,  30, 0, 40, 50,  60, 128, 70, 80,
                        90, 255, 0,  0, 0,  255, 0,  0,   0,  255};
    EXPECT_EQ(d.rgba, want);
}

TEST(Png, LargestSide) {
    // One grey row needs 16384 pixel bytes and one filter byte, hence 16385. The next header is
    // one pixel wider with data to match, so only its size can be the reason for refusal.
    Header ok{16384, 1, 8, 0, 0};
    EXPECT_TRUE(decode(make_png(ok, Bytes(16385, 0))).ok);
    Header wide{16385, 1, 8, 0, 0};
    EXPECT_EQ(decode(make_png(wide, Bytes(16386, 0))).error, "bad size");
}

// Each malformed file is refused with its own reason.
TEST(Png, MalformedFilesAndTheirReasons) {
    // Two rows of eight bytes are a 2 x 2 RGBA picture, matching the default Header. With the
    // filter bytes that makes 18 bytes.
    const Bytes good_scan = filter_rows({Bytes(8, 7), Bytes(8, 9)}, 4, {0});
    const Bytes good = make_png({}, good_scan);
    const Bytes sig(good.begin(), good.begin() + 8);
    // An empty scan stands for good_scan, so most cases change the header alone. With {2, 3} the
    // header asks for 27 bytes and gets 18.
    auto with = [&](Header h, Bytes scan = {}) {
        return make_png(h, scan.empty() ? good_scan : scan);
    };
    auto join = [](std::vector<Bytes> parts) {
        Bytes out;
        for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    Bytes past_end = good;
    // Byte 11 is the low byte of the IHDR length, so 13 becomes 255, more than the whole file.
    past_end[8 + 3] = 0xFF;  // IHDR length runs past the end
    Bytes huge_length = good;
    for (int i = 0; i < 4; ++i) huge_length[8 + i] = 0xFF;  // 0xFFFFFFFF: no 32-bit wrap
    // An IDAT just short of 2^32 bytes: a bound computed in 32 bits wraps below the file size.
    Bytes wrapping_idat = join({sig, ihdr({}), chunk("IDAT", Bytes(20, 0x55)), chunk("IEND", {})});
    // The signature and the 25-byte IHDR chunk put the IDAT length field at offset 33. Added to
    // 0xFFFFFFF0 in 32 bits, that offset and 12 framing bytes give 29, inside the 77-byte file.
    const std::size_t idat_at = sig.size() + 25;
    for (int i = 0; i < 4; ++i)
        wrapping_idat[idat_at + i] = static_cast<std::uint8_t>(0xFFFFFFF0u >> (24 - 8 * i));
    Bytes bad_sig = good;
    bad_sig[1] = 'Q';
    Bytes garbage_idat = join({sig, ihdr({}), chunk("IDAT", Bytes(20, 0x55)), chunk("IEND", {})});
    Bytes no_idat = join({sig, ihdr({}), chunk("IEND", {})});
    Bytes packed = zlib_pack(good_scan);
    // Five bytes take away the four-byte Adler-32 checksum and the last byte of the compressed
    // data, so inflate never reaches the end of the stream.
    Bytes cut_stream = join(
        {sig, ihdr({}), chunk("IDAT", Bytes(packed.begin(), packed.end() - 5)), chunk("IEND", {})});
    // The chunk itself is complete but holds 12 bytes where an IHDR has 13. The expected reason is
    // therefore about the size, not about truncation.
    Bytes short_ihdr =
        join({sig, chunk("IHDR", Bytes(12, 1)), chunk("IDAT", packed), chunk("IEND", {})});

    struct Case {
        const char* name;
        Bytes file;
        const char* reason;
    };
    // Where a file has two faults, the expected reason fixes the order of the checks: 16 bit with
    // interlace must report the depth. The 32-byte file is one byte short of a signature plus
    // IHDR.
    const std::vector<Case> cases = {
        {"32 bytes", Bytes(good.begin(), good.begin() + 32), "file too small"},
        {"empty", Bytes(), "file too small"},
        {"wrong signature", bad_sig, "not a PNG"},
        {"chunk past the end", past_end, "truncated chunk"},
        {"length 0xFFFFFFFF", huge_length, "truncated chunk"},
        {"IDAT length 0xFFFFFFF0", wrapping_idat, "truncated chunk"},
        {"width 0", with({0, 2}), "bad size"},
        {"height 16385", with({2, 16385}), "bad size"},
        {"negative width", with({0x80000000u, 2}), "bad size"},
        {"short IHDR ignored", short_ihdr, "bad size"},
        {"16 bit", with({2, 2, 16, 6, 0}), "only 8 bit PNGs are supported"},
        {"16 bit and interlaced", with({2, 2, 16, 6, 1}), "only 8 bit PNGs are supported"},
        {"interlaced", with({2, 2, 8, 6, 1}), "interlaced PNGs are not supported"},
        {"colour type 5", with({2, 2, 8, 5, 0}), "unsupported colour type"},
        {"garbage IDAT", garbage_idat, "inflate failed"},
        {"no IDAT", no_idat, "inflate failed"},
        {"stream cut short", cut_stream, "inflate failed"},
        {"one row missing", with({2, 3}), "short image data"},
        // Claims a gigabyte of pixels: the buffer grows with the data, not with the claim.
        {"largest claim, little data", with({16384, 16384}), "short image data"},
        {"filter 5", with({2, 2}, filter_rows({Bytes(8, 7), Bytes(8, 9)}, 4, {0, 5})),
         "bad filter"},
    };
    for (const Case& c : cases) {
        Decoded d = decode(c.file);
        EXPECT_FALSE(d.ok) << c.name;
        EXPECT_EQ(d.error, c.reason) << c.name;
    }
    // The error pointer is optional: a failure with nullptr must still return false without
    // writing a reason.
    int w = 0, h = 0;
    Bytes rgba;
    EXPECT_FALSE(decode_png(past_end.data(), past_end.size(), &w, &h, &rgba, nullptr));
}

// Cut and damaged copies of a valid file: every outcome is a success or one of the reasons,
// and (under AddressSanitizer) no byte past the buffer is read.
TEST(Png, HostileBytesStayInsideTheBuffer) {
    const Bytes palette = {1, 2, 3, 4, 5, 6};
    std::vector<Bytes> rows;
    // Each row is filled with its own number, and the palette has two entries, so rows 2 to 8 also
    // use indices past its end.
    for (int y = 0; y < 9; ++y) rows.push_back(Bytes(9, static_cast<std::uint8_t>(y)));
    const Bytes good = make_png({9, 9, 8, 3, 0}, filter_rows(rows, 1, {0, 1, 2, 3, 4}),
                                {chunk("PLTE", palette), chunk("tRNS", {9})}, 2);
    const std::set<std::string> reasons = {"file too small",
                                           "not a PNG",
                                           "truncated chunk",
                                           "bad size",
                                           "only 8 bit PNGs are supported",
                                           "interlaced PNGs are not supported",
                                           "unsupported colour type",
                                           "inflate failed",
                                           "short image data",
                                           "bad filter"};
    auto check = [&](const Bytes& file) {
        // An exact-size heap copy, so a read past the end is caught.
        std::unique_ptr<std::uint8_t[]> copy(
            new std::uint8_t[file.size() + (file.empty() ? 1 : 0)]);
        std::copy(file.begin(), file.end(), copy.get());
        int w = 0, h = 0;
        Bytes rgba;
        std::string error;
        // A damaged file may still decode, possibly with another size, so only the agreement
        // between buffer and reported size is checked.
        if (decode_png(copy.get(), file.size(), &w, &h, &rgba, &error)) {
            EXPECT_EQ(rgba.size(), std::size_t(w) * h * 4);
        } else {
            EXPECT_TRUE(reasons.count(error)) << error;
        }
    };
    // Tries each prefix, from the empty file to the complete one.
    for (std::size_t n = 0; n <= good.size(); ++n) check(Bytes(good.begin(), good.begin() + n));
    // The fixed seed makes mt19937 give the same sequence on each run, so a failing round can be
    // repeated.
    std::mt19937 rng(7);
    for (int round = 0; round < 3000; ++round) {
        Bytes file = good;
        const int flips = 1 + static_cast<int>(rng() % 4);
        // The eight signature bytes are left alone; damage there would end in "not a PNG" before
        // the chunk code ran. Two writes may hit the same byte or store its old value.
        for (int i = 0; i < flips; ++i)
            file[8 + rng() % (file.size() - 8)] = static_cast<std::uint8_t>(rng());
        check(file);
    }
}

}  // namespace
