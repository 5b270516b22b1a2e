#include "export_zip_writer.h"

#include <libdeflate.h>
#include <minizip/zip.h>

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace korimbel {
namespace {

// Same level as zlib's default, so archives are as small as the usual tools make them.
constexpr int kCompressionLevel = 6;
// Host system "unix" in the high byte, so readers apply the permission bits; ZIP 2.0 below.
constexpr uLong kVersionMadeBy = (3 << 8) | 20;
constexpr uLong kUtf8NameFlag = 1 << 11;
constexpr std::uint64_t kZip32Limit = 0xffffffffu;

using Stream = MemoryZipWriter::Stream;

// The archive library's I/O, pointed at Stream. It is C code: nothing may throw through it.
voidpf stream_open(voidpf opaque, const void*, int) {
  return opaque;
}

uLong stream_read(voidpf, voidpf stream, void* buf, uLong size) {
  auto* s = static_cast<Stream*>(stream);
  const std::size_t n = std::min<std::size_t>(size, s->bytes.size() - s->pos);
  if (n) std::memcpy(buf, s->bytes.data() + s->pos, n);
  s->pos += n;
  return static_cast<uLong>(n);
}

uLong stream_write(voidpf, voidpf stream, const void* buf, uLong size) {
  auto* s = static_cast<Stream*>(stream);
  const auto* p = static_cast<const std::uint8_t*>(buf);
  try {
    // Overwrites in place (headers patched after their data), appends past the end.
    const std::size_t inside = std::min<std::size_t>(size, s->bytes.size() - s->pos);
    if (inside) std::memcpy(s->bytes.data() + s->pos, p, inside);
    s->bytes.insert(s->bytes.end(), p + inside, p + size);
  } catch (...) {
    s->failed = true;
    return 0;
  }
  s->pos += size;
  return size;
}

ZPOS64_T stream_tell(voidpf, voidpf stream) {
  return static_cast<Stream*>(stream)->pos;
}

long stream_seek(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
  auto* s = static_cast<Stream*>(stream);
  ZPOS64_T base = 0;
  switch (origin) {
    case ZLIB_FILEFUNC_SEEK_SET:
      base = 0;
      break;
    case ZLIB_FILEFUNC_SEEK_CUR:
      base = s->pos;
      break;
    case ZLIB_FILEFUNC_SEEK_END:
      base = s->bytes.size();
      break;
    default:
      return -1;
  }
  if (base + offset > s->bytes.size()) return -1;
  s->pos = static_cast<std::size_t>(base + offset);
  return 0;
}

int stream_close(voidpf, voidpf) {
  return 0;
}

int stream_error(voidpf, voidpf stream) {
  return static_cast<Stream*>(stream)->failed ? 1 : 0;
}

// Filling hundreds of megabytes page by page costs a fault every 4 KiB, which dominates on virtual
// machines; asking for 2 MiB pages where the reservation allows cuts that 512-fold. Pages are still
// only taken when written, so the reservation stays free.
void prefer_huge_pages(const std::vector<std::uint8_t>& bytes) {
  constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
  auto begin = reinterpret_cast<std::uintptr_t>(bytes.data());
  auto end = begin + bytes.capacity();
  begin = (begin + kHugePage - 1) & ~(kHugePage - 1);
  end &= ~(kHugePage - 1);
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

uLong dos_date_time(std::time_t mtime) {
  std::tm t{};
  if (!localtime_r(&mtime, &t) || t.tm_year < 80) {
    t = std::tm{};
    t.tm_year = 80;
    t.tm_mday = 1;
  } else if (t.tm_year > 207) {
    t = std::tm{};
    t.tm_year = 207;
    t.tm_mon = 11;
    t.tm_mday = 31;
    t.tm_hour = 23;
    t.tm_min = 59;
    t.tm_sec = 58;
  }
  return (static_cast<uLong>(t.tm_year - 80) << 25) | (static_cast<uLong>(t.tm_mon + 1) << 21) |
         (static_cast<uLong>(t.tm_mday) << 16) | (static_cast<uLong>(t.tm_hour) << 11) |
         (static_cast<uLong>(t.tm_min) << 5) | static_cast<uLong>(std::min(t.tm_sec, 59) / 2);
}

// Readers take names as code page 437 unless told they are UTF-8.
bool needs_utf8_flag(const std::string& name) {
  return std::any_of(name.begin(), name.end(), [](char c) { return c & 0x80; });
}

std::uint64_t get(const std::uint8_t* p, int size) {
  std::uint64_t value = 0;
  for (int i = size - 1; i >= 0; --i) value = (value << 8) | p[i];
  return value;
}

void put(std::vector<std::uint8_t>& out, std::uint64_t value, int size) {
  for (int i = 0; i < size; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// Mends two gaps of the archive library once it has written the end of the archive (which
// carries no comment):
// - it marks members that need 64-bit fields as made on MS-DOS, so readers would drop their unix
//   permission bits; every member is marked unix again;
// - it adds the 64-bit end records only for offsets past 4 GiB, not for 65535 members or more,
//   whose count does not fit the classic end record; they are added then.
void mend_end_of_archive(std::vector<std::uint8_t>& bytes, std::uint64_t members) {
  constexpr std::size_t kEndSize = 22;
  constexpr std::size_t kLocatorSize = 20;
  constexpr std::uint32_t kLocatorSignature = 0x07064b50;
  constexpr std::uint32_t kZip64EndSignature = 0x06064b50;
  constexpr std::uint32_t kCentralSignature = 0x02014b50;
  const std::size_t end_pos = bytes.size() - kEndSize;
  const bool has_zip64_end =
      end_pos >= kLocatorSize && get(&bytes[end_pos - kLocatorSize], 4) == kLocatorSignature;

  std::uint64_t directory_size = get(&bytes[end_pos + 12], 4);
  std::uint64_t directory_offset = get(&bytes[end_pos + 16], 4);
  if (has_zip64_end) {
    const std::uint64_t record = get(&bytes[end_pos - kLocatorSize + 8], 8);
    directory_size = get(&bytes[record + 40], 8);
    directory_offset = get(&bytes[record + 48], 8);
  }
  std::uint64_t pos = directory_offset;
  for (std::uint64_t i = 0; i < members && pos + 46 <= directory_offset + directory_size; ++i) {
    if (get(&bytes[pos], 4) != kCentralSignature) break;
    bytes[pos + 5] = 3;  // host system: unix
    pos += 46 + get(&bytes[pos + 28], 2) + get(&bytes[pos + 30], 2) + get(&bytes[pos + 32], 2);
  }

  if (members < 0xffff || has_zip64_end) return;
  std::vector<std::uint8_t> end(bytes.begin() + end_pos, bytes.end());
  end[8] = end[9] = end[10] = end[11] = 0xff;  // both counts: see the 64-bit record
  bytes.resize(end_pos);
  put(bytes, kZip64EndSignature, 4);
  put(bytes, 44, 8);  // size of the rest of this record
  put(bytes, (3 << 8) | 45, 2);
  put(bytes, 45, 2);
  put(bytes, 0, 4);
  put(bytes, 0, 4);
  put(bytes, members, 8);
  put(bytes, members, 8);
  put(bytes, directory_size, 8);
  put(bytes, directory_offset, 8);
  put(bytes, kLocatorSignature, 4);
  put(bytes, 0, 4);
  put(bytes, end_pos, 8);  // where the 64-bit record starts
  put(bytes, 1, 4);
  bytes.insert(bytes.end(), end.begin(), end.end());
}

void check(int rc, const char* what, const std::string& name) {
  if (rc != ZIP_OK) {
    throw std::runtime_error(std::string("Could not ") + what + " archive member " + name +
                             " (error " + std::to_string(rc) + ")");
  }
}

}  // namespace

void MemoryZipWriter::ZipCloser::operator()(void* zip) const {
  zipClose(zip, nullptr);
}

void MemoryZipWriter::CompressorFreer::operator()(libdeflate_compressor* c) const {
  libdeflate_free_compressor(c);
}

MemoryZipWriter::MemoryZipWriter(std::size_t capacity) {
  stream_.bytes.reserve(capacity);
  prefer_huge_pages(stream_.bytes);
  compressor_.reset(libdeflate_alloc_compressor(kCompressionLevel));
  if (!compressor_) throw std::runtime_error("Could not set up the compressor");

  zlib_filefunc64_def io{};
  io.zopen64_file = stream_open;
  io.zread_file = stream_read;
  io.zwrite_file = stream_write;
  io.ztell64_file = stream_tell;
  io.zseek64_file = stream_seek;
  io.zclose_file = stream_close;
  io.zerror_file = stream_error;
  io.opaque = &stream_;
  zip_.reset(zipOpen2_64("archive", APPEND_STATUS_CREATE, nullptr, &io));
  if (!zip_) throw std::runtime_error("Could not start the archive");
}

MemoryZipWriter::~MemoryZipWriter() = default;

std::size_t MemoryZipWriter::member_bound(std::size_t name_size, std::uint64_t content_size) {
  const std::size_t local_header = 30 + name_size + 20;
  const std::size_t central_entry = 46 + name_size + 32;
  return local_header + libdeflate_deflate_compress_bound(nullptr, content_size) + central_entry;
}

namespace {

// Photos and videos are compressed already and make up most of a gallery. A sample from the
// middle of a large file that Deflate cannot shrink sends the whole file as stored Deflate
// blocks: a copy instead of a compression pass that would win nothing.
bool already_compressed(libdeflate_compressor* compressor, std::span<const std::uint8_t> content,
                        std::uint8_t* scratch, std::size_t scratch_size) {
  constexpr std::size_t kSample = 64 * 1024;
  if (content.size() < 2 * kSample) return false;
  const std::uint8_t* middle = content.data() + content.size() / 2 - kSample / 2;
  const std::size_t packed =
      libdeflate_deflate_compress(compressor, middle, kSample, scratch, scratch_size);
  return packed == 0 || packed > kSample - kSample / 50;  // saves less than 2 %
}

// Writes `content` as a run of stored Deflate blocks into `out`, which has room for the
// compressor's bound; returns the bytes written.
std::size_t store_uncompressed(std::span<const std::uint8_t> content, std::uint8_t* out) {
  constexpr std::size_t kMaxStored = 65535;
  std::uint8_t* p = out;
  std::size_t done = 0;
  do {
    const std::size_t len = std::min(kMaxStored, content.size() - done);
    const bool last = done + len == content.size();
    *p++ = last ? 1 : 0;  // BFINAL, BTYPE 00 (stored); the block starts on a byte boundary
    *p++ = static_cast<std::uint8_t>(len & 0xff);
    *p++ = static_cast<std::uint8_t>(len >> 8);
    *p++ = static_cast<std::uint8_t>(~len & 0xff);
    *p++ = static_cast<std::uint8_t>((~len >> 8) & 0xff);
    std::memcpy(p, content.data() + done, len);
    p += len;
    done += len;
  } while (done < content.size());
  return static_cast<std::size_t>(p - out);
}

}  // namespace

void MemoryZipWriter::add(const std::string& name, std::span<const std::uint8_t> content,
                          std::time_t mtime, mode_t mode) {
  const std::size_t bound = libdeflate_deflate_compress_bound(compressor_.get(), content.size());
  if (compressed_capacity_ < bound) {
    compressed_.reset();
    compressed_ = std::make_unique_for_overwrite<std::uint8_t[]>(bound);
    compressed_capacity_ = bound;
  }
  const std::size_t compressed_size =
      already_compressed(compressor_.get(), content, compressed_.get(), compressed_capacity_)
          ? store_uncompressed(content, compressed_.get())
          : libdeflate_deflate_compress(compressor_.get(), content.data(), content.size(),
                                        compressed_.get(), compressed_capacity_);
  if (compressed_size == 0) throw std::runtime_error("Could not compress " + name);
  const uLong crc = libdeflate_crc32(0, content.data(), content.size());

  zip_fileinfo info{};
  info.dosDate = dos_date_time(mtime);
  info.external_fa = static_cast<uLong>(mode & 0xffff) << 16;
  // Sizes past 4 GiB need room for 64-bit fields in the local header, reserved at opening.
  const int zip64 = bound >= kZip32Limit ? 1 : 0;
  check(zipOpenNewFileInZip4_64(zip_.get(), name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                                Z_DEFLATED, kCompressionLevel, /*raw=*/1, -MAX_WBITS, DEF_MEM_LEVEL,
                                Z_DEFAULT_STRATEGY, nullptr, 0, kVersionMadeBy,
                                needs_utf8_flag(name) ? kUtf8NameFlag : 0, zip64),
        "open", name);
  // The write call takes an unsigned int length.
  constexpr std::size_t kChunk = 1u << 30;
  for (std::size_t off = 0; off < compressed_size; off += kChunk) {
    const auto n = static_cast<unsigned>(std::min(kChunk, compressed_size - off));
    check(zipWriteInFileInZip(zip_.get(), compressed_.get() + off, n), "write", name);
  }
  check(zipCloseFileInZipRaw64(zip_.get(), content.size(), crc), "close", name);
  ++members_;
  if (stream_.failed) throw std::runtime_error("Out of memory while writing " + name);
}

std::vector<std::uint8_t> MemoryZipWriter::finish() {
  const int rc = zipClose(zip_.release(), nullptr);
  if (rc != ZIP_OK || stream_.failed) {
    throw std::runtime_error("Could not complete the archive (error " + std::to_string(rc) + ")");
  }
  mend_end_of_archive(stream_.bytes, members_);
  return std::move(stream_.bytes);
}

}  // namespace korimbel
