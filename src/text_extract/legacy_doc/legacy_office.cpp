// Legacy Office documents in a compound file: dispatch on the root storage's
// streams, the Word 97-2003 road and the Excel 97-2003 road.
#include <fmt/format.h>

#include <algorithm>

#include "text_extract/legacy_doc/legacy_office.h"

#include "text_extract/cfb/compound_file.h"
#include "text_extract/legacy_doc/lists.h"
#include "text_extract/legacy_doc/paragraph_formatting.h"
#include "text_extract/legacy_doc/render.h"
#include "text_extract/legacy_doc/table_marks.h"
#include "text_extract/legacy_doc/text_pieces.h"
#include "text_extract/legacy_doc/word_structures.h"
#include "text_extract/ooxml/text_helpers.h"
#include "text_extract/cfb/utf16.h"
#include "text_extract/sheet/sheet_text.h"
#include "text_extract/text_assembly.h"
#include "text_extract/text_extract.h"
#include "text_extract/xls/biff8.h"

namespace kelo::text {
namespace {

// Given for two signs of encryption: an "EncryptedPackage" entry in the compound file and the
// encryption flag in a Word document's FIB.
constexpr std::string_view kPasswordSentence =
    "This document is password-protected, so its text cannot be extracted. Ask the user for an unprotected copy "
    "or a PDF export.";
constexpr std::string_view kWord6Sentence =
    "This .doc file uses the Word 6/95 format, which is not supported. Ask the user to save it as .docx or PDF, "
    "then Read that file.";
// Compared with the area of a sheet's used rectangle, not with the number of its filled cells.
// 65,536 rows by 30 columns make 1,966,080 and pass; with 31 columns they make 2,031,616 and are
// refused.
constexpr std::uint64_t kSheetCellLimit = 2000000;
// The furthest the FIB's fields reach into the stream: its fixed part, then
// at most 65,535 each of 16-bit words, 32-bit words and fc/lcb pairs.
constexpr std::uint64_t kFibReach = 38 + 14 * std::uint64_t{65535};

TextExtractResult sentence(std::string_view s) { return TextExtractResult::sentence(std::string(s)); }

}  // namespace

// Wraps the contiguous stream so that both overloads share one reading path.
TextExtractResult extract_word_binary_text(std::string_view wd, const StreamReader& read_stream) {
    return extract_word_binary_text(SegmentedBytes(wd), read_stream);
}

// The FIB names the table stream and the places of its blocks; the Clx gives the text pieces; the
// paragraph formatting adds table marks and list labels; the text is then cut into subdocuments
// and rendered. A failure in the FIB, the table stream, the Clx or the pieces ends with a
// sentence, while missing formatting only makes the text plainer.
TextExtractResult extract_word_binary_text(const SegmentedBytes& wd, const StreamReader& read_stream) {
    // The two 16-bit words read first, at offsets 0 and 2, need four bytes.
    if (wd.size() <= 3) return sentence(kDocCorruptedSentence);
    // The FIB is read from the stream's leading bytes, which must lie
    // together: the first run of the stream when it holds every field the
    // FIB names, else a copy of as much of the stream as the FIB can reach.
    std::string fib_copy;
    std::string_view head = wd.first_part();
    if (head.size() < wd.size()) {
        bool enough = false;
        // Each fc/lcb pair takes 8 bytes, so the last one ends at fc_lcb_offset + 8 *
        // fc_lcb_count. With 93 pairs from offset 154, the first run must hold 898 bytes to be
        // used without a copy.
        if (auto f = parse_word_fib(head); f.ok()) enough = f->fc_lcb_offset + 8 * f->fc_lcb_count <= head.size();
        if (!enough) {
            fib_copy.resize(static_cast<std::size_t>(std::min(wd.size(), kFibReach)));
            wd.copy_to(0, fib_copy.size(), fib_copy.data());
            // From here head views fib_copy, which is declared outside this block because head is
            // read until the list labels are made.
            head = fib_copy;
        }
    }
    // The version word is tested before the magic word, so a low version gets the Word 6/95
    // sentence even when its first word is not 0xA5EC.
    if (le16(head, 2) <= 0x00C0) return sentence(kWord6Sentence);
    if (le16(head, 0) != 0xA5EC) return sentence(kDocCorruptedSentence);
    // The flags are read ahead of the full parse so that an encrypted document is answered with
    // the password sentence even where parse_word_fib would fail on it.
    auto flags = read_fib_flags(head);
    if (!flags.ok()) return sentence(flags.error());
    if (*flags & kFibFlagEncrypted) return sentence(kPasswordSentence);
    auto fib = parse_word_fib(head);
    if (!fib.ok()) return sentence(fib.error());
    // One flag bit chooses between the two possible table streams. The fc offsets looked up below
    // count from the start of the chosen one.
    auto table_r = read_stream((*flags & kFibFlagWhichTblStm) ? "1Table" : "0Table");
    if (!table_r.ok()) return sentence(table_r.error());
    const std::string& table = *table_r;

    // The Clx holds the piece table, which says where in the stream each stretch of text lies.
    // Without it no text can be read, so unlike the blocks below it is required.
    auto clx_pair = fib_fc_lcb(fib->fc_lcb_offset, fib->fc_lcb_count, head, kFibPairClx);
    if (!clx_pair.ok()) return sentence(clx_pair.error());
    auto clx = table_stream_slice(table, clx_pair->first, clx_pair->second);
    if (!clx.ok()) return sentence(clx.error());

    // Any failure gives an empty view, so a damaged formatting block does not cost the document
    // its text. The views point into table, which must stay unchanged while they are in use.
    auto optional_block = [&](std::size_t n) -> std::string_view {
        auto pair = fib_fc_lcb(fib->fc_lcb_offset, fib->fc_lcb_count, head, n);
        if (!pair.ok()) return {};
        auto slice = table_stream_slice(table, pair->first, pair->second);
        return slice.ok() ? *slice : std::string_view();
    };
    std::string_view chpx = optional_block(kFibPairPlcBteChpx);
    std::string_view ffn = optional_block(kFibPairSttbfFfn);

    auto text = read_doc_text_pieces(wd, *clx, read_doc_char_runs(wd, chpx, ffn));
    if (!text.ok()) return sentence(text.error());

    // The Data stream is read only for a paragraph whose properties it holds.
    std::string data_stream;
    bool data_read = false;
    // data_read is set before the attempt, so a document without a readable Data stream is asked
    // only once and gives an empty view from then on.
    auto data = [&]() -> std::string_view {
        if (!data_read) {
            data_read = true;
            if (auto r = read_stream("Data"); r.ok()) data_stream = std::move(*r);
        }
        return data_stream;
    };
    const auto& lw = fib->lw_values;
    ParagraphLabels labels;
    {
        // Without a cell mark there is no table, nor a nested one, and the
        // paragraph formatting is read for the lists only. What it gives is
        // let go before the text is rendered.
        const DocParagraphFormatting formatting =
            read_doc_paragraph_formatting(wd, optional_block(kFibPairPlcBtePapx), text->cell_marks, data);
        if (text->cell_marks)
            text->table_marks = read_doc_table_marks(formatting.table_paragraphs, text->paragraph_ends);
        // lw[3] is the length of the main text in characters; paragraphs that end at or beyond it
        // get no label.
        labels = read_doc_paragraph_lists(head, table, fib->fc_lcb_offset, fib->fc_lcb_count, formatting,
                                          text->paragraph_ends, text->breaks, lw[3]);
    }

    // The subdocuments lie one after another, and each call moves the cursor past its own, so the
    // calls must keep this order. The comments are stepped over for that reason alone: without
    // that call the endnotes would begin where the comments do.
    std::uint64_t cursor = 0;
    DocTextRange main_range = next_subdocument_range(cursor, *text, lw[3]);
    DocTextRange footnotes = next_subdocument_range(cursor, *text, lw[4]);
    DocTextRange headers = next_subdocument_range(cursor, *text, lw[5]);
    (void)next_subdocument_range(cursor, *text, lw[7]);  // comments are not rendered
    DocTextRange endnotes = next_subdocument_range(cursor, *text, lw[8]);
    DocTextRange text_boxes = next_subdocument_range(cursor, *text, lw[9]);

    // The labels were made for the main text only, so the other parts are rendered with an empty
    // set.
    const ParagraphLabels no_labels;
    std::string out = render_doc_text(main_range, labels);
    append_text_section(out, "Footnotes", render_doc_text(footnotes, no_labels));
    append_text_section(out, "Endnotes", render_doc_text(endnotes, no_labels));
    append_text_section(out, "Text boxes", render_doc_text(text_boxes, no_labels));
    // Headers lie before the endnotes in the stream but are put last in the output. Sections can
    // repeat the same header, hence the removal of repeated lines.
    append_text_section(out, "Headers and footers", dedupe_lines(render_doc_text(headers, no_labels)));
    normalize_extracted_text_in_place(out);
    return TextExtractResult::text(std::move(out));
}

// Goes through the worksheets in the workbook's order and gathers their text in running, which is
// carried from sheet to sheet. A sheet that cannot be read or is too large ends the whole
// extraction with a sentence, and the text gathered before it is dropped.
TextExtractResult extract_xls_workbook_text(std::string_view workbook_stream) {
    auto book = open_xls_workbook(workbook_stream);
    if (!book.ok()) return TextExtractResult::sentence(fmt::format("The .xls file could not be read: {}", book.error()));
    WorkbookText running;
    for (const XlsSheetInfo& sheet : book->sheets) {
        if (sheet.kind != XlsSheetKind::Worksheet) continue;
        auto range = read_xls_sheet_range(*book, sheet.name);
        if (!range.ok())
            return TextExtractResult::sentence(fmt::format("The .xls file could not be read: {}", range.error()));
        const std::uint64_t rows = range->rows(), columns = range->columns();
        if (rows * columns > kSheetCellLimit)
            return TextExtractResult::sentence(fmt::format(
                "Sheet \"{}\" in the .xls file is too large to extract ({} rows \u00D7 {} columns). Ask the user to "
                "save it as .xlsx or CSV.",
                sheet.name, rows, columns));
        // Every state other than Visible counts as hidden. Such a sheet is still extracted, and
        // the flag is handed on with its name.
        const bool hidden = sheet.visibility != XlsVisibility::Visible;
        SheetTextBuilder builder = start_sheet_text(running, sheet.name, hidden);
        // Cells absent from the rectangle are empty and would be dropped, so
        // only the cells present are walked, in the same row-major order.
        for (const XlsCell& cell : range->cells) {
            // Texts are formatted where they are held, without a copy.
            std::string cell_text = cell.kind == XlsCellKind::Other && cell.index < range->other_values.size()
                                        ? format_cell_value(range->other_values[static_cast<std::size_t>(cell.index)])
                                        : format_cell_value(xls_cell_value(*book, *range, cell));
            // Positions are made relative to the used rectangle: a cell in row 5 of a range that
            // starts at row 3 goes in as row 2. A refusal ends only this sheet's walk, and what
            // the builder holds is still written.
            if (!push_sheet_cell(builder, cell.row - range->first_row, cell.column - range->first_column,
                                 std::move(cell_text)))
                break;
        }
        // A false answer ends the loop over the sheets but is no error: the text gathered so far
        // is returned.
        if (!write_sheet_section(running, sheet.name, hidden, std::move(builder))) break;
    }
    return TextExtractResult::text(std::move(running.text));
}

// Chooses the road by the names of the entries, and the first match in the order below decides. A
// file with both a "WordDocument" and a "Workbook" entry is therefore read as a Word document.
TextExtractResult extract_compound_file_text(const std::string& path, std::string_view bytes) {
    auto file = open_compound_file(bytes);
    if (!file.ok())
        return TextExtractResult::sentence(fmt::format("The Office file appears to be corrupted: {}", file.error()));
    const auto& entries = file->entries;
    // Asked first because an encrypted OOXML document is itself a compound file, with its real
    // content inside this entry.
    if (find_compound_entry(entries, "EncryptedPackage")) return sentence(kPasswordSentence);
    if (find_compound_entry(entries, "WordDocument")) {
        auto wd = read_compound_stream_segments(*file, "WordDocument");
        if (!wd.ok()) return TextExtractResult::sentence(wd.error());
        const CompoundFile& f = *file;
        // The reader refers to file rather than copying it, so it must not be kept beyond this
        // call.
        return extract_word_binary_text(wd->bytes(), [&f](std::string_view name) { return read_compound_stream(f, name); });
    }
    if (find_compound_entry(entries, "Workbook")) {
        auto stream = read_compound_stream_shared(*file, "Workbook");
        if (!stream.ok()) return TextExtractResult::sentence(stream.error());
        return extract_xls_workbook_text(stream->bytes());
    }
    // Excel 5.0/95 names its stream "Book" where later versions write "Workbook". It is only
    // recognised, to give a fitting message.
    if (find_compound_entry(entries, "Book"))
        return TextExtractResult::sentence(legacy_template_message("Excel 5.0/95 workbook", ".xlsx"));
    if (find_compound_entry(entries, "PowerPoint Document")) return TextExtractResult::sentence(legacy_format_message());
    return TextExtractResult::sentence(describe_unsupported_file(path));
}

}  // namespace kelo::text
