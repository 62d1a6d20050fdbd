#pragma once
// Native game routines: seven small routines of the games' programs (matrix set-up and copies,
// a matrix-times-vector product and the process scheduler's allocation and sleep steps) that
// host code runs in place of the game's instructions, leaving registers, flags, memory and
// cycles as the game's routine would.

#include <cstdint>
#include <span>

/// One kind of native routine. Rows are found by a digest of their words; a row whose digest
/// is not known is never searched, so a program always runs its own code there.
struct NativeRoutine {
    const char* name;
    std::int32_t words;
    std::uint64_t digest;
    std::int32_t cycles;
    bool digest_known;
};

/// The table, indexed by kind (row 0 empty).
std::span<const NativeRoutine> native_routines();
/// FNV-1a 64 over the words' bytes, least significant first, from the digest's start value.
std::uint64_t native_digest(std::span<const std::uint32_t> words);
/// Sets the digest the finder looks for (tests install the digests of their own routines).
/// Not for use while a core runs.
void install_native_digest(int kind, std::uint64_t digest);
void clear_native_digests();
