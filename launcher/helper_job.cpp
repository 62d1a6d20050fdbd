/*
 * Runs one helper at a time on its own thread: start() launches it, the thread raises `ended_` as
 * its last step, and a later poll() joins it and delivers the answer.
 */
#include "launcher/helper_job.h"

#include "platform/thread.h"

namespace launcher_detail {

HelperJob::~HelperJob() {
    if (!started_) return;
    // This only asks the work to stop; the join lasts until it returns, and `done` is not called.
    cancel_.store(true);
    thread_.join();
}

bool HelperJob::start(Work work, std::string text, Done done, std::string* error) {
    if (started_) {
        if (error) *error = "a helper program still runs";
        return false;
    }
    cancel_.store(false);
    ended_.store(false);
    text_ = std::move(text);
    answered_ = false;
    done_ = std::move(done);
    std::string reason;
    if (!platform::start_thread(
            &thread_,
            [this, work = std::move(work)] {
                answered_ = work(&text_, cancel_);
                ended_.store(true, std::memory_order_release);
            },
            &reason)) {
        done_ = {};
        if (error) *error = reason;
        return false;
    }
    started_ = true;
    return true;
}

void HelperJob::poll() {
    if (!started_ || !ended_.load(std::memory_order_acquire)) return;
    thread_.join();
    // Cleared before `done` runs, because start() refuses while it is set.
    started_ = false;
    // Taken out first: `done` may start the next helper on this job.
    Done done = std::move(done_);
    // A moved-from std::function has an unspecified state, so it is emptied explicitly.
    done_ = {};
    const std::string text = std::move(text_);
    if (done) done(answered_, text);
}

}  // namespace launcher_detail
