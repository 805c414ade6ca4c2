#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/log.h"
#include "tests/core/scoped_env.h"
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

using kelo::testing::ScopedEnv;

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
        ScopedEnv none("LANGUAGE", std::nullopt);
        EXPECT_EQ(encoding::first_preferred_ui_language(), "de_DE");
        ScopedEnv all2("LC_ALL", "");
        ScopedEnv msg("LC_MESSAGES", std::nullopt);
        ScopedEnv lang("LANG", "sr_RS.UTF-8@latin");
        EXPECT_EQ(encoding::first_preferred_ui_language(), "sr_RS");
        ScopedEnv lang2("LANG", std::nullopt);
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

// Short texts in legacy encodings, read with and without the region of the
// user's language as a hint. Without a hint the detector alone decides (and
// misreads a few short Western European texts); with the matching hint each
// is read in its own encoding.
TEST(RegionHint, WeighsTheDetectorsAnswer) {
    struct Case {
        std::string bytes;
        std::string region;
        std::string with_hint;
        std::string without_hint;
    };
    const Case cases[] = {
        {"M\xfcller a\xdf gr\xf6\xdf" "ere \xc4pfel und \xd6l.", "de", "windows-1252", "windows-1252"},  // Müller aß größere Äpfel und Öl
        {"Gr\xfc\xdf" "e aus M\xfcnchen", "de", "windows-1252", "windows-1252"},  // Grüße aus München
        {"na\xefve", "fr", "windows-1252", "windows-1250"},  // naïve
        {"Le gar\xe7on na\xef" "f a mang\xe9 \xe0 l'\xe9" "cole pr\xe8s de la for\xeat.", "fr", "windows-1252", "windows-1252"},  // Le garçon naïf a mangé à l'éco
        {"se\xf1or", "es", "windows-1252", "ISO-8859-4"},  // señor
        {"El ni\xf1o comi\xf3 ma\xf1" "ana en el a\xf1o pasado, \xbfverdad\x3f", "es", "windows-1252", "windows-1252"},  // El niño comió mañana en el año
        {"N\xe3o h\xe1 cora\xe7\xe3o sem a\xe7\xe3o e emo\xe7\xe3o.", "pt", "windows-1252", "windows-1252"},  // Não há coração sem ação e emoç
        {"\xc6r\xf8", "dk", "windows-1252", "windows-1252"},  // Ærø
        {"Bl\xe5" "b\xe6rgr\xf8" "d p\xe5 \xc6r\xf8 er s\xf8ster til r\xf8" "dgr\xf8" "d.", "dk", "windows-1252", "windows-1252"},  // Blåbærgrød på Ærø er søster ti
        {"P\xf8\xedli\x9a \x9elu\x9dou\xe8k\xfd k\xf9\xf2 \xfap\xecl \xef\xe1" "belsk\xe9 \xf3" "dy.", "cz", "windows-1250", "windows-1250"},  // Příliš žluťoučký kůň úpěl ďábe
        {"Za\xbf\xf3\xb3\xe6 g\xea\x9cl\xb9 ja\x9f\xf1, m\xf3wi\xb3 \xa3ukasz.", "pl", "windows-1250", "windows-1250"},  // Zażółć gęślą jaźń, mówił Łukas
        {"\xc1rv\xedzt\xfbr\xf5 t\xfck\xf6rf\xfar\xf3g\xe9p \xe9s \xf5szi \xfcnnepek.", "hu", "windows-1250", "ISO-8859-2"},  // Árvíztűrő tükörfúrógép és őszi
        {"\xd1\xfa\xe5\xf8\xfc \xe6\xe5 \xe5\xf9\xb8 \xfd\xf2\xe8\xf5 \xec\xff\xe3\xea\xe8\xf5 \xf4\xf0\xe0\xed\xf6\xf3\xe7\xf1\xea\xe8\xf5 \xe1\xf3\xeb\xee\xea, \xe4\xe0 \xe2\xfb\xef\xe5\xe9 \xf7\xe0\xfe.", "ru", "windows-1251", "windows-1251"},  // Съешь же ещё этих мягких франц
        {"\xf3\xdf\xc5\xdb\xd8 \xd6\xc5 \xc5\xdd\xa3 \xdc\xd4\xc9\xc8 \xcd\xd1\xc7\xcb\xc9\xc8 \xc6\xd2\xc1\xce\xc3\xd5\xda\xd3\xcb\xc9\xc8 \xc2\xd5\xcc\xcf\xcb, \xc4\xc1 \xd7\xd9\xd0\xc5\xca \xde\xc1\xc0.", "ru", "KOI8-U", "KOI8-U"},  // Съешь же ещё этих мягких франц
        {"\xc6\xfa\xeb\xf2\xe0\xf2\xe0 \xe4\xfe\xeb\xff \xe1\xe5\xf8\xe5 \xf9\xe0\xf1\xf2\xeb\xe8\xe2\xe0, \xf7\xe5 \xef\xf3\xf5\xfa\xf2, \xea\xee\xe9\xf2\xee \xf6\xfa\xf4\xed\xe0, \xe7\xe0\xec\xf0\xfa\xe7\xed\xe0.", "bg", "windows-1251", "windows-1251"},  // Жълтата дюля беше щастлива, че
        {"\xf6\xdf\xcc\xd4\xc1\xd4\xc1 \xc4\xc0\xcc\xd1 \xc2\xc5\xdb\xc5 \xdd\xc1\xd3\xd4\xcc\xc9\xd7\xc1, \xde\xc5 \xd0\xd5\xc8\xdf\xd4, \xcb\xcf\xca\xd4\xcf \xc3\xdf\xc6\xce\xc1, \xda\xc1\xcd\xd2\xdf\xda\xce\xc1.", "bg", "KOI8-U", "KOI8-U"},  // Жълтата дюля беше щастлива, че
        {"\x93\xfa\x96{\x8c\xea\x82\xcc\x83" "e\x83L\x83X\x83g\x82\xc5\x82\xb7\x81" "B\x82\xb1\x82\xea\x82\xcd\x83" "e\x83X\x83g\x82\xcc\x95\xb6\x8f\xcd\x82\xc5\x82\xb7\x81" "B", "jp", "Shift_JIS", "Shift_JIS"},  // 日本語のテキストです。これはテストの文章です。
        {"\xc6\xfc\xcb\xdc\xb8\xec\xa4\xce\xa5\xc6\xa5\xad\xa5\xb9\xa5\xc8\xa4\xc7\xa4\xb9\xa1\xa3\xa4\xb3\xa4\xec\xa4\xcf\xa5\xc6\xa5\xb9\xa5\xc8\xa4\xce\xca\xb8\xbe\xcf\xa4\xc7\xa4\xb9\xa1\xa3", "jp", "EUC-JP", "EUC-JP"},  // 日本語のテキストです。これはテストの文章です。
        {"\xd5\xe2\xca\xc7\xd2\xbb\xb8\xf6\xd6\xd0\xce\xc4\xce\xc4\xb1\xbe\xb5\xc4\xb2\xe2\xca\xd4\xa3\xac\xce\xd2\xc3\xc7\xbf\xb4\xbf\xb4\xbd\xe1\xb9\xfb\xa1\xa3", "cn", "GBK", "GBK"},  // 这是一个中文文本的测试，我们看看结果。
        {"\xb3o\xacO\xa4@\xad\xd3\xa4\xa4\xa4\xe5\xa4\xe5\xa5\xbb\xaa\xba\xb4\xfa\xb8\xd5\xa1" "A\xa7\xda\xad\xcc\xac\xdd\xac\xdd\xb5\xb2\xaaG\xa1" "C", "tw", "Big5", "Big5"},  // 這是一個中文文本的測試，我們看看結果。
        {"\xc0\xcc\xb0\xcd\xc0\xba \xc7\xd1\xb1\xb9\xbe\xee \xc5\xd8\xbd\xba\xc6\xae\xc0\xd4\xb4\xcf\xb4\xd9. \xb0\xe1\xb0\xfa\xb8\xa6 \xba\xbe\xbd\xc3\xb4\xd9.", "kr", "EUC-KR", "EUC-KR"},  // 이것은 한국어 텍스트입니다. 결과를 봅시다.
    };
    for (const auto& c : cases) {
        EXPECT_EQ(encoding::encoding_name(encoding::guess_encoding(c.bytes, c.region)), c.with_hint) << c.bytes;
        EXPECT_EQ(encoding::encoding_name(encoding::guess_encoding(c.bytes, std::nullopt)), c.without_hint) << c.bytes;
    }
    // A hint from another region does not misread a text the detector placed.
    const std::string polish = "Za\xbf\xf3\xb3\xe6 g\xea\x9cl\xb9 ja\x9f\xf1, m\xf3wi\xb3 \xa3ukasz.";
    for (const char* region : {"us", "de", "fr"})
        EXPECT_EQ(encoding::encoding_name(encoding::guess_encoding(polish, std::string(region))), "windows-1250");
}
