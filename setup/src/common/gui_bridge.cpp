#include "gui_bridge.h"

#include <QMetaObject>
#include <QTimer>

namespace korimbel::setup {

void GuiBridge::post(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  // Posting under the lock: the receiver cannot be destroyed in between, and Qt drops the events
  // of an object when it is destroyed.
  if (receiver_) QMetaObject::invokeMethod(receiver_, std::move(task), Qt::QueuedConnection);
}

void GuiBridge::post_later(std::chrono::milliseconds delay, std::function<void()> task) {
  std::lock_guard lock(mutex_);
  if (!receiver_) return;
  QObject* receiver = receiver_;
  QMetaObject::invokeMethod(
      receiver,
      [receiver, delay, task = std::move(task)] { QTimer::singleShot(delay, receiver, task); },
      Qt::QueuedConnection);
}

void GuiBridge::disconnect() {
  std::lock_guard lock(mutex_);
  receiver_ = nullptr;
}

}  // namespace korimbel::setup
