/*
 * Orders a sync's uploads and cache purges so that visitors do not meet pages and files that
 * disagree. Uploads are split with is_page: assets run first, and their tally decides whether the
 * pages follow or are written off as failed. For the cache, changed_urls turns site paths into
 * URLs, and purge_changed sends them one by one, spaced by Pace, with purge_pull_zone for the
 * whole zone as the fallback. A single deadline, set at the first sign of stopping, bounds the
 * purging that follows.
 */
#include "bunny/bunny_precise_cdn.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>

#include "bunny/bunny_flow.h"
#include "run_log.h"
#include "text_format.h"
#include "transport/http_client.h"
#include "transport/retry.h"

namespace korimbel::bunny {
namespace {

using Clock = std::chrono::steady_clock;

// A token bucket: `burst` requests at once, then one each 1/`rate` seconds.
class Pace {
 public:
  // Members are initialised in declaration order, so capacity_ must stay declared before tokens_,
  // which is filled from it. A rate of 0 or less becomes 1 because wait() divides by it.
  Pace(int burst, double rate)
      : capacity_(std::max(1, burst)), tokens_(capacity_), rate_(rate > 0 ? rate : 1.0) {}

  // Takes one token, sleeping first when less than a whole one is there. With burst 5 and rate 2,
  // five calls pass at once and a sixth right after them sleeps 1.0 / 2 = 0.5 seconds. The sleep
  // does not watch the stop request or the deadline.
  void wait() {
    refill();
    if (tokens_ < 1.0) {
      const double missing = 1.0 - tokens_;
      std::this_thread::sleep_for(std::chrono::duration<double>(missing / rate_));
      refill();
    }
    tokens_ = std::max(0.0, tokens_ - 1.0);
  }

 private:
  // Credits the time since the last call, capped at capacity_, so a long pause earns one burst and
  // no more. last_ moves on in the same step, or that time would be credited twice.
  void refill() {
    const Clock::time_point now = Clock::now();
    tokens_ = std::min(static_cast<double>(capacity_),
                       tokens_ + std::chrono::duration<double>(now - last_).count() * rate_);
    last_ = now;
  }

