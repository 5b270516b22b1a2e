// ExportArchive: a complete ZIP archive held in memory, readable as a seekable stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "site_publisher/export.h"

namespace korimbel {

class SITE_PUBLISHER_API ExportArchive {
 public:
  ExportArchive() = default;
  explicit ExportArchive(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}

  std::size_t size() const { return bytes_.size(); }
  std::span<const std::uint8_t> bytes() const { return bytes_; }

  // Stream view: position starts at 0.
  std::size_t tell() const { return pos_; }
  void seek(std::size_t pos) { pos_ = pos < bytes_.size() ? pos : bytes_.size(); }
  // Copies up to out.size() bytes from the current position; returns how many.
  std::size_t read(std::span<std::uint8_t> out);

  // Hands the bytes over without copying; the archive is empty afterwards.
  std::vector<std::uint8_t> take() && {
    pos_ = 0;
    return std::move(bytes_);
  }

 private:
  std::vector<std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

}  // namespace korimbel
