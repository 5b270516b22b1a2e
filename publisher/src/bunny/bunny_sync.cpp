// The sync deploy to Bunny.net: the zone is compared with the site and only the difference is
// sent, so the live site never goes blank and keeps every file it had until all new ones are in.
#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "archive/digest.h"
#include "archive/hashed_file_body.h"
#include "archive/site_files.h"
#include "bunny/bunny_flow.h"
#include "bunny/bunny_precise_cdn.h"
#include "bunny/bunny_upload.h"
#include "text_format.h"
#include "transport/http_client.h"
#include "transport/http_status.h"
#include "transport/retry.h"

namespace korimbel::bunny {
namespace {

// Nesting deeper than this is taken for a broken listing rather than followed.
constexpr std::size_t kMaxDepth = 64;

struct ZoneFile {
  std::uintmax_t length = 0;
  std::string checksum;  // lower-case hex; empty when the listing gave none
};

// One request's answer as a worker saw it, for the driver to judge and log.
struct Exchange {
  std::optional<http::Response> response;  // none: no answer came
  std::string error;                       // why no answer came
  std::vector<std::string> notes;          // the retries, as log lines
};

// One directory's listing.
struct Listing {
  Exchange exchange;
  nlohmann::json entries;
  std::string fault;  // the answer could not be read
};

// Besides the usual passing failures, the storage service answers 400 "Unable to process
// request" when it is busy with many uploads at once.
bool storage_transient(const http::Response& response) {
  return retry::is_transient_status(response.status) ||
         (response.status == 400 &&
          response.body.find("Unable to process request") != std::string::npos);
}

std::string seconds_text(std::chrono::milliseconds delay) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", static_cast<double>(delay.count()) / 1000.0);
  return text;
}

std::string plural(std::size_t count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

// Sends with the policy's retries; each retry becomes a note naming `what`.
Exchange exchange(http::Session& session, const http::Request& request, const retry::Policy& policy,
                  const std::string& what) {
  Exchange out;
  const auto note = [&](const std::string& reason, int next_attempt,
                        std::chrono::milliseconds delay) {
    out.notes.push_back("[WARNING] Retrying " + what + " (" + reason + ") in " +
                        seconds_text(delay) + " s, attempt " + std::to_string(next_attempt) +
                        " of " + std::to_string(policy.max_attempts));
  };
  try {
    out.response = retry::send(session, request, policy, note, storage_transient);
  } catch (const std::exception& e) {
    out.error = e.what();
  }
  return out;
}

// A name the listing gives that can stand as one segment of a path.
bool usable_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

bool removed_status(long status) {
  return status == 200 || status == 204 || status == 404;  // 404: already gone
}

class SyncRun {
 public:
  SyncRun(const SitePublisher& publisher, const Credentials& credentials, LogLines& log)
      : settings_(publisher.settings()),
        credentials_(credentials),
        log_(log),
        policy_(retry::Policy::from(settings_)),
        root_(zone_root_url(settings_.storage_api_base_url, credentials.storage_zone)) {}

  // Fills files_ and directories_; a failure text when the zone could not be read whole.
  std::optional<std::string> list_zone(bool& refused);

  // Deletes `paths` (directories with their closing "/") in parallel; returns those that
  // did not go. No deletion starts once `cancel` is set.
  std::vector<std::string> remove(const std::vector<std::string>& paths,
                                  const std::atomic<bool>* cancel);

  http::Request request(const std::string& method, const std::string& path,
                        std::chrono::milliseconds timeout) const {
    http::Request out;
    out.method = method;
    out.url = root_ + encode_path(path);
    out.headers = {{"AccessKey", credentials_.api_key}};
    out.timeout = timeout;
    out.network = settings_.network;
    return out;
  }

  std::map<std::string, ZoneFile> files_;
  std::vector<std::string> directories_;  // without the closing "/"
  std::vector<std::string> held_;  // directories ("" or ending in "/") holding skipped entries

  const PublisherSettings& settings_;
  const Credentials& credentials_;
  LogLines& log_;
  const retry::Policy policy_;
  const std::string root_;
};

std::optional<std::string> SyncRun::list_zone(bool& refused) {
  std::vector<std::string> level = {""};  // directories to list, each ending in "/" but the root
  std::size_t listed = 0;
  for (std::size_t depth = 0; !level.empty(); ++depth) {
    if (depth > kMaxDepth)
      return "the storage zone is nested more than " + std::to_string(kMaxDepth) + " levels deep";
    // Each folder costs a request: a listing that fans out must not hold the run for good.
    listed += level.size();
    if (listed > settings_.bunny_max_listings)
      return "the storage zone holds more than " + std::to_string(settings_.bunny_max_listings) +
             " folders; listing stopped";
    const auto listings = parallel_map<Listing>(
        level.size(), kMaxUploadWorkers, [&](std::size_t i, std::optional<http::Session>& session) {
          if (!session) session.emplace();
          Listing listing;
          const std::string& dir = level[i];
          listing.exchange = exchange(*session, request("GET", dir, settings_.bunny_list_timeout),
                                      policy_, "listing of /" + dir);
          const auto& response = listing.exchange.response;
          if (response && response->status == 200) {
            try {
              listing.entries = response->json();
              if (!listing.entries.is_array()) listing.fault = "the listing is not a JSON array";
            } catch (const std::exception& e) {
              listing.fault = e.what();
            }
          }
          return listing;
        });

    std::vector<std::string> next;
    for (std::size_t i = 0; i < level.size(); ++i) {
      const Listing& listing = listings[i];
      const std::string where = level[i].empty() ? "" : " (/" + level[i] + ")";
      for (const std::string& note : listing.exchange.notes) log_.add(note);
      const auto& response = listing.exchange.response;
      if (!response) return listing.exchange.error + where;
      if (response->status == 401) {
        refused = true;
        return "HTTP 401" + where;
      }
      if (response->status != 200) return "HTTP " + std::to_string(response->status) + where;
      if (!listing.fault.empty()) return listing.fault + where;

      for (const nlohmann::json& entry : listing.entries) {
        if (!entry.is_object()) return "the listing holds an entry that is not an object" + where;
        const auto name_it = entry.find("ObjectName");
        const std::string name =
            name_it != entry.end() && name_it->is_string() ? name_it->get<std::string>() : "";
        if (!usable_name(name)) {
          log_.add("[WARNING] Leaving alone a storage object whose name is not a usable path: " +
                   (name_it == entry.end() ? std::string("(none)") : name_it->dump()) + " in /" +
                   level[i]);
          held_.push_back(level[i]);
          continue;
        }
        const auto is_dir = entry.find("IsDirectory");
        const std::string path = level[i] + name;
        if (is_dir != entry.end() && truthy(*is_dir)) {
          directories_.push_back(path);
          next.push_back(path + "/");
          continue;
        }
        ZoneFile file;
        if (const auto length = entry.find("Length");
            length != entry.end() && length->is_number_unsigned())
          file.length = length->get<std::uintmax_t>();
        if (const auto checksum = entry.find("Checksum");
            checksum != entry.end() && checksum->is_string())
          file.checksum = ascii_lower(checksum->get<std::string>());
        files_[path] = std::move(file);
      }
    }
    level = std::move(next);
  }
  return std::nullopt;
}

std::vector<std::string> SyncRun::remove(const std::vector<std::string>& paths,
                                          const std::atomic<bool>* cancel) {
  std::vector<char> skipped(paths.size());  // not vector<bool>: threads write neighbours
  const auto results = parallel_map<Exchange>(
      paths.size(), kMaxUploadWorkers, [&](std::size_t i, std::optional<http::Session>& session) {
        if (cancel && cancel->load()) {
          skipped[i] = true;  // each index is written by one thread only
          return Exchange{};
        }
        if (!session) session.emplace();
        return exchange(*session, request("DELETE", paths[i], settings_.bunny_delete_timeout),
                        policy_, "deletion of " + paths[i]);
      });
  std::vector<std::string> kept;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (skipped[i]) {
      kept.push_back(paths[i]);
      continue;
    }
    for (const std::string& note : results[i].notes) log_.add(note);
    const auto& response = results[i].response;
    if (!response) {
      log_.add("[WARNING] Error deleting " + paths[i] + ": " + results[i].error);
      kept.push_back(paths[i]);
    } else if (!removed_status(response->status)) {
      log_.add("[WARNING] Failed to delete " + paths[i] + ": HTTP " +
               std::to_string(response->status));
      kept.push_back(paths[i]);
    }
  }
  return kept;
}

// Adds the directory that holds `path` and every directory above it, without closing "/".
void hold_parents(const std::string& path, std::set<std::string>& held) {
  std::string dir = path;
  if (!dir.empty() && dir.back() == '/') dir.pop_back();
  for (auto slash = dir.rfind('/'); slash != std::string::npos; slash = dir.rfind('/')) {
    dir.resize(slash);
    held.insert(dir);
  }
}

// The end of a run that stopped because the service limits the rate, with the retry budget's
// note; nothing when it did not.
std::optional<DeployResult> rate_limit_failure(const SyncRun& run, LogLines& log) {
  if (const auto spent = retry::budget_spent_line(run.settings_, run.policy_)) log.add(*spent);
  if (!run.policy_.budget || !run.policy_.budget->rate_limited()) return std::nullopt;
  log.add(retry::rate_limited_line(run.policy_, "Bunny.net"));
  return finish(false, "Bunny.net is limiting the rate of requests; try again later", log);
}

std::size_t depth_of(const std::string& path) {
  return static_cast<std::size_t>(std::count(path.begin(), path.end(), '/'));
}

}  // namespace

