// The site's live deploy: a site whose published deploy is locked keeps serving it, and a new
// deploy becomes ready without being published, so a deploy meant for the live site reads the
// lock first and either stops or, when asked, unlocks.
#include <exception>
#include <string>

#include "netlify/netlify_flow.h"
#include "text_format.h"
#include "transport/http_client.h"

namespace korimbel::netlify {
namespace {

// Sends one call of the lock check. Returns the answer, or the result that ends the run when
// no answer came.
std::optional<DeployResult> send_or_fail(Run& run, const http::Request& request,
                                         http::Response& response, const std::string& what) {
  try {
    response = http::send(request);
  } catch (const http::TimeoutError&) {
    run.log.add("[ERROR] Request timeout while " + what);
    return DeployResult::failure("Timeout " + what + " on Netlify", run.log.joined());
  } catch (const http::ConnectionError& e) {
    run.log.add(std::string("[ERROR] Connection error: ") + e.what());
    return DeployResult::failure("Failed to connect to Netlify API", run.log.joined());
  }
  return std::nullopt;
}

std::optional<DeployResult> unlock(Run& run, const std::string& live_id) {
  run.log.add("[INFO] The site's live deploy " + live_id + " is locked; unlocking it as asked...");
  const std::string url = run.settings.netlify_api_base_url + "/api/v1/deploys/" +
                          http::encode_path_segment(live_id) + "/unlock";
  run.log.add("[INFO] POST " + url);
  const std::string body = "{}";
  http::Response response;
  if (auto failure = send_or_fail(run, json_request(run, "POST", url, body), response,
                                  "unlocking the live deploy"))
    return failure;
  if (response.status != 200 && response.status != 201) {
    const std::string status = std::to_string(response.status);
    run.log.add("[ERROR] Could not unlock the live deploy " + live_id + " (HTTP " + status + ")");
    log_response_body(run, response.body);
    return DeployResult::failure(
        "Could not unlock the site's live deploy on Netlify (HTTP " + status + ")",
        run.log.joined());
  }
  run.log.add("[SUCCESS] Unlocked the live deploy " + live_id + "; the new deploy will replace it");
  return std::nullopt;
}

}  // namespace

LiveDeploy live_deploy_of(const nlohmann::json& site) {
  if (!site.is_object())
    throw std::runtime_error("Netlify answered with JSON that is not an object");
  LiveDeploy live;
  const auto it = site.find("published_deploy");
  if (it == site.end() || !it->is_object()) return live;
  live.id = member_text(*it, "id");
  const auto locked = it->find("locked");
  live.locked = locked != it->end() && locked->is_boolean() && locked->get<bool>();
  return live;
}

std::string locked_site_line(const std::string& live_id) {
  return "The site's live deploy " + live_id +
         " is locked, so a new deploy would not be published: unlock it in Netlify, or publish "
         "with --unlock, or use --draft";
}

std::optional<DeployResult> guard_live_deploy(Run& run, const Target& target) {
  const std::string url = run.settings.netlify_api_base_url + "/api/v1/sites/" +
                          http::encode_path_segment(shown(target.site_id));
  const std::string none;
  http::Response response;
  if (auto failure =
          send_or_fail(run, json_request(run, "GET", url, none), response, "reading the site"))
    return failure;
  // A site that cannot be read cannot take a deploy either: same lines as for the deploy call.
  if (response.status != 200) return deploy_failure(run, target, response);
  const LiveDeploy live = live_deploy_of(response.json());
  if (!live.locked) return std::nullopt;
  if (!run.options.unlock || !live.id || live.id->empty()) {
    const std::string line = locked_site_line(shown(live.id));
    run.log.add("[ERROR] " + line);
    return DeployResult::failure(line, run.log.joined());
  }
  // Unlocking changes the site: like any other change, not begun once a stop is asked for.
  if (run.options.cancel_requested()) return cancelled_result(run, "the live site is unchanged");
  return unlock(run, *live.id);
}

}  // namespace korimbel::netlify
