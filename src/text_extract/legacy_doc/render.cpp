#include "text_extract/legacy_doc/render.h"

#include <algorithm>
#include <unordered_set>
#include <vector>

#include "support/utf8.h"
#include "text_extract/cfb/utf16.h"
#include "text_extract/sheet/sheet_text.h"

namespace kelo::text {
namespace {

struct FieldFrame {
    std::u16string instruction;
    bool collecting = true;
    bool replaced = false;
    bool judged = false;  // placeholder worked out (the instruction no longer grows)
    std::optional<std::string_view> placeholder;
};

// The rendered text, written as UTF-8 as the UTF-16 units arrive: a high
// surrogate waits for its low half, and an unpaired one becomes U+FFFD.
class Utf8Out {
public:
    std::string text;

    void push_back(char16_t u) {
        if (u < 0x80 && pending_ == 0) {
            text.push_back(static_cast<char>(u));
            return;
        }
        slow_unit(u);
    }
    void append(std::string_view ascii) {
        flush();
        text.append(ascii);
    }
    // Drops a tab that ends the text.
    void drop_final_tab() {
        flush();
        if (!text.empty() && text.back() == '\t') text.pop_back();
    }
    bool has_pending() const { return pending_ != 0; }
    void flush() {
        if (pending_ != 0) {
            utf8::append(text, 0xFFFD);
            pending_ = 0;
        }
    }

private:
    char16_t pending_ = 0;

