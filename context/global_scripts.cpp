// The global script interfaces the shell puts into every page: the shell's own
// (the page's global interface object gains the core, app, event, window,
// webview, path, image, menu, tray and resources calls), then one per plug-in
// that publishes one, by plug-in name. Each adds its calls to
// `window.__KELO__` and does nothing where the bridge is absent.
#include "context/global_scripts.h"

namespace kelo::context {

namespace {

// The guard tests only invoke; K.listen is first needed when a page calls event.listen. invoke is
// held in a local and called without K in front, so the bridge's function must work without a
// receiver. group() keeps the command names as they are: K.window.set_focus() sends
// 'plugin:window|set_focus' with {} for the omitted arguments. event.listen registers the local
// handler before it asks the native side, so an event arriving ahead of the reply already finds
// it. If the native call fails, the local handler is taken out and the error is passed on.
constexpr const char* kShell = R"JS((function () {
  var K = window.__KELO__;
  if (!K || typeof K.invoke !== 'function') return;
  var invoke = K.invoke;
  function call(group, name) {
    return function (args) { return invoke('plugin:' + group + '|' + name, args || {}); };
  }
  function group(name, commands) {
    var out = {};
    commands.forEach(function (c) { out[c] = call(name, c); });
    return out;
  }
  K.core = { invoke: invoke };
  K.app = {
    getName: call('app', 'name'),
    getVersion: call('app', 'version'),
    getIdentifier: call('app', 'identifier'),
    getShellVersion: call('app', 'shell_version'),
    getBundleType: call('app', 'bundle_type'),
    registerListener: function (event) { return invoke('plugin:app|register_listener', { event: event }); },
    removeListener: function (event, id) { return invoke('plugin:app|remove_listener', { event: event, id: id }); }
  };
  // listen() resolves with the function that removes the listener again.
  K.event = {
    listen: function (event, handler) {
      var local = K.listen(event, handler);
      return invoke('plugin:event|listen', { event: event }).then(function (id) {
        return function () {
          local();
          return invoke('plugin:event|unlisten', { event: event, eventId: id });
        };
      }, function (e) { local(); throw e; });
    },
    emit: function (event, payload) { return invoke('plugin:event|emit', { event: event, payload: payload }); },
    emitTo: function (target, event, payload) {
      return invoke('plugin:event|emit_to', { target: target, event: event, payload: payload });
    }
  };
  // Each takes an object of arguments; "label" names another window than the caller's.
  K.window = group('window', [
    'show', 'hide', 'close', 'center', 'minimize', 'maximize', 'unmaximize', 'toggle_maximize',
    'internal_toggle_maximize', 'set_focus', 'set_focusable', 'set_resizable', 'set_size', 'set_position',
    'start_dragging', 'is_maximized', 'is_minimized', 'is_visible', 'is_focused', 'is_fullscreen', 'is_decorated',
    'is_resizable', 'is_maximizable', 'is_minimizable', 'is_closable', 'is_enabled', 'is_always_on_top',
    'inner_size', 'outer_size', 'inner_position', 'outer_position', 'scale_factor', 'title', 'theme',
    'available_monitors', 'current_monitor', 'primary_monitor', 'monitor_from_point', 'cursor_position',
    'get_all_windows']);
  K.webview = group('webview', ['get_all_webviews', 'webview_position', 'webview_size', 'internal_toggle_devtools',
                                'print']);
  K.path = group('path', ['basename', 'dirname', 'extname', 'is_absolute', 'join', 'normalize', 'resolve',
                          'resolve_directory']);
  K.image = group('image', ['new', 'from_bytes', 'from_path', 'rgba', 'size']);
  K.menu = group('menu', [
    'new', 'create_default', 'append', 'prepend', 'insert', 'remove', 'remove_at', 'items', 'get', 'popup', 'text',
    'set_text', 'is_enabled', 'set_enabled', 'is_checked', 'set_checked', 'set_accelerator', 'set_icon',
    'set_as_app_menu', 'set_as_window_menu', 'set_as_help_menu_for_nsapp', 'set_as_windows_menu_for_nsapp']);
  K.tray = group('tray', [
    'new', 'get_by_id', 'remove_by_id', 'set_icon', 'set_icon_as_template', 'set_menu', 'set_show_menu_on_left_click',
    'set_temp_dir_path', 'set_title', 'set_tooltip', 'set_visible']);
  K.resources = group('resources', ['close']);
})();)JS";

