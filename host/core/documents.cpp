// The documents of a web view and what each holds (see documents.h).
#include "host/core/documents.h"

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <unordered_set>

namespace kelo::host {

using State = DocumentPresence::State;

Status DocumentChannel::may_send() const {
    if (closed_->load()) return err("channel closed");
    switch (presence_->state()) {
        case State::Shown: return {};
        case State::Away: return err("the channel's document is not shown");
        case State::Gone: break;
    }
    return err("channel closed");
}

// What the tables of one order share: its lock, which guards every table
// that joined it too, its bound, the count of moves that dates each
// document's leaving, and the tables themselves.
struct AwayOrderState {
    explicit AwayOrderState(std::size_t documents) : kept(documents) {}
    std::mutex mu;
    // The rest under mu.
    std::size_t kept;
    std::uint64_t moves = 0;
    // A table leaves once it is closed, before it goes.
    std::vector<Documents::Impl*> tables;
};

AwayOrder::AwayOrder(std::size_t kept) : state_(std::make_shared<AwayOrderState>(kept)) {}

struct Documents::Impl {
    explicit Impl(std::shared_ptr<AwayOrderState> joined) : order(std::move(joined)), mu(order->mu) {}

    struct Doc {
        std::shared_ptr<DocumentPresence> presence = std::make_shared<DocumentPresence>();
        std::map<std::uint32_t, std::shared_ptr<DocumentChannel>> channels;
        std::map<std::uint64_t, std::function<void()>> ends;
        std::uint64_t away_since = 0;  // by the order's `moves`, while away
        // Each channel's last message, kept while the document is away.
        std::map<std::uint32_t, Value> kept;
    };
    // What runs once the lock is let go of: the ends of documents that went,
    // and the kept messages of the one shown again.
    struct Out {
        std::vector<std::function<void()>> ends;
        std::vector<std::pair<std::shared_ptr<DocumentChannel>, Value>> kept;
    };

    std::shared_ptr<AwayOrderState> order;
    std::mutex& mu;  // the order's
    std::map<std::string, Doc> docs;
    std::uint64_t next_tie = 0;
    bool closed = false;
    // The document shown left (by the order's `moves` then), and no
    // document has shown itself since: the engine may be restoring one of
    // the documents that were away before it, which says so only once it is
    // shown. 0 while a document is shown, or none was.
    std::uint64_t passing_since = 0;
    // The ids of the last documents that went, oldest first.
    std::deque<std::string> gone_order;
    std::unordered_set<std::string> gone;

    // Under mu, but for run and set_kept.
    void show(Doc& doc, const std::string& document, Out& out) {
        passing_since = 0;
        for (auto& [id, other] : docs) {
            if (id == document || other.presence->state() != State::Shown) continue;
            other.presence->set(State::Away);
            other.away_since = ++order->moves;
        }
        doc.presence->set(State::Shown);
        for (auto& [n, message] : doc.kept)
            if (auto ch = doc.channels.find(n); ch != doc.channels.end()) out.kept.emplace_back(ch->second, std::move(message));
        doc.kept.clear();
        keep_bounded(*order, out);
    }
    // The document is gone: its channels close for good, what they kept is
    // let go of, and its ends are collected, to run once the lock is let go of.
    void end(std::map<std::string, Doc>::iterator it, Out& out) {
        Doc& doc = it->second;
        doc.presence->set(State::Gone);
        for (auto& [n, ch] : doc.channels) ch->close();
        for (auto& [n, e] : doc.ends) out.ends.push_back(std::move(e));
        if (gone.insert(it->first).second) {
            gone_order.push_back(it->first);
            if (gone_order.size() > kGoneRemembered) {
                gone.erase(gone_order.front());
                gone_order.pop_front();
            }
        }
        docs.erase(it);
    }
    // Whether the document, away, may be the one its window is bringing
    // back from the cache right now: it was away before the document shown
    // left, and none has shown itself since.
    bool may_be_restoring(const Doc& doc) const { return passing_since != 0 && doc.away_since < passing_since; }

