// The hidden names of unfinished writes. A write puts its new file in place
// by linking it under a hidden name of this program's own (".kelo-", 16 hex
// digits, ".tmp") and renaming that over the old name: a process killed
// between the link and the rename leaves the hidden name behind. Each such
// name is noted before it is linked, in a private folder of the program's
// own, and the note goes once the name is gone; the next start removes what
// the notes of ended processes still find.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>
#include "support/scoped_hook.h"

namespace kelo::file_ops {

// A new hidden name, and whether a name is one.
std::string hidden_name();
bool is_hidden_name(std::string_view name);

// The folder this process keeps its notes in (made 0700 when the first note
// is kept; its parent must exist). Until it is given, no note is kept; nor
// where a link or anything but a folder has its name.
void keep_write_notes_in(std::string folder);

// How long the end of a process waits for the removal that
// begin_removing_unfinished_writes started, at most (so that a short run
// removes what it can too).
inline constexpr std::chrono::milliseconds kUnfinishedWritesExitWait{2000};

// Removes what the writes of ended processes left: each hidden name that a
// note finds still there as the very file its write linked (same device and
// inode, a regular file), then the note. The notes of a live process are
// locked and passed over. Only the notes folder itself is taken, opened
// without following a link: a link or anything but a folder in its place
// gets one Warn record and nothing in it or behind it is touched. In the
// folder only names of a note's own shape are looked at; everything else
// stays.
//
// The notes are read at once, but the folders they name are looked at in
// child processes (the notes of one folder together, a few children at
// most), so that a folder that does not answer (a stalled mount, which may
// hold a thread even past its process's end) keeps nobody waiting: neither
// the start nor the program's end, nor the other folders; its note stays,
// locked by the child, for a later start. Each path removed gets an Info
// record, from a thread that reads what the child tells.
void begin_removing_unfinished_writes();
// Waits until what begin_removing_unfinished_writes started has ended, or
// `bound` has passed; true when it has ended (or none was started).
bool wait_for_unfinished_writes(std::chrono::milliseconds bound);
// The same removal, done before it answers (a test's): the paths removed.
std::vector<std::string> remove_unfinished_writes();

// A test's way in to the moment a note's folder is looked at: while the
// object lives, `hook` runs with the folder's path first (a test that holds
// it there, as a mount that does not answer would).
using ScopedNotedFolderHook = support::ScopedHook<struct NotedFolderMoment, const std::string&>;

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
    int notes_ = -1;    // the notes folder
    std::string leaf_;  // the note's name there
};

}  // namespace kelo::file_ops