// K.invoke is looked up at each call here, while the shell script keeps the function it found when
// it ran. Replacing K.invoke later would therefore change these calls but not the shell's own. The
// page sees isEnabled, but the command sent is is_enabled, so the two spellings have to be kept in
// step by hand.
constexpr const char* kAutostart = R"JS((function () {
  var K = window.__KELO__;
  if (!K || typeof K.invoke !== 'function') return;
  K.autostart = {
    enable: function () { return K.invoke('plugin:autostart|enable', {}); },
    disable: function () { return K.invoke('plugin:autostart|disable', {}); },
    isEnabled: function () { return K.invoke('plugin:autostart|is_enabled', {}); }
  };
})();)JS";

// Requests to http and https URLs go through the native fetch bridge; the
// page's own fetch stays reachable as window.__KELO_PAGE_FETCH__. The body
// arrives as a stream, a base64 chunk per read, so a large download is never
// held whole on either side.
constexpr const char* kFetchBridge = R"JS((function () {
  var K = window.__KELO__;
  if (!K || typeof K.invoke !== 'function' || window.__KELO_PAGE_FETCH__) return;
  var pageFetch = window.fetch.bind(window);
  window.__KELO_PAGE_FETCH__ = pageFetch;
  function decode(text) {
    var s = atob(text);
    var out = new Uint8Array(s.length);
    for (var i = 0; i < s.length; i++) out[i] = s.charCodeAt(i);
    return out;
  }
  function aborted() { return new DOMException('The operation was aborted.', 'AbortError'); }
  // The web engine cannot read back a FormData body that holds a file, so
  // the bridge writes the multipart body itself, as the engine would send it.
  function multipart(form) {
    var random = new Uint8Array(12);
    crypto.getRandomValues(random);
    var boundary = '----KeloFormBoundary' + Array.from(random, function (b) { return (b + 256).toString(16).slice(1); }).join('');
    function escaped(text) { return text.replace(/\r/g, '%0D').replace(/\n/g, '%0A').replace(/"/g, '%22'); }
    // Line breaks in values and names are CRLF (a lone CR or LF becomes one)
    // before a name is escaped; a file's name is escaped as it is.
    function crlf(text) { return text.replace(/\r\n|\r|\n/g, '\r\n'); }
    var parts = [];
    form.forEach(function (value, name) {
      var head = '--' + boundary + '\r\nContent-Disposition: form-data; name="' + escaped(crlf(name)) + '"';
      if (typeof value === 'string') {
        parts.push(head + '\r\n\r\n' + crlf(value) + '\r\n');
      } else {
        parts.push(head + '; filename="' + escaped(value.name) + '"\r\nContent-Type: ' +
                   (value.type || 'application/octet-stream') + '\r\n\r\n', value, '\r\n');
      }
    });
    parts.push('--' + boundary + '--\r\n');
    return { body: new Blob(parts), type: 'multipart/form-data; boundary=' + boundary };
  }
  window.fetch = async function (input, init) {
    var request = new Request(input, init);
    var url = new URL(request.url);
    if (url.protocol !== 'http:' && url.protocol !== 'https:') return pageFetch(input, init);
    var signal = request.signal;
    if (signal && signal.aborted) throw aborted();
    var form = init && init.body instanceof FormData ? multipart(init.body) : null;
    var headers = [];
    request.headers.forEach(function (value, name) { if (!form || name !== 'content-type') headers.push([name, value]); });
    if (form) headers.push(['content-type', form.type]);
    var body = request.method === 'GET' || request.method === 'HEAD'
      ? null : Array.from(new Uint8Array(await (form ? form.body : request).arrayBuffer()));
    var rid = await K.invoke('plugin:cors-fetch|fetch', {
      clientConfig: { method: request.method, url: request.url, headers: headers, data: body,
                      redirect: request.redirect, credentials: request.credentials }
    });
    var abort = function () { K.invoke('plugin:cors-fetch|fetch_cancel', { rid: rid }); };
    if (signal) signal.addEventListener('abort', abort);
    var head;
    try {
      head = await K.invoke('plugin:cors-fetch|fetch_send', { rid: rid });
    } catch (e) {
      if (signal && signal.aborted) throw aborted();
      throw new TypeError(String(e));
    }
    var status = head.status;
    var nullBody = request.method === 'HEAD' || status === 101 || status === 204 || status === 205 || status === 304;
    var stream = null;
    if (nullBody) {
      K.invoke('plugin:cors-fetch|fetch_cancel_body', { rid: head.rid });
    } else {
      stream = new ReadableStream({
        pull: async function (controller) {
          var part;
          try {
            part = await K.invoke('plugin:cors-fetch|fetch_read_body', { rid: head.rid });
          } catch (e) {
            controller.error(signal && signal.aborted ? aborted() : new TypeError(String(e)));
            return;
          }
          if (part.data) controller.enqueue(decode(part.data));
          if (part.done) controller.close();
        },
        cancel: function () { return K.invoke('plugin:cors-fetch|fetch_cancel_body', { rid: head.rid }); }
      });
    }
    var response = new Response(stream, { status: status, statusText: head.statusText, headers: head.headers });
    Object.defineProperty(response, 'url', { value: head.url });
    Object.defineProperty(response, 'redirected', { value: head.redirected });
    return response;
  };
})();)JS";

