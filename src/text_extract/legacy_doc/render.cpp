#include "text_extract/legacy_doc/render.h"

#include <algorithm>
#include <optional>
#include <span>
#include <unordered_set>
#include <vector>

#include "support/memory_hint.h"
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

namespace {

// The rendering state, fed the range's characters a block at a time.
class DocRenderer {
public:
    // `marks` are the document's table marks, and `origin` the position of
    // the range's first character among them.
    DocRenderer(const ParagraphLabels& labels, std::uint64_t n, std::span<const TableMark> marks,
                std::uint64_t origin)
        : labels_(labels), marks_(marks), origin_(origin) {
        next_mark_ = static_cast<std::size_t>(
            std::lower_bound(marks.begin(), marks.end(), origin,
                             [](const TableMark& m, std::uint64_t v) { return m.cp < v; }) -
            marks.begin());
        // Label positions in order, so that each character costs one comparison.
        std::size_t label_bytes = 0;
        for (const auto& [pos, text] : labels)
            if (pos < n) {
                label_positions_.push_back(pos);
                label_bytes += text.size() + 1;
            }
        std::sort(label_positions_.begin(), label_positions_.end());
        // Plain text takes one byte a character; more is grown on demand.
        out_.text.reserve(static_cast<std::size_t>(n) + label_bytes);
        support::prefer_huge_pages(out_.text.data(), out_.text.capacity());
    }

    // Characters `chars` from position `base` of the range; a missing
    // vertical position counts as 0.
    void feed(std::span<const char16_t> chars, std::span<const std::uint8_t> vpos, std::uint64_t base);

    std::string finish() {
        if (marker_ != 0) out_.push_back(u')');
        out_.flush();
        return std::move(out_.text);
    }

private:
    const ParagraphLabels& labels_;
    Utf8Out out_;
    std::vector<FieldFrame> frames_;
    int marker_ = 0;  // 0 none, 1 superscript, 2 subscript
    bool cell_flag_ = false;
    // How many open frames are collecting or replaced, so that deep nesting
    // costs nothing per character.
    std::size_t collecting_ = 0, replaced_ = 0;
    std::vector<std::uint64_t> label_positions_;
    std::size_t next_label_ = 0;
    std::span<const TableMark> marks_;
    std::uint64_t origin_ = 0;
    std::size_t next_mark_ = 0;

    // The table mark at position `at` of the range, if any; positions only grow.
    std::optional<TableMarkKind> table_mark(std::uint64_t at) {
        const std::uint64_t cp = origin_ + at;
        while (next_mark_ < marks_.size() && marks_[next_mark_].cp < cp) ++next_mark_;
        if (next_mark_ < marks_.size() && marks_[next_mark_].cp == cp) return marks_[next_mark_].kind;
        return std::nullopt;
    }
    void end_row() {
        out_.drop_final_tab();
        out_.push_back(u'\n');
    }

