/*
 * Finds the launcher, starts it detached with the URL as its one argument, and turns the outcome
 * into opened or a reason in words.
 */
#include "korimbel/base/browser.h"

#include "korimbel/base/process.h"

namespace korimbel::base {

UrlOpened open_url(const std::string& url, const UrlLauncher& launcher) {
  const auto program = find_program(launcher.program);
  if (!program) return {false, launcher.program + ": program not found"};
  const Handover handover = launch_detached({*program, url}, launcher.handover_wait);
  if (!handover.error.empty()) return {false, handover.error};
  if (handover.succeeded()) return {true, {}};
  // Negative here means a signal's number: -9 for a launcher killed by SIGKILL.
  if (handover.exit_code < 0) return {false, launcher.program + " was ended by a signal"};
  return {false, launcher.program + " exited with status " + std::to_string(handover.exit_code)};
}

}  // namespace korimbel::base
