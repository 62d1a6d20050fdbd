#pragma once
// The picture interpolation's records inside the board, as far as the frame driver and the
// page-control write read them. This stand-in keeps the switches off, so no picture in between is
// ever due; the picture interpolation replaces it with its own records.

#include <cstddef>
#include <cstdint>

/// One object of a recorded picture as the third game's point capture hands it over: the
/// capture's inputs, so that the picture interpolation can project the object's points again.
struct PictureObject {
    std::int32_t point_list = 0;  ///< address of the object's points
    std::int32_t zero0 = 0;
    std::int32_t table_base = 0;  ///< the reciprocal-depth table
    std::int32_t zero1 = 0;
    std::uint32_t point_count = 0;
    std::int32_t zero2 = 0;
    std::uint8_t mode = 0;  ///< 8 indexed, 4 2D, else the 3D mode's clamp bits
    std::uint8_t pad0[7] = {};
    std::int64_t index_limit = 0;
    double matrix[9] = {};  ///< rows without their fourth values
    double translation[3] = {};
    double centre_x = 0;
    double y_offset = 0;                              ///< indexed mode
    double scale = 0, x_offset = 0, y_offset_2d = 0;  ///< 2D mode
    std::uint8_t reserved[128] = {};
};
static_assert(sizeof(PictureObject) == 304, "the object record is 304 bytes");
static_assert(offsetof(PictureObject, mode) == 24 && offsetof(PictureObject, index_limit) == 32 &&
                  offsetof(PictureObject, matrix) == 40 &&
                  offsetof(PictureObject, centre_x) == 136 && offsetof(PictureObject, scale) == 152,
              "the object record's fields sit where the recording reads them");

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
    /// A captured object with its points (three floats a point) and their slots (-1: none);
    /// the stand-in records nothing.
    void record_object(const PictureObject& /*object*/, const float* /*points*/,
                       const std::int32_t* /*slots*/, std::uint32_t /*count*/) {}
};