  int capacity_;
  double tokens_;
  double rate_;
  Clock::time_point last_ = Clock::now();
};

}  // namespace

bool is_page(const std::string& rel_path) {
  const auto dot = rel_path.rfind('.');
  // A dot with a slash after it belongs to a folder: "v1.2/readme" has no extension and counts as
  // an asset.
  if (dot == std::string::npos || rel_path.find('/', dot) != std::string::npos) return false;
  const std::string extension = ascii_lower(rel_path.substr(dot));
  return extension == ".html" || extension == ".htm";
}

UploadTally upload_pages_last(const std::vector<UploadItem>& items, const UploadTask& task,
                              RunLog& log, const ProgressCallback& on_progress,
                              std::size_t threads) {
  std::vector<UploadItem> assets;
  std::vector<UploadItem> pages;
  DeployProgress whole;
  for (const UploadItem& item : items) {
    (is_page(item.rel_path) ? pages : assets).push_back(item);
    ++whole.files_total;
    whole.bytes_total += item.fsize;
  }
  // Each step reports its own counts; the caller sees them over the whole run.
  DeployProgress before;
  // With 8 assets and 2 pages, the first finished page reports 8 + 1 of 10. The lambda refers to
  // locals of this function, so it must not be called after the return. Without a caller's
  // callback the wrapper stays empty too, as calling an empty on_progress would throw.
  const ProgressCallback overall = on_progress ? ProgressCallback([&](const DeployProgress& step) {
    DeployProgress now = whole;
    now.files_done = before.files_done + step.files_done;
    now.bytes_sent = before.bytes_sent + step.bytes_sent;
    on_progress(now);
  })
                                               : ProgressCallback();

  UploadTally tally;
  if (!assets.empty()) tally = upload_all(assets, task, log, overall, threads, {0, items.size()});
  if (pages.empty()) return tally;
  if (tally.fail_count > 0 || tally.skipped_count > 0) {
    log.warning("Pages not sent: " + std::to_string(pages.size()) +
                " pages wait for the files they show, and some of those did not arrive");
    for (const UploadItem& page : pages) {
      ++tally.fail_count;
      tally.failed_files.emplace_back(page.rel_path, 0);
      tally.failure_errors.push_back("not sent: files it shows did not arrive");
    }
    return tally;
  }
  log.info("Uploading " + std::to_string(pages.size()) + " pages last");
  // The wrapper reads `before` by reference, so it is set between the two steps; during the first
  // it was zero.
  before.files_done = tally.success_count;
  before.bytes_sent = tally.uploaded_bytes;
  const UploadTally second =
      upload_all(pages, task, log, overall, threads, {assets.size(), items.size()});
  tally.success_count += second.success_count;
  tally.fail_count += second.fail_count;
  tally.uploaded_bytes += second.uploaded_bytes;
  tally.skipped_count += second.skipped_count;
  tally.failed_files.insert(tally.failed_files.end(), second.failed_files.begin(),
                            second.failed_files.end());
  tally.failure_errors.insert(tally.failure_errors.end(), second.failure_errors.begin(),
                              second.failure_errors.end());
  tally.skipped_files.insert(tally.skipped_files.end(), second.skipped_files.begin(),
                             second.skipped_files.end());
  tally.sent_files.insert(tally.sent_files.end(), second.sent_files.begin(),
                          second.sent_files.end());
  return tally;
}

std::vector<std::string> changed_urls(const std::string& zone_url,
                                      const std::vector<std::string>& paths) {
  std::set<std::string> urls;
  for (const std::string& path : paths) {
    urls.insert(zone_url + "/" + encode_path(path));
    // An index page is also served at its folder's address; exact paths only, never a
    // prefix, which would empty everything below it.
    if (path == "index.html") {
      urls.insert(zone_url + "/");
    } else if (path.ends_with("/index.html")) {
      // Drops the 10 characters of "index.html" and keeps the slash: "about/index.html" gives
      // "about/". The test above includes the slash, so "myindex.html" gets no folder URL.
      urls.insert(zone_url + "/" + encode_path(path.substr(0, path.size() - 10)));
    }
  }
  return {urls.begin(), urls.end()};
}

std::vector<std::string> purge_changed(const SitePublisher& publisher,
                                       const std::optional<nlohmann::json>& pull_zone_id,
                                       const std::string& account_api_key,
                                       const std::vector<std::string>& urls, RunLog& log,
                                       const PurgeLimits& limits) {
  // Without a pull zone there is no cache; without the key none can ever be purged.
  if (!pull_zone_id || !truthy(*pull_zone_id) || account_api_key.empty()) return {};
  if (urls.empty()) {
    log.info("Nothing changed: the CDN cache is kept as it is");
    return {};
  }
  const PublisherSettings& settings = publisher.settings();
  std::optional<Clock::time_point> deadline;
  const auto begin_grace = [&] {
    // The first call fixes the deadline; later ones leave it, so repeated stop checks do not
    // extend the grace.
    if (!deadline) deadline = Clock::now() + limits.grace;
  };
  if (limits.ending) begin_grace();
  const auto stop_requested = [&] { return limits.policy.stop && limits.policy.stop->load(); };
  // What is left of the grace, for the time-out of a request sent within it.
  const auto left = [&] {
    // Reads *deadline, so it may be called only after begin_grace. The result can be zero or
    // negative.
    return std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
  };
  // Takes the settings by value, so the shortened time-out holds for this one purge. Once the
  // grace is over it gives false without a request, which the callers handle like a failed purge.
  const auto whole_zone = [&](PublisherSettings bounded) {
    if (deadline) {
      if (left() <= std::chrono::milliseconds(0)) return false;  // the grace is over
      bounded.bunny_account_timeout = std::min(bounded.bunny_account_timeout, left());
    }
    return purge_pull_zone(bounded, *pull_zone_id, account_api_key, log);
  };

  // With a limit of 100, 100 URLs are still purged singly and 101 lead to one request for the
  // zone.
  if (urls.size() > settings.bunny_url_purge_limit) {
    log.info(std::to_string(urls.size()) + " URLs changed, more than " +
             std::to_string(settings.bunny_url_purge_limit) + ": the whole cache is purged");
    return whole_zone(settings) ? std::vector<std::string>{} : urls;
  }

  log.info("Purging " + std::to_string(urls.size()) + " changed URLs from the CDN cache...");
  // Once stopped, each URL gets one attempt, and no wait the stop request would cut short.
  retry::Policy last_tries = limits.policy;
  last_tries.max_attempts = 1;
  last_tries.stop = nullptr;
  last_tries.gate = nullptr;
  Pace pace(settings.bunny_purge_burst, settings.bunny_purge_per_second);
  http::Session session;
  // `i` moves on only after a successful purge, so the URLs before it are done and those from it
  // on are open; the early returns rely on this.
  for (std::size_t i = 0; i < urls.size();) {
    const std::string& url = urls[i];
    if (stop_requested()) begin_grace();
    if (deadline && Clock::now() >= *deadline) {
      const std::vector<std::string> rest(urls.begin() + static_cast<long>(i), urls.end());
      log.warning("Not purged: " + std::to_string(rest.size()) + " of " +
                  std::to_string(urls.size()) +
                  " changed URLs; the CDN may serve their old content until they are purged");
      return rest;
    }
    pace.wait();
    http::Request request;
    request.method = "POST";
    // Without exactPath the service takes a URL ending in "/" for a prefix and purges
    // everything below it: the home page's folder form would empty the whole zone.
    request.url = settings.account_api_base_url + "/purge?url=" + http::encode_path_segment(url) +
                  "&exactPath=true&async=false";
    request.headers = {{"AccessKey", account_api_key}, {"Content-Length", "0"}};
    // The sleep in pace.wait() may have used up the grace, so left() can be negative here; the
    // lower bound keeps the time-out positive. std::clamp needs bunny_account_timeout to be at
    // least 1 ms.
    request.timeout =
        deadline ? std::clamp(left(), std::chrono::milliseconds(1), settings.bunny_account_timeout)
                 : settings.bunny_account_timeout;
    request.network = settings.network;
    const retry::Policy& policy = deadline ? last_tries : limits.policy;
    std::string failure;
    try {
      const http::Response response = retry::send(
          session, request, policy, [&](const std::string& reason, int next, auto delay) {
            log.line(RunLog::retry_line("the purge of " + url, reason, next, policy.max_attempts,
                                        delay));
          });
      if (response.status != 200 && response.status != 204) failure = retry::reason_of(response);
    } catch (const retry::StoppedError&) {
      // `i` is unchanged, so the loop comes back to this URL, now with last_tries, which has no
      // stop flag.
      begin_grace();  // its retry's wait was cut short: tried once more within the grace
      continue;
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (!failure.empty()) {
      // A page left stale in the cache is worse than a cache filled afresh.
      log.warning("Purge of " + url + " failed (" + failure +
                  "): the whole cache is purged instead");
      if (whole_zone(settings)) return {};
      // A failure at the third of ten URLs hands back eight, as the first two are purged already.
      return {urls.begin() + static_cast<long>(i), urls.end()};
    }
    ++i;
  }
  log.success("Purged " + std::to_string(urls.size()) +
              " changed URLs - the rest of the cache stays warm");
  return {};
}

}  // namespace korimbel::bunny
