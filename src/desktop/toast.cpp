/*
 * Builds and describes notice responses, manages the handle of a shown notice and picks the
 * facility that shows notices. A handle shares its response source with the facility and runs its
 * release hook once, on release, destruction or being assigned over. The facility is the desktop's
 * unless a replacement is set.
 */
#include "desktop/toast.h"

#include <fmt/format.h>

#include "runtime/runtime.h"

namespace kelo::desktop::toast {

Response Response::activated() { return Response{}; }
Response Response::action(std::string id) { return Response{Kind::Action, std::move(id), CloseReason::Other, 0}; }
Response Response::reply(std::string text) { return Response{Kind::Reply, std::move(text), CloseReason::Other, 0}; }
Response Response::closed(CloseReason reason, std::uint32_t code) {
    // The code is kept for Other only, so two Dismissed responses compare equal whatever code was
    // passed in.
    return Response{Kind::Closed, {}, reason, reason == CloseReason::Other ? code : 0};
}

std::string describe(CloseReason reason, std::uint32_t code) {
    switch (reason) {
        case CloseReason::Expired: return "Expired";
        case CloseReason::Dismissed: return "Dismissed";
        case CloseReason::CloseAction: return "CloseAction";
        case CloseReason::Other: break;
    }
    return fmt::format("Other({})", code);
}

std::string Response::describe() const {
    switch (kind) {
        case Kind::Default: return "Default";
        case Kind::Action: return "Action(" + rt::quote_debug(text) + ")";
        case Kind::Reply: return "Reply(" + rt::quote_debug(text) + ")";
        case Kind::Closed: break;
    }
    return "Closed(" + toast::describe(reason, code) + ")";
}

// ---- handle ----

NoticeHandle::NoticeHandle(std::shared_ptr<ResponseSource> source, std::function<void()> on_release)
    : source_(std::move(source)), on_release_(std::move(on_release)) {}

NoticeHandle::NoticeHandle(NoticeHandle&& other) noexcept
    : source_(std::move(other.source_)), on_release_(std::move(other.on_release_)) {
    other.source_.reset();
    // A moved-from std::function has an unspecified value, so it is cleared. Otherwise the
    // destructor of the emptied handle could run the hook a second time.
    other.on_release_ = nullptr;
}

NoticeHandle& NoticeHandle::operator=(NoticeHandle&& other) noexcept {
    if (this != &other) {
        release();
        source_ = std::move(other.source_);
        on_release_ = std::move(other.on_release_);
        other.source_.reset();
        other.on_release_ = nullptr;
    }
    return *this;
}

Result<Response> NoticeHandle::wait_first_response() {
    if (!source_) return err(kNoResponse);
    auto response = source_->wait();
    if (!response) return err(kNoResponse);
    return std::move(*response);
}

void NoticeHandle::release() {
    // The hook is moved out before it runs, so a second release, or one made from inside the hook,
    // finds nothing left to call.
    auto hook = std::move(on_release_);
    on_release_ = nullptr;
    source_.reset();
    if (hook) hook();
}

// ---- the process-wide facility ----

namespace {
std::mutex g_mu;
std::shared_ptr<Toaster> g_replacement;
}  // namespace

Toaster& toaster() {
    // Built once, on the first call, even when a replacement is installed.
    static std::shared_ptr<Toaster> desktop = make_desktop_toaster();
    std::lock_guard<std::mutex> lock(g_mu);
    // The reference does not keep the replacement alive, so it must not be used after set_toaster
    // drops the last owner.
    if (g_replacement) return *g_replacement;
    return *desktop;
}

void set_toaster(std::shared_ptr<Toaster> replacement) {
    std::lock_guard<std::mutex> lock(g_mu);
    g_replacement = std::move(replacement);
}

}  // namespace kelo::desktop::toast
