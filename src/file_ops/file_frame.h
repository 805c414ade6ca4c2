// The frame every file-taking command shares: path checks, opening a regular
// file without blocking, operating-system error texts and blocking file jobs.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "runtime/runtime.h"
#include "support/json.h"
#include "support/result.h"
#include "support/scoped_hook.h"

namespace kelo::file_ops {

// A run-time file function whose job did not complete.
inline constexpr const char* kJobFailed = "background task failed";
inline constexpr const char* kNulInPath = "file name contained an unexpected NUL byte";
inline constexpr const char* kNotRegular = "not a regular file: devices, pipes and sockets cannot be read as text";
// The same refusal for the commands that read a file's bytes rather than its text.
inline constexpr const char* kNotRegularBytes =
    "not a regular file: only a regular file's bytes are read; devices, pipes and sockets are not";
// A read of a file whose content is not there yet (a kernel file like
// /proc/kmsg): the read would wait, perhaps for ever, so it fails at once.
inline constexpr const char* kReadWouldWait =
    "the file has no content to read now: reading it would wait for data that may never come";
// A write of a regular file only (write_regular_file) that found something else.
inline constexpr const char* kNotRegularTarget =
    "not a regular file: a device, a pipe, a socket or a folder at its name is left as it is";
// An edit or write whose file was swapped for another (or for a link) under it.
inline constexpr const char* kEditedFileReplaced =
    "the file was replaced while it was being edited: its path no longer names the file that was read, so nothing "
    "was written";
inline constexpr const char* kWrittenFileReplaced =
    "the file was replaced by a symbolic link while it was being written, so nothing was written";
// A write that gave up because each time it opened the file, the path was
// given to another file before the bytes were in.
inline constexpr const char* kWrittenFileKeptReplaced =
    "the file was replaced while it was being written: each time it was opened, its path was given to another "
    "file before the write was done, so nothing was written";

// The system's message for an errno value followed by " (os error N)".
std::string os_error(int code);

// Refuses a path with an embedded NUL (a JSON "\u0000" must never cut a path
// short and name another file). Every command that takes a path calls it first.
Status check_path(std::string_view path);

// An open descriptor, closed when it goes.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd();
    int get() const { return fd_; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// The outcome of opening a regular file, for callers that word the failure
// themselves: a descriptor, or the system's error code, or not_regular. The
// status is the descriptor's, where it could be taken (also for a file that
// is not regular, whose kind it tells).
struct RegularOpen {
    UniqueFd fd;
    int os_error = 0;
    bool not_regular = false;
    struct stat st {};
};
RegularOpen open_regular(const std::string& path);
// The same for a name inside an open folder; extra_flags adds to the open's
// flags (O_NOFOLLOW, say).
RegularOpen open_regular_at(int folder, const char* name, int extra_flags = 0);

// Opens a path for reading without blocking on a FIFO or device, then accepts
// only a regular file: a folder fails with the system's EISDIR text, anything
// else with `not_regular`. The descriptor stays non-blocking, so that a read
// of a file with nothing to give fails with kReadWouldWait instead of waiting.
Result<UniqueFd> open_regular_file(const std::string& path, const char* not_regular = kNotRegular);

// An open file's bytes from where it stands to its end, or past `cap` a little
// more than cap of them: more than cap bytes in the answer means the file is
// larger than the caller takes, whatever its size said. The buffer is sized
// once from the file's length.
// A read that would wait fails with kReadWouldWait.
Result<std::string> read_bounded(int fd, std::uint64_t cap);

// A regular file's bytes to the end, however many its status `st` tells. Only
// what it gives beyond that size (a kernel file that tells 0, a file that
// grows while it is read) is bounded: past `extra` such bytes the read stops,
// and an answer longer than st.st_size + extra means the file never ended
// where it said. Fails as read_bounded does.
Result<std::string> read_told_size(int fd, const struct stat& st, std::uint64_t extra);

// What the whole-file reads (edit, base64, an arguments file) take beyond the
// size a file tells.
inline constexpr std::uint64_t kMaxUntoldBytes = 104857600;

// Whether bytes that read_told_size gave for a file of status st ran more
// than `extra` past the size it told: the file never ended where it said.
inline bool ran_past_told(const std::string& bytes, const struct stat& st, std::uint64_t extra = kMaxUntoldBytes) {
    const auto told = static_cast<std::uint64_t>(st.st_size);
    return bytes.size() > told && bytes.size() - told > extra;
}

// open_regular_file, then read_bounded.
Result<std::string> read_regular_file(const std::string& path, std::uint64_t cap,
                                      const char* not_regular = kNotRegular);

// Gives the unnamed (O_TMPFILE) file `fd` the name `leaf` in the folder `dir`;
// 0, or -1 with errno.
int link_unnamed(int fd, int dir, const char* leaf);

// The file a path names for writing: the path's symbolic links followed once,
// the folder it ends in held open, and the file's name in that folder. What is
// done through it never follows a link again, so a link that appears later
// leads nowhere.
struct ResolvedName {
    UniqueFd folder;   // none: the name is used as it stands (a path without a file name)
    std::string leaf;  // the name in that folder
    int dir() const;   // the folder for the *at calls
};
Result<ResolvedName> resolve_name(const std::string& path);

// Runs a file job on the blocking pool; a job that does not complete fails
// with kJobFailed.
template <class T>
Result<T> file_job(std::function<Result<T>()> job) {
    auto joined = rt::run_blocking(std::move(job));
    if (joined.error) return err(kJobFailed);
    return std::move(*joined.value);
}

// Creates a folder and every missing ancestor, each step of it made in turn,
// a "." step too ("a/./b" makes "a", then "a/b"). An empty folder, one that
// is only a prefix and root, and one that exists (or appears meanwhile)
// succeed. A folder that cannot be made fails with the text of the mkdir
// that refused it.
Status create_folders(std::string_view folder);

// Replaces a file's whole content with bytes. A symbolic link is followed to
// the file it names, once (resolve_name). The file is opened for writing
// first, so that what such an open refuses (a read-only file, another user's
// file) fails with the system's text and changes nothing. The bytes then go
// to a new file in the same folder, unnamed until complete, that takes the
// old one's place, so a failure leaves the old content whole; but only where
// the new file can be all the old one was besides its content (one name, its
// owner, group, mode, ACL, extended attributes and attribute flags) and the
// name can be replaced, and never in an append-only or immutable folder,
// where the hidden name it is linked under first would stay for good. Like
// any written file, the new one lacks what a write takes off the old (a file
// capability; set-user-id and set-group-id as the kernel clears them for
// this process). Otherwise the file is written in place, its new length
// reserved first, so that a full disk fails before the old content is
// touched. A file that loses its name meanwhile (another file renamed over
// it, say) is not written: what the name leads to by then is, as by a write
// a moment later; after a few such tries the write gives up with
// kWrittenFileKeptReplaced. A device or a pipe takes the bytes as they
// come, without waiting: a FIFO without a reader fails with the system's
// text. A missing file is created.
Status write_whole_file(const std::string& path, std::string_view bytes);
// Replaces a file's whole content with bytes in a new file readable by the
// user alone (0600), synced and renamed over the old one, so a crash leaves
// either the old content or the new, never a part. For the program's own
// files in its private folders: a link at the name is not followed, the new
// file takes its place (what it led to is left as it was); links in the
// folder's path are followed, once. Never written in place:
// in an append-only or immutable folder it fails with the system's EPERM
// text and leaves no new name there.
Status replace_private_file(const std::string& path, std::string_view bytes);

// write_whole_file for a file that is read as a file (a desktop's entry,
// say): only a regular file at the name, or one a link there leads to, is
// written, and a missing one is made. What is there and is no regular file
// is told by its open (a folder's, a pipe's without a reader) or by the
// status of the descriptor that its non-blocking open gave, never by its name
// first: nothing is written into it, the name stays as it is, and the write
// fails with kNotRegularTarget.
Status write_regular_file(const std::string& path, std::string_view bytes);

// write_whole_file for a name resolved before.
Status write_resolved(const ResolvedName& name, std::string_view bytes);

// write_whole_file for the regular file that `name` led to when it was opened
// for reading as read_fd (of status read_from): that file, opened again for
// writing through its descriptor, is the only one written. When the name
// leads elsewhere (or nowhere) by the time that file is written, in place or
// through a new one put in its place, nothing is written and the write fails
// with kEditedFileReplaced.
Status write_read_file(const ResolvedName& name, int read_fd, const struct stat& read_from, std::string_view bytes);
// write_read_file for a file that its owner means to change whatever its
// mode: a regular file of this user's own that its mode keeps from being
// opened for writing (0444, say) is replaced through a new file that is all
// it was but its content, that mode included; it is never made writable.
// Where it cannot be replaced so (a second hard link, a folder that takes no
// new file, ...), the write fails with the refused open's text.
Status write_read_file_as_owner(const ResolvedName& name, int read_fd, const struct stat& read_from,
                                std::string_view bytes);

// A test's way in to the moment a file is changed under a write: while the
// object lives, `hook` runs each time a write of an existing regular file has
// it open for writing (an edit, once it has read it), before anything of it
// is written.
using ScopedWriteHook = support::ScopedHook<struct WriteMoment>;

// The steps of a write through a new file, each reached just before it is
// done: its bytes written, synced, and (once linked under its hidden name)
// renamed over the old name.
enum class WriteStep { Write, Sync, Rename };

// A test's way in to each step of a write through a new file: while the
// object lives, `hook` runs as each step is reached (a test that kills the
// process there, say).
using ScopedWriteStepHook = support::ScopedHook<struct WriteStepMoment, WriteStep>;

}  // namespace kelo::file_ops

namespace kelo::agent {

// The blocking-job step of the agent tool commands: runs the job on the
// blocking pool and passes its text or error text on; a job that did not
// complete fails with the join-failure text ("task {} panicked ...").
Result<std::string> run_tool_job(std::function<Result<std::string>()> job);

// A job's text as the command's answer: a JSON string, or the error text.
Result<Value> text_answer(Result<std::string> text);

}  // namespace kelo::agent