    // The documents away in all the order's tables, past its bound, are
    // gone, the one away longest first, whichever table holds it: as the
    // engine's cache lets go of the page that went into it first whenever
    // one more goes in than it holds. The engine takes the page it restores
    // out of the cache before the page that leaves for it goes in, but the
    // window says which one it restored only once that one is shown: until
    // then, each window between two documents may be restoring any of its
    // documents away before, and none of them ends. A document ends only if
    // the engine has let go of it whichever of them each such window
    // restores (or none): the worst case for it is that each restores one
    // away for less time than it, so those count out of the bound.
    static void keep_bounded(AwayOrderState& order, Out& out) {
        for (;;) {
            std::size_t away = 0;
            Impl* holder = nullptr;
            std::map<std::string, Doc>::iterator oldest;  // of those that cannot be restoring
            for (Impl* table : order.tables) {
                for (auto it = table->docs.begin(); it != table->docs.end(); ++it) {
                    if (it->second.presence->state() != State::Away) continue;
                    ++away;
                    if (table->may_be_restoring(it->second)) continue;
                    if (!holder || it->second.away_since < oldest->second.away_since) {
                        holder = table;
                        oldest = it;
                    }
                }
            }
            if (away <= order.kept || !holder) return;
            // Its place from the oldest (the ones before it all may be
            // restoring), and the windows that may restore one after it.
            const std::uint64_t since = oldest->second.away_since;
            std::size_t place = 1, restoring_after = 0;
            for (Impl* table : order.tables) {
                bool after = false;
                for (const auto& [id, doc] : table->docs) {
                    if (doc.presence->state() != State::Away) continue;
                    place += doc.away_since < since ? 1 : 0;
                    after = after || (table->may_be_restoring(doc) && doc.away_since > since);
                }
                restoring_after += after ? 1 : 0;
            }
            // The ones after it fare no better: each is as far from the
            // oldest, and has as many or fewer such windows after it.
            if (place + restoring_after > away - order.kept) return;
            holder->end(oldest, out);
        }
    }
    // Under mu: the table takes no document in any more, and its documents
    // leave the order with it.
    void close() {
        if (closed) return;
        closed = true;
        auto& tables = order->tables;
        tables.erase(std::remove(tables.begin(), tables.end(), this), tables.end());
    }
    static void run(Out& out) {
        for (auto& e : out.ends) {
            try {
                if (e) e();
            } catch (...) {
                // A resource's end is its own business; the others still end.
            }
        }
        out.ends.clear();
        // Through the channel's own call: a document that left again
        // meanwhile keeps the message once more.
        for (auto& [ch, message] : out.kept) (void)ch->send_last_json(message);
        out.kept.clear();
    }
    // Takes the lock.
    static void set_kept(AwayOrderState& order, std::size_t documents) {
        Out out;
        {
            std::lock_guard<std::mutex> lock(order.mu);
            order.kept = documents;
            keep_bounded(order, out);
        }
        run(out);
    }
};

bool DocumentChannel::keep_while_away(const Value& message) {
    bool kept = false;
    (void)keep_or(message, nullptr, kept);
    return kept;
}

Status DocumentChannel::send_last_json(const Value& message) {
    bool kept = false;
    return keep_or(message, [&] { return send_json(message); }, kept);
}

Status DocumentChannel::keep_or(const Value& message, const std::function<Status()>& otherwise, bool& kept) {
    auto table = std::static_pointer_cast<Documents::Impl>(table_.lock());
    if (!table) return otherwise ? otherwise() : Status{};
    // Documents come and go under this lock: one shown meanwhile finds the
    // message kept, and one that leaves meanwhile has it sent before.
    std::lock_guard<std::mutex> lock(table->mu);
    if (!closed_->load() && presence_->state() == State::Away) {
        auto it = table->docs.find(document_);
        if (it != table->docs.end() && it->second.presence == presence_) {
            it->second.kept.insert_or_assign(id_, message);
            kept = true;
            return {};
        }
    }
    return otherwise ? otherwise() : Status{};
}

void AwayOrder::set_kept(std::size_t documents) { Documents::Impl::set_kept(*state_, documents); }

std::size_t AwayOrder::kept() const {
    std::lock_guard<std::mutex> lock(state_->mu);
    return state_->kept;
}

Documents::Documents() : Documents(AwayOrder()) {}

Documents::Documents(const AwayOrder& order) : impl_(std::make_shared<Impl>(order.state_)) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->order->tables.push_back(impl_.get());
}

Documents::~Documents() { all_gone(true); }

void Documents::set_away_kept(std::size_t documents) { Impl::set_kept(*impl_->order, documents); }

