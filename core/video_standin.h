#pragma once
// The video back ends' factories and the board's hand-over to a back end, as the host calls
// them. A test may install its own back end through host_test_hooks; otherwise the OpenGL back
// end is made here. The Vulkan back end stands in (none is made) until it lands behind the same
// call.

#include "board/zarn_unit.h"
#include "core/host.h"
#include "video/gl_backend.h"
#include "video/video_backend.h"

#include <memory>

inline std::unique_ptr<IVideoBackend> host_gl_backend() {
    return host_test_hooks().make_backend ? host_test_hooks().make_backend(1) : create_gl_backend();
}
inline std::unique_ptr<IVideoBackend> create_vk_backend() {
    return host_test_hooks().make_backend ? host_test_hooks().make_backend(2) : nullptr;
}

inline void attach_backend(ZarnUnit& board, IVideoBackend* backend) {
    board.attach_backend(backend);
}

/// The host's own latch after fast boot: flush, uploads, margins, latch.
inline void latch_page(ZarnUnit& board) {
    board.latch_page();
}

inline void board_present(ZarnUnit& board) {
    board.present();
}
