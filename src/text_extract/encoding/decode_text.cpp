// Plain-text decoding: byte-order marks, UTF-16 without a mark, UTF-8, UTF-8
// with a few damaged bytes, and otherwise a detected legacy encoding.
#include <algorithm>
#include <cstring>

#include "support/utf8.h"
#include "support/log.h"
#include "text_extract/encoding/detect.h"
#include "text_extract/encoding/encoding.h"
#include "text_extract/text_assembly.h"
#include "text_extract/text_extract.h"

namespace kelo::text {

namespace {

constexpr const char* kLogModule = "text_extract::encoding";
constexpr std::size_t kSampleBytes = 8192;

struct Utf8Stats {
    bool valid = true;
    std::size_t invalid = 0;    // invalid sequences, each a maximal invalid subpart
    std::size_t non_ascii = 0;  // characters at or above U+0080 in the valid runs
};

// One pass that splits the bytes the way the lossy conversion does.
Utf8Stats utf8_stats(std::string_view bytes) {
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    Utf8Stats st;
    std::size_t i = 0;
    while (i < n) {
        const unsigned b0 = s[i];
        if (b0 < 0x80) {
            ++i;
            continue;
        }
        // These bounds apply to the next byte only; after the first continuation byte they go back
        // to the full 0x80 to 0xBF range.
        unsigned need = 0, lo = 0x80, hi = 0xBF;
        if (!utf8::lead_byte(b0, need, lo, hi)) {
            ++st.invalid;
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        unsigned k = 0;
        for (; k < need && j < n; ++k, ++j) {
            if (s[j] < lo || s[j] > hi) break;
            lo = 0x80;
            hi = 0xBF;
        }
        if (k == need) {
            ++st.non_ascii;
        } else {
            ++st.invalid;
        }
        // Resumes at the byte that broke the sequence, since it may begin a character: E2 82 41
        // counts one invalid sequence and then reads 41 as "A".
        i = j;
    }
    st.valid = st.invalid == 0;
    return st;
}

// Stops at the first invalid sequence (binary data is seldom valid for long).
bool all_valid_utf8(std::string_view bytes) { return utf8::is_valid(bytes); }

// Copies the runs between zero bytes, so "a", NUL, "b" becomes "ab".
std::string without_nul(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        const std::size_t nul = bytes.find('\0', pos);
        if (nul == std::string_view::npos) {
            out.append(bytes.substr(pos));
            break;
        }
        out.append(bytes.substr(pos, nul - pos));
        pos = nul + 1;
    }
    return out;
}

}  // namespace

// The order of the tests matters: a mark decides at once, zero bytes are judged before UTF-8
// because a zero byte is itself valid UTF-8, and detection gets only what the earlier tests leave.
TextExtractResult decode_text_bytes(const std::string& path, std::string_view bytes) {
    using encoding::Encoding;
    if (bytes.empty()) return TextExtractResult::text({});

    auto starts = [&](std::string_view mark) { return bytes.substr(0, mark.size()) == mark; };
    if (starts("\xEF\xBB\xBF")) return TextExtractResult::text(encoding::decode_to_utf8(Encoding::Utf8, bytes.substr(3)).text);
    if (starts("\xFF\xFE")) return TextExtractResult::text(encoding::decode_to_utf8(Encoding::Utf16Le, bytes.substr(2)).text);
    if (starts("\xFE\xFF")) return TextExtractResult::text(encoding::decode_to_utf8(Encoding::Utf16Be, bytes.substr(2)).text);

    // Zero bytes beyond the sample do not affect the choice; if the whole text is valid UTF-8,
    // without_nul still drops them.
    const std::string_view sample = bytes.substr(0, std::min(bytes.size(), kSampleBytes));
    const auto nul_count = static_cast<std::size_t>(std::count(sample.begin(), sample.end(), '\0'));

    if (nul_count != 0) {
        if (bytes.size() >= 16) {
            const std::size_t n = sample.size() / 2;
            std::size_t even = 0, odd = 0;
            // Mostly ASCII text in UTF-16 has a zero in every pair, at the odd position for
            // little-endian and at the even one for big-endian.
            for (std::size_t i = 0; i < n; ++i) {
                even += sample[2 * i] == '\0';
                odd += sample[2 * i + 1] == '\0';
            }
            // One side may have at most 5% zeros and the other needs at least 40%: with 4096
            // pairs, at most 204 even and at least 1639 odd.
            if (20 * even <= n && 10 * odd >= 4 * n) {
                return TextExtractResult::text(encoding::decode_to_utf8(Encoding::Utf16Le, bytes).text);
            }
            if (10 * even >= 4 * n && 20 * odd <= n) {
                return TextExtractResult::text(encoding::decode_to_utf8(Encoding::Utf16Be, bytes).text);
            }
        }
        // Up to 1% stray zeros are tolerated, 81 in a full sample, provided that all the bytes are
        // valid UTF-8; otherwise the file is reported as unsupported.
        if (100 * nul_count <= sample.size() && all_valid_utf8(bytes)) return TextExtractResult::text(without_nul(bytes));
        return TextExtractResult::sentence(describe_unsupported_file(path));
    }

    const Utf8Stats stats = utf8_stats(bytes);
    if (stats.valid) return TextExtractResult::text(without_nul(bytes));

    // Three good characters and two bad sequences stay UTF-8, with the damage left to the decoder.
    // With no good non-ASCII character there is no evidence for UTF-8, so detection decides.
    if (stats.non_ascii >= 1 && stats.non_ascii >= stats.invalid) {
        KLOG(Info, kLogModule, "[text-extract] decoded UTF-8 with invalid bytes: {}", path);
        return TextExtractResult::text(encoding::decode_to_utf8(Encoding::Utf8, bytes).text);
    }

    // Stays empty when no language is set or its name has no usable region; the guess then rests
    // on the bytes, with Windows-1252 as the fallback.
    std::optional<std::string> hint;
    if (auto language = encoding::first_preferred_ui_language()) hint = encoding::region_hint_from_language(*language);
    const Encoding guessed = encoding::guess_encoding(bytes, hint);
    encoding::Decoded decoded = encoding::decode_to_utf8(guessed, bytes);
    KLOG(Info, kLogModule, "[text-extract] decoded non-UTF-8 text as {} (errors={}): {}", encoding::encoding_name(guessed),
         decoded.had_errors ? "true" : "false", path);
    return TextExtractResult::text(std::move(decoded.text));
}

}  // namespace kelo::text
