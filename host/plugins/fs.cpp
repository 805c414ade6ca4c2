// The file-system plug-in: reading, writing and watching beneath the user's
// Downloads folder. Every path is canonicalised and must lie in the folder;
// the file is then opened relative to the folder without following a link
// on any component (openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS, or a
// component-by-component O_NOFOLLOW walk where the kernel lacks openat2), so
// a link swapped in after the check is refused rather than followed.
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <thread>

#include <fmt/format.h>

#include "context/permissions.h"
#include "file_ops/file_frame.h"
#include "host/plugins/plugin_args.h"
#include "host/plugins/plugins.h"
#include "runtime/runtime.h"
#include "support/base64.h"
#include "support/fd_io.h"
#include "support/log.h"

namespace kelo::host::plugins {

namespace stdfs = std::filesystem;
using file_ops::UniqueFd;

namespace {

constexpr const char* kModule = "fs";

std::string forbidden(const std::string& path) { return fmt::format("forbidden path: {}", path); }

std::string canonical_text(const std::string& path) {
    std::error_code ec;
    auto c = stdfs::weakly_canonical(stdfs::path(path), ec);
    if (ec) return {};
    std::string s = c.lexically_normal().string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}

// The last step of a name that ends in "/" or "/." (slash_tail: in "/"),
// which only a folder answers to: that folder, opened through its own ".",
// so that a link there is refused rather than followed; otherwise the
// refusal the kernel gives such a name.
int open_as_folder(int dir, const std::string& part, bool slash_tail, int flags, mode_t mode) {
    if (slash_tail && (flags & O_CREAT)) {
        errno = EISDIR;  // a name ending in "/" is never made a file
        return -1;
    }
    UniqueFd folder(::openat(dir, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder) {
        const int e = errno;
        struct stat st {};
        const bool link = e == ENOTDIR && ::fstatat(dir, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                          S_ISLNK(st.st_mode);
        errno = link ? ELOOP : e;
        return -1;
    }
    return ::openat(folder.get(), ".", flags | O_CLOEXEC, mode);
}

int walk_nofollow(int root, const std::string& rel, int flags, mode_t mode) {
    if (rel == ".") return ::openat(root, ".", flags | O_NOFOLLOW | O_CLOEXEC, mode);
    std::string name = rel;
    const bool dot_tail = name.ends_with("/.");
    const bool slash_tail = !dot_tail && name.ends_with('/');
    if (dot_tail || slash_tail) name.resize(name.size() - (dot_tail ? 2 : 1));
    UniqueFd dir(::openat(root, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    std::size_t start = 0;
    for (;;) {
        const auto slash = name.find('/', start);
        const std::string part = name.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (part.empty() || part == "." || part == "..") {
            errno = EXDEV;
            return -1;
        }
        if (slash == std::string::npos) {
            if (dot_tail || slash_tail) return open_as_folder(dir.get(), part, slash_tail, flags, mode);
            return ::openat(dir.get(), part.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
        }
        UniqueFd next(::openat(dir.get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (next.get() < 0) return -1;
        dir = std::move(next);
        start = slash + 1;
    }
}

// What follows the last name of a path that ends in "/" or "/." (further
// slashes and "." steps taken with them): "/", "/." or nothing. Such a name
// is a folder's, and it stays one in the place the path is opened by, as an
// open of the path itself would take it: a write, an open for writing or a
// create of it is refused ("Is a directory"), never made a file.
std::string folder_tail(std::string_view path) {
    bool dot = false;
    bool slash = false;
    while (path.size() > 1) {
        if (path.back() == '/') {
            slash = true;
            path.remove_suffix(1);
        } else if (path.ends_with("/.")) {
            dot = true;
            path.remove_suffix(1);
        } else {
            break;
        }
    }
    return dot ? "/." : slash ? "/" : "";
}

}  // namespace

int open_beneath(int root, const std::string& rel, int flags, mode_t mode) {
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
    how.mode = ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE) ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const long fd = ::syscall(SYS_openat2, root, rel.c_str(), &how, sizeof how);
    if (fd >= 0 || errno != ENOSYS) return static_cast<int>(fd);
    return walk_nofollow(root, rel, flags, mode);
}

Result<ScopedPath> resolve_in_downloads(const ShellHandle& h, const std::string& path) {
    if (auto st = file_ops::check_path(path); !st) return err(st.error());
    if (path.empty() || path[0] != '/') return err(forbidden(path));
    auto folder = context::download_folder([&h](const std::string& n) { return h.env(n); });
    if (!folder) return err("the Downloads folder is not known");
    ScopedPath out;
    const std::string root = canonical_text(*folder);
    out.canonical = canonical_text(path);
    if (root.empty() || out.canonical.empty()) return err(forbidden(path));
    if (out.canonical == root) {
        out.relative = ".";
    } else if (out.canonical.size() > root.size() && out.canonical.compare(0, root.size(), root) == 0 &&
               (out.canonical[root.size()] == '/' || root == "/")) {
        out.relative = out.canonical.substr(root == "/" ? 1 : root.size() + 1);
    } else {
        return err(forbidden(path));
    }
    if (out.relative != ".") out.relative += folder_tail(path);
    out.root = std::make_shared<UniqueFd>(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (out.root->get() < 0) return err(fmt::format("{}: {}", *folder, file_ops::os_error(errno)));
    out.requested = path;
    return out;
}

namespace {

// The failure of an open beneath the folder: a link on the way is refused.
std::string open_failure(const ScopedPath& p, int e) {
    if (e == ELOOP || e == EXDEV) return forbidden(p.requested);
    return fmt::format("{}: {}", p.requested, file_ops::os_error(e));
}

std::string not_regular(const ScopedPath& p) { return fmt::format("{}: {}", p.requested, file_ops::kNotRegular); }

// A page's `mode` option: the permission bits only, never set-user-id,
// set-group-id or sticky. Any u64 is taken (a mode as a stat gives it, with
// its file type bits); anything else is refused.
Result<mode_t> mode_option(const CommandCall& call, const Value& opts, mode_t fallback) {
    auto mode = opt_member<std::uint64_t>(call, "options", opts, "mode");
    if (!mode) return std::move(mode).take_error();
    if (!*mode) return fallback;
    return static_cast<mode_t>(**mode & 0777);
}

Result<UniqueFd> open_scoped(const ScopedPath& p, int flags, mode_t mode = 0644) {
    UniqueFd fd(open_beneath(p.root->get(), p.relative, flags, mode));
    if (fd.get() < 0) return err(open_failure(p, errno));
    return fd;
}

// Opens a regular file for writing (flags hold O_WRONLY or O_RDWR and the
// rest), without blocking, as reads open: a pipe with no reader would
// otherwise hold the worker for good. Pipes (ENXIO without a reader) and
// everything else but a regular file are refused before a byte is written.
Result<UniqueFd> open_regular_for_writing(const ScopedPath& p, int flags, mode_t mode) {
    UniqueFd fd(open_beneath(p.root->get(), p.relative, flags | O_NONBLOCK, mode));
    if (fd.get() < 0) return err(errno == ENXIO ? not_regular(p) : open_failure(p, errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return err(open_failure(p, errno));
    if (!S_ISREG(st.st_mode)) return err(not_regular(p));
    return fd;
}

}  // namespace

Result<std::string> read_scoped_file(const ScopedPath& p, std::size_t max_bytes) {
    auto fd = open_scoped(p, O_RDONLY | O_NONBLOCK);
    if (!fd) return err(fd.error());
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0) return err(open_failure(p, errno));
    if (!S_ISREG(st.st_mode)) return err(not_regular(p));
    auto data = file_ops::read_bounded(fd->get(), max_bytes);
    if (!data) return err(fmt::format("{}: {}", p.requested, data.error()));
    return data;
}

namespace {

// The options of mkdir, write, write_file and open, each as the page gave it
// (none where it left one out or passed null).
struct FileOptions {
    std::optional<bool> read, write, append, truncate, create, create_new, recursive;
    mode_t mode = 0644;
};

// Reads the options the command takes, all of them before anything is opened:
// one of the wrong kind refuses the call.
Result<FileOptions> file_options(const CommandCall& call, const std::string& command) {
    auto opts = options_arg(call);
    if (!opts) return std::move(opts).take_error();
    struct Flag {
        const char* name;
        std::optional<bool> FileOptions::*field;
    };
    static constexpr Flag kWriteFlags[] = {{"append", &FileOptions::append},
                                           {"create", &FileOptions::create},
                                           {"createNew", &FileOptions::create_new},
                                           {"truncate", &FileOptions::truncate}};
    static constexpr Flag kAccessFlags[] = {{"read", &FileOptions::read}, {"write", &FileOptions::write}};
    static constexpr Flag kDirFlags[] = {{"recursive", &FileOptions::recursive}};
    FileOptions o;
    auto take = [&](std::span<const Flag> flags) -> Status {
        for (const auto& f : flags) {
            auto v = opt_member<bool>(call, "options", *opts, f.name);
            if (!v) return std::move(v).take_error();
            o.*(f.field) = *v;
        }
        return {};
    };
    Status st = command == "mkdir" ? take(kDirFlags) : take(kWriteFlags);
    if (st && command == "open") st = take(kAccessFlags);
    if (!st) return std::move(st).take_error();
    auto mode = mode_option(call, *opts, command == "mkdir" ? 0755 : 0644);
    if (!mode) return std::move(mode).take_error();
    o.mode = *mode;
    return o;
}

struct WriteOptions {
    bool append = false;
    bool create = true;
    bool create_new = false;
    bool truncate = true;
    mode_t mode = 0644;
};

WriteOptions write_options(const FileOptions& f) {
    WriteOptions o;
    o.append = f.append.value_or(false);
    o.create = f.create.value_or(true);
    o.create_new = f.create_new.value_or(false);
    o.truncate = f.truncate.value_or(!o.append);
    o.mode = f.mode;
    return o;
}

Status write_data(const ScopedPath& p, const WriteOptions& o, std::string_view data) {
    int flags = O_WRONLY;
    if (o.append) flags |= O_APPEND;
    else if (o.truncate) flags |= O_TRUNC;
    if (o.create || o.create_new) flags |= O_CREAT;
    if (o.create_new) flags |= O_EXCL;
    auto fd = open_regular_for_writing(p, flags, o.mode);
    if (!fd) return err(fd.error());
    if (!fdio::write_all(fd->get(), data)) return err(open_failure(p, errno));
    return {};
}

Status make_dir(const ScopedPath& p, bool recursive, mode_t mode) {
    if (p.relative == ".") return recursive ? Status{} : Status(err(open_failure(p, EEXIST)));
    // A folder's name may end in "/" or "/.": the folder is the name before it.
    std::string relative = p.relative;
    if (relative.ends_with("/.")) relative.resize(relative.size() - 2);
    if (relative.ends_with('/')) relative.pop_back();
    const auto slash = relative.rfind('/');
    if (!recursive) {
        ScopedPath parent = p;
        parent.relative = slash == std::string::npos ? "." : relative.substr(0, slash);
        auto dir = open_scoped(parent, O_PATH | O_DIRECTORY);
        if (!dir) return err(dir.error());
        const std::string name = slash == std::string::npos ? relative : relative.substr(slash + 1);
        if (::mkdirat(dir->get(), name.c_str(), mode) != 0) return err(open_failure(p, errno));
        return {};
    }
    UniqueFd dir(::openat(p.root->get(), ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    std::size_t start = 0;
    for (;;) {
        const auto next_slash = relative.find('/', start);
        const std::string part =
            relative.substr(start, next_slash == std::string::npos ? std::string::npos : next_slash - start);
        if (::mkdirat(dir.get(), part.c_str(), mode) != 0 && errno != EEXIST) return err(open_failure(p, errno));
        UniqueFd sub(::openat(dir.get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (sub.get() < 0) return err(open_failure(p, errno));
        if (next_slash == std::string::npos) return {};
        dir = std::move(sub);
        start = next_slash + 1;
    }
}

Result<Value> read_dir(const ScopedPath& p) {
    auto fd = open_scoped(p, O_RDONLY | O_DIRECTORY);
    if (!fd) return err(fd.error());
    DIR* d = ::fdopendir(fd->get());
    if (!d) return err(open_failure(p, errno));
    fd->release();
    Value out = Value::array();
    while (dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        struct stat st {};
        if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        out.push_back(Value{{"name", name},
                            {"isDirectory", S_ISDIR(st.st_mode)},
                            {"isFile", S_ISREG(st.st_mode)},
                            {"isSymlink", S_ISLNK(st.st_mode)}});
    }
    ::closedir(d);
    return out;
}

// ---- lines of a text file ----

struct LineReader {
    UniqueFd fd;
    std::string buffer;
    bool eof = false;
    std::mutex mu;
    std::shared_ptr<void> tie;  // to the document that opened it (under FsState::mu)
};

// ---- watches ----

class Watch {
public:
    Watch(std::shared_ptr<IpcChannel> channel, bool recursive) : channel_(std::move(channel)), recursive_(recursive) {}
    ~Watch() {
        if (stop_.get() >= 0) {
            const std::uint64_t one = 1;
            (void)!::write(stop_.get(), &one, sizeof one);
        }
        if (thread_.joinable()) thread_.join();
    }

    // To the document that made the watch (under FsState::mu).
    std::shared_ptr<void> tie;

    Status start(const std::vector<ScopedPath>& paths) {
        inotify_ = UniqueFd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
        stop_ = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (inotify_.get() < 0 || stop_.get() < 0) return err(fmt::format("cannot watch: {}", file_ops::os_error(errno)));
        for (const auto& p : paths) {
            // Watch exactly the file that the scoped open found.
            auto fd = open_scoped(p, O_PATH);
            if (!fd) return err(fd.error());
            const std::string proc = fmt::format("/proc/self/fd/{}", fd->get());
            const int wd = ::inotify_add_watch(inotify_.get(), proc.c_str(), kMask);
            if (wd < 0) return err(open_failure(p, errno));
            dirs_[wd] = p.canonical;
            struct stat st {};
            if (recursive_ && ::fstat(fd->get(), &st) == 0 && S_ISDIR(st.st_mode)) add_tree(p.canonical);
        }
        thread_ = std::thread([this] { run(); });
        return {};
    }

private:
    static constexpr std::uint32_t kMask = IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE |
                                           IN_DELETE_SELF | IN_MOVED_FROM | IN_MOVED_TO | IN_MOVE_SELF | IN_EXCL_UNLINK;

    void add_tree(const std::string& dir) {
        std::error_code ec;
        for (stdfs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
            if (it->is_symlink(ec) || !it->is_directory(ec)) continue;
            add_dir(it->path().string());
        }
    }
    void add_dir(const std::string& dir) {
        const int wd = ::inotify_add_watch(inotify_.get(), dir.c_str(), kMask | IN_ONLYDIR | IN_DONT_FOLLOW);
        if (wd >= 0) dirs_[wd] = dir;
    }

    static const char* kind(std::uint32_t mask) {
        if (mask & IN_CREATE) return "create";
        if (mask & (IN_DELETE | IN_DELETE_SELF)) return "remove";
        if (mask & (IN_MOVED_FROM | IN_MOVED_TO | IN_MOVE_SELF)) return "rename";
        return "modify";
    }

    void run() {
        alignas(inotify_event) char buf[16384];
        for (;;) {
            pollfd fds[2] = {{inotify_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[1].revents) return;
            const ssize_t n = ::read(inotify_.get(), buf, sizeof buf);
            if (n <= 0) continue;
            for (char* at = buf; at < buf + n;) {
                const auto* ev = reinterpret_cast<const inotify_event*>(at);
                at += sizeof(inotify_event) + ev->len;
                auto it = dirs_.find(ev->wd);
                if (it == dirs_.end()) continue;
                const std::string path = ev->len ? it->second + "/" + ev->name : it->second;
                if (recursive_ && (ev->mask & IN_CREATE) && (ev->mask & IN_ISDIR)) add_dir(path);
                if (ev->mask & IN_IGNORED) {
                    dirs_.erase(it);
                    continue;
                }
                if (channel_) (void)channel_->send_json(Value{{"type", kind(ev->mask)}, {"paths", Value::array({path})}});
            }
        }
    }

    std::shared_ptr<IpcChannel> channel_;
    bool recursive_;
    UniqueFd inotify_;
    UniqueFd stop_;
    std::map<int, std::string> dirs_;
    std::thread thread_;
};

struct FsState {
    std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
    std::shared_ptr<std::map<std::uint64_t, std::shared_ptr<LineReader>>> readers =
        std::make_shared<std::map<std::uint64_t, std::shared_ptr<LineReader>>>();
    std::shared_ptr<std::map<std::uint64_t, std::shared_ptr<Watch>>> watches =
        std::make_shared<std::map<std::uint64_t, std::shared_ptr<Watch>>>();
    std::shared_ptr<std::uint64_t> next = std::make_shared<std::uint64_t>(1);
};

// Adds `entry` to `table` under a new resource id and ties it to the calling
// document: a document that is gone leaves no watch running and no file
// open. The id, or why the entry was not kept.
template <class T>
Result<std::uint64_t> keep_for_document(const CommandCall& call, const FsState& st,
                                        const std::shared_ptr<std::map<std::uint64_t, std::shared_ptr<T>>>& table,
                                        std::shared_ptr<T> entry) {
    std::uint64_t rid = 0;
    {
        std::lock_guard<std::mutex> lock(*st.mu);
        rid = (*st.next)++;
        (*table)[rid] = entry;
    }
    // Taken out under the lock, let go of outside it (a watch's thread is
    // joined then).
    auto take_out = [mu = st.mu, weak = std::weak_ptr(table), rid]() {
        std::shared_ptr<T> gone;
        std::lock_guard<std::mutex> lock(*mu);
        auto t = weak.lock();
        if (!t) return;
        if (auto it = t->find(rid); it != t->end()) {
            gone = std::move(it->second);
            t->erase(it);
        }
        // `gone` goes after the lock, declared before it.
    };
    auto tie = tie_to_calling_document(call, take_out);
    if (!tie) {
        take_out();
        return err(tie.error());
    }
    std::lock_guard<std::mutex> lock(*st.mu);
    // Gone already when its document went meanwhile; the tie then goes too.
    if (auto it = table->find(rid); it != table->end()) it->second->tie = std::move(*tie);
    return rid;
}

// One command's work, off the main thread; its answer or failure.
Result<Value> run_command(const ShellHandle& h, const FsState& st, const std::string& command, const CommandCall& call,
                          const Value& args) {
    auto scoped = [&](const std::string& path) { return resolve_in_downloads(h, path); };
    if (command == "read_text_file_lines_next") {
        auto rid = rid_arg(call);
        if (!rid) return err(rid.error());
        std::shared_ptr<LineReader> r;
        {
            std::lock_guard<std::mutex> lock(*st.mu);
            auto it = st.readers->find(*rid);
            if (it != st.readers->end()) r = it->second;
        }
        if (!r) return err(fmt::format("no open file with the resource id {}", *rid));
        std::lock_guard<std::mutex> lock(r->mu);
        for (;;) {
            const auto nl = r->buffer.find('\n');
            if (nl != std::string::npos || (r->eof && !r->buffer.empty())) {
                std::string line = r->buffer.substr(0, nl);
                r->buffer.erase(0, nl == std::string::npos ? std::string::npos : nl + 1);
                if (!line.empty() && line.back() == '\r') line.pop_back();
                return Value{{"line", line}, {"done", false}};
            }
            if (r->eof) {
                std::lock_guard<std::mutex> table(*st.mu);
                st.readers->erase(*rid);
                return Value{{"line", nullptr}, {"done", true}};
            }
            char buf[65536];
            const ssize_t n = ::read(r->fd.get(), buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return err(file_ops::os_error(errno));
            if (n == 0) r->eof = true;
            else r->buffer.append(buf, static_cast<std::size_t>(n));
        }
    }
    if (command == "unwatch") {
        auto rid = rid_arg(call);
        if (!rid) return err(rid.error());
        std::shared_ptr<Watch> w;
        {
            std::lock_guard<std::mutex> lock(*st.mu);
            auto it = st.watches->find(*rid);
            if (it != st.watches->end()) {
                w = std::move(it->second);
                st.watches->erase(it);
            }
        }
        if (!w) return err(fmt::format("no watch with the resource id {}", *rid));
        return Value(nullptr);  // `w` stops and joins its thread here
    }
    if (command == "watch") {
        // The options and the channel are read before any path is opened.
        auto opts = options_arg(call);
        if (!opts) return err(opts.error());
        auto recursive = opt_member<bool>(call, "options", *opts, "recursive");
        if (!recursive) return err(recursive.error());
        auto channel = event_channel(h, call);
        if (!channel) return err(channel.error());
        std::vector<ScopedPath> paths;
        const Value& list = args.contains("paths") ? args["paths"] : Value();
        for (const auto& v : list.is_array() ? list : Value::array({list})) {
            if (!v.is_string()) return err(missing_field(call.name, "paths"));
            auto p = scoped(v.get<std::string>());
            if (!p) return err(p.error());
            paths.push_back(std::move(*p));
        }
        if (paths.empty()) return err(missing_field(call.name, "paths"));
        auto watch = std::make_shared<Watch>(*channel, recursive->value_or(false));
        if (auto s = watch->start(paths); !s) return err(s.error());
        auto rid = keep_for_document(call, st, st.watches, std::move(watch));
        if (!rid) return err(rid.error());
        return Value(*rid);
    }

    auto path = required_string(args, call.name, "path");
    if (!path) return err(path.error());
    FileOptions options;
    if (command == "mkdir" || command == "write_file" || command == "write" || command == "open") {
        auto o = file_options(call, command);
        if (!o) return err(o.error());
        options = *o;
    }
    auto p = scoped(*path);
    if (!p) return err(p.error());
    if (command == "exists") {
        UniqueFd fd(open_beneath(p->root->get(), p->relative, O_PATH, 0));
        if (fd.get() >= 0) return Value(true);
        if (errno == ENOENT || errno == ENOTDIR) return Value(false);
        return err(open_failure(*p, errno));
    }
    if (command == "read_dir") return read_dir(*p);
    if (command == "read_file" || command == "read_text_file") {
        auto data = read_scoped_file(*p);
        if (!data) return err(data.error());
        return Value(command == "read_file" ? support::base64_encode(*data) : std::move(*data));
    }
    if (command == "read_text_file_lines") {
        auto fd = open_scoped(*p, O_RDONLY | O_NONBLOCK);
        if (!fd) return err(fd.error());
        struct stat sb {};
        if (::fstat(fd->get(), &sb) != 0 || !S_ISREG(sb.st_mode)) return err(not_regular(*p));
        auto reader = std::make_shared<LineReader>();
        reader->fd = std::move(*fd);
        auto rid = keep_for_document(call, st, st.readers, std::move(reader));
        if (!rid) return err(rid.error());
        return Value(*rid);
    }
    if (command == "mkdir") {
        if (auto s = make_dir(*p, options.recursive.value_or(false), options.mode); !s) return err(s.error());
        return Value(nullptr);
    }
    if (command == "write_file" || command == "write") {
        std::string data;
        if (command == "write_file") {
            auto bytes = byte_array(args.contains("data") ? args["data"] : Value(), "data");
            if (!bytes) return err(bytes.error());
            data = std::move(*bytes);
        } else {
            auto text = required_string(args, call.name, "data");
            if (!text) return err(text.error());
            data = std::move(*text);
        }
        if (auto s = write_data(*p, write_options(options), data); !s) return err(s.error());
        return Value(nullptr);
    }
    if (command == "open") {
        // Opens (creating or truncating as asked) and tells what is there; no
        // handle is kept, since no command of the plug-in's grants uses one.
        auto flag = [](const std::optional<bool>& f) { return f.value_or(false); };
        const FileOptions& o = options;
        const bool writing = flag(o.write) || flag(o.append) || flag(o.truncate) || flag(o.create) || flag(o.create_new);
        int flags = writing ? (flag(o.read) ? O_RDWR : O_WRONLY) : O_RDONLY;
        if (writing) {
            if (flag(o.append)) flags |= O_APPEND;
            if (flag(o.truncate)) flags |= O_TRUNC;
            if (flag(o.create) || flag(o.create_new)) flags |= O_CREAT;
            if (flag(o.create_new)) flags |= O_EXCL;
        }
        // A write goes to a regular file only, as write and write_file refuse the rest.
        auto fd = writing ? open_regular_for_writing(*p, flags, o.mode) : open_scoped(*p, flags | O_NONBLOCK, o.mode);
        if (!fd) return err(fd.error());
        struct stat sb {};
        if (::fstat(fd->get(), &sb) != 0) return err(open_failure(*p, errno));
        return Value{{"isFile", S_ISREG(sb.st_mode)},
                     {"isDirectory", S_ISDIR(sb.st_mode)},
                     {"size", static_cast<std::uint64_t>(sb.st_size)}};
    }
    return err(command_not_found(call.name));
}

}  // namespace

Plugin fs() {
    Plugin p;
    p.name = "fs";
    p.init = [](const ShellHandle& h, const Value&) -> Status {
        h.manage<FsState>(FsState{});
        return {};
    };
    p.command = [](const ShellHandle& h, const std::string& command, CommandCall& call) {
        static const char* const kCommands[] = {"exists",   "read_dir", "read_file", "read_text_file",
                                                "read_text_file_lines", "read_text_file_lines_next",
                                                "mkdir",    "write_file", "write",   "open",
                                                "watch",    "unwatch"};
        bool known = false;
        for (const char* c : kCommands) known = known || command == c;
        if (!known) return false;
        auto* st = h.state<FsState>();
        if (!st) {
            call.reply->reject("state not managed: the file-system plug-in is not registered");
            return true;
        }
        FsState state = *st;
        auto reply = call.reply;
        // The arguments and the names the work needs, copied for the task.
        CommandCall copy{call.window_label, call.origin, call.name, call.payload, nullptr, call.core, call.access,
                         call.document};
        rt::spawn_task([h, state, command, copy = std::move(copy), reply]() {
            auto r = run_command(h, state, command, copy, json_args(copy));
            if (!r) {
                HLOG(Debug, kModule, "[fs] {} failed: {}", copy.name, r.error());
                return reply->reject(r.error());
            }
            reply->resolve(std::move(*r));
        });
        return true;
    };
    return p;
}

}  // namespace kelo::host::plugins
