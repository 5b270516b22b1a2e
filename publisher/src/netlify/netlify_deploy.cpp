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

DeployResult published(Run& run, const Target& target, const std::string& message_head,
                       const MaybeText& url, const MaybeText& answered_name) {
  DeployResult result;
  result.success = true;
  result.message = message_head + "(" + target.action + ")";
  result.url = url;
  result.site_id = target.site_id;
  result.site_name = given(answered_name) ? answered_name : run.site_name;
  result.log = run.log.joined();
  return result;
}

DeployResult cancelled_result(Run& run, const std::string& state) {
  run.log.error("Publish cancelled: " + state);
  return run.log.fail("Publish cancelled: " + state);
}

Expected<void> refuse_empty(const std::string& work_dir, Run& run) {
  std::error_code error;
  const auto status = std::filesystem::status(work_dir, error);
  // A missing folder is the package's to report, in its own words.
  if (!std::filesystem::exists(status)) return {};
  if (std::filesystem::is_directory(status) && !package_files(work_dir).empty()) return {};
  run.log.error("No files found to deploy");
  return failed(run.log.fail("No files found in project directory"));
}

DeployResult deploy_failure(Run& run, const Target& target, const http::Response& response) {
  const std::string site_id = shown(target.site_id);
  const std::string status = std::to_string(response.status);
  if (response.status == 401) {
    run.log.error("Authentication failed - invalid token");
    run.log.debug("Status: " + status);
    return run.log.fail("Netlify authentication failed - invalid token");
  }
  if (response.status == 404) {
    run.log.error("Site not found on Netlify (ID: " + site_id + ")");
    run.log.info("The provided site ID is invalid or the site was deleted.");
    return run.log.fail("Site not found on Netlify (ID: " + site_id + ")");
  }
  run.log.error("Netlify API error: " + status);
  run.log.response_body(response.body);
  return run.log.fail("Netlify API error: " + status);
}

DeployResult upload_deploy(Run& run, const Target& target, ZipStream& zip) {
  const std::string site_id = shown(target.site_id);
  const std::string deploy_url = run.settings.netlify_api_base_url + "/api/v1/sites/" +
                                 http::encode_path_segment(site_id) + "/deploys";
  run.log.info("Uploading files to site...");
  run.log.info("POST " + deploy_url);

  http::Request request;
  request.method = "POST";
  request.url = deploy_url;
  if (run.options.title) request.url += "?title=" + http::encode_path_segment(*run.options.title);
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
    run.log.error("Request timeout - deployment may still be in progress");
    return run.log.fail("Netlify deployment timeout");
  } catch (const http::ConnectionError& e) {
    run.log.error(std::string("Connection error: ") + e.what());
    return run.log.fail("Failed to connect to Netlify API");
  }

  if (response.status == 200 || response.status == 201) {
    const nlohmann::json answer = response.json();
    const MaybeText deploy_id = member_text(answer, "id");
    // The service may refuse the deploy at once; that is no publish.
    if (member_text(answer, "state").value_or("") == "error") {
      const std::string reason = member_text(answer, "error_message").value_or("no reason given");
      run.log.error("Deploy failed: " + reason);
      return run.log.fail("Netlify deploy failed: " + reason);
    }
    MaybeText site_url = member_text(answer, "url");
    if (!given(site_url)) site_url = member_text(answer, "ssl_url");
    if (!given(site_url)) site_url = member_text(answer, "deploy_ssl_url");
    MaybeText actual_name = member_text(answer, "name");
    if (!given(actual_name)) actual_name = member_text(answer, "site_name");

    run.log.success("Deploy created! Deploy ID: " + shown(deploy_id));
    run.log.success("Live URL: " + shown(site_url));
    // This flow does not wait for the deploy, so it cannot see it published; it can still pass
    // on what the answer says about a lock set since it was read.
    if (const auto locked = answer.find("locked"); locked != answer.end() && *locked == true)
      run.log.warning("Netlify reports the site's live deploy as locked: deploy " +
                      shown(deploy_id) + " will not be published until it is unlocked in Netlify");
    run.log.info("Deployment completed successfully!");
    return published(run, target, "Successfully deployed to Netlify ", site_url, actual_name);
  }
  return deploy_failure(run, target, response);
}

