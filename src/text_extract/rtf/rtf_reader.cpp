// The RTF reader: one forward pass over the bytes with a stack of group
// states, keeping the body text with its breaks, footnotes and endnotes in a
// section of their own (each note ending its own paragraph), Unicode and
// 8-bit text decoded, Symbol-font characters mapped and superscripts and
// subscripts marked inline. A drawing shape gives only the text of its text
// box, where the shape stands: its instance group ("shpinst") drops text the
// way a skipped destination does, except inside the box ("shptxt"), and its
// fallback for readers without shapes ("shprslt", which repeats the box's
// words) is skipped.
#include "text_extract/rtf/rtf_reader.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "text_extract/encoding/encoding.h"
#include "text_extract/symbol_font.h"
#include "text_extract/text_assembly.h"
#include "text_extract/text_extract.h"

namespace kelo::text {

namespace {

// A script is held in two places: g_.script is what the next character should have, open_marker_
// is what the output has open. push_rtf_char compares the two and writes brackets where they
// differ.
enum class Script : std::uint8_t { None, Super, Sub };

// open_group saves a copy and close_group puts it back, so whatever a group sets here ends with
// that group. Settings that must outlast a group, such as the font list and the ANSI code page,
// are members of the reader instead.
struct RtfGroupState {
    // Empty until \f selects a font, and emptied again by \f without a number; text then decodes
    // with the ANSI code page.
    std::optional<std::int32_t> current_font;
    std::int32_t uc = 1;
    bool skip = false;
    bool shape = false;  // inside a shape's instance, outside its text box
    bool hidden = false;
    bool deleted = false;
    bool font_table = false;
    bool footnote = false;
    Script script = Script::None;
};

struct RtfFont {
    std::string name;  // UTF-8
    std::optional<std::int32_t> charset;
    // The span of the name between its leading and trailing white space, kept
    // as the name grows so that the Symbol test costs the same at any length.
    std::size_t first_solid = std::string::npos;
    std::size_t solid_end = 0;

