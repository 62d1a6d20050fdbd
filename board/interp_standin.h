#pragma once
// The picture interpolation's records inside the board, as far as the frame driver and the
// page-control write read them. This stand-in keeps the switches off, so no picture in between is
// ever due; the picture interpolation replaces it with its own records.

#include <cstdint>

struct InterpRecords {
    /// Pictures in between on.
    std::uint8_t enabled = 0;
    /// 3D in-betweens on.
    std::uint8_t enabled_3d = 1;
    /// A twin board exists (never, with the stand-in).
    bool has_twin = false;
    /// An in-between was latched at the previous hand-over.
    std::uint8_t latched_between = 0;

    void begin_picture(int /*page*/) {}
    void end_picture(int /*page*/) {}
    void record_margins(int /*page*/) {}
    void release_slot(int /*slot*/) {}
    void sync_twin() {}
    void stop_twin() {}

    // The hooks' calls. The stand-in finds no projection loop and no drawing routine, so its
    // hook answers let every dispatcher go on with the game's own hooks.
    void find_projection_loops() {}
    void find_drawing_routine() {}
    int on_drawing_routine_hook(std::uint32_t /*pc*/) { return 0; }
    bool on_projection_loop(std::uint32_t /*pc*/) { return false; }
    void on_object_matrix(std::uint8_t /*mode*/) {}
};