DeployResult run_sync(const SitePublisher& publisher, const Credentials& credentials,
                      const std::vector<UploadItem>& files, const DeployOptions& options,
                      LogLines& log) {
  SyncRun run(publisher, credentials, log);
  const auto stopped = [&](const std::string& state) {
    log.add("[ERROR] Publish cancelled: " + state);
    return finish(false, "Publish cancelled: " + state, log);
  };
  if (options.cancel_requested()) return stopped("the live site is unchanged");

  log.add("[INFO] Listing storage zone...");
  bool refused = false;
  if (const auto failure = run.list_zone(refused)) {
    if (refused) {
      log.add("[ERROR] Authentication failed while listing storage zone");
      return finish(false, "Failed to list storage zone - check credentials", log);
    }
    log.add("[ERROR] Could not list storage zone: " + *failure);
    if (const auto limited = rate_limit_failure(run, log)) return *limited;
    return finish(false, "Failed to list storage zone: " + *failure, log);
  }
  log.add("[INFO] Storage zone holds " + plural(run.files_.size(), "file", "files"));

  // Only a file the zone holds at the same size can be unchanged; only those need hashing now.
  std::vector<const UploadItem*> candidates;
  for (const UploadItem& item : files) {
    const auto found = run.files_.find(item.rel_path);
    if (found != run.files_.end() && found->second.length == item.fsize &&
        !found->second.checksum.empty())
      candidates.push_back(&item);
  }
  const std::size_t hashers =
      std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, kMaxUploadWorkers);
  const auto hashes = parallel_map<std::string>(
      candidates.size(), hashers, [&](std::size_t i, std::optional<http::Session>&) {
        try {
          return digest::file_hex(digest::Algorithm::sha256, candidates[i]->full_path);
        } catch (const std::exception&) {
          return std::string();  // unreadable now: its upload will say so
        }
      });
  std::set<std::string> unchanged;
  for (std::size_t i = 0; i < candidates.size(); ++i)
    if (!hashes[i].empty() && hashes[i] == run.files_[candidates[i]->rel_path].checksum)
      unchanged.insert(candidates[i]->rel_path);
  // The clean deploy sends every file again, whatever the zone holds.
  if (!options.incremental) unchanged.clear();

  std::vector<UploadItem> to_upload;
  std::uintmax_t upload_bytes = 0;
  std::set<std::string> site_paths;
  std::set<std::string> site_directories;
  for (const UploadItem& item : files) {
    site_paths.insert(item.rel_path);
    for (auto slash = item.rel_path.find('/'); slash != std::string::npos;
         slash = item.rel_path.find('/', slash + 1))
      site_directories.insert(item.rel_path.substr(0, slash));
    if (unchanged.count(item.rel_path)) continue;
    to_upload.push_back(item);
    upload_bytes += item.fsize;
  }
  std::vector<std::string> stale_files;
  for (const auto& [path, file] : run.files_)
    if (!site_paths.count(path)) stale_files.push_back(path);
  std::vector<std::string> stale_directories;
  for (const std::string& dir : run.directories_)
    if (!site_directories.count(dir)) stale_directories.push_back(dir);

  const std::size_t m = to_upload.size();
  log.add("[INFO] " + std::to_string(m) + " to upload (" + megabytes(upload_bytes) + " MB), " +
          std::to_string(unchanged.size()) + " unchanged, " + std::to_string(stale_files.size()) +
          " to remove");

  const auto list_paths = [&](const char* label, const auto& paths) {
    std::size_t listed = 0;
    for (const auto& path : paths) {
      if (listed++ == 50) {
        log.add("[INFO] ... and " + std::to_string(paths.size() - 50) + " more");
        break;
      }
      log.add(std::string("[INFO] ") + label + ": " + path);
    }
  };
  if (options.dry_run) {
    std::vector<std::string> upload_paths;
    for (const UploadItem& item : to_upload) upload_paths.push_back(item.rel_path);
    list_paths("Upload", upload_paths);
    list_paths("Remove", stale_files);
    DeployResult plan =
        finish(true,
               "Dry run: " + std::to_string(m) + " files to upload (" + megabytes(upload_bytes) +
                   " MB), " + std::to_string(stale_files.size()) + " files to remove, " +
                   std::to_string(unchanged.size()) + " unchanged",
               log);
    return plan;
  }
  // A folder mixed up with another, or emptied by mistake, would take most of the site with it.
  if (options.guard_deletions && stale_files.size() > 10 &&
      stale_files.size() * 2 > run.files_.size()) {
    const std::string what = std::to_string(stale_files.size()) + " of the zone's " +
                             std::to_string(run.files_.size()) + " files";
    log.add("[ERROR] This publish would remove " + what + ":");
    list_paths("Would remove", stale_files);
    return finish(false, "Stopped before any change: the publish would remove " + what, log);
  }
  if (options.cancel_requested()) return stopped("the live site is unchanged");

  const std::string& storage_zone = credentials.storage_zone;
  const std::string& api_key = credentials.api_key;
  const PublisherSettings& settings = publisher.settings();
  const retry::Policy& policy = run.policy_;
  // Runs on the workers; reads only values that stay fixed while the pool lives.
  const auto upload_one = [&](const UploadItem& item,
                              std::optional<http::Session>& session) -> UploadOutcome {
    if (options.cancel_requested()) return skipped_upload(item);
    UploadOutcome outcome{false, 0, item.rel_path, item.fsize, {}, {}, false};
    // Streamed: a first pass gives the Checksum, the body is read again while it is sent and
    // checked against it. A file that changes in between is hashed and sent once more.
    for (int attempt = 1; attempt <= 2; ++attempt) {
      try {
        std::uint64_t size = 0;
        const std::string sha256 =
            digest::file_hex(digest::Algorithm::sha256, item.full_path, size);
        HashedFileBody body(item.full_path, item.rel_path, size, digest::Algorithm::sha256, sha256);
        if (!session) session.emplace();
        Exchange sent = exchange(*session,
                                 upload_request(settings, settings.storage_api_base_url,
                                                storage_zone, api_key, item.rel_path, sha256, body),
                                 policy, "upload of " + item.rel_path);
        for (std::string& note : sent.notes) outcome.notes.push_back(std::move(note));
        if (body.changed() && attempt == 1) {
          outcome.notes.push_back("[WARNING] " + item.rel_path +
                                  " changed while it was sent; sending it again");
          session.reset();  // the aborted exchange leaves its connection unusable
          continue;
        }
        if (sent.response) {
          outcome.status = static_cast<int>(sent.response->status);
          outcome.ok = sent.response->status == 201;
        }
        outcome.error = std::move(sent.error);
      } catch (const std::exception& e) {
        outcome.error = e.what();  // the file could not be read: status 0
      }
      break;
    }
    return outcome;
  };

  if (m == 0) {
    log.add("[INFO] No file to upload, the storage zone holds the site's current files");
  } else {
    log.add("[INFO] Uploading " + std::to_string(m) +
            " files to Bunny.net Storage Zone: " + storage_zone);
    UploadTally tally;
    try {
      tally = options.pages_last
                  ? upload_pages_last(to_upload, upload_one, log, options.on_progress)
                  : upload_all(to_upload, upload_one, log, options.on_progress);
    } catch (const std::exception& e) {
      log.add(std::string("[ERROR] Upload error: ") + e.what());
      return finish(false, std::string("Upload failed: ") + e.what(), log);
    }
    const auto with_reasons = [&](DeployResult result) {
      if (options.report_failed_files) result.failed_files = tally.reasons();
      return result;
    };
    if (tally.skipped_count > 0) {
      if (tally.fail_count > 0) log_failures(tally, log);
      return with_reasons(stopped("nothing was removed; the live site has the old files and " +
                                  std::to_string(tally.success_count) + " of " + std::to_string(m) +
                                  " new ones"));
    }
    if (tally.fail_count > 0) {
      log_failures(tally, log);
      if (tally.success_count == 0 && tally.failed_files.front().second == 401) {
        log.add("[ERROR] Authentication failed - invalid API key");
        log.add("[INFO] Double-check your FTP Password (API Key) in Bunny.net");
        return with_reasons(
            finish(false, "Bunny.net authentication failed - invalid API key", log));
      }
      log.add("[INFO] Nothing was removed: the storage zone keeps every file it had");
      if (const auto limited = rate_limit_failure(run, log)) return with_reasons(*limited);
      return with_reasons(
          finish(false,
                 tally.success_count == 0
                     ? "All " + std::to_string(tally.fail_count) + " file uploads failed"
                     : std::to_string(tally.fail_count) + " of " + std::to_string(m) +
                           " file uploads failed",
                 log));
    }
    log.add("[SUCCESS] Uploaded " + std::to_string(m) + "/" + std::to_string(m) + " files (" +
            megabytes(tally.uploaded_bytes) + " MB)");
  }

  if (options.cancel_requested())
    return stopped("nothing was removed; the live site has the old files and " + std::to_string(m) +
                   " of " + std::to_string(m) + " new ones");
  // A directory goes with all it holds, so none is removed that holds anything this run
  // leaves in place: entries it skipped, or files whose removal failed.
  std::set<std::string> held;
  for (const std::string& dir : run.held_) {
    if (dir.empty()) continue;
    held.insert(dir.substr(0, dir.size() - 1));
    hold_parents(dir, held);
  }
  if (!stale_files.empty()) {
    log.add("[INFO] Removing " + plural(stale_files.size(), "stale file", "stale files") + "...");
    const std::vector<std::string> kept = run.remove(stale_files, options.cancel);
    for (const std::string& path : kept) hold_parents(path, held);
    const std::size_t removed = stale_files.size() - kept.size();
    if (options.cancel_requested())
      return stopped("the live site has every new file; " + std::to_string(removed) + " of " +
                     plural(stale_files.size(), "stale file", "stale files") + " were removed");
    if (removed == stale_files.size())
      log.add("[SUCCESS] Removed " + plural(removed, "stale file", "stale files"));
    else
      log.add("[WARNING] Removed " + std::to_string(removed) + " of " +
              plural(stale_files.size(), "stale file", "stale files"));
  }
  if (!stale_directories.empty()) {
    // Deepest first, so that each directory is empty when it goes.
    std::map<std::size_t, std::vector<std::string>, std::greater<>> by_depth;
    for (const std::string& dir : stale_directories) by_depth[depth_of(dir)].push_back(dir + "/");
    std::size_t removed = 0;
    for (const auto& [depth, all] : by_depth) {
      std::vector<std::string> dirs;
      for (const std::string& dir : all) {
        if (held.count(dir.substr(0, dir.size() - 1)))
          log.add("[INFO] Keeping directory " + dir + ": it holds objects this sync leaves alone");
        else
          dirs.push_back(dir);
      }
      const std::vector<std::string> kept = run.remove(dirs, options.cancel);
      for (const std::string& dir : kept) hold_parents(dir, held);
      removed += dirs.size() - kept.size();
    }
    log.add("[SUCCESS] Removed " + plural(removed, "empty directory", "empty directories"));
  }

  std::optional<std::vector<std::string>> changed;
  if (options.purge_changed_urls) {
    changed.emplace();
    for (const UploadItem& item : to_upload) changed->push_back(item.rel_path);
    changed->insert(changed->end(), stale_files.begin(), stale_files.end());
  }
  DeployResult result = publish_through_cdn(publisher, credentials, files.size(), log, changed);
  if (options.report_failed_files) result.failed_files.emplace();
  return result;
}

}  // namespace korimbel::bunny
