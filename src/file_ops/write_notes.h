// The hidden names of unfinished writes. A write puts its new file in place
// by linking it under a hidden name of this program's own (".kelo-", 16 hex
// digits, ".tmp") and renaming that over the old name: a process killed
// between the link and the rename leaves the hidden name behind. Each such
// name is noted before it is linked, in a private folder of the program's
// own, and the note goes once the name is gone; the next start removes what
// the notes of ended processes still find.
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>
#include <vector>

namespace kelo::file_ops {

// A new hidden name, and whether a name is one.
std::string hidden_name();
bool is_hidden_name(std::string_view name);

// The folder this process keeps its notes in (made 0700 when the first note
// is kept; its parent must exist). Until it is given, no note is kept.
void keep_write_notes_in(std::string folder);

// Removes what the writes of ended processes left: each hidden name that a
// note finds still there as the very file its write linked (same device and
// inode, a regular file), then the note. The notes of a live process are
// locked and passed over. Answers the paths removed.
std::vector<std::string> remove_unfinished_writes();

// The note of one hidden name in the folder `dir`, kept (and locked) from
// before the name is linked until it is gone; `file` is the status of the
// file that the name will be linked to. Where no folder is given or the note
// cannot be written, there is none, and the write goes on without it.
class WriteNote {
public:
    WriteNote(int dir, const std::string& name, const struct stat& file);
    ~WriteNote();
    WriteNote(const WriteNote&) = delete;
    WriteNote& operator=(const WriteNote&) = delete;

private:
    int fd_ = -1;
    std::string path_;  // the note's own path
};

}  // namespace kelo::file_ops
