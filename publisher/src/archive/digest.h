// Content digests of file bodies, in hex, for services that compare or verify them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace korimbel::digest {

enum class Algorithm { sha1, sha256 };

// One digest computed over bytes fed in pieces.
class Hasher {
 public:
  explicit Hasher(Algorithm algorithm);
  ~Hasher();
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;

  void add(const void* data, std::size_t size);
  // The digest of what was added, as lower-case hex; the hasher starts afresh after it.
  std::string hex();
  // Drops what was added.
  void restart();

 private:
  struct Context;
  Algorithm algorithm_;
  std::unique_ptr<Context> context_;
};

// The digest of `bytes` as lower-case hex.
std::string hex(Algorithm algorithm, std::span<const std::uint8_t> bytes);

}  // namespace korimbel::digest
