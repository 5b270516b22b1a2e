// The two halves of the Netlify publish: choosing or creating the site, and the deploy upload.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "archive/export_zip_writer.h"
#include "expected.h"
#include "run_log.h"
#include "transport/http_client.h"

#include "site_publisher/deploy_options.h"
#include "site_publisher/deploy_result.h"
#include "site_publisher/publisher_settings.h"

namespace korimbel::netlify {

// Shown in log lines where the service or the caller left a value out.
inline constexpr const char* kAbsent = "(none)";

inline std::string shown(const MaybeText& value) {
  return value ? *value : kAbsent;
}

// What one run knows; lent to each step.
struct Run {
  const PublisherSettings& settings;
  std::string token;
  MaybeText site_name;  // as passed
  RunLog log;
  const DeployOptions& options;
  // When the run began, by the wall clock the service's deploy times are compared with.
  std::chrono::system_clock::time_point started = std::chrono::system_clock::now();
  // The live deploy this run unlocked, if it did: a failure after it leaves the site unlocked.
  std::optional<std::string> unlocked = std::nullopt;

  // A deploy meant to become the live site: neither a draft nor an alias deploy.
  bool production() const { return !options.draft && !options.alias; }
};

// Target site chosen before the upload.
struct Target {
  MaybeText site_id;
  std::string action;  // "CREATE" or "UPDATE"
};

// A call of the site API with the run's token and the short time-out; `body` is JSON text.
http::Request json_request(const Run& run, std::string method, std::string url,
                           const std::string& body);

// Renames site `site_id` to the run's name; only ever logs, never ends the run.
void rename_site(Run& run, const std::string& site_id);

// Creates a site. Returns its id, or the result that ends the run.
Expected<std::string> create_site(Run& run);

// Chooses the target site as `provided_site_id`, `force_new` and the run's name say, renaming
// or creating it. Fails with the result that ends the run when the creation fails.
Expected<Target> choose_target(Run& run, bool force_new, const MaybeText& provided_site_id);

// The site's published deploy, as GET /api/v1/sites/{site_id} tells it.
struct LiveDeploy {
  MaybeText id;  // nothing while the site has no published deploy
  bool locked = false;
};
LiveDeploy live_deploy_of(const nlohmann::json& site);

// Before a deploy to the live site of an existing site: reads its published deploy and, when it
// is locked, ends the run with the reason, or unlocks it first when the run asks for that.
// Fails with the result that ends the run.
Expected<void> guard_live_deploy(Run& run, const Target& target);

// The line that stops a deploy to a site whose live deploy `live_id` is locked.
std::string locked_site_line(const std::string& live_id);

// The deploy of only the files the service lacks, found by their digests: target choice as
// for the package, then the digest list, the uploads and the wait until the deploy is ready.
DeployResult run_digest_deploy(const std::string& work_dir, Run& run, bool force_new,
                               const MaybeText& provided_site_id);

// Looks without changing anything: the site's current files (GET only) against the working
// directory's, and the plan as the result's message and log. Without a site id, the plan is a
// new site that receives every file.
DeployResult run_dry_run(const std::string& work_dir, Run& run, const MaybeText& provided_site_id);

// Ends the run because the host asked to stop; `state` says what the live site holds.
DeployResult cancelled_result(Run& run, const std::string& state);

// "No files found in project directory" for a working directory that is a plain file or has no
// file to publish; nothing for a missing one, which the package reports in its own words.
Expected<void> refuse_empty(const std::string& work_dir, Run& run);

// Sends the archive, read while it goes out, as a deploy of `target` and builds the run's result.
DeployResult upload_deploy(Run& run, const Target& target, ZipStream& zip);

// The outcome of an answer that is neither a success nor a passing failure: 401, 404 or any
// other status, with their log lines.
DeployResult deploy_failure(Run& run, const Target& target, const http::Response& response);

// The text form of a member of a JSON object: text as is, numbers and booleans written out,
// absent or null as nothing. Throws when `object` is not a JSON object.
MaybeText member_text(const nlohmann::json& object, const char* key);

// The success of a deploy to `target`: "{message_head}({action})", `url`, the site's id, and its
// name as the answer gives it (`answered_name`), else as the run asked for it.
DeployResult published(Run& run, const Target& target, const std::string& message_head,
                       const MaybeText& url, const MaybeText& answered_name);

}  // namespace korimbel::netlify
