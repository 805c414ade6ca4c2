/*
 * Carries command calls, answers, events and channel messages between a page and the host as text.
 * A call starts in the bridge's `invoke`, which posts an envelope to its own window; the relay
 * appends the key and passes the text on, and `parse_bridge_message` turns it into a
 * BridgeMessage. The text from `encode_answer` returns through the relay to the waiting promise.
 * Events and channel messages skip the relay: they are scripts that call `__emit` and `__channel`.
 * The C++ functions keep no state, but their member names and argument order must match the two
 * scripts.
 */
#include "host/gtk/bridge.h"

#include <glib.h>

#include <cctype>

#include <fmt/format.h>

#include "host/core/core.h"
#include "support/json_text.h"
#include "support/strict_json.h"

namespace kelo::host::gtk {

namespace {

// Defines window.__KELO__ in the page's own script world. @LABEL@ is
// replaced by a JSON string. The page holds no key and no message handler:
// its calls go to the relay (below) as window messages to itself, and the
// answers come back the same way. Each document draws an id of its own at
// its start and sends it with every call: the host knows the document's
// channels by it and their numbers, and names it in every channel message,
// which a document takes only when it is its own. Scripts the host runs go
// to whichever document the view shows then; a document restored from the
// back/forward cache keeps its id, so its channels reach it again. The id
// goes to the relay (below) at the start, through an event on the window:
// whichever of the two scripts runs first, the one that runs second
// completes the hand-over.
constexpr const char* kBridgeTemplate = R"JS((function () {
  'use strict';
  if (location.protocol !== 'kelo:' || location.host !== 'localhost') return;
  if (window.__KELO__) return;
  var LABEL = @LABEL@;
  var ORIGIN = 'kelo://localhost';
  var TAG = '__kelo_bridge__';
  var post = window.postMessage.bind(window);
  var listeners = new Map();
  var channels = new Map();
  var pending = new Map();
  var nextListener = 1;
  var nextChannel = 1;
  var nextCall = 1;
  var DOCUMENT = (function () {
    var bytes = new Uint8Array(16);
    crypto.getRandomValues(bytes);
    var hex = '';
    for (var i = 0; i < bytes.length; i++) hex += (bytes[i] < 16 ? '0' : '') + bytes[i].toString(16);
    return hex;
  })();
  function handOver() { window.dispatchEvent(new CustomEvent('__kelo_document__', { detail: DOCUMENT })); }
  window.addEventListener('__kelo_relay__', handOver, true);
  handOver();

  function toBase64(bytes) {
    var s = '';
    for (var i = 0; i < bytes.length; i += 0x8000)
      s += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    return btoa(s);
  }
  function fromBase64(text) {
    var s = atob(text);
    var out = new Uint8Array(s.length);
    for (var i = 0; i < s.length; i++) out[i] = s.charCodeAt(i);
    return out.buffer;
  }

  // Answers from the relay: only those this document sent itself.
  window.addEventListener('message', function (event) {
    if (event.source !== window || event.origin !== ORIGIN) return;
    var m = event.data;
    if (!m || typeof m !== 'object' || m[TAG] !== 'answer') return;
    event.stopImmediatePropagation();
    var call = pending.get(m.id);
    if (!call) return;
    pending.delete(m.id);
    var a;
    try { a = JSON.parse(m.text); } catch (e) { call.reject(String(e)); return; }
    if (a.ok) call.resolve(a.value);
    else call.reject(a.value);
  }, true);

  // Calls a command; resolves with its value or rejects with its error.
  function invoke(name, args) {
    var msg = { name: String(name), document: DOCUMENT };
    if (args instanceof ArrayBuffer) msg.bytes = toBase64(new Uint8Array(args));
    else if (ArrayBuffer.isView(args)) msg.bytes = toBase64(new Uint8Array(args.buffer, args.byteOffset, args.byteLength));
    else msg.args = args === undefined ? {} : args;
    var text;
    try { text = JSON.stringify(msg); } catch (e) { return Promise.reject(String(e)); }
    return new Promise(function (resolve, reject) {
      var id = nextCall++;
      pending.set(id, { resolve: resolve, reject: reject });
      var envelope = { id: id, text: text };
      envelope[TAG] = 'call';
      post(envelope, '*');  // to this window itself, see answer() in the relay
    });
  }

