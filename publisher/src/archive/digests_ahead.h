// Digests of the files an upload step sends, computed on a thread of their own ahead of the
// uploads that need them: hashing the next files overlaps the uploads in flight instead of
// holding each upload until its own file is hashed. An upload that comes first hashes its file
// itself. At most `lookahead` files are hashed ahead of the uploads, so that a large site's
// files are still in the page cache when they are sent.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "archive/digest.h"
#include "archive/digest_store.h"
#include "archive/file_fingerprint.h"

namespace korimbel {

class DigestsAhead {
 public:
  // The files at `paths`, in the order the uploads will want them; `known` digests, by the same
  // paths, are not computed again; `store`, when given, is asked first. Hashing stops for good
  // once `cancel` is set.
  DigestsAhead(std::vector<std::string> paths, digest::Algorithm algorithm, std::size_t lookahead,
               std::map<std::string, FileDigest> known = {},
               const std::atomic<bool>* cancel = nullptr, DigestStore* store = nullptr);
  DigestsAhead(const DigestsAhead&) = delete;
  DigestsAhead& operator=(const DigestsAhead&) = delete;
  ~DigestsAhead();

  // The digest of the file at `path` (one of the constructor's paths, each taken once), waiting
  // for the thread when it is hashing that file. Throws what hashing it threw.
  FileDigest take(const std::string& path);

 private:
  struct Slot {
    enum class State { waiting, hashing, done } state = State::waiting;
    std::optional<FileDigest> digest;
    std::exception_ptr error;
  };
  void run();
  void hash_into(std::size_t index, std::unique_lock<std::mutex>& lock);

  const std::vector<std::string> paths_;
  const digest::Algorithm algorithm_;
  const std::size_t lookahead_;
  const std::atomic<bool>* const cancel_;
  DigestStore* const store_;
  std::map<std::string, std::size_t> index_of_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Slot> slots_;  // guarded by mutex_
  std::size_t taken_ = 0;    // guarded by mutex_: take() calls so far
  bool stopping_ = false;    // guarded by mutex_
  std::jthread thread_;      // last: joined before anything it uses goes away
};

}  // namespace korimbel
