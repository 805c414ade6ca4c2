/*
 * Reads an open file front to back as an upload body whose length was fixed beforehand. Each
 * next() makes one read into a shared buffer and adds it to sent_; report() runs when sent_ is far
 * enough ahead of reported_. After the last data piece one more next() is needed: it checks that
 * the file ends there and sends the final event.
 */
#include "live_upload/progress_body.h"

#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "support/log.h"

namespace kelo::live_upload {

Value UploadProgress::to_json() const {
    Value v = Value::object();
    v["session_id"] = session_id;
    v["path"] = path;
    v["sent"] = sent;
    v["total"] = total;
    return v;
}

ProgressBody::ProgressBody(EmitProgress emit, std::string session_id, std::string path, file_ops::UniqueFd file,
                           std::uint64_t total)
    : emit_(std::move(emit)),
      session_id_(std::move(session_id)),
      path_(std::move(path)),
      file_(std::move(file)),
      total_(total),
      buffer_(new char[kChunkSize]) {}

void ProgressBody::report() {
    // Moved before the event goes out, so a failed event is not tried again.
    reported_ = sent_;
    const Value payload = UploadProgress{session_id_, path_, sent_, total_}.to_json();
    if (auto st = emit_(payload); !st) KLOG(Warn, "live_upload", "[live-upload] progress emit failed: {}", st.error());
}

ProgressBody::Piece ProgressBody::fail(std::string text) {
    // An empty file_ makes later next() calls return a default Piece, which is End.
    file_ = file_ops::UniqueFd();
    Piece p;
    p.kind = Piece::Kind::Error;
    p.error = std::move(text);
    return p;
}

ProgressBody::Piece ProgressBody::next() {
    if (!file_) return Piece{};
    // Short reads share the buffer: after 1000 bytes the next read may take 64536. Starting over
    // overwrites earlier pieces.
    if (used_ == kChunkSize) used_ = 0;
    // Never more than the announced length; once it is read, one more read
    // must find the end of the file.
    const std::uint64_t left = total_ - sent_;
    char probe;
    char* into = left == 0 ? &probe : buffer_.get() + used_;
    const std::size_t want = left == 0 ? 1 : static_cast<std::size_t>(std::min<std::uint64_t>(kChunkSize - used_, left));
    ssize_t n;
    do {
        n = ::read(file_.get(), into, want);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return fail(file_ops::os_error(errno));
    if (left == 0) {
        if (n > 0)
            return fail(fmt::format("the file grew while it was sent: more than the {} bytes announced", total_));
        // With full reads, a 262144-byte file was already reported in full, while one of 300000
        // bytes gets its last event here.
        if (sent_ != reported_) report();
        file_ = file_ops::UniqueFd();
        return Piece{};
    }
    if (n == 0) return fail(fmt::format("the file shrank while it was sent: {} of {} bytes", sent_, total_));
    sent_ += static_cast<std::uint64_t>(n);
    if (sent_ - reported_ >= kReportEvery) report();
    Piece p;
    p.kind = Piece::Kind::Data;
    p.data = std::string_view(buffer_.get() + used_, static_cast<std::size_t>(n));
    used_ += static_cast<std::size_t>(n);
    return p;
}

}  // namespace kelo::live_upload
