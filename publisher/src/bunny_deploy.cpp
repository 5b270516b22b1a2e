// The Bunny.net publish: credentials, file walk, clean-up, the upload pool, pull zone, purge.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <variant>
#include <vector>

#include "bunny_flow.h"
#include "http_client.h"
#include "site_files.h"
#include "site_publisher/site_publisher.h"
#include "text_format.h"

namespace korimbel {
namespace {

constexpr std::size_t kMaxUploadWorkers = 8;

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
};

// The files to publish, in walk order. Only regular files (or links to them) whose size can be
// read are taken: reading a pipe or a device could block the upload for good.
std::vector<UploadItem> collect_files(const std::string& work_dir, std::uintmax_t& total_size) {
  std::vector<UploadItem> items;
  for (SiteFile& file : walk_site(work_dir, base_excluded_names())) {
    if (!file.regular || !file.size) continue;
    // Adds onto the caller's value, so total_size must start at 0 for the sum to cover this walk
    // alone.
    total_size += *file.size;
    items.push_back({std::move(file.full_path), std::move(file.rel_path), *file.size});
  }
  return items;
}

// Runs one upload per item on `threads` worker threads, all items handed over at once, and
// gives the outcomes back in the order in which they finish. The workers exist as long as the
// pool; destroying it waits for every item, also when the caller stopped taking outcomes.
class UploadPool {
 public:
  using Task = std::function<UploadOutcome(const UploadItem&, std::optional<http::Session>&)>;

  // Keeps a reference to `items`, not a copy, so the vector must outlive the pool and stay
  // unchanged. Workers may already run tasks before the constructor returns, which works because
  // workers_ is declared last and the members they use are set up by then.
  UploadPool(const std::vector<UploadItem>& items, std::size_t threads, Task task)
      : items_(items), task_(std::move(task)) {
    workers_.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) workers_.emplace_back([this] { work(); });
  }
  UploadPool(const UploadPool&) = delete;
  UploadPool& operator=(const UploadPool&) = delete;

  // The next finished outcome; rethrows the error of a task that ended with one.
  UploadOutcome next() {
    std::unique_lock lock(mutex_);
    // Blocks until a worker has queued a result. Each item yields one result, so call this at most
    // once per item; a further call would wait for good.
    finished_cv_.wait(lock, [this] { return !finished_.empty(); });
    auto result = std::move(finished_.front());
    finished_.pop_front();
    lock.unlock();
    if (auto* error = std::get_if<std::exception_ptr>(&result)) std::rethrow_exception(*error);
    return std::move(std::get<UploadOutcome>(result));
  }

 private:
  void work() {
    std::optional<http::Session> session;  // this worker's connection, kept for its next file
    // fetch_add gives each index to a single worker without a lock. A worker leaves on its first
    // index past the end: with 10 items and 8 workers the counter stops at 18.
    for (std::size_t i; (i = next_item_.fetch_add(1)) < items_.size();) {
      std::variant<UploadOutcome, std::exception_ptr> result;
      // An exception leaving a thread's function would end the program, so it is stored as the
      // item's result for next() to rethrow on the calling thread. The worker then goes on with
      // its next item.
      try {
        result = task_(items_[i], session);
      } catch (...) {
        result = std::current_exception();
      }
      {
        std::lock_guard lock(mutex_);
        finished_.push_back(std::move(result));
      }
      finished_cv_.notify_one();
    }
  }

  const std::vector<UploadItem>& items_;
  const Task task_;
  std::atomic<std::size_t> next_item_{0};
  std::mutex mutex_;
  std::condition_variable finished_cv_;
  // Guarded by mutex_; a task's exception takes the place of its outcome.
  std::deque<std::variant<UploadOutcome, std::exception_ptr>> finished_;
  std::vector<std::jthread> workers_;  // last: joined before anything they use goes away
};

DeployResult finish(bool success, std::string message, const LogLines& log) {
  DeployResult result = DeployResult::failure(std::move(message), log.joined());
  result.success = success;
  return result;
}

