#pragma once
// A desktop helper (the folder dialog, the file manager) run beside the launcher's frames: the
// frames go on drawing and answering the window while the helper waits for the user, and the
// frame that finds it ended hands its answer on.

#include <atomic>
#include <functional>
#include <string>
#include <thread>

namespace launcher_detail {

class HelperJob final {
public:
    /// The helper's work on its own thread: `text` in and out (a folder), true when the user
    /// answered. It ends early once `cancel` is set.
    using Work = std::function<bool(std::string* text, const std::atomic<bool>& cancel)>;
    /// The answer, on the thread that polls.
    using Done = std::function<void(bool answered, const std::string& text)>;

    HelperJob() = default;
    /// Cancels a running helper and waits for its thread.
    ~HelperJob();
    HelperJob(const HelperJob&) = delete;
    HelperJob& operator=(const HelperJob&) = delete;

    /// Starts `work` with `text`; false with the reason when a helper still runs or no thread
    /// could start.
    bool start(Work work, std::string text, Done done, std::string* error);
    /// Once a frame: when the work has ended, its thread is joined and `done` runs.
    void poll();
    /// From start() until poll() has handed the answer on.
    bool running() const { return started_; }

private:
    std::thread thread_;
    std::atomic<bool> cancel_{false};
    std::atomic<bool> ended_{false};
    bool started_ = false;
    // Written by the helper's thread before `ended_`, read after it.
    bool answered_ = false;
    std::string text_;
    Done done_;
};

}  // namespace launcher_detail
