/*
 * Cuts a byte stream into 1 MiB chunks with one Adler-32 sum each, so that two reads of a file can
 * be compared chunk by chunk. digest_file feeds every piece it reads to both the hasher and the
 * fingerprint, so the two describe the same bytes. Once the file ends, it calls finish() before
 * taking the result.
 */
#include "archive/file_fingerprint.h"

#include <libdeflate.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "archive/site_files.h"
#include "korimbel/base/system_call.h"

namespace korimbel {

void FileFingerprint::add(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    // A piece may straddle a chunk boundary: with 1,000,000 bytes in the chunk, a piece of 65,536
    // gives 48,576 to complete it and 16,960 to the next. So the sums do not depend on how the
    // reads were cut.
    const std::size_t take = std::min(bytes.size(), kChunk - in_chunk_);
    sum_ = libdeflate_adler32(sum_, bytes.data(), take);
    in_chunk_ += take;
    size_ += take;
    bytes = bytes.subspan(take);
    if (in_chunk_ == kChunk) {
      chunks_.push_back(sum_);
      sum_ = 1;
      in_chunk_ = 0;
    }
  }
}

void FileFingerprint::finish() {
  // 2.5 MiB end with three sums, 2 MiB with two, since a full chunk was recorded in add(), and an
  // empty file with none.
  if (in_chunk_ > 0) chunks_.push_back(sum_);
  sum_ = 1;
  in_chunk_ = 0;
}

FileFingerprint FileFingerprint::restored(std::uint64_t size, std::vector<std::uint32_t> chunks) {
  FileFingerprint out;
  out.size_ = size;
  out.chunks_ = std::move(chunks);
  return out;
}

FileDigest digest_file(digest::Algorithm algorithm, const std::string& path,
                       const std::atomic<bool>* stop) {
  return digest_file(algorithm, open_for_reading(path), path, stop);
}

FileDigest digest_file(digest::Algorithm algorithm, const base::RegularFile& file,
                       const std::string& path, const std::atomic<bool>* stop) {
  digest::Hasher hasher(algorithm);
  FileDigest out;
  // Small enough to stay in the processor's cache between the digest and the checksum.
  std::vector<std::uint8_t> buffer(std::size_t{64} << 10);
  while (true) {
    // Looked at between pieces: a large file must not hold a stopped run.
    if (stop && stop->load(std::memory_order_relaxed))
      throw HashingStopped("Hashing stopped: the publish was cancelled");
    const ssize_t got = base::retry_on_interrupt(
        [&] { return ::read(file.fd.get(), buffer.data(), buffer.size()); });
    if (got < 0) throw std::runtime_error("Cannot read " + path + ": " + std::strerror(errno));
    if (got == 0) break;
    const std::span<const std::uint8_t> bytes(buffer.data(), static_cast<std::size_t>(got));
    hasher.add(bytes.data(), bytes.size());
    out.fingerprint.add(bytes);
  }
  out.fingerprint.finish();
  out.hex = hasher.hex();
  return out;
}

}  // namespace korimbel