// onOpenUrl relies on K.event, which the shell script sets; it is looked up when the page calls,
// not when this script runs. The wrapper hands over the payload where there is one and otherwise
// the whole value: {payload: ['a:b']} gives the handler ['a:b'], while an event without a payload
// arrives as it is. A null payload counts as present, because only undefined is tested for, and
// the first test keeps a null event from throwing.
constexpr const char* kDeepLink = R"JS((function () {
  var K = window.__KELO__;
  if (!K || typeof K.invoke !== 'function') return;
  K.deepLink = {
    getCurrent: function () { return K.invoke('plugin:deep-link|get_current', {}); },
    // Resolves with the function that stops it again; a link the page has
    // not heard yet (one handed over while it loaded) comes to it then.
    onOpenUrl: function (handler) {
      return K.event.listen('deep-link://new-url', function (e) {
        handler(e && e.payload !== undefined ? e.payload : e);
      });
    }
  };
})();)JS";

// The caller's options travel one level down, under the key "options", and not as the argument
// object itself. open() with nothing given sends {options: {}}, so that key always holds a value.
// The result of invoke is returned untouched, so whatever the command answers, or the error it
// fails with, reaches the page directly.
constexpr const char* kDialog = R"JS((function () {
  var K = window.__KELO__;
  if (!K || typeof K.invoke !== 'function') return;
  K.dialog = {
    open: function (options) { return K.invoke('plugin:dialog|open', { options: options || {} }); },
    save: function (options) { return K.invoke('plugin:dialog|save', { options: options || {} }); }
  };
})();)JS";

// File contents travel as base64 text; watch events come through a channel.
constexpr const char* kFs = R"JS((function () {
  var K = window.__KELO__;
  if (!K || typeof K.invoke !== 'function') return;
  function call(name) { return function (path, options) {
    return K.invoke('plugin:fs|' + name, { path: path, options: options || {} }); }; }
  function decode(text) {
    var s = atob(text);
    var out = new Uint8Array(s.length);
    for (var i = 0; i < s.length; i++) out[i] = s.charCodeAt(i);
    return out;
  }
  K.fs = {
    exists: call('exists'), readDir: call('read_dir'), readTextFile: call('read_text_file'), mkdir: call('mkdir'),
    open: call('open'),
    readFile: function (path, options) { return call('read_file')(path, options).then(decode); },
    readTextFileLines: async function* (path) {
      var rid = await K.invoke('plugin:fs|read_text_file_lines', { path: path });
      for (;;) {
        var next = await K.invoke('plugin:fs|read_text_file_lines_next', { rid: rid });
        if (next.done) return;
        yield next.line;
      }
    },
    writeFile: function (path, data, options) {
      return K.invoke('plugin:fs|write_file', { path: path, data: Array.from(data), options: options || {} });
    },
    writeTextFile: function (path, text, options) {
      return K.invoke('plugin:fs|write', { path: path, data: String(text), options: options || {} });
    },
    // callback receives {type: 'create'|'modify'|'remove'|'rename', paths: [...]}; resolves to the stop function.
    watch: function (paths, callback, options) {
      return K.invoke('plugin:fs|watch', {
        paths: [].concat(paths), options: options || {}, onEvent: new K.Channel(callback)
      }).then(function (rid) { return function () { return K.invoke('plugin:fs|unwatch', { rid: rid }); }; });
    },
    unwatch: function (rid) { return K.invoke('plugin:fs|unwatch', { rid: rid }); }
  };
})();)JS";

// at() runs five times as the script loads, and each returned function keeps its own level, a
// number that rises with severity. K.log.warn('disk full') sends {level: 4, message: 'disk full'}.
// The message is forced to text, so a plain object arrives as "[object Object]" unless the page
// turns it into a string first. Further arguments are dropped, unlike with the browser's console:
// K.log.info('a', 'b') logs only 'a'.
constexpr const char* kLog = R"JS((function () {
  var K = window.__KELO__;
  if (!K || typeof K.invoke !== 'function') return;
  function at(level) { return function (message) {
    return K.invoke('plugin:log|log', { level: level, message: String(message) }); }; }
  K.log = { trace: at(1), debug: at(2), info: at(3), warn: at(4), error: at(5) };
})();)JS";

