// The digests of a published folder's files, kept between runs with what identifies each file's
// content cheaply (device, inode, size, modification and change time in nanoseconds): a
// republish reads again only the files whose identity changed, not the whole gallery.
//
// A file is trusted only when all five values match; its change time cannot be put back by the
// program that changed it, unlike its size and modification time. A file modified within
// `racy_window` of the moment its entry was taken is read again on the next run, so that a write
// in the same timestamp tick cannot hide behind matching times. The check while sending stays:
// a stale digest still fails its upload.
#pragma once

#include <sys/stat.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "archive/digest.h"
#include "archive/file_fingerprint.h"
#include "site_publisher/deploy_options.h"
#include "site_publisher/publisher_settings.h"

namespace korimbel {

class RunLog;

// What identifies a file's content without reading it.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;

  static FileIdentity of(const struct stat& info);
  bool operator==(const FileIdentity&) const = default;
};

class DigestStore {
 public:
  struct Options {
    bool rehash = false;  // start empty whatever is kept, and write the store afresh
    // Coarse enough for the file systems in use (FAT keeps times to two seconds).
    std::chrono::nanoseconds racy_window = std::chrono::seconds(2);
    // The wall clock, in nanoseconds since the epoch; tests move it.
    std::function<std::int64_t()> now_ns;
  };

  // The store of `folder` (as the walk names it: files' full paths start with it) kept in
  // `store_dir`, one per real path of the folder. A store that cannot be used is set aside:
  // `warning` then tells why, and the run starts empty and rewrites it.
  static std::unique_ptr<DigestStore> open(const std::string& store_dir, const std::string& folder,
                                           Options options, std::optional<std::string>& warning);

  // The digest and fingerprint of the file at `full_path`: from the store when its identity
  // matches, else read and hashed, and kept. A file outside the folder (a stripped copy)
  // bypasses the store. Safe from several threads; throws what digest_file throws.
  FileDigest digest(digest::Algorithm algorithm, const std::string& full_path,
                    const std::atomic<bool>* stop = nullptr);

  // Keeps the digest of bytes read whole from `full_path`, whose status at opening was `opened`,
  // when the file still has that identity.
  void remember(digest::Algorithm algorithm, const std::string& full_path,
                const struct stat& opened, std::span<const std::uint8_t> bytes);

  // Forgets the file at `full_path`: its bytes were found to differ from its entry.
  void forget(const std::string& full_path);

  // Writes the store atomically (a new file, synced, renamed over the old one) when it changed
  // since it was read or last written; the entries of files that are gone or changed are left
  // out. Why it could not be written, when it could not.
  std::optional<std::string> save();

  // How many digests came from the store and how many from reading this run.
  struct Counts {
    std::size_t reused = 0;
    std::size_t read = 0;
  };
  Counts counts() const;
  std::size_t size() const;
  const std::string& file() const { return file_; }

  // The store's file for the folder whose real path is `real_folder`.
  static std::string file_for(const std::string& store_dir, const std::string& real_folder);

 private:
  struct Entry {
    FileIdentity identity;
    std::array<std::uint8_t, 20> sha1{};
    std::array<std::uint8_t, 32> sha256{};
    std::uint8_t flags = 0;    // which digests it holds, and whether it is racy
    bool used = false;         // looked up or taken this run: known to be current
    std::uint32_t chunks = 0;  // fingerprint checksums, at `first` in chunks_
    std::uint64_t first = 0;
  };

  DigestStore(std::string folder, std::string real_folder, std::string file, Options options);
  // Parses the kept store; why it cannot be used, when it cannot.
  std::optional<std::string> load();
  std::optional<FileDigest> reuse(digest::Algorithm algorithm, const Entry& entry) const;
  void keep(digest::Algorithm algorithm, const std::string& rel_path, const FileIdentity& identity,
            const FileDigest& digest);
  // The file's path relative to the folder; none outside it.
  std::optional<std::string> relative(const std::string& full_path) const;

  const std::string folder_;       // as the walk names it
  const std::string real_folder_;  // what the store is kept for
  const std::string file_;
  const Options options_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;  // guarded by mutex_, by relative path
  std::vector<std::uint32_t> chunks_;               // guarded by mutex_: the fingerprints
  Counts counts_;                                   // guarded by mutex_
  bool changed_ = false;                            // guarded by mutex_: since read or written
};

// The file's digest through `store`, or read as without one.
FileDigest digest_file(digest::Algorithm algorithm, const std::string& full_path,
                       DigestStore* store, const std::atomic<bool>* stop = nullptr);

// The store the run's settings ask for, for the folder `work_dir`, its warning logged; none
// without a store folder.
std::unique_ptr<DigestStore> open_digest_store(const PublisherSettings& settings,
                                               const DeployOptions& options,
                                               const std::string& work_dir, RunLog& log);
// Saves the store when there is one; a failure is a warning, as the publish itself is sound.
void save_digest_store(DigestStore* store, RunLog& log);

}  // namespace korimbel
