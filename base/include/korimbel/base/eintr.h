// A system call made again while a signal interrupts it before it did anything.
#pragma once

#include <cerrno>

namespace korimbel::base {

// `call()` (a read, a write, a wait: anything that returns a negative value and sets errno on
// failure) until it does not fail with EINTR; its last result.
template <class Call>
auto retry_on_eintr(Call call) {
  auto result = call();
  while (result < 0 && errno == EINTR) result = call();
  return result;
}

}  // namespace korimbel::base
