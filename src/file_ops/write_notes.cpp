#include "file_ops/write_notes.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "file_ops/diagnostics.h"
#include "file_ops/file_frame.h"
#include "support/fd_io.h"
#include "support/log.h"

namespace kelo::file_ops {

namespace {

constexpr std::string_view kHead = ".kelo-", kTail = ".tmp", kNoteTail = ".note";
constexpr std::size_t kHexDigits = 16;
// A note is a line "<device> <inode> <hidden name>" and the folder's path.
constexpr std::size_t kMaxNote = 2 * PATH_MAX;
// The most child processes one start looks at the noted folders with.
constexpr std::size_t kMaxChildren = 8;

std::mutex g_folder_lock;
std::string g_folder;

std::string notes_folder() {
    std::lock_guard<std::mutex> lock(g_folder_lock);
    return g_folder;
}

// The path an open folder has now.
std::string folder_path(int dir) {
    char buf[PATH_MAX];
    if (dir == AT_FDCWD) return ::getcwd(buf, sizeof buf) ? std::string(buf) : std::string();
    const ssize_t n = ::readlink(fmt::format("/proc/self/fd/{}", dir).c_str(), buf, sizeof buf);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) return {};
    return std::string(buf, static_cast<std::size_t>(n));
}

struct Note {
    std::uint64_t dev = 0, ino = 0;
    std::string name, folder;
};

std::optional<Note> parse_note(const std::string& text) {
    // A note is never longer than its bound, nor holds a NUL: its folder is
    // a path as the system gave it.
    if (text.size() > kMaxNote || text.find('\0') != std::string::npos) return std::nullopt;
    const auto eol = text.find('\n');
    if (eol == std::string::npos) return std::nullopt;
    Note note;
    char name[64] = {};
    unsigned long long dev = 0, ino = 0;
    const std::string line = text.substr(0, eol);
    if (std::sscanf(line.c_str(), "%llu %llu %63s", &dev, &ino, name) != 3) return std::nullopt;
    note.dev = dev;
    note.ino = ino;
    note.name = name;
    note.folder = text.substr(eol + 1);
    if (!is_hidden_name(note.name) || note.folder.empty() || note.folder[0] != '/') return std::nullopt;
    return note;
}

// The name of the note of a hidden name, and whether a name is a note's.
std::string note_name(const std::string& hidden) { return hidden.substr(1) + std::string(kNoteTail); }

bool is_note_name(std::string_view name) {
    if (name.size() <= kNoteTail.size() || name.substr(name.size() - kNoteTail.size()) != kNoteTail) return false;
    return is_hidden_name("." + std::string(name.substr(0, name.size() - kNoteTail.size())));
}

// What became of the hidden name a note tells of: removed, or gone or
// another file by now (the note is done with either way), or kept, where its
// folder cannot be looked at now (the note stays for a later start).
enum class Dealt { Removed, Done, Kept };

// Removes the hidden name a note tells of when it is still the file its
// write linked. System calls alone, so that a child forked from a process
// of many threads may run it.
Dealt remove_noted(const Note& note) {
    ScopedNotedFolderHook::run(note.folder);
    UniqueFd dir(::open(note.folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    // A path too long to open names no folder a write of ours was in.
    if (!dir) return errno == ENOENT || errno == ENOTDIR || errno == ENAMETOOLONG ? Dealt::Done : Dealt::Kept;
    struct stat st {};
    if (::fstatat(dir.get(), note.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? Dealt::Done : Dealt::Kept;
    if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_dev) != note.dev ||
        static_cast<std::uint64_t>(st.st_ino) != note.ino)
        return Dealt::Done;
    if (::unlinkat(dir.get(), note.name.c_str(), 0) == 0) return Dealt::Removed;
    return errno == ENOENT ? Dealt::Done : Dealt::Kept;
}

std::string noted_path(const Note& note) { return note.folder + "/" + note.name; }

void log_removed(const std::string& path) {
    KLOG(Info, kLogModule, "[file-ops] removed {}, left by a write that was cut short", path);
}

// One note of an ended process, open and locked, and what it tells.
struct FoundNote {
    UniqueFd fd;
    std::string leaf;
    Note note;
};

// The notes folder as a sweep found it: open, and its notes to deal with.
struct Found {
    std::shared_ptr<const UniqueFd> folder;
    std::vector<FoundNote> notes;
};

// Opens the notes folder itself, never a link in its place. A link or
// anything but a folder gets one Warn record; a missing folder (no note was
// ever kept) or one that cannot be opened gives none.
std::optional<Found> open_notes(const std::string& folder) {
    UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!fd && errno == ENOTDIR) {
        const bool link = ::lstat(folder.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
        KLOG(Warn, kLogModule,
             "[file-ops] {} is {}, not the folder of the notes of unfinished writes: no note is kept there, and "
             "nothing in it is removed",
             folder, link ? "a symbolic link" : "not a folder");
        return std::nullopt;
    }
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    Found found;
    found.folder = std::make_shared<const UniqueFd>(std::move(fd));
    return found;
}

// Reads the notes of ended processes (the names of a note's shape that are
// regular files and not locked), each kept open and locked. A note that
// tells of nothing (cut short before its text was in) goes at once.
std::optional<Found> read_notes() {
    const std::string folder = notes_folder();
    if (folder.empty()) return std::nullopt;
    auto found = open_notes(folder);
    if (!found) return std::nullopt;
    const int dir = found->folder->get();
    const int listed = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listed < 0) return std::nullopt;
    std::unique_ptr<DIR, int (*)(DIR*)> listing(::fdopendir(listed), ::closedir);
    if (!listing) {
        ::close(listed);
        return std::nullopt;
    }
    while (const dirent* entry = ::readdir(listing.get())) {
        const std::string name = entry->d_name;
        if (!is_note_name(name)) continue;
        UniqueFd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
        struct stat st {};
        if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        // A live write holds its note locked.
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
        auto text = read_bounded(fd.get(), kMaxNote);
        if (!text) continue;
        auto note = parse_note(*text);
        if (!note || note_name(note->name) != name) {
            ::unlinkat(dir, name.c_str(), 0);
            continue;
        }
        found->notes.push_back(FoundNote{std::move(fd), name, std::move(*note)});
    }
    return found;
}

// Removes what each note tells of, then the note; a note whose folder cannot
// be looked at now stays. `removed(i)` for each note i whose hidden name
// went. System calls alone but for what `removed` does.
template <class Removed>
void deal_with(int folder, const std::vector<FoundNote>& notes, Removed removed) {
    for (std::uint32_t i = 0; i < notes.size(); ++i) {
        const Dealt dealt = remove_noted(notes[i].note);
        if (dealt == Dealt::Kept) continue;
        ::unlinkat(folder, notes[i].leaf.c_str(), 0);
        if (dealt == Dealt::Removed) removed(i);
    }
}

// Closes every descriptor of the process but those in `keep` (ascending).
void close_all_but(const std::vector<int>& keep, int max_fd) {
    const auto close_from_to = [max_fd](unsigned lo, unsigned hi) {
        if (::syscall(SYS_close_range, lo, hi, 0) == 0) return;
        for (unsigned fd = lo; fd <= hi && fd <= static_cast<unsigned>(max_fd); ++fd) ::close(static_cast<int>(fd));
    };
    unsigned lo = 0;
    for (const int fd : keep) {
        if (static_cast<unsigned>(fd) > lo) close_from_to(lo, static_cast<unsigned>(fd) - 1);
        lo = static_cast<unsigned>(fd) + 1;
    }
    close_from_to(lo, ~0U);
}

// The child processes begin_removing_unfinished_writes started whose ends
// have not been read yet.
struct Running {
    std::mutex mu;
    std::condition_variable ended;
    std::size_t children = 0;
};

Running& running() {
    static auto* r = new Running;  // never destroyed: a reader may outlive the process's end
    return *r;
}

// Reads what the child `pid` tells through `from` (the index of each note
// whose hidden name it removed), logs it, and reaps the child once it ends.
void read_child(int from, pid_t pid, const std::vector<std::string>& paths) {
    std::uint32_t index = 0;
    std::size_t have = 0;
    for (;;) {
        const ssize_t n = ::read(from, reinterpret_cast<char*>(&index) + have, sizeof index - have);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        have += static_cast<std::size_t>(n);
        if (have < sizeof index) continue;
        have = 0;
        if (index < paths.size()) log_removed(paths[index]);
    }
    ::close(from);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

// Deals with one share of the notes in a child process of its own, which
// tells through a pipe what it removed; a thread reads that. A child that
// waits on a folder for long holds nothing of the program's but the notes
// it deals with: every other descriptor (the program's lock file, its
// sockets, the pipes that others read to their end) is closed first, and
// the program ends without it.
void deal_in_child(const std::shared_ptr<const UniqueFd>& folder, std::vector<FoundNote> notes, int max_fd) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return;
    std::vector<int> keep = {pipe_fds[1], folder->get()};
    std::vector<std::string> paths;
    for (const auto& note : notes) {
        keep.push_back(note.fd.get());
        paths.push_back(noted_path(note.note));
    }
    std::sort(keep.begin(), keep.end());
    const pid_t pid = ::fork();
    if (pid == 0) {
        // A parent that is gone by now reads nothing: the work goes on.
        ::signal(SIGPIPE, SIG_IGN);
        close_all_but(keep, max_fd);
        const int to = pipe_fds[1];
        deal_with(folder->get(), notes, [to](std::uint32_t i) { (void)!::write(to, &i, sizeof i); });
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    if (pid < 0) {
        ::close(pipe_fds[0]);
        return;
    }
    // The child holds the notes' locks now.
    notes.clear();
    Running& r = running();
    {
        std::lock_guard<std::mutex> lock(r.mu);
        ++r.children;
    }
    const int from = pipe_fds[0];
    const auto ended = [&r] {
        std::lock_guard<std::mutex> lock(r.mu);
        --r.children;
        r.ended.notify_all();
    };
    try {
        std::thread([from, pid, paths = std::move(paths), ended] {
            try {
                read_child(from, pid, paths);
            } catch (...) {
            }
            ended();
        }).detach();
    } catch (...) {
        // Nobody reads it: the child does its work all the same.
        ::close(from);
        ended();
    }
}

}  // namespace

std::string hidden_name() {
    thread_local std::mt19937_64 rng{std::random_device{}()};
    return fmt::format(".kelo-{:016x}.tmp", rng());
}

bool is_hidden_name(std::string_view name) {
    if (name.size() != kHead.size() + kHexDigits + kTail.size() || name.substr(0, kHead.size()) != kHead ||
        name.substr(name.size() - kTail.size()) != kTail)
        return false;
    for (const char c : name.substr(kHead.size(), kHexDigits))
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

void keep_write_notes_in(std::string folder) {
    std::lock_guard<std::mutex> lock(g_folder_lock);
    g_folder = std::move(folder);
}

void begin_removing_unfinished_writes() {
    auto found = read_notes();
    if (!found || found->notes.empty()) return;
    // The notes of one folder go together: where it does not answer, none
    // of them can be dealt with, and the others need not wait for it.
    std::map<std::string, std::vector<FoundNote>> by_folder;
    for (auto& note : found->notes) by_folder[note.note.folder].push_back(std::move(note));
    std::vector<std::vector<FoundNote>> shares(std::min(by_folder.size(), kMaxChildren));
    std::size_t at = 0;
    for (auto& [folder, notes] : by_folder) {
        auto& share = shares[at++ % shares.size()];
        for (auto& note : notes) share.push_back(std::move(note));
    }
    const long max_fd = ::sysconf(_SC_OPEN_MAX);
    for (auto& share : shares)
        deal_in_child(found->folder, std::move(share), max_fd > 0 && max_fd < INT_MAX ? static_cast<int>(max_fd) : 65535);
}

bool wait_for_unfinished_writes(std::chrono::milliseconds bound) {
    Running& r = running();
    std::unique_lock<std::mutex> lock(r.mu);
    return r.ended.wait_for(lock, bound, [&r] { return r.children == 0; });
}

std::vector<std::string> remove_unfinished_writes() {
    std::vector<std::string> removed;
    auto found = read_notes();
    if (!found) return removed;
    deal_with(found->folder->get(), found->notes, [&](std::uint32_t i) {
        removed.push_back(noted_path(found->notes[i].note));
        log_removed(removed.back());
    });
    return removed;
}

WriteNote::WriteNote(int dir, const std::string& name, const struct stat& file) {
    const std::string folder = notes_folder();
    if (folder.empty()) return;
    const std::string where = folder_path(dir);
    if (where.empty() || where[0] != '/') return;
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return;
    // The folder itself: a link in its place leads nowhere.
    UniqueFd notes(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!notes) return;
    const std::string text = fmt::format("{} {} {}\n{}", static_cast<std::uint64_t>(file.st_dev),
                                         static_cast<std::uint64_t>(file.st_ino), name, where);
    const std::string leaf = note_name(name);
    // Made unnamed, locked and written before it gets its name, so that a
    // start never finds it unlocked while this write goes on.
    UniqueFd fd(::openat(notes.get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
    if (fd) {
        if (::flock(fd.get(), LOCK_EX) != 0 || !fdio::write_all(fd.get(), text)) return;
        if (link_unnamed(fd.get(), notes.get(), leaf.c_str()) != 0) return;
    } else {
        fd = UniqueFd(::openat(notes.get(), leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (!fd) return;
        if (::flock(fd.get(), LOCK_EX) != 0 || !fdio::write_all(fd.get(), text)) {
            ::unlinkat(notes.get(), leaf.c_str(), 0);
            return;
        }
    }
    leaf_ = leaf;
    fd_ = fd.release();
    notes_ = notes.release();
}

WriteNote::~WriteNote() {
    if (fd_ < 0) return;
    // Taken away while still locked: a start that opens it meanwhile finds
    // the name gone once it has the lock.
    ::unlinkat(notes_, leaf_.c_str(), 0);
    ::close(fd_);
    ::close(notes_);
}

}  // namespace kelo::file_ops