std::size_t Documents::away_kept() const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->order->kept;
}

void Documents::shown(const std::string& document) {
    Impl::Out out;
    {
        std::lock_guard<std::mutex> lock(impl_->mu);
        if (impl_->closed) return;
        if (impl_->gone.count(document)) return;
        impl_->show(impl_->docs[document], document, out);
    }
    Impl::run(out);
}

void Documents::heard(const std::string& document) {
    Impl::Out out;
    {
        std::lock_guard<std::mutex> lock(impl_->mu);
        if (impl_->closed || impl_->docs.count(document) || impl_->gone.count(document)) return;
        impl_->show(impl_->docs[document], document, out);
    }
    Impl::run(out);
}

void Documents::left(const std::string& document, bool cached) {
    Impl::Out out;
    {
        std::lock_guard<std::mutex> lock(impl_->mu);
        auto it = impl_->docs.find(document);
        if (it == impl_->docs.end()) return;
        if (cached) {
            // The bound is kept when the next document shows itself: a
            // document restored from the cache is not pushed out by the one
            // that leaves for it.
            if (it->second.presence->state() != State::Away) {
                it->second.presence->set(State::Away);
                it->second.away_since = ++impl_->order->moves;
                impl_->passing_since = it->second.away_since;
            }
        } else {
            if (it->second.presence->state() == State::Shown) impl_->passing_since = ++impl_->order->moves;
            impl_->end(it, out);
        }
    }
    Impl::run(out);
}

void Documents::unreachable(const std::string& document) {
    Impl::Out out;
    {
        std::lock_guard<std::mutex> lock(impl_->mu);
        auto it = impl_->docs.find(document);
        if (it == impl_->docs.end() || it->second.presence->state() != State::Away) return;
        impl_->end(it, out);
    }
    Impl::run(out);
}

void Documents::all_gone(bool for_good) {
    Impl::Out out;
    {
        std::lock_guard<std::mutex> lock(impl_->mu);
        if (for_good) impl_->close();
        impl_->passing_since = 0;
        while (!impl_->docs.empty()) impl_->end(impl_->docs.begin(), out);
    }
    Impl::run(out);
}

Result<std::shared_ptr<DocumentChannel>> Documents::channel(const std::string& document, std::uint32_t id, bool bind,
                                                            const ChannelMaker& make) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    auto it = impl_->docs.find(document);
    if (it == impl_->docs.end()) return err(fmt::format("channel {} not found", id));
    auto& ch = it->second.channels[id];
    if (!ch && bind) {
        ch = make(it->second.presence, id);
        if (ch) {
            ch->table_ = impl_;
            ch->document_ = document;
        }
    }
    if (!ch) {
        it->second.channels.erase(id);
        return err(fmt::format("channel {} not found", id));
    }
    return ch;
}

namespace {

// Forgets its end when dropped, if the table and the document are still there.
struct Tie {
    std::weak_ptr<void> table;
    std::function<void(const std::shared_ptr<void>&)> forget;
    ~Tie() {
        if (auto t = table.lock()) forget(t);
    }
};

}  // namespace

Result<std::shared_ptr<void>> Documents::tie(const std::string& document, std::function<void()> end) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    auto it = impl_->docs.find(document);
    if (it == impl_->docs.end()) return err("the calling document is gone");
    const std::uint64_t number = ++impl_->next_tie;
    it->second.ends.emplace(number, std::move(end));
    auto tie = std::make_shared<Tie>();
    tie->table = impl_;
    tie->forget = [document, number](const std::shared_ptr<void>& table) {
        auto* impl = static_cast<Impl*>(table.get());
        std::function<void()> dropped;  // let go of outside the lock
        std::lock_guard<std::mutex> lock(impl->mu);
        if (auto d = impl->docs.find(document); d != impl->docs.end()) {
            if (auto e = d->second.ends.find(number); e != d->second.ends.end()) {
                dropped = std::move(e->second);
                d->second.ends.erase(e);
            }
        }
    };
    return std::shared_ptr<void>(std::move(tie));
}

DocumentPresence::State Documents::state(const std::string& document) const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    auto it = impl_->docs.find(document);
    return it == impl_->docs.end() ? State::Gone : it->second.presence->state();
}

std::size_t Documents::kept() const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->docs.size();
}

}  // namespace kelo::host
