// The documents a web view has shown and what each of them holds: its
// channels and the work it started (a folder watch, say). Both backends keep
// one table per window.
//
// A document is shown (the one the view shows now), away (not shown, but it
// may come back: the back/forward cache holds it, or it was last seen there)
// or gone (it ended: its channels are closed for good and its work ends).
// Only the shown document hears its channels: a send to a channel of a
// document that is away fails, and succeeds again once it is shown again;
// a channel's last message (`send_last_json`) waits for it instead. Only
// away documents count against the bound of documents kept, which is what
// the web engine can still restore; past it the one away longest is taken
// as gone. The engine's back/forward cache belongs to its web context, which
// several windows may share: their tables then join one order of away
// documents (`AwayOrder`), which the bound counts across all of them.
#pragma once

#include <atomic>
#include <cstddef>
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

class Documents;
struct AwayOrderState;

// The documents away in all the tables that joined it, in the order they
// left, and how many of them the web engine's back/forward cache holds: the
// cache of one web context, shared by the windows on it. Past the bound, the
// one away longest is gone, in whichever table it is. Copies are the same
// order. The tables of one order share its lock, so that a document that
// leaves one window can end one away in another without a second lock (and
// so without a lock order between windows).
class AwayOrder {
public:
    // As many as the web engine's back/forward cache holds with its default
    // cache model on a machine of 512 MiB or more (see the GTK backend).
    static constexpr std::size_t kKeptDefault = 2;

    explicit AwayOrder(std::size_t kept = kKeptDefault);

    // The documents away kept at most, in all the tables: past it, the ones
    // away longest are gone (at once, if more are away now).
    void set_kept(std::size_t documents);
    std::size_t kept() const;

private:
    friend class Documents;
    std::shared_ptr<AwayOrderState> state_;
};

// The part of a channel that both backends share: its number, its
// document's presence and its own closed flag. A send goes ahead only while
// the channel is open and its document is shown.
class DocumentChannel : public IpcChannel, public std::enable_shared_from_this<DocumentChannel> {
public:
    DocumentChannel(std::shared_ptr<const DocumentPresence> presence, std::uint32_t id)
        : presence_(std::move(presence)), id_(id) {}
    std::uint32_t id() const override { return id_; }
    bool reaches_page() const override { return !closed_->load() && presence_->state() == DocumentPresence::State::Shown; }
    // Sent now while the document is shown; while it is away the table
    // keeps it (one a channel, the latest) and sends it once the document is
    // shown again; let go of once the document is gone or the channel closed.
    // The send runs under the table's lock (its order's), so that the
    // document cannot leave meanwhile: a channel's send_json never calls a
    // table.
    Status send_last_json(const Value& message) override;
    void close() { closed_->store(true); }
    bool closed() const { return closed_->load(); }

protected:
    // Why a send cannot go now, or nothing.
    Status may_send() const;
    // Hands the last message to the table if the channel's document is away
    // at this moment (checked under the table's lock, so that a document
    // shown meanwhile finds it there); false otherwise, or for a channel no
    // table made. For a backend whose sends only go on later (where it
    // looks at the document again).
    bool keep_while_away(const Value& message);
    // Shared with the messages on their way to the page: one that finds the
    // channel closed, or its document not shown, when it comes to run goes nowhere.
    const std::shared_ptr<std::atomic<bool>>& closed_flag() const { return closed_; }
    const std::shared_ptr<const DocumentPresence>& presence() const { return presence_; }

private:
    friend class Documents;
    // Keeps the message if the document is away, else runs `otherwise` (if
    // any), both under the table's lock.
    Status keep_or(const Value& message, const std::function<Status()>& otherwise, bool& kept);
    std::shared_ptr<const DocumentPresence> presence_;
    std::uint32_t id_;
    std::shared_ptr<std::atomic<bool>> closed_ = std::make_shared<std::atomic<bool>>(false);
    // The table that made the channel, and the channel's document there
    // (set once, by the table, before anyone else has the channel).
    std::weak_ptr<void> table_;
    std::string document_;
};

class Documents {
public:
    // Makes a backend's channel for a document's number.
    using ChannelMaker =
        std::function<std::shared_ptr<DocumentChannel>(std::shared_ptr<const DocumentPresence>, std::uint32_t id)>;

    // The documents that are away and kept, at most, until the backend says
    // how many its web engine can restore (set_away_kept).
    static constexpr std::size_t kAwayKeptDefault = AwayOrder::kKeptDefault;
    // The ids of gone documents remembered, at most (the oldest forgotten
    // first), so that a late call of one takes nothing in.
    static constexpr std::size_t kGoneRemembered = 4096;

    // A table with an order of its own (kAwayKeptDefault kept).
    Documents();
    // A table that joins `order`: its documents away count with those of
    // the other tables there, until it is closed (all_gone for good).
    explicit Documents(const AwayOrder& order);
    Documents(const Documents&) = delete;
    Documents& operator=(const Documents&) = delete;
    ~Documents();

    // The documents away kept at most, those of the order's other tables
    // counted too (the order's set_kept): past it, the one away longest is
    // gone (at once, if more are away now). The web engine restores no more
    // than its back/forward cache holds, and a document it cannot restore
    // ends its work here.
    void set_away_kept(std::size_t documents);
    std::size_t away_kept() const;

    // The document is shown: it started, or it was restored from the
    // back/forward cache. Every other document shown until now is away.
    // The last messages its channels kept while it was away go now. A
    // document that is gone stays gone.
    void shown(const std::string& document);
    // A call came from the document. Only the shown document runs scripts,
    // so one never heard of is taken in as shown; the others keep their
    // state, and one that is gone (the last kGoneRemembered of them) stays
    // gone, so its late call starts nothing.
    void heard(const std::string& document);
    // The document left: into the back/forward cache (`cached`), or for good.
    // Until the table's next document shows itself, the engine may be
    // restoring any of the documents away before (it took that one out of
    // its cache before the leaving one went in): none of them ends for the
    // bound meanwhile, and a document of another table ends only if the
    // engine let go of it whichever of them, if any, this one restores.
    void left(const std::string& document, bool cached);
    // The web engine can no longer show the document: its entries in the
    // view's history are gone. One that is away is gone; the one shown
    // stays.
    void unreachable(const std::string& document);
    // Every document is gone (their web process ended); with `for_good` the
    // window is gone, no document is taken in again, and the table leaves
    // its order.
    void all_gone(bool for_good);

    // The channel `id` of a document the table holds, bound at its first
    // mention (`bind`) or only found; none of a document that is gone.
    Result<std::shared_ptr<DocumentChannel>> channel(const std::string& document, std::uint32_t id, bool bind,
                                                     const ChannelMaker& make);
    // Work a document started ends with it: `end` runs once the document is
    // gone (outside the table's lock, on the thread that found it gone:
    // the one whose document pushed it out, maybe in another window),
    // unless the tie answered here is dropped first. Fails for a document
    // that is gone already.
    Result<std::shared_ptr<void>> tie(const std::string& document, std::function<void()> end);

    // For tests and the log.
    DocumentPresence::State state(const std::string& document) const;
    std::size_t kept() const;

private:
    friend class DocumentChannel;
    friend class AwayOrder;
    friend struct AwayOrderState;
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace kelo::host
