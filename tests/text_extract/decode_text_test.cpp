#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/log.h"
#include "text_extract/encoding/detect.h"
#include "text_extract/text_assembly.h"
#include "text_extract/text_extract.h"

using namespace kelo::text;
using kelo::log::Level;

namespace {

std::string read_fixture(const std::string& rel) {
    std::ifstream in(std::string(KELO_FIXTURES_DIR) + "/" + rel, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string utf16le(const std::string& ascii) {
    std::string out;
    for (char c : ascii) {
        out.push_back(c);
        out.push_back('\0');
    }
    return out;
}
std::string utf16be(const std::string& ascii) {
    std::string out;
    for (char c : ascii) {
        out.push_back('\0');
        out.push_back(c);
    }
    return out;
}

// Sets an environment variable for the lifetime of the object.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) ::setenv(name, value, 1);
        else ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

const std::string kBinaryTxt = describe_unsupported_file("f.txt");

TEST(DecodeTextBytes, DecisionOrder) {
    const struct {
        const char* what;
        std::string in;
        std::optional<std::string> text;  // none: the binary refusal
    } cases[] = {
        {"empty", "", ""},
        {"UTF-8 mark alone", "\xEF\xBB\xBF", ""},
        {"UTF-16LE mark alone", "\xFF\xFE", ""},
        {"UTF-8 mark then bad bytes", "\xEF\xBB\xBF" "a\xFF" "b", "a\uFFFDb"},
        {"UTF-8 mark keeps NUL", std::string("\xEF\xBB\xBFx\0y", 6), std::string("x\0y", 3)},
        {"UTF-16LE mark", "\xFF\xFE" + utf16le("hi"), "hi"},
        {"UTF-16BE mark", "\xFE\xFF" + utf16be("hi"), "hi"},
        {"15 bytes with one NUL", std::string("abcdefg\0ijklmno", 15), std::nullopt},
        {"99 bytes with one NUL", std::string(50, 'a') + std::string(1, '\0') + std::string(48, 'b'), std::nullopt},
        {"100 bytes with one NUL", std::string(50, 'a') + std::string(1, '\0') + std::string(49, 'b'),
         std::string(50, 'a') + std::string(49, 'b')},
        {"UTF-16LE without mark", utf16le("Hello world"), "Hello world"},
        {"UTF-16BE without mark", utf16be("Hello world"), "Hello world"},
        {"UTF-16LE odd tail", utf16le("Hello world") + "!", "Hello world\uFFFD"},
        {"UTF-16LE keeps NUL", utf16le(std::string("Hello\0world and more text here", 30)),
         std::string("Hello\0world and more text here", 30)},
        {"NUL in invalid UTF-8", std::string(200, 'a') + std::string(1, '\0') + "\xFF", std::nullopt},
        {"valid UTF-8", "h\xC3\xA9llo", "h\xC3\xA9llo"},
    };
    for (const auto& c : cases) {
        const TextExtractResult r = decode_text_bytes("f.txt", c.in);
        if (c.text) {
            EXPECT_TRUE(r.is_text()) << c.what;
            EXPECT_EQ(r.value, *c.text) << c.what;
        } else {
            EXPECT_FALSE(r.is_text()) << c.what;
            EXPECT_EQ(r.value, kBinaryTxt) << c.what;
        }
    }
}

TEST(DecodeTextBytes, NulThresholdInTheSample) {
    auto with_nuls = [](std::size_t nuls) {
        std::string s(20000, 'x');
        for (std::size_t i = 0; i < nuls; ++i) s[i * 97 + 1] = '\0';
        return s;
    };
    const TextExtractResult ok = decode_text_bytes("a.log", with_nuls(81));
    ASSERT_TRUE(ok.is_text());
    EXPECT_EQ(ok.value, std::string(20000 - 81, 'x'));
    EXPECT_FALSE(decode_text_bytes("a.log", with_nuls(82)).is_text());

    // NUL bytes beyond the sample only are removed from valid UTF-8.
    std::string late(8192, 'y');
    late += std::string(500, '\0') + "z";
    const TextExtractResult r = decode_text_bytes("a.log", late);
    ASSERT_TRUE(r.is_text());
    EXPECT_EQ(r.value, std::string(8192, 'y') + "z");
}

TEST(DecodeTextBytes, RefusalNamesThePartExtension) {
    const TextExtractResult r = decode_text_bytes("word/document.xml", std::string("a\0b\0c\0d", 7));
    ASSERT_FALSE(r.is_text());
    EXPECT_NE(r.value.find("(.xml)"), std::string::npos);
}

TEST(DecodeTextBytes, LossyUtf8AgainstTheDetector) {
    kelo::log::ScopedCapture capture;
    // Two valid non-ASCII characters and two invalid sequences: lossy UTF-8.
    const std::string lossy = "caf\xC3\xA9 \xFF na\xC3\xAFve \xFE";
    const TextExtractResult a = decode_text_bytes("notes.txt", lossy);
    ASSERT_TRUE(a.is_text());
    EXPECT_EQ(a.value, "caf\u00E9 \uFFFD na\u00EFve \uFFFD");
    EXPECT_TRUE(capture.contains(Level::Info, "[text-extract] decoded UTF-8 with invalid bytes: notes.txt"));

    // One invalid sequence more goes to the detector.
    capture.sink().clear();
    const TextExtractResult b = decode_text_bytes("notes.txt", lossy + "\xE9");
    ASSERT_TRUE(b.is_text());
    bool logged = false;
    for (const auto& rec : capture.records()) {
        if (rec.message.rfind("[text-extract] decoded non-UTF-8 text as ", 0) == 0) {
            logged = true;
            EXPECT_EQ(rec.target, "kelo_agent_desktop_lib::text_extract::encoding");
            EXPECT_NE(rec.message.find("(errors="), std::string::npos);
            EXPECT_TRUE(rec.message.size() > 10 && rec.message.substr(rec.message.size() - 11) == ": notes.txt");
        }
    }
    EXPECT_TRUE(logged);
}

TEST(DecodeTextBytes, SingleByteTextAlwaysGoesToTheDetector) {
    kelo::log::ScopedCapture capture;
    const TextExtractResult r = decode_text_bytes("x.txt", "na\xEFve caf\xE9");
    ASSERT_TRUE(r.is_text());
    EXPECT_TRUE(capture.contains(Level::Info, "[text-extract] decoded non-UTF-8 text as windows-1252 (errors=false): x.txt"))
        << r.value;
    EXPECT_EQ(r.value, "na\u00EFve caf\u00E9");
}

TEST(DecodeTextBytes, DetectsEveryCandidateEncoding) {
    const char* names[] = {"Shift_JIS",    "EUC-JP",       "GBK",          "Big5",
                           "EUC-KR",       "windows-874",  "windows-1250", "ISO-8859-2",   "windows-1251",
                           "ISO-8859-5",   "KOI8-U",       "IBM866",       "windows-1252", "windows-1253",
                           "ISO-8859-7",   "windows-1254", "windows-1255", "ISO-8859-8",   "windows-1256",
                           "ISO-8859-6",   "windows-1257", "ISO-8859-13",  "ISO-8859-4",   "windows-1258"};
    for (const char* name : names) {
        const std::string in = read_fixture(std::string("text/encodings/") + name + ".bin");
        const std::string want = read_fixture(std::string("text/encodings/") + name + ".txt");
        ASSERT_FALSE(in.empty()) << name;
        const TextExtractResult r = decode_text_bytes(name, in);
        ASSERT_TRUE(r.is_text()) << name;
        EXPECT_EQ(r.value, want) << name;
    }
    // ISO-2022-JP is 7-bit, hence valid UTF-8, and is taken as it is; the
    // detector still recognises it.
    const std::string jis = read_fixture("text/encodings/ISO-2022-JP.bin");
    EXPECT_EQ(decode_text_bytes("j.txt", jis).value, jis);
    EXPECT_EQ(encoding::guess_encoding(jis, std::nullopt), encoding::Encoding::Iso2022Jp);
    EXPECT_EQ(encoding::decode_to_utf8(encoding::Encoding::Iso2022Jp, jis).text,
              read_fixture("text/encodings/ISO-2022-JP.txt"));
}

TEST(RegionHint, FromLanguageNames) {
    using encoding::region_hint_from_language;
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"en-US", "us"}, {"pt_BR", "br"}, {"fr", std::nullopt}, {"zh-Hant-TW", std::nullopt},
        {"es-419", std::nullopt}, {"de_DE", "de"}, {"sr-RS-x", "rs"}, {"ja-", std::nullopt}, {"x-1A", std::nullopt},
    };
    for (const auto& [name, hint] : cases) EXPECT_EQ(region_hint_from_language(name), hint) << name;
}

TEST(RegionHint, FirstPreferredLanguageFromTheEnvironment) {
    ScopedEnv language("LANGUAGE", "pt_BR:en_US");
    ScopedEnv all("LC_ALL", "de_DE.UTF-8");
    EXPECT_EQ(encoding::first_preferred_ui_language(), "pt_BR");
    {
        ScopedEnv none("LANGUAGE", nullptr);
        EXPECT_EQ(encoding::first_preferred_ui_language(), "de_DE");
        ScopedEnv all2("LC_ALL", "");
        ScopedEnv msg("LC_MESSAGES", nullptr);
        ScopedEnv lang("LANG", "sr_RS.UTF-8@latin");
        EXPECT_EQ(encoding::first_preferred_ui_language(), "sr_RS");
        ScopedEnv lang2("LANG", nullptr);
        EXPECT_EQ(encoding::first_preferred_ui_language(), std::nullopt);
    }
}

TEST(RegionHint, SettlesTextTheDetectorCannotPlace) {
    // Plain ASCII tells the detector nothing about a legacy encoding.
    using encoding::Encoding;
    EXPECT_EQ(encoding::guess_encoding("hello", std::string("ru")), Encoding::Windows1251);
    EXPECT_EQ(encoding::guess_encoding("hello", std::string("jp")), Encoding::ShiftJis);
    EXPECT_EQ(encoding::guess_encoding("hello", std::string("tw")), Encoding::Big5);
    EXPECT_EQ(encoding::guess_encoding("hello", std::string("us")), Encoding::Windows1252);
    EXPECT_EQ(encoding::guess_encoding("hello", std::nullopt), Encoding::Windows1252);
}

}  // namespace
