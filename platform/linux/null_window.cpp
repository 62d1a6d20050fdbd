// The null window: records the host's calls and plays scripted events, for headless runs.

#include "platform/window.h"

#include <algorithm>
#include <utility>

namespace platform {

NullWindow::NullWindow(const WindowDesc& desc)
    : desc_(desc), title_(desc.title), width_(desc.width), height_(desc.height) {
    // Only the title and size become live state that set_title and place change later; desc_ keeps
    // what was asked for. The log therefore opens with "create" and its arguments in the order x,
    // y, width, height, kind.
    record("create", {desc.x, desc.y, desc.width, desc.height, int(desc.kind)}, desc.title);
}

void NullWindow::record(const char* name, std::vector<long long> args, std::string text) {
    calls_.push_back(Call{name, std::move(args), std::move(text)});
}

void NullWindow::push_message(const WindowMessage& message) {
    queue_.push_back(message);
}

void NullWindow::at_poll(std::uint64_t poll, std::function<void()> action) {
    // Poll numbers count from 1, because poll_message raises polls_ before it compares. An action
    // given for a poll that has already happened does not run.
    actions_.emplace_back(poll, std::move(action));
}

void NullWindow::set_key_held(int virtual_key, bool held) {
    if (virtual_key >= 0 && virtual_key < 256) held_[std::size_t(virtual_key)] = held;
}

bool NullWindow::poll_message(WindowMessage* out) {
    ++polls_;
    for (auto& [poll, action] : actions_) {
        if (poll == polls_ && action) {
            // The action is moved out and its slot emptied before it runs, so it runs once. The
            // emptied entry stays in the list and is skipped by the test above.
            auto run = std::move(action);
            action = nullptr;
            run();
        }
    }
    // Tested after the actions, so a message that an action pushes during this poll can be
    // returned by the same poll. On false, *out is left untouched.
    if (queue_.empty()) return false;
    *out = queue_.front();
    queue_.erase(queue_.begin());
    return true;
}

void NullWindow::set_title(const std::string& title) {
    title_ = title;
    record("set_title", {}, title);
}

void NullWindow::client_size(int* width, int* height) const {
    *width = width_;
    *height = height_;
}

void NullWindow::place(bool bordered, int x, int y, int width, int height) {
    bordered_ = bordered;
    x_ = x;
    y_ = y;
    width_ = width;
    height_ = height;
    record("place", {bordered ? 1 : 0, x, y, width, height});
}

void NullWindow::set_fullscreen(bool on) {
    fullscreen_ = on;
    record("set_fullscreen", {on ? 1 : 0});
}

void NullWindow::show() {
    record("show", {});
}
void NullWindow::raise() {
    record("raise", {});
}

void NullWindow::show_cursor(bool on) {
    // Only a change is logged: two calls in a row with the same value add at most one entry.
    if (on != cursor_) record("show_cursor", {on ? 1 : 0});
    cursor_ = on;
}

bool NullWindow::key_held(int virtual_key) const {
    return virtual_key >= 0 && virtual_key < 256 && held_[std::size_t(virtual_key)];
}

bool NullWindow::present_pixels(const std::uint32_t* pixels, int w, int h, int stride, int x, int y,
                                int dw, int dh, bool smooth) {
    ++presents_;
    const std::vector<long long> args{w, h, x, y, dw, dh, smooth ? 1 : 0};
    // A present with the same arguments as the call just before it adds no entry, so 60 equal
    // frames log one call while presents_ grows by 60. Any other recorded call in between starts a
    // new entry.
    if (calls_.empty() || calls_.back().name != "present_pixels" || calls_.back().args != args)
        record("present_pixels", args);
    // The picture is kept as given; the client area is made from it when it is read.
    picture_.resize(std::size_t(std::max(w, 0)) * std::size_t(std::max(h, 0)));
    // Stride counts pixels, not bytes, and the stored copy is packed. With w = 3 and stride = 4,
    // row 2 is read from offset 8 and stored at offset 6.
    for (int row = 0; row < h; ++row)
        std::copy_n(pixels + std::size_t(row) * std::size_t(stride), w,
                    picture_.data() + std::size_t(row) * std::size_t(w));
    picture_w_ = w;
    picture_h_ = h;
    target_ = {x, y, dw, dh};
    return true;
}

bool NullWindow::read_pixels(std::vector<std::uint32_t>* pixels, int* width, int* height) {
    if (presents_ == 0) return false;
    // The client area as a nearest-neighbour stretch of the last picture over black.
    const auto [x, y, dw, dh] = target_;
    pixels->assign(std::size_t(std::max(width_, 0)) * std::size_t(std::max(height_, 0)), 0);
    if (picture_w_ > 0 && picture_h_ > 0 && dw > 0 && dh > 0) {
        // Both loops are clipped to the client area, so a target that starts at a negative
        // position or reaches past the edge writes nothing outside the buffer.
        for (int row = std::max(y, 0); row < std::min(y + dh, height_); ++row) {
            // A picture 100 rows high shown at dh = 200 gives sy = 25 for the 50th row below y.
            // Since row - y stays below dh, sy stays below picture_h_; the wide type keeps the
            // product from overflowing.
            const int sy = int((long long)(row - y) * picture_h_ / dh);
            const std::uint32_t* from = picture_.data() + std::size_t(sy) * std::size_t(picture_w_);
            std::uint32_t* to = pixels->data() + std::size_t(row) * std::size_t(width_);
            for (int col = std::max(x, 0); col < std::min(x + dw, width_); ++col)
                to[col] = from[(long long)(col - x) * picture_w_ / dw] & 0xFFFFFF;
        }
    }
    *width = width_;
    *height = height_;
    return true;
}

}  // namespace platform
