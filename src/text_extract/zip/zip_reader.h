// A ZIP archive reader over bytes held in memory: central directory, ZIP64,
// stored and deflated entries, reads capped while inflating.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "support/result.h"

namespace kelo::text::zip {

struct ZipEntry {
    std::string name;
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
    std::uint32_t crc32 = 0;
    std::uint64_t compressed_size = 0;
    std::uint64_t uncompressed_size = 0;
    std::uint64_t header_offset = 0;
    bool has_aes = false;
    std::uint16_t aes_method = 0;  // the real method of an AES entry
};

// A byte buffer that grows in place (realloc), so large parts are neither
// copied nor touched twice while they are inflated.
class ByteBuffer {
public:
    ByteBuffer() = default;
    ByteBuffer(const ByteBuffer&) = delete;
    ByteBuffer& operator=(const ByteBuffer&) = delete;
    ByteBuffer(ByteBuffer&& o) noexcept : data_(o.data_), size_(o.size_), capacity_(o.capacity_) {
        o.data_ = nullptr;
        o.size_ = o.capacity_ = 0;
    }
    ByteBuffer& operator=(ByteBuffer&& o) noexcept {
        if (this != &o) {
            release();
            data_ = o.data_;
            size_ = o.size_;
            capacity_ = o.capacity_;
            o.data_ = nullptr;
            o.size_ = o.capacity_ = 0;
        }
        return *this;
    }
    ~ByteBuffer() { release(); }
    std::string_view view() const { return {data_, size_}; }
    std::size_t size() const { return size_; }
    void clear() { size_ = 0; }
    // Room for at least `more` further bytes; returns where they go.
    char* grow(std::size_t more);
    void commit(std::size_t n) { size_ += n; }
    void append(const char* p, std::size_t n);

private:
    void release();
    char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

// Why an entry could not be opened.
enum class OpenFault { None, NotFound, Other };

class ZipArchive {
public:
    // The error text is the reader's description of the failure, such as
    // "invalid Zip archive: Could not find EOCD".
    static Result<ZipArchive> open(std::string_view bytes);

    // One entry per distinct exact name, in central-directory order.
    const std::vector<ZipEntry>& entries() const { return entries_; }
    const ZipEntry* find(std::string_view exact_name) const;

    // Reads the decompressed bytes of the named entry into out, stopping once
    // more than `cap` bytes have been produced (so at most cap + 1 are kept).
    // On failure *fault tells whether the entry was missing, could not be
    // opened (the text is the reader's description) or failed while being
    // read (fault None, the text is the read error).
    Status read(std::string_view exact_name, std::uint64_t cap, ByteBuffer& out, OpenFault* fault) const;

private:
    std::string_view bytes_;
    std::vector<ZipEntry> entries_;
    std::unordered_map<std::string, std::size_t> by_name_;
};

std::uint32_t crc32_of(std::string_view data);

}  // namespace kelo::text::zip
