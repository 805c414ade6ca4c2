// Unicode word boundaries beside their ASCII form and ripgrep, in one run.
//
//   bench_grep_boundary [SCRATCH]
//
// Makes its texts in a scratch folder (a new one in /tmp by default, removed
// at the end): English from the licence texts in /usr/share/common-licenses,
// and Cyrillic from a fixed list of Russian words in a fixed random order.
// For each row it times, best of three with a warm page cache, the search's
// whole walk with no bound on the result lines, for the pattern as written
// and for its (?-u) form (ASCII classes and boundaries), and
// `rg -j1 -uuu -n --no-heading` on the pattern as written when rg is
// installed, all in the C.UTF-8 locale; it prints the times, the ratio of
// the Unicode form to the (?-u) form, and the matching line counts.
//
// Rows: the 2000 commonest words of the English text as one alternation
// between boundaries, on a 10 MB file of one line (the text with its line
// feeds as spaces), on the same line with a few Cyrillic words in it, on the
// line with its words joined so that only its last word matches, and on
// 10 MB of ordinary lines; and full scans of 100 MB (ten files of 10 MB) of
// English and of Cyrillic text with \bthe\b, \b\w+ing\b and \bпри\b.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "agent_tools/grep/grep_files.h"
#include "bench/timing.h"

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kFileBytes = 10'000'000;

using kelo::bench::best_of_three;
using kelo::bench::count_lines;
using kelo::bench::Timed;

std::string quoted(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

bool have_rg() { return std::system("command -v rg >/dev/null 2>&1") == 0; }

std::size_t run_rg(const std::string& pattern_file, const std::string& target) {
    const std::string command =
        "rg -j1 -uuu -n --no-heading -f " + quoted(pattern_file) + " " + quoted(target) + " | wc -l";
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return 0;
    unsigned long n = 0;
    if (std::fscanf(pipe, "%lu", &n) != 1) n = 0;
    ::pclose(pipe);
    return n;
}

std::string licences() {
    std::string text;
    for (const auto& entry : fs::directory_iterator("/usr/share/common-licenses")) {
        std::ifstream in(entry.path(), std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        text += s.str();
    }
    return text;
}

// The commonest words of a text (ASCII letters, two or more), most common first.
std::vector<std::string> commonest_words(const std::string& text, std::size_t n) {
    std::map<std::string, std::size_t> counts;
    std::string word;
    for (char c : text + " ") {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
            word.push_back(static_cast<char>(c | 0x20));
        } else {
            if (word.size() >= 2) ++counts[word];
            word.clear();
        }
    }
    std::vector<std::pair<std::size_t, std::string>> ranked;
    for (auto& [w, k] : counts) ranked.emplace_back(k, w);
    std::sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
        return a.first != b.first ? a.first > b.first : a.second < b.second;
    });
    std::vector<std::string> out;
    for (std::size_t i = 0; i < ranked.size() && out.size() < n; ++i) out.push_back(ranked[i].second);
    return out;
}

// The text repeated to exactly `bytes` bytes, ending in a line feed.
std::string repeated(const std::string& text, std::size_t bytes) {
    std::string out;
    out.reserve(bytes);
    while (out.size() < bytes) out.append(text, 0, std::min(text.size(), bytes - out.size()));
    out.back() = '\n';
    return out;
}

std::string cyrillic(std::size_t bytes) {
    static const char* const words[] = {
        "при", "прибор", "сопри", "и", "в", "не", "на", "что", "он", "с", "как", "это", "по", "но", "они", "к",
        "у", "из", "за", "то", "от", "о", "так", "его", "все", "она", "же", "было", "мы", "для", "вот", "быть",
        "когда", "уже", "если", "или", "ни", "только", "ещё", "бы", "даже", "до", "вы", "меня", "после",
        "чтобы", "время", "человек", "год", "дело", "жизнь", "день", "рука", "работа", "слово", "место",
        "лицо", "друг", "глаз", "вопрос", "дом", "сторона", "страна", "мир", "случай", "голова", "ребёнок",
        "сила", "конец", "вид", "система", "часть", "город", "отношение", "женщина", "деньги", "земля",
        "машина", "вода", "отец", "проблема", "час", "право", "нога", "решение", "дверь", "образ", "история",
        "приход", "примерно", "природа", "приказ", "прием", "приятно", "говорить", "знать", "стать", "видеть",
        "хотеть", "идти", "думать", "получить", "сделать", "работающий", "читающий", "новый", "большой",
    };
    std::mt19937 random(20240501);
    std::uniform_int_distribution<std::size_t> pick(0, std::size(words) - 1), length(6, 16);
    std::string out;
    out.reserve(bytes + 256);
    while (out.size() < bytes) {
        const std::size_t n = length(random);
        for (std::size_t k = 0; k < n; ++k) {
            if (k) out += k % 5 == 0 ? ", " : " ";
            out += words[pick(random)];
        }
        out += ".\n";
    }
    // Cut at the last line end that fits.
    out.resize(out.rfind('\n', bytes - 1) + 1);
    return out;
}

