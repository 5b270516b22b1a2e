// Ctrl-C and SIGTERM during a publish: the first asks the run to stop between requests, so that
// the program can say what the live site holds; a second Ctrl-C ends the program at once.
#pragma once

#include <signal.h>

#include <atomic>

namespace korimbel::host {

class StopSignals {
 public:
  // Installs the handlers for as long as it lives; one at a time.
  StopSignals();
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // Set by the first signal.
  const std::atomic<bool>& flag() const;
  bool stopped() const { return flag().load(); }

 private:
  struct sigaction previous_int_ {};
  struct sigaction previous_term_ {};
};

}  // namespace korimbel::host
