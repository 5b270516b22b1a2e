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
#include "archive/digest_store.h"
#include "archive/digests_ahead.h"
#include "archive/file_fingerprint.h"
#include "archive/hashed_file_body.h"
#include "archive/site_files.h"
#include "bunny/bunny_flow.h"
#include "bunny/bunny_precise_cdn.h"
#include "bunny/bunny_sync_plan.h"
#include "bunny/bunny_upload.h"
#include "expected.h"
#include "text_format.h"
#include "transport/http_client.h"
#include "transport/http_status.h"
#include "transport/request_gate.h"
#include "transport/retry.h"
#include "transport/worker_pool.h"

namespace korimbel::bunny {
namespace {

// Nesting deeper than this is taken for a broken listing rather than followed.
constexpr std::size_t kMaxDepth = 64;

// One request's answer as a worker saw it, for the driver to judge and log.
struct Exchange {
  std::optional<http::Response> response;  // none: no answer came
  std::string error;                       // why no answer came
  std::vector<std::string> notes;          // the retries, as log lines
  bool stopped = false;                    // the host's stop request ended a wait: not sent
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

std::string plural(std::size_t count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

// Sends with the policy's retries; each retry becomes a note naming `what`.
Exchange exchange(http::Session& session, const http::Request& request, const retry::Policy& policy,
                  const std::string& what) {
  Exchange out;
  const auto note = [&](const std::string& reason, int next_attempt,
                        std::chrono::milliseconds delay) {
    out.notes.push_back(RunLog::retry_line(what, reason, next_attempt, policy.max_attempts, delay));
  };
  const auto pace = [&](const std::string& text) {
    out.notes.push_back(RunLog::warning_line(text));
  };
  // A request that changes the zone is never sent once the host asked to stop, however long
  // it waited for its turn.
  if (request.method != "GET" && policy.stop && policy.stop->load()) {
    out.stopped = true;
    out.error = "not sent: the publish was cancelled";
    return out;
  }
  try {
    out.response = retry::send(session, request, policy, note, storage_transient, pace);
  } catch (const retry::StoppedError& e) {
    out.stopped = true;
    out.error = e.what();
  } catch (const std::exception& e) {
    out.error = e.what();
  }
  return out;
}

// `policy`, its waits ended by the host's stop request.
retry::Policy stoppable(retry::Policy policy, const std::atomic<bool>* cancel) {
  policy.stop = cancel;
  return policy;
}

// The uploads' policy: `policy` with its budget, paced by a gate when the uploads adapt to the
// rate, many small files at once and large ones fewer.
retry::Policy paced_uploads(const retry::Policy& policy, const PublisherSettings& settings) {
  retry::Policy paced = policy;
  if (!settings.adaptive_uploads) return paced;
  paced.gate = std::make_shared<transport::RequestGate>(
      transport::PaceSettings{
          .start = kMaxUploadWorkers,
          .cap = std::max<std::size_t>(1, settings.bunny_upload_cap),
          .large_cap = std::max<std::size_t>(1, settings.bunny_large_upload_cap),
          .large_from = settings.bunny_large_upload_bytes,
          .grow_after = settings.upload_growth_streak,
          .longest_hold = settings.retry_after_limit},
      "Bunny.net");
  return paced;
}

// A name the listing gives that can stand as one segment of a path, and that a walk of the site
// could have given: the service may read a backslash as "/", and a control character is no
// name of ours, so a deletion by such a name could reach something else.
bool usable_name(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  return std::none_of(name.begin(), name.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return c == '/' || c == '\\' || byte < 0x20 || byte == 0x7f;
  });
}

bool removed_status(long status) {
  return status == 200 || status == 204 || status == 404;  // 404: already gone
}

// Why the zone could not be listed; `refused` when the service turned the key down.
struct ListFailure {
  std::string text;
  bool refused = false;
  bool stopped = false;  // the host's stop request ended a wait for a retry
};

class SyncRun {
 public:
  SyncRun(const SitePublisher& publisher, const Credentials& credentials,
          const DeployOptions& options, RunLog& log)
      : settings_(publisher.settings()),
        credentials_(credentials),
        log_(log),
        policy_(stoppable(retry::Policy::from(settings_), options.cancel)),
        upload_policy_(paced_uploads(policy_, settings_)),
        root_(zone_root_url(settings_.storage_api_base_url, credentials.storage_zone)) {}

