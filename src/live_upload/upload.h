// The material upload: one multipart POST with the file streamed from disk.
#pragma once

#include <cstddef>
#include <string>

#include "live_upload/progress_body.h"
#include "live_upload/upload_reply.h"
#include "support/result.h"

namespace kelo::live_upload {

struct UploadRequest {
    std::string path;
    std::string url;
    std::string grant;
    std::string name;
    std::string session_id;
};

struct UploadLimits {
    long connect_timeout_ms = 15000;
    long total_timeout_ms = 300000;
    // A reply is a small JSON record; one longer than this is no reply of the
    // service's and fails the upload.
    std::size_t max_reply_bytes = 1048576;
};

// Whether the grant may be sent to this URL: HTTPS anywhere, plain HTTP only
// to a loopback address. The refusal says why; nothing is sent.
Status check_grant_url(const std::string& url);

Result<UploadResult> upload_material(const EmitProgress& emit, const UploadRequest& request,
                                     const UploadLimits& limits = {});

}  // namespace kelo::live_upload
