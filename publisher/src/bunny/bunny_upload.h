// The parts of the Bunny.net publish shared by the clean deploy and the sync deploy: the site's
// files, the upload pool, the tally of its outcomes, and the pull zone step that ends a run.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "archive/stripped_images.h"
#include "bunny/bunny_flow.h"
#include "run_log.h"
#include "site_publisher/deploy_options.h"
#include "site_publisher/deploy_result.h"
#include "site_publisher/site_publisher.h"
#include "transport/http_client.h"

namespace korimbel::bunny {

inline constexpr std::size_t kMaxUploadWorkers = 8;

struct UploadItem {
  std::string full_path;
  std::string rel_path;  // also the file's path inside the zone
  std::uintmax_t fsize = 0;
};

struct UploadOutcome {
  bool ok = false;
  int status = 0;  // 0: no answer, or the file could not be read
  std::string rel_path;
  std::uintmax_t fsize = 0;
  // Lines for the log, made on the worker and written by the driver's thread.
  std::vector<std::string> notes;
  std::string error;     // why no answer came, or why the file could not be read
  bool skipped = false;  // not sent: the host asked to stop first
};

// The files to publish, in walk order, and their total size. Only regular files (or links to
// them) whose size can be read are taken: reading a pipe or a device could block for good.
// Images are taken from `stripped` where it holds a copy to send; `failure` is set when it
// cannot make one.
std::vector<UploadItem> collect_files(const std::string& work_dir, std::uintmax_t& total_size,
                                      StrippedImages& stripped, RunLog& log,
                                      std::optional<std::string>& failure);

// The same for the sync deploy: linked folders followed, dangling links skipped, each finding
// logged; `failure` also set when the site cannot be read whole.
std::vector<UploadItem> collect_files_following(const std::string& work_dir,
                                                std::uintmax_t& total_size,
                                                StrippedImages& stripped, RunLog& log,
                                                std::optional<std::string>& failure);

// One upload, run on a worker of the upload pool with that worker's connection (made on first
// use and kept for its next file).
using UploadTask = std::function<UploadOutcome(const UploadItem&, std::optional<http::Session>&)>;

// What the driver's thread counted while it took the outcomes of an upload step.
struct UploadTally {
  std::size_t success_count = 0;
  std::size_t fail_count = 0;
  std::uintmax_t uploaded_bytes = 0;
  std::vector<std::pair<std::string, int>> failed_files;  // in order of completion
  std::vector<std::string> failure_errors;                // beside failed_files
  std::size_t skipped_count = 0;                          // not sent after a stop request
  std::vector<std::string> skipped_files;
  std::vector<std::string> sent_files;  // those that arrived, in order of completion

  // failed_files with their reasons in words, then the skipped files.
  std::vector<FailedFile> reasons() const;
};

// Uploads `items` on min(threads, n) worker threads, every item handed over before the first
// outcome is taken, and takes each outcome on the calling thread as it finishes: writes its
// notes, counts it, writes the "[INFO] Progress: " lines and reports to `on_progress` (once before
// the first upload, then after each). Errors of the pool reach the caller once every upload ended.
// A step of a larger run gives the run's files done before it and their total, for the progress
// lines to count over the whole run.
struct RunCount {
  std::size_t done_before = 0;
  std::size_t total = 0;  // 0: the step is the whole run
};
UploadTally upload_all(const std::vector<UploadItem>& items, const UploadTask& task, RunLog& log,
                       const ProgressCallback& on_progress, std::size_t threads = kMaxUploadWorkers,
                       RunCount run = {});

// The outcome of a task that found the host's stop request before it started.
inline UploadOutcome skipped_upload(const UploadItem& item) {
  UploadOutcome outcome{false, 0, item.rel_path, item.fsize, {}, {}, false};
  outcome.skipped = true;
  return outcome;
}

// Empties the zone as SitePublisher::_bunny_clean_storage does; with `cancel`, no deletion starts
// once it is set. `removed` and `count` tell how far it went.
enum class CleanOutcome { done, refused, cancelled };
CleanOutcome clean_storage(const PublisherSettings& settings, const std::string& storage_zone,
                           const std::string& api_key, RunLog& log, const std::atomic<bool>* cancel,
                           std::size_t& removed, std::size_t& count);

// The "[ERROR] Failed: " lines of the first ten failures and the count of the rest.
void log_failures(const UploadTally& tally, RunLog& log);

// The site's address: the pull zone's host name, else the one assumed from the storage zone's
// name, told in the log.
std::string zone_address(const SitePublisher& publisher, const Credentials& credentials,
                         const PullZoneInfo& pull_zone, RunLog& log);

// The end of a run whose files are in place: pull zone, purge of the whole cache, and the
// success result for `file_count` files.
DeployResult publish_through_cdn(const SitePublisher& publisher, const Credentials& credentials,
                                 std::size_t file_count, RunLog& log);

// The sync deploy, from the files collected on: list the zone, upload what differs, remove
// what the site no longer has, then the pull zone and a purge of what changed (of the whole
// zone without DeployOptions::purge_changed_urls). A run that fails or stops after changing the
// zone purges what it changed before it ends. `publisher`'s settings name the run's storage
// endpoint.
DeployResult run_sync(const SitePublisher& publisher, const Credentials& credentials,
                      const std::vector<UploadItem>& files, const DeployOptions& options,
                      RunLog& log);

}  // namespace korimbel::bunny
