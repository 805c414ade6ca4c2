// Text assembly shared by the document readers: titled sections after the main
// text, the final tidy-up of a reader's text, and the sentence for a file that
// yields no text.
#pragma once

#include <string>
#include <string_view>

namespace kelo::text {

// Characters with the Unicode White_Space property.
bool is_white_space(char32_t cp);

// The text without White_Space characters at its start and end (a view into it).
std::string_view trim_white_space(std::string_view s);
std::string_view trim_end_white_space(std::string_view s);

// Appends "\n\n--- {title} ---\n{body}" after cutting the text's trailing white
// space; a blank body leaves the text exactly as it was.
void append_text_section(std::string& text, std::string_view title, std::string_view body);

// Trailing white space cut from every line, runs of blank lines kept to two,
// every line ended by a line feed, then the whole trimmed.
std::string normalize_extracted_text(std::string_view text);
// The same, done inside `text` (no second buffer for a large text).
void normalize_extracted_text_in_place(std::string& text);

}  // namespace kelo::text
