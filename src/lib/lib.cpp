/*
 * Puts the application together on a given host backend, starts it and reacts to its events.
 * assemble registers the plug-ins, the microphone state and the callbacks, creates the context on
 * a thread of its own and builds the core; run then drives the loop and ends the process.
 * setup_app, registered there, prepares stored state, language, main window, tray and notification
 * cards, in an order its later steps rely on. Exit and close requests are held back and passed to
 * desktop::handle_close_intent, unless a quit or a restart is already under way. Slow work on the
 * start-at-login entry is queued, and wait_for_the_ends_work gives it limited time at the end.
 */
#include "lib/lib.h"

#include <malloc.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <future>
#include <limits>
#include <thread>

#include <fmt/format.h>
#include <unicode/uchar.h>

#include "bellwick/bellwick.h"
#include "data_store/state.h"
#include "desktop/desktop.h"
#include "file_ops/write_notes.h"
#include "host/core/window_bounds.h"
#include "host/headless/headless.h"
#include "host/plugins/plugins.h"
#include "lib/dispatch.h"
#include "mic/mic.h"
#include "runtime/runtime.h"
#include "support/log.h"
#include "support/utf8.h"

namespace kelo::app {

namespace {
// The logical size setup_app centres the window with when no stored size can be read. It serves
// the position only: no set_size call applies it.
constexpr double kDefaultWidth = 382;
constexpr double kDefaultHeight = 552;
// Stands in when KELO_WEBVIEW2_MIN_MAJOR is unset or is not a plain number.
constexpr std::uint32_t kDefaultMinMajor = 111;
// Given to the autostart plug-in and looked for again among the arguments by setup_app, so both
// must use this one constant.
constexpr const char* kAutostartFlag = "--autostart";
constexpr const char* kTrayId = "kelo-main-tray";
constexpr const char* kTrayTooltip = "Kelo";
// Logical sizes a resize has to exceed, in width or in height, before it is stored. The default of
// 382 by 552 exceeds neither, so it is not written.
constexpr double kSaveWidthThreshold = 400;
constexpr double kSaveHeightThreshold = 600;
// The least time between two saves of the "pet" window's position while it is being moved.
constexpr std::uint64_t kCompanionSaveIntervalMs = 500;

// Ends the process with status 101 without running destructors or exit handlers. _Exit need not
// write out buffered output, hence the flushes by hand.
[[noreturn]] void fatal(const std::string& text) {
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
    std::fflush(stdout);
    std::_Exit(101);
}

std::int64_t clamp_i32(std::int64_t v) {
    return std::max<std::int64_t>(std::numeric_limits<std::int32_t>::min(),
                                  std::min<std::int64_t>(std::numeric_limits<std::int32_t>::max(), v));
}

// Truncates toward zero into the signed 32-bit range; not-a-number gives 0.
std::int64_t to_i32_saturating(double v) {
    // This test has to come first: not-a-number fails both comparisons below and would reach the
    // cast, whose result is then undefined.
    if (std::isnan(v)) return 0;
    if (v >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
    if (v <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int64_t>(std::trunc(v));
}

// A failed query counts as scale 1, so physical and logical sizes are then taken as equal and
// callers can divide without a check.
double scale_of(const host::WindowPtr& window) {
    auto s = window->scale_factor();
    return s ? *s : 1.0;
}
}  // namespace

// ---- start ----

context::AppContext build_context_on_thread(context::AssetTable assets,
                                            const std::function<context::AppContext(context::AssetTable)>& create) {
    // What the two threads share. It lives in this function's frame, which is enough because the
    // thread is joined before the function returns; the caller's create is borrowed by pointer for
    // the same time.
    struct Job {
        context::AssetTable assets;
        const std::function<context::AppContext(context::AssetTable)>* create;
        std::optional<context::AppContext> result;
    } job{std::move(assets), &create, std::nullopt};

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // The size is asked for explicitly, so that creating the context does not depend on how large
    // the calling thread's stack or the system's default is.
    pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
    pthread_t thread;
    auto body = [](void* p) -> void* {
        auto* j = static_cast<Job*>(p);
        // Linux takes thread names of at most 15 characters and refuses longer ones, so the name
        // is cut to exactly that length.
        pthread_setname_np(pthread_self(), "AppContextThrea");
        try {
            j->result.emplace((*j->create)(std::move(j->assets)));
        } catch (...) {
            // An exception leaving the thread's function would terminate the process without a
            // message. The empty result carries the failure to the caller's check after the join
            // instead.
            j->result.reset();
        }
        return nullptr;
    };
    if (pthread_create(&thread, &attr, body, &job) != 0) fatal("unable to create thread with 8MiB stack");
    pthread_attr_destroy(&attr);
    // Only after the join may job.result be read: the join both waits for the thread and makes its
    // writes visible here.
    pthread_join(thread, nullptr);
    if (!job.result) fatal("the generated application context failed during its creation");
    return std::move(*job.result);
}

// Freed memory stays in the process for the next allocation instead of going
// back to the system at once: a long download passes its body through
// blocks of text of about 1.4 MB that are freed and made again all the
// time, and memory the process touches for the first time costs a page
// fault per 4 KiB page (far dearer than reusing it, under a hypervisor most
// of all). Allocations up to 4 MiB come from the heap, and a heap keeps up
// to 16 MiB free at its end.
static void keep_freed_memory() {
    // Setting either threshold also switches off glibc's own adjusting of them at run time, so
    // both values stay as given here.
    mallopt(M_MMAP_THRESHOLD, 4 << 20);
    mallopt(M_TRIM_THRESHOLD, 16 << 20);
}

// Builds the application but does not run its loop; run and kelo-invoke each drive the returned
// core their own way. A failed build ends the process, so callers need not check for null.
std::shared_ptr<host::ShellCore> assemble(std::unique_ptr<host::Backend> backend, std::vector<std::string> args,
                                          const StartOptions& options) {
    namespace pl = host::plugins;
    // Done first, so that the settings already hold for the allocations made while the context and
    // the core are built.
    keep_freed_memory();
    host::AppBuilder builder;
    // The two callbacks split the cases: one gets the second launch's arguments, the other only
    // the reason why they could not be read.
    if (options.single_instance) builder.plugin(pl::single_instance(on_second_instance, on_unread_second_instance));
    pl::LogOptions log_options;
    log_options.stdout_is_stderr = options.log_to_stderr;
    // Without log_to_stderr this is true. With it, it is true only if KELO_INVOKE_LOG is in the
    // environment, where any value counts, even an empty one.
    log_options.to_stdout = !options.log_to_stderr || std::getenv("KELO_INVOKE_LOG") != nullptr;
    log_options.webview_filter = is_own_error_record;
    builder.plugin(pl::log_plugin(log_options))
        .plugin(pl::cors_fetch())
        .plugin(pl::opener())
        .plugin(pl::dialog())
        .plugin(pl::deep_link("main"))
        .plugin(pl::fs())
        .plugin(pl::os())
        .plugin(pl::updater())
        .plugin(pl::process())
        .plugin(pl::autostart({kAutostartFlag}));
    // The microphone commands in the dispatch table fetch this state by its type and reject their
    // call when it is not managed.
    builder.manage(mic::MicState{});
    // This is how the dispatch table gets its calls. The callbacks are only registered here.
    builder.invoke_handler(dispatch_command)
        .on_menu_event(ignore_menu_event)
        .setup(setup_app)
        .on_window_event(on_window_event);

    auto ctx = build_context_on_thread(context::embedded_assets(), context::create_app_context);
    auto core = builder.build(std::move(ctx), std::move(backend), std::move(args));
    if (!core) fatal("error while building the application: " + core.error());
    return *core;
}

// Does not return: the process ends in the last line with the code the loop gave. Whatever must
// still happen at the end has to stand before that line.
void run(std::unique_ptr<host::Backend> backend, std::vector<std::string> args) {
    auto core = assemble(std::move(backend), std::move(args), StartOptions{});
    const int code = host::run_app(core, on_run_event);
    (void)wait_for_the_ends_work(host::ShellHandle(core), file_ops::kUnfinishedWritesExitWait);
    rt::shutdown();
    // _Exit skips the usual flushing of the standard streams, so output still buffered would be
    // lost without this.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(code);
}

// True only if both kinds of work ended within the bound; a false result stops nothing.
bool wait_for_the_ends_work(const host::ShellHandle& h, std::chrono::milliseconds bound) {
    // One bound for both: each waits for what is left of it, and both go on
    // meanwhile, so waiting for one then the other ends when both have.
    const auto deadline = std::chrono::steady_clock::now() + bound;
    // What remains of the bound, never negative. With a bound of 1000 ms and a first wait of 400
    // ms the second gets 600; if the first used everything, the second gets 0. Rounding up keeps a
    // remainder below one millisecond from becoming 0.
    const auto left = [deadline] {
        return std::max(std::chrono::milliseconds(0), std::chrono::ceil<std::chrono::milliseconds>(
                                                          deadline - std::chrono::steady_clock::now()));
    };
    // A handle without a program, as kelo-invoke has after --help, has no entry to wait for and
    // counts as done. Both results are taken before they are combined, so that a failed first wait
    // does not skip the second.
    const bool entry = !h.valid() || host::plugins::autostart_wait_idle(h, left());
    const bool writes = file_ops::wait_for_unfinished_writes(left());
    return entry && writes;
}

// ---- run events ----

void on_run_event(const host::ShellHandle& h, const host::RunEvent& event) {
    // A restart puts the new program in this process's place as soon as
    // the loop has ended, before run's end: the end's work gets its moment
    // here.
    if (event.kind == host::RunEventKind::Exit && h.valid() && h.core()->restart_requested()) {
        (void)wait_for_the_ends_work(h, file_ops::kUnfinishedWritesExitWait);
        return;
    }
    // Only a request to exit can still be held back; the other kinds need nothing from here.
    if (event.kind != host::RunEventKind::ExitRequested) return;
    // The quit is already decided. Holding it back here would send it round to the close handling
    // again and the program would not end.
    if (desktop::QuittingFlag.load()) return;
    // A restart also arrives as an exit request, told apart by its code, and has to pass for the
    // new program to start.
    if (event.code && *event.code == host::kRestartExitCode) return;
    // Any other request, with a code or without one, keeps the program alive and is treated like
    // closing the main window.
    event.prevent_exit();
    desktop::handle_close_intent(h);
}

// ---- second launch and log routing ----

std::string debug_list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        out += rt::quote_debug(items[i]);
    }
    return out + "]";
}

// Runs in two steps: the link and its event are prepared here, and the returned function, given to
// the host, delivers them, logs the launch and brings the main window up.
std::function<void(const host::ShellHandle&)> on_second_instance(const host::ShellHandle& h,
                                                                 std::vector<std::string> args, const std::string&) {
    std::optional<std::string> link;
    // Only a launch with the program's name and exactly one argument can carry a link. With more
    // arguments or none, the launch just activates the window.
    if (args.size() == 2) link = host::plugins::deep_link_of(host::plugins::deep_link_schemes(h), args[1]);
    // The page's event is made here too, and the task (which runs once)
    // moves the link into place: the main thread copies none of it.
    Value event = link ? Value::array({*link}) : Value();
    // mutable lets the body move the captured link and event out, so a second run would deliver
    // emptied values.
    return [link = std::move(link), event = std::move(event), argv = debug_list(args)](
               const host::ShellHandle& h) mutable {
        if (link) host::plugins::deep_link_new_url(h, std::move(*link), std::move(event));
        KLOG(Info, "", "[single-instance] second launch blocked, argv: {}", argv);
        if (auto st = desktop::activate_main_window_on_main_thread(h); !st)
            KLOG(Warn, "", "[single-instance] failed to activate main window: {}", st.error());
    };
}

// Without arguments there is no link to pass on, but the launch still brings the main window
// forward.
void on_unread_second_instance(const host::ShellHandle& h, const std::string& reason) {
    KLOG(Warn, "", "[single-instance] second launch blocked, its arguments unread: {}", reason);
    if (auto st = desktop::activate_main_window_on_main_thread(h); !st)
        KLOG(Warn, "", "[single-instance] failed to activate main window: {}", st.error());
}

// Filters the log plug-in's webview records down to errors whose target begins with the root
// target. Just the leading bytes are compared, so the bare root and longer targets starting with
// it both match.
bool is_own_error_record(log::Level level, const std::string& target) {
    static const std::string prefix = log::kRootTarget;
    return level == log::Level::Error && target.size() >= prefix.size() &&
           target.compare(0, prefix.size(), prefix) == 0;
}

// ---- setup ----

std::optional<std::uint32_t> parse_major_version(const std::string& version) {
    // First token between Unicode white space.
    std::size_t i = 0, start = std::string::npos, end = version.size();
    // Goes by whole code points, since white space outside ASCII takes several bytes. For "
    // 120.0.2210 beta" start becomes 1 and end the space before "beta"; a token that runs to the
    // end of the text keeps end at the text's size.
    while (i < version.size()) {
        std::size_t len = 0;
        const char32_t cp = utf8::decode_one(std::string_view(version).substr(i), &len);
        const bool ws = u_isUWhiteSpace(static_cast<UChar32>(cp));
        if (start == std::string::npos) {
            if (!ws) start = i;
        } else if (ws) {
            end = i;
            break;
        }
        i += len;
    }
    if (start == std::string::npos) return std::nullopt;
    std::string token = version.substr(start, end - start);
    // Without a dot, find gives npos and substr keeps the whole token.
    token = token.substr(0, token.find('.'));
    std::uint64_t n = 0;
    std::size_t digits = 0;
    for (char c : token) {
        // Digits count up to the first other character, so "120a" gives 120, while "v120" has none
        // in front and gives nothing.
        if (c < '0' || c > '9') break;
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
        // Tested after each digit, so n stays far below the 64-bit limit however long the token
        // is.
        if (n > 0xFFFFFFFFull) return std::nullopt;
        ++digits;
    }
    // Tells a token without leading digits from a real version 0, as n is 0 for both.
    if (digits == 0) return std::nullopt;
    return static_cast<std::uint32_t>(n);
}

// Takes the whole text or nothing, unlike parse_major_version: "+111" and "0111" give 111, while
// "111 ", "-1", "111.0" and 4294967296 are refused.
std::optional<std::uint32_t> parse_strict_u32(const std::string& text) {
    std::size_t i = 0;
    if (i < text.size() && text[i] == '+') ++i;
    // Covers both the empty text and a lone "+", which would otherwise pass the loop and give 0.
    if (i == text.size()) return std::nullopt;
    std::uint64_t n = 0;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
        if (n > 0xFFFFFFFFull) return std::nullopt;
    }
    return static_cast<std::uint32_t>(n);
}