void write_file(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

struct Row {
    std::string label;
    std::string pattern;  // the pattern as written, with Unicode boundaries
    fs::path target;
};

}  // namespace

int main(int argc, char** argv) {
    ::setenv("LC_ALL", "C.UTF-8", 1);
    const bool own_scratch = argc < 2;
    fs::path scratch = own_scratch ? fs::temp_directory_path() / fmt::format("kelo-grep-boundary-{}", ::getpid())
                                   : fs::path(argv[1]);
    fs::create_directories(scratch);

    const std::string english_text = licences();
    const std::vector<std::string> words = commonest_words(english_text, 2000);
    std::string alternation = "\\b(?:";
    for (std::size_t i = 0; i < words.size(); ++i) alternation += (i ? "|" : "") + words[i];
    alternation += ")\\b";

    std::string one_line = repeated(english_text, kFileBytes);
    std::replace(one_line.begin(), one_line.end(), '\n', ' ');
    one_line.back() = '\n';
    // The same line with a Cyrillic word in every megabyte, so that none of
    // it is ASCII alone.
    std::string mixed_line = one_line;
    for (std::size_t at = 500'000; at + 16 < mixed_line.size(); at += 1'000'000) {
        const std::string word = " слово ";
        const std::size_t space = mixed_line.find(' ', at);
        mixed_line.replace(space, 1, word);
    }
    // The line with its words joined by "_": RE2 finds the words everywhere
    // with the boundaries relaxed, but the only match is the last word.
    std::string joined_line = one_line;
    std::replace(joined_line.begin(), joined_line.end(), ' ', '_');
    joined_line.resize(joined_line.size() - 5);
    joined_line += " the\n";
    fs::create_directories(scratch / "english");
    fs::create_directories(scratch / "cyrillic");
    write_file(scratch / "one_line.txt", one_line);
    write_file(scratch / "mixed_line.txt", mixed_line);
    write_file(scratch / "joined_line.txt", joined_line);
    const std::string english = repeated(english_text, kFileBytes);
    write_file(scratch / "lines.txt", english);
    for (int i = 0; i < 10; ++i) {
        write_file(scratch / "english" / fmt::format("{}.txt", i), english);
        write_file(scratch / "cyrillic" / fmt::format("{}.txt", i), cyrillic(kFileBytes));
    }

    const Row rows[] = {
        {"2000 words, 10 MB one line", alternation, scratch / "one_line.txt"},
        {"2000 words, 10 MB one mixed line", alternation, scratch / "mixed_line.txt"},
        {"2000 words, 10 MB line, match last", alternation, scratch / "joined_line.txt"},
        {"2000 words, 10 MB of lines", alternation, scratch / "lines.txt"},
        {"\\bthe\\b, 100 MB English", "\\bthe\\b", scratch / "english"},
        {"\\b\\w+ing\\b, 100 MB English", "\\b\\w+ing\\b", scratch / "english"},
        {"\\bпри\\b, 100 MB English", "\\bпри\\b", scratch / "english"},
        {"\\bthe\\b, 100 MB Cyrillic", "\\bthe\\b", scratch / "cyrillic"},
        {"\\b\\w+ing\\b, 100 MB Cyrillic", "\\b\\w+ing\\b", scratch / "cyrillic"},
        {"\\bпри\\b, 100 MB Cyrillic", "\\bпри\\b", scratch / "cyrillic"},
    };
    const bool rg = have_rg();
    fmt::print("{:<34} {:>12} {:>12} {:>8} {:>12} {:>8}\n", "row", "unicode", "(?-u)", "u/-u", rg ? "rg -j1" : "rg absent",
               "u/rg");
    for (const auto& row : rows) {
        const auto search = [&](const std::string& pattern) {
            return best_of_three([&] {
                auto out = kelo::agent::grep_files_upto(pattern, row.target.string(), std::nullopt, false,
                                                        std::numeric_limits<std::size_t>::max());
                if (!out) {
                    fmt::print(stderr, "{}: {}\n", row.label, out.error());
                    return std::size_t(0);
                }
                return count_lines(*out);
            });
        };
        const Timed unicode = search(row.pattern);
        const Timed ascii = search("(?-u)" + row.pattern);
        Timed peer;
        if (rg) {
            const fs::path pattern_file = scratch / "pattern.txt";
            write_file(pattern_file, row.pattern + "\n");
            peer = best_of_three([&] { return run_rg(pattern_file.string(), row.target.string()); });
        }
        fmt::print("{:<34} {:>9.0f} ms {:>9.0f} ms {:>8.2f} {:>9.0f} ms {:>8.2f}\n", row.label, unicode.ms, ascii.ms,
                   unicode.ms / ascii.ms, peer.ms, rg ? unicode.ms / peer.ms : 0.0);
        fmt::print("{:<34} {:>9} ln {:>9} ln {:>8} {:>9} ln\n", "", unicode.lines, ascii.lines, "", peer.lines);
    }
    if (own_scratch) fs::remove_all(scratch);
    return 0;
}
