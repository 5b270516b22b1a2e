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
Expected<http::Response> send_or_fail(Run& run, const http::Request& request,
                                      const std::string& what) {
  try {
    return http::send(request);
  } catch (const http::TimeoutError&) {
    run.log.error("Request timeout while " + what);
    return failed(run.log.fail("Timeout " + what + " on Netlify"));
  } catch (const http::ConnectionError& e) {
    run.log.error(std::string("Connection error: ") + e.what());
    return failed(run.log.fail("Failed to connect to Netlify API"));
  }
}

Expected<void> unlock(Run& run, const std::string& live_id) {
  run.log.info("The site's live deploy " + live_id + " is locked; unlocking it as asked...");
  const std::string url = run.settings.netlify_api_base_url + "/api/v1/deploys/" +
                          http::encode_path_segment(live_id) + "/unlock";
  run.log.info("POST " + url);
  const std::string body = "{}";
  const auto response =
      send_or_fail(run, json_request(run, "POST", url, body), "unlocking the live deploy");
  if (!response) return failed(response.error());
  if (response->status != 200 && response->status != 201) {
    const std::string status = std::to_string(response->status);
    run.log.error("Could not unlock the live deploy " + live_id + " (HTTP " + status + ")");
    run.log.response_body(response->body);
    return failed(
        run.log.fail("Could not unlock the site's live deploy on Netlify (HTTP " + status + ")"));
  }
  run.unlocked = live_id;
  run.log.success("Unlocked the live deploy " + live_id + "; the new deploy will replace it");
  return {};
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
         " is locked, so a new deploy would not be published: unlock it in Netlify, then "
         "publish again";
}

Expected<void> guard_live_deploy(Run& run, const Target& target) {
  const std::string url = run.settings.netlify_api_base_url + "/api/v1/sites/" +
                          http::encode_path_segment(shown(target.site_id));
  // Only a lock read for sure stops the run. A read that fails otherwise goes on with the
  // deploy: the digest deploy still sees after "ready" whether it went live.
  auto unread = [&](const std::string& why) -> Expected<void> {
    run.log.warning("Could not read whether the site's live deploy is locked (" +
                    run.log.hidden(why) + "); going on with the deploy");
    return {};
  };
  LiveDeploy live;
  try {
    const http::Response response = http::send(json_request(run, "GET", url, ""));
    // The deploy call would be refused the same way: same lines as for it.
    if (response.status == 401 || response.status == 404)
      return failed(deploy_failure(run, target, response));
    if (response.status != 200) return unread("HTTP " + std::to_string(response.status));
    live = live_deploy_of(response.json());
  } catch (const std::exception& e) {
    return unread(e.what());
  }
  if (!live.locked) return {};
  if (!run.options.unlock || !live.id || live.id->empty()) {
    const std::string line = locked_site_line(shown(live.id));
    run.log.error(line);
    return failed(run.log.fail(line));
  }
  // Unlocking changes the site: like any other change, not begun once a stop is asked for.
  if (run.options.cancel_requested())
    return failed(cancelled_result(run, "the live site is unchanged"));
  return unlock(run, *live.id);
}

}  // namespace korimbel::netlify