std::uint32_t webview2_min_major(const std::optional<std::string>& env_value) {
    if (!env_value || !utf8::is_valid(*env_value)) return kDefaultMinMajor;
    return parse_strict_u32(*env_value).value_or(kDefaultMinMajor);
}

// The window size is logical and the monitor's physical, so the first is scaled before the two are
// compared. For 382 by 552 at scale 1.5 on a 1920 by 1080 monitor at 0,0 the window is 573 by 828
// and lands at x = 1347 / 2 = 673, y = 252 / 2 = 126. A window larger than the monitor gets a
// negative offset. The sums are made in 64 bits and clamped at the end, so they cannot wrap.
host::PhysicalPosition centre_on_monitor(double width, double height, const host::Monitor& monitor) {
    const double s = monitor.scale_factor;
    const std::int64_t pw = to_i32_saturating(width * s);
    const std::int64_t ph = to_i32_saturating(height * s);
    const std::int64_t x = static_cast<std::int64_t>(monitor.position.x) +
                           (static_cast<std::int64_t>(monitor.size.width) - pw) / 2;
    const std::int64_t y = static_cast<std::int64_t>(monitor.position.y) +
                           (static_cast<std::int64_t>(monitor.size.height) - ph) / 2;
    return host::PhysicalPosition{static_cast<std::int32_t>(clamp_i32(x)), static_cast<std::int32_t>(clamp_i32(y))};
}

