#include "archive/compression_choice.h"

#include <libdeflate.h>

#include <algorithm>
#include <array>
#include <string_view>
#include <vector>

namespace korimbel {
namespace {

struct Mark {
  std::size_t offset;
  std::string_view bytes;
};

// A type is told by one mark, or two that must both be present.
struct Type {
  Mark first;
  Mark second{0, {}};
};
using namespace std::string_view_literals;
constexpr std::array<Type, 23> kCompressedTypes = {{
    {{0, "\xff\xd8\xff"sv}},              // JPEG
    {{0, "\x89PNG\r\n\x1a\n"sv}},         // PNG
    {{0, "GIF87a"sv}},                    // GIF
    {{0, "GIF89a"sv}},                    //
    {{0, "RIFF"sv}, {8, "WEBP"sv}},       // WebP
    {{0, "\xff\x0a"sv}},                  // JPEG XL codestream
    {{0, "\0\0\0\x0cJXL \r\n\x87\n"sv}},  // JPEG XL container
    {{4, "ftyp"sv}},                      // AVIF, HEIF, MP4, MOV, M4A, 3GP
    {{0, "\x1a\x45\xdf\xa3"sv}},          // Matroska, WebM
    {{0, "OggS"sv}},                      // Ogg
    {{0, "fLaC"sv}},                      // FLAC
    {{0, "ID3"sv}},                       // MP3 with tags
    {{0, "\xff\xfb"sv}},                  // MP3 frames
    {{0, "\xff\xf3"sv}},                  //
    {{0, "\xff\xf2"sv}},                  //
    {{0, "wOF2"sv}},                      // WOFF2
    {{0, "\x1f\x8b\x08"sv}},              // gzip
    {{0, "BZh"sv}},                       // bzip2
    {{0, "\xfd\x37zXZ\0"sv}},             // xz
    {{0, "\x28\xb5\x2f\xfd"sv}},          // zstd
    {{0, "7z\xbc\xaf\x27\x1c"sv}},        // 7z
    {{0, "Rar!\x1a\x07"sv}},              // RAR
    {{0, "PK\x03\x04"sv}},                // ZIP, checked further below
}};

bool has(std::span<const std::uint8_t> head, const Mark& mark) {
  if (head.size() < mark.offset + mark.bytes.size()) return false;
  return std::equal(mark.bytes.begin(), mark.bytes.end(), head.begin() + mark.offset,
                    [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
}

}  // namespace

bool compressed_format(std::span<const std::uint8_t> head) {
  for (const Type& type : kCompressedTypes) {
    if (has(head, type.first) && has(head, type.second)) {
      // A ZIP-based file (office documents, EPUB, JAR) may hold its members uncompressed; its
      // first member's method tells which, where 0 is stored.
      if (has(head, {0, "PK\x03\x04"sv})) return head.size() >= 10 && (head[8] | head[9]) != 0;
      return true;
    }
  }
  return false;
}

bool sample_shrinks(libdeflate_compressor* compressor, std::span<const std::uint8_t> sample) {
  std::vector<std::uint8_t> packed(libdeflate_deflate_compress_bound(compressor, sample.size()));
  const std::size_t out = libdeflate_deflate_compress(compressor, sample.data(), sample.size(),
                                                      packed.data(), packed.size());
  return out != 0 && out <= sample.size() - sample.size() / 50;
}

Compression choose_compression(std::uint64_t size, const ReadAt& read_at,
                               libdeflate_compressor* compressor) {
  if (size < kChoiceMinSize) return Compression::kDeflate;
  std::array<std::uint8_t, kTypeHeadSize> head{};
  const std::size_t got = read_at(0, head);
  if (got < head.size()) return Compression::kDeflate;  // shrank meanwhile
  if (compressed_format(head)) return Compression::kStoredBlocks;
  std::array<std::uint8_t, kTrialSampleSize> sample{};
  if (read_at(size / 2 - sample.size() / 2, sample) < sample.size()) return Compression::kDeflate;
  return sample_shrinks(compressor, sample) ? Compression::kDeflate : Compression::kStoredBlocks;
}

}  // namespace korimbel
