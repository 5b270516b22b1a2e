// A Netlify site's deploy history through the API: the list, and a restore of an earlier deploy
// followed by a read of the site that confirms it is live.
#include <stdexcept>

#include "netlify/netlify_flow.h"
#include "site_publisher/deploy_history.h"
#include "text_format.h"
#include "transport/http_client.h"

namespace korimbel {
namespace {

// Deploys looked through for the one before the live one.
constexpr std::size_t kRollbackWindow = 100;

// Bundles what each call needs: settings, token and site id. It holds references, so these must
// outlive it; both public functions build one on their stack and use it only until they return.
struct Api {
  const PublisherSettings& settings;
  const std::string& token;
  const std::string& site_id;

  std::string site_url() const {
    // Encoding keeps a site id that holds a slash or a question mark inside one path segment; the
    // deploy list and the restore append their own paths to this.
    return settings.netlify_api_base_url + "/api/v1/sites/" + http::encode_path_segment(site_id);
  }

  http::Response send(const char* method, const std::string& url) const {
    http::Request request;
    request.method = method;
    request.url = url;
    request.headers = {{"Authorization", "Bearer " + token}};
    // The restore is a POST without a body, and the header says so outright. `method` is a plain
    // pointer, so the comparison goes through string_view to compare the characters and not the
    // addresses.
    if (std::string_view(method) == "POST") request.headers.push_back({"Content-Length", "0"});
    request.timeout = settings.netlify_request_timeout;
    request.network = settings.network;
    return http::send(request);
  }
};

// The message for an answer that is not the one wanted.
std::string refusal(const Api& api, const http::Response& response, const std::string& what) {
  if (response.status == 401) return "Netlify refused the token (HTTP 401)";
  if (response.status == 404) return "Netlify does not know " + what + " (HTTP 404)";
  return "Netlify answered HTTP " + std::to_string(response.status) + " for " + what + ": " +
         without_secrets(response.body_prefix(200), {api.token});
}

std::string text_of(const nlohmann::json& object, const char* key) {
  return netlify::member_text(object, key).value_or("");
}

// The site's published deploy id, and its address.
struct SiteState {
  std::string live_deploy_id;
  std::string url;
};

// The site's state, or why it could not be read.
Expected<SiteState, std::string> read_site(const Api& api) {
  // There are two ways to fail: a status other than 200 comes back as the message of `refusal`,
  // while a 200 whose body is not an object throws and is turned into text by the public
  // functions.
  const http::Response response = api.send("GET", api.site_url());
  if (response.status != 200) return failed(refusal(api, response, "site " + api.site_id));
  const nlohmann::json site = response.json();
  if (!site.is_object()) throw std::runtime_error("the site is not a JSON object");
  SiteState state;
  // A missing or null `published_deploy` is no error here; the id stays empty and the callers
  // decide what that means.
  if (const auto published = site.find("published_deploy");
      published != site.end() && published->is_object())
    state.live_deploy_id = text_of(*published, "id");
  state.url = text_of(site, "ssl_url");
  if (state.url.empty()) state.url = text_of(site, "url");
  return state;
}

DeployHistory list(const Api& api, std::size_t count) {
  DeployHistory history;
  const auto site = read_site(api);
  if (!site) {
    history.message = site.error();
    return history;
  }
  // The site is read before the deploys, since each entry's `live` flag is a comparison with this
  // id.
  history.live_deploy_id = site->live_deploy_id;

  const http::Response response =
      api.send("GET", api.site_url() + "/deploys?page=1&per_page=" + std::to_string(count));
  if (response.status != 200) {
    history.message = refusal(api, response, "the deploys of site " + api.site_id);
    return history;
  }
  const nlohmann::json deploys = response.json();
  if (!deploys.is_array()) throw std::runtime_error("the deploy list is not a JSON array");
  for (const nlohmann::json& deploy : deploys) {
    if (!deploy.is_object()) throw std::runtime_error("a deploy is not a JSON object");
    DeployEntry entry;
    entry.id = text_of(deploy, "id");
    entry.created_at = text_of(deploy, "created_at");
    entry.state = text_of(deploy, "state");
    entry.title = text_of(deploy, "title");
    entry.context = text_of(deploy, "context");
    entry.draft = text_of(deploy, "draft") == "true";
    // Without the check for an empty id, an entry lacking one would match a site with no published
    // deploy, both being "", and show as live.
    entry.live = !entry.id.empty() && entry.id == history.live_deploy_id;
    history.deploys.push_back(std::move(entry));
    // Tested after the push, so `count` must be at least 1: with 0 the sizes 1, 2, 3 would never
    // match and the whole answer would be kept.
    if (history.deploys.size() == count) break;
  }
  history.success = true;
  return history;
}

bool is_production(const DeployEntry& deploy) {
  // A deploy that names no context counts as production; one that names another context, such as a
  // preview, is passed over by the rollback.
  return !deploy.draft && (deploy.context.empty() || deploy.context == "production");
}

DeployResult rollback(const Api& api, const std::string& wanted, RunLog& log) {
  // With an id in `wanted` the search is skipped, along with its tests for state and production;
  // an empty one asks for the deploy before the live one.
  std::string deploy_id = wanted;
  if (deploy_id.empty()) {
    log.info("Looking for the deploy before the live one...");
    const DeployHistory history = list(api, kRollbackWindow);
    if (!history.success) return log.fail(history.message);
    if (history.live_deploy_id.empty())
      return log.fail("Site " + api.site_id + " has no live deploy to go back from");
    bool past_live = false;
    // Relies on the list running from newest to oldest: whatever comes before the live entry is
    // newer and must not be chosen. For D (ready), C (live), B (error), A (ready), all production,
    // D is passed because the live one has not been met yet, B because of its state, and A is
    // taken.
    for (const DeployEntry& deploy : history.deploys) {
      if (deploy.live) {
        past_live = true;
      } else if (past_live && deploy.state == "ready" && is_production(deploy)) {
        deploy_id = deploy.id;
        break;
      }
    }
    // Tested before the empty id below, because an unmet live deploy leaves `deploy_id` empty as
    // well and needs its own message.
    if (!past_live)
      return log.fail("The live deploy " + history.live_deploy_id +
                      " is not among the site's last " + std::to_string(kRollbackWindow) +
                      " deploys");
    if (deploy_id.empty())
      return log.fail("No ready deploy older than the live one (" + history.live_deploy_id +
                      ") to go back to");
    log.info("Live deploy: " + history.live_deploy_id + ", going back to " + deploy_id);
  }

  log.info("Restoring deploy " + deploy_id + "...");
  // A 5xx (or no answer) may come after the service restored the deploy: only the site, read
  // back, tells.
  std::string unclear;
  try {
    const http::Response restored = api.send(
        "POST", api.site_url() + "/deploys/" + http::encode_path_segment(deploy_id) + "/restore");
    if (restored.status >= 500) {
      unclear = "HTTP " + std::to_string(restored.status);
    } else if (restored.status != 200 && restored.status != 201) {
      const std::string message = refusal(api, restored, "deploy " + deploy_id);
      log.error(message);
      return log.fail(message);
    }
  } catch (const std::exception& e) {
    unclear = log.hidden(e.what());
  }
  if (!unclear.empty())
    log.warning("The restore got no clear answer (" + unclear +
                "); reading the site to see whether it took effect");

  const auto site = read_site(api);
  if (!site) {
    log.error(site.error());
    if (!unclear.empty())
      return log.fail("The restore of deploy " + deploy_id + " got no clear answer (" + unclear +
                      ") and the site could not be read back: whether it is live is unknown - list "
                      "the site's deploys to see");
    return log.fail("Restored deploy " + deploy_id +
                    ", but the site could not be read back: " + site.error());
  }
  if (site->live_deploy_id != deploy_id) {
    const std::string live = site->live_deploy_id.empty() ? "none" : site->live_deploy_id;
    log.error("The site's published deploy is " + live + ", not " + deploy_id);
    // The same mismatch reads differently by what came before: after an unclear answer the restore
    // counts as failed, after a 200 or 201 as accepted but not in effect.
    if (!unclear.empty())
      return log.fail("The restore of deploy " + deploy_id + " failed (" + unclear +
                      "): the site's published deploy is still " + live);
    return log.fail("Netlify accepted the restore of deploy " + deploy_id +
                    ", but the site's published deploy is " + live);
  }
  // Reached after a 5xx or a lost connection too, when the site already names the wanted deploy.
  log.success("Deploy " + deploy_id + " is live again");
  DeployResult result;
  result.success = true;
  result.message = "Rolled back to deploy " + deploy_id;
  if (!site->url.empty()) result.url = MaybeText(site->url);
  result.site_id = MaybeText(api.site_id);
  result.log = log.joined();
  return result;
}

}  // namespace

nlohmann::ordered_json DeployHistory::to_json() const {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const DeployEntry& d : deploys)
    list.push_back({{"id", d.id},
                    {"created_at", d.created_at},
                    {"state", d.state},
                    {"title", d.title},
                    {"context", d.context},
                    {"draft", d.draft},
                    {"live", d.live}});
  nlohmann::ordered_json out = {{"success", success}};
  if (!success) out["message"] = message;
  out["live_deploy_id"] = live_deploy_id;
  out["deploys"] = std::move(list);
  return out;
}

DeployHistory list_netlify_deploys(const PublisherSettings& settings, const std::string& token,
                                   const std::string& site_id, std::size_t count) {
  const Api api{settings, token, site_id};
  try {
    // 0 is raised to 1, the least that the size test in `list` can stop at.
    return list(api, count == 0 ? 1 : count);
  } catch (const std::exception& e) {
    DeployHistory failed;
    failed.message = "Netlify error: " + without_secrets(e.what(), {token});
    return failed;
  }
}

DeployResult rollback_netlify(const PublisherSettings& settings, const std::string& token,
                              const std::string& site_id, const std::string& deploy_id) {
  const Api api{settings, token, site_id};
  RunLog log;
  log.set_secrets({token});
  DeployResult result;
  try {
    result = rollback(api, deploy_id, log);
  } catch (const std::exception& e) {
    result = log.ended_by_error("Netlify error: ", e.what());
  }
  // Both the normal result and the one built from an exception pass through here before they
  // leave.
  log.seal(result);
  return result;
}

}  // namespace korimbel