    // The caller passes one byte at a time, taken as the code point of the same value: 0xE9 is
    // stored as C3 A9. The two-byte form is enough only below 0x800.
    void append(char32_t cp) {
        const std::size_t at = name.size();
        if (cp < 0x80) {
            name.push_back(static_cast<char>(cp));
        } else {
            name.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            name.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
        // White space moves neither bound until a solid character follows it, so " Symbol " gives
        // first_solid 1 and solid_end 7, a span of 6.
        if (!is_white_space(cp)) {
            if (first_solid == std::string::npos) first_solid = at;
            solid_end = name.size();
        }
    }
    bool is_symbol() const {
        // The span must be exactly six bytes, which also keeps the loop below inside the name.
        if (first_solid == std::string::npos || solid_end - first_solid != 6) return false;
        static constexpr char kSymbol[] = "symbol";
        for (std::size_t i = 0; i < 6; ++i) {
            char c = name[first_solid + i];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            if (c != kSymbol[i]) return false;
        }
        return true;
    }
};

enum class Word : std::uint8_t {
    Other, Footnote, FontTable, SkipDestination, KeepIgnorable, ShapeInstance, ShapeText,
    Par, Tab, Row, Hidden, Deleted, Plain, Super, Sub, NoSuperSub, U, Uc, F, FCharset, AnsiCpg,
    EmDash, EnDash, Bullet, LQuote, RQuote, LDblQuote, RDblQuote, Space,
};

// Built once, on the first call. The keys are views of string literals, which live as long as the
// program. Matching is case-sensitive, and a word without an entry counts as Word::Other.
const std::unordered_map<std::string_view, Word>& word_table() {
    static const std::unordered_map<std::string_view, Word> table = [] {
        std::unordered_map<std::string_view, Word> t;
        for (std::string_view w :
             {"colortbl", "stylesheet", "info", "pict", "themedata", "colorschememapping", "datastore",
              "latentstyles", "listtable", "listoverridetable", "rsidtbl", "generator", "xmlnstbl", "filetbl",
              "revtbl", "header", "headerl", "headerr", "headerf", "footer", "footerl", "footerr", "footerf",
              "fldinst", "nonshppict", "objdata", "objclass", "annotation", "atnid", "atnauthor", "atndate",
              "atnref", "template", "ftnsep", "ftnsepc", "aftnsep", "aftnsepc", "docvar", "userprops",
              "bkmkstart", "bkmkend", "pgdsctbl", "mmathPr", "shprslt"}) {
            t.emplace(w, Word::SkipDestination);
        }
        // These matter only after \*, where they keep their group from being skipped; without it,
        // act ignores them.
        for (std::string_view w : {"pntext", "fldrslt", "listtext"}) t.emplace(w, Word::KeepIgnorable);
        const std::pair<std::string_view, Word> rest[] = {
            {"footnote", Word::Footnote}, {"fonttbl", Word::FontTable},
            {"shpinst", Word::ShapeInstance}, {"shptxt", Word::ShapeText},
            {"par", Word::Par}, {"line", Word::Par}, {"sect", Word::Par}, {"page", Word::Par},
            {"tab", Word::Tab}, {"cell", Word::Tab}, {"nestcell", Word::Tab},
            {"row", Word::Row}, {"nestrow", Word::Row},
            {"v", Word::Hidden}, {"deleted", Word::Deleted}, {"plain", Word::Plain},
            {"super", Word::Super}, {"sub", Word::Sub}, {"nosupersub", Word::NoSuperSub},
            {"u", Word::U}, {"uc", Word::Uc}, {"f", Word::F}, {"fcharset", Word::FCharset},
            {"ansicpg", Word::AnsiCpg},
            {"emdash", Word::EmDash}, {"endash", Word::EnDash}, {"bullet", Word::Bullet},
            {"lquote", Word::LQuote}, {"rquote", Word::RQuote},
            {"ldblquote", Word::LDblQuote}, {"rdblquote", Word::RDblQuote},
            {"emspace", Word::Space}, {"enspace", Word::Space}, {"qmspace", Word::Space},
        };
        for (const auto& [w, k] : rest) t.emplace(w, k);
        return t;
    }();
    return table;
}

// A charset without a case of its own takes the document's ANSI code page, so the result depends
// on any \ansicpg read so far.
std::uint32_t code_page_for_charset(std::int32_t charset, std::uint32_t ansi) {
    switch (charset) {
        case 77: return 10000;
        case 128: return 932;
        case 129: return 949;
        case 130: return 1361;
        case 134: return 936;
        case 136: return 950;
        case 161: return 1253;
        case 162: return 1254;
        case 163: return 1258;
        case 177: return 1255;
        case 178: return 1256;
        case 186: return 1257;
        case 204: return 1251;
        case 222: return 874;
        case 238: return 1250;
        case 255: return 437;
        default: return ansi;
    }
}

inline bool is_letter(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
inline bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
inline int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Bytes that need a code page wait in pending_ until flush_rtf_bytes decodes them as one run;
// other characters go straight to push_rtf_char. The reader keeps only a view of the input, so the
// bytes must outlive it.
class RtfReaderState {
public:
    explicit RtfReaderState(std::string_view data) : data_(data) { stack_.reserve(64); }

    std::string run();

private:
    // Output operations.
    void flush_rtf_bytes();
    void push_rtf_char(char16_t u);
    void push_rtf_break(char16_t c);
    void close_rtf_marker();
    void paragraph_break() { push_rtf_break(u'\n'); }
    void special_char(char16_t c) {
        // Waiting bytes stand earlier in the text, so they must be written before this character.
        flush_rtf_bytes();
        push_rtf_char(c);
    }
    void row_end();
    void end_note();

    std::u16string& target() { return g_.footnote ? footnotes_ : body_; }
    // Text is dropped under these flags; characters and breaks also in the
    // font table, whose entry names text_byte reads before this test.
    bool drops_text() const { return g_.skip || g_.shape || g_.hidden || g_.deleted; }
    bool suppressed() const { return drops_text() || g_.font_table; }
    // The font that body text uses, or null when none is chosen or its number was never stored;
    // selected_font is the entry being filled in the font table.
    const RtfFont* current_font() const {
        if (!g_.current_font) return nullptr;
        auto it = fonts_.find(*g_.current_font);
        return it == fonts_.end() ? nullptr : &it->second;
    }
    RtfFont* selected_font() {
        if (!font_selected_) return nullptr;
        auto it = fonts_.find(selected_number_);
        return it == fonts_.end() ? nullptr : &it->second;
    }

    void open_group();
    // Answers false when the pass ends.
    bool close_group();
    void text_byte(unsigned char b);
    // Each answers the position after what it read, or npos when the pass ends.
    std::size_t control(std::size_t pos);
    std::size_t control_word(std::size_t pos);
    void act(std::string_view word, Word kind, std::optional<std::int32_t> param);

    std::string_view data_;
    std::vector<RtfGroupState> stack_;
    std::size_t unsaved_depth_ = 0;  // groups opened beyond kMaxGroupDepth
    RtfGroupState g_;
    std::u16string body_;
    std::u16string footnotes_;
    std::string pending_;
    // selected_number_ counts only while this is true; the semicolon that ends a font name clears
    // it.
    bool font_selected_ = false;
    std::int32_t selected_number_ = 0;
    std::unordered_map<std::int32_t, RtfFont> fonts_;
    std::int32_t fallback_skip_ = 0;
    std::uint32_t ansi_code_page_ = 1252;
    // True from a \* that directly follows an opening brace until the next control word takes it.
    bool ignorable_pending_ = false;
    bool after_brace_ = false;
    Script open_marker_ = Script::None;
    std::u16string scratch_;
};

// The flags are not tested here: the opening bracket is already in the output and needs its
// partner even if text is now being dropped.
void RtfReaderState::close_rtf_marker() {
    if (open_marker_ == Script::None) return;
    open_marker_ = Script::None;
    target().push_back(u')');
}

void RtfReaderState::push_rtf_break(char16_t c) {
    if (suppressed()) return;
    flush_rtf_bytes();
    // The marker closes ahead of the break, so brackets never span lines or cells: a superscript 2
    // before a tab gives "^(2)" and then the tab. If the script still holds, the next character
    // opens a new marker.
    close_rtf_marker();
    target().push_back(c);
}

void RtfReaderState::push_rtf_char(char16_t u) {
    if (suppressed()) return;
    if (u == 0x00A0) u = 0x0020;
    if (const RtfFont* font = current_font()) {
        if (font->is_symbol()) {
            std::uint32_t code = u;
            // Symbol characters may come as private-use codes: 0xF061 becomes 0x61 and reads table
            // entry 0x41. Codes outside 0x20 to 0xFF after this have no entry and are dropped.
            if (code >= 0xF020 && code <= 0xF0FF) code -= 0xF000;
            if (code < 0x20 || code > 0xFF) return;
            const std::uint32_t mapped = SymbolFontTable[code - 0x20];
            // Dropped characters return before the marker code below, so they never leave an empty
            // pair of brackets.
            if (mapped == 0) return;
            u = static_cast<char16_t>(mapped);
        } else if (font->charset == 2) {
            // There is no mapping here for fonts of this charset other than Symbol, so their
            // characters are dropped instead of coming out as unrelated letters.
            return;
        }
    }
    std::u16string& out = target();
    // Brackets are written only where the script changes: x, a superscript 2, then a plain y give
    // "x^(2)y", and going straight from superscript to subscript closes one marker before opening
    // the other.
    if (g_.script != open_marker_) {
        if (open_marker_ != Script::None) {
            out.push_back(u')');
            open_marker_ = Script::None;
        }
        if (g_.script == Script::Super) {
            out.append(u"^(");
            open_marker_ = Script::Super;
        } else if (g_.script == Script::Sub) {
            out.append(u"_(");
            open_marker_ = Script::Sub;
        }
    }
    out.push_back(u);
}

void RtfReaderState::flush_rtf_bytes() {
    if (pending_.empty()) return;
    // While the flags drop every character, decoding would change nothing.
    if (suppressed()) {
        pending_.clear();
        return;
    }
    const RtfFont* font = current_font();
    // Bytes in these fonts are glyph codes and not text in a code page, so each goes undecoded to
    // push_rtf_char, which maps or drops it.
    if (font && (font->is_symbol() || font->charset == 2)) {
        for (unsigned char b : pending_) push_rtf_char(b);
        pending_.clear();
        return;
    }
    const std::uint32_t cp = font && font->charset ? code_page_for_charset(*font->charset, ansi_code_page_) : ansi_code_page_;
    scratch_.clear();
    // The whole run is decoded at once because one character may take several bytes: in code page
    // 932, \'82\'a0 is the single character U+3042.
    encoding::decode_to_utf16(encoding::encoding_for_code_page(cp), pending_, scratch_);
    pending_.clear();
    for (char16_t u : scratch_) push_rtf_char(u);
}

void RtfReaderState::row_end() {
    flush_rtf_bytes();
    close_rtf_marker();
    std::u16string& out = target();
    // Each cell ends with a tab, so the last one in a row is surplus: "a", tab, "b", tab becomes
    // "a", tab, "b" and a newline. The marker must be closed first, or its bracket would land
    // after the tab was tested.
    if (!out.empty() && out.back() == u'\t') out.pop_back();
    push_rtf_break(u'\n');
}

// Writers need not end a note with a paragraph mark (LibreOffice ends none),
// so the group that holds a note ends its paragraph: the words of two notes
// never run together. White space after the note's last words goes (the end
// of every line loses it anyway), so a note that ended its paragraph itself
// adds no blank line, and one whose text was all dropped adds none.
void RtfReaderState::end_note() {
    // The walk back stops at a newline, so it cannot reach into the note before. A note "See above
    // " loses its space and gains a newline.
    std::size_t end = footnotes_.size();
    while (end > 0 && footnotes_[end - 1] != u'\n' && is_white_space(footnotes_[end - 1])) --end;
    footnotes_.resize(end);
    if (end > 0 && footnotes_[end - 1] != u'\n') footnotes_.push_back(u'\n');
}

void RtfReaderState::open_group() {
    flush_rtf_bytes();
    // Past the depth limit a group is only counted, which bounds the stack. What such a group
    // changes stays in force until a saved group closes.
    if (stack_.size() < rtf::kMaxGroupDepth) {
        stack_.push_back(g_);
    } else {
        ++unsaved_depth_;
    }
    after_brace_ = true;
}

bool RtfReaderState::close_group() {
    // Both calls must come before the state is restored, because the waiting bytes and the open
    // marker belong to the closing group's font, flags and target.
    flush_rtf_bytes();
    close_rtf_marker();
    fallback_skip_ = 0;
    after_brace_ = false;
    // Uncounted by the stack, the deepest groups are also the first to close, so this count must
    // reach zero before a saved state is popped.
    if (unsaved_depth_ > 0) {
        --unsaved_depth_;
        return true;
    }
    if (stack_.empty()) return false;
    const bool in_note = g_.footnote;
    g_ = stack_.back();
    stack_.pop_back();
    // Groups nested inside a note restore a state that still has the flag, so only the group that
    // set it ends the note.
    if (in_note && !g_.footnote) end_note();
    // Closing the outermost group ends the pass, and bytes after it are not read.
    return !stack_.empty();
}

void RtfReaderState::text_byte(unsigned char b) {
    after_brace_ = false;
    if (fallback_skip_ > 0) {
        --fallback_skip_;
        return;
    }
    if (g_.font_table) {
        if (RtfFont* font = selected_font()) {
            // The semicolon ends the name; later bytes are ignored until another \f selects an
            // entry.
            if (b == ';') {
                font_selected_ = false;
            } else {
                font->append(b);
            }
        }
        return;
    }
    if (drops_text()) return;
    if (b >= 0x80) {
        pending_.push_back(static_cast<char>(b));
        return;
    }
    flush_rtf_bytes();
    push_rtf_char(b);
}

std::size_t RtfReaderState::control(std::size_t pos) {
    // data_[pos] is the backslash.
    if (pos + 1 >= data_.size()) return std::string_view::npos;
    const auto c = static_cast<unsigned char>(data_[pos + 1]);
    if (is_letter(c)) return control_word(pos);
    switch (c) {
        // In a CR LF pair the CR makes the break and run skips the LF, so only one break results.
        case '\n':
        case '\r':
            paragraph_break();
            break;
        case '\'': {
            if (pos + 4 > data_.size()) return std::string_view::npos;
            const int hi = hex_value(static_cast<unsigned char>(data_[pos + 2]));
            const int lo = hex_value(static_cast<unsigned char>(data_[pos + 3]));
            // A malformed escape is consumed whole and gives no text.
            if (hi < 0 || lo < 0) return pos + 4;
            // A hex escape counts as one fallback unit although it takes four bytes. Otherwise its
            // digits make one byte: \'e9 is 14 * 16 + 9 = 233.
            if (fallback_skip_ > 0) {
                --fallback_skip_;
            } else if (!drops_text()) {
                pending_.push_back(static_cast<char>(hi * 16 + lo));
            }
            return pos + 4;
        }
        case '*':
            // Only a \* directly after the brace marks the group as ignorable; anywhere else it
            // has no effect.
            ignorable_pending_ = after_brace_;
            break;
        case '\\':
        case '{':
        case '}':
            special_char(c);
            break;
        case '_':
            special_char(u'-');
            break;
        case '~':
            special_char(u' ');
            break;
        default:
            break;
    }
    return pos + 2;
}

std::size_t RtfReaderState::control_word(std::size_t pos) {
    const std::size_t n = data_.size();
    std::size_t i = pos + 1;
    while (i < n && is_letter(static_cast<unsigned char>(data_[i]))) ++i;
    const std::string_view word = data_.substr(pos + 1, i - pos - 1);
    bool negative = false;
    if (i < n && data_[i] == '-') {
        negative = true;
        ++i;
    }
    std::optional<std::int32_t> param;
    const std::size_t digits = i;
    std::int64_t value = 0;
    bool overflow = false;
    while (i < n && is_digit(static_cast<unsigned char>(data_[i]))) {
        if (!overflow) {
            value = value * 10 + (data_[i] - '0');
            // Later digits are still consumed, so they don't turn up as text, but no longer added,
            // so value cannot overflow. The bound is one above INT32_MAX to let -2147483648
            // through.
            if (value > 2147483648LL) overflow = true;
        }
        ++i;
    }
    // Without digits, or out of range, param stays empty, and each word then applies its own
    // default.
    if (i > digits && !overflow) {
        const std::int64_t v = negative ? -value : value;
        if (v >= INT32_MIN && v <= INT32_MAX) param = static_cast<std::int32_t>(v);
    }
    // One space belongs to the control word as its delimiter; a second one is text.
    if (i < n && data_[i] == ' ') ++i;

    // Raw binary may contain braces and backslashes, so it is jumped over by its length. A length
    // beyond the remaining input ends the pass.
    if (word == "bin") {
        if (param && *param > 0) {
            if (static_cast<std::uint64_t>(*param) > n - i) return std::string_view::npos;
            i += static_cast<std::size_t>(*param);
        }
        return i;
    }
    const bool ignorable = ignorable_pending_;
    ignorable_pending_ = false;
    after_brace_ = false;
    const auto& table = word_table();
    const auto it = table.find(word);
    Word kind = it == table.end() ? Word::Other : it->second;
    // This and the other destination words are tested before the ignorable flag, so a \* in front
    // of them does not get their group skipped.
    if (kind == Word::Footnote) {
        flush_rtf_bytes();
        g_.footnote = true;
        return i;
    }
    if (kind == Word::FontTable) {
        g_.font_table = true;
        return i;
    }
    if (kind == Word::SkipDestination) {
        // No word clears this flag; only closing the group does, so everything nested inside is
        // dropped too.
        g_.skip = true;
        return i;
    }
    // Marked ignorable or not, a shape's instance holds its properties, and
    // its text box holds the text; the box's group keeps the other flags, so
    // a box in a header or a skipped group stays out.
    if (kind == Word::ShapeInstance || kind == Word::ShapeText) {
        g_.shape = kind == Word::ShapeInstance;
        return i;
    }
    if (ignorable) {
        // A \* asks readers to skip a destination they do not know. Here that covers every word
        // reaching this point except the few marked to be kept.
        if (kind != Word::KeepIgnorable) g_.skip = true;
        return i;
    }
    act(word, kind, param);
    return i;
}

void RtfReaderState::act(std::string_view word, Word kind, std::optional<std::int32_t> param) {
    // A toggle is on without a number or with a nonzero one: \v and \v1 hide text, \v0 shows it
    // again.
    const bool on = !param || *param != 0;
    switch (kind) {
        case Word::Par: paragraph_break(); break;
        case Word::Tab: push_rtf_break(u'\t'); break;
        case Word::Row: row_end(); break;
        case Word::Hidden: g_.hidden = on; break;
        case Word::Deleted: g_.deleted = on; break;
        case Word::Plain:
            g_.hidden = false;
            g_.script = Script::None;
            break;
        case Word::Super: g_.script = Script::Super; break;
        case Word::Sub: g_.script = Script::Sub; break;
        case Word::NoSuperSub: g_.script = Script::None; break;
        case Word::U:
            if (param) {
                flush_rtf_bytes();
                push_rtf_char(static_cast<char16_t>(static_cast<std::uint32_t>(*param) & 0xFFFF));
                fallback_skip_ = g_.uc;
            }
            break;
        case Word::Uc: g_.uc = !param ? 1 : (*param < 0 ? 0 : *param); break;
        case Word::F:
            // Waiting bytes were written in the old font and must be decoded with its charset
            // before the switch.
            flush_rtf_bytes();
            if (g_.font_table) {
                font_selected_ = param.has_value();
                selected_number_ = param.value_or(0);
                const std::int32_t number = param.value_or(0);
                // An entry that exists is kept, with its name and charset. Once the table is full,
                // a new number gets no entry, selected_font answers null and the name is ignored.
                if (fonts_.size() < rtf::kMaxFonts || fonts_.count(number)) fonts_.try_emplace(number);
            } else {
                g_.current_font = param;
            }
            break;
        case Word::FCharset:
            if (g_.font_table) {
                if (RtfFont* font = selected_font()) {
                    // A missing or negative charset counts as none, so text in this font uses the
                    // ANSI code page.
                    font->charset = param && *param >= 0 ? param : std::nullopt;
                }
            }
            break;
        case Word::AnsiCpg:
            if (param && *param >= 0 && *param <= 65535) ansi_code_page_ = static_cast<std::uint32_t>(*param);
            break;
        case Word::EmDash: special_char(0x2014); break;
        case Word::EnDash: special_char(0x2013); break;
        case Word::Bullet: special_char(0x2022); break;
        case Word::LQuote: special_char(0x2018); break;
        case Word::RQuote: special_char(0x2019); break;
        case Word::LDblQuote: special_char(0x201C); break;
        case Word::RDblQuote: special_char(0x201D); break;
        case Word::Space: special_char(u' '); break;
        default: break;
    }
    (void)word;
}

std::string RtfReaderState::run() {
    const std::size_t n = data_.size();
    std::size_t pos = 0;
    while (pos < n) {
        const auto b = static_cast<unsigned char>(data_[pos]);
        if (b == '{') {
            open_group();
            ++pos;
        } else if (b == '}') {
            if (!close_group()) break;
            ++pos;
        } else if (b == '\r' || b == '\n') {
            ++pos;
        } else if (b == '\\') {
            pos = control(pos);
            if (pos == std::string_view::npos) break;
        } else {
            text_byte(b);
            ++pos;
        }
    }
    // Input cut short can leave bytes waiting or a marker open; what was read so far is still
    // returned. After a normal end both calls find nothing to do.
    flush_rtf_bytes();
    close_rtf_marker();
    std::string text = encoding::utf16_to_utf8(body_);
    append_text_section(text, "Footnotes", encoding::utf16_to_utf8(footnotes_));
    return normalize_extracted_text(text);
}

}  // namespace

// Each call uses a fresh reader, so no fonts or flags carry over between documents. There is no
// error result: damaged input gives the text read up to where the pass ended.
std::string extract_rtf_text(std::string_view bytes) {
    RtfReaderState state(bytes);
    return state.run();
}

}  // namespace kelo::text
