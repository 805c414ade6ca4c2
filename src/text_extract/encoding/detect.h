// Guessing the legacy encoding of text that is not UTF-8.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "text_extract/encoding/encoding.h"

namespace kelo::text::encoding {

// The name of the user's first preferred user-interface language, from
// LANGUAGE (its first entry), LC_ALL, LC_MESSAGES or LANG, whichever is set
// first, with the codeset (".UTF-8") and modifier ("@euro") removed.
std::optional<std::string> first_preferred_ui_language();

// The two-letter region of a language name, lower-cased: "en-US" gives "us",
// "pt_BR" gives "br"; "fr", "zh-Hant-TW" and "es-419" give none.
std::optional<std::string> region_hint_from_language(std::string_view name);

// The detector's guess for the whole input, always one of the encodings it
// chooses among (UTF-8 included). The hint, when present, settles input that
// the detector cannot place.
Encoding guess_encoding(std::string_view bytes, const std::optional<std::string>& region_hint);

}  // namespace kelo::text::encoding
