#pragma once
// The video back ends' factories and the board's hand-over to a back end, as the host calls
// them. This stand-in makes no back end (a test may install one through host_test_hooks) and
// hands the board's latched page and presents straight to the back end it has; the back ends
// and the board's GPU path replace it behind the same calls.

#include "board/zarn_unit.h"
#include "core/host.h"
#include "video/video_backend.h"

#include <memory>

inline std::unique_ptr<IVideoBackend> create_gl_backend() {
    return host_test_hooks().make_backend ? host_test_hooks().make_backend(1) : nullptr;
}
inline std::unique_ptr<IVideoBackend> create_vk_backend() {
    return host_test_hooks().make_backend ? host_test_hooks().make_backend(2) : nullptr;
}

inline void attach_backend(ZarnUnit& board, IVideoBackend* backend) {
    board.backend = backend;
}

/// Latches the current picture in the back end and lets pictures through again.
inline void latch_page(ZarnUnit& board) {
    board.fast_boot = 0;
    if (board.backend) board.backend->latch(board.page_control & 1, board.visible_height);
}

inline void board_present(ZarnUnit& board) {
    if (board.backend) board.backend->present(board.visible_width, board.visible_height);
}