  // Registers a listener for a native event; returns the function that removes it.
  function listen(event, callback) {
    var name = String(event);
    var id = nextListener++;
    if (!listeners.has(name)) listeners.set(name, new Map());
    listeners.get(name).set(id, callback);
    return function unlisten() {
      var m = listeners.get(name);
      if (m) m.delete(id);
    };
  }

  function deliverEvent(event, payload) {
    var m = listeners.get(event);
    if (!m) return;
    Array.from(m.values()).forEach(function (cb) {
      try { cb({ event: event, windowLabel: LABEL, payload: payload }); } catch (e) { console.error(e); }
    });
  }

  // A streaming channel: pass it among a command's arguments; its messages
  // arrive at onmessage, binary ones as ArrayBuffer, the others as JSON values.
  function Channel(onmessage) {
    this.id = nextChannel++;
    this.onmessage = typeof onmessage === 'function' ? onmessage : null;
    channels.set(this.id, this);
  }
  Channel.prototype.toJSON = function () { return '__CHANNEL__:' + this.id; };
  Channel.prototype.toString = Channel.prototype.toJSON;
  Channel.prototype.close = function () { channels.delete(this.id); };

  function deliverChannel(document, id, kind, data) {
    if (document !== DOCUMENT) return;  // another document's channel
    var ch = channels.get(id);
    if (!ch || !ch.onmessage) return;
    var msg = kind === 'b' ? fromBase64(data) : data;
    try { ch.onmessage(msg); } catch (e) { console.error(e); }
  }

  // The bridge's own members are fixed one by one; the object itself stays
  // open, so the global scripts that follow can add their calls to it.
  var bridge = {};
  var own = {
    invoke: invoke,
    listen: listen,
    Channel: Channel,
    windowLabel: LABEL,
    __emit: deliverEvent,
    __channel: deliverChannel
  };
  Object.keys(own).forEach(function (name) {
    Object.defineProperty(bridge, name, { value: own[name], enumerable: true, writable: false, configurable: false });
  });
  Object.freeze(Channel.prototype);
  Object.freeze(Channel);
  Object.defineProperty(window, '__KELO__', { value: bridge, enumerable: false, writable: false, configurable: false });
})();
)JS";

