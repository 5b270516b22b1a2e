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
#include "run_control.h"
#include "site_publisher/site_publisher.h"
#include "text_format.h"
#include "transport/http_client.h"
#include "transport/http_status.h"
#include "transport/worker_pool.h"

namespace korimbel {
namespace bunny {

namespace {

std::vector<UploadItem> upload_items(std::vector<SiteFile> site, std::uintmax_t& total_size,
                                     StrippedImages& stripped, LogLines& log,
                                     std::optional<std::string>& failure) {
  std::vector<UploadItem> items;
  if (!failure) failure = stripped.substitute(site, log);
  if (failure) return items;
  for (SiteFile& file : site) {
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

std::vector<UploadItem> collect_files(const std::string& work_dir, std::uintmax_t& total_size,
                                      StrippedImages& stripped, LogLines& log,
                                      std::optional<std::string>& failure) {
  return upload_items(walk_site(work_dir, base_excluded_names()), total_size, stripped, log,
                      failure);
}

std::vector<UploadItem> collect_files_following(const std::string& work_dir,
                                                std::uintmax_t& total_size,
                                                StrippedImages& stripped, LogLines& log,
                                                std::optional<std::string>& failure) {
  std::vector<SiteFile> site = walk_site_following(work_dir, base_excluded_names(), log, failure);
  return upload_items(std::move(site), total_size, stripped, log, failure);
}

UploadTally upload_all(const std::vector<UploadItem>& items, const UploadTask& task, LogLines& log,
                       const ProgressCallback& on_progress) {
  const std::size_t n = items.size();
  const std::string n_text = std::to_string(n);
  DeployProgress progress;
  progress.files_total = n;
  for (const UploadItem& item : items) progress.bytes_total += item.fsize;
  if (on_progress) on_progress(progress);

  UploadTally tally;
  // Never cancelled here: a task that finds the host's stop request reports itself skipped.
  transport::WorkerPool<UploadOutcome, std::optional<http::Session>> pool(
      n, {.threads = kMaxUploadWorkers}, [&](std::size_t i, std::optional<http::Session>& session) {
        return task(items[i], session);
      });
  while (auto done = pool.next()) {
    UploadOutcome& outcome = done->value;
    for (std::string& note : outcome.notes) log.add(std::move(note));
    if (outcome.skipped) {
      ++tally.skipped_count;
      tally.skipped_files.push_back(std::move(outcome.rel_path));
      continue;
    }
    if (outcome.ok) {
      ++tally.success_count;
      tally.uploaded_bytes += outcome.fsize;
    } else {
      ++tally.fail_count;
      tally.failed_files.emplace_back(std::move(outcome.rel_path), outcome.status);
      tally.failure_errors.push_back(std::move(outcome.error));
    }
    const std::size_t total_done = tally.success_count + tally.fail_count;
    if (total_done % 50 == 0 || total_done == n) {
      const double share = static_cast<double>(total_done) / static_cast<double>(n);
      const auto pct = static_cast<long long>(share * 100.0);
      log.add("[INFO] Progress: " + std::to_string(total_done) + "/" + n_text + " files (" +
              std::to_string(pct) + "%)");
    }
    if (on_progress) {
      progress.files_done = total_done;
      progress.bytes_sent += outcome.fsize;
      on_progress(progress);
    }
  }
  return tally;
}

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

void log_failures(const UploadTally& tally, LogLines& log) {
  const auto& failed = tally.failed_files;
  const std::size_t shown = std::min<std::size_t>(10, failed.size());
  for (std::size_t i = 0; i < shown; ++i)
    log.add("[ERROR] Failed: " + failed[i].first + " (HTTP " + std::to_string(failed[i].second) +
            ")");
  if (failed.size() > 10)
    log.add("[ERROR] ... and " + std::to_string(failed.size() - 10) + " more failures");
}

DeployResult finish(bool success, std::string message, const LogLines& log) {
  DeployResult result = DeployResult::failure(std::move(message), log.joined());
  result.success = success;
  return result;
}

DeployResult publish_through_cdn(const SitePublisher& publisher, const Credentials& credentials,
                                 std::size_t file_count, LogLines& log,
                                 const std::optional<std::vector<std::string>>& changed) {
  const PullZoneInfo pull_zone = publisher._bunny_ensure_pull_zone(
      credentials.storage_zone, credentials.account_api_key, log, credentials.api_key);
  std::string zone_url;
  if (pull_zone.hostname && !pull_zone.hostname->empty()) {
    zone_url = "https://" + *pull_zone.hostname;
  } else {
    zone_url = "https://" + credentials.storage_zone + publisher.settings().cdn_hostname_suffix;
    log.add("[INFO] Assumed URL: " + zone_url);
    log.add("[INFO] If this doesn't work, create a Pull Zone in Bunny.net dashboard");
  }
  if (changed)
    purge_changed(publisher, pull_zone.id, credentials.account_api_key,
                  changed_urls(zone_url, *changed), log);
  else
    publisher._bunny_purge_cache(pull_zone.id, credentials.account_api_key, log);

  log.add("[SUCCESS] Site URL: " + zone_url);
  DeployResult result = finish(
      true, "Successfully deployed to Bunny.net (" + std::to_string(file_count) + " files)", log);
  result.url = MaybeText(zone_url);
  return result;
}

}  // namespace bunny

namespace {

using bunny::UploadItem;
using bunny::UploadOutcome;

std::string known_regions() {
  std::string list;
  for (std::string_view region : bunny::kStorageRegions)
    list += (list.empty() ? "" : ", ") + std::string(region);
  return list;
}

// Fills `credentials` as soon as they are read, so that the caller can hide them in the result.
DeployResult run_bunnynet(const SitePublisher& caller, const nlohmann::json& token,
                          const DeployOptions& options, bunny::Credentials& credentials) {
  std::vector<std::string> secrets;
  LogLines log(live_log(options, &secrets));
  log.add("[INFO] Parsing Bunny.net credentials...");
  try {
    credentials = bunny::read_credentials(token);
  } catch (const bunny::CredentialsFormatError& e) {
    log.add(std::string("[ERROR] Failed to parse credentials: ") + e.what());
    return bunny::finish(false, "Invalid Bunny.net credentials format", log);
  }
  secrets = {credentials.api_key, credentials.account_api_key};
  const std::string& storage_zone = credentials.storage_zone;
  const std::string& api_key = credentials.api_key;
  if (storage_zone.empty() || api_key.empty()) {
    log.add("[ERROR] Missing storageZone or apiKey in credentials");
    return bunny::finish(false, "Invalid Bunny.net credentials - missing storageZone or apiKey",
                         log);
  }
  // Checked before any request: such a value would add lines of its own to a request's head.
  for (const auto& [field, value] : {std::pair{"storageZone", &credentials.storage_zone},
                                     {"apiKey", &credentials.api_key},
                                     {"accountKey", &credentials.account_api_key},
                                     {"storageRegion", &credentials.storage_region}}) {
    if (!has_control_characters(*value)) continue;
    log.add(std::string("[ERROR] The credentials' ") + field +
            " holds control characters (a line break or tab pasted with it?); nothing was sent");
    return bunny::finish(
        false,
        std::string("Invalid Bunny.net credentials - ") + field + " contains control characters",
        log);
  }
  // The value itself is never repeated: a key pasted into the wrong field must not reach a log.
  if (!bunny::region_endpoint(credentials.storage_region)) {
    log.add("[ERROR] Unknown storageRegion in credentials - known regions: " + known_regions());
    return bunny::finish(
        false, "Invalid Bunny.net credentials - storageRegion must be one of " + known_regions(),
        log);
  }
  if (credentials.account_api_key.empty())
    log.add("[WARNING] No Account API Key provided - Pull Zone auto-creation will be skipped");
  log.add("[SUCCESS] Credentials loaded (Zone: " + storage_zone + ")");

  // The storage operations below read the endpoint from the settings: settle it for this run.
  PublisherSettings settings = caller.settings();
  settings.storage_api_base_url = bunny::storage_base_url(settings, credentials.storage_region);
  const SitePublisher publisher(caller.work_dir(), caller.state_data(), settings);

  log.add("[INFO] Collecting files for deployment...");
  std::uintmax_t total_size = 0;
  std::optional<std::string> unreadable;
  StrippedImages stripped(options.strip_location);  // sent from, so kept to the end
  const std::vector<UploadItem> files =
      options.incremental
          ? bunny::collect_files_following(publisher.work_dir(), total_size, stripped, log,
                                           unreadable)
          : bunny::collect_files(publisher.work_dir(), total_size, stripped, log, unreadable);
  if (unreadable) return bunny::finish(false, *unreadable, log);
  if (files.empty()) {
    log.add("[ERROR] No files found to deploy");
    return bunny::finish(false, "No files found in project directory", log);
  }
  const std::size_t n = files.size();
  const std::string n_text = std::to_string(n);
  log.add("[SUCCESS] Found " + n_text + " files (" + megabytes(total_size) + " MB)");

  // The dry run looks at the zone the way the sync does, also for the clean deploy's plan.
  if (options.incremental || options.dry_run)
    return bunny::run_sync(publisher, credentials, files, options, log);

  if (options.cancel_requested()) {
    log.add("[ERROR] Publish cancelled: the live site is unchanged");
    return bunny::finish(false, "Publish cancelled: the live site is unchanged", log);
  }
  log.add("[INFO] Cleaning storage zone for fresh deploy...");
  std::size_t cleaned = 0;
  std::size_t zone_items = 0;
  switch (bunny::clean_storage(publisher.settings(), storage_zone, api_key, log, options.cancel,
                               cleaned, zone_items)) {
    case bunny::CleanOutcome::refused:
      return bunny::finish(false, "Failed to clean storage zone - check credentials", log);
    case bunny::CleanOutcome::cancelled: {
      const std::string state = "the zone holds " + std::to_string(zone_items - cleaned) +
                                " of its " + std::to_string(zone_items) +
                                " old items and none of the new files; publish again";
      log.add("[ERROR] Publish cancelled: " + state);
      return bunny::finish(false, "Publish cancelled: " + state, log);
    }
    case bunny::CleanOutcome::done:
      break;
  }

  log.add("[INFO] Uploading " + n_text + " files to Bunny.net Storage Zone: " + storage_zone);

  // Runs on the workers; reads only values that stay fixed while the pool lives.
  const auto upload_one = [&publisher, &storage_zone, &api_key, &options](
                              const UploadItem& item,
                              std::optional<http::Session>& session) -> UploadOutcome {
    if (options.cancel_requested()) return bunny::skipped_upload(item);
    try {
      FileBytes file;
      read_whole_file(item.full_path, file);
      const std::span<const std::uint8_t> file_data = file.bytes();
      UploadResult uploaded;
      if (publisher.settings().bunny_upload_reuse_connections) {
        if (!session) session.emplace();
        uploaded = bunny::upload_file(*session, publisher.settings(), storage_zone, api_key,
                                      item.rel_path, file_data);
      } else {
        uploaded = publisher._bunny_upload_file(storage_zone, api_key, item.rel_path, file_data);
      }
      UploadOutcome outcome{uploaded.success,
                            uploaded.status,
                            std::move(uploaded.rel_path),
                            item.fsize,
                            {},
                            {},
                            false};
      outcome.error = std::move(uploaded.error);
      return outcome;
    } catch (const std::exception& e) {
      UploadOutcome outcome{false, 0, item.rel_path, item.fsize, {}, {}, false};
      outcome.error = e.what();
      return outcome;
    }
  };

  bunny::UploadTally tally;
  try {
    tally = bunny::upload_all(files, upload_one, log, options.on_progress);
  } catch (const std::exception& e) {
    log.add(std::string("[ERROR] Upload error: ") + e.what());
    return bunny::finish(false, std::string("Upload failed: ") + e.what(), log);
  }

  const auto with_reasons = [&](DeployResult result) {
    if (options.report_failed_files) result.failed_files = tally.reasons();
    return result;
  };
  if (tally.skipped_count > 0) {
    if (tally.fail_count > 0) bunny::log_failures(tally, log);
    const std::string state = "the zone holds " + std::to_string(tally.success_count) + " of " +
                              n_text + " files; publish again";
    log.add("[ERROR] Publish cancelled: " + state);
    return with_reasons(bunny::finish(false, "Publish cancelled: " + state, log));
  }
  if (tally.fail_count > 0) bunny::log_failures(tally, log);
  if (tally.fail_count > 0 && tally.success_count == 0) {
    if (tally.failed_files.front().second == 401) {
      log.add("[ERROR] Authentication failed - invalid API key");
      log.add("[INFO] Double-check your FTP Password (API Key) in Bunny.net");
      return with_reasons(
          bunny::finish(false, "Bunny.net authentication failed - invalid API key", log));
    }
    return with_reasons(bunny::finish(
        false, "All " + std::to_string(tally.fail_count) + " file uploads failed", log));
  }
  log.add("[SUCCESS] Uploaded " + std::to_string(tally.success_count) + "/" + n_text + " files (" +
          megabytes(tally.uploaded_bytes) + " MB)");
  if (tally.fail_count > 0)
    log.add("[WARNING] " + std::to_string(tally.fail_count) + " files failed to upload");

  return with_reasons(bunny::publish_through_cdn(publisher, credentials, tally.success_count, log));
}

}  // namespace

DeployResult SitePublisher::deploy_bunnynet(const nlohmann::json& token,
                                            const DeployOptions& options) const {
  bunny::Credentials credentials;
  DeployResult result;
  bool caught = false;
  try {
    result = run_bunnynet(*this, token, options, credentials);
  } catch (const std::exception& e) {
    result = DeployResult::failure(std::string("Bunny.net deployment error: ") + e.what(),
                                   std::string("[ERROR] ") + e.what());
    caught = true;
  } catch (...) {
    result =
        DeployResult::failure("Bunny.net deployment error: unknown error", "[ERROR] unknown error");
    caught = true;
  }
  hide_secrets(result, {credentials.api_key, credentials.account_api_key});
  // The catch-all's one line never went through the run's log.
  if (caught && options.on_log) options.on_log(result.log);
  if (options.report_failed_files && !result.failed_files) result.failed_files.emplace();
  return result;
}

}  // namespace korimbel
