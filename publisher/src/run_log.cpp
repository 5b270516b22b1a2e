/*
 * Collects the tagged lines of a publish run and builds the results that carry them. Lines go
 * through `lines_`, which points either at the run's own store or at one lent by a caller; the own
 * store passes them on to the host through `feed`. Callers give the credentials first, write lines
 * as they work, then take a result from `fail`, `done` or one of the error forms and put it
 * through `seal`, which hides the credentials in it.
 */
#include "run_log.h"

#include <algorithm>
#include <cstdio>

#include "text_format.h"

namespace korimbel {
namespace {

// At most this many failed files are named one by one.
constexpr std::size_t kFailuresNamed = 10;
// A "Progress:" line after every this many files.
constexpr std::size_t kProgressEvery = 50;

}  // namespace

RunLog::RunLog(const DeployOptions* options) : options_(options), lines_(&own_) {
  // The callback holds `this` and `lines_` points at a member, so a copy would still refer to the
  // first object; the class is not copyable.
  if (options_ && options_->on_log) own_ = LogLines([this](const std::string& l) { feed(l); });
}

RunLog::RunLog(LogLines& lines, std::initializer_list<std::string_view> secrets)
    : secrets_(secrets.begin(), secrets.end()), lines_(&lines) {}

void RunLog::set_secrets(std::vector<std::string> secrets) {
  secrets_ = std::move(secrets);
}

void RunLog::tagged(std::string_view tag, std::string_view text) {
  std::string out;
  out.reserve(tag.size() + text.size());
  out += tag;
  out += text;
  lines_->add(std::move(out));
}

void RunLog::advice(std::size_t number, std::string_view text) {
  lines_->add("  " + std::to_string(number) + ". " + std::string(text));
}

void RunLog::response_body(std::string_view body) {
  // Hiding comes before the cut: a key split by the limit would no longer match, and its first
  // part would show.
  debug("Response: " + utf8_prefix(hidden(body), 500));
}

std::string RunLog::retry_line(std::string_view what, std::string_view reason, int next_attempt,
                               int max_attempts, std::chrono::milliseconds delay) {
  return "[WARNING] Retrying " + std::string(what) + " (" + std::string(reason) + ") in " +
         seconds_text(delay) + " s, attempt " + std::to_string(next_attempt) + " of " +
         std::to_string(max_attempts);
}

void RunLog::progress(std::size_t done, std::size_t total) {
  if (done % kProgressEvery != 0 && done != total) return;
  const double share = static_cast<double>(done) / static_cast<double>(total);
  // The cast drops the fraction: 50 of 120 is 41.67 and shows as 41%.
  const auto percent = static_cast<long long>(share * 100.0);
  info("Progress: " + std::to_string(done) + "/" + std::to_string(total) + " files (" +
       std::to_string(percent) + "%)");
}

void RunLog::failures(const std::vector<Failure>& failed) {
  for (std::size_t i = 0; i < failed.size() && i < kFailuresNamed; ++i)
    error("Failed: " + failed[i].path + " (" + failed[i].reason + ")");
  // With 13 failures, ten are named and this line counts the other 3.
  if (failed.size() > kFailuresNamed)
    error("... and " + std::to_string(failed.size() - kFailuresNamed) + " more failures");
}

std::string RunLog::hidden(std::string_view text) const {
  std::vector<std::string_view> keys(secrets_.begin(), secrets_.end());
  return without_secrets(text, keys);
}

DeployResult RunLog::fail(std::string message) const {
  // Adds no line of its own, so an error line must be written before this joins the log.
  return DeployResult::failure(std::move(message), joined());
}

DeployResult RunLog::done(std::string message) const {
  DeployResult result = fail(std::move(message));
  result.success = true;
  return result;
}

DeployResult RunLog::replaced_by_error(std::string_view message_head, std::string_view what) const {
  const std::string error = hidden(what);
  DeployResult result =
      DeployResult::failure(std::string(message_head) + error, "[ERROR] " + error);
  // This line never enters `lines_`, so the store's callback does not see it and it is fed by
  // hand. A lent log has no options and feeds nothing here.
  if (lines_ == &own_ && options_ && options_->on_log) feed(result.log);
  return result;
}

DeployResult RunLog::ended_by_error(std::string_view message_head, std::string_view what) {
  const std::string error_line = hidden(what);
  // Written before `fail` joins the lines, so the result includes it.
  error(error_line);
  return fail(std::string(message_head) + error_line);
}

void RunLog::seal(DeployResult& result) const {
  std::vector<std::string_view> keys(secrets_.begin(), secrets_.end());
  hide_secrets(result, keys);
}

// The host sees each line as the result will show it: keys of 8 characters or more hidden,
// as seal hides them (a shorter one would garble our own words).
void RunLog::feed(const std::string& line) const {
  std::vector<std::string_view> keys;
  for (const std::string& secret : secrets_)
    if (secret.size() >= 8) keys.push_back(secret);
  options_->on_log(keys.empty() ? line : without_secrets(line, keys));
}

}  // namespace korimbel
