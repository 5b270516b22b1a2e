// Netlify site management: renaming a given site and creating a new one.
#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "netlify/netlify_flow.h"
#include "text_format.h"
#include "transport/http_client.h"

namespace korimbel::netlify {

http::Request json_request(const Run& run, std::string method, std::string url,
                           const std::string& body) {
  http::Request request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.headers = {{"Authorization", "Bearer " + run.token}};
  // A GET has no body to describe.
  if (request.method != "GET") {
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = http::as_bytes(body);
  }
  request.timeout = run.settings.netlify_request_timeout;
  request.network = run.settings.network;
  return request;
}

namespace {

std::string name_body(const MaybeText& site_name) {
  // The dump quotes and escapes the name, so a quote or backslash in it cannot break the JSON.
  // Without a name the body is an empty object, which leaves the choice of a name to Netlify.
  if (site_name && !site_name->empty()) return nlohmann::json{{"name", *site_name}}.dump();
  return "{}";
}

// The message of a 422 answer. Netlify reports a taken name as
// {"errors":{"subdomain":["must be unique"]}}, without "message".
std::string validation_message(const nlohmann::json& body) {
  // The sources are tried in order: `message`, then the `errors` object, then a fixed text, so
  // that an answer with neither still gives something to show.
  if (auto message = member_text(body, "message")) return *message;
  auto errors = body.find("errors");
  if (errors != body.end() && errors->is_object()) {
    std::string joined;
    // Puts the field before each text and a semicolon between entries: the taken-name answer above
    // becomes "subdomain must be unique". A text that is not a string is written as JSON.
    auto add = [&](const std::string& field, const nlohmann::json& text) {
      if (!joined.empty()) joined += "; ";
      joined += field + " " + (text.is_string() ? text.get<std::string>() : text.dump());
    };
    for (const auto& [field, texts] : errors->items()) {
      // A field may hold one text or an array of them; each element gets its own entry.
      if (texts.is_array()) {
        for (const auto& text : texts) add(field, text);
      } else {
        add(field, texts);
      }
    }
    if (!joined.empty()) return joined;
  }
  return "Validation error";
}

bool names_taken(const std::string& message) {
  const std::string text = ascii_lower(message);
  // The phrases are lower case to match the lowered text. "subdomain" is needed for the joined
  // form: "subdomain must be unique" holds neither of the other two, and `create_site` would
  // otherwise report a plain validation error.
  for (const char* phrase : {"already taken", "already exists", "subdomain"})
    if (text.find(phrase) != std::string::npos) return true;
  return false;
}

}  // namespace

// Best effort: it returns nothing, and a refused or failed request ends as a warning, so the
// deploy does not depend on the new name. `run.site_name` must hold a value, as it is dereferenced
// before any test.
void rename_site(Run& run, const std::string& site_id) {
  const std::string name = *run.site_name;
  const std::string full_name = name + run.settings.netlify_site_suffix;
  // A rename changes the site: never begun once a stop is asked for.
  if (run.options.cancel_requested()) return;
  try {
    run.log.info("Updating site subdomain to: " + full_name);
    const std::string body = name_body(run.site_name);
    const http::Response response = http::send(json_request(
        run, "PATCH",
        run.settings.netlify_api_base_url + "/api/v1/sites/" + http::encode_path_segment(site_id),
        body));
    if (response.status == 200) {
      run.log.success("Site subdomain updated to: " + full_name);
    } else if (response.status == 422) {
      const std::string message = validation_message(response.json());
      run.log.warning("Could not update subdomain: " + message);
      run.log.info("The name '" + name + "' may already be taken. Continuing with file upload...");
    } else {
      run.log.warning("Could not update subdomain (HTTP " + std::to_string(response.status) +
                      "). Continuing with file upload...");
    }
  } catch (const std::exception& e) {
    run.log.warning("Failed to update subdomain: " + run.log.hidden(e.what()) +
                    ". Continuing with file upload...");
  }
}

// Returns the id of the new site, or the failed result that ends the run. Exceptions other than
// the two caught around the request pass on to the caller.
Expected<std::string> create_site(Run& run) {
  const std::string create_url = run.settings.netlify_api_base_url + "/api/v1/sites";
  const bool named = run.site_name && !run.site_name->empty();
  const std::string body = name_body(run.site_name);
  run.log.info("POST " + create_url + (named ? " (with custom name)" : ""));

  // Takes the log as it stands, so each path writes its error lines before calling this.
  auto fail = [&](std::string message) { return failed(run.log.fail(std::move(message))); };

  http::Response response;
  try {
    response = http::send(json_request(run, "POST", create_url, body));
  } catch (const http::TimeoutError&) {
    run.log.error("Request timeout while creating site");
    return fail("Timeout creating site on Netlify");
  } catch (const http::ConnectionError& e) {
    run.log.error(std::string("Connection error: ") + e.what());
    return fail("Failed to connect to Netlify API");
  }

  const std::string status = std::to_string(response.status);
  if (response.status == 201) {
    const nlohmann::json answer = response.json();
    const MaybeText site_id = member_text(answer, "id");
    // Read from the answer and not from `run`, since an unnamed site gets its name from the
    // service.
    const MaybeText name = member_text(answer, "name");
    // Without an id there is no site to upload to; stop here rather than guess one.
    if (!site_id || site_id->empty())
      throw std::runtime_error("Netlify created a site but its answer carries no site ID");
    run.log.success("Site created! ID: " + *site_id);
    run.log.success("Site subdomain: " +
                    (name ? *name + run.settings.netlify_site_suffix : std::string(kAbsent)));
    return *site_id;
  }
  if (response.status == 422) {
    const std::string message = validation_message(response.json());
    run.log.error(message);
    // A taken name gets its own advice, because the user can act on it; other validation errors
    // just carry their message.
    if (names_taken(message)) {
      const std::string name = shown(run.site_name);
      run.log.info("Site name '" + name + "' is already taken on Netlify");
      run.log.suggestion("Try one of these options:");
      run.log.advice(1, "Use a different site name (e.g., " + name + "-2, " + name + "-backup)");
      run.log.advice(2, "Uncheck 'Deploy as new site' to update your existing site");
      run.log.advice(3, "Leave the site name empty for a random name");
      return fail("Site name '" + name +
                  "' already taken on Netlify. Choose a different name or update your existing "
                  "site instead.");
    }
    return fail("Netlify validation error: " + message);
  }
  if (response.status == 401) {
    run.log.error("Authentication failed - invalid token");
    return fail("Netlify authentication failed - invalid token");
  }
  // Statuses other than 201, 422 and 401 end here, with the start of the body in the log,
  // credentials hidden.
  run.log.error("Failed to create site: " + status);
  run.log.response_body(response.body);
  return fail("Failed to create site: " + status);
}

}  // namespace korimbel::netlify
