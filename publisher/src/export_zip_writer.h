// MemoryZipWriter: builds a ZIP archive in a byte vector from whole files, each compressed in one
// call and stored as a Deflate member.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <span>
#include <string>
#include <vector>

struct libdeflate_compressor;

namespace korimbel {

class MemoryZipWriter {
 public:
  // `capacity` is reserved up front so that the archive is never moved while it grows; pass
  // capacity_bound() of the members to come.
  explicit MemoryZipWriter(std::size_t capacity);
  ~MemoryZipWriter();
  MemoryZipWriter(const MemoryZipWriter&) = delete;
  MemoryZipWriter& operator=(const MemoryZipWriter&) = delete;

  // Most bytes that one member of `name_size` and `content_size` bytes can take in the archive,
  // its central directory entry included.
  static std::size_t member_bound(std::size_t name_size, std::uint64_t content_size);
  // Bytes of the end records, to add once to the sum of member_bound().
  static constexpr std::size_t kEndBound = 22 + 56 + 20;

  // Adds one member. `mode` gives the unix permission bits and file type; times before 1980 are
  // stored as 1980-01-01. Throws std::runtime_error if the archive cannot take it.
  void add(const std::string& name, std::span<const std::uint8_t> content, std::time_t mtime,
           mode_t mode);

  // Writes the central directory and the end record and hands the bytes over.
  std::vector<std::uint8_t> finish();

  // The in-memory stream the archive library writes through; public for its C callbacks.
  struct Stream {
    std::vector<std::uint8_t> bytes;
    std::size_t pos = 0;
    bool failed = false;
  };

 private:
  struct ZipCloser {
    void operator()(void* zip) const;
  };
  struct CompressorFreer {
    void operator()(libdeflate_compressor* c) const;
  };

  Stream stream_;
  std::unique_ptr<void, ZipCloser> zip_;
  std::unique_ptr<libdeflate_compressor, CompressorFreer> compressor_;
  // Reused from member to member. Left uninitialised: only the bytes the compressor writes are
  // ever touched, so a file that compresses well costs its compressed size, not its bound.
  std::unique_ptr<std::uint8_t[]> compressed_;
  std::size_t compressed_capacity_ = 0;
  std::uint64_t members_ = 0;
};

}  // namespace korimbel
