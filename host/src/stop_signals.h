// Ctrl-C, SIGTERM and SIGHUP during a publish: the first asks the run to stop, so that the
// program can say what the live site holds (requests under way get a short grace, then are cut
// off); a second ends the program at once. SIGPIPE is ignored meanwhile: a reader that goes away
// (`| head`) ends the output, not the run, which still finishes or stops cleanly.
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
  struct sigaction previous_hup_ {};
  struct sigaction previous_pipe_ {};
};

}  // namespace korimbel::host
