// DeployOptions: the choices of one publish beyond its target, and the progress it reports.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

namespace korimbel {

// Progress of the whole run: files sent so far and their bytes, against the run's totals.
struct DeployProgress {
  std::uint64_t files_done = 0;
  std::uint64_t files_total = 0;
  std::uint64_t bytes_sent = 0;
  std::uint64_t bytes_total = 0;
};

// Called on the thread that called deploy, never concurrently; must not throw.
using ProgressCallback = std::function<void(const DeployProgress&)>;

// Receives each log line as it is added to the run's log, credentials already hidden. Called on
// the thread that called deploy, never concurrently; must not throw.
using LogCallback = std::function<void(const std::string& line)>;

struct DeployOptions {
  // Send only what the service lacks (Netlify: file digests; Bunny.net: sync against the zone).
  bool incremental = false;
  // Netlify, with incremental: a draft deploy that leaves the live site untouched.
  bool draft = false;
  ProgressCallback on_progress;
  LogCallback on_log;
  // The result also lists the files that did not arrive, each with its reason
  // (DeployResult::failed_files).
  bool report_failed_files = false;
  // Set from any thread (or a signal handler) to stop the run between requests: no request and
  // no deletion starts after it is seen, and the result's message says what the live site holds.
  const std::atomic<bool>* cancel = nullptr;
  // Only look: resolve the target, compare it with the site and report the plan in the result,
  // sending nothing that changes the service (GET requests only).
  bool dry_run = false;
  // Bunny.net sync: stop before any change when more than half of the zone's files (and more
  // than ten) would be removed.
  bool guard_deletions = false;

  bool cancel_requested() const { return cancel && cancel->load(std::memory_order_relaxed); }
};

}  // namespace korimbel
