// How a file's bytes go into the package: compressed with Deflate, or as stored Deflate blocks
// (a copy) when Deflate cannot shrink them. Photos and videos are compressed already and make up
// most of a gallery; compressing them costs CPU and wins nothing. The choice looks at the file's
// leading bytes first, and only for a type not known from them compresses a small sample.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

struct libdeflate_compressor;

namespace korimbel {

enum class Compression { kDeflate, kStoredBlocks };

// Files smaller than this are always compressed: little to save by copying them.
inline constexpr std::uint64_t kChoiceMinSize = 128 * 1024;
// Leading bytes that tell a type.
inline constexpr std::size_t kTypeHeadSize = 16;
// Bytes compressed on trial, from the middle of a file whose type does not tell.
inline constexpr std::size_t kTrialSampleSize = 4 * 1024;

// True when `head`, a file's leading bytes, starts a format whose content is compressed already:
// JPEG, PNG, GIF, WebP, JPEG XL, the ISO media formats (AVIF, HEIF, MP4, MOV, M4A, 3GP), Matroska
// and WebM, Ogg, FLAC, MP3, WOFF2, gzip, bzip2, xz, zstd, 7z, RAR, and ZIP-based formats whose
// first member is compressed.
bool compressed_format(std::span<const std::uint8_t> head);

// True when Deflate saves at least 2 % of `sample`.
bool sample_shrinks(libdeflate_compressor* compressor, std::span<const std::uint8_t> sample);

// Reads up to into.size() bytes of the file at `offset`; fewer only at its end.
using ReadAt = std::function<std::size_t(std::uint64_t offset, std::span<std::uint8_t> into)>;

// The choice for a file of `size` bytes, read through `read_at`. A file that turns out shorter
// than `size` is compressed: the safe choice, and the pass that compresses it notices the change.
Compression choose_compression(std::uint64_t size, const ReadAt& read_at,
                               libdeflate_compressor* compressor);

}  // namespace korimbel