// The relay, in the bridge's private script world of the top frame: the only
// script that sees the message handler and the invoke key. It takes calls
// only from the top document itself (a frame's messages have another
// source) and answers to that document only. It also tells the host its
// document's life, at once from the page's own events: the document is
// shown at its start and when the back/forward cache restores it, and it
// leaves, into the cache or for good, on `pagehide`. It learns the
// document's id from the bridge at the start. @KEY@ is replaced by the key
// as JSON text.
constexpr const char* kRelayTemplate = R"JS((function () {
  'use strict';
  if (location.protocol !== 'kelo:' || location.host !== 'localhost') return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var handler = handlers ? handlers.kelo : undefined;
  var ORIGIN = 'kelo://localhost';
  var TAG = '__kelo_bridge__';
  var KEY_MEMBER = ',"key":' + JSON.stringify(@KEY@) + '}';
  var doc = document;
  var DOC = null;  // the id the bridge drew for this document

  // The document's life, to the handler straight away: a `pagehide` is the
  // document's last moment to say so.
  function tell(life) {
    if (!handler || DOC === null) return;
    try {
      handler.postMessage('{"life":' + JSON.stringify(life) + ',"document":' + JSON.stringify(DOC) + KEY_MEMBER)
        .catch(function () {});
    } catch (e) {}
  }
  window.addEventListener('__kelo_document__', function (event) {
    if (DOC !== null || typeof event.detail !== 'string') return;
    DOC = event.detail;
    tell('shown');
  }, true);
  window.addEventListener('pageshow', function (event) { if (event.persisted) tell('shown'); }, true);
  window.addEventListener('pagehide', function (event) { tell(event.persisted ? 'cached' : 'gone'); }, true);
  window.dispatchEvent(new Event('__kelo_relay__'));

  function answer(id, text) {
    // A document that has been replaced meanwhile gets nothing. The message
    // goes to this window itself: WebKit refuses "kelo://localhost" as a
    // target origin, so the receiver checks the source and origin instead.
    if (window.document !== doc) return;
    var envelope = { id: id, text: text };
    envelope[TAG] = 'answer';
    window.postMessage(envelope, '*');
  }
  function refuse(id, why) { answer(id, JSON.stringify({ ok: false, value: why })); }

  window.addEventListener('message', function (event) {
    if (event.source !== window || event.origin !== ORIGIN) return;
    var m = event.data;
    if (!m || typeof m !== 'object' || m[TAG] !== 'call') return;
    event.stopImmediatePropagation();
    var id = m.id, text = m.text;
    if (!handler) { refuse(id, 'the command bridge is not available'); return; }
    if (typeof text !== 'string' || text.charAt(0) !== '{' || text.charAt(text.length - 1) !== '}') {
      refuse(id, 'the bridge message is not a JSON object');
      return;
    }
    // The key goes last: of repeated members the last one counts.
    handler.postMessage(text.slice(0, -1) + KEY_MEMBER).then(
      function (reply) { answer(id, reply); },
      function (e) { refuse(id, String(e && e.message || e)); });
  }, true);
})();
)JS";

std::string json_text(const Value& v) { return json::compact_text(v); }

// Replaces the first match only and does not scan the inserted text, so a value that itself
// contains the placeholder goes in intact. Each template holds its placeholder once; without a
// match the text comes back unchanged.
std::string replace_once(std::string text, const std::string& what, const std::string& with) {
    const auto at = text.find(what);
    if (at != std::string::npos) text.replace(at, what.size(), with);
    return text;
}

std::string lower(std::string s) {
    // The cast matters where char is signed: std::tolower is undefined for negative values other
    // than EOF, which bytes from 0x80 up would become.
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Splits "scheme://authority/rest"; false when the URI has no authority.
bool split_uri(const std::string& uri, std::string* scheme, std::string* authority, std::string* rest) {
    const auto colon = uri.find(':');
    if (colon == std::string::npos || colon == 0) return false;
    // The first colon must end a scheme. In "/a:b" the slash before it fails this test, so a plain
    // path with a colon is not mistaken for a URI.
    for (std::size_t i = 0; i < colon; ++i) {
        const unsigned char c = static_cast<unsigned char>(uri[i]);
        if (!(std::isalnum(c) || c == '+' || c == '-' || c == '.')) return false;
    }
    // `compare` shortens its range at the end of the string, so a short tail such as "a:" simply
    // differs. URIs like "mailto:x" or "about:blank" also stop here.
    if (uri.compare(colon, 3, "://") != 0) return false;
    const auto start = colon + 3;
    const auto end = uri.find_first_of("/?#", start);
    *scheme = lower(uri.substr(0, colon));
    *authority = uri.substr(start, end == std::string::npos ? std::string::npos : end - start);
    *rest = end == std::string::npos ? std::string() : uri.substr(end);
    return true;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    // -1 lies outside the digit range 0 to 15, so `path_of` can tell a bad digit from a zero.
    return -1;
}

}  // namespace

std::string bridge_script(const std::string& window_label) {
    // The label goes in as a quoted JSON string, which the script reads as a JavaScript literal.
    // Quotes and backslashes in a label therefore cannot end the literal early.
    return replace_once(kBridgeTemplate, "@LABEL@", json_text(Value(window_label)));
}