std::string preferred_ui_language(const std::function<std::optional<std::string>(const std::string&)>& env) {
    // Cuts the encoding and the modifier off: "de_DE.UTF-8" and "de_DE@euro" both become "de_DE".
    auto strip = [](std::string v) {
        v = v.substr(0, v.find('.'));
        return v.substr(0, v.find('@'));
    };
    if (auto v = env("LANGUAGE"); v && !v->empty()) {
        std::size_t b = 0;
        // LANGUAGE is a list split by colons, and the first item with something left after the cut
        // wins: ":fr:en" gives "fr". At the last item e is the text's size, so b passes it and the
        // loop ends.
        while (b <= v->size()) {
            const auto e = std::min(v->find(':', b), v->size());
            std::string item = strip(v->substr(b, e - b));
            if (!item.empty()) return item;
            b = e + 1;
        }
    }
    // The first of these that is set and not empty decides, even if the cut leaves nothing of it.
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        if (auto v = env(name); v && !v->empty()) return strip(*v);
    }
    return "";
}

// Halves go away from zero whatever the current rounding mode: 2.5 gives 3 and -2.5 gives -3.
double round_half_away(double v) { return std::round(v); }

namespace {
void init_language(const host::ShellHandle& h) {
    std::optional<state::AppLanguage> lang;
    // A stored code that cannot be parsed leaves lang empty, so the environment's language is used
    // as if nothing were stored.
    if (auto stored = state::load_language_state(h)) lang = state::parse_language_code(stored->language);
    if (!lang) lang = state::language_from_locale(preferred_ui_language([&h](const std::string& n) { return h.env(n); }));
    state::set_current_language(*lang);
    KLOG(Info, "language", "[language] initialized: {}", state::language_code(*lang));
}

// A version that cannot be queried or read skips the check and lets the start go on. An error
// comes back only when the installer's thread cannot be started, and setup_app then fails.
Status check_webview2(const host::ShellHandle& h) {
    auto version = desktop::webview2_runtime_version(h);
    if (!version) {
        KLOG(Warn, "webview2", "[webview2] failed to query runtime version, skipping check: {}", version.error());
        return {};
    }
    auto major = parse_major_version(*version);
    if (!major) {
        KLOG(Warn, "webview2", "[webview2] unrecognized version string '{}', skipping check", *version);
        return {};
    }
    if (*major >= webview2_min_major(h.env("KELO_WEBVIEW2_MIN_MAJOR"))) return {};
    try {
        // std::thread copies the handle and the version, so the detached thread does not refer to
        // this frame. The start does not wait for it.
        std::thread(desktop::run_webview2_bootstrapper, h, *version).detach();
    } catch (const std::exception& e) {
        return err(fmt::format("failed to start the WebView2 installer thread: {}", e.what()));
    }
    return {};
}
}  // namespace