  // Fills zone_; why the zone could not be read whole, when it could not.
  Expected<void, ListFailure> list_zone() { return list_from({""}); }
  // Lists the directories of `level` (each ending in "/" but the root) and all below them.
  Expected<void, ListFailure> list_from(std::vector<std::string> level);
  // Lists the directories of one depth in parallel, in their order.
  std::vector<Listing> list_level(const std::vector<std::string>& level) const;
  // Takes one directory's listing into zone_, its subdirectories into `next`; why the listing
  // is unusable, when it is.
  Expected<void, ListFailure> take_listing(const std::string& dir, const Listing& listing,
                                           std::vector<std::string>& next);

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

  ZoneListing zone_;
  std::vector<std::string> held_;       // directories ("" or ending in "/") holding skipped entries
  std::size_t listed_ = 0;              // listings made, for the settings' limit
  std::unique_ptr<DigestStore> store_;  // the digests kept between runs, when asked for

  const PublisherSettings& settings_;
  const Credentials& credentials_;
  RunLog& log_;
  const retry::Policy policy_;
  const retry::Policy upload_policy_;  // policy_ with its budget, paced when uploads adapt
  const std::string root_;
};

Expected<void, ListFailure> SyncRun::list_from(std::vector<std::string> level) {
  for (std::size_t depth = 0; !level.empty(); ++depth) {
    if (policy_.stop && policy_.stop->load())
      return failed(ListFailure{.text = "", .stopped = true});
    if (depth > kMaxDepth)
      return failed(ListFailure{"the storage zone is nested more than " +
                                std::to_string(kMaxDepth) + " levels deep"});
    // Each folder costs a request: a listing that fans out must not hold the run for good.
    listed_ += level.size();
    if (listed_ > settings_.bunny_max_listings)
      return failed(ListFailure{"the storage zone holds more than " +
                                std::to_string(settings_.bunny_max_listings) +
                                " folders; listing stopped"});
    const std::vector<Listing> listings = list_level(level);
    std::vector<std::string> next;
    for (std::size_t i = 0; i < level.size(); ++i)
      if (auto taken = take_listing(level[i], listings[i], next); !taken) return taken;
    level = std::move(next);
  }
  return {};
}

std::vector<Listing> SyncRun::list_level(const std::vector<std::string>& level) const {
  // A stop request ends the listing: no directory's listing starts after it.
  auto listings = transport::parallel_map<Listing, std::optional<http::Session>>(
      level.size(), {.threads = kMaxUploadWorkers, .cancel = policy_.stop},
      [&](std::size_t i, std::optional<http::Session>& session) {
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
  listings.rethrow_first();
  std::vector<Listing> out;
  for (auto& listing : listings.results) {
    if (listing) {
      out.push_back(std::move(*listing));
    } else {
      out.emplace_back().exchange.stopped = true;  // not started: the host asked to stop
    }
  }
  return out;
}

Expected<void, ListFailure> SyncRun::take_listing(const std::string& dir, const Listing& listing,
                                                  std::vector<std::string>& next) {
  const std::string where = dir.empty() ? "" : " (/" + dir + ")";
  for (const std::string& note : listing.exchange.notes) log_.line(note);
  if (listing.exchange.stopped) return failed(ListFailure{.text = "", .stopped = true});
  const auto& response = listing.exchange.response;
  if (!response) return failed(ListFailure{listing.exchange.error + where});
  if (response->status == 401) return failed(ListFailure{"HTTP 401" + where, true});
  if (response->status != 200)
    return failed(ListFailure{"HTTP " + std::to_string(response->status) + where});
  if (!listing.fault.empty()) return failed(ListFailure{listing.fault + where});

  for (const nlohmann::json& entry : listing.entries) {
    if (!entry.is_object())
      return failed(ListFailure{"the listing holds an entry that is not an object" + where});
    const auto name_it = entry.find("ObjectName");
    const std::string name =
        name_it != entry.end() && name_it->is_string() ? name_it->get<std::string>() : "";
    if (!usable_name(name)) {
      log_.warning("Leaving alone a storage object whose name is not a usable path: " +
                   (name_it == entry.end() ? std::string("(none)") : name_it->dump()) + " in /" +
                   dir);
      held_.push_back(dir);
      continue;
    }
    const auto is_dir = entry.find("IsDirectory");
    const std::string path = dir + name;
    if (is_dir != entry.end() && truthy(*is_dir)) {
      zone_.directories.push_back(path);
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
    zone_.files[path] = std::move(file);
  }
  return {};
}

std::vector<std::string> SyncRun::remove(const std::vector<std::string>& paths,
                                         const std::atomic<bool>* cancel) {
  const auto results = transport::parallel_map<Exchange, std::optional<http::Session>>(
      paths.size(), {.threads = kMaxUploadWorkers, .cancel = cancel},
      [&](std::size_t i, std::optional<http::Session>& session) {
        if (!session) session.emplace();
        return exchange(*session, request("DELETE", paths[i], settings_.bunny_delete_timeout),
                        policy_, "deletion of " + paths[i]);
      });
  results.rethrow_first();
  std::vector<std::string> kept;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (!results.results[i]) {  // not started: the host asked to stop
      kept.push_back(paths[i]);
      continue;
    }
    const Exchange& result = *results.results[i];
    for (const std::string& note : result.notes) log_.line(note);
    const auto& response = result.response;
    if (result.stopped) {
      kept.push_back(paths[i]);
    } else if (!response) {
      log_.warning("Error deleting " + paths[i] + ": " + result.error);
      kept.push_back(paths[i]);
    } else if (!removed_status(response->status)) {
      log_.warning("Failed to delete " + paths[i] + ": HTTP " + std::to_string(response->status));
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

// With the retry budget's note, the end of a run that stopped because the service limits the
// rate; passes when it did not.
Expected<void> rate_limit_check(const SyncRun& run, RunLog& log) {
  if (const auto spent = retry::budget_spent_text(run.settings_, run.policy_)) log.warning(*spent);
  if (!run.policy_.budget || !run.policy_.budget->rate_limited()) return {};
  log.error(retry::rate_limited_text(run.policy_, "Bunny.net"));
  return failed(log.fail("Bunny.net is limiting the rate of requests; try again later"));
}

std::size_t depth_of(const std::string& path) {
  return static_cast<std::size_t>(std::count(path.begin(), path.end(), '/'));
}

}  // namespace

namespace {

DeployResult stopped(const std::string& state, RunLog& log) {
  log.error("Publish cancelled: " + state);
  return log.fail("Publish cancelled: " + state);
}

// Lists the zone into run.zone_; the result that ends the run when it could not be read.
Expected<void> list_step(SyncRun& run, RunLog& log) {
  log.info("Listing storage zone...");
  if (auto listed = run.list_zone(); !listed) {
    const ListFailure& failure = listed.error();
    if (failure.stopped) return failed(stopped("the live site is unchanged", log));
    if (failure.refused) {
      log.error("Authentication failed while listing storage zone");
      return failed(log.fail("Failed to list storage zone - check credentials"));
    }
    log.error("Could not list storage zone: " + failure.text);
    if (auto limited = rate_limit_check(run, log); !limited) return limited;
    return failed(log.fail("Failed to list storage zone: " + failure.text));
  }
  log.info("Storage zone holds " + plural(run.zone_.files.size(), "file", "files"));
  return {};
}

// True when the listing shows anything below directory `dir` (without its closing "/").
bool listed_below(const SyncRun& run, const std::set<std::string>& directories,
                  const std::string& dir) {
  const std::string prefix = dir + "/";
  const auto file = run.zone_.files.lower_bound(prefix);
  if (file != run.zone_.files.end() && file->first.starts_with(prefix)) return true;
  const auto sub = directories.lower_bound(prefix);
  if (sub != directories.end() && sub->starts_with(prefix)) return true;
  return std::find(run.held_.begin(), run.held_.end(), prefix) != run.held_.end();
}

// A stale directory listed empty may be a listing cut short or lagging: such directories are
// listed once more, so that what they hold is planned for, and counted by the deletion guard,
// like any other stale file.
Expected<void> relist_step(SyncRun& run, const std::vector<UploadItem>& files, RunLog& log) {
  std::set<std::string> site_directories;
  for (const UploadItem& item : files)
    for (auto slash = item.rel_path.find('/'); slash != std::string::npos;
         slash = item.rel_path.find('/', slash + 1))
      site_directories.insert(item.rel_path.substr(0, slash));
  const std::set<std::string> directories(run.zone_.directories.begin(),
                                          run.zone_.directories.end());
  std::vector<std::string> empty;
  for (const std::string& dir : directories)
    if (!site_directories.count(dir) && !listed_below(run, directories, dir))
      empty.push_back(dir + "/");
  if (empty.empty()) return {};
  const std::size_t before = run.zone_.files.size();
  if (auto listed = run.list_from(empty); !listed) {
    const ListFailure& failure = listed.error();
    if (failure.stopped) return failed(stopped("the live site is unchanged", log));
    log.error("Could not list storage zone: " + failure.text);
    return failed(log.fail("Failed to list storage zone: " + failure.text));
  }
  if (const std::size_t found = run.zone_.files.size() - before; found > 0)
    log.warning("Listed again, folders that first came back empty hold " +
                plural(found, "file", "files"));
  return {};
}

// The digests (with their fingerprints) of the files that may be unchanged, by path: the plan
// compares them with the zone, and an upload of a file among them that did change reuses them.
using KnownDigests = std::map<std::string, FileDigest>;

// Hashes the files that may be unchanged, then compares the site with the zone.
SyncPlan plan_step(const SyncRun& run, const std::vector<UploadItem>& files, bool incremental,
                   KnownDigests& known, RunLog& log) {
  std::map<std::string, std::string> sha256;
  // The clean deploy sends every file again, whatever the zone holds: nothing to hash then.
  if (incremental) {
    const std::vector<const UploadItem*> candidates = hash_candidates(files, run.zone_);
    const std::size_t hashers =
        std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, kMaxUploadWorkers);
    // A stop request ends the hashing: no file's hash starts after it.
    const auto hashes = transport::parallel_map<std::optional<FileDigest>>(
        candidates.size(), {.threads = hashers, .cancel = run.policy_.stop},
        [&](std::size_t i, std::monostate&) -> std::optional<FileDigest> {
          try {
            return digest_file(digest::Algorithm::sha256, candidates[i]->full_path,
                               run.store_.get(), run.policy_.stop);
          } catch (const std::exception&) {
            return std::nullopt;  // unreadable now: its upload will say so
          }
        });
    hashes.rethrow_first();
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      if (!hashes.results[i]) continue;  // not hashed: the host asked to stop
      const auto& hashed = *hashes.results[i];
      sha256[candidates[i]->rel_path] = hashed ? hashed->hex : std::string();
      if (hashed) known.emplace(candidates[i]->rel_path, std::move(*hashed));
    }
  }
  SyncPlan plan = plan_sync(files, run.zone_, sha256, incremental);
  log.info(std::to_string(plan.to_upload.size()) + " to upload (" + megabytes(plan.upload_bytes) +
           " MB), " + std::to_string(plan.unchanged.size()) + " unchanged, " +
           std::to_string(plan.stale_files.size()) + " to remove");
  return plan;
}

void list_paths(const char* label, const std::vector<std::string>& paths, RunLog& log) {
  std::size_t listed = 0;
  for (const auto& path : paths) {
    if (listed++ == 50) {
      log.info("... and " + std::to_string(paths.size() - 50) + " more");
      break;
    }
    log.info(std::string(label) + ": " + path);
  }
}

DeployResult dry_run_result(const SyncPlan& plan, RunLog& log) {
  std::vector<std::string> upload_paths;
  for (const UploadItem& item : plan.to_upload) upload_paths.push_back(item.rel_path);
  list_paths("Upload", upload_paths, log);
  list_paths("Remove", plan.stale_files, log);
  return log.done("Dry run: " + std::to_string(plan.to_upload.size()) + " files to upload (" +
                  megabytes(plan.upload_bytes) + " MB), " +
                  std::to_string(plan.stale_files.size()) + " files to remove, " +
                  std::to_string(plan.unchanged.size()) + " unchanged");
}

// A folder mixed up with another, or emptied by mistake, would take most of the site with it.
Expected<void> deletion_guard(const SyncPlan& plan, const SyncRun& run, RunLog& log) {
  const std::size_t zone_files = run.zone_.files.size();
  if (plan.stale_files.size() <= 10 || plan.stale_files.size() * 2 <= zone_files) return {};
  const std::string what = std::to_string(plan.stale_files.size()) + " of the zone's " +
                           std::to_string(zone_files) + " files";
  log.error("This publish would remove " + what + ":");
  list_paths("Would remove", plan.stale_files, log);
  return failed(log.fail("Stopped before any change: the publish would remove " + what));
}

// Files the gate counts as small are read once into memory, hashed there and sent from there:
// nothing can change between the digest and the bytes sent, and the file is read once, not
// twice. Larger ones are streamed, fewer at once, so that memory stays flat.
bool is_streamed(const UploadItem& item, const PublisherSettings& settings) {
  return item.fsize >= settings.bunny_large_upload_bytes;
}

// One file's upload on a worker; reads only values that stay fixed while the pool lives.
// `ahead` holds the digests of the streamed files.
UploadOutcome sync_upload(const SyncRun& run, const DeployOptions& options, const UploadItem& item,
                          DigestsAhead& ahead, std::optional<http::Session>& session) {
  if (options.cancel_requested()) return skipped_upload(item);
  const PublisherSettings& settings = run.settings_;
  const Credentials& credentials = run.credentials_;
  UploadOutcome outcome{false, 0, item.rel_path, item.fsize, {}, {}, false};
  // Larger files are streamed: the first pass gives the Checksum and a fingerprint, the body
  // is read again while it is sent and checked against the fingerprint. A file that changes in
  // between is hashed and sent once more.
  for (int attempt = 1; attempt <= 2; ++attempt) {
    try {
      base::Bytes whole;
      std::optional<FileDigest> hashed;
      std::optional<HashedFileBody> body;
      http::Request request;
      if (!is_streamed(item, settings)) {
        const struct stat opened = read_whole_file(item.full_path, whole);
        if (run.store_)
          run.store_->remember(digest::Algorithm::sha256, item.full_path, opened, whole.bytes());
        request = upload_request(settings, settings.storage_api_base_url, credentials.storage_zone,
                                 credentials.api_key, item.rel_path, whole.bytes());
      } else {
        if (attempt == 2 && run.store_) run.store_->forget(item.full_path);
        hashed = attempt == 1
                     ? ahead.take(item.full_path)
                     : digest_file(digest::Algorithm::sha256, item.full_path, run.store_.get());
        body.emplace(item.full_path, item.rel_path, hashed->fingerprint);
        request = upload_request(settings, settings.storage_api_base_url, credentials.storage_zone,
                                 credentials.api_key, item.rel_path, hashed->hex, *body);
      }
      if (!session) session.emplace();
      Exchange sent = exchange(*session, request, run.upload_policy_, "upload of " + item.rel_path);
      for (std::string& note : sent.notes) outcome.notes.push_back(std::move(note));
      if (sent.stopped) {
        UploadOutcome skipped = skipped_upload(item);
        skipped.notes = std::move(outcome.notes);
        return skipped;
      }
      if (body && body->changed() && attempt == 1) {
        outcome.notes.push_back(
            RunLog::warning_line(item.rel_path + " changed while it was sent; sending it again"));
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
}

// What the upload tally means for the run: the result that ends it, or none to go on.
Expected<void> upload_verdict(const UploadTally& tally, std::size_t m, const SyncRun& run,
                              RunLog& log) {
  if (tally.skipped_count > 0) {
    if (tally.fail_count > 0) log_failures(tally, log);
    return failed(stopped("nothing was removed; the live site has the old files and " +
                              std::to_string(tally.success_count) + " of " + std::to_string(m) +
                              " new ones",
                          log));
  }
  if (tally.fail_count > 0) {
    log_failures(tally, log);
    if (tally.success_count == 0 && tally.failed_files.front().second == 401) {
      log.error("Authentication failed - invalid API key");
      log.info("Double-check your FTP Password (API Key) in Bunny.net");
      return failed(log.fail("Bunny.net authentication failed - invalid API key"));
    }
    log.info("Nothing was removed: the storage zone keeps every file it had");
    if (auto limited = rate_limit_check(run, log); !limited) return limited;
    return failed(log.fail(tally.success_count == 0
                               ? "All " + std::to_string(tally.fail_count) + " file uploads failed"
                               : std::to_string(tally.fail_count) + " of " + std::to_string(m) +
                                     " file uploads failed"));
  }
  log.success("Uploaded " + std::to_string(m) + "/" + std::to_string(m) + " files (" +
              megabytes(tally.uploaded_bytes) + " MB)");
  return {};
}

Expected<void> upload_step(const SyncRun& run, const SyncPlan& plan, KnownDigests known,
                           const DeployOptions& options, std::vector<std::string>& changed,
                           RunLog& log) {
  const std::size_t m = plan.to_upload.size();
  if (m == 0) {
    log.info("No file to upload, the storage zone holds the site's current files");
    return {};
  }
  log.info("Uploading " + std::to_string(m) +
           " files to Bunny.net Storage Zone: " + run.credentials_.storage_zone);
  std::vector<std::string> streamed;
  std::map<std::string, FileDigest> hashed;  // by full path, as DigestsAhead reads them
  for (const UploadItem& item : plan.to_upload) {
    if (!is_streamed(item, run.settings_)) continue;
    streamed.push_back(item.full_path);
    if (auto found = known.find(item.rel_path); found != known.end())
      hashed.emplace(item.full_path, std::move(found->second));
  }
  // The next files are hashed while the uploads before them are in flight.
  DigestsAhead ahead(std::move(streamed), digest::Algorithm::sha256, 2 * kMaxUploadWorkers,
                     std::move(hashed), options.cancel, run.store_.get());
  const UploadTask task = [&](const UploadItem& item, std::optional<http::Session>& session) {
    return sync_upload(run, options, item, ahead, session);
  };
  UploadTally tally;
  try {
    const std::size_t threads =
        run.settings_.adaptive_uploads ? run.settings_.bunny_upload_cap : kMaxUploadWorkers;
    tally = options.pages_last
                ? upload_pages_last(plan.to_upload, task, log, options.on_progress, threads)
                : upload_all(plan.to_upload, task, log, options.on_progress, threads);
  } catch (const std::exception& e) {
    log.error(std::string("Upload error: ") + e.what());
    return failed(log.fail(std::string("Upload failed: ") + e.what()));
  }
  changed.insert(changed.end(), tally.sent_files.begin(), tally.sent_files.end());
  auto verdict = upload_verdict(tally, m, run, log);
  if (!verdict && options.report_failed_files) verdict.error().failed_files = tally.reasons();
  return verdict;
}

// The directories that must stay: those holding entries the listing step left alone.
std::set<std::string> held_directories(const SyncRun& run) {
  std::set<std::string> held;
  for (const std::string& dir : run.held_) {
    if (dir.empty()) continue;
    held.insert(dir.substr(0, dir.size() - 1));
    hold_parents(dir, held);
  }
  return held;
}

Expected<void> remove_stale_files(SyncRun& run, const SyncPlan& plan, const DeployOptions& options,
                                  std::set<std::string>& held, std::vector<std::string>& changed,
                                  RunLog& log) {
  const std::vector<std::string>& stale = plan.stale_files;
  if (stale.empty()) return {};
  log.info("Removing " + plural(stale.size(), "stale file", "stale files") + "...");
  const std::vector<std::string> kept = run.remove(stale, options.cancel);
  for (const std::string& path : kept) hold_parents(path, held);
  const std::set<std::string> kept_set(kept.begin(), kept.end());
  for (const std::string& path : stale)
    if (!kept_set.count(path)) changed.push_back(path);
  const std::size_t removed = stale.size() - kept.size();
  if (options.cancel_requested())
    return failed(stopped("the live site has every new file; " + std::to_string(removed) + " of " +
                              plural(stale.size(), "stale file", "stale files") + " were removed",
                          log));
  if (removed == stale.size())
    log.success("Removed " + plural(removed, "stale file", "stale files"));
  else
    log.warning("Removed " + std::to_string(removed) + " of " +
                plural(stale.size(), "stale file", "stale files"));
  return {};
}

void remove_stale_directories(SyncRun& run, const SyncPlan& plan, const DeployOptions& options,
                              std::set<std::string>& held, RunLog& log) {
  if (plan.stale_directories.empty()) return;
  // Deepest first, so that each directory is empty when it goes.
  std::map<std::size_t, std::vector<std::string>, std::greater<>> by_depth;
  for (const std::string& dir : plan.stale_directories)
    by_depth[depth_of(dir)].push_back(dir + "/");
  std::size_t removed = 0;
  for (const auto& [depth, all] : by_depth) {
    std::vector<std::string> candidates;
    for (const std::string& dir : all) {
      if (held.count(dir.substr(0, dir.size() - 1)))
        log.info("Keeping directory " + dir + ": it holds objects this sync leaves alone");
      else
        candidates.push_back(dir);
    }
    // A directory goes with all it holds: it goes only when listed again and found empty,
    // whatever the first listing said.
    const std::vector<Listing> listings = run.list_level(candidates);
    std::vector<std::string> dirs;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      const Listing& listing = listings[i];
      for (const std::string& note : listing.exchange.notes) log.line(note);
      const auto& response = listing.exchange.response;
      if (response && response->status == 200 && listing.fault.empty() && listing.entries.empty()) {
        dirs.push_back(candidates[i]);
        continue;
      }
      if (listing.exchange.stopped) {
        // Not listed: the host asked to stop.
      } else if (response && response->status == 200 && listing.fault.empty()) {
        log.warning("Keeping directory " + candidates[i] + ": listed again, it is not empty");
      } else {
        log.warning("Keeping directory " + candidates[i] + ": it could not be listed again");
      }
      hold_parents(candidates[i], held);
    }
    const std::vector<std::string> kept = run.remove(dirs, options.cancel);
    for (const std::string& dir : kept) hold_parents(dir, held);
    removed += dirs.size() - kept.size();
  }
  log.success("Removed " + plural(removed, "empty directory", "empty directories"));
}

}  // namespace

namespace {

// The URLs to purge for the site paths `changed`, with those earlier runs left unpurged.
std::vector<std::string> purge_list(const std::string& zone_url,
                                    const std::vector<std::string>& changed,
                                    const DeployOptions& options) {
  std::set<std::string> urls;
  for (std::string& url : changed_urls(zone_url, changed)) urls.insert(std::move(url));
  urls.insert(options.pending_purge_urls.begin(), options.pending_purge_urls.end());
  return {urls.begin(), urls.end()};
}

// The end of a sync whose files are in place, purging only what changed. A stop request seen up
// to its end cuts the purges short and ends the run as stopped.
DeployResult precise_end(const SitePublisher& publisher, const SyncRun& run,
                         const std::vector<std::string>& changed, std::size_t file_count,
                         const DeployOptions& options, std::vector<std::string>& unpurged,
                         RunLog& log) {
  const Credentials& credentials = run.credentials_;
  // A stopped run creates no pull zone: it only purges one there is.
  const PullZoneInfo pull_zone =
      options.cancel_requested()
          ? find_pull_zone(run.settings_, credentials.storage_zone, credentials.account_api_key,
                           log)
                .value_or(PullZoneInfo{})
          : publisher._bunny_ensure_pull_zone(credentials.storage_zone, credentials.account_api_key,
                                              log.lines(), credentials.api_key);
  const std::string zone_url = zone_address(publisher, credentials, pull_zone, log);
  unpurged = purge_changed(publisher, pull_zone.id, credentials.account_api_key,
                           purge_list(zone_url, changed, options), log,
                           {.policy = run.policy_, .grace = run.settings_.bunny_end_purge_grace});
  if (options.cancel_requested())
    return stopped(
        "the live site has every new file" +
            (unpurged.empty() ? std::string()
                              : "; " + plural(unpurged.size(), "changed URL", "changed URLs") +
                                    " not purged from the CDN cache"),
        log);
  log.success("Site URL: " + zone_url);
  DeployResult result =
      log.done("Successfully deployed to Bunny.net (" + std::to_string(file_count) + " files)");
  result.url = MaybeText(zone_url);
  return result;
}

// Before a failed or stopped sync ends: what it changed is purged, for a short grace only, so
// that the CDN does not go on serving the old pages and styles. Returns the URLs left unpurged.
std::vector<std::string> purge_before_ending(const SitePublisher& publisher, const SyncRun& run,
                                             const std::vector<std::string>& changed,
                                             const DeployOptions& options, RunLog& log) {
  if (changed.empty()) return options.pending_purge_urls;
  const Credentials& credentials = run.credentials_;
  PublisherSettings bounded = run.settings_;
  bounded.bunny_account_timeout =
      std::min(bounded.bunny_account_timeout, bounded.bunny_end_purge_grace);
  const std::optional<PullZoneInfo> pull_zone =
      find_pull_zone(bounded, credentials.storage_zone, credentials.account_api_key, log);
  // Unknown (or none): what this run changed cannot be named, what earlier ones left is kept.
  if (!pull_zone || !pull_zone->hostname) return options.pending_purge_urls;
  const std::string zone_url = "https://" + *pull_zone->hostname;
  return purge_changed(
      publisher, pull_zone->id, credentials.account_api_key, purge_list(zone_url, changed, options),
      log, {.policy = run.policy_, .grace = bounded.bunny_end_purge_grace, .ending = true});
}

DeployResult sync_steps(const SitePublisher& publisher, SyncRun& run,
                        const std::vector<UploadItem>& files, const DeployOptions& options,
                        std::vector<std::string>& changed, std::vector<std::string>& unpurged,
                        RunLog& log) {
  if (options.cancel_requested()) return stopped("the live site is unchanged", log);
  if (auto listed = list_step(run, log); !listed) return std::move(listed).error();
  if (auto relisted = relist_step(run, files, log); !relisted) return std::move(relisted).error();

  run.store_ = open_digest_store(run.settings_, options, publisher.work_dir(), log);
  KnownDigests known;
  const SyncPlan plan = plan_step(run, files, options.incremental, known, log);
  save_digest_store(run.store_.get(), log);
  // Seen before the guard: a stopped run ends as stopped, whatever the plan would remove.
  if (options.cancel_requested()) return stopped("the live site is unchanged", log);
  if (options.dry_run) return dry_run_result(plan, log);
  if (options.guard_deletions)
    if (auto guarded = deletion_guard(plan, run, log); !guarded) return std::move(guarded).error();

  auto uploaded = upload_step(run, plan, std::move(known), options, changed, log);
  save_digest_store(run.store_.get(), log);  // what the uploads read
  if (!uploaded) return std::move(uploaded).error();
  const std::size_t m = plan.to_upload.size();
  if (options.cancel_requested())
    return stopped("nothing was removed; the live site has the old files and " + std::to_string(m) +
                       " of " + std::to_string(m) + " new ones",
                   log);
  // A directory goes with all it holds, so none is removed that holds anything this run
  // leaves in place: entries it skipped, or files whose removal failed.
  std::set<std::string> held = held_directories(run);
  if (auto removed = remove_stale_files(run, plan, options, held, changed, log); !removed)
    return std::move(removed).error();
  remove_stale_directories(run, plan, options, held, log);

  if (!options.purge_changed_urls) {
    unpurged = options.pending_purge_urls;
    return publish_through_cdn(publisher, run.credentials_, files.size(), log);
  }
  // Every planned path, also a removal that failed: its URL may still be cached.
  std::vector<std::string> all_changed;
  for (const UploadItem& item : plan.to_upload) all_changed.push_back(item.rel_path);
  all_changed.insert(all_changed.end(), plan.stale_files.begin(), plan.stale_files.end());
  changed.clear();  // purged, or left unpurged, here
  return precise_end(publisher, run, all_changed, files.size(), options, unpurged, log);
}

}  // namespace

DeployResult run_sync(const SitePublisher& publisher, const Credentials& credentials,
                      const std::vector<UploadItem>& files, const DeployOptions& options,
                      RunLog& log) {
  SyncRun run(publisher, credentials, options, log);
  std::vector<std::string> changed;  // site paths sent or removed, not purged yet
  std::vector<std::string> unpurged = options.pending_purge_urls;
  DeployResult result = sync_steps(publisher, run, files, options, changed, unpurged, log);
  if (!result.success && options.purge_changed_urls && !changed.empty()) {
    unpurged = purge_before_ending(publisher, run, changed, options, log);
    result.log = log.joined();
  }
  if (options.report_failed_files && !result.failed_files) result.failed_files.emplace();
  if (options.report_unpurged_urls) result.unpurged_urls = std::move(unpurged);
  return result;
}

}  // namespace korimbel::bunny
