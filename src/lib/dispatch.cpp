/*
 * Maps a command name to the function that reads its arguments, calls the module that does the
 * work and answers the call. dispatch_command finds the table entry through an index by name
 * length, then runs its body at once or inside a spawned task, as the entry's mode says. A body
 * stops at the first argument it cannot read, after rejecting the call with that error; otherwise
 * it hands its outcome to answer, which resolves or rejects. Bodies that need managed state look
 * it up before they read arguments and reject when it is absent. The table is constant, so the
 * pointers and references handed out stay valid while the program runs.
 */
#include "lib/dispatch.h"

#include <array>
#include <vector>

#include "agent_tools/agent_commands.h"
#include "data_store/state.h"
#include "desktop/desktop.h"
#include "host/core/core.h"
#include "lib/args.h"
#include "lib/core_commands.h"
#include "mic/mic.h"
#include "pdf_ops/pdf_ops.h"
#include "runtime/runtime.h"
#include "support/utf8.h"

namespace kelo::app {
namespace {

using host::CommandCall;

// Whether every text of a value (keys included) is valid UTF-8, which is all
// the serialiser can refuse. Walks without recursion.
bool serialisable(const Value& root) {
    // The stack of values still to visit lives on the heap, so deep nesting costs memory here and
    // not call stack. It holds pointers into root, which stay good because nothing changes root
    // during the walk.
    std::vector<const Value*> todo{&root};
    while (!todo.empty()) {
        const Value* v = todo.back();
        todo.pop_back();
        if (v->is_string()) {
            // get_ref looks at the string in place; get would copy it, which counts for results
            // that carry whole files.
            if (!utf8::is_valid(v->get_ref<const std::string&>())) return false;
        } else if (v->is_object()) {
            for (auto it = v->begin(); it != v->end(); ++it) {
                // A key is checked as it is met, since only the values go on the stack. One bad
                // text anywhere ends the walk at once.
                if (!utf8::is_valid(it.key())) return false;
                todo.push_back(&it.value());
            }
        } else if (v->is_array()) {
            for (const auto& e : *v) todo.push_back(&e);
        }
    }
    // Numbers, booleans and null hold no text, so they match no branch above and count as
    // serialisable.
    return true;
}

// Answers the call from a command's outcome. A result that cannot be
// serialised rejects the call with the serialiser's text. The value itself
// is moved on to the reply and serialised only where it leaves the program.
void answer(const CommandCall& call, Result<Value> outcome) {
    // A command that failed has no value to look at, so its own error is passed on before anything
    // dereferences the outcome.
    if (!outcome) {
        call.reply->reject(outcome.error());
        return;
    }
    // The walk costs far less than building the JSON text, so a good result pays only for the
    // walk; the text is built below just for a result already known to be refused.
    if (!serialisable(*outcome)) {
        // The dump is made for its exception, not its text: the default error handler throws on
        // invalid UTF-8, and that message becomes the rejection. Letting the exception out instead
        // would leave the call without an answer.
        try {
            (void)outcome->dump();
        } catch (const std::exception& e) {
            call.reply->reject(e.what());
            return;
        }
    }
    // The value is moved, not copied, so outcome must not be read after this line. The two
    // rejecting branches have returned by now, so a call gets one answer from here.
    call.reply->resolve(std::move(outcome.value()));
}

// Reads an argument or answers the call with its rejection and returns.
#define ARG(var, expr)                                  \
    auto var##_r = (expr);                              \
    if (!var##_r) {                                     \
        call.reply->reject(var##_r.error());            \
        return;                                         \
    }                                                   \
    auto var = std::move(var##_r.value())

using Handler = void (*)(CommandCall& call);

// One row of the command table. Dispatching goes by the name and the mode in info; its args text
// is a description that kelo-invoke prints with --list, and nothing compares it with what the body
// reads, so the two have to be changed together.
struct Entry {
    CommandInfo info;
    Handler run;
};

// NAME is turned into the command's text, so it must be spelled exactly as callers send it. The
// body becomes a lambda without captures, because only such a lambda converts to the plain
// function pointer in Entry. Braces do not shield commas from the preprocessor: a body may use
// them inside parentheses only, and a declaration such as "int x, y;" would split it into two
// macro arguments. ARG returns from this lambda, so with several bad arguments the first one read
// decides the rejection.
#define CMD(NAME, MODE, ARGS, BODY) \
    Entry { CommandInfo{#NAME, Mode::MODE, ARGS}, [](CommandCall& call) { BODY } }

// Reading order and serving operation of every command; the third field
// lists the arguments the body reads, in its order ("key?" when optional).
const std::array<Entry, 62> kTable = {{
    // core
    CMD(greet, Sync, "name: string", { Args a(call); ARG(name, a.string("name")); answer(call, greet(name)); }),
    CMD(get_titlebar_metrics, Sync, "", {
        auto* metrics = call.handle().state<TitlebarMetrics>();
        if (metrics == nullptr) { call.reply->reject(Args(call).state_not_managed("metrics").text); return; }
        answer(call, get_titlebar_metrics(*metrics));
    }),
    CMD(activate_main_window, Sync, "", { answer(call, activate_main_window(call.handle())); }),
    CMD(set_main_window_maximizable, Sync, "maximizable: bool", {
        Args a(call); ARG(maximizable, a.boolean("maximizable"));
        answer(call, set_main_window_maximizable(call.handle(), maximizable));
    }),
    CMD(get_or_create_install_id, Sync, "candidate: string", {
        Args a(call); ARG(candidate, a.string("candidate"));
        answer(call, get_or_create_install_id(call.handle(), candidate));
    }),
    CMD(take_pending_apns_click, Sync, "", { answer(call, take_pending_apns_click()); }),
    CMD(pet_quit, Sync, "", { answer(call, pet_quit(call.handle())); }),
    CMD(pet_prepare, Sync, "", { answer(call, pet_prepare(call.handle())); }),
    CMD(bwk_show_persistent_notification, Sync, "payload: string", {
        Args a(call); ARG(payload, a.string("payload"));
        answer(call, bwk_show_persistent_notification(payload));
    }),
    CMD(bwk_dismiss_all_notifications, Sync, "", { answer(call, bwk_dismiss_all_notifications()); }),
    // local state
    CMD(load_sessions, Async, "", { answer(call, state::load_sessions(call.handle())); }),
    CMD(save_sessions, Async, "data: string", { Args a(call); ARG(data, a.take_string("data")); answer(call, state::save_sessions(call.handle(), data)); }),
    CMD(save_sessions_delta, Async, "data: string", {
        Args a(call); ARG(data, a.take_string("data"));
        answer(call, state::save_sessions_delta(call.handle(), data));
    }),
    CMD(set_active_account, Sync, "userId: string", {
        Args a(call); ARG(user_id, a.string("userId"));
        answer(call, state::set_active_account(call.handle(), user_id));
    }),
    CMD(get_account_kv, Async, "key: string", { Args a(call); ARG(key, a.string("key")); answer(call, state::get_account_kv(call.handle(), key)); }),
    CMD(set_account_kv, Async, "key: string, value: string", {
        Args a(call); ARG(key, a.string("key")); ARG(value, a.take_string("value"));
        answer(call, state::set_account_kv(call.handle(), key, value));
    }),
    CMD(get_app_settings, Async, "", { answer(call, state::get_app_settings(call.handle())); }),
    CMD(set_app_setting, Sync, "key: string, value: string", {
        Args a(call); ARG(key, a.string("key")); ARG(value, a.string("value"));
        answer(call, state::set_app_setting(call.handle(), key, value));
    }),
    CMD(get_app_language, Sync, "", { answer(call, state::get_app_language(call.handle())); }),
    CMD(set_app_language, Sync, "language: string, persist?: bool", {
        Args a(call); ARG(language, a.string("language")); ARG(persist, a.opt_bool("persist"));
        answer(call, state::set_app_language(call.handle(), language, persist));
    }),
    CMD(clear_app_language, Sync, "", { answer(call, state::clear_app_language(call.handle())); }),
    CMD(get_stored_token, Sync, "", { answer(call, state::get_stored_token(call.handle())); }),
    CMD(set_stored_token, Sync, "token: string", { Args a(call); ARG(token, a.string("token")); answer(call, state::set_stored_token(call.handle(), token)); }),
    CMD(clear_stored_token, Sync, "", { answer(call, state::clear_stored_token(call.handle())); }),
    CMD(has_window_state, Sync, "", { answer(call, state::has_window_state(call.handle())); }),
    CMD(clear_window_state, Async, "", { answer(call, state::clear_window_state(call.handle())); }),
    // agent tools
    CMD(read_file_text, Async, "path: string, offset?: u64, limit?: u64", {
        Args a(call); ARG(path, a.string("path")); ARG(offset, a.opt_u64("offset")); ARG(limit, a.opt_u64("limit"));
        answer(call, agent::read_file_text(path, offset, limit));
    }),
    CMD(write_file, Async, "path: string, content: string", {
        Args a(call); ARG(path, a.string("path")); ARG(content, a.take_string("content"));
        answer(call, agent::write_file(path, std::move(content)));
    }),
    CMD(edit_file, Async, "path: string, oldString: string, newString: string, replaceAll?: bool", {
        Args a(call); ARG(path, a.string("path")); ARG(old_string, a.take_string("oldString"));
        ARG(new_string, a.take_string("newString")); ARG(replace_all, a.opt_bool("replaceAll"));
        answer(call, agent::edit_file(path, std::move(old_string), std::move(new_string), replace_all));
    }),
    CMD(file_size, Async, "path: string", { Args a(call); ARG(path, a.string("path")); answer(call, agent::file_size(path)); }),
    CMD(read_file_base64, Async, "path: string", { Args a(call); ARG(path, a.string("path")); answer(call, agent::read_file_base64(path)); }),
    CMD(detect_local_path_kind, Async, "path: string", { Args a(call); ARG(path, a.string("path")); answer(call, agent::detect_local_path_kind(path)); }),
    CMD(prewarm_file, Async, "path: string, maxBytes: u64", {
        Args a(call); ARG(path, a.string("path")); ARG(max_bytes, a.u64("maxBytes"));
        answer(call, agent::prewarm_file(path, max_bytes));
    }),
    CMD(log_attachment_diagnostics, Async, "path: string, context: string", {
        Args a(call); ARG(path, a.string("path")); ARG(context, a.string("context"));
        answer(call, agent::log_attachment_diagnostics(path, context));
    }),
    CMD(agent_list_dir, Async, "path: string", { Args a(call); ARG(path, a.string("path")); answer(call, agent::agent_list_dir(path)); }),
    CMD(agent_glob, Async, "pattern: string, path: string", {
        Args a(call); ARG(pattern, a.string("pattern")); ARG(path, a.string("path"));
        answer(call, agent::agent_glob(pattern, path));
    }),
    CMD(agent_grep, Async, "pattern: string, path: string, include?: string, caseInsensitive?: bool", {
        Args a(call); ARG(pattern, a.string("pattern")); ARG(path, a.string("path"));
        ARG(include, a.opt_string("include")); ARG(case_insensitive, a.opt_bool("caseInsensitive"));
        answer(call, agent::agent_grep(pattern, path, include, case_insensitive));
    }),
    CMD(agent_open, Async, "target: string, application?: string", {
        Args a(call); ARG(target, a.string("target")); ARG(application, a.opt_string("application"));
        answer(call, agent::agent_open(target, application));
    }),
    CMD(run_command, Async, "command: string, cwd?: string, timeoutMs?: u64", {
        Args a(call); ARG(command, a.string("command")); ARG(cwd, a.opt_string("cwd")); ARG(timeout, a.opt_u64("timeoutMs"));
        answer(call, agent::run_command(command, cwd, timeout));
    }),
    CMD(read_log_tail, Async, "maxBytes?: u64", {
        Args a(call); ARG(max_bytes, a.opt_u64("maxBytes"));
        answer(call, agent::read_log_tail(call.handle(), max_bytes));
    }),
    CMD(live_upload_material, Async, "path: string, url: string, grant: string, name: string, sessionId: string", {
        Args a(call); ARG(path, a.string("path")); ARG(url, a.string("url")); ARG(grant, a.string("grant"));
        ARG(name, a.string("name")); ARG(session_id, a.string("sessionId"));
        answer(call, agent::live_upload_material(call.handle(), path, url, grant, name, session_id));
    }),
    // documents
    CMD(pdf_extract_text, Async, "path: string, start: u32, end: u32", {
        Args a(call); ARG(path, a.string("path")); ARG(start, a.u32("start")); ARG(end, a.u32("end"));
        answer(call, pdf::pdf_extract_text(path, start, end));
    }),
    CMD(pdf_extract_pages, Async, "path: string, start: u32, end: u32", {
        Args a(call); ARG(path, a.string("path")); ARG(start, a.u32("start")); ARG(end, a.u32("end"));
        answer(call, pdf::pdf_extract_pages(path, start, end));
    }),
    CMD(pdf_page_count, Async, "path: string", { Args a(call); ARG(path, a.string("path")); answer(call, pdf::pdf_page_count(path)); }),
    // microphone
    CMD(mic_native_devices, Async, "outputSnapshot?: bool", {
        Args a(call); ARG(snapshot, a.opt_bool("outputSnapshot"));
        answer(call, mic::mic_native_devices(snapshot));
    }),
    CMD(mic_native_start, Async, "channel: channel, requestId: u64, muted: bool, preferred?: string", {
        auto* st = call.handle().state<mic::MicState>();
        if (st == nullptr) { call.reply->reject(Args(call).state_not_managed("state").text); return; }
        Args a(call); ARG(channel, a.channel("channel")); ARG(request_id, a.u64("requestId"));
        ARG(muted, a.boolean("muted")); ARG(preferred, a.opt_string("preferred"));
        answer(call, mic::mic_native_start(*st, call.handle(), channel, request_id, muted, preferred));
    }),
    CMD(mic_native_stop, Async, "requestId: u64", {
        auto* st = call.handle().state<mic::MicState>();
        if (st == nullptr) { call.reply->reject(Args(call).state_not_managed("state").text); return; }
        Args a(call); ARG(request_id, a.u64("requestId"));
        answer(call, mic::mic_native_stop(*st, request_id));
    }),
    CMD(mic_native_set_muted, Sync, "requestId: u64, muted: bool", {
        auto* st = call.handle().state<mic::MicState>();
        if (st == nullptr) { call.reply->reject(Args(call).state_not_managed("state").text); return; }
        Args a(call); ARG(request_id, a.u64("requestId")); ARG(muted, a.boolean("muted"));
        answer(call, mic::mic_native_set_muted(*st, request_id, muted));
    }),
    CMD(mic_permission_status, Sync, "", { answer(call, mic::mic_permission_status()); }),
    CMD(mic_permission_request, Async, "", { answer(call, mic::mic_permission_request()); }),
    // desktop integration
    CMD(hide_main_window_to_tray, Sync, "remember: bool", {
        Args a(call); ARG(remember, a.boolean("remember"));
        answer(call, desktop::hide_main_window_to_tray(call.handle(), remember));
    }),
    CMD(quit_from_close_dialog, Sync, "remember: bool", {
        Args a(call); ARG(remember, a.boolean("remember"));
        answer(call, desktop::quit_from_close_dialog(call.handle(), remember));
    }),
    CMD(set_update_installing, Sync, "installing: bool", { Args a(call); ARG(installing, a.boolean("installing")); answer(call, desktop::set_update_installing(installing)); }),
    CMD(show_update_notification, Sync, "version: string", {
        Args a(call); ARG(version, a.string("version"));
        answer(call, desktop::show_update_notification(call.handle(), version));
    }),
    CMD(bwk_show_notification, Sync, "payload: string", { Args a(call); ARG(payload, a.string("payload")); answer(call, desktop::bwk_show_notification(payload)); }),
    CMD(pet_open_main_window, Sync, "", { answer(call, desktop::pet_open_main_window(call.handle())); }),
    CMD(pet_close, Sync, "", { answer(call, desktop::pet_close(call.handle())); }),
    CMD(pet_detach, Sync, "", { answer(call, desktop::pet_detach(call.handle())); }),
    CMD(pet_status, Sync, "", { answer(call, desktop::pet_status()); }),
    CMD(pet_window_ready, Sync, "", { answer(call, desktop::pet_window_ready(call.handle())); }),
    CMD(detect_default_browser, Sync, "", { answer(call, desktop::detect_default_browser()); }),
    CMD(get_apns_token, Sync, "", { answer(call, desktop::get_apns_token()); }),
}};

#undef CMD
#undef ARG

// The longest name in the table, bwk_show_persistent_notification, has exactly 32 bytes. A longer
// name needs a larger bound here, since the index below has rows for lengths 0 to 32 and no
// others.
constexpr std::size_t kMaxLen = 32;

// For each name length, the table indices of the names of that length.
struct LengthIndex {
    // A row has room for 12 table indices. The fullest one now is length 16, with ten names from
    // get_app_settings to pet_window_ready, so the width has to grow before a thirteenth name of
    // one length is added. An index fits in a byte because the table has 62 entries.
    std::array<std::array<std::uint8_t, 12>, kMaxLen + 1> members{};
    // How many slots of each row are filled. The slots after them are zero, which is also the
    // index of greet, so a reader must stop at the count.
    std::array<std::uint8_t, kMaxLen + 1> count{};
    LengthIndex() {
        for (std::size_t i = 0; i < kTable.size(); ++i) {
            const auto len = kTable[i].info.name.size();
            // The old count is the slot to fill and is raised in the same step. For length 13,
            // load_sessions (index 10) takes slot 0, save_sessions (11) slot 1 and read_log_tail
            // (39) slot 2, which leaves count[13] at 3. Names of one length so keep their table
            // order.
            members[len][count[len]++] = static_cast<std::uint8_t>(i);
        }
    }
};

// Built on the first lookup and kept from then on. As a local static it is set up once even if
// several threads ask at the same time, and not before a lookup needs it, so it does not depend on
// the order in which globals are initialised.
const LengthIndex& length_index() {
    static const LengthIndex index;
    return index;
}

// Compares the name only with the table names of its own length. For "greet" that is a single
// comparison, for a name of 16 bytes at most ten, and for a length no command has, such as 7, none
// at all.
const Entry* find_entry(std::string_view name) {
    const auto len = name.size();
    // The upper bound keeps len inside the index's rows, as name comes from the caller and may be
    // of any length. The lower bound is the length of the shortest command, greet; a shorter
    // command added to the table would not be found until it is lowered.
    if (len < 5 || len > kMaxLen) return nullptr;
    const auto& idx = length_index();
    for (std::size_t k = 0; k < idx.count[len]; ++k) {
        const Entry& e = kTable[idx.members[len][k]];
        // The address of the table's own row, not of a copy, so callers may keep it.
        if (e.info.name == name) return &e;
    }
    return nullptr;
}

}  // namespace

// Looks a command up without running it. The result points into the constant table, so the caller
// neither frees it nor has to copy it.
const CommandInfo* find_command(std::string_view name) {
    const Entry* e = find_entry(name);
    return e ? &e->info : nullptr;
}

std::size_t command_count() { return kTable.size(); }
// The index is not checked, so i must be below command_count().
const CommandInfo& command_at(std::size_t i) { return kTable[i].info; }

// Takes over the call only when the name is found. The return value tells whether the call was
// accepted, not whether the command succeeded: a rejected argument also gives true.
bool dispatch_command(host::CommandCall& call) {
    const Entry* e = find_entry(call.name);
    // Nothing has been moved out of the call yet, so the caller can still use it and answer it
    // elsewhere.
    if (e == nullptr) return false;
    // A Sync body runs to its end on the calling thread, so its answer is given before this
    // function returns and a slow one holds that thread up for as long.
    if (e->info.mode == Mode::Sync) {
        e->run(call);
        return true;
    }
    // The call is moved into the task, so after an Async command the caller's object must not be
    // used any more, though true is returned and the answer may still be to come. Reading the
    // arguments, and so rejecting a bad one, happens in the task too. The lambda is mutable
    // because a handler takes the call by non-const reference.
    rt::spawn_task([run = e->run, moved = std::move(call)]() mutable { run(moved); });
    return true;
}

}  // namespace kelo::app
