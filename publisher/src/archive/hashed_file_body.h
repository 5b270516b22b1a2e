// A file sent as a request body straight from the disk, checked while it goes against the
// fingerprint taken with its digest: a file that changed after its digest was declared is never
// sent whole under that digest.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>

#include "archive/file_fingerprint.h"
#include "archive/site_files.h"

namespace korimbel {

// The bytes sent differ from the digest or size declared for them.
class FileChangedError : public std::runtime_error {
  using std::runtime_error::runtime_error;
};

class HashedFileBody {
 public:
  // `name` is how errors call the file; `expected` the fingerprint of the bytes hashed.
  HashedFileBody(std::string path, std::string name, FileFingerprint expected);

  // The body source of an http::Request (see http::BodySource): reads at `offset`, the file
  // opened on the first byte wanted, so that only running uploads hold a file. Throws
  // FileChangedError before the last byte goes when what was read differs from what was
  // declared; a new attempt (offset 0) starts the check again.
  std::size_t read(std::uint64_t offset, std::span<std::uint8_t> out);

  std::uint64_t size() const { return size_; }
  bool changed() const { return changed_; }

 private:
  // Takes the bytes read into the check; false when they already differ.
  bool check(std::span<const std::uint8_t> bytes);

  std::string path_;
  std::string name_;
  std::uint64_t size_;
  FileFingerprint expected_;
  FileFingerprint sent_;
  std::uint64_t hashed_ = 0;  // bytes from the start checked so far
  std::optional<base::UniqueFd> fd_;
  bool changed_ = false;
};

}  // namespace korimbel
