// Hands work from a worker thread to the GUI thread's event loop. Work reaches the receiver only
// while it lives: a window closed during a run simply stops hearing from its worker.
#pragma once

#include <QObject>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

namespace korimbel::setup {

class GuiBridge {
 public:
  explicit GuiBridge(QObject* receiver) : receiver_(receiver) {}
  GuiBridge(const GuiBridge&) = delete;
  GuiBridge& operator=(const GuiBridge&) = delete;

  // Runs `task` on the receiver's thread as soon as its event loop gets to it; tasks run in the
  // order in which they were posted.
  void post(std::function<void()> task);
  // Runs `task` on the receiver's thread `delay` after the event loop took the hand-over.
  void post_later(std::chrono::milliseconds delay, std::function<void()> task);
  // Called on the GUI thread before the receiver goes away.
  void disconnect();

 private:
  std::mutex mutex_;
  QObject* receiver_;
};

}  // namespace korimbel::setup
