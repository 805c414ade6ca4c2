/*
 * Writes Windows command lines, splits them back into words and looks for a program file in an
 * ordered list of folders. The builder quotes the program name and hands each argument to
 * append_windows_argument, whose escapes follow the backslash rules that the splitter reads. No
 * state is kept, and the file system is reached only through the caller's exists function.
 */
#include "shell/command_line.h"

namespace kelo::shell {

void append_windows_argument(std::string& line, std::string_view arg) {
    const bool quote = arg.empty() || arg.find_first_of(" \t") != std::string_view::npos;
    if (quote) line.push_back('"');
    std::size_t backslashes = 0;
    for (const char c : arg) {
        if (c == '\\') {
            ++backslashes;
        } else {
            // The backslashes before the quote are already in the line, so adding as many again
            // plus one doubles them and escapes the quote. One backslash and a quote become three
            // backslashes and a quote.
            if (c == '"') line.append(backslashes + 1, '\\');
            backslashes = 0;
        }
        line.push_back(c);
    }
    if (quote) {
        line.append(backslashes, '\\');
        line.push_back('"');
    }
}

Result<std::string> build_windows_command_line(std::string_view program, const std::vector<std::string>& args) {
    if (program.find('\0') != std::string_view::npos) return err(kNulInData);
    std::string line;
    line.push_back('"');
    line.append(program);
    line.push_back('"');
    for (const auto& a : args) {
        if (a.find('\0') != std::string::npos) return err(kNulInData);
        line.push_back(' ');
        append_windows_argument(line, a);
    }
    return line;
}

std::vector<std::string> split_windows_command_line(std::string_view line) {
    std::vector<std::string> out;
    std::size_t i = 0;
    const std::size_t n = line.size();
    // The program name: quotes only group, no escapes.
    {
        std::string word;
        bool quoted = false;
        for (; i < n; ++i) {
            const char c = line[i];
            if (c == '"') {
                quoted = !quoted;
            } else if (!quoted && (c == ' ' || c == '\t')) {
                break;
            } else {
                word.push_back(c);
            }
        }
        // Added even when empty, so an empty line still gives one word.
        out.push_back(std::move(word));
    }
    for (;;) {
        while (i < n && (line[i] == ' ' || line[i] == '\t')) ++i;
        if (i >= n) break;
        std::string word;
        bool quoted = false;
        while (i < n) {
            const char c = line[i];
            if (!quoted && (c == ' ' || c == '\t')) break;
            if (c == '\\') {
                std::size_t run = 0;
                while (i < n && line[i] == '\\') {
                    ++run;
                    ++i;
                }
                if (i < n && line[i] == '"') {
                    // Three backslashes and a quote give one backslash and a literal quote; four
                    // give two backslashes and a quote that opens or closes.
                    word.append(run / 2, '\\');
                    if (run % 2 == 1) {
                        word.push_back('"');
                        ++i;
                    }
                    // An even run leaves the quote to the next turn.
                } else {
                    word.append(run, '\\');
                }
                continue;
            }
            if (c == '"') {
                // The pair adds one quote and the word stays quoted, so "a""b" reads as a"b.
                if (quoted && i + 1 < n && line[i + 1] == '"') {
                    word.push_back('"');
                    i += 2;
                    continue;
                }
                quoted = !quoted;
                ++i;
                continue;
            }
            word.push_back(c);
            ++i;
        }
        // An empty word counts here, which is how "" arrives as an empty argument. An unclosed
        // quote runs to the end of the line.
        out.push_back(std::move(word));
    }
    return out;
}

Result<std::string> find_windows_program(std::string_view name, const ProgramSearch& search,
                                         const std::function<bool(const std::string&)>& exists) {
    const std::string file = std::string(name) + ".exe";
    auto in = [&file](std::string_view dir) {
        std::string path(dir);
        if (!path.empty() && path.back() != '\\' && path.back() != '/') path.push_back('\\');
        return path + file;
    };
    // These views point into `search`, so they hold only while the caller's object does.
    std::vector<std::string_view> dirs;
    for (const std::string* d : {&search.exe_dir, &search.system_dir, &search.windows_dir})
        if (!d->empty()) dirs.emplace_back(*d);
    std::string_view rest = search.path_var;
    while (!rest.empty()) {
        const auto semi = rest.find(';');
        const std::string_view entry = rest.substr(0, semi);
        if (!entry.empty()) dirs.push_back(entry);
        // The last entry has no semicolon after it. C:\a;;C:\b gives C:\a and C:\b.
        if (semi == std::string_view::npos) break;
        rest.remove_prefix(semi + 1);
    }
    for (const auto dir : dirs) {
        std::string candidate = in(dir);
        if (exists(candidate)) return candidate;
    }
    return err(kProgramNotFound);
}

}  // namespace kelo::shell