Expected<Target> choose_target(Run& run, bool force_new, const MaybeText& provided_site_id) {
  RunLog& log = run.log;
  const std::string suffix = run.settings.netlify_site_suffix;
  if (given(provided_site_id)) {
    Target target{provided_site_id, "UPDATE"};
    log.info("Using provided Site ID: " + *provided_site_id);
    log.info("Updating site with this ID...");
    // Read before the rename, so that a run stopped by the lock leaves the site unchanged.
    if (run.production())
      if (auto guarded = guard_live_deploy(run, target); !guarded)
        return failed(std::move(guarded).error());
    if (given(run.site_name)) rename_site(run, *provided_site_id);
    return target;
  }
  if (given(run.site_name)) {
    log.info("Deploying to site: " + *run.site_name);
    log.info("This will create/update: https://" + *run.site_name + suffix);
  } else if (force_new) {
    log.info("'Deploy as new site' checked - creating new site...");
    log.info("Netlify will auto-assign a random subdomain");
  } else {
    // A site made in this run is reported as created, not as updated.
    log.info("Creating new site on Netlify...");
    log.info("Netlify will auto-assign a random subdomain");
  }
  if (run.options.cancel_requested())
    return failed(cancelled_result(run, "the live site is unchanged"));
  Expected<std::string> created = create_site(run);
  if (!created) return failed(std::move(created).error());
  return Target{std::move(*created), "CREATE"};
}

namespace {

DeployResult run_flow(const SitePublisher& publisher, Run& run, bool force_new,
                      const MaybeText& provided_site_id) {
  RunLog& log = run.log;
  log.info("Creating deployment package...");
  StrippedImages stripped(run.options.strip_location);  // read by the package as it goes
  std::unique_ptr<ZipStream> zip;
  try {
    if (auto empty = refuse_empty(publisher.work_dir(), run); !empty)
      return std::move(empty).error();
    std::vector<SiteFile> files = package_files(publisher.work_dir());
    if (auto failure = stripped.substitute(files, log)) return log.fail(*failure);
    zip = std::make_unique<ZipStream>(files);
    log.success("Package created (" + megabytes(zip->size()) + " MB)");
  } catch (const std::exception& e) {
    log.error(std::string("Failed to create package: ") + e.what());
    return log.fail(std::string("Failed to create deployment package: ") + e.what());
  }

  if (run.options.cancel_requested()) return cancelled_result(run, "the live site is unchanged");
  Expected<Target> target = choose_target(run, force_new, provided_site_id);
  if (!target) return std::move(target).error();
  if (run.options.cancel_requested()) return cancelled_result(run, "the live site is unchanged");
  return upload_deploy(run, *target, *zip);
}

// An error that escaped the run. The package deploy's log gives way to the error's one line;
// the digest deploy and the dry run keep theirs, with the error's line added.
DeployResult caught(Run& run, const DeployOptions& options, std::string_view what) {
  const bool keeps_log = options.dry_run || options.incremental || options.draft || options.alias;
  return keeps_log ? run.log.ended_by_error("Netlify deployment error: ", what)
                   : run.log.replaced_by_error("Netlify deployment error: ", what);
}

}  // namespace
}  // namespace netlify

DeployResult SitePublisher::deploy_netlify(const nlohmann::json& token, const MaybeText& site_name,
                                           bool force_new, const MaybeText& provided_site_id,
                                           const DeployOptions& options) const {
  if (!token.is_string()) throw std::invalid_argument("The Netlify token must be text");
  netlify::Run run{settings_, token.get<std::string>(), site_name, RunLog(&options), options};
  run.log.set_secrets({run.token});
  // Checked before anything is read or sent: the name becomes part of a host name.
  if (options.alias && !is_valid_netlify_alias(*options.alias)) {
    const std::string line = "Invalid alias '" + *options.alias + "': " + kNetlifyAliasRule;
    run.log.error(line);
    return run.log.fail(line);
  }
  DeployResult result;
  try {
    // Checked before any request: a line break would add lines of its own to a request's head.
    if (has_control_characters(run.token)) {
      run.log.error(
          "The Netlify token holds control characters (a line break or tab pasted with it?); "
          "nothing was sent");
      result = run.log.fail("Invalid Netlify token - it contains control characters");
    } else if (options.dry_run) {
      result = netlify::run_dry_run(work_dir_, run, provided_site_id);
    } else if (options.incremental || options.draft || options.alias) {
      // A draft or an alias must never reach the live site, so they always take the digest deploy.
      result = netlify::run_digest_deploy(work_dir_, run, force_new, provided_site_id);
    } else {
      result = netlify::run_flow(*this, run, force_new, provided_site_id);
    }
  } catch (const std::exception& e) {
    result = netlify::caught(run, options, e.what());
  } catch (...) {
    result = netlify::caught(run, options, "unknown error");
  }
  if (!result.success && run.unlocked) {
    // The lock is not put back: say so, or the user takes the site for still locked.
    const std::string line = "This run unlocked the site's live deploy " + *run.unlocked +
                             " and then failed: the site is now unlocked, and the next deploy "
                             "to it goes live";
    run.log.warning(line);
    result.log += (result.log.empty() ? "[WARNING] " : "\n[WARNING] ") + line;
    result.message += "; the site is now unlocked";
  }
  run.log.seal(result);
  if (options.report_failed_files && !result.failed_files) result.failed_files.emplace();
  return result;
}

}  // namespace korimbel
