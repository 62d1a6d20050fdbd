#pragma once
// The layout texts of the core records and their fingerprints, one builder for both CPUs. A
// layout text names the fields module code addresses, one line per field:
//   <tab>static_assert(offsetof(D, <name>) == <offset>, "the core's layout: <name>");<line feed>
// and a fingerprint is FNV-1a 32 over the text immediately followed by the record's size in
// decimal. Everything is constexpr, so a fingerprint can also be computed (and checked) while
// compiling, from the same field list the host formats at run time.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

/// One field of a layout text.
struct LayoutField {
    const char* name;
    std::size_t offset;
};

namespace layout {

inline constexpr std::uint32_t kFnvOffsetBasis = 0x811C9DC5u;
inline constexpr std::uint32_t kFnvPrime = 16777619u;

/// FNV-1a 32 of `bytes` (as unsigned), continued from `h`.
constexpr std::uint32_t fnv1a32(std::string_view bytes, std::uint32_t h = kFnvOffsetBasis) {
    for (char b : bytes) h = (h ^ static_cast<unsigned char>(b)) * kFnvPrime;
    return h;
}

/// The decimal digits of `v` into `digits`; gives their count.
constexpr std::size_t decimal(std::size_t v, char (&digits)[24]) {
    char reversed[24] = {};
    std::size_t n = 0;
    do {
        reversed[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v);
    for (std::size_t i = 0; i < n; ++i) digits[i] = reversed[n - 1 - i];
    return n;
}

/// Hands the parts of the layout text of `fields`, in order, to `out` (a string_view each).
template <typename Out>
constexpr void parts(std::span<const LayoutField> fields, Out&& out) {
    for (const LayoutField& f : fields) {
        char digits[24] = {};
        const std::size_t n = decimal(f.offset, digits);
        out(std::string_view("\tstatic_assert(offsetof(D, "));
        out(std::string_view(f.name));
        out(std::string_view(") == "));
        out(std::string_view(digits, n));
        out(std::string_view(", \"the core's layout: "));
        out(std::string_view(f.name));
        out(std::string_view("\");\n"));
    }
}

/// The layout text of `fields`.
inline std::string text(std::span<const LayoutField> fields) {
    std::string result;
    parts(fields, [&result](std::string_view part) { result += part; });
    return result;
}

/// FNV-1a 32 over the layout text of `fields` followed by `record_size` in decimal.
constexpr std::uint32_t fingerprint(std::span<const LayoutField> fields, std::size_t record_size) {
    std::uint32_t h = kFnvOffsetBasis;
    parts(fields, [&h](std::string_view part) { h = fnv1a32(part, h); });
    char digits[24] = {};
    return fnv1a32(std::string_view(digits, decimal(record_size, digits)), h);
}

}  // namespace layout
