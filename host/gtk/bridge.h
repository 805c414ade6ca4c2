// The page side of the command bridge and the texts that cross it. Pure
// functions: the GTK backend puts them together with the web view.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/shell.h"

namespace kelo::host::gtk {

// The scheme and host of the program's own documents.
inline constexpr const char* kScheme = "kelo";
inline constexpr const char* kHost = "localhost";
// The name of the script message handler.
inline constexpr const char* kHandlerName = "kelo";
// The private script world that alone holds the handler and the invoke key.
inline constexpr const char* kBridgeWorld = "kelo-bridge";

// The bridge script for one web view: defines window.__KELO__ in documents of
// the program's own origin and nowhere else. It runs in the page's own world
// and holds neither the key nor the handler.
std::string bridge_script(const std::string& window_label);
// The relay for one web view, run in kBridgeWorld of the top frame: passes
// the top document's calls, with the key, to the handler.
std::string relay_script(const std::string& invoke_key);

// The origin ("scheme://host[:port]") of an absolute URI, or "null".
std::string origin_of(const std::string& uri);
// Whether a URI belongs to the program's own origin.
bool is_own_uri(const std::string& uri);
// Links the opener may take: http, https, mailto and tel.
bool opener_may_open(const std::string& uri);
// The path part of a URI (up to "?" or "#"), "/" when empty.
std::string path_of(const std::string& uri);

// What the relay says of its document's life: it is shown (it started, or
// the back/forward cache restored it), or it left, into the cache or for good.
enum class DocumentLife { Shown, Cached, Gone };

// One message of the bridge, as the page sends it: a call, or (with `life`)
// the relay's word on its document.
struct BridgeMessage {
    std::string key;
    std::string name;
    Payload payload;
    std::string document;  // the calling document's id; empty when it names none
    std::optional<DocumentLife> life;
};
Result<BridgeMessage> parse_bridge_message(const std::string& text);

// The reply text the page's invoke() reads: {"ok":bool,"value":...}.
std::string encode_answer(bool ok, const Value& value);

// Script calls into the page. A channel's message names the document that
// made the channel: any other document drops it.
std::string emit_script(const std::string& event, const Value& payload);
std::string channel_bytes_script(const std::string& document, std::uint32_t id, const Bytes& bytes);
std::string channel_json_script(const std::string& document, std::uint32_t id, const Value& message);

}  // namespace kelo::host::gtk