    bool any_collecting() const { return collecting_ > 0; }
    bool any_collecting_or_replaced() const { return collecting_ + replaced_ > 0; }
};

void DocRenderer::feed(std::span<const char16_t> chars, std::span<const std::uint8_t> vpos, std::uint64_t base) {
    Utf8Out& out = out_;
    const std::size_t n = chars.size();
    const std::size_t nv = vpos.size();
    for (std::size_t i = 0; i < n; ++i) {
        // Plain ASCII outside any field, with no marker open and no label
        // due: copied as a block (each such character is written as is and
        // leaves no cell pending).
        if (marker_ == 0 && !any_collecting_or_replaced() && !out.has_pending()) {
            std::size_t stop = n;
            if (next_label_ < label_positions_.size() && label_positions_[next_label_] - base < n)
                stop = static_cast<std::size_t>(label_positions_[next_label_] - base);
            // Whole groups first (a fixed count the compiler can widen).
            constexpr std::size_t kGroup = 16;
            std::size_t j = i;
            if (nv >= stop) {
                while (stop - j >= kGroup) {
                    unsigned stops = 0;
                    for (std::size_t k = 0; k < kGroup; ++k) {
                        const unsigned u = chars[j + k], v = vpos[j + k];
                        stops |= static_cast<unsigned>(u - 0x20 >= 0x60) | static_cast<unsigned>(v - 1 <= 1);
                    }
                    if (stops != 0) break;
                    j += kGroup;
                }
            }
            while (j < stop) {
                const char16_t u = chars[j];
                if (u < 0x20 || u >= 0x80) break;
                if (j < nv && (vpos[j] == 1 || vpos[j] == 2)) break;
                ++j;
            }
            if (j > i) {
                const std::size_t old = out.text.size();
                out.text.resize(old + (j - i));
                char* w = out.text.data() + old;
                std::size_t k = i;
                for (; j - k >= kGroup; k += kGroup, w += kGroup)
                    for (std::size_t t = 0; t < kGroup; ++t) w[t] = static_cast<char>(chars[k + t]);
                for (; k < j; ++k) *w++ = static_cast<char>(chars[k]);
                cell_flag_ = false;
                i = j;
                if (i >= n) break;
            }
        }
        const char16_t c = chars[i];
        if (next_label_ < label_positions_.size() && label_positions_[next_label_] == base + i) {
            auto it = labels_.find(label_positions_[next_label_++]);
            {
                if (marker_ != 0) out.push_back(u')');
                out.append(it->second);
                out.push_back(u' ');
                marker_ = 0;
            }
        }
        if (c == kRemovedChar) continue;

        int wanted = 0;
        if (c >= 0x20 && !any_collecting_or_replaced()) {
            std::uint8_t v = i < nv ? vpos[i] : 0;
            wanted = (v == 1 || v == 2) ? v : 0;
        }
        if (wanted != marker_) {
            if (marker_ != 0) out.push_back(u')');
            if (wanted == 1) append_ascii(out, "^(");
            if (wanted == 2) append_ascii(out, "_(");
            marker_ = wanted;
        }

        if (c == 0x13) {
            frames_.push_back(FieldFrame{});
            ++collecting_;
        } else if (c == 0x14) {
            if (!frames_.empty()) {
                FieldFrame& top = frames_.back();
                if (top.collecting) --collecting_;
                top.collecting = false;
                if (!top.judged) {
                    top.placeholder = field_instruction_placeholder(top.instruction);
                    top.judged = true;
                }
                if (auto ph = top.placeholder) {
                    if (!top.replaced) ++replaced_;
                    top.replaced = true;
                    append_ascii(out, *ph);
                }
            }
        } else if (c == 0x15) {
            if (!frames_.empty()) {
                FieldFrame top = std::move(frames_.back());
                frames_.pop_back();
                if (top.collecting) --collecting_;
                if (top.replaced) --replaced_;
                if (top.collecting && !any_collecting_or_replaced()) {
                    if (auto ph = field_instruction_placeholder(top.instruction)) append_ascii(out, *ph);
                }
            }
        } else if (any_collecting()) {
            if (frames_.back().collecting) frames_.back().instruction.push_back(c);
        } else if (any_collecting_or_replaced()) {
            // The result of a replaced field is dropped.
        } else {
            switch (c) {
                case 0x01: append_ascii(out, "[image]"); break;
                case 0x07:
                    // A cell mark ends its row where the paragraph formatting
                    // says so; a file that marks no row end has its rows
                    // ended by a cell mark right after another.
                    if (marks_.empty() ? cell_flag_ : table_mark(base + i) == TableMarkKind::RowEnd) end_row();
                    else out.push_back(u'\t');
                    break;
                case 0x08: append_ascii(out, "[drawing]"); break;
                case 0x09: out.push_back(u'\t'); break;
                case 0x0D: {
                    // A nested table's cells and rows end with paragraph marks.
                    const auto kind = marks_.empty() ? std::nullopt : table_mark(base + i);
                    if (kind == TableMarkKind::NestedRowEnd) end_row();
                    else if (kind == TableMarkKind::NestedCellEnd) out.push_back(u'\t');
                    else out.push_back(u'\n');
                    break;
                }
                case 0x0B: case 0x0C: case 0x0E: out.push_back(u'\n'); break;
                case 0x1E: out.push_back(u'-'); break;
                case 0xA0: out.push_back(u' '); break;
                default:
                    if (c >= 0x20) out.push_back(c);
                    break;
            }
        }
        cell_flag_ = (c == 0x07 && !cell_flag_);
    }
}

// Characters decoded at a time.
constexpr std::size_t kRenderBlock = 4096;

}  // namespace

std::string render_doc_text(const DocTextRange& range, const ParagraphLabels& labels) {
    DocRenderer renderer(labels, range.size(),
                         range.text ? std::span<const TableMark>(range.text->table_marks) : range.table_marks,
                         range.begin);
    if (!range.text) {
        renderer.feed(range.chars, range.vertical_positions, 0);
        return renderer.finish();
    }
    char16_t chars[kRenderBlock];
    std::uint8_t vpos[kRenderBlock];
    for (std::uint64_t at = range.begin; at < range.end; at += kRenderBlock) {
        const auto m = static_cast<std::size_t>(std::min<std::uint64_t>(kRenderBlock, range.end - at));
        decode_doc_chars(*range.text, at, m, chars, vpos);
        renderer.feed(std::span<const char16_t>(chars, m), std::span<const std::uint8_t>(vpos, m), at - range.begin);
    }
    return renderer.finish();
}

}  // namespace kelo::text
