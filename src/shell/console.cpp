/*
 * Decodes console bytes to UTF-8 text, trying UTF-8 first and the code page second; the
 * one-argument form takes the page from a process-wide atomic setting.
 */
#include "shell/console.h"

#include <atomic>

#include "support/utf8.h"

namespace kelo::shell {

using text::encoding::Encoding;

std::optional<Encoding> oem_encoding(std::uint32_t code_page) { return text::encoding::code_page_encoding(code_page); }

namespace {
// Lies outside the range of a 32-bit code page, so with the wider atomic type every page number, 0
// included, stays distinct from "not set".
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
