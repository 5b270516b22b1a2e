/*
 * Hands out the archive's bytes in order, and 0 at the end or for an empty `out`.
 */
#include "site_publisher/export_archive.h"

#include <algorithm>
#include <cstring>

namespace korimbel {

std::size_t ExportArchive::read(std::span<std::uint8_t> out) {
  const std::size_t n = std::min(out.size(), bytes_.size() - pos_);
  if (n) std::memcpy(out.data(), bytes_.data() + pos_, n);
  pos_ += n;
  return n;
}

}  // namespace korimbel
