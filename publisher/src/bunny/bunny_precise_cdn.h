// The sync's care for the CDN: pages uploaded after the files they show, and only the URLs
// that changed purged from the cache.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bunny/bunny_upload.h"
#include "run_log.h"
#include "site_publisher/site_publisher.h"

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

// Purges `urls` one by one through the account API, paced to its limit (a burst, then a steady
// rate) and retried as the sync's other requests are. Nothing is purged without a pull zone or
// an account key; no URL, no purge at all. Past the settings' limit, or when a URL purge fails
// for good, the whole pull zone is purged instead, as the clean deploy does.
void purge_changed(const SitePublisher& publisher,
                   const std::optional<nlohmann::json>& pull_zone_id,
                   const std::string& account_api_key, const std::vector<std::string>& urls,
                   RunLog& log);

}  // namespace korimbel::bunny
