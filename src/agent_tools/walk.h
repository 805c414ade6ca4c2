// The directory walker of the search commands: depth-first over a folder
// tree, the starting path itself first (depth 0), then each folder's entries
// in the order the system lists them, a folder's own entry before its
// contents. Symbolic links below the start are reported but not followed; a
// start that is a link to a folder is entered. Nothing is sorted.
//
// Errors (a start that does not exist, a folder that cannot be opened or
// read, an entry that cannot be examined) are reported as steps of their own
// and the walk goes on after them.
#pragma once

#include <dirent.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace kelo::agent::walk {

enum class Kind : std::uint8_t { File, Dir, Symlink, Other };

struct Options {
    // Entries deeper than this are not produced; a folder at this depth is
    // reported but not entered.
    std::size_t max_depth = std::numeric_limits<std::size_t>::max();
};

class Walker {
public:
    enum class Step { Entry, Error, End };

    explicit Walker(std::string root, Options options = {});
    ~Walker();
    Walker(const Walker&) = delete;
    Walker& operator=(const Walker&) = delete;

    Step next();

    // The current entry, valid until the next call of next().
    // The start joined with the names below it by the platform's separator.
    const std::string& path() const { return path_; }
    // The last component; for the start, the whole path when it has none
    // (a root, or a path that ends in a "." or ".." step).
    std::string_view name() const { return name_; }
    std::size_t depth() const { return depth_; }
    // The entry's own kind (for the start: of what it names, links followed).
    Kind kind() const { return kind_; }
    // Opens the current entry (for example O_RDONLY | O_CLOEXEC), relative to
    // its folder's open descriptor where there is one. -1 with errno set on failure.
    int open_entry(int flags) const;

    // After Step::Error: the path concerned and the system's error text.
    const std::string& error() const { return error_; }

private:
    struct Frame {
        DIR* dir = nullptr;                  // open folder, or null when buffered
        std::vector<std::string> names;      // buffered entries (deep walks)
        std::vector<unsigned char> types;
        std::size_t index = 0;
        std::size_t path_len = 0;            // length of the folder's path in path_
        std::size_t depth = 0;               // the folder's own depth
    };

    Step descend();
    Step fail(int code);

    std::string root_;
    Options options_;
    std::vector<Frame> stack_;
    std::string path_;
    std::string_view name_;
    std::size_t name_offset_ = 0;
    std::size_t depth_ = 0;
    Kind kind_ = Kind::Other;
    bool started_ = false;
    bool pending_descend_ = false;
    int entry_dir_fd_ = -1;  // the current entry's folder, or AT_FDCWD
    std::string error_;
};

}  // namespace kelo::agent::walk
