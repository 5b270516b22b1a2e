/*
 * Remembers the digests and fingerprints of a folder's files between runs, so that a file whose
 * identity still matches need not be read again. Opening loads the folder's store; digest then
 * answers from an entry or reads the file and hands the result to keep; save drops stale entries
 * and writes the rest. Entries do not own their chunk values but point into one shared vector by
 * first index and count. One mutex guards entries, chunks and counters, and is not held while a
 * file is hashed. A store that cannot be loaded or saved costs a warning and another read.
 */
#include "archive/digest_store.h"

#include <fcntl.h>
#include <libdeflate.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <utility>

#include "archive/site_files.h"
#include "korimbel/base/system_call.h"
#include "korimbel/base/unique_fd.h"
#include "run_log.h"

namespace korimbel {
namespace {

// A binary file: the header, the entries, and a CRC-32 of all before it. Native byte order, as
// the store never leaves the machine; the order mark tells another one apart.
constexpr char kMagic[8] = {'K', 'B', 'D', 'I', 'G', 'S', 'T', '\n'};
// Raise this whenever the layout written by save changes: load refuses any other number, and the
// store is then rebuilt instead of misread.
constexpr std::uint32_t kVersion = 1;
// Read back in the opposite byte order this becomes 0x04030201, which load refuses.
constexpr std::uint32_t kOrderMark = 0x01020304;
constexpr std::size_t kBuffer = std::size_t{1} << 20;

// These bits are written to disk with each entry and tell load which digests follow, so their
// values belong to the file format. An entry holding both digests has 1 | 2 = 3.
constexpr std::uint8_t kHasSha1 = 1;
constexpr std::uint8_t kHasSha256 = 2;
// Marks an entry whose file changed too shortly before it was recorded for its times to prove
// anything; reuse refuses it, in later runs too, as the bit is saved.
constexpr std::uint8_t kRacy = 4;

std::uint8_t flag_of(digest::Algorithm algorithm) {
  return algorithm == digest::Algorithm::sha1 ? kHasSha1 : kHasSha256;
}

// One signed 64-bit count lets times be compared and added to directly: 2 s and 5 ns give
// 2000000005. The range lasts until the year 2262.
std::int64_t ns_of(const struct timespec& time) {
  return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

// The real-time clock, not a monotonic one, because keep compares the result with file times.
std::int64_t wall_clock_ns() {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return ns_of(now);
}

std::string join(const std::string& dir, const std::string& name) {
  if (dir.empty() || dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// Upper-case digits give -1, so only the lower-case form that the digest code writes is accepted.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Lower-case hex into `out`; false when it is not hex of that length.
template <std::size_t N>
bool from_hex(const std::string& hex, std::array<std::uint8_t, N>& out) {
  // The length is checked first, so the indexing below stays within the text. A bad digit further
  // on leaves `out` partly filled, so a caller must discard it on false. For "1f" the byte is 1 <<
  // 4 | 15 = 31.
  if (hex.size() != 2 * N) return false;
  for (std::size_t i = 0; i < N; ++i) {
    const int high = hex_value(hex[2 * i]);
    const int low = hex_value(hex[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    out[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return true;
}

template <std::size_t N>
std::string to_hex(const std::array<std::uint8_t, N>& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(2 * N);
  for (const std::uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// Makes `dir` and the folders above it that are missing, each private to the user.
bool make_private_dirs(const std::string& dir) {
  // Anything already there ends the recursion, and counts as success only if it is a folder.
  struct stat info {};
  if (::stat(dir.c_str(), &info) == 0) return S_ISDIR(info.st_mode);
  // Starting at the last character but one skips a trailing slash, so both "/a/b" and "/a/b/" give
  // the parent "/a". A slash at position 0 is the root and is not followed further.
  const auto slash = dir.find_last_of('/', dir.size() > 1 ? dir.size() - 2 : 0);
  if (slash != std::string::npos && slash > 0 && !make_private_dirs(dir.substr(0, slash)))
    return false;
  // EEXIST counts as success, as another process may have made the folder since the stat above.
  return ::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST;
}

// Reads the store in buffered pieces, keeping the CRC of what was read.
class Reader {
 public:
  explicit Reader(int fd) : fd_(fd), buffer_(kBuffer) {}

  // False at the end of the file or on an error (`failed` then holds errno).
  bool read(void* out, std::size_t size) {
    // One request may span several buffer fills, so the loop copies what is at hand and refills.
    // When it returns false, part of `out` may already be overwritten.
    auto* to = static_cast<std::uint8_t*>(out);
    while (size > 0) {
      if (at_ == end_ && !fill()) return false;
      const std::size_t take = std::min(size, end_ - at_);
      std::memcpy(to, buffer_.data() + at_, take);
      crc_ = libdeflate_crc32(crc_, buffer_.data() + at_, take);
      at_ += take;
      to += take;
      size -= take;
    }
    return true;
  }
  template <typename T>
  bool value(T& out) {
    return read(&out, sizeof out);
  }
  std::uint32_t crc() const { return crc_; }
  // True when nothing follows what was read.
  bool at_end() { return at_ == end_ && !fill(); }
  int failed = 0;

 private:
  bool fill() {
    const ssize_t got =
        base::retry_on_interrupt([&] { return ::read(fd_, buffer_.data(), buffer_.size()); });
    if (got < 0) failed = errno;
    // The end of the file leaves `failed` at 0, which is how load tells a store cut short from one
    // that could not be read.
    if (got <= 0) return false;
    at_ = 0;
    end_ = static_cast<std::size_t>(got);
    return true;
  }

  int fd_;
  std::vector<std::uint8_t> buffer_;
  std::size_t at_ = 0;
  std::size_t end_ = 0;
  std::uint32_t crc_ = 0;
};

// Writes the store in buffered pieces, keeping the CRC of what was written.
class Writer {
 public:
  explicit Writer(int fd) : fd_(fd) { buffer_.reserve(kBuffer); }

  void write(const void* data, std::size_t size) {
    const auto* from = static_cast<const std::uint8_t*>(data);
    crc_ = libdeflate_crc32(crc_, from, size);
    buffer_.insert(buffer_.end(), from, from + size);
    if (buffer_.size() >= kBuffer) flush();
  }
  template <typename T>
  void value(const T& in) {
    write(&in, sizeof in);
  }
  std::uint32_t crc() const { return crc_; }
  // 0, or the errno of the first write that failed.
  int flush() {
    // After the first failure later pieces are thrown away and the first errno is kept. That is
    // why write can ignore the result and save need only look at the last flush.
    if (error_ == 0 && !buffer_.empty())
      error_ = base::write_all(
          fd_, std::string_view(reinterpret_cast<const char*>(buffer_.data()), buffer_.size()));
    buffer_.clear();
    return error_;
  }

 private:
  int fd_;
  std::vector<std::uint8_t> buffer_;
  std::uint32_t crc_ = 0;
  int error_ = 0;
};

// At most this long a relative path, as the store keeps its length in 16 bits.
constexpr std::size_t kMaxPath = 0xffff;

// Rounds up: an empty file has no chunk, one of exactly kChunk bytes has one, and one byte more
// makes two.
std::uint64_t chunks_for(std::uint64_t size) {
  return (size + FileFingerprint::kChunk - 1) / FileFingerprint::kChunk;
}

}  // namespace

// The inode shows a file replaced by renaming another over it. The change time shows an edit after
// which the modification time was set back, since programs cannot set the change time the same
// way.
FileIdentity FileIdentity::of(const struct stat& info) {
  return {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
          static_cast<std::uint64_t>(info.st_size), ns_of(info.st_mtim), ns_of(info.st_ctim)};
}

DigestStore::DigestStore(std::string folder, std::string real_folder, std::string file,
                         Options options)
    : folder_(std::move(folder)),
      real_folder_(std::move(real_folder)),
      file_(std::move(file)),
      options_(std::move(options)) {}

// The name comes from the resolved path, so different spellings of one folder share a store. It
// keeps 32 hex digits, or 128 bits, of the digest; load compares the full path stored inside, so a
// shared name would be noticed.
std::string DigestStore::file_for(const std::string& store_dir, const std::string& real_folder) {
  const std::string name =
      digest::hex(digest::Algorithm::sha256,
                  {reinterpret_cast<const std::uint8_t*>(real_folder.data()), real_folder.size()});
  return join(join(store_dir, "digests"), name.substr(0, 32) + ".digests");
}

std::unique_ptr<DigestStore> DigestStore::open(const std::string& store_dir,
                                               const std::string& folder, Options options,
                                               std::optional<std::string>& warning) {
  warning.reset();
  // Null means working without a store: the free digest_file then reads each file directly.
  if (store_dir.empty()) return nullptr;
  char real[PATH_MAX];
  // A folder that cannot be resolved fails its walk anyway.
  if (!::realpath(folder.c_str(), real)) return nullptr;
  // Copied out first, because `options` is moved into the store below.
  const bool rehash = options.rehash;
  std::unique_ptr<DigestStore> store(
      new DigestStore(folder, real, file_for(store_dir, real), std::move(options)));
  if (rehash) {
    store->changed_ = true;  // written afresh even when no file is read
    return store;
  }
  // A failed load may have filled in entries before it reached the damage. Both containers are
  // emptied together, as entries are meaningless without their chunks.
  if (auto why = store->load()) {
    store->entries_.clear();
    store->chunks_.clear();
    warning = "The digest store " + store->file_ + " " + *why +
              "; every file is read again and the store is rebuilt";
  }
  return store;
}

std::optional<std::string> DigestStore::load() {
  // O_NOFOLLOW makes a symbolic link fail to open. O_NONBLOCK keeps the open from waiting for a
  // writer if the name is a pipe, which the S_ISREG test then turns away.
  const int raw = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (raw < 0) {
    if (errno == ENOENT) return std::nullopt;  // the folder's first run
    return std::string("cannot be read: ") + std::strerror(errno);
  }
  const base::UniqueFd fd(raw);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return std::string("cannot be read: ") + std::strerror(errno);
  if (!S_ISREG(info.st_mode)) return std::string("is not a file");
  if (info.st_uid != ::geteuid()) return std::string("is not owned by you");

  Reader in(fd.get());
  // Evaluated at the point of failure, so it reports a read error with its errno if there was one
  // and damage otherwise.
  const auto damaged = [&in]() -> std::optional<std::string> {
    if (in.failed) return std::string("cannot be read: ") + std::strerror(in.failed);
    return std::string("is damaged");
  };
  char magic[sizeof kMagic];
  std::uint32_t version = 0;
  std::uint32_t order = 0;
  if (!in.read(magic, sizeof magic) || std::memcmp(magic, kMagic, sizeof magic) != 0)
    return damaged();
  if (!in.value(version) || !in.value(order)) return damaged();
  if (version != kVersion || order != kOrderMark) return std::string("is of another version");
  std::uint32_t folder_size = 0;
  // Bounded before the string is allocated, since the checksum that would reveal a bad length is
  // only checked at the end.
  if (!in.value(folder_size) || folder_size > PATH_MAX) return damaged();
  std::string folder(folder_size, '\0');
  if (!in.read(folder.data(), folder.size())) return damaged();
  if (folder != real_folder_) return "belongs to another folder (" + folder + ")";
  std::uint64_t count = 0;
  // An entry takes more than one byte, so a count above the file's size must be wrong; this is
  // tested before memory is reserved for it.
  if (!in.value(count) || count > static_cast<std::uint64_t>(info.st_size)) return damaged();
  entries_.reserve(static_cast<std::size_t>(count));
  std::string path;
  for (std::uint64_t i = 0; i < count; ++i) {
    std::uint16_t path_size = 0;
    if (!in.value(path_size)) return damaged();
    path.resize(path_size);
    Entry entry;
    FileIdentity& id = entry.identity;
    if (!in.read(path.data(), path.size()) || !in.value(id.device) || !in.value(id.inode) ||
        !in.value(id.size) || !in.value(id.mtime_ns) || !in.value(id.ctime_ns) ||
        !in.value(entry.flags))
      return damaged();
    // Digests are present only where their flag says so, SHA-1 before SHA-256, exactly as save
    // writes them.
    if ((entry.flags & kHasSha1) && !in.read(entry.sha1.data(), entry.sha1.size()))
      return damaged();
    if ((entry.flags & kHasSha256) && !in.read(entry.sha256.data(), entry.sha256.size()))
      return damaged();
    // The count must agree with the file size by the same rule keep applies.
    if (!in.value(entry.chunks) || entry.chunks != chunks_for(id.size)) return damaged();
    entry.first = chunks_.size();
    chunks_.resize(chunks_.size() + entry.chunks);
    if (!in.read(chunks_.data() + entry.first, entry.chunks * sizeof(std::uint32_t)))
      return damaged();
    entries_.insert_or_assign(path, entry);
  }
  // Taken before the stored checksum is read, because reading that value adds its own bytes to the
  // running CRC.
  const std::uint32_t computed = in.crc();
  std::uint32_t crc = 0;
  if (!in.value(crc) || crc != computed || !in.at_end()) return damaged();
  return std::nullopt;
}

// Gives nothing for a racy entry or one that lacks this algorithm, and the caller then reads the
// file. The chunks are copied out, so the result stays valid when chunks_ later grows. Needs
// mutex_ held.
std::optional<FileDigest> DigestStore::reuse(digest::Algorithm algorithm,
                                             const Entry& entry) const {
  if (entry.flags & kRacy || !(entry.flags & flag_of(algorithm))) return std::nullopt;
  FileDigest out;
  out.hex = algorithm == digest::Algorithm::sha1 ? to_hex(entry.sha1) : to_hex(entry.sha256);
  out.fingerprint = FileFingerprint::restored(
      entry.identity.size,
      std::vector<std::uint32_t>(chunks_.begin() + entry.first,
                                 chunks_.begin() + entry.first + entry.chunks));
  return out;
}

// Called with mutex_ held.
void DigestStore::keep(digest::Algorithm algorithm, const std::string& rel_path,
                       const FileIdentity& identity, const FileDigest& digest) {
  const std::int64_t now = options_.now_ns ? options_.now_ns() : wall_clock_ns();
  // A second write within the same clock tick could leave size and times as they were, so a file
  // changed this recently is not trusted. With a window of 2 s and a change at 100 s, recording at
  // 101 s is racy (102 >= 101) and at 103 s is not. Times in the future are racy too.
  const bool racy = std::max(identity.mtime_ns, identity.ctime_ns) +
                        static_cast<std::int64_t>(options_.racy_window.count()) >=
                    now;
  Entry entry;
  const auto found = entries_.find(rel_path);
  // The other digest stays when it was taken of these very bytes.
  if (found != entries_.end() && found->second.identity == identity &&
      !(found->second.flags & kRacy))
    entry = found->second;
  entry.identity = identity;
  entry.used = true;
  const std::uint8_t flag = flag_of(algorithm);
  const bool parsed = algorithm == digest::Algorithm::sha1 ? from_hex(digest.hex, entry.sha1)
                                                           : from_hex(digest.hex, entry.sha256);
  const auto& chunks = digest.fingerprint.chunks();
  // A digest that does not fit the identity is not stored, and the previous entry goes as well,
  // since it would describe something else or be incomplete.
  if (!parsed || digest.fingerprint.size() != identity.size ||
      chunks.size() != chunks_for(identity.size) || rel_path.size() > kMaxPath) {
    if (found != entries_.end()) entries_.erase(found);
    return;
  }
  // Adds this algorithm to those already known and sets the racy bit anew: SHA-256 added to a
  // settled SHA-1 entry gives 1 | 2 = 3.
  entry.flags = static_cast<std::uint8_t>((entry.flags & ~kRacy) | flag | (racy ? kRacy : 0));
  // New chunks go to the end, so the positions held by other entries stay valid. A replaced
  // entry's old chunks remain in memory unreferenced, and save does not write them.
  entry.first = chunks_.size();
  entry.chunks = static_cast<std::uint32_t>(chunks.size());
  chunks_.insert(chunks_.end(), chunks.begin(), chunks.end());
  entries_.insert_or_assign(rel_path, entry);
}

// Compares text only, so the path must begin with the folder as it was given to open, not as
// resolved. For "site" the prefix is "site/": "site/a.html" gives "a.html", while "sitemap/a.html"
// and "site/" itself give nothing.
std::optional<std::string> DigestStore::relative(const std::string& full_path) const {
  const std::string prefix = join(folder_, "");
  if (full_path.size() <= prefix.size() || full_path.compare(0, prefix.size(), prefix) != 0)
    return std::nullopt;
  return full_path.substr(prefix.size());
}

// Paths outside the folder are hashed without the store. The lock covers only the lookup and the
// recording, so several threads can hash at once; two that miss on the same file both read it, and
// the later one's entry stays.
FileDigest DigestStore::digest(digest::Algorithm algorithm, const std::string& full_path,
                               const std::atomic<bool>* stop) {
  const auto rel_path = relative(full_path);
  if (!rel_path) return digest_file(algorithm, full_path, stop);
  struct stat info {};
  // A failed stat is not reported here; the opening below deals with such a path.
  if (::stat(full_path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
    std::lock_guard lock(mutex_);
    const auto found = entries_.find(*rel_path);
    if (found != entries_.end() && found->second.identity == FileIdentity::of(info)) {
      if (auto reused = reuse(algorithm, found->second)) {
        found->second.used = true;
        ++counts_.reused;
        return std::move(*reused);
      }
    }
  }
  const base::RegularFile file = open_for_reading(full_path);
  FileDigest out = digest_file(algorithm, file, full_path, stop);
  struct stat after {};
  // The identity comes from the opened file, not from the stat above, as the path may have been
  // given to another file in between.
  const FileIdentity before = FileIdentity::of(file.info);
  std::lock_guard lock(mutex_);
  ++counts_.read;
  changed_ = true;
  // A file that changed while it was read has no one digest to keep.
  if (::fstat(file.fd.get(), &after) == 0 && FileIdentity::of(after) == before)
    keep(algorithm, *rel_path, before, out);
  else
    entries_.erase(*rel_path);
  return out;
}

// For a caller that already holds the file's content: `opened` must describe the file the bytes
// came from, and `bytes` must be all of it, or keep finds the sizes unequal and drops the entry.
void DigestStore::remember(digest::Algorithm algorithm, const std::string& full_path,
                           const struct stat& opened, std::span<const std::uint8_t> bytes) {
  const auto rel_path = relative(full_path);
  if (!rel_path) return;
  struct stat now {};
  const FileIdentity identity = FileIdentity::of(opened);
  // The path must still lead to the file that was read, unchanged; otherwise the bytes say nothing
  // about what is there now.
  if (::stat(full_path.c_str(), &now) != 0 || FileIdentity::of(now) != identity) return;
  FileDigest digest;
  digest.hex = digest::hex(algorithm, bytes);
  digest.fingerprint.add(bytes);
  digest.fingerprint.finish();
  std::lock_guard lock(mutex_);
  changed_ = true;
  keep(algorithm, *rel_path, identity, digest);
}

void DigestStore::forget(const std::string& full_path) {
  const auto rel_path = relative(full_path);
  if (!rel_path) return;
  std::lock_guard lock(mutex_);
  // The erase stands first because || would skip it once changed_ is true.
  changed_ = entries_.erase(*rel_path) > 0 || changed_;
}

std::optional<std::string> DigestStore::save() {
  std::lock_guard lock(mutex_);
  // An entry not looked at this run stays while its file keeps its identity: one stat.
  for (auto it = entries_.begin(); it != entries_.end();) {
    struct stat info {};
    if (!it->second.used &&
        (::stat(join(folder_, it->first).c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
         FileIdentity::of(info) != it->second.identity)) {
      it = entries_.erase(it);
      changed_ = true;
    } else {
      // Also spares this entry the stat if save is called again.
      it->second.used = true;
      ++it;
    }
  }
  // Tested after the loop, since dropping a stale entry is itself a change to write.
  if (!changed_) return std::nullopt;
  const std::string dir = file_.substr(0, file_.rfind('/'));
  if (!make_private_dirs(dir)) return "Cannot make the folder " + dir + ": " + std::strerror(errno);
  // The temporary file lies in the same folder because rename replaces a file in one step only
  // within one file system. Until then the old store stays whole.
  std::string temp = file_ + ".XXXXXX";
  const int raw = ::mkstemp(temp.data());
  if (raw < 0) return "Cannot write " + file_ + ": " + std::strerror(errno);
  base::UniqueFd fd(raw);
  // The errno is passed in as an argument, so it is read before unlink can overwrite it.
  const auto fail = [&](int error) {
    ::unlink(temp.c_str());
    return "Cannot write " + file_ + ": " + std::strerror(error);
  };
  if (::fchmod(fd.get(), 0600) != 0) return fail(errno);
  Writer out(fd.get());
  out.write(kMagic, sizeof kMagic);
  out.value(kVersion);
  out.value(kOrderMark);
  out.value(static_cast<std::uint32_t>(real_folder_.size()));
  out.write(real_folder_.data(), real_folder_.size());
  out.value(static_cast<std::uint64_t>(entries_.size()));
  for (const auto& [path, entry] : entries_) {
    // The cast loses nothing, as keep refuses paths longer than kMaxPath and load reads lengths of
    // 16 bits.
    out.value(static_cast<std::uint16_t>(path.size()));
    out.write(path.data(), path.size());
    // Written field by field, so that no struct padding reaches the file; load reads the fields in
    // this same order.
    const FileIdentity& id = entry.identity;
    out.value(id.device);
    out.value(id.inode);
    out.value(id.size);
    out.value(id.mtime_ns);
    out.value(id.ctime_ns);
    out.value(entry.flags);
    if (entry.flags & kHasSha1) out.write(entry.sha1.data(), entry.sha1.size());
    if (entry.flags & kHasSha256) out.write(entry.sha256.data(), entry.sha256.size());
    out.value(entry.chunks);
    out.write(chunks_.data() + entry.first, entry.chunks * sizeof(std::uint32_t));
  }
  // The argument is evaluated before the write, so the stored value covers everything before it
  // and not itself.
  out.value(out.crc());
  if (const int error = out.flush()) return fail(error);
  // Synced before the rename, so that after a crash the store's name does not lead to content that
  // never reached the disk.
  if (::fsync(fd.get()) != 0) return fail(errno);
  if (::rename(temp.c_str(), file_.c_str()) != 0) return fail(errno);
  changed_ = false;
  // The rename itself lasts once the folder is synced too.
  if (const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir_fd >= 0) {
    const base::UniqueFd closing(dir_fd);
    ::fsync(dir_fd);
  }
  return std::nullopt;
}

// Counts only calls of digest for files inside the folder; remember adds to neither number.
DigestStore::Counts DigestStore::counts() const {
  std::lock_guard lock(mutex_);
  return counts_;
}

std::size_t DigestStore::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

FileDigest digest_file(digest::Algorithm algorithm, const std::string& full_path,
                       DigestStore* store, const std::atomic<bool>* stop) {
  return store ? store->digest(algorithm, full_path, stop)
               : digest_file(algorithm, full_path, stop);
}

std::unique_ptr<DigestStore> open_digest_store(const PublisherSettings& settings,
                                               const DeployOptions& options,
                                               const std::string& work_dir, RunLog& log) {
  std::optional<std::string> warning;
  DigestStore::Options store_options;
  store_options.rehash = options.rehash;
  auto store = DigestStore::open(settings.digest_store_dir, work_dir, store_options, warning);
  if (warning) log.warning(*warning);
  return store;
}

void save_digest_store(DigestStore* store, RunLog& log) {
  if (!store) return;
  if (const auto failure = store->save())
    log.warning(*failure + "; the next publish reads every file again");
}

}  // namespace korimbel
