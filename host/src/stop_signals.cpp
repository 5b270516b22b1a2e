#include "stop_signals.h"

#include <unistd.h>

namespace korimbel::host {
namespace {

// A signal handler can reach nothing else.
std::atomic<bool> stop_requested{false};
static_assert(std::atomic<bool>::is_always_lock_free);

void on_signal(int) {
  if (stop_requested.exchange(true)) ::_exit(130);
  static const char note[] =
      "\nStopping: requests under way get a few seconds to end "
      "(press Ctrl-C again to quit at once)...\n";
  // Nothing to do if the terminal is gone (a hangup): the run stops all the same.
  [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, note, sizeof note - 1);
}

}  // namespace

StopSignals::StopSignals() {
  stop_requested = false;
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, &previous_int_);
  ::sigaction(SIGTERM, &action, &previous_term_);
  // A closed terminal asks the run to stop as SIGTERM does, rather than killing it mid-change.
  ::sigaction(SIGHUP, &action, &previous_hup_);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, &previous_pipe_);
}

StopSignals::~StopSignals() {
  ::sigaction(SIGINT, &previous_int_, nullptr);
  ::sigaction(SIGTERM, &previous_term_, nullptr);
  ::sigaction(SIGHUP, &previous_hup_, nullptr);
  ::sigaction(SIGPIPE, &previous_pipe_, nullptr);
}

const std::atomic<bool>& StopSignals::flag() const {
  return stop_requested;
}

}  // namespace korimbel::host