std::string relay_script(const std::string& invoke_key) {
    // Here too the JSON string serves as a JavaScript literal. The relay stringifies it again to
    // build KEY_MEMBER, the tail it puts in place of the closing brace of each message.
    return replace_once(kRelayTemplate, "@KEY@", json_text(Value(invoke_key)));
}

std::string origin_of(const std::string& uri) {
    std::string scheme, authority, rest;
    if (!split_uri(uri, &scheme, &authority, &rest)) return "null";
    const auto at = authority.rfind('@');
    if (at != std::string::npos) authority = authority.substr(at + 1);
    if (authority.empty()) return "null";
    return scheme + "://" + lower(authority);
}

// Compares whole origins, so path, query, user part and letter case of scheme or host make no
// difference, while another port does.
bool is_own_uri(const std::string& uri) { return origin_of(uri) == kOwnOrigin; }

bool opener_may_open(const std::string& uri) {
    // `split_uri` cannot serve here, since it demands "://" and would turn away mailto and tel
    // links. Only the text before the first colon is judged, without regard to case.
    const auto colon = uri.find(':');
    if (colon == std::string::npos) return false;
    const std::string scheme = lower(uri.substr(0, colon));
    return scheme == "http" || scheme == "https" || scheme == "mailto" || scheme == "tel";
}