namespace {
// The start's refresh of the start-at-login entry, which runs on.
struct AutostartRefresh {
    // Shared, so that several callers can wait for the same refresh.
    std::shared_future<void> done;
};
}  // namespace

// Before setup_app has registered the refresh this gives a future without a state, on which
// waiting is undefined; test valid() first.
std::shared_future<void> autostart_refresh_done(const host::ShellHandle& h) {
    const auto* refresh = h.state<AutostartRefresh>();
    return refresh ? refresh->done : std::shared_future<void>();
}

void refresh_autostart_entry(const host::ShellHandle& h) {
    // Writes the entry anew only if it is known to be enabled; a disabled entry or a failed query
    // leaves it alone, so a refresh does not switch the start at login on.
    if (auto enabled = host::plugins::autostart_is_enabled(h); enabled && *enabled) {
        if (auto st = host::plugins::autostart_enable(h); !st)
            KLOG(Warn, "", "failed to refresh autostart entry: {}", st.error());
    }
}

// An error returned from any step ends the setup there, and the steps after it do not run.
Status setup_app(const host::ShellHandle& h) {
    KLOG(Info, "", "app started, version {}", h.context().version);
    // The clean-up and the migration come before the steps below that read stored state, the
    // language first and then the window's size.
    state::clear_unfinished_writes(h);
    state::migrate_legacy_json(h);
    init_language(h);
    if (auto st = check_webview2(h); !st) return st;

    auto main = h.window("main");
    if (!main) return err("main window not found");
    double width = kDefaultWidth, height = kDefaultHeight;
    // Two layers are checked: the read may fail, and it may succeed without a value. In both
    // cases, as with a text that does not parse, the defaults above stay.
    if (auto stored = state::kv_get(h, "window_state"); stored && stored->has_value()) {
        if (auto ws = state::parse_window_state(**stored)) {
            (void)main->set_size(host::LogicalSize{ws->width, ws->height});
            width = ws->width;
            height = ws->height;
        }
    }
    // The window takes a stored size only as far as the screens hold it
    // (a profile from a larger screen keeps a larger one): centred with the
    // size it gets, it lies on the monitor.
    if (auto monitor = h.primary_monitor(); monitor && monitor->has_value()) {
        const host::LogicalSize size = host::bound_window_size({width, height}, h.monitors().value_or({}));
        (void)main->set_position(centre_on_monitor(size.width, size.height, **monitor));
    }

    bool autostarted = false;
    for (const auto& a : h.args())
        if (a == kAutostartFlag) autostarted = true;
    // Started at login, the main window is not shown and the program is reached through the tray.
    if (autostarted) {
        KLOG(Info, "", "launched via autostart, staying hidden in tray");
        desktop::open_companion_if_enabled(h);
    } else if (auto st = main->show(); !st) {
        return err("failed to show the main window: " + st.error());
    }

    // get_titlebar_metrics rejects its call until this state is managed.
    h.manage<TitlebarMetrics>(TitlebarMetrics{76.0});

    // The entry lives in the user's folders, which may not answer (a home on
    // a network mount): the start does not wait for it. Its check and its
    // write are one operation of the entry's queue, so a call of the page's
    // asked after it (a disable) takes effect after it and is not undone.
    auto refreshed = std::make_shared<std::promise<void>>();
    // Registered before the work is queued, so autostart_refresh_done finds the future whenever
    // the queued step runs. The promise is held by a shared pointer because that step can outlive
    // this function.
    h.manage<AutostartRefresh>(AutostartRefresh{refreshed->get_future().share()});
    // If the queue does not take the step, the promise is fulfilled right here; otherwise whoever
    // waits on the future would never wake. Just one of the two places may set it, as setting it
    // twice throws.
    if (!host::plugins::autostart_queue(h, [h, refreshed] {
            refresh_autostart_entry(h);
            refreshed->set_value();
        }))
        refreshed->set_value();

    auto menu = desktop::build_tray_menu(h);
    if (!menu) return std::move(menu).take_error();
    host::TrayDefinition tray;
    tray.id = kTrayId;
    tray.tooltip = kTrayTooltip;
    tray.icon_png = h.context().default_window_icon_png;
    tray.menu = std::move(*menu);
    tray.menu_on_left_click = true;
    tray.on_menu_event = desktop::on_tray_menu_event;
    if (auto st = h.create_tray(std::move(tray)); !st) return st;

    bwk_init_kit(360.0, 10.0, 3, 10.0);
    // Created once and never freed: the card library may call back at any time.
    static desktop::NotificationCallbackContext* callback_context = nullptr;
    // A later setup changes the handle inside the same object, so callbacks registered earlier,
    // which hold its address, reach the new shell as well.
    if (callback_context == nullptr)
        callback_context = new desktop::NotificationCallbackContext{h};
    else
        callback_context->handle = h;  // a later shell in the same process (tests)
    bwk_set_action_callback(desktop::on_notification_action, callback_context);
    return {};
}

