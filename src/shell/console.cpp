#include "shell/console.h"

#include <atomic>

#include "support/utf8.h"

namespace kelo::shell {

using text::encoding::Encoding;

std::optional<Encoding> oem_encoding(std::uint32_t code_page) {
    switch (code_page) {
        case 866: return Encoding::Ibm866;
        case 874: case 28601: return Encoding::Windows874;
        case 932: return Encoding::ShiftJis;
        case 936: case 20936: case 51936: return Encoding::Gbk;
        case 949: case 20949: case 51949: return Encoding::EucKr;
        case 950: case 951: return Encoding::Big5;
        case 1200: case 21010: return Encoding::Utf16Le;
        case 1201: return Encoding::Utf16Be;
        case 1250: return Encoding::Windows1250;
        case 1251: return Encoding::Windows1251;
        case 1252: case 28591: return Encoding::Windows1252;
        case 1253: return Encoding::Windows1253;
        case 1254: case 28599: return Encoding::Windows1254;
        case 1255: return Encoding::Windows1255;
        case 1256: return Encoding::Windows1256;
        case 1257: return Encoding::Windows1257;
        case 1258: return Encoding::Windows1258;
        case 10000: return Encoding::Macintosh;
        case 10007: case 10017: return Encoding::XMacCyrillic;
        case 20866: return Encoding::Koi8R;
        case 20932: return Encoding::EucJp;
        case 21866: return Encoding::Koi8U;
        case 28592: return Encoding::Iso8859_2;
        case 28593: return Encoding::Iso8859_3;
        case 28594: return Encoding::Iso8859_4;
        case 28595: return Encoding::Iso8859_5;
        case 28596: return Encoding::Iso8859_6;
        case 28597: return Encoding::Iso8859_7;
        case 28598: return Encoding::Iso8859_8;
        case 28600: return Encoding::Iso8859_10;
        case 28603: return Encoding::Iso8859_13;
        case 28604: return Encoding::Iso8859_14;
        case 28605: return Encoding::Iso8859_15;
        case 28606: return Encoding::Iso8859_16;
        case 38598: return Encoding::Iso8859_8I;
        case 50220: case 50221: case 50222: return Encoding::Iso2022Jp;
        case 50225: case 50227: case 52936: return Encoding::Replacement;
        case 54936: return Encoding::Gb18030;
        case 65001: return Encoding::Utf8;
        default: return std::nullopt;
    }
}

namespace {
constexpr std::int64_t kSystem = -1;
std::atomic<std::int64_t> g_code_page{kSystem};
constexpr std::uint32_t kConsoleUtf8 = 65001;
}  // namespace

std::uint32_t oem_code_page() {
    const auto cp = g_code_page.load(std::memory_order_relaxed);
    return cp == kSystem ? kConsoleUtf8 : static_cast<std::uint32_t>(cp);
}

void set_oem_code_page(std::optional<std::uint32_t> code_page) {
    g_code_page.store(code_page ? static_cast<std::int64_t>(*code_page) : kSystem, std::memory_order_relaxed);
}

std::string decode_console_output(std::string_view bytes, std::uint32_t code_page) {
    if (utf8::is_valid(bytes)) return std::string(bytes);
    if (auto enc = oem_encoding(code_page)) return text::encoding::decode_to_utf8(*enc, bytes).text;
    return utf8::to_valid_lossy(bytes);
}

std::string decode_console_output(std::string_view bytes) { return decode_console_output(bytes, oem_code_page()); }

}  // namespace kelo::shell