std::string path_of(const std::string& uri) {
    std::string scheme, authority, rest;
    // Text that does not split as a URI is taken as a path itself, so "index.html" ends up as
    // "/index.html".
    std::string raw = split_uri(uri, &scheme, &authority, &rest) ? rest : uri;
    // The query and fragment are cut off before decoding. Done the other way round, an encoded
    // "%3F" in a file name would become "?" and truncate the path.
    raw = raw.substr(0, raw.find_first_of("?#"));
    std::string out;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        // An escape needs two characters after the "%". A truncated one such as "%4" at the end,
        // or one with bad digits such as "%zz", is copied through literally.
        if (raw[i] == '%' && i + 2 < raw.size()) {
            const int hi = hex_value(raw[i + 1]);
            const int lo = hex_value(raw[i + 2]);
            if (hi >= 0 && lo >= 0) {
                // "%2F" gives 2 * 16 + 15 = 47, the slash. Decoding runs once, since the output is
                // not scanned again: "%2520" becomes "%20", not a space.
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(raw[i]);
    }
    if (out.empty() || out[0] != '/') out.insert(out.begin(), '/');
    return out;
}

// Checks the form of a message, not its authority: the key must be present as a string, but
// comparing it is left to the caller. A life message returns early with key, document and life
// set; a call fills in name and payload instead and leaves `life` empty, which is how the caller
// tells the two apart.
Result<BridgeMessage> parse_bridge_message(const std::string& text) {
    auto parsed = json::parse_strict_ordered(text, json::StrictOptions{kMaxArgumentDepth, false});
    // Excess depth gets a message of its own so the page's author can see the limit; other parse
    // failures and values that are not objects share the general one.
    if (!parsed && parsed.error() == json::kTooDeep)
        return err(fmt::format("the bridge message is nested deeper than {} levels", kMaxArgumentDepth));
    if (!parsed || !parsed->is_object()) return err("the bridge message is not a JSON object");
    // A reference rather than a copy: the arguments are later moved out of this tree, and the
    // iterators found below stay usable because no member is added or removed.
    Value& msg = *parsed;
    auto key = msg.find("key");
    auto name = msg.find("name");
    auto document = msg.find("document");
    if (key == msg.end() || !key->is_string()) return err("the bridge message has no invoke key");
    // A missing document id passes here, because a call may come without one. The life branch
    // below asks for it separately.
    if (document != msg.end() && !document->is_string()) return err("the bridge message's document id is not text");
    BridgeMessage out;
    // Tested before the command name, since the relay's life messages carry none. If a message has
    // both, it counts as a life message and the name is ignored.
    if (auto life = msg.find("life"); life != msg.end()) {
        static const std::pair<const char*, DocumentLife> kLives[] = {
            {"shown", DocumentLife::Shown}, {"cached", DocumentLife::Cached}, {"gone", DocumentLife::Gone}};
        // A value that is not a string, or is none of the listed words, leaves `out.life` empty,
        // and the check after the loop reports both alike. The words must match those the relay
        // passes to `tell`.
        for (const auto& [text, value] : kLives)
            if (life->is_string() && life->get_ref<const std::string&>() == text) out.life = value;
        if (!out.life) return err("the bridge message's document life is not known");
        if (document == msg.end()) return err("the bridge message names no document");
        out.key = key->get<std::string>();
        out.document = document->get<std::string>();
        return out;
    }
    if (name == msg.end() || !name->is_string()) return err("the bridge message has no command name");
    out.key = key->get<std::string>();
    out.name = name->get<std::string>();
    if (document != msg.end()) out.document = document->get<std::string>();
    // `bytes` takes precedence when a message holds both members. The bridge's `invoke` sends one
    // or the other: base64 text for an ArrayBuffer or a view, `args` for the rest.
    if (auto bytes = msg.find("bytes"); bytes != msg.end()) {
        if (!bytes->is_string()) return err("the bridge message's bytes are not base64 text");
        const std::string b64 = bytes->get<std::string>();
        gsize len = 0;
        guchar* data = g_base64_decode(b64.c_str(), &len);
        // The decoded length comes from `len`, as binary data may contain zero bytes. The data is
        // copied out first because the buffer belongs to GLib and must go back through g_free.
        Bytes raw(data, data + len);
        g_free(data);
        out.payload = std::move(raw);
    } else if (auto args = msg.find("args"); args != msg.end()) {
        // Moved, so large arguments are not duplicated; `msg` is not read again after this.
        out.payload = std::move(*args);
    } else {
        // Reached when neither member is present, for example when a page passes a function as
        // `args`, which JSON.stringify leaves out. The command then gets an empty object, as it
        // does for a call without arguments.
        out.payload = Value::object();
    }
    return out;
}

std::string encode_answer(bool ok, const Value& value) {
    // Written around the value's own text: no copy of the value is made.
    std::string out = ok ? R"({"ok":true,"value":)" : R"({"ok":false,"value":)";
    // The relay forwards this text unread, and the bridge parses it: `ok` picks resolve or reject,
    // and `value` is what the promise yields. A failure with the text "x" reads
    // {"ok":false,"value":"x"}.
    out += json_text(value);
    out.push_back('}');
    return out;
}

std::string emit_script(const std::string& event, const Value& payload) {
    // The leading test makes the script do nothing in a document where the bridge defined no
    // `__KELO__`, instead of throwing. Name and payload stand as literals, so event "a" with
    // {"n":1} calls __emit("a",{"n":1}).
    return fmt::format("window.__KELO__&&window.__KELO__.__emit({},{});", json_text(Value(event)), json_text(payload));
}

std::string channel_bytes_script(const std::string& document, std::uint32_t id, const Bytes& bytes) {
    // Base64 uses only letters, digits, "+", "/" and "=", so the text can stand between single
    // quotes without escaping. The 'b' argument tells `deliverChannel` to decode it into an
    // ArrayBuffer.
    gchar* b64 = g_base64_encode(bytes.data(), bytes.size());
    std::string s = fmt::format("window.__KELO__&&window.__KELO__.__channel({},{},'b','{}');",
                                json_text(Value(document)), id, b64);
    // The formatted string already holds its own copy of the text, so the GLib buffer can go now.
    g_free(b64);
    return s;
}

std::string channel_json_script(const std::string& document, std::uint32_t id, const Value& message) {
    // The message is written as a bare JavaScript value, which the engine evaluates as it runs the
    // script; with 'j', `deliverChannel` hands it to `onmessage` without parsing. The id is only
    // unique within its document, hence the document's id goes first.
    return fmt::format("window.__KELO__&&window.__KELO__.__channel({},{},'j',{});", json_text(Value(document)), id,
                       json_text(message));
}

}  // namespace kelo::host::gtk
