// A toast facility for tests: records every notice it is asked to show,
// refuses a show when told to, and answers a shown notice's wait with a
// response the test gives (or ends its responses without one).
#pragma once

#include <atomic>
#include <mutex>
#include <vector>

#include "desktop/toast.h"

namespace kelo::desktop::toast {

class RecordingToaster : public Toaster {
public:
    Result<NoticeHandle> show(const Notice& notice) override;

    // The next show fails with this text.
    void fail_next_show(std::string text);
    // Everything shown (refused shows are not recorded).
    std::vector<Notice> shown() const;
    // How many handles of shown notices have been released.
    std::size_t released() const;
    // Answers the index-th shown notice; false when there is no such notice.
    bool respond(std::size_t index, Response response);
    // Ends the index-th notice's responses without one.
    bool end(std::size_t index);

private:
    mutable std::mutex mu_;
    std::optional<std::string> fail_next_;
    std::vector<Notice> shown_;
    std::vector<std::shared_ptr<ResponseSource>> sources_;
    std::shared_ptr<std::atomic<std::size_t>> released_ = std::make_shared<std::atomic<std::size_t>>(0);
};

// Installs a fresh RecordingToaster for the life of the object.
class ScopedRecordingToaster {
public:
    ScopedRecordingToaster() : toaster_(std::make_shared<RecordingToaster>()) { set_toaster(toaster_); }
    ~ScopedRecordingToaster() { set_toaster(nullptr); }
    RecordingToaster* operator->() const { return toaster_.get(); }
    RecordingToaster& operator*() const { return *toaster_; }

private:
    std::shared_ptr<RecordingToaster> toaster_;
};

}  // namespace kelo::desktop::toast
