#include "archive/export_zip_writer.h"

#include <fcntl.h>
#include <libdeflate.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <optional>
#include <stdexcept>

#include "archive/compression_choice.h"
#include "korimbel/base/system_call.h"

namespace korimbel {
namespace {

// Same level as zlib's default, so archives are as small as the usual tools make them.
constexpr int kCompressionLevel = 6;
constexpr std::uint16_t kUtf8NameFlag = 1 << 11;
constexpr std::uint16_t kDescriptorFlag = 1 << 3;  // CRC-32 and sizes follow the data
constexpr std::uint64_t kMax32 = 0xffffffffu;
constexpr std::uint16_t kZipVersion = 20;
constexpr std::uint16_t kZip64Version = 45;
constexpr std::uint16_t kUnix = 3 << 8;  // host system: readers then apply the permission bits

constexpr std::size_t kChunk = std::size_t{1} << 20;
constexpr std::size_t kMaxStored = 65535;  // bytes of one stored Deflate block
// A read hands out what it has once it has compressed this much: content that compresses well
// (a log, a disk image of zeros) would otherwise be compressed by the hundred megabytes before
// the buffer fills, leaving the connection silent for seconds, and servers drop silent uploads.
constexpr std::uint64_t kInputPerRead = std::uint64_t{8} << 20;

enum class Kind {
  kKept,         // compressed bytes kept in memory
  kWholeFile,    // compressed again in one call
  kChunked,      // compressed again chunk by chunk
  kStoredBlocks  // stored Deflate blocks, CRC-32 in a data descriptor
};

[[noreturn]] void fail_on_file(const char* what, const std::string& path, int err) {
  throw std::runtime_error(std::string(what) + " " + path + ": " + std::strerror(err));
}

[[noreturn]] void changed(const std::string& name) {
  throw std::runtime_error("File " + name + " changed while the package was being sent");
}

std::uint32_t dos_date_time(std::time_t mtime) {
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
  return (static_cast<std::uint32_t>(t.tm_year - 80) << 25) |
         (static_cast<std::uint32_t>(t.tm_mon + 1) << 21) |
         (static_cast<std::uint32_t>(t.tm_mday) << 16) |
         (static_cast<std::uint32_t>(t.tm_hour) << 11) |
         (static_cast<std::uint32_t>(t.tm_min) << 5) |
         static_cast<std::uint32_t>(std::min(t.tm_sec, 59) / 2);
}

void put(std::vector<std::uint8_t>& out, std::uint64_t value, int size) {
  for (int i = 0; i < size; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// Reads up to `size` bytes at the file's position; fewer only at its end.
std::size_t read_some(int fd, std::uint8_t* into, std::size_t size, const std::string& path) {
  std::size_t filled = 0;
  while (filled < size) {
    const ssize_t got =
        base::retry_on_interrupt([&] { return ::read(fd, into + filled, size - filled); });
    if (got < 0) fail_on_file("Cannot read", path, errno);
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  return filled;
}

bool at_end(int fd, const std::string& path) {
  std::uint8_t extra;
  return read_some(fd, &extra, 1, path) == 0;
}

struct CompressorFreer {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};
using Compressor = std::unique_ptr<libdeflate_compressor, CompressorFreer>;

// Reads up to `into.size()` bytes at `offset`, leaving the file's position where it was.
std::size_t read_at(int fd, std::uint64_t offset, std::span<std::uint8_t> into,
                    const std::string& path) {
  std::size_t got = 0;
  while (got < into.size()) {
    const ssize_t n = base::retry_on_interrupt([&] {
      return ::pread(fd, into.data() + got, into.size() - got, static_cast<off_t>(offset + got));
    });
    if (n < 0) fail_on_file("Cannot read", path, errno);
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

std::uint64_t stored_blocks_size(std::uint64_t size) {
  const std::uint64_t blocks = std::max<std::uint64_t>(1, (size + kMaxStored - 1) / kMaxStored);
  return size + 5 * blocks;
}

// One member's content compressed as a Deflate stream, a chunk at a time.
class ChunkDeflater {
 public:
  ChunkDeflater() {
    if (deflateInit2(&z_, kCompressionLevel, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
      throw std::runtime_error("Could not set up the compressor");
    out_.resize(deflateBound(&z_, kChunk) + 64);
  }
  ~ChunkDeflater() { deflateEnd(&z_); }
  ChunkDeflater(const ChunkDeflater&) = delete;
  ChunkDeflater& operator=(const ChunkDeflater&) = delete;

  // Compresses `in` (the last piece when `last`); the output is valid until the next call.
  std::span<const std::uint8_t> feed(std::span<const std::uint8_t> in, bool last) {
    crc_ = libdeflate_crc32(crc_, in.data(), in.size());
    z_.next_in = const_cast<Bytef*>(in.data());
    z_.avail_in = static_cast<uInt>(in.size());
    std::size_t produced = 0;
    while (true) {
      if (produced == out_.size()) out_.resize(out_.size() * 2);
      z_.next_out = out_.data() + produced;
      z_.avail_out = static_cast<uInt>(out_.size() - produced);
      const int rc = deflate(&z_, last ? Z_FINISH : Z_NO_FLUSH);
      produced = out_.size() - z_.avail_out;
      if (rc == Z_STREAM_END) break;
      if (rc != Z_OK && rc != Z_BUF_ERROR) throw std::runtime_error("Could not compress");
      if (!last && z_.avail_in == 0 && z_.avail_out != 0) break;
    }
    total_ += produced;
    return {out_.data(), produced};
  }
  std::uint64_t total() const { return total_; }
  std::uint32_t crc() const { return crc_; }

 private:
  z_stream z_{};
  std::vector<std::uint8_t> out_;
  std::uint64_t total_ = 0;
  std::uint32_t crc_ = 0;
};

}  // namespace

bool needs_utf8_flag(const std::string& name) {
  bool ascii = true;
  const auto* p = reinterpret_cast<const unsigned char*>(name.data());
  const auto* end = p + name.size();
  while (p < end) {
    const unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    ascii = false;
    int extra = 0;
    std::uint32_t cp = 0;
    std::uint32_t min = 0;
    if (c >= 0xc2 && c <= 0xdf) {
      extra = 1, cp = c & 0x1f, min = 0x80;
    } else if (c >= 0xe0 && c <= 0xef) {
      extra = 2, cp = c & 0x0f, min = 0x800;
    } else if (c >= 0xf0 && c <= 0xf4) {
      extra = 3, cp = c & 0x07, min = 0x10000;
    } else {
      return false;
    }
    if (end - p <= extra) return false;
    for (int i = 1; i <= extra; ++i) {
      if ((p[i] & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (p[i] & 0x3f);
    }
    // Overlong forms, UTF-16 surrogates and code points past U+10FFFF are not UTF-8.
    if (cp < min || (cp >= 0xd800 && cp <= 0xdfff) || cp > 0x10ffff) return false;
    p += extra + 1;
  }
  return !ascii;
}

struct ZipStream::Member {
  std::string name;
  std::string path;
  Kind kind = Kind::kKept;
  std::uint64_t size = 0;
  std::uint64_t compressed = 0;
  std::uint32_t crc = 0;  // not known ahead for stored blocks
  std::uint32_t dos_time = 0;
  std::uint32_t mode = 0;
  std::uint64_t offset = 0;  // of the local header
  std::vector<std::uint8_t> kept;

  bool descriptor() const { return kind == Kind::kStoredBlocks; }
  bool zip64_sizes() const { return size >= kMax32 || compressed >= kMax32; }
  bool zip64() const { return zip64_sizes() || offset >= kMax32; }
  std::uint16_t flags() const {
    return static_cast<std::uint16_t>((needs_utf8_flag(name) ? kUtf8NameFlag : 0) |
                                      (descriptor() ? kDescriptorFlag : 0));
  }
  std::uint64_t local_size() const { return 30 + name.size() + (zip64_sizes() ? 20 : 0); }
  std::uint64_t descriptor_size() const {
    if (!descriptor()) return 0;
    return zip64_sizes() ? 24 : 16;
  }
  std::uint64_t central_size() const {
    const int fields = (size >= kMax32) + (compressed >= kMax32) + (offset >= kMax32);
    return 46 + name.size() + (fields ? 4 + 8 * fields : 0);
  }

  void local_header(std::vector<std::uint8_t>& out) const {
    const bool big = zip64_sizes();
    const bool later = descriptor();
    put(out, 0x04034b50, 4);
    put(out, zip64() ? kZip64Version : kZipVersion, 2);
    put(out, flags(), 2);
    put(out, Z_DEFLATED, 2);
    put(out, dos_time, 4);
    put(out, later ? 0 : crc, 4);
    put(out, big ? kMax32 : (later ? 0 : compressed), 4);
    put(out, big ? kMax32 : (later ? 0 : size), 4);
    put(out, name.size(), 2);
    put(out, big ? 20 : 0, 2);
    out.insert(out.end(), name.begin(), name.end());
    if (big) {
      put(out, 0x0001, 2);
      put(out, 16, 2);
      put(out, later ? 0 : size, 8);
      put(out, later ? 0 : compressed, 8);
    }
  }

  void data_descriptor(std::vector<std::uint8_t>& out, std::uint32_t actual_crc) const {
    const int width = zip64_sizes() ? 8 : 4;
    put(out, 0x08074b50, 4);
    put(out, actual_crc, 4);
    put(out, compressed, width);
    put(out, size, width);
  }

  void central_entry(std::vector<std::uint8_t>& out) const {
    std::vector<std::uint8_t> extra;
    if (size >= kMax32) put(extra, size, 8);
    if (compressed >= kMax32) put(extra, compressed, 8);
    if (offset >= kMax32) put(extra, offset, 8);
    const std::uint16_t version = zip64() ? kZip64Version : kZipVersion;
    put(out, 0x02014b50, 4);
    put(out, kUnix | version, 2);
    put(out, version, 2);
    put(out, flags(), 2);
    put(out, Z_DEFLATED, 2);
    put(out, dos_time, 4);
    put(out, crc, 4);
    put(out, std::min(compressed, kMax32), 4);
    put(out, std::min(size, kMax32), 4);
    put(out, name.size(), 2);
    put(out, extra.empty() ? 0 : extra.size() + 4, 2);
    put(out, 0, 2);  // comment
    put(out, 0, 2);  // disk
    put(out, 0, 2);  // internal attributes
    put(out, std::uint64_t{mode} << 16, 4);
    put(out, std::min(offset, kMax32), 4);
    out.insert(out.end(), name.begin(), name.end());
    if (!extra.empty()) {
      put(out, 0x0001, 2);
      put(out, extra.size(), 2);
      out.insert(out.end(), extra.begin(), extra.end());
    }
  }
};

// Where reading stands: the member, the bytes ready to hand out, and the member's open file.
struct ZipStream::Cursor {
  enum class Phase { kMemberStart, kMemberData, kCentral, kEnd, kDone };
  Phase phase = Phase::kMemberStart;
  std::size_t index = 0;
  std::vector<std::uint8_t> pending;
  std::span<const std::uint8_t> view;  // handed out before anything else
  // Member data being produced.
  std::optional<base::UniqueFd> file;
  std::unique_ptr<ChunkDeflater> deflater;
  std::vector<std::uint8_t> buffer;
  std::vector<std::uint8_t> compressed;
  bool started = false;
  bool finished = false;
  std::uint64_t read_so_far = 0;  // of the file
  std::uint64_t direct_left = 0;  // of the current stored block, read straight into the output
  std::uint32_t crc = 0;
  std::uint64_t compressed_this_read = 0;  // input bytes
  Compressor compressor;
};

ZipStream::ZipStream(const std::vector<SiteFile>& files, Limits limits)
    : cursor_(std::make_unique<Cursor>()) {
  Compressor compressor(libdeflate_alloc_compressor(kCompressionLevel));
  if (!compressor) throw std::runtime_error("Could not set up the compressor");
  std::uint64_t kept_total = 0;
  std::vector<std::uint8_t> content;
  std::vector<std::uint8_t> packed;
  std::uint64_t offset = 0;
  members_.reserve(files.size());
  for (const SiteFile& f : files) {
    Member m;
    m.name = f.rel_path;
    m.path = f.full_path;
    base::RegularFile file = open_for_reading(f.full_path);
    m.size = static_cast<std::uint64_t>(file.info.st_size);
    m.dos_time = dos_date_time(file.info.st_mtime);
    m.mode = static_cast<std::uint32_t>(file.info.st_mode & 0xffff);
    const auto read_file_at = [&](std::uint64_t at, std::span<std::uint8_t> into) {
      return read_at(file.fd.get(), at, into, m.path);
    };
    if (choose_compression(m.size, read_file_at, compressor.get()) == Compression::kStoredBlocks) {
      m.kind = Kind::kStoredBlocks;
      m.compressed = stored_blocks_size(m.size);
    } else if (m.size <= limits.whole_file) {
      content.resize(m.size);
      if (read_some(file.fd.get(), content.data(), content.size(), m.path) != m.size ||
          !at_end(file.fd.get(), m.path))
        changed(m.name);
      packed.resize(libdeflate_deflate_compress_bound(compressor.get(), content.size()));
      m.compressed = libdeflate_deflate_compress(compressor.get(), content.data(), content.size(),
                                                 packed.data(), packed.size());
      if (m.compressed == 0) throw std::runtime_error("Could not compress " + m.name);
      m.crc = libdeflate_crc32(0, content.data(), content.size());
      if (kept_total + m.compressed <= limits.kept) {
        m.kind = Kind::kKept;
        m.kept.assign(packed.begin(), packed.begin() + static_cast<std::ptrdiff_t>(m.compressed));
        kept_total += m.compressed;
      } else {
        m.kind = Kind::kWholeFile;
      }
    } else {
      m.kind = Kind::kChunked;
      ChunkDeflater deflater;
      content.resize(kChunk);
      std::uint64_t done = 0;
      while (true) {
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, m.size - done));
        const std::size_t got = read_some(file.fd.get(), content.data(), want, m.path);
        if (got != want) changed(m.name);
        done += got;
        const bool last = done == m.size;
        deflater.feed({content.data(), got}, last);
        if (last) break;
      }
      if (!at_end(file.fd.get(), m.path)) changed(m.name);
      m.compressed = deflater.total();
      m.crc = deflater.crc();
    }
    m.offset = offset;
    offset += m.local_size() + m.compressed + m.descriptor_size();
    members_.push_back(std::move(m));
  }
  central_offset_ = offset;
  for (const Member& m : members_) central_size_ += m.central_size();
  size_ = central_offset_ + central_size_ + 22;
  if (members_.size() >= 0xffff || central_offset_ >= kMax32 || central_size_ >= kMax32)
    size_ += 56 + 20;
  cursor_->compressor = std::move(compressor);
}

ZipStream::~ZipStream() = default;

std::size_t ZipStream::member_count() const {
  return members_.size();
}

std::size_t ZipStream::members_done() const {
  return cursor_->phase == Cursor::Phase::kMemberStart ||
                 cursor_->phase == Cursor::Phase::kMemberData
             ? cursor_->index
             : members_.size();
}

void ZipStream::restart() {
  Compressor compressor = std::move(cursor_->compressor);
  cursor_ = std::make_unique<Cursor>();
  cursor_->compressor = std::move(compressor);
  position_ = 0;
}

std::size_t ZipStream::read(std::span<std::uint8_t> out) {
  Cursor& c = *cursor_;
  std::size_t written = 0;
  c.compressed_this_read = 0;
  while (written < out.size()) {
    if (!c.view.empty()) {
      const std::size_t n = std::min(c.view.size(), out.size() - written);
      std::memcpy(out.data() + written, c.view.data(), n);
      c.view = c.view.subspan(n);
      written += n;
    } else if (c.direct_left > 0) {
      const Member& m = members_[c.index];
      const std::size_t want =
          static_cast<std::size_t>(std::min<std::uint64_t>(c.direct_left, out.size() - written));
      const std::size_t got = read_some(c.file->get(), out.data() + written, want, m.path);
      if (got == 0) changed(m.name);
      c.crc = libdeflate_crc32(c.crc, out.data() + written, got);
      c.direct_left -= got;
      c.read_so_far += got;
      written += got;
    } else if (written > 0 && c.compressed_this_read >= kInputPerRead) {
      break;
    } else if (!advance()) {
      break;
    }
  }
  position_ += written;
  return written;
}

// Prepares the next bytes to hand out; false once the archive is complete.
bool ZipStream::advance() {
  Cursor& c = *cursor_;
  c.pending.clear();
  switch (c.phase) {
    case Cursor::Phase::kMemberStart:
      start_member();
      return true;
    case Cursor::Phase::kMemberData:
      member_data();
      return true;
    case Cursor::Phase::kCentral:
      // A batch at a time: the directory of 70,000 members is never held whole.
      while (c.index < members_.size() && c.pending.size() < 256 * 1024)
        members_[c.index++].central_entry(c.pending);
      c.view = c.pending;
      if (c.index == members_.size()) c.phase = Cursor::Phase::kEnd;
      return true;
    case Cursor::Phase::kEnd:
      end_records(c.pending);
      c.view = c.pending;
      c.phase = Cursor::Phase::kDone;
      return true;
    case Cursor::Phase::kDone:
      return false;
  }
  return false;
}

// The next member's local header, or the start of the central directory after the last.
void ZipStream::start_member() {
  Cursor& c = *cursor_;
  if (c.index == members_.size()) {
    c.phase = Cursor::Phase::kCentral;
    c.index = 0;
    return;
  }
  members_[c.index].local_header(c.pending);
  c.view = c.pending;
  c.phase = Cursor::Phase::kMemberData;
  c.started = c.finished = false;
  c.read_so_far = 0;
  c.crc = 0;
}

// The next bytes of the current member's data; once they are all out, on to the next member.
void ZipStream::member_data() {
  Cursor& c = *cursor_;
  const Member& m = members_[c.index];
  if (!c.started && open_member(m)) return;
  if (!c.finished) {
    switch (m.kind) {
      case Kind::kKept:
        break;
      case Kind::kWholeFile:
        return whole_file(m);
      case Kind::kChunked:
        return next_chunk(m);
      case Kind::kStoredBlocks:
        if (next_stored_block(m)) return;
        break;  // the descriptor ends the member
    }
    if (!c.finished) return;
  }
  c.file.reset();
  c.deflater.reset();
  c.phase = Cursor::Phase::kMemberStart;
  ++c.index;
}

// Opens the member's file, checked against what the stream was built from; true for a member
// whose compressed bytes were kept, which are then handed out whole.
bool ZipStream::open_member(const Member& m) {
  Cursor& c = *cursor_;
  c.started = true;
  if (m.kind == Kind::kKept) {
    c.view = m.kept;
    c.finished = true;
    return true;
  }
  base::RegularFile file = open_for_reading(m.path);
  if (static_cast<std::uint64_t>(file.info.st_size) != m.size) changed(m.name);
  c.file.emplace(std::move(file.fd));
  if (m.kind == Kind::kChunked) c.deflater = std::make_unique<ChunkDeflater>();
  return false;
}

// The whole file compressed in one call, as in the first pass.
void ZipStream::whole_file(const Member& m) {
  Cursor& c = *cursor_;
  c.buffer.resize(m.size);
  if (read_some(c.file->get(), c.buffer.data(), c.buffer.size(), m.path) != m.size ||
      !at_end(c.file->get(), m.path))
    changed(m.name);
  c.compressed.resize(libdeflate_deflate_compress_bound(c.compressor.get(), m.size));
  const std::size_t n =
      libdeflate_deflate_compress(c.compressor.get(), c.buffer.data(), c.buffer.size(),
                                  c.compressed.data(), c.compressed.size());
  if (n != m.compressed || libdeflate_crc32(0, c.buffer.data(), c.buffer.size()) != m.crc)
    changed(m.name);
  c.compressed_this_read += m.size;
  c.view = {c.compressed.data(), n};
  c.finished = true;
}

// The next chunk of a large file through the running compressor.
void ZipStream::next_chunk(const Member& m) {
  Cursor& c = *cursor_;
  c.buffer.resize(kChunk);
  const std::size_t want =
      static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, m.size - c.read_so_far));
  const std::size_t got = read_some(c.file->get(), c.buffer.data(), want, m.path);
  if (got != want) changed(m.name);
  c.read_so_far += got;
  c.compressed_this_read += got;
  const bool last = c.read_so_far == m.size;
  c.view = c.deflater->feed({c.buffer.data(), got}, last);
  if (c.deflater->total() > m.compressed) changed(m.name);
  if (last) {
    if (!at_end(c.file->get(), m.path) || c.deflater->total() != m.compressed ||
        c.deflater->crc() != m.crc)
      changed(m.name);
    c.finished = true;
  }
}

// The head of the next stored block, whose bytes read() copies straight from the file; after
// the last, the data descriptor with the CRC counted on the way. True while blocks remain.
bool ZipStream::next_stored_block(const Member& m) {
  Cursor& c = *cursor_;
  if (c.read_so_far < m.size) {
    const std::uint64_t len = std::min<std::uint64_t>(kMaxStored, m.size - c.read_so_far);
    const bool last = c.read_so_far + len == m.size;
    c.pending = {static_cast<std::uint8_t>(last ? 1 : 0),  // BFINAL, BTYPE 00: stored
                 static_cast<std::uint8_t>(len & 0xff), static_cast<std::uint8_t>(len >> 8),
                 static_cast<std::uint8_t>(~len & 0xff),
                 static_cast<std::uint8_t>((~len >> 8) & 0xff)};
    c.view = c.pending;
    c.direct_left = len;
    return true;
  }
  if (!at_end(c.file->get(), m.path)) changed(m.name);
  // Known only now; the central directory, written last, repeats it.
  members_[c.index].crc = c.crc;
  m.data_descriptor(c.pending, c.crc);
  c.view = c.pending;
  c.finished = true;
  return false;
}

// The end of central directory record, after the ZIP64 record and locator when needed.
void ZipStream::end_records(std::vector<std::uint8_t>& out) const {
  const std::uint64_t count = members_.size();
  const bool zip64 = count >= 0xffff || central_offset_ >= kMax32 || central_size_ >= kMax32;
  if (zip64) {
    const std::uint64_t record = central_offset_ + central_size_;
    put(out, 0x06064b50, 4);
    put(out, 44, 8);  // size of the rest of this record
    put(out, kUnix | kZip64Version, 2);
    put(out, kZip64Version, 2);
    put(out, 0, 4);
    put(out, 0, 4);
    put(out, count, 8);
    put(out, count, 8);
    put(out, central_size_, 8);
    put(out, central_offset_, 8);
    put(out, 0x07064b50, 4);  // locator
    put(out, 0, 4);
    put(out, record, 8);
    put(out, 1, 4);
  }
  put(out, 0x06054b50, 4);
  put(out, 0, 4);
  put(out, std::min<std::uint64_t>(count, 0xffff), 2);
  put(out, std::min<std::uint64_t>(count, 0xffff), 2);
  put(out, std::min(central_size_, kMax32), 4);
  put(out, std::min(central_offset_, kMax32), 4);
  put(out, 0, 2);  // comment
}

}  // namespace korimbel
