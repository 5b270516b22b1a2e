// A cheap record of a file's bytes, taken in the pass that computes its digest: an Adler-32
// checksum of each MiB. Checking the bytes of a later read against it costs a few per cent of
// hashing them again (it runs at memory speed), and an edit that keeps the size still shows in
// the chunk it touched. It guards against a file edited while it is sent, not against tampering:
// the service checks the bytes it stores against the declared digest.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "archive/digest.h"
#include "korimbel/base/files.h"

namespace korimbel {

class FileFingerprint {
 public:
  static constexpr std::size_t kChunk = std::size_t{1} << 20;

  // Adds the next bytes of the file; a checksum is recorded for each chunk they
  // complete.
  void add(std::span<const std::uint8_t> bytes);
  // Records the checksum of the last, partial chunk. Nothing may be added after it.
  void finish();

  // The fingerprint of `size` bytes whose chunks gave `chunks`, as kept between runs.
  static FileFingerprint restored(std::uint64_t size, std::vector<std::uint32_t> chunks);

  std::uint64_t size() const { return size_; }
  // The checksum of every chunk completed so far, in file order.
  const std::vector<std::uint32_t>& chunks() const { return chunks_; }

 private:
  std::vector<std::uint32_t> chunks_;
  std::uint32_t sum_ = 1;     // of the chunk being filled (Adler-32 starts at 1)
  std::size_t in_chunk_ = 0;  // its bytes so far
  std::uint64_t size_ = 0;
};

// A file's digest and fingerprint, from one read of it.
struct FileDigest {
  std::string hex;  // lower-case
  FileFingerprint fingerprint;
};

// The host's stop request ended the reading of a file before its end.
class HashingStopped : public std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Reads the file at `path` once, in pieces, so that a large file is never held whole. Throws
// std::runtime_error naming the file when it cannot be read, HashingStopped once `stop` is set.
FileDigest digest_file(digest::Algorithm algorithm, const std::string& path,
                       const std::atomic<bool>* stop = nullptr);
// The same from a file already open; `path` names it in an error.
FileDigest digest_file(digest::Algorithm algorithm, const base::RegularFile& file,
                       const std::string& path, const std::atomic<bool>* stop = nullptr);

}  // namespace korimbel
