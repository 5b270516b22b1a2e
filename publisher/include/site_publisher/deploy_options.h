// DeployOptions: the choices of one publish beyond its target, and the progress it reports.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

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
  // Netlify, a deploy meant for the live site: when the site's live deploy is locked, unlock it
  // and publish, rather than stop before the upload. Drafts and alias deploys never read the
  // lock, so it does nothing for them.
  bool unlock = false;
  // Netlify: a deploy under this branch alias, served at https://ALIAS--SITENAME and never as
  // the live site; publishing again with the same alias moves that address to the new deploy.
  // Always the digest deploy. The name must pass is_valid_netlify_alias (netlify_alias.h).
  std::optional<std::string> alias;
  // Netlify: the deploy's title, shown in the site's list of deploys; none: the service's own.
  std::optional<std::string> title;
  // Bunny.net sync: pages uploaded after everything else, so none is live before what it shows.
  bool pages_last = false;
  // Bunny.net sync: purge only the URLs of changed and removed files (none when nothing
  // changed) instead of the whole pull zone.
  bool purge_changed_urls = false;
  // Bunny.net sync with purge_changed_urls: URLs an earlier run changed but could not purge
  // (DeployResult::unpurged_urls of that run), purged with this run's own.
  std::vector<std::string> pending_purge_urls;
  // The result also lists the URLs this run changed, or was handed, and could not purge
  // (DeployResult::unpurged_urls), for the host to hand to the next run.
  bool report_unpurged_urls = false;
  ProgressCallback on_progress;
  LogCallback on_log;
  // The result also lists the files that did not arrive, each with its reason
  // (DeployResult::failed_files).
  bool report_failed_files = false;
  // Set from any thread (or a signal handler) to stop the run between requests: no request and
  // no deletion starts after it is seen, and the result's message says what the live site holds.
  // In the digest and sync flows, an upload waiting out a rate limit or a retry's wait is then not
  // sent: the wait ends within moments.
  const std::atomic<bool>* cancel = nullptr;
  // Only look: resolve the target, compare it with the site and report the plan in the result,
  // sending nothing that changes the service (GET requests only).
  bool dry_run = false;
  // Bunny.net sync: stop before any change when more than half of the zone's files (and more
  // than ten) would be removed.
  bool guard_deletions = false;
  // Images whose metadata holds a GPS position or a camera or lens serial number are sent
  // without them (the rest of the image unchanged); digests, checksums and packages are those
  // of the bytes sent. The files on disk are never changed.
  bool strip_location = false;
  // With PublisherSettings::digest_store_dir: read and hash every file as if nothing were kept,
  // and write the folder's digest store afresh.
  bool rehash = false;

  bool cancel_requested() const { return cancel && cancel->load(std::memory_order_relaxed); }
};

}  // namespace korimbel
