// Side by side, in one run, on one file of 50 MiB of text lines:
//   the file frame's reader (read_regular_file)   against  a plain read (a new
//                                                          buffer of the file's
//                                                          size), and the same
//                                                          into a buffer reused
//   edit_file of one marker, end to end           against  a plain read, and
//                                                          a plain read and write back
// and the peak memory of one edit_file in a process of its own, above that
// process's base, as a multiple of the file's size (old text plus new text
// is 2.0).
//
// kelo-file-read-bench FILE [RUNS]   (FILE is made on first use)
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "agent_tools/agent_commands.h"
#include "file_ops/file_frame.h"
#include "support/fd_io.h"
#include "bench/timing.h"

extern char** environ;

namespace {

constexpr std::size_t kFileBytes = std::size_t{50} << 20;
constexpr const char* kMarkerA = "MARKER-AAAA";
constexpr const char* kMarkerB = "MARKER-BBBB";

using kelo::bench::median_ms;

void make_file(const std::string& path) {
    if (std::filesystem::exists(path) && std::filesystem::file_size(path) == kFileBytes) return;
    std::string text;
    text.reserve(kFileBytes);
    text += kMarkerA;
    text += '\n';
    for (std::size_t line = 0; text.size() < kFileBytes; ++line)
        text += fmt::format("{:08} the quick brown fox jumps over the lazy dog, line after line\n", line);
    text.resize(kFileBytes - 1);
    text += '\n';
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// What any program does: one buffer of the file's size, one read loop.
bool plain_read(const std::string& path, std::unique_ptr<char[]>* keep = nullptr, std::size_t* size = nullptr) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    ::fstat(fd, &st);
    const auto want = static_cast<std::size_t>(st.st_size);
    std::unique_ptr<char[]> buf(new char[want]);
    std::size_t got = 0;
    while (got < want) {
        const ssize_t n = ::read(fd, buf.get() + got, want - got);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (keep) *keep = std::move(buf);
    if (size) *size = got;
    return got == want;
}

// The plain peer of an edit: read, change the marker, write back in place.
bool plain_edit(const std::string& path, const char* to) {
    std::unique_ptr<char[]> buf;
    std::size_t size = 0;
    if (!plain_read(path, &buf, &size)) return false;
    std::memcpy(buf.get(), to, std::strlen(to));
    const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = kelo::fdio::write_all(fd, std::string_view(buf.get(), size)) && ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

std::size_t status_kib(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(field, 0) == 0) return std::strtoull(line.c_str() + std::strlen(field), nullptr, 10);
    }
    return 0;
}

// Whether the file's first line is the second marker (an earlier run's edit).
bool holds_b(const std::string& path) {
    std::ifstream in(path);
    std::string head;
    std::getline(in, head);
    return head == kMarkerB;
}

// In a process of its own: the peak above the base of one edit.
int peak_of_edit(const std::string& path) {
    const bool back = holds_b(path);
    // The peak so far is forgotten: the base is what the process holds now.
    std::ofstream("/proc/self/clear_refs") << "5";
    const std::size_t base = status_kib("VmHWM:");
    auto r = kelo::agent::edit_file(path, back ? kMarkerB : kMarkerA, back ? kMarkerA : kMarkerB, std::nullopt);
    if (!r) {
        fmt::print(stderr, "edit failed: {}\n", r.error());
        return 1;
    }
    const std::size_t peak = status_kib("VmHWM:");
    fmt::print("{} {}\n", base, peak);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::string(argv[1]) == "--peak-edit") return peak_of_edit(argv[2]);
    if (argc < 2) {
        fmt::print(stderr, "usage: kelo-file-read-bench FILE [RUNS]\n");
        return 2;
    }
    const std::string path = argv[1];
    const int runs = argc > 2 ? std::atoi(argv[2]) : 9;
    make_file(path);
    bool a_to_b = !holds_b(path);
    const auto edit = [&] {
        auto r = kelo::agent::edit_file(path, a_to_b ? kMarkerA : kMarkerB, a_to_b ? kMarkerB : kMarkerA, std::nullopt);
        a_to_b = !a_to_b;
        return r.ok();
    };
    // Writes back the marker the file holds: the same bytes, read and written whole.
    const auto plain_rewrite = [&] { return plain_edit(path, a_to_b ? kMarkerA : kMarkerB); };
    const double plain = median_ms(runs, [&] { return plain_read(path); });
    // The floor: the same reads into a buffer whose pages are there already.
    std::unique_ptr<char[]> reused(new char[kFileBytes]);
    std::memset(reused.get(), 0, kFileBytes);
    const double warm = median_ms(runs, [&] {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        std::size_t got = 0;
        for (ssize_t n; got < kFileBytes && (n = ::read(fd, reused.get() + got, kFileBytes - got)) > 0;)
            got += static_cast<std::size_t>(n);
        ::close(fd);
        return got == kFileBytes;
    });
    const double reader = median_ms(runs, [&] {
        auto bytes = kelo::file_ops::read_regular_file(path, std::uint64_t{1} << 40);
        return bytes.ok() && bytes->size() == kFileBytes;
    });
    const double edited = median_ms(runs, edit);
    const double rewritten = median_ms(runs, plain_rewrite);
    fmt::print("50 MiB file, median of {} runs\n", runs);
    fmt::print("  plain read                {:8.1f} ms\n", plain);
    fmt::print("  plain read, buffer reused {:8.1f} ms  {:5.2f}x plain read\n", warm, warm / plain);
    fmt::print("  read_regular_file         {:8.1f} ms  {:5.2f}x plain read\n", reader, reader / plain);
    fmt::print("  edit_file                 {:8.1f} ms  {:5.2f}x plain read\n", edited, edited / plain);
    fmt::print("  plain read + write back   {:8.1f} ms  {:5.2f}x plain read\n", rewritten, rewritten / plain);

    std::fflush(stdout);
    int out[2];
    if (::pipe(out) != 0) return 1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string flag = "--peak-edit";
    std::string file = path;
    char* args[] = {self.data(), flag.data(), file.data(), nullptr};
    pid_t child = 0;
    if (posix_spawn(&child, self.c_str(), &actions, nullptr, args, environ) != 0) return 1;
    ::close(out[1]);
    std::string answer;
    kelo::fdio::read_all(out[0], answer);
    ::close(out[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    std::size_t base = 0, peak = 0;
    if (std::sscanf(answer.c_str(), "%zu %zu", &base, &peak) != 2) return 1;
    fmt::print("  edit_file peak            {:8.1f} MiB above a base of {:.1f} MiB: {:.2f}x the file\n",
               static_cast<double>(peak - base) / 1024, static_cast<double>(base) / 1024,
               static_cast<double>(peak - base) * 1024 / static_cast<double>(kFileBytes));
    return 0;
}
