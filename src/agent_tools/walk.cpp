/*
 * Walks a folder tree one step per call, without recursion: a stack holds a frame per entered
 * folder, and next() takes the following entry from the top frame. A reported folder is entered at
 * the start of the next call, through descend(), so path_, name_ and entry_dir_fd_ must still
 * describe it then. path_ is one shared buffer, cut back to a frame's path_len before a name is
 * added. Frames near the start read from an open DIR; deeper ones hold their names in memory,
 * which bounds the descriptors in use.
 */
#include "agent_tools/walk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "file_ops/file_frame.h"
#include "file_ops/path_grammar.h"

namespace kelo::agent::walk {

namespace {

// Folders kept open at once; deeper folders are read whole and closed at once.
constexpr std::size_t kMaxOpenFolders = 64;

Kind kind_of_mode(mode_t mode) {
    switch (mode & S_IFMT) {
        case S_IFREG: return Kind::File;
        case S_IFDIR: return Kind::Dir;
        case S_IFLNK: return Kind::Symlink;
        default: return Kind::Other;
    }
}

// DT_UNKNOWN becomes Other here; next() then asks fstatat() for the real kind.
Kind kind_of_type(unsigned char type) {
    switch (type) {
        case DT_REG: return Kind::File;
        case DT_DIR: return Kind::Dir;
        case DT_LNK: return Kind::Symlink;
        default: return Kind::Other;
    }
}

bool is_dot_or_dot_dot(const char* name) {
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

}  // namespace

Walker::Walker(std::string root, Options options) : root_(std::move(root)), options_(options) {}

Walker::~Walker() {
    for (auto& frame : stack_)
        if (frame.dir != nullptr) ::closedir(frame.dir);
}

Walker::Step Walker::fail(int code) {
    error_ = fmt::format("{}: {}", path_, file_ops::os_error(code));
    return Step::Error;
}

// name_ is the tail of path_, so name_.data() ends at path_'s terminator and works as a C string.
// The start and the entries of buffered folders have no folder descriptor and go by path_.
int Walker::open_entry(int flags) const {
    if (entry_dir_fd_ != AT_FDCWD) return ::openat(entry_dir_fd_, name_.data(), flags);
    return ::open(path_.c_str(), flags);
}

Walker::Step Walker::descend() {
    // Below the start, O_NOFOLLOW makes the open fail if a link has replaced the folder since it
    // was listed.
    const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (depth_ > 0 ? O_NOFOLLOW : 0);
    const int fd = open_entry(flags);
    if (fd < 0) return fail(errno);
    // On success the DIR owns fd; on failure fd must be closed here, after errno is saved.
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        const int code = errno;
        ::close(fd);
        return fail(code);
    }
    Frame frame;
    frame.path_len = path_.size();
    frame.depth = depth_;
    // The stack holds one frame per ancestor, so folders at depth 0 to 63 stay open and depth 64
    // is the first to be buffered.
    if (stack_.size() < kMaxOpenFolders) {
        frame.dir = dir;
        stack_.push_back(std::move(frame));
        return Step::Entry;
    }
    int code = 0;
    for (;;) {
        // readdir() returns null at the end and on an error alike; errno, cleared beforehand,
        // tells them apart.
        errno = 0;
        const dirent* d = ::readdir(dir);
        if (d == nullptr) {
            code = errno;
            break;
        }
        if (is_dot_or_dot_dot(d->d_name)) continue;
        frame.names.emplace_back(d->d_name);
        frame.types.push_back(d->d_type);
    }
    ::closedir(dir);
    // Pushed even after a read error, so the names gathered so far are still walked once the error
    // is reported.
    stack_.push_back(std::move(frame));
    return code != 0 ? fail(code) : Step::Entry;
}

Walker::Step Walker::next() {
    if (!started_) {
        started_ = true;
        path_ = root_;
        entry_dir_fd_ = AT_FDCWD;
        depth_ = 0;
        if (auto st = file_ops::check_path(root_); !st) {
            error_ = st.error();
            return Step::Error;
        }
        struct stat st {};
        if (::stat(path_.c_str(), &st) != 0) return fail(errno);
        kind_ = kind_of_mode(st.st_mode);
        const auto name = file_ops::paths::file_name(path_);
        name_ = name ? *name : std::string_view(path_);
        pending_descend_ = kind_ == Kind::Dir && options_.max_depth > 0;
        return Step::Entry;
    }
    if (pending_descend_) {
        pending_descend_ = false;
        if (descend() == Step::Error) return Step::Error;
    }
    while (!stack_.empty()) {
        Frame& frame = stack_.back();
        const char* entry_name;
        unsigned char type;
        if (frame.dir != nullptr) {
            errno = 0;
            const dirent* d = ::readdir(frame.dir);
            if (d == nullptr) {
                // errno is saved before closedir() can change it, and path_ is cut back so that
                // fail() names the folder. path_len must be read before pop_back() destroys the
                // frame.
                const int code = errno;
                ::closedir(frame.dir);
                path_.resize(frame.path_len);
                stack_.pop_back();
                if (code != 0) return fail(code);
                continue;
            }
            if (is_dot_or_dot_dot(d->d_name)) continue;
            entry_name = d->d_name;
            type = d->d_type;
        } else {
            if (frame.index == frame.names.size()) {
                path_.resize(frame.path_len);
                stack_.pop_back();
                continue;
            }
            entry_name = frame.names[frame.index].c_str();
            type = frame.types[frame.index];
            ++frame.index;
        }
        path_.resize(frame.path_len);
        if (!path_.empty() && !file_ops::paths::is_separator(path_.back())) path_.push_back('/');
        // From "src" the slash makes offset 4, and adding "a.c" leaves name_ as "a.c". The view is
        // taken after append(), which may move the buffer.
        const std::size_t offset = path_.size();
        path_.append(entry_name);
        name_ = std::string_view(path_).substr(offset);
        depth_ = frame.depth + 1;
        entry_dir_fd_ = frame.dir != nullptr ? ::dirfd(frame.dir) : AT_FDCWD;
        kind_ = kind_of_type(type);
        if (type == DT_UNKNOWN) {
            struct stat st {};
            const char* target = entry_dir_fd_ != AT_FDCWD ? name_.data() : path_.c_str();
            // A failure costs this entry alone: pending_descend_ is already false, so the next
            // call reads on in the same frame.
            if (::fstatat(entry_dir_fd_, target, &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(errno);
            kind_ = kind_of_mode(st.st_mode);
        }
        pending_descend_ = kind_ == Kind::Dir && depth_ < options_.max_depth;
        return Step::Entry;
    }
    return Step::End;
}

}  // namespace kelo::agent::walk
