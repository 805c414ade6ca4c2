// The session commands: their store work runs on the blocking pool.
#include "data_store/state.h"
#include "data_store/store.h"
#include "runtime/runtime.h"

namespace kelo::state {

Result<Value> load_sessions(const ShellHandle& h) {
    auto r = rt::run_blocking_result([h]() { return read_sessions_snapshot(h); });
    if (!r) return std::move(r).take_error();
    return Value(std::move(*r));
}

Result<Value> save_sessions(const ShellHandle& h, const std::string& data) {
    // Writes of the session list go one at a time, in the order they came in.
    SessionWriteTurn turn;
    auto r = rt::run_blocking_result([h, data]() { return save_sessions_job(h, data); });
    if (!r) return std::move(r).take_error();
    return Value(nullptr);
}

Result<Value> save_sessions_delta(const ShellHandle& h, const std::string& data) {
    SessionWriteTurn turn;
    auto r = rt::run_blocking_result([h, data]() { return apply_sessions_delta(h, data); });
    if (!r) return std::move(r).take_error();
    return Value(nullptr);
}

}  // namespace kelo::state
