// The Bunny.net publish: credentials, file walk, clean-up, the upload pool, pull zone, purge.
#include <algorithm>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "archive/site_files.h"
#include "archive/walk_findings.h"
#include "bunny/bunny_flow.h"
#include "bunny/bunny_precise_cdn.h"
#include "bunny/bunny_upload.h"
#include "expected.h"
#include "run_control.h"
#include "run_log.h"
#include "site_publisher/site_publisher.h"
#include "text_format.h"
#include "transport/http_client.h"
#include "transport/http_status.h"
#include "transport/worker_pool.h"

namespace korimbel {
namespace bunny {

namespace {

// Turns a walk's entries into upload items, moving the paths out of its own copy of the list. A
// `failure` set by the walk is kept and yields an empty list, without any stripped copies being
// made. Sizes are added to `total_size`, so the caller starts it at zero.
std::vector<UploadItem> upload_items(std::vector<SiteFile> site, std::uintmax_t& total_size,
                                     StrippedImages& stripped, RunLog& log,
                                     std::optional<std::string>& failure) {
  std::vector<UploadItem> items;
  // Must come before the loop: substitute changes the path and size of stripped images, and both
  // the items and the total have to describe the copy that is sent.
  if (!failure) failure = stripped.substitute(site, log);
  if (failure) return items;
  for (SiteFile& file : site) {
    // Entries that are not regular files or have no known size are neither sent nor counted.
    if (!file.regular || !file.size) continue;
    total_size += *file.size;
    items.push_back({
        std::move(file.full_path),
        std::move(file.rel_path),
        *file.size,
    });
  }
  return items;
}

}  // namespace

// The walk for a clean deploy, with default options. Its findings are not reported here, so
// `failure` can only come from the stripping of images.
std::vector<UploadItem> collect_files(const std::string& work_dir, std::uintmax_t& total_size,
                                      StrippedImages& stripped, RunLog& log,
                                      std::optional<std::string>& failure) {
  return upload_items(walk_site(work_dir, base_excluded_names()), total_size, stripped, log,
                      failure);
}

// The walk for an incremental publish. Here `failure` may also mean an unreadable path or too many
// folders; upload_items then returns no items.
std::vector<UploadItem> collect_files_following(const std::string& work_dir,
                                                std::uintmax_t& total_size,
                                                StrippedImages& stripped, RunLog& log,
                                                std::optional<std::string>& failure) {
  std::vector<SiteFile> site = walk_site_following(work_dir, base_excluded_names(), log, failure);
  return upload_items(std::move(site), total_size, stripped, log, failure);
}

// Runs `task` for the items on the pool's workers and gathers the outcomes on the calling thread.
// The tally, the log and `on_progress` are touched only in that loop, so they need no lock,
// whereas `task` runs concurrently and must not change shared state unguarded. Outcomes are
// counted in the order the pool hands them out, which need not be the order of `items`.
UploadTally upload_all(const std::vector<UploadItem>& items, const UploadTask& task, RunLog& log,
                       const ProgressCallback& on_progress, std::size_t threads, RunCount run) {
  const std::size_t n = items.size();
  DeployProgress progress;
  progress.files_total = n;
  for (const UploadItem& item : items) progress.bytes_total += item.fsize;
  // A first call with nothing done yet gives the host the totals before any file is sent.
  if (on_progress) on_progress(progress);

  UploadTally tally;
  // Never cancelled here: a task that finds the host's stop request reports itself skipped.
  transport::WorkerPool<UploadOutcome, std::optional<http::Session>> pool(
      n, {.threads = std::max<std::size_t>(1, threads)},
      [&](std::size_t i, std::optional<http::Session>& session) {
        return task(items[i], session);
      });
  while (auto done = pool.next()) {
    UploadOutcome& outcome = done->value;
    for (std::string& note : outcome.notes) log.line(std::move(note));
    // Skipped files do not move the progress on, so a cancelled run stops short of its total
    // instead of seeming complete.
    if (outcome.skipped) {
      ++tally.skipped_count;
      tally.skipped_files.push_back(std::move(outcome.rel_path));
      continue;
    }
    if (outcome.ok) {
      ++tally.success_count;
      tally.uploaded_bytes += outcome.fsize;
      tally.sent_files.push_back(outcome.rel_path);
    } else {
      // failed_files and failure_errors grow together: entry i of one belongs to entry i of the
      // other, which reasons() relies on.
      ++tally.fail_count;
      tally.failed_files.emplace_back(std::move(outcome.rel_path), outcome.status);
      tally.failure_errors.push_back(std::move(outcome.error));
    }
    const std::size_t total_done = tally.success_count + tally.fail_count;
    // The log counts across the whole run when `run` says so: with done_before 40 and total 100,
    // the third file finished here shows as 43 of 100. A total of zero falls back to this list's
    // own count.
    log.progress(run.done_before + total_done, run.total ? run.total : n);
    if (on_progress) {
      progress.files_done = total_done;
      // Grows for failed files too, so that the bar moves with files_done; uploaded_bytes in the
      // tally counts successes alone.
      progress.bytes_sent += outcome.fsize;
      on_progress(progress);
    }
  }
  return tally;
}

// Lists the failed files first, each with a reason made from its status and error text, then the
// skipped ones with a fixed reason. A failed file with no matching error text gets an empty one.
std::vector<FailedFile> UploadTally::reasons() const {
  std::vector<FailedFile> out;
  for (std::size_t i = 0; i < failed_files.size(); ++i)
    out.push_back({failed_files[i].first,
                   http::failure_reason(failed_files[i].second,
                                        i < failure_errors.size() ? failure_errors[i] : "")});
  for (const std::string& path : skipped_files)
    out.push_back({path, "not sent: the publish was cancelled"});
  return out;
}

// Lists the failures by status only. A file that failed before any response has status 0 and shows
// as "HTTP 0"; its error text goes to reasons() instead.
void log_failures(const UploadTally& tally, RunLog& log) {
  std::vector<RunLog::Failure> failed;
  for (const auto& [path, status] : tally.failed_files)
    failed.push_back({path, "HTTP " + std::to_string(status)});
  log.failures(failed);
}

// Prefers the pull zone's hostname. Without one the address is put together from the storage
// zone's name and the configured suffix, and the log says that it is an assumption.
std::string zone_address(const SitePublisher& publisher, const Credentials& credentials,
                         const PullZoneInfo& pull_zone, RunLog& log) {
  if (pull_zone.hostname && !pull_zone.hostname->empty()) return "https://" + *pull_zone.hostname;
  const std::string zone_url =
      "https://" + credentials.storage_zone + publisher.settings().cdn_hostname_suffix;
  log.info("Assumed URL: " + zone_url);
  log.info("If this doesn't work, create a Pull Zone in Bunny.net dashboard");
  return zone_url;
}

// The last steps once the files are in storage: find or make the pull zone, settle the address,
// then purge. The purge needs the id from the first step, and running it before the upload would
// let the cache fill with old files again. `file_count` only goes into the closing message.
DeployResult publish_through_cdn(const SitePublisher& publisher, const Credentials& credentials,
                                 std::size_t file_count, RunLog& log) {
  const PullZoneInfo pull_zone = publisher._bunny_ensure_pull_zone(
      credentials.storage_zone, credentials.account_api_key, log.lines(), credentials.api_key);
  const std::string zone_url = zone_address(publisher, credentials, pull_zone, log);
  publisher._bunny_purge_cache(pull_zone.id, credentials.account_api_key, log.lines());

  log.success("Site URL: " + zone_url);
  DeployResult result =
      log.done("Successfully deployed to Bunny.net (" + std::to_string(file_count) + " files)");
  result.url = MaybeText(zone_url);
  return result;
}

}  // namespace bunny

namespace {

using bunny::UploadItem;
using bunny::UploadOutcome;

// The list is empty only before the first region, which therefore gets no comma in front.
std::string known_regions() {
  std::string list;
  for (std::string_view region : bunny::kStorageRegions)
    list += (list.empty() ? "" : ", ") + std::string(region);
  return list;
}

// Hands the credentials to `log` as soon as they are read, so that it hides them from then on.
Expected<bunny::Credentials> load_credentials(const nlohmann::json& token, RunLog& log) {
  bunny::Credentials credentials;
  log.info("Parsing Bunny.net credentials...");
  // Only text that does not parse is handled here. Other errors, such as a field of the wrong
  // type, go up to deploy_bunnynet.
  try {
    credentials = bunny::read_credentials(token);
  } catch (const bunny::CredentialsFormatError& e) {
    log.error(std::string("Failed to parse credentials: ") + e.what());
    return failed(log.fail("Invalid Bunny.net credentials format"));
  }
  log.set_secrets({credentials.api_key, credentials.account_api_key});
  // The values were trimmed when read, so one made of spaces alone counts as missing too.
  if (credentials.storage_zone.empty() || credentials.api_key.empty()) {
    log.error("Missing storageZone or apiKey in credentials");
    return failed(log.fail("Invalid Bunny.net credentials - missing storageZone or apiKey"));
  }
  // Checked before any request: such a value would add lines of its own to a request's head.
  for (const auto& [field, value] : {std::pair{"storageZone", &credentials.storage_zone},
                                     {"apiKey", &credentials.api_key},
                                     {"accountKey", &credentials.account_api_key},
                                     {"storageRegion", &credentials.storage_region}}) {
    // read_credentials trimmed the ends, so a line break found here sits inside the value. The
    // message names the field and not its content.
    if (!has_control_characters(*value)) continue;
    log.error(std::string("The credentials' ") + field +
              " holds control characters (a line break or tab pasted with it?); nothing was sent");
    return failed(log.fail(std::string("Invalid Bunny.net credentials - ") + field +
                           " contains control characters"));
  }
  // The value itself is never repeated: a key pasted into the wrong field must not reach a log.
  if (!bunny::region_endpoint(credentials.storage_region)) {
    log.error("Unknown storageRegion in credentials - known regions: " + known_regions());
    return failed(log.fail("Invalid Bunny.net credentials - storageRegion must be one of " +
                           known_regions()));
  }
  // The account key is optional: without it the run goes on with a warning.
  if (credentials.account_api_key.empty())
    log.warning("No Account API Key provided - Pull Zone auto-creation will be skipped");
  log.success("Credentials loaded (Zone: " + credentials.storage_zone + ")");
  return credentials;
}

// `incremental` alone picks the walk, so the dry run of a clean deploy lists the same files as the
// clean deploy itself, with linked folders not followed.
Expected<std::vector<UploadItem>> collect_step(const SitePublisher& publisher,
                                               const DeployOptions& options,
                                               StrippedImages& stripped, RunLog& log) {
  log.info("Collecting files for deployment...");
  std::uintmax_t total_size = 0;
  std::optional<std::string> unreadable;
  std::vector<UploadItem> files =
      options.incremental
          ? bunny::collect_files_following(publisher.work_dir(), total_size, stripped, log,
                                           unreadable)
          : bunny::collect_files(publisher.work_dir(), total_size, stripped, log, unreadable);
  // Despite its name, `unreadable` also carries the message of an image whose location could not
  // be removed.
  if (unreadable) return failed(log.fail(*unreadable));
  // An empty list has to stop the run here: a clean deploy would otherwise empty the zone and have
  // nothing to put in it.
  if (files.empty()) {
    log.error("No files found to deploy");
    return failed(log.fail("No files found in project directory"));
  }
  log.success("Found " + std::to_string(files.size()) + " files (" + megabytes(total_size) +
              " MB)");
  return files;
}

// The clean deploy empties the zone before it uploads.
Expected<void> clean_step(const SitePublisher& publisher, const bunny::Credentials& credentials,
                          const DeployOptions& options, RunLog& log) {
  // Checked before the first deletion, which is what makes "the live site is unchanged" true.
  // Later cancellations report what the zone still holds.
  if (options.cancel_requested()) {
    log.error("Publish cancelled: the live site is unchanged");
    return failed(log.fail("Publish cancelled: the live site is unchanged"));
  }
  log.info("Cleaning storage zone for fresh deploy...");
  std::size_t cleaned = 0;
  std::size_t zone_items = 0;
  switch (bunny::clean_storage(publisher.settings(), credentials.storage_zone, credentials.api_key,
                               log, options.cancel, cleaned, zone_items)) {
    case bunny::CleanOutcome::refused:
      return failed(log.fail("Failed to clean storage zone - check credentials"));
    case bunny::CleanOutcome::cancelled: {
      // clean_storage fills both counts: with 120 items found and 45 removed, the message says the
      // zone holds 75 of its 120 old items.
      const std::string state = "the zone holds " + std::to_string(zone_items - cleaned) +
                                " of its " + std::to_string(zone_items) +
                                " old items and none of the new files; publish again";
      log.error("Publish cancelled: " + state);
      return failed(log.fail("Publish cancelled: " + state));
    }
    case bunny::CleanOutcome::done:
      break;
  }
  return {};
}

// One file's upload on a worker; reads only values that stay fixed while the pool lives.
UploadOutcome clean_upload(const SitePublisher& publisher, const bunny::Credentials& credentials,
                           const DeployOptions& options, const UploadItem& item,
                           std::optional<http::Session>& session) {
  // Looked at once, before the file is read. A stop request that comes later leaves this file to
  // finish and skips the ones not yet started.
  if (options.cancel_requested()) return bunny::skipped_upload(item);
  const std::string& storage_zone = credentials.storage_zone;
  const std::string& api_key = credentials.api_key;
  try {
    // `file_data` only points into this buffer, so `file` has to live until the upload returns.
    // Each worker holds one whole file at a time, so memory use grows with the number of threads.
    base::Bytes file;
    read_whole_file(item.full_path, file);
    const std::span<const std::uint8_t> file_data = file.bytes();
    UploadResult uploaded;
    if (publisher.settings().bunny_upload_reuse_connections) {
      // The session is opened for the first file that needs it and left in the pool's slot, where
      // later calls given the same slot find it open.
      if (!session) session.emplace();
      uploaded = bunny::upload_file(*session, publisher.settings(), storage_zone, api_key,
                                    item.rel_path, file_data);
    } else {
      uploaded = publisher._bunny_upload_file(storage_zone, api_key, item.rel_path, file_data);
    }
    // The size is the one noted when the files were collected, not the number of bytes just read,
    // so that progress adds up to the announced total.
    UploadOutcome outcome{
        uploaded.success, uploaded.status, std::move(uploaded.rel_path), item.fsize, {}, {}, false};
    outcome.error = std::move(uploaded.error);
    return outcome;
  } catch (const std::exception& e) {
    // A file that cannot be read or sent becomes a failed outcome with status 0, so the remaining
    // files still get their turn.
    UploadOutcome outcome{false, 0, item.rel_path, item.fsize, {}, {}, false};
    outcome.error = e.what();
    return outcome;
  }
}

// What the clean upload's tally means for the run: the result that ends it, or none to go on.
Expected<void> clean_upload_verdict(const bunny::UploadTally& tally, std::size_t n, RunLog& log) {
  const std::string n_text = std::to_string(n);
  // Cancellation is judged before failures. With 10 files, 6 sent, 1 failed and 3 skipped, the
  // failure is listed and the run ends with "6 of 10 files".
  if (tally.skipped_count > 0) {
    if (tally.fail_count > 0) bunny::log_failures(tally, log);
    const std::string state = "the zone holds " + std::to_string(tally.success_count) + " of " +
                              n_text + " files; publish again";
    log.error("Publish cancelled: " + state);
    return failed(log.fail("Publish cancelled: " + state));
  }
  if (tally.fail_count > 0) bunny::log_failures(tally, log);
  // Only a run in which nothing succeeded ends here. With 8 of 10 sent it goes on to the pull zone
  // and the purge, with a warning.
  if (tally.fail_count > 0 && tally.success_count == 0) {
    // The failure that was tallied first decides whether the key is blamed; a 401 further down the
    // list is reported as a general failure.
    if (tally.failed_files.front().second == 401) {
      log.error("Authentication failed - invalid API key");
      log.info("Double-check your FTP Password (API Key) in Bunny.net");
      return failed(log.fail("Bunny.net authentication failed - invalid API key"));
    }
    return failed(log.fail("All " + std::to_string(tally.fail_count) + " file uploads failed"));
  }
  log.success("Uploaded " + std::to_string(tally.success_count) + "/" + n_text + " files (" +
              megabytes(tally.uploaded_bytes) + " MB)");
  if (tally.fail_count > 0)
    log.warning(std::to_string(tally.fail_count) + " files failed to upload");
  return {};
}

// Empties the zone, then uploads every file.
DeployResult run_clean_deploy(const SitePublisher& publisher, const bunny::Credentials& credentials,
                              const std::vector<UploadItem>& files, const DeployOptions& options,
                              RunLog& log) {
  // If cleaning does not finish, nothing is uploaded and its result ends the run.
  if (auto cleaned = clean_step(publisher, credentials, options, log); !cleaned)
    return std::move(cleaned).error();
  log.info("Uploading " + std::to_string(files.size()) +
           " files to Bunny.net Storage Zone: " + credentials.storage_zone);
  // Captures by reference, which holds because upload_all has drained the pool before it returns.
  const auto upload_one = [&](const UploadItem& item, std::optional<http::Session>& session) {
    return clean_upload(publisher, credentials, options, item, session);
  };
  bunny::UploadTally tally;
  try {
    // clean_upload already turns a file's standard exceptions into outcomes, so what is caught
    // here comes from the pool, the log or the host's progress callback.
    tally = bunny::upload_all(files, upload_one, log, options.on_progress);
  } catch (const std::exception& e) {
    log.error(std::string("Upload error: ") + e.what());
    return log.fail(std::string("Upload failed: ") + e.what());
  }
  auto verdict = clean_upload_verdict(tally, files.size(), log);
  // The count passed on is that of files sent, not of files found, so the closing message stays
  // true after a partial upload.
  DeployResult result =
      verdict ? bunny::publish_through_cdn(publisher, credentials, tally.success_count, log)
              : std::move(verdict).error();
  // Added whatever the verdict, so a cancelled or failed upload names its files as well as a
  // partly successful one.
  if (options.report_failed_files) result.failed_files = tally.reasons();
  return result;
}

// Credentials come first because the endpoint depends on their region; files are collected next,
// and only then does a flow that may change the zone start. Each step's failure is returned as the
// result of the run.
DeployResult run_bunnynet(const SitePublisher& caller, const nlohmann::json& token,
                          const DeployOptions& options, RunLog& log) {
  auto credentials = load_credentials(token, log);
  if (!credentials) return std::move(credentials).error();

  // The storage operations below read the endpoint from the settings: settle it for this run.
  PublisherSettings settings = caller.settings();
  // Set on a copy of the settings, from which a publisher for this run is built; the caller's
  // object keeps its own. An address configured there is kept.
  settings.storage_api_base_url = bunny::storage_base_url(settings, credentials->storage_region);
  const SitePublisher publisher(caller.work_dir(), caller.state_data(), settings);

  StrippedImages stripped(options.strip_location);  // sent from, so kept to the end
  auto files = collect_step(publisher, options, stripped, log);
  if (!files) return std::move(files).error();

  // The dry run looks at the zone the way the sync does, also for the clean deploy's plan.
  if (options.incremental || options.dry_run) {
    // Our own flow keeps the lines gathered before an error that escapes it.
    try {
      return bunny::run_sync(publisher, *credentials, *files, options, log);
    } catch (const std::exception& e) {
      return log.ended_by_error("Bunny.net deployment error: ", e.what());
    }
  }
  // Standard exceptions that escape from here end in deploy_bunnynet, which reports them through
  // replaced_by_error, unlike those of the sync above.
  return run_clean_deploy(publisher, *credentials, *files, options, log);
}

}  // namespace

// The outer boundary of the publish: whatever run_bunnynet throws becomes a result instead of
// reaching the host. The log is made outside the try block so that the handlers can still use it.
DeployResult SitePublisher::deploy_bunnynet(const nlohmann::json& token,
                                            const DeployOptions& options) const {
  RunLog log(&options);
  DeployResult result;
  try {
    result = run_bunnynet(*this, token, options, log);
  } catch (const std::exception& e) {
    result = log.replaced_by_error("Bunny.net deployment error: ", e.what());
  } catch (...) {
    result = log.replaced_by_error("Bunny.net deployment error: ", "unknown error");
  }
  // Placed after the handlers so that normal and failed results alike are sealed.
  log.seal(result);
  // A run that ended before any upload has no list yet. A host that asked for one gets an empty
  // list rather than none.
  if (options.report_failed_files && !result.failed_files) result.failed_files.emplace();
  // Only the sync purges single URLs: any other run hands those it was given back.
  if (options.report_unpurged_urls && !result.unpurged_urls)
    result.unpurged_urls = options.pending_purge_urls;
  return result;
}

}  // namespace korimbel
