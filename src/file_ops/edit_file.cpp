// edit_file: exact text replacement in a UTF-8 file.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "agent_tools/agent_commands.h"
#include "file_ops/edit_text.h"
#include "file_ops/file_frame.h"
#include "support/memory_hint.h"
#include "support/utf8.h"

namespace kelo::file_ops {

namespace {

constexpr const char* kNotUtf8 =
    "Edit only supports UTF-8 text files; this file uses another encoding (or is not a text file). Use Write to "
    "save a UTF-8 version instead.";
constexpr const char* kNotFound = "old_string not found in file";

std::string too_large(std::uint64_t size) {
    return fmt::format("File is too large to edit ({} MB). Change it with local commands via Bash instead.",
                       size >> 20);
}

// Edits of one file run one after the other: otherwise two edits could both
// read the old text and the second write would drop the first edit.
class PathLocks {
    struct Entry {
        std::mutex lock;
        int users = 0;
    };

public:
    // Holds the lock of one key for its lifetime.
    class Held {
    public:
        Held(PathLocks& owner, std::string key) : owner_(owner), key_(std::move(key)) {
            {
                std::lock_guard<std::mutex> table(owner_.mu_);
                entry_ = &owner_.entries_[key_];
                ++entry_->users;
            }
            entry_->lock.lock();
        }
        ~Held() {
            entry_->lock.unlock();
            std::lock_guard<std::mutex> table(owner_.mu_);
            if (--entry_->users == 0) owner_.entries_.erase(key_);
        }
        Held(const Held&) = delete;
        Held& operator=(const Held&) = delete;

    private:
        PathLocks& owner_;
        std::string key_;
        Entry* entry_ = nullptr;
    };

private:
    std::mutex mu_;
    std::map<std::string, Entry> entries_;  // nodes stay where they are while in use
};

PathLocks& path_locks() {
    static PathLocks* locks = new PathLocks;
    return *locks;
}

// One name per file for the lock: the canonical path where the file exists.
std::string lock_key(const std::string& path) {
    char buf[PATH_MAX];
    if (::realpath(path.c_str(), buf) != nullptr) return buf;
    return path;
}

}  // namespace

Result<std::string> edit_job(const std::string& path, const std::string& old_string, const std::string& new_string,
                             bool all) {
    if (auto st = check_path(path); !st) return std::move(st).take_error();
    PathLocks::Held held(path_locks(), lock_key(path));
    // The path's links are followed here, once: the file read is the file
    // written, whatever the path names by the time of the write.
    auto name = resolve_name(path);
    if (!name) return std::move(name).take_error();
    RegularOpen opened = open_regular_at(name->dir(), name->leaf.c_str(), O_NOFOLLOW);
    if (opened.os_error == ELOOP) return err(kEditedFileReplaced);  // a link put there since
    if (opened.os_error != 0) return err(os_error(opened.os_error));
    if (opened.not_regular) return err(kNotRegular);
    struct stat read_from {};
    if (::fstat(opened.fd.get(), &read_from) != 0) return err(os_error(errno));
    auto text = read_told_size(opened.fd.get(), read_from, kMaxUntoldBytes);
    if (!text) return std::move(text).take_error();
    // A regular file is edited whatever its size says; one that gives much
    // more than it told (a kernel file that tells 0, one that keeps growing)
    // is not.
    if (ran_past_told(*text, read_from)) return err(too_large(text->size()));
    if (!utf8::is_valid(*text)) return err(kNotUtf8);
    auto replaced = replace_text(*text, old_string, new_string, all);
    if (!replaced) return err(kNotFound);
    text->clear();
    text->shrink_to_fit();
    if (auto st = write_read_file(*name, opened.fd.get(), read_from, *replaced); !st) return std::move(st).take_error();
    return std::string("OK");
}

std::optional<std::string> replace_text(std::string_view text, std::string_view old_string,
                                        std::string_view new_string, bool all) {
    std::string out;
    if (old_string.empty()) {
        if (!all) {
            out.reserve(new_string.size() + text.size());
            out.append(new_string);
            out.append(text);
            return out;
        }
        out.reserve(text.size() + new_string.size() * (text.size() + 1));
        std::size_t i = 0;
        while (i < text.size()) {
            std::size_t len = 0;
            utf8::decode_one(text.substr(i), &len);
            if (len == 0) len = 1;
            out.append(new_string);
            out.append(text.substr(i, len));
            i += len;
        }
        out.append(new_string);
        return out;
    }
    std::size_t at = text.find(old_string);
    if (at == std::string_view::npos) return std::nullopt;
    out.reserve(text.size() + (new_string.size() > old_string.size() ? new_string.size() - old_string.size() : 0));
    support::prefer_huge_pages(out.data(), out.capacity());
    std::size_t from = 0;
    do {
        out.append(text.substr(from, at - from));
        out.append(new_string);
        from = at + old_string.size();
        at = all ? text.find(old_string, from) : std::string_view::npos;
    } while (at != std::string_view::npos);
    out.append(text.substr(from));
    return out;
}

}  // namespace kelo::file_ops

namespace kelo::agent {

Result<Value> edit_file(const std::string& path, std::string old_string, std::string new_string,
                        std::optional<bool> replace_all) {
    auto done = file_ops::file_job<std::string>([path, old_string = std::move(old_string),
                                                 new_string = std::move(new_string), all = replace_all.value_or(false)] {
        return file_ops::edit_job(path, old_string, new_string, all);
    });
    return text_answer(std::move(done));
}

}  // namespace kelo::agent
