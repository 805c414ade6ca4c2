// The file part of an upload: the open file read in pieces of at most 64 KiB,
// each piece counted and reported to the web user interface with the event
// "live-upload-progress" every 256 KiB and at the end. The body sends exactly
// the length it announced: a file that shrinks or grows meanwhile ends it with
// an error instead of a body of another length.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "file_ops/file_frame.h"
#include "support/json.h"
#include "support/result.h"

namespace kelo::live_upload {

inline constexpr std::size_t kChunkSize = 65536;
inline constexpr std::uint64_t kReportEvery = 262144;
inline constexpr const char* kProgressEvent = "live-upload-progress";

struct UploadProgress {
    std::string session_id;
    std::string path;
    std::uint64_t sent = 0;
    std::uint64_t total = 0;
    Value to_json() const;
};

// Delivers one progress payload; a failure is only logged.
using EmitProgress = std::function<Status(const Value& payload)>;

class ProgressBody {
public:
    struct Piece {
        enum class Kind { Data, End, Error };
        Kind kind = Kind::End;
        std::string_view data;  // valid until the next call
        std::string error;
    };

    ProgressBody(EmitProgress emit, std::string session_id, std::string path, file_ops::UniqueFd file,
                 std::uint64_t total);

    // The next piece of the body: 1 to 64 KiB of data, the end, or the error
    // that ended it. After the end or an error, always the end.
    Piece next();

    std::uint64_t sent() const { return sent_; }

private:
    void report();
    Piece fail(std::string text);

    EmitProgress emit_;
    std::string session_id_;
    std::string path_;
    file_ops::UniqueFd file_;
    std::uint64_t total_;
    std::uint64_t sent_ = 0;
    std::uint64_t reported_ = 0;
    std::unique_ptr<char[]> buffer_;
    std::size_t used_ = 0;  // bytes of the buffer handed out already
};

}  // namespace kelo::live_upload
