// The documents of a web view and what each holds (see documents.h).
#include "host/core/documents.h"

#include <fmt/format.h>

#include <algorithm>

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

struct Documents::Impl {
    struct Doc {
        std::shared_ptr<DocumentPresence> presence = std::make_shared<DocumentPresence>();
        std::map<std::uint32_t, std::shared_ptr<DocumentChannel>> channels;
        std::map<std::uint64_t, std::function<void()>> ends;
        std::uint64_t away_since = 0;  // by `moves`, while away
    };
    using Ends = std::vector<std::function<void()>>;

    std::mutex mu;
    std::map<std::string, Doc> docs;
    std::uint64_t moves = 0;
    std::uint64_t next_tie = 0;
    bool closed = false;

    // The rest under mu.
    void show(Doc& doc, const std::string& document, Ends& ends) {
        for (auto& [id, other] : docs) {
            if (id == document || other.presence->state() != State::Shown) continue;
            other.presence->set(State::Away);
            other.away_since = ++moves;
        }
        doc.presence->set(State::Shown);
        keep_bounded(ends);
    }
    // The document is gone: its channels close for good and its ends are
    // collected, to run once the lock is let go of.
    void end(std::map<std::string, Doc>::iterator it, Ends& ends) {
        Doc& doc = it->second;
        doc.presence->set(State::Gone);
        for (auto& [n, ch] : doc.channels) ch->close();
        for (auto& [n, e] : doc.ends) ends.push_back(std::move(e));
        docs.erase(it);
    }
    void keep_bounded(Ends& ends) {
        for (;;) {
            std::size_t away = 0;
            auto oldest = docs.end();
            for (auto it = docs.begin(); it != docs.end(); ++it) {
                if (it->second.presence->state() != State::Away) continue;
                ++away;
                if (oldest == docs.end() || it->second.away_since < oldest->second.away_since) oldest = it;
            }
            if (away <= kAwayKept) return;
            end(oldest, ends);
        }
    }
    static void run(Ends& ends) {
        for (auto& e : ends) {
            try {
                if (e) e();
            } catch (...) {
                // A resource's end is its own business; the others still end.
            }
        }
        ends.clear();
    }
};

Documents::Documents() : impl_(std::make_shared<Impl>()) {}

Documents::~Documents() { all_gone(true); }

void Documents::shown(const std::string& document) {
    Impl::Ends ends;
    {
        std::lock_guard<std::mutex> lock(impl_->mu);
        if (impl_->closed) return;
        impl_->show(impl_->docs[document], document, ends);
    }
    Impl::run(ends);
}

void Documents::heard(const std::string& document) {
    Impl::Ends ends;
    {
        std::lock_guard<std::mutex> lock(impl_->mu);
        if (impl_->closed) return;
        auto [it, added] = impl_->docs.try_emplace(document);
        if (added) impl_->show(it->second, document, ends);
    }
    Impl::run(ends);
}

void Documents::left(const std::string& document, bool cached) {
    Impl::Ends ends;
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
                it->second.away_since = ++impl_->moves;
            }
        } else {
            impl_->end(it, ends);
        }
    }
    Impl::run(ends);
}

void Documents::all_gone(bool for_good) {
    Impl::Ends ends;
    {
        std::lock_guard<std::mutex> lock(impl_->mu);
        if (for_good) impl_->closed = true;
        while (!impl_->docs.empty()) impl_->end(impl_->docs.begin(), ends);
    }
    Impl::run(ends);
}

Result<std::shared_ptr<DocumentChannel>> Documents::channel(const std::string& document, std::uint32_t id, bool bind,
                                                            const ChannelMaker& make) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    auto it = impl_->docs.find(document);
    if (it == impl_->docs.end()) return err(fmt::format("channel {} not found", id));
    auto& ch = it->second.channels[id];
    if (!ch && bind) ch = make(it->second.presence, id);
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
