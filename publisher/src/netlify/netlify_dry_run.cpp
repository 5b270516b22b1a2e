// The Netlify dry run: what a publish would send and remove, found with GET requests alone.
#include <map>
#include <set>
#include <string>
#include <vector>

#include "archive/digest.h"
#include "archive/digest_store.h"
#include "archive/export_zip_writer.h"
#include "archive/file_fingerprint.h"
#include "archive/stripped_images.h"
#include "netlify/netlify_flow.h"
#include "text_format.h"

namespace korimbel::netlify {
namespace {

// At most this many paths of each kind are named in the log; the counts cover the rest.
constexpr std::size_t kPathsListed = 50;

// Caps the listing at kPathsListed lines and sums up the remainder: with 53 paths, 50 are named
// and the last line reads "... and 3 more". An empty list logs nothing.
void list_paths(Run& run, const char* label, const std::vector<std::string>& paths) {
  for (std::size_t i = 0; i < paths.size() && i < kPathsListed; ++i)
    run.log.info(std::string(label) + ": " + paths[i]);
  if (paths.size() > kPathsListed)
    run.log.info("... and " + std::to_string(paths.size() - kPathsListed) + " more");
}

}  // namespace

// Builds two maps from path to SHA-1, one from the working directory and one from the service's
// listing, then derives the plan from their differences. Expected failures come back as a result,
// but a listing that is not an array leaves as an exception, so the caller must be ready for both.
DeployResult run_dry_run(const std::string& work_dir, Run& run, const MaybeText& provided_site_id) {
  run.log.info("Dry run: comparing, nothing will be changed");
  if (auto empty = refuse_empty(work_dir, run); !empty) return std::move(empty).error();
  std::map<std::string, std::pair<std::string, std::uint64_t>> local;  // "/path" -> sha1, size
  StrippedImages stripped(run.options.strip_location);  // the plan compares what would be sent
  try {
    std::vector<SiteFile> files = package_files(work_dir);
    // Has to come before the hashing loop, so that the digests are taken from the list as
    // substituted.
    if (auto failure = stripped.substitute(files, run.log)) return run.log.fail(*failure);
    const auto store = open_digest_store(run.settings, run.options, work_dir, run.log);
    for (const SiteFile& file : files) {
      if (!file.regular)
        throw std::runtime_error("Cannot read " + file.full_path + ": not a regular file");
      // The leading slash makes the keys comparable with the listing's paths: "css/a.css" is
      // stored as "/css/a.css". A file of unknown size counts as 0 bytes in the total.
      local["/" + file.rel_path] = {
          digest_file(digest::Algorithm::sha1, file.full_path, store.get()).hex,
          file.size.value_or(0)};
    }
    // Reached only once every file is hashed; an exception in the loop skips the save.
    save_digest_store(store.get(), run.log);
  } catch (const std::exception& e) {
    run.log.error(std::string("Failed to hash files: ") + e.what());
    return run.log.fail(std::string("Failed to hash site files: ") + e.what());
  }

  std::map<std::string, std::string> remote;  // "/path" -> sha1
  // An empty id is treated like an absent one, so no request is sent for it.
  const bool existing = provided_site_id && !provided_site_id->empty();
  if (existing) {
    const Target target{provided_site_id, "UPDATE"};
    const std::string url = run.settings.netlify_api_base_url + "/api/v1/sites/" +
                            http::encode_path_segment(*provided_site_id) + "/files";
    run.log.info("GET " + url);
    http::Request request;
    request.method = "GET";
    request.url = url;
    request.headers = {{"Authorization", "Bearer " + run.token}};
    request.timeout = run.settings.netlify_request_timeout;
    request.network = run.settings.network;
    http::Response response;
    try {
      response = http::send(request);
    } catch (const http::TimeoutError&) {
      run.log.error("Request timeout while listing the site's files");
      return run.log.fail("Timeout listing the site's files on Netlify");
    } catch (const http::ConnectionError& e) {
      run.log.error(std::string("Connection error: ") + e.what());
      return run.log.fail("Failed to connect to Netlify API");
    }
    // Any status but 200 ends the run here, other 2xx codes included.
    if (response.status != 200) return deploy_failure(run, target, response);
    const nlohmann::json files = response.json();
    if (!files.is_array()) throw std::runtime_error("Netlify listed the site's files as no list");
    for (const nlohmann::json& file : files) {
      const MaybeText path = member_text(file, "path");
      // An entry without a sha is kept with an empty one. It equals no digest, so a local file at
      // that path is planned as an upload, and a path with no local file is still found for
      // removal.
      if (path) remote[*path] = member_text(file, "sha").value_or("");
    }
  } else {
    run.log.info("No site ID: a new site would be created and receive every file");
  }

  std::vector<std::string> upload;
  std::vector<std::string> remove;
  std::uint64_t upload_bytes = 0;
  // With local /a and /b and remote /a (same digest) and /c, b is uploaded, c removed and a
  // unchanged.
  for (const auto& [path, file] : local) {
    const auto found = remote.find(path);
    if (found != remote.end() && found->second == file.first) continue;
    upload.push_back(path.substr(1));
    upload_bytes += file.second;
  }
  for (const auto& [path, sha] : remote)
    if (!local.count(path)) remove.push_back(path.substr(1));
  // Cannot underflow, since each local file adds at most one upload.
  const std::size_t unchanged = local.size() - upload.size();

  const std::string plan = std::to_string(upload.size()) + " files to upload (" +
                           megabytes(upload_bytes) + " MB), " + std::to_string(remove.size()) +
                           " files to remove, " + std::to_string(unchanged) + " unchanged";
  run.log.info("Plan: " + plan);
  list_paths(run, "Upload", upload);
  list_paths(run, "Remove", remove);

  DeployResult result = run.log.done("Dry run: " + plan);
  // Without an existing site the id is left as done() set it, because no site was created.
  if (existing) result.site_id = provided_site_id;
  return result;
}

}  // namespace korimbel::netlify
