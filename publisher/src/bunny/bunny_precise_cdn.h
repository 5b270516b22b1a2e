// The sync's care for the CDN: pages uploaded after the files they show, and only the URLs
// that changed purged from the cache.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bunny/bunny_upload.h"
#include "run_log.h"
#include "site_publisher/site_publisher.h"
#include "transport/retry.h"

namespace korimbel::bunny {

// True for the site's HTML pages (".html", ".htm", any letter case).
bool is_page(const std::string& rel_path);

// Uploads everything but the pages first, then the pages, so that no page is live before the
// images and stylesheets it uses. When anything of the first step fails or is skipped, the
// pages are not sent (each counts as failed, status 0): the live pages keep showing the files
// they were made for. Progress is reported over both steps as one. Each step runs on
// min(threads, its files) workers.
UploadTally upload_pages_last(const std::vector<UploadItem>& items, const UploadTask& task,
                              RunLog& log, const ProgressCallback& on_progress,
                              std::size_t threads = kMaxUploadWorkers);

// The URLs to purge for the site paths that changed or went: each path on `zone_url`, and for
// an index page also its folder ("/about/" for "about/index.html", "/" for "index.html").
// Sorted, without repeats.
std::vector<std::string> changed_urls(const std::string& zone_url,
                                      const std::vector<std::string>& paths);

// How the purges of a sync may go on: retried within the run's budget while the run goes on;
// once the host asked to stop (or the run failed before), for a short grace only, each URL
// tried once.
struct PurgeLimits {
  retry::Policy policy;  // the run's: its budget, and the host's stop request
  std::chrono::milliseconds grace{0};
  bool ending = false;  // the run failed or stopped already: the grace runs from the start
};

// Purges `urls` one by one through the account API, paced to its limit (a burst, then a steady
// rate) and retried as the sync's other requests are. Nothing is purged without a pull zone or
// an account key; no URL, no purge at all. Past the settings' limit, or when a URL purge fails
// for good, the whole pull zone is purged instead, as the clean deploy does. Returns the URLs
// left unpurged: all of them without a pull zone or a key, the rest when the grace ran out.
std::vector<std::string> purge_changed(const SitePublisher& publisher,
                                       const std::optional<nlohmann::json>& pull_zone_id,
                                       const std::string& account_api_key,
                                       const std::vector<std::string>& urls, RunLog& log,
                                       const PurgeLimits& limits);

}  // namespace korimbel::bunny
