// The Netlify publish: package, target choice, and the deploy upload.
#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>

#include "archive/stripped_images.h"
#include "netlify/netlify_flow.h"
#include "run_control.h"
#include "site_publisher/netlify_alias.h"
#include "site_publisher/site_publisher.h"
#include "text_format.h"
#include "transport/http_client.h"

namespace korimbel {
namespace netlify {
namespace {

bool given(const MaybeText& value) {
  return value && !value->empty();
}

}  // namespace

MaybeText member_text(const nlohmann::json& object, const char* key) {
  if (!object.is_object())
    throw std::runtime_error("Netlify answered with JSON that is not an object");
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

void log_response_body(Run& run, const std::string& body) {
  run.log.add("[DEBUG] Response: " + utf8_prefix(without_secrets(body, {run.token}), 500));
}

DeployResult cancelled_result(Run& run, const std::string& state) {
  run.log.add("[ERROR] Publish cancelled: " + state);
  return DeployResult::failure("Publish cancelled: " + state, run.log.joined());
}

std::optional<DeployResult> refuse_empty(const std::string& work_dir, Run& run) {
  std::error_code error;
  const auto status = std::filesystem::status(work_dir, error);
  // A missing folder is the package's to report, in its own words.
  if (!std::filesystem::exists(status)) return std::nullopt;
  if (std::filesystem::is_directory(status) && !package_files(work_dir).empty())
    return std::nullopt;
  run.log.add("[ERROR] No files found to deploy");
  return DeployResult::failure("No files found in project directory", run.log.joined());
}

DeployResult deploy_failure(Run& run, const Target& target, const http::Response& response) {
  const std::string site_id = shown(target.site_id);
  const std::string status = std::to_string(response.status);
  if (response.status == 401) {
    run.log.add("[ERROR] Authentication failed - invalid token");
    run.log.add("[DEBUG] Status: " + status);
    return DeployResult::failure("Netlify authentication failed - invalid token", run.log.joined());
  }
  if (response.status == 404) {
    run.log.add("[ERROR] Site not found on Netlify (ID: " + site_id + ")");
    run.log.add("[INFO] The provided site ID is invalid or the site was deleted.");
    return DeployResult::failure("Site not found on Netlify (ID: " + site_id + ")",
                                 run.log.joined());
  }
  run.log.add("[ERROR] Netlify API error: " + status);
  log_response_body(run, response.body);
  return DeployResult::failure("Netlify API error: " + status, run.log.joined());
}

DeployResult upload_deploy(Run& run, const Target& target, ZipStream& zip) {
  const std::string site_id = shown(target.site_id);
  const std::string deploy_url = run.settings.netlify_api_base_url + "/api/v1/sites/" +
                                 http::encode_path_segment(site_id) + "/deploys";
  run.log.add("[INFO] Uploading files to site...");
  run.log.add("[INFO] POST " + deploy_url);

  http::Request request;
  request.method = "POST";
  request.url = deploy_url;
  if (run.options.title)
    request.url += "?title=" + http::encode_path_segment(*run.options.title);
  request.headers = {{"Authorization", "Bearer " + run.token}, {"Content-Type", "application/zip"}};
  request.source_size = zip.size();
  DeployProgress progress{0, zip.member_count(), 0, zip.size()};
  request.source = [&](std::uint64_t offset, std::span<std::uint8_t> out) {
    // Stopping mid-body leaves the service without a complete archive, so nothing goes live.
    if (run.options.cancel_requested()) throw Cancelled();
    if (offset != zip.position()) {
      if (offset != 0) throw std::runtime_error("The archive can only be sent from its start");
      zip.restart();
    }
    const std::size_t n = zip.read(out);
    if (run.options.on_progress) {
      progress.files_done = zip.members_done();
      progress.bytes_sent = zip.position();
      run.options.on_progress(progress);
    }
    return n;
  };
  request.timeout = run.settings.netlify_upload_timeout;
  request.deadline = http::Deadline::idle_gap;
  request.network = run.settings.network;

  http::Response response;
  try {
    response = http::send(request);
  } catch (const Cancelled&) {
    return cancelled_result(run, "the live site is unchanged");
  } catch (const http::TimeoutError&) {
    run.log.add("[ERROR] Request timeout - deployment may still be in progress");
    return DeployResult::failure("Netlify deployment timeout", run.log.joined());
  } catch (const http::ConnectionError& e) {
    run.log.add(std::string("[ERROR] Connection error: ") + e.what());
    return DeployResult::failure("Failed to connect to Netlify API", run.log.joined());
  }

  if (response.status == 200 || response.status == 201) {
    const nlohmann::json answer = response.json();
    const MaybeText deploy_id = member_text(answer, "id");
    // The service may refuse the deploy at once; that is no publish.
    if (member_text(answer, "state").value_or("") == "error") {
      const std::string reason = member_text(answer, "error_message").value_or("no reason given");
      run.log.add("[ERROR] Deploy failed: " + reason);
      return DeployResult::failure("Netlify deploy failed: " + reason, run.log.joined());
    }
    MaybeText site_url = member_text(answer, "url");
    if (!given(site_url)) site_url = member_text(answer, "ssl_url");
    if (!given(site_url)) site_url = member_text(answer, "deploy_ssl_url");
    MaybeText actual_name = member_text(answer, "name");
    if (!given(actual_name)) actual_name = member_text(answer, "site_name");

    run.log.add("[SUCCESS] Deploy created! Deploy ID: " + shown(deploy_id));
    run.log.add("[SUCCESS] Live URL: " + shown(site_url));
    // This flow does not wait for the deploy, so it cannot see it published; it can still pass
    // on what the answer says about a lock set since it was read.
    if (const auto locked = answer.find("locked"); locked != answer.end() && *locked == true)
      run.log.add("[WARNING] Netlify reports the site's live deploy as locked: deploy " +
                  shown(deploy_id) + " will not be published until it is unlocked in Netlify");
    run.log.add("[INFO] Deployment completed successfully!");

    DeployResult result;
    result.success = true;
    result.message = "Successfully deployed to Netlify (" + target.action + ")";
    result.url = site_url;
    result.site_id = target.site_id;
    result.site_name = given(actual_name) ? actual_name : run.site_name;
    result.log = run.log.joined();
    return result;
  }
  return deploy_failure(run, target, response);
}

std::optional<DeployResult> choose_target(Run& run, bool force_new,
                                          const MaybeText& provided_site_id, Target& target) {
  LogLines& log = run.log;
  const std::string suffix = run.settings.netlify_site_suffix;
  bool is_new_site = true;
  if (given(provided_site_id)) {
    target = {provided_site_id, "UPDATE"};
    is_new_site = false;
    log.add("[INFO] Using provided Site ID: " + *provided_site_id);
    log.add("[INFO] Updating site with this ID...");
    // Read before the rename, so that a run stopped by the lock leaves the site unchanged.
    if (run.production())
      if (auto failure = guard_live_deploy(run, target)) return failure;
    if (given(run.site_name)) rename_site(run, *provided_site_id);
  } else if (given(run.site_name)) {
    target.action = "CREATE";
    log.add("[INFO] Deploying to site: " + *run.site_name);
    log.add("[INFO] This will create/update: https://" + *run.site_name + suffix);
  } else if (force_new) {
    target.action = "CREATE";
    log.add("[INFO] 'Deploy as new site' checked - creating new site...");
    log.add("[INFO] Netlify will auto-assign a random subdomain");
  } else {
    // A site made in this run is reported as created, not as updated.
    target.action = "CREATE";
    log.add("[INFO] Creating new site on Netlify...");
    log.add("[INFO] Netlify will auto-assign a random subdomain");
  }

  if (is_new_site) {
    if (run.options.cancel_requested()) return cancelled_result(run, "the live site is unchanged");
    Created created = create_site(run);
    if (created.failure) return std::move(created.failure);
    target.site_id = created.site_id;
  }
  return std::nullopt;
}

namespace {

DeployResult run_flow(const SitePublisher& publisher, Run& run, bool force_new,
                      const MaybeText& provided_site_id) {
  LogLines& log = run.log;
  log.add("[INFO] Creating deployment package...");
  StrippedImages stripped(run.options.strip_location);  // read by the package as it goes
  std::unique_ptr<ZipStream> zip;
  try {
    if (auto empty = refuse_empty(publisher.work_dir(), run)) return *empty;
    std::vector<SiteFile> files = package_files(publisher.work_dir());
    if (auto failure = stripped.substitute(files, log))
      return DeployResult::failure(*failure, log.joined());
    zip = std::make_unique<ZipStream>(files);
    log.add("[SUCCESS] Package created (" + megabytes(zip->size()) + " MB)");
  } catch (const std::exception& e) {
    log.add(std::string("[ERROR] Failed to create package: ") + e.what());
    return DeployResult::failure(std::string("Failed to create deployment package: ") + e.what(),
                                 log.joined());
  }

  if (run.options.cancel_requested()) return cancelled_result(run, "the live site is unchanged");
  Target target;
  if (auto failure = choose_target(run, force_new, provided_site_id, target)) return *failure;
  if (run.options.cancel_requested()) return cancelled_result(run, "the live site is unchanged");
  return upload_deploy(run, target, *zip);
}

}  // namespace
}  // namespace netlify

DeployResult SitePublisher::deploy_netlify(const nlohmann::json& token, const MaybeText& site_name,
                                           bool force_new, const MaybeText& provided_site_id,
                                           const DeployOptions& options) const {
  if (!token.is_string()) throw std::invalid_argument("The Netlify token must be text");
  const std::vector<std::string> secrets{token.get<std::string>()};
  netlify::Run run{settings_, secrets.front(), site_name, LogLines(live_log(options, &secrets)),
                   options};
  // Checked before anything is read or sent: the name becomes part of a host name.
  if (options.alias && !is_valid_netlify_alias(*options.alias)) {
    const std::string line = "Invalid alias '" + *options.alias + "': " + kNetlifyAliasRule;
    run.log.add("[ERROR] " + line);
    return DeployResult::failure(line, run.log.joined());
  }
  DeployResult result;
  bool caught = false;
  try {
    // Checked before any request: a line break would add lines of its own to a request's head.
    if (has_control_characters(run.token)) {
      run.log.add(
          "[ERROR] The Netlify token holds control characters (a line break or tab pasted with "
          "it?); nothing was sent");
      result = DeployResult::failure("Invalid Netlify token - it contains control characters",
                                     run.log.joined());
    } else if (options.dry_run) {
      result = netlify::run_dry_run(work_dir_, run, provided_site_id);
    } else if (options.incremental || options.draft || options.alias) {
      // A draft or an alias must never reach the live site, so they always take the digest deploy.
      result = netlify::run_digest_deploy(work_dir_, run, force_new, provided_site_id);
    } else {
      result = netlify::run_flow(*this, run, force_new, provided_site_id);
    }
  } catch (const std::exception& e) {
    const std::string error = without_secrets(e.what(), {run.token});
    result = DeployResult::failure("Netlify deployment error: " + error, "[ERROR] " + error);
    caught = true;
  } catch (...) {
    caught = true;
    result =
        DeployResult::failure("Netlify deployment error: unknown error", "[ERROR] unknown error");
  }
  hide_secrets(result, {run.token});
  // The catch-all's one line never went through the run's log.
  if (caught && options.on_log) options.on_log(result.log);
  if (options.report_failed_files && !result.failed_files) result.failed_files.emplace();
  return result;
}

}  // namespace korimbel
