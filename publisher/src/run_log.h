// RunLog: the one writer of a publish run's lines. Every level tag is written here, the live
// feed to the host goes from here, and the run's credentials are hidden here.
#pragma once

#include <chrono>
#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "site_publisher/deploy_options.h"
#include "site_publisher/deploy_result.h"
#include "site_publisher/log_lines.h"

namespace korimbel {

class RunLog {
 public:
  // A run's own log: each line goes on to `options.on_log` (when set), credentials hidden.
  explicit RunLog(const DeployOptions* options = nullptr);
  // A log lent to a service operation: lines go into `lines`, which feeds the host already.
  explicit RunLog(LogLines& lines, std::initializer_list<std::string_view> secrets = {});
  RunLog(const RunLog&) = delete;
  RunLog& operator=(const RunLog&) = delete;

  // The credentials of the run, as soon as they are known; later lines and results hide them.
  void set_secrets(std::vector<std::string> secrets);

  void info(std::string_view text) { tagged("[INFO] ", text); }
  void success(std::string_view text) { tagged("[SUCCESS] ", text); }
  void warning(std::string_view text) { tagged("[WARNING] ", text); }
  void error(std::string_view text) { tagged("[ERROR] ", text); }
  void debug(std::string_view text) { tagged("[DEBUG] ", text); }
  // The heading of a numbered list of advice, then its items (untagged, "  1. ...").
  void suggestion(std::string_view heading) { tagged("[SUGGESTION] ", heading); }
  void advice(std::size_t number, std::string_view text);
  // A line made elsewhere with its tag already on it (by a worker, or a shared helper).
  void line(std::string text) { lines_->add(std::move(text)); }

  // The "[DEBUG] Response: " line of an answer that was not understood: credentials hidden
  // first, then cut to 500 characters.
  void response_body(std::string_view body);
  // A warning made on a worker thread, which the driver's thread writes with line().
  static std::string warning_line(std::string_view text) {
    return "[WARNING] " + std::string(text);
  }
  // The "[WARNING] " line of a request that is retried, one wording for every flow.
  static std::string retry_line(std::string_view what, std::string_view reason, int next_attempt,
                                int max_attempts, std::chrono::milliseconds delay);
  // The "[INFO] Progress: " line after `done` of `total` files, every 50 files and at the end;
  // nothing in between.
  void progress(std::size_t done, std::size_t total);
  // "[ERROR] Failed: {path} ({reason})" for the first ten, then the count of the rest.
  struct Failure {
    std::string path;
    std::string reason;
  };
  void failures(const std::vector<Failure>& failed);

  // `text` with every credential of the run hidden, whatever its length: for texts that come
  // from a service or an error, before they are cut or shown.
  std::string hidden(std::string_view text) const;

  std::string joined() const { return lines_->joined(); }
  LogLines& lines() { return *lines_; }

  // The result that ends the run: not a success, `message`, the lines so far.
  DeployResult fail(std::string message) const;
  // The same for a run that did what it was asked.
  DeployResult done(std::string message) const;
  // An error that escaped the steps of the package or clean deploy: "{message_head}{error}" and
  // the error's one "[ERROR] " line in place of the log, shown live too.
  DeployResult replaced_by_error(std::string_view message_head, std::string_view what) const;
  // The same for the digest and sync deploys, whose log is worth keeping: the line is added to it.
  DeployResult ended_by_error(std::string_view message_head, std::string_view what);
  // Every text of `result` without the credentials, before it leaves the library.
  void seal(DeployResult& result) const;

 private:
  void tagged(std::string_view tag, std::string_view text);
  void feed(const std::string& line) const;

  const DeployOptions* options_ = nullptr;
  std::vector<std::string> secrets_;
  LogLines own_;
  LogLines* lines_;
};

}  // namespace korimbel
