// The documents a web view has shown and what each of them holds: its
// channels and the work it started (a folder watch, say). Both backends keep
// one table per window.
//
// A document is shown (the one the view shows now), away (not shown, but it
// may come back: the back/forward cache holds it, or it was last seen there)
// or gone (it ended: its channels are closed for good and its work ends).
// Only the shown document hears its channels: a send to a channel of a
// document that is away fails, and succeeds again once it is shown again.
// Only away documents count against the bound of documents kept; past it the
// one away longest is taken as gone.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/shell.h"

namespace kelo::host {

// Whether a document's channels reach it now; shared by the table and the
// document's channels, which outlive neither's need of it.
class DocumentPresence {
public:
    enum class State { Shown, Away, Gone };
    State state() const { return state_.load(std::memory_order_acquire); }
    void set(State state) { state_.store(state, std::memory_order_release); }

private:
    std::atomic<State> state_{State::Shown};
};

// The part of a channel that both backends share: its number, its
// document's presence and its own closed flag. A send goes ahead only while
// the channel is open and its document is shown.
class DocumentChannel : public IpcChannel {
public:
    DocumentChannel(std::shared_ptr<const DocumentPresence> presence, std::uint32_t id)
        : presence_(std::move(presence)), id_(id) {}
    std::uint32_t id() const override { return id_; }
    bool reaches_page() const override { return !closed_->load() && presence_->state() == DocumentPresence::State::Shown; }
    void close() { closed_->store(true); }
    bool closed() const { return closed_->load(); }

protected:
    // Why a send cannot go now, or nothing.
    Status may_send() const;
    // Shared with the messages on their way to the page: one that finds the
    // channel closed, or its document not shown, when it comes to run goes nowhere.
    const std::shared_ptr<std::atomic<bool>>& closed_flag() const { return closed_; }
    const std::shared_ptr<const DocumentPresence>& presence() const { return presence_; }

private:
    std::shared_ptr<const DocumentPresence> presence_;
    std::uint32_t id_;
    std::shared_ptr<std::atomic<bool>> closed_ = std::make_shared<std::atomic<bool>>(false);
};

class Documents {
public:
    // Makes a backend's channel for a document's number.
    using ChannelMaker =
        std::function<std::shared_ptr<DocumentChannel>(std::shared_ptr<const DocumentPresence>, std::uint32_t id)>;

    // The documents that are away and kept, at most; past that the one away
    // longest is gone. A browser's back/forward cache holds a few pages.
    static constexpr std::size_t kAwayKept = 16;

    Documents();
    Documents(const Documents&) = delete;
    Documents& operator=(const Documents&) = delete;
    ~Documents();

    // The document is shown: it started, or it was restored from the
    // back/forward cache. Every other document shown until now is away.
    void shown(const std::string& document);
    // A call came from the document. Only the shown document runs scripts,
    // so one never heard of is taken in as shown; the others keep their state.
    void heard(const std::string& document);
    // The document left: into the back/forward cache (`cached`), or for good.
    void left(const std::string& document, bool cached);
    // Every document is gone (their web process ended); with `for_good` the
    // window is gone, and no document is taken in again.
    void all_gone(bool for_good);

    // The channel `id` of a document the table holds, bound at its first
    // mention (`bind`) or only found; none of a document that is gone.
    Result<std::shared_ptr<DocumentChannel>> channel(const std::string& document, std::uint32_t id, bool bind,
                                                     const ChannelMaker& make);
    // Work a document started ends with it: `end` runs once the document is
    // gone (outside the table's lock, on the thread that found it gone),
    // unless the tie answered here is dropped first. Fails for a document
    // that is gone already.
    Result<std::shared_ptr<void>> tie(const std::string& document, std::function<void()> end);

    // For tests and the log.
    DocumentPresence::State state(const std::string& document) const;
    std::size_t kept() const;

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace kelo::host
