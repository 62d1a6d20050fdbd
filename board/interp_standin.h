#pragma once
// The picture interpolation's second run and twin board, as far as the reset and the hooks call
// them. This stand-in has no twin and makes no second run; the second run replaces it.

#include <cstdint>

struct InterpRecords {
    /// A twin board exists (never, with the stand-in).
    bool has_twin = false;

    void release_slot(int /*slot*/) {}
    void sync_twin() {}
    void stop_twin() {}

    // The hooks' calls of the second run. The stand-in answers let every dispatcher go on with
    // the game's own hooks.
    bool on_projection_loop(std::uint32_t /*pc*/) { return false; }
    void on_object_matrix(std::uint8_t /*mode*/) {}
};