// revealItemInDir accepts one path or an array of them, because concat onto an empty array gives a
// flat list either way: '/a' becomes ['/a'] and ['/a', '/b'] stays as it is. openUrl and openPath
// take a single value and pass it on unchanged. When openWith is omitted, "with" is undefined; no
// default is filled in here.
constexpr const char* kOpener = R"JS((function () {
  var K = window.__KELO__;
  if (!K || typeof K.invoke !== 'function') return;
  K.opener = {
    openUrl: function (url, openWith) { return K.invoke('plugin:opener|open_url', { url: url, with: openWith }); },
    openPath: function (path, openWith) {
      return K.invoke('plugin:opener|open_path', { path: path, with: openWith });
    },
    revealItemInDir: function (path) { return K.invoke('plugin:opener|reveal_item_in_dir', { paths: [].concat(path) }); }
  };
})();)JS";

// Apart from eol, the members are functions that ask the native side on each call, so a page must
// await K.os.platform() but can read K.os.eol directly. Nothing is cached between calls. The raw
// string literal matters for eol: the backslash and the n reach JavaScript as two characters. In
// an ordinary literal, C++ would put a real line break between the quotes, and the script would no
// longer parse.
constexpr const char* kOs = R"JS((function () {
  var K = window.__KELO__;
  if (!K || typeof K.invoke !== 'function') return;
  function call(name) { return function () { return K.invoke('plugin:os|' + name, {}); }; }
  K.os = { platform: call('platform'), arch: call('arch'), version: call('version'), family: call('family'),
           locale: call('locale'), type: call('os_type'), exeExtension: call('exe_extension'), eol: '\n' };
})();)JS";

// A missing code, null or NaN becomes 0, and exit(3) sends 3. The value is not converted
// otherwise, so exit('2') sends the text '2'. The page's relaunch goes out as the command named
// restart.
constexpr const char* kProcess = R"JS((function () {
  var K = window.__KELO__;
  if (!K || typeof K.invoke !== 'function') return;
  K.process = {
    exit: function (code) { return K.invoke('plugin:process|exit', { code: code || 0 }); },
    relaunch: function () { return K.invoke('plugin:process|restart', {}); }
  };
})();)JS";

// withEvents builds both download calls, which differ only in the command name. A new channel is
// made for each call, and only when onEvent is a function; otherwise the arguments are just {rid:
// rid}, with no onEvent key. K.Channel is thus not needed until a page asks for progress, and the
// guard does not test for it. check sends the caller's options as the argument object itself,
// unlike the dialog calls, which wrap them. install takes no callback, so a page that wants events
// while installing uses downloadAndInstall.
constexpr const char* kUpdater = R"JS((function () {
  var K = window.__KELO__;
  if (!K || typeof K.invoke !== 'function') return;
  // onEvent receives {event: 'Started', data: {contentLength}}, then
  // {event: 'Progress', data: {chunkLength}} per part, then {event: 'Finished'}.
  function withEvents(name) {
    return function (rid, onEvent) {
      var args = { rid: rid };
      if (typeof onEvent === 'function') args.onEvent = new K.Channel(onEvent);
      return K.invoke('plugin:updater|' + name, args);
    };
  }
  K.updater = {
    check: function (options) { return K.invoke('plugin:updater|check', options || {}); },
    download: withEvents('download'),
    install: function (rid) { return K.invoke('plugin:updater|install', { rid: rid }); },
    downloadAndInstall: withEvents('download_and_install')
  };
})();)JS";

}  // namespace

// The list is built from the literals on the first call, which C++ makes safe between threads, and
// later calls return the same object. Callers get a const reference that stays good while the
// program runs; one that wants to add scripts has to copy the list.
const std::vector<std::string>& global_script_interfaces() {
    // A script constant has no effect until it is listed here. kFetchBridge stands between
    // autostart and deep-link because its plug-in is called cors-fetch. No plug-in script reads
    // K.event while it loads, so the shell's place at the front matters only for calls a page
    // makes later. If the list ran twice in one page, the fetch bridge would stop at the marker it
    // leaves on window and so not wrap itself, while the others would simply set their objects
    // again.
    static const std::vector<std::string> scripts = {kShell,  kAutostart, kFetchBridge, kDeepLink, kDialog, kFs,
                                                     kLog,    kOpener,    kOs,          kProcess,  kUpdater};
    return scripts;
}

}  // namespace kelo::context
