// A bounded first-in, first-out channel between threads. Sends never wait:
// they fail when the channel is full or its receiver is gone. The receiver
// sees the channel closed once every sender is gone and nothing is left.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace kelo::mic {

// State shared by the Sender and Receiver handles, which keep it alive through a shared_ptr. mu_
// guards the queue, the sender count and the receiver flag.
template <class T>
class ChannelCore {
public:
    explicit ChannelCore(std::size_t capacity) : capacity_(capacity) {}

    // Takes the value over even when it refuses it. With capacity 1, a second send before any
    // receive returns false.
    bool try_send(T value) {
        std::lock_guard<std::mutex> lock(mu_);
        if (!receiver_alive_ || items_.size() >= capacity_) return false;
        items_.push_back(std::move(value));
        cv_.notify_one();
        return true;
    }
    enum class Recv { Value, Timeout, Closed };
    // The queue is checked before the sender count, so values left by departed senders are still
    // delivered before Closed. out is written only for Value.
    Recv recv_until(std::chrono::steady_clock::time_point deadline, std::optional<T>& out) {
        std::unique_lock<std::mutex> lock(mu_);
        for (;;) {
            if (!items_.empty()) {
                out.emplace(std::move(items_.front()));
                items_.pop_front();
                return Recv::Value;
            }
            if (senders_ == 0) return Recv::Closed;
            // A value may arrive just as the deadline passes, so the queue is checked again after
            // a timeout. Spurious wakeups simply go round the loop.
            if (cv_.wait_until(lock, deadline) == std::cv_status::timeout && items_.empty()) {
                return senders_ == 0 ? Recv::Closed : Recv::Timeout;
            }
        }
    }
    std::optional<T> try_recv() {
        std::lock_guard<std::mutex> lock(mu_);
        if (items_.empty()) return std::nullopt;
        std::optional<T> out(std::move(items_.front()));
        items_.pop_front();
        return out;
    }
    void add_sender() {
        std::lock_guard<std::mutex> lock(mu_);
        ++senders_;
    }
    void drop_sender() {
        std::lock_guard<std::mutex> lock(mu_);
        --senders_;
        // Wakes a waiting receiver so that it notices when the count reaches zero.
        cv_.notify_all();
    }
    void drop_receiver() {
        std::lock_guard<std::mutex> lock(mu_);
        receiver_alive_ = false;
        items_.clear();
    }
    std::size_t size() const {
        std::lock_guard<std::mutex> lock(mu_);
        return items_.size();
    }

private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::deque<T> items_;
    std::size_t capacity_;
    // Zero means closed, so a Sender has to exist before the first receive; make_channel sees to
    // that.
    std::size_t senders_ = 0;
    bool receiver_alive_ = true;
};

template <class T>
class Sender {
public:
    Sender() = default;
    explicit Sender(std::shared_ptr<ChannelCore<T>> core) : core_(std::move(core)) {
        if (core_) core_->add_sender();
    }
    // Delegates to the counting constructor, so a copy is one more sender. A move takes over the
    // existing count instead.
    Sender(const Sender& o) : Sender(o.core_) {}
    Sender(Sender&& o) noexcept : core_(std::move(o.core_)) {}
    // The parameter leaves with the old core and its destructor drops that count. This serves
    // copy, move and self-assignment alike.
    Sender& operator=(Sender o) noexcept {
        std::swap(core_, o.core_);
        return *this;
    }
    ~Sender() { reset(); }
    void reset() {
        if (core_) core_->drop_sender();
        core_.reset();
    }
    bool try_send(T value) const { return core_ && core_->try_send(std::move(value)); }
    explicit operator bool() const { return core_ != nullptr; }

private:
    std::shared_ptr<ChannelCore<T>> core_;
};

template <class T>
class Receiver {
public:
    using Recv = typename ChannelCore<T>::Recv;
    Receiver() = default;
    explicit Receiver(std::shared_ptr<ChannelCore<T>> core) : core_(std::move(core)) {}
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    Receiver(Receiver&& o) noexcept : core_(std::move(o.core_)) {}
    Receiver& operator=(Receiver&& o) noexcept {
        reset();
        core_ = std::move(o.core_);
        return *this;
    }
    ~Receiver() { reset(); }
    void reset() {
        if (core_) core_->drop_receiver();
        core_.reset();
    }
    // Needs a core: a default-made, moved-from or reset receiver must not be asked. waiting() does
    // accept one and returns 0.
    Recv recv_until(std::chrono::steady_clock::time_point deadline, std::optional<T>& out) {
        return core_->recv_until(deadline, out);
    }
    // The next waiting value, without waiting.
    std::optional<T> try_recv() { return core_->try_recv(); }
    std::size_t waiting() const { return core_ ? core_->size() : 0; }

private:
    std::shared_ptr<ChannelCore<T>> core_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
    auto core = std::make_shared<ChannelCore<T>>(capacity);
    return {Sender<T>(core), Receiver<T>(core)};
}

}  // namespace kelo::mic
