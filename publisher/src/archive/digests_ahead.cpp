/*
 * Gives each path a slot that goes from waiting through hashing to done; known digests start at
 * done. Whoever moves a slot out of waiting under the mutex, the thread or a take(), hashes it, so
 * neither repeats the other's work. Hashing runs unlocked, and one condition variable announces
 * finished slots, takes and shutdown.
 */
#include "archive/digests_ahead.h"

#include <stdexcept>
#include <utility>

namespace korimbel {

DigestsAhead::DigestsAhead(std::vector<std::string> paths, digest::Algorithm algorithm,
                           std::size_t lookahead, std::map<std::string, FileDigest> known,
                           const std::atomic<bool>* cancel, DigestStore* store)
    : paths_(std::move(paths)),
      algorithm_(algorithm),
      lookahead_(lookahead),
      cancel_(cancel),
      store_(store),
      slots_(paths_.size()) {
  for (std::size_t i = 0; i < paths_.size(); ++i) {
    index_of_.emplace(paths_[i], i);
    if (auto found = known.find(paths_[i]); found != known.end()) {
      slots_[i].digest = std::move(found->second);
      slots_[i].state = Slot::State::done;
    }
  }
  thread_ = std::jthread([this] { run(); });
}

DigestsAhead::~DigestsAhead() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  // The thread may be asleep in run(); without this wake-up its join could block forever.
  changed_.notify_all();
}

// Hashes slot `index`, which the caller marked as hashing, with the lock released meanwhile.
void DigestsAhead::hash_into(std::size_t index, std::unique_lock<std::mutex>& lock) {
  lock.unlock();
  std::optional<FileDigest> digest;
  std::exception_ptr error;
  try {
    digest = digest_file(algorithm_, paths_[index], store_, cancel_);
  } catch (...) {
    // Kept for take() to rethrow; escaping the thread, it would end the program.
    error = std::current_exception();
  }
  lock.lock();
  slots_[index].digest = std::move(digest);
  slots_[index].error = error;
  slots_[index].state = Slot::State::done;
  changed_.notify_all();
}

void DigestsAhead::run() {
  std::unique_lock lock(mutex_);
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    // With a lookahead of 2 and nothing taken, files 0 and 1 are hashed and file 2 waits for the
    // first take().
    changed_.wait(lock, [&] { return stopping_ || i < taken_ + lookahead_; });
    // Slots left waiting here are hashed by their own take(), so leaving early strands no caller.
    if (stopping_ || (cancel_ && cancel_->load())) return;
    if (slots_[i].state != Slot::State::waiting) continue;
    slots_[i].state = Slot::State::hashing;
    hash_into(i, lock);
  }
}

FileDigest DigestsAhead::take(const std::string& path) {
  const auto found = index_of_.find(path);
  if (found == index_of_.end()) throw std::logic_error("No digest is kept for " + path);
  const std::size_t index = found->second;
  std::unique_lock lock(mutex_);
  ++taken_;
  changed_.notify_all();
  Slot& slot = slots_[index];
  if (slot.state == Slot::State::waiting) {
    slot.state = Slot::State::hashing;
    hash_into(index, lock);
  } else {
    changed_.wait(lock, [&] { return slot.state == Slot::State::done; });
  }
  if (slot.error) std::rethrow_exception(slot.error);
  return std::move(*slot.digest);
}

}  // namespace korimbel