// ---- window events ----

void on_window_event(const host::ShellHandle& h, const host::WindowPtr& window, const host::WindowEvent& event) {
    // The label chooses between two separate sets of reactions; events of windows with other
    // labels are ignored.
    const std::string label = window->label();
    using K = host::WindowEventKind;
    if (label == "main") {
        switch (event.kind) {
            case K::Resized: {
                // Events give physical pixels, while sizes are stored in logical ones so that they
                // hold on a screen with another scale.
                const double s = scale_of(window);
                const double lw = round_half_away(event.size.width / s);
                const double lh = round_half_away(event.size.height / s);
                // One side above its limit is enough. At scale 1.5, 600 by 900 pixels is 400 by
                // 600 and is not stored; 603 by 900 is 402 by 600 and is.
                if (lw > kSaveWidthThreshold || lh > kSaveHeightThreshold)
                    (void)state::kv_set(h, "window_state", state::serialize_window_state({lw, lh}));
                desktop::publish_main_window_visibility(h);
                break;
            }
            case K::CloseRequested:
                // The window is kept open in every case, and the close handling decides what the
                // request leads to.
                event.prevent_close();
                desktop::handle_close_intent(h);
                break;
            case K::Focused:
                desktop::publish_main_window_visibility(h);
                break;
            default:
                break;
        }
    } else if (label == "pet") {
        switch (event.kind) {
            case K::Moved: {
                const double s = scale_of(window);
                {
                    // The lock covers the assignment alone and is released before
                    // flush_companion_position is called below.
                    std::lock_guard<std::mutex> lock(desktop::LastCompanionPosition.mu);
                    desktop::LastCompanionPosition.pending = std::make_pair(event.position.x / s, event.position.y / s);
                }
                const std::uint64_t now = desktop::wall_clock_ms();
                const std::uint64_t last = desktop::LastCompanionPosition.last_save_ms.load();
                // The wall clock can be set back, and an unsigned difference would then wrap to a
                // huge number and save at once. Such a step counts as 0 ms instead.
                const std::uint64_t since = now > last ? now - last : 0;
                // With a last save at 10000, a move at 10300 only updates the pending position and
                // one at 10500 saves. Moves in between are not lost, as the last position stays
                // pending.
                if (since >= kCompanionSaveIntervalMs) desktop::flush_companion_position(h);
                break;
            }
            case K::Destroyed: {
                // The flag is cleared before the main window is told, so nothing that reacts to
                // the event still finds the closed window marked ready.
                desktop::CompanionReadyFlag.exchange(false);
                // Saves without looking at the interval, because no further move will come to
                // write the last pending position.
                desktop::flush_companion_position(h);
                desktop::publish_companion_link_state(h, false, false, false);
                if (auto st = desktop::emit_to_main_window(h, "pet:closed"); !st)
                    KLOG(Warn, "pet_window", "[pet] failed to emit pet closed event: {}", st.error());
                break;
            }
            default:
                break;
        }
    }
}

}  // namespace kelo::app
