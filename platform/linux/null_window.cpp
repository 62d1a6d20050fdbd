// The null window: records the host's calls and plays scripted events, for headless runs.

#include "platform/window.h"

#include <algorithm>
#include <utility>

namespace platform {

NullWindow::NullWindow(const WindowDesc& desc)
    : desc_(desc), title_(desc.title), width_(desc.width), height_(desc.height) {
    record("create", {desc.x, desc.y, desc.width, desc.height, int(desc.kind)}, desc.title);
}

void NullWindow::record(const char* name, std::vector<long long> args, std::string text) {
    calls_.push_back(Call{name, std::move(args), std::move(text)});
}

void NullWindow::push_message(const WindowMessage& message) {
    queue_.push_back(message);
}

void NullWindow::at_poll(std::uint64_t poll, std::function<void()> action) {
    actions_.emplace_back(poll, std::move(action));
}

void NullWindow::set_key_held(int virtual_key, bool held) {
    if (virtual_key >= 0 && virtual_key < 256) held_[std::size_t(virtual_key)] = held;
}

bool NullWindow::poll_message(WindowMessage* out) {
    ++polls_;
    for (auto& [poll, action] : actions_) {
        if (poll == polls_ && action) {
            auto run = std::move(action);
            action = nullptr;
            run();
        }
    }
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
    if (on != cursor_) record("show_cursor", {on ? 1 : 0});
    cursor_ = on;
}

bool NullWindow::key_held(int virtual_key) const {
    return virtual_key >= 0 && virtual_key < 256 && held_[std::size_t(virtual_key)];
}

bool NullWindow::present_pixels(const std::uint32_t* pixels, int w, int h, int stride, int x, int y,
                                int dw, int dh, bool smooth) {
    ++presents_;
    if (calls_.empty() || calls_.back().name != "present_pixels" ||
        calls_.back().args != std::vector<long long>{w, h, x, y, dw, dh, smooth ? 1 : 0})
        record("present_pixels", {w, h, x, y, dw, dh, smooth ? 1 : 0});
    // The client area as a nearest-neighbour stretch: enough for tests that compare pictures
    // presented at their own size, and cheap when the destination is empty.
    shown_.assign(std::size_t(std::max(width_, 0)) * std::size_t(std::max(height_, 0)), 0);
    if (w <= 0 || h <= 0 || dw <= 0 || dh <= 0) return true;
    for (int row = std::max(y, 0); row < std::min(y + dh, height_); ++row) {
        const int sy = int((long long)(row - y) * h / dh);
        const std::uint32_t* from = pixels + std::size_t(sy) * std::size_t(stride);
        std::uint32_t* to = shown_.data() + std::size_t(row) * std::size_t(width_);
        for (int col = std::max(x, 0); col < std::min(x + dw, width_); ++col)
            to[col] = from[(long long)(col - x) * w / dw] & 0xFFFFFF;
    }
    return true;
}

bool NullWindow::read_pixels(std::vector<std::uint32_t>* pixels, int* width, int* height) {
    if (presents_ == 0) return false;
    *pixels = shown_;
    *width = width_;
    *height = height_;
    return true;
}

}  // namespace platform
