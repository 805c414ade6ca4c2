#include "file_ops/write_notes.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <random>

#include <fmt/format.h>

#include "file_ops/file_frame.h"
#include "support/fd_io.h"

namespace kelo::file_ops {

namespace {

constexpr std::string_view kHead = ".kelo-", kTail = ".tmp";
constexpr std::size_t kHexDigits = 16;
// A note is a line "<device> <inode> <hidden name>" and the folder's path.
constexpr std::size_t kMaxNote = 2 * PATH_MAX;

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

// Removes the hidden name a note tells of when it is still the file its
// write linked. False where the folder cannot be looked at now (the note is
// kept for a later start); true otherwise.
bool remove_noted(const Note& note, std::vector<std::string>& removed) {
    UniqueFd dir(::open(note.folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return errno == ENOENT || errno == ENOTDIR;
    struct stat st {};
    if (::fstatat(dir.get(), note.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
    if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_dev) != note.dev ||
        static_cast<std::uint64_t>(st.st_ino) != note.ino)
        return true;
    if (::unlinkat(dir.get(), note.name.c_str(), 0) != 0) return errno == ENOENT;
    removed.push_back(note.folder + "/" + note.name);
    return true;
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

std::vector<std::string> remove_unfinished_writes() {
    std::vector<std::string> removed;
    const std::string folder = notes_folder();
    if (folder.empty()) return removed;
    std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(folder.c_str()), ::closedir);
    if (!listing) return removed;
    const int dir = ::dirfd(listing.get());
    while (const dirent* entry = ::readdir(listing.get())) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        UniqueFd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
        struct stat st {};
        if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        // A live write holds its note locked.
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
        auto text = read_bounded(fd.get(), kMaxNote);
        if (!text) continue;
        const auto note = parse_note(*text);
        if (note && !remove_noted(*note, removed)) continue;
        ::unlinkat(dir, name.c_str(), 0);
    }
    return removed;
}

WriteNote::WriteNote(int dir, const std::string& name, const struct stat& file) {
    const std::string folder = notes_folder();
    if (folder.empty()) return;
    const std::string where = folder_path(dir);
    if (where.empty() || where[0] != '/') return;
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return;
    UniqueFd notes(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!notes) return;
    const std::string text = fmt::format("{} {} {}\n{}", static_cast<std::uint64_t>(file.st_dev),
                                         static_cast<std::uint64_t>(file.st_ino), name, where);
    const std::string leaf = name.substr(1) + ".note";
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
    path_ = folder + "/" + leaf;
    fd_ = fd.release();
}

WriteNote::~WriteNote() {
    if (fd_ < 0) return;
    // Taken away while still locked: a start that opens it meanwhile finds
    // the name gone once it has the lock.
    ::unlink(path_.c_str());
    ::close(fd_);
}

}  // namespace kelo::file_ops