// Fills `credentials` as soon as they are read, so that the caller can hide them in the result.
DeployResult run_bunnynet(const SitePublisher& publisher, const nlohmann::json& token,
                          bunny::Credentials& credentials) {
  const PublisherSettings& settings = publisher.settings();
  LogLines log;
  log.add("[INFO] Parsing Bunny.net credentials...");
  try {
    credentials = bunny::read_credentials(token);
  } catch (const bunny::CredentialsFormatError& e) {
    log.add(std::string("[ERROR] Failed to parse credentials: ") + e.what());
    return finish(false, "Invalid Bunny.net credentials format", log);
  }
  const std::string& storage_zone = credentials.storage_zone;
  const std::string& api_key = credentials.api_key;
  const std::string& account_api_key = credentials.account_api_key;
  if (storage_zone.empty() || api_key.empty()) {
    log.add("[ERROR] Missing storageZone or apiKey in credentials");
    return finish(false, "Invalid Bunny.net credentials - missing storageZone or apiKey", log);
  }
  // Only a warning: the storage steps use api_key, and the account key first matters in the pull
  // zone and purge calls, which then receive it empty.
  if (account_api_key.empty())
    log.add("[WARNING] No Account API Key provided - Pull Zone auto-creation will be skipped");
  log.add("[SUCCESS] Credentials loaded (Zone: " + storage_zone + ")");

  log.add("[INFO] Collecting files for deployment...");
  std::uintmax_t total_size = 0;
  const std::vector<UploadItem> files = collect_files(publisher.work_dir(), total_size);
  // Checked before the clean-up, so an empty project returns with the zone untouched.
  if (files.empty()) {
    log.add("[ERROR] No files found to deploy");
    return finish(false, "No files found in project directory", log);
  }
  const std::size_t n = files.size();
  const std::string n_text = std::to_string(n);
  log.add("[SUCCESS] Found " + n_text + " files (" + megabytes(total_size) + " MB)");

  log.add("[INFO] Cleaning storage zone for fresh deploy...");
  // Has to come before the first upload, since a later clean-up would take the new files away as
  // well. If it fails, nothing is sent.
  if (!publisher._bunny_clean_storage(storage_zone, api_key, log))
    return finish(false, "Failed to clean storage zone - check credentials", log);

  log.add("[INFO] Uploading " + n_text + " files to Bunny.net Storage Zone: " + storage_zone);
  std::size_t success_count = 0;
  std::size_t fail_count = 0;
  std::uintmax_t uploaded_bytes = 0;
  std::vector<std::pair<std::string, int>> failed_files;

  // Runs on the workers; reads only values that stay fixed while the pool lives.
  const auto upload_one = [&publisher, &storage_zone, &api_key](
                              const UploadItem& item,
                              std::optional<http::Session>& session) -> UploadOutcome {
    // A std::exception from reading or sending becomes a failed outcome with status 0, so one
    // unreadable file counts as a failure and the other uploads go on.
    try {
      FileBytes file;
      read_whole_file(item.full_path, file);
      const std::span<const std::uint8_t> file_data = file.bytes();
      UploadResult uploaded;
      if (publisher.settings().bunny_upload_reuse_connections) {
        // Made for the worker's first file; the pool passes the same optional in for its later
        // ones, so the connection carries over.
        if (!session) session.emplace();
        uploaded = bunny::upload_file(*session, publisher.settings(), storage_zone, api_key,
                                      item.rel_path, file_data);
      } else {
        uploaded = publisher._bunny_upload_file(storage_zone, api_key, item.rel_path, file_data);
      }
      return {uploaded.success, uploaded.status, std::move(uploaded.rel_path), item.fsize};
    } catch (const std::exception&) {
      return {false, 0, item.rel_path, item.fsize};
    }
  };

  try {
    // At most one worker per file: 3 files start 3 threads, 100 files start 8. The pool lives
    // inside the try, so an exception from next() destroys it first, and the handler below runs
    // only after the workers have gone through the remaining items.
    UploadPool pool(files, std::min(kMaxUploadWorkers, n), upload_one);
    // The counters and the log are touched by this thread alone, so they need no lock.
    for (std::size_t taken = 0; taken < n; ++taken) {
      UploadOutcome outcome = pool.next();
      if (outcome.ok) {
        ++success_count;
        uploaded_bytes += outcome.fsize;
      } else {
        ++fail_count;
        failed_files.emplace_back(std::move(outcome.rel_path), outcome.status);
      }
      const std::size_t total_done = success_count + fail_count;
      // Logs every 50 files and once at the end. With 120 files that is 50 (41%), 100 (83%) and
      // 120 (100%); the cast to an integer cuts the fraction off.
      if (total_done % 50 == 0 || total_done == n) {
        const double share = static_cast<double>(total_done) / static_cast<double>(n);
        const auto pct = static_cast<long long>(share * 100.0);
        log.add("[INFO] Progress: " + std::to_string(total_done) + "/" + n_text + " files (" +
                std::to_string(pct) + "%)");
      }
    }
  } catch (const std::exception& e) {
    log.add(std::string("[ERROR] Upload error: ") + e.what());
    return finish(false, std::string("Upload failed: ") + e.what(), log);
  }

  if (fail_count > 0) {
    // Keeps the log short: 14 failures give ten lines and then "4 more failures".
    const std::size_t shown = std::min<std::size_t>(10, failed_files.size());
    for (std::size_t i = 0; i < shown; ++i)
      log.add("[ERROR] Failed: " + failed_files[i].first + " (HTTP " +
              std::to_string(failed_files[i].second) + ")");
    if (failed_files.size() > 10)
      log.add("[ERROR] ... and " + std::to_string(failed_files.size() - 10) + " more failures");
  }
  // Ends the run only when no file arrived. If some did, the run goes on to the pull zone and
  // reports success, with the failures told in the log.
  if (fail_count > 0 && success_count == 0) {
    // Judges by the failure that finished first. front() is valid because failed_files grows
    // together with fail_count.
    if (failed_files.front().second == 401) {
      log.add("[ERROR] Authentication failed - invalid API key");
      log.add("[INFO] Double-check your FTP Password (API Key) in Bunny.net");
      return finish(false, "Bunny.net authentication failed - invalid API key", log);
    }
    return finish(false, "All " + std::to_string(fail_count) + " file uploads failed", log);
  }
  log.add("[SUCCESS] Uploaded " + std::to_string(success_count) + "/" + n_text + " files (" +
          megabytes(uploaded_bytes) + " MB)");
  if (fail_count > 0)
    log.add("[WARNING] " + std::to_string(fail_count) + " files failed to upload");

  const PullZoneInfo pull_zone =
      publisher._bunny_ensure_pull_zone(storage_zone, account_api_key, log, api_key);
  std::string zone_url;
  // Without a host name from the pull zone step, the address is put together from the storage
  // zone's name and the configured suffix, and the log marks it as assumed.
  if (pull_zone.hostname && !pull_zone.hostname->empty()) {
    zone_url = "https://" + *pull_zone.hostname;
  } else {
    zone_url = "https://" + storage_zone + settings.cdn_hostname_suffix;
    log.add("[INFO] Assumed URL: " + zone_url);
    log.add("[INFO] If this doesn't work, create a Pull Zone in Bunny.net dashboard");
  }
  // Comes after the uploads, so that copies cached from an earlier deploy are dropped once the new
  // files are in place.
  publisher._bunny_purge_cache(pull_zone.id, account_api_key, log);

  log.add("[SUCCESS] Site URL: " + zone_url);
  // Counts the files that arrived: 10 files with 3 failures report 7.
  DeployResult result = finish(
      true, "Successfully deployed to Bunny.net (" + std::to_string(success_count) + " files)",
      log);
  result.url = MaybeText(zone_url);
  return result;
}

}  // namespace

DeployResult SitePublisher::deploy_bunnynet(const nlohmann::json& token,
                                            const DeployOptions& options) const {
  (void)options;  // the clean deploy has no choices yet
  // Declared outside the try, so that keys read before an exception are still at hand for
  // hide_secrets.
  bunny::Credentials credentials;
  DeployResult result;
  try {
    result = run_bunnynet(*this, token, credentials);
  } catch (const std::exception& e) {
    // Reached by exceptions the run did not turn into a result itself, such as one thrown while
    // the files are collected.
    result = DeployResult::failure(std::string("Bunny.net deployment error: ") + e.what(),
                                   std::string("[ERROR] ") + e.what());
  } catch (...) {
    result =
        DeployResult::failure("Bunny.net deployment error: unknown error", "[ERROR] unknown error");
  }
  // Runs after the handlers, so that exception text they put into the message and log is covered
  // too.
  hide_secrets(result, {credentials.api_key, credentials.account_api_key});
  return result;
}

}  // namespace korimbel
