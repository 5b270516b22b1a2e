// Content digests of file bodies, in hex, for services that compare or verify them.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace korimbel::digest {

enum class Algorithm { sha1, sha256 };

// The digest of `bytes` as lower-case hex.
std::string hex(Algorithm algorithm, std::span<const std::uint8_t> bytes);

// The digest of the file at `path` as lower-case hex, read in pieces so that a large file is
// never held whole. Throws std::runtime_error naming the file when it cannot be read.
std::string file_hex(Algorithm algorithm, const std::string& path);

}  // namespace korimbel::digest