    void slow_unit(char16_t u) {
        if (pending_ != 0) {
            if (u >= 0xDC00 && u <= 0xDFFF) {
                utf8::append(text, 0x10000 + ((static_cast<char32_t>(pending_) - 0xD800) << 10) + (u - 0xDC00));
                pending_ = 0;
                return;
            }
            flush();
        }
        if (u >= 0xD800 && u <= 0xDBFF) pending_ = u;
        else if (u >= 0xDC00 && u <= 0xDFFF) utf8::append(text, 0xFFFD);
        else utf8::append(text, u);
    }
};

void append_ascii(Utf8Out& out, std::string_view s) { out.append(s); }

}  // namespace

std::optional<std::string_view> field_instruction_placeholder(std::u16string_view instruction) {
    std::string text = utf16_to_utf8(instruction);
    std::string_view rest = text;
    auto next_word = [&rest]() -> std::optional<std::string_view> {
        // Skip white space.
        while (!rest.empty()) {
            std::size_t len = 0;
            char32_t c = utf8::decode_one(rest, &len);
            if (!is_unicode_white_space(c)) break;
            rest.remove_prefix(len);
        }
        if (rest.empty()) return std::nullopt;
        std::size_t end = 0;
        while (end < rest.size()) {
            std::size_t len = 0;
            char32_t c = utf8::decode_one(rest.substr(end), &len);
            if (is_unicode_white_space(c)) break;
            end += len;
        }
        std::string_view w = rest.substr(0, end);
        rest.remove_prefix(end);
        return w;
    };
    auto first = next_word();
    if (!first || first->size() != 5) return std::nullopt;
    std::string lower(*first);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (lower != "embed") return std::nullopt;
    auto second = next_word();
    if (second && second->substr(0, 8) == "Equation") return "[equation]";
    return "[embedded object]";
}

std::string render_doc_text(const DocTextRange& range, const ParagraphLabels& labels) {
    Utf8Out out;
    out.text.reserve(range.chars.size());
    std::vector<FieldFrame> frames;
    int marker = 0;  // 0 none, 1 superscript, 2 subscript
    bool cell_flag = false;

    // How many open frames are collecting or replaced, so that deep nesting
    // costs nothing per character.
    std::size_t collecting = 0, replaced = 0;
    auto any_collecting = [&collecting] { return collecting > 0; };
    auto any_collecting_or_replaced = [&collecting, &replaced] { return collecting + replaced > 0; };

    // Label positions in order, so that each character costs one comparison.
    std::vector<std::uint64_t> label_positions;
    for (const auto& [pos, text] : labels)
        if (pos < range.chars.size()) label_positions.push_back(pos);
    std::sort(label_positions.begin(), label_positions.end());
    std::size_t next_label = 0;

    const std::size_t n = range.chars.size();
    const std::size_t nv = range.vertical_positions.size();
    for (std::size_t i = 0; i < n; ++i) {
        // Plain ASCII outside any field, with no marker open and no label
        // due: copied as a block (each such character is written as is and
        // leaves no cell pending).
        if (marker == 0 && !any_collecting_or_replaced() && !out.has_pending()) {
            const std::size_t stop = next_label < label_positions.size()
                                         ? static_cast<std::size_t>(label_positions[next_label])
                                         : n;
            std::size_t j = i;
            while (j < stop) {
                const char16_t u = range.chars[j];
                if (u < 0x20 || u >= 0x80) break;
                if (j < nv && (range.vertical_positions[j] == 1 || range.vertical_positions[j] == 2)) break;
                ++j;
            }
            if (j > i) {
                const std::size_t old = out.text.size();
                out.text.resize(old + (j - i));
                char* w = out.text.data() + old;
                for (std::size_t k = i; k < j; ++k) *w++ = static_cast<char>(range.chars[k]);
                cell_flag = false;
                i = j;
                if (i >= n) break;
            }
        }
        const char16_t c = range.chars[i];
        if (next_label < label_positions.size() && label_positions[next_label] == i) {
            auto it = labels.find(label_positions[next_label++]);
            {
                if (marker != 0) out.push_back(u')');
                out.append(it->second);
                out.push_back(u' ');
                marker = 0;
            }
        }
        if (c == kRemovedChar) continue;

        int wanted = 0;
        if (c >= 0x20 && !any_collecting_or_replaced()) {
            std::uint8_t v = i < range.vertical_positions.size() ? range.vertical_positions[i] : 0;
            wanted = (v == 1 || v == 2) ? v : 0;
        }
        if (wanted != marker) {
            if (marker != 0) out.push_back(u')');
            if (wanted == 1) append_ascii(out, "^(");
            if (wanted == 2) append_ascii(out, "_(");
            marker = wanted;
        }

        if (c == 0x13) {
            frames.push_back(FieldFrame{});
            ++collecting;
        } else if (c == 0x14) {
            if (!frames.empty()) {
                FieldFrame& top = frames.back();
                if (top.collecting) --collecting;
                top.collecting = false;
                if (!top.judged) {
                    top.placeholder = field_instruction_placeholder(top.instruction);
                    top.judged = true;
                }
                if (auto ph = top.placeholder) {
                    if (!top.replaced) ++replaced;
                    top.replaced = true;
                    append_ascii(out, *ph);
                }
            }
        } else if (c == 0x15) {
            if (!frames.empty()) {
                FieldFrame top = std::move(frames.back());
                frames.pop_back();
                if (top.collecting) --collecting;
                if (top.replaced) --replaced;
                if (top.collecting && !any_collecting_or_replaced()) {
                    if (auto ph = field_instruction_placeholder(top.instruction)) append_ascii(out, *ph);
                }
            }
        } else if (any_collecting()) {
            if (frames.back().collecting) frames.back().instruction.push_back(c);
        } else if (any_collecting_or_replaced()) {
            // The result of a replaced field is dropped.
        } else {
            switch (c) {
                case 0x01: append_ascii(out, "[image]"); break;
                case 0x07:
                    if (cell_flag) {
                        out.drop_final_tab();
                        out.push_back(u'\n');
                    } else {
                        out.push_back(u'\t');
                    }
                    break;
                case 0x08: append_ascii(out, "[drawing]"); break;
                case 0x09: out.push_back(u'\t'); break;
                case 0x0B: case 0x0C: case 0x0D: case 0x0E: out.push_back(u'\n'); break;
                case 0x1E: out.push_back(u'-'); break;
                case 0xA0: out.push_back(u' '); break;
                default:
                    if (c >= 0x20) out.push_back(c);
                    break;
            }
        }
        cell_flag = (c == 0x07 && !cell_flag);
    }
    if (marker != 0) out.push_back(u')');
    out.flush();
    return std::move(out.text);
}

}  // namespace kelo::text
