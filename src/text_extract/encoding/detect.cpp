#include "text_extract/encoding/detect.h"

#include <uchardet.h>
#include <unicode/uchar.h>
#include <unicode/ucsdet.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "support/utf8.h"

namespace kelo::text::encoding {

namespace {

struct DetectorDeleter {
    void operator()(uchardet* d) const { uchardet_delete(d); }
};

std::string upper(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

// The encoding the detector's answer stands for among the candidates, or none
// when the answer says nothing about a legacy encoding.
std::optional<Encoding> map_detector_answer(const std::string& name) {
    struct Row {
        const char* name;
        Encoding encoding;
    };
    static constexpr Row kRows[] = {
        {"UTF-8", Encoding::Utf8},
        {"ISO-2022-JP", Encoding::Iso2022Jp},
        {"SHIFT_JIS", Encoding::ShiftJis},
        {"EUC-JP", Encoding::EucJp},
        {"GB18030", Encoding::Gbk},
        {"GB2312", Encoding::Gbk},
        {"GBK", Encoding::Gbk},
        {"HZ-GB-2312", Encoding::Gbk},
        {"ISO-2022-CN", Encoding::Gbk},
        {"BIG5", Encoding::Big5},
        {"EUC-TW", Encoding::Big5},
        {"EUC-KR", Encoding::EucKr},
        {"UHC", Encoding::EucKr},
        {"CP949", Encoding::EucKr},
        {"ISO-2022-KR", Encoding::EucKr},
        {"JOHAB", Encoding::EucKr},
        {"TIS-620", Encoding::Windows874},
        {"ISO-8859-11", Encoding::Windows874},
        {"WINDOWS-874", Encoding::Windows874},
        {"WINDOWS-1250", Encoding::Windows1250},
        {"IBM852", Encoding::Windows1250},
        {"MAC-CENTRALEUROPE", Encoding::Windows1250},
        {"ISO-8859-16", Encoding::Windows1250},
        {"ISO-8859-2", Encoding::Iso8859_2},
        {"WINDOWS-1251", Encoding::Windows1251},
        {"IBM855", Encoding::Windows1251},
        {"MAC-CYRILLIC", Encoding::Windows1251},
        {"ISO-8859-5", Encoding::Iso8859_5},
        {"KOI8-R", Encoding::Koi8U},
        {"KOI8-U", Encoding::Koi8U},
        {"IBM866", Encoding::Ibm866},
        {"CP866", Encoding::Ibm866},
        {"WINDOWS-1252", Encoding::Windows1252},
        {"ISO-8859-1", Encoding::Windows1252},
        {"ISO-8859-15", Encoding::Windows1252},
        {"ISO-8859-3", Encoding::Windows1252},
        {"ISO-8859-14", Encoding::Windows1252},
        {"WINDOWS-1253", Encoding::Windows1253},
        {"ISO-8859-7", Encoding::Iso8859_7},
        {"WINDOWS-1254", Encoding::Windows1254},
        {"ISO-8859-9", Encoding::Windows1254},
        {"WINDOWS-1255", Encoding::Windows1255},
        {"ISO-8859-8", Encoding::Iso8859_8},
        {"WINDOWS-1256", Encoding::Windows1256},
        {"ISO-8859-6", Encoding::Iso8859_6},
        {"WINDOWS-1257", Encoding::Windows1257},
        {"ISO-8859-13", Encoding::Iso8859_13},
        {"ISO-8859-4", Encoding::Iso8859_4},
        {"ISO-8859-10", Encoding::Iso8859_4},
        {"WINDOWS-1258", Encoding::Windows1258},
        {"VISCII", Encoding::Windows1258},
    };
    const std::string key = upper(name);
    for (const Row& row : kRows) {
        if (key == row.name) return row.encoding;
    }
    return std::nullopt;
}

// The legacy encoding most text of a region is written in.
Encoding encoding_for_region(const std::optional<std::string>& hint) {
    if (!hint) return Encoding::Windows1252;
    struct Row {
        const char* regions;
        Encoding encoding;
    };
    static constexpr Row kRows[] = {
        {"jp", Encoding::ShiftJis},
        {"cn sg", Encoding::Gbk},
        {"tw hk mo", Encoding::Big5},
        {"kr", Encoding::EucKr},
        {"th", Encoding::Windows874},
        {"pl cz sk hu si hr ro ba al", Encoding::Windows1250},
        {"ru ua by bg rs mk kz kg tj mn", Encoding::Windows1251},
        {"gr cy", Encoding::Windows1253},
        {"tr az", Encoding::Windows1254},
        {"il", Encoding::Windows1255},
        {"sa ae eg iq ir jo kw lb ly ma om qa sy tn ye dz bh sd pk af", Encoding::Windows1256},
        {"lt lv ee", Encoding::Windows1257},
        {"vn", Encoding::Windows1258},
    };
    for (const Row& row : kRows) {
        const std::string_view list = row.regions;
        for (std::size_t i = 0; i + 1 < list.size(); i += 3) {
            if (list.substr(i, 2) == *hint) return row.encoding;
        }
    }
    return Encoding::Windows1252;
}

// Encodings that read the same letters at most bytes, for weighing the
// second detector's confidences: an ISO layout and its Windows code page.
Encoding family(Encoding e) {
    switch (e) {
        case Encoding::Iso8859_2:
        case Encoding::Iso8859_16: return Encoding::Windows1250;
        case Encoding::Iso8859_5:
        case Encoding::XMacCyrillic: return Encoding::Windows1251;
        case Encoding::Iso8859_15: return Encoding::Windows1252;
        case Encoding::Iso8859_7: return Encoding::Windows1253;
        case Encoding::Iso8859_4:
        case Encoding::Iso8859_13: return Encoding::Windows1257;
        default: return e;
    }
}

enum class Script { Latin, Cyrillic, Other };

Script script_of(Encoding e) {
    switch (family(e)) {
        case Encoding::Windows1250:
        case Encoding::Windows1252:
        case Encoding::Windows1254:
        case Encoding::Windows1257:
        case Encoding::Windows1258: return Script::Latin;
        case Encoding::Windows1251:
        case Encoding::Koi8U:
        case Encoding::Ibm866: return Script::Cyrillic;
        default: return Script::Other;
    }
}

// The second detector's confidence (0 to 100) for each family it names,
// from at most the first 64 KiB.
int icu_confidence(std::string_view bytes, Encoding wanted) {
    UErrorCode status = U_ZERO_ERROR;
    UCharsetDetector* detector = ucsdet_open(&status);
    if (U_FAILURE(status)) return 0;
    const auto size = static_cast<int32_t>(std::min<std::size_t>(bytes.size(), 65536));
    ucsdet_setText(detector, bytes.data(), size, &status);
    int32_t count = 0;
    const UCharsetMatch** matches = U_SUCCESS(status) ? ucsdet_detectAll(detector, &count, &status) : nullptr;
    int best = 0;
    for (int32_t i = 0; matches != nullptr && U_SUCCESS(status) && i < count; ++i) {
        UErrorCode each = U_ZERO_ERROR;
        const char* name = ucsdet_getName(matches[i], &each);
        if (U_FAILURE(each) || name == nullptr) continue;
        const auto mapped = map_detector_answer(name);
        if (mapped && family(*mapped) == family(wanted))
            best = std::max(best, static_cast<int>(ucsdet_getConfidence(matches[i], &each)));
    }
    ucsdet_close(detector);
    return best;
}

// Characters outside ASCII that are no letters: in a misread text they stand
// inside words ("Za\u00BF\u00F3\u00B3\u00E6" for a Polish "Za\u017C\u00F3\u0142\u0107").
std::size_t odd_characters(std::string_view utf8_text) {
    std::size_t odd = 0;
    for (std::size_t i = 0; i < utf8_text.size();) {
        if (static_cast<unsigned char>(utf8_text[i]) < 0x80) {
            ++i;
            continue;
        }
        std::size_t len = 0;
        const char32_t c = utf8::decode_one(utf8_text.substr(i), &len);
        if (!u_isalpha(static_cast<UChar32>(c))) ++odd;
        i += len == 0 ? 1 : len;
    }
    return odd;
}

// Weighs the detector's answer against the encoding of the user's region. A
// short text in one script gives the detector little to tell its code pages
// apart by ("naïve" reads as windows-1250 as well as windows-1252), so the
// region's code page is taken when it is of the same script, reads every
// byte into no more stray symbols than the answer does, and the second
// detector does not prefer the answer over it.
Encoding weigh_with_region(std::string_view bytes, Encoding answer, const std::optional<std::string>& hint) {
    if (!hint) return answer;
    const Encoding regional = encoding_for_region(hint);
    if (regional == answer || script_of(answer) == Script::Other || script_of(answer) != script_of(regional))
        return answer;
    const Decoded as_regional = decode_to_utf8(regional, bytes);
    if (as_regional.had_errors) return answer;
    if (odd_characters(as_regional.text) > odd_characters(decode_to_utf8(answer, bytes).text)) return answer;
    if (family(regional) == family(answer)) return regional;
    const int for_answer = icu_confidence(bytes, answer);
    const int for_region = icu_confidence(bytes, regional);
    return for_answer == 0 || for_region > for_answer ? regional : answer;
}

}  // namespace

std::optional<std::string> first_preferred_ui_language() {
    for (const char* var : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(var);
        if (value == nullptr || *value == '\0') continue;
        std::string_view name(value);
        if (std::string_view(var) == "LANGUAGE") name = name.substr(0, name.find(':'));
        name = name.substr(0, name.find_first_of(".@"));
        if (name.empty()) continue;
        return std::string(name);
    }
    return std::nullopt;
}

std::optional<std::string> region_hint_from_language(std::string_view name) {
    const std::size_t sep = name.find_first_of("-_");
    if (sep == std::string_view::npos) return std::nullopt;
    std::string_view segment = name.substr(sep + 1);
    segment = segment.substr(0, segment.find_first_of("-_"));
    if (segment.size() != 2) return std::nullopt;
    std::string hint(segment);
    for (char& c : hint) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        // The detector accepts lower-case ASCII letters only.
        if (c < 'a' || c > 'z') return std::nullopt;
    }
    return hint;
}

Encoding guess_encoding(std::string_view bytes, const std::optional<std::string>& region_hint) {
    std::unique_ptr<uchardet, DetectorDeleter> detector(uchardet_new());
    std::optional<Encoding> guess;
    if (detector) {
        if (uchardet_handle_data(detector.get(), bytes.data(), bytes.size()) == 0) {
            uchardet_data_end(detector.get());
            const char* name = uchardet_get_charset(detector.get());
            if (name != nullptr) guess = map_detector_answer(name);
        }
    }
    if (!guess) return encoding_for_region(region_hint);
    // ISO-8859 text holds no C1 controls; with bytes 0x80 to 0x9F present, the
    // Windows code page that shares the ISO layout's letters is the better reading.
    const bool c1 = std::any_of(bytes.begin(), bytes.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b >= 0x80 && b <= 0x9F;
    });
    if (c1) {
        if (*guess == Encoding::Iso8859_7) return Encoding::Windows1253;
        if (*guess == Encoding::Iso8859_8) return Encoding::Windows1255;
        if (*guess == Encoding::Iso8859_13) return Encoding::Windows1257;
    }
    return weigh_with_region(bytes, *guess, region_hint);
}

}  // namespace kelo::text::encoding
