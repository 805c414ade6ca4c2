/*
 * Records shown notices and lets a test answer them by index. Each successful show appends to
 * shown_ and sources_ together, so an index means the same notice in both.
 */
#include "desktop/toast_fake.h"

namespace kelo::desktop::toast {

Result<NoticeHandle> RecordingToaster::show(const Notice& notice) {
    std::lock_guard<std::mutex> lock(mu_);
    if (fail_next_) {
        std::string text = std::move(*fail_next_);
        // Cleared so that one request fails one show; the next is recorded as usual.
        fail_next_.reset();
        return err(std::move(text));
    }
    shown_.push_back(notice);
    auto source = std::make_shared<ResponseSource>();
    sources_.push_back(source);
    // The hook captures the shared counter and not the toaster, so a handle may outlive the fake.
    auto released = released_;
    return NoticeHandle(source, [released]() { released->fetch_add(1); });
}

void RecordingToaster::fail_next_show(std::string text) {
    std::lock_guard<std::mutex> lock(mu_);
    fail_next_ = std::move(text);
}

std::vector<Notice> RecordingToaster::shown() const {
    std::lock_guard<std::mutex> lock(mu_);
    return shown_;
}

std::size_t RecordingToaster::released() const {
    return released_->load();
}

bool RecordingToaster::respond(std::size_t index, Response response) {
    std::shared_ptr<ResponseSource> source;
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (index >= sources_.size()) return false;
        source = sources_[index];
    }
    // Put after mu_ is released, so a woken waiter can call the fake without blocking on this
    // call.
    source->put(std::move(response));
    return true;
}

bool RecordingToaster::end(std::size_t index) {
    std::shared_ptr<ResponseSource> source;
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (index >= sources_.size()) return false;
        source = sources_[index];
    }
    source->close();
    return true;
}

}  // namespace kelo::desktop::toast
