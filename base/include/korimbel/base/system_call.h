// System calls that a signal may interrupt.
#pragma once

#include <cerrno>

namespace korimbel::base {

// Calls `call` again for as long as it fails with EINTR, and returns its last result: a signal
// arriving during a read, write, poll or wait is no failure of the call itself.
template <typename Call>
auto retry_on_interrupt(Call&& call) -> decltype(call()) {
  for (;;) {
    const auto result = call();
    if (!(result < 0 && errno == EINTR)) return result;
  }
}

}  // namespace korimbel::base
