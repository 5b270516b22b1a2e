#include "archive/digest.h"

#include <openssl/evp.h>

#include <memory>
#include <stdexcept>

namespace korimbel::digest {
namespace {

struct ContextFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// Fetched once for the process: EVP_sha1() and EVP_sha256() make each init fetch the
// implementation again from the provider store, under its lock, which every hashing thread
// shares. Never freed, as OpenSSL's own tables live until exit too; the default provider picks
// the fastest code this CPU runs (SHA extensions where present).
const EVP_MD* fetched(Algorithm algorithm) {
  static const EVP_MD* const sha1 = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  static const EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
  if (algorithm == Algorithm::sha1) return sha1 ? sha1 : EVP_sha1();
  return sha256 ? sha256 : EVP_sha256();
}

void start(EVP_MD_CTX* context, Algorithm algorithm) {
  if (!context || EVP_DigestInit_ex(context, fetched(algorithm), nullptr) != 1)
    throw std::runtime_error("Cannot start a digest");
}

}  // namespace

struct Hasher::Context {
  std::unique_ptr<EVP_MD_CTX, ContextFree> md{EVP_MD_CTX_new()};
};

Hasher::Hasher(Algorithm algorithm) : algorithm_(algorithm), context_(std::make_unique<Context>()) {
  start(context_->md.get(), algorithm_);
}

Hasher::~Hasher() = default;

void Hasher::add(const void* data, std::size_t size) {
  if (EVP_DigestUpdate(context_->md.get(), data, size) != 1)
    throw std::runtime_error("Cannot compute a digest");
}

void Hasher::restart() {
  start(context_->md.get(), algorithm_);
}

std::string Hasher::hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(context_->md.get(), digest, &size) != 1)
    throw std::runtime_error("Cannot compute a digest");
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(2 * size);
  for (unsigned int i = 0; i < size; ++i) {
    out += digits[digest[i] >> 4];
    out += digits[digest[i] & 15];
  }
  restart();
  return out;
}

std::string hex(Algorithm algorithm, std::span<const std::uint8_t> bytes) {
  Hasher hasher(algorithm);
  hasher.add(bytes.data(), bytes.size());
  return hasher.hex();
}

}  // namespace korimbel::digest
