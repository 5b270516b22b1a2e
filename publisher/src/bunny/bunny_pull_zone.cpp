// The Bunny.net account API: finding or creating the pull zone of a storage zone, purging its
// cache. Neither operation ever ends a publish; problems become warning lines.
#include <algorithm>
#include <cctype>
#include <exception>
#include <stdexcept>

#include "bunny/bunny_flow.h"
#include "expected.h"
#include "json_input.h"
#include "run_log.h"
#include "site_publisher/site_publisher.h"
#include "text_format.h"
#include "transport/http_client.h"

namespace korimbel {
namespace {

// Returns the reference it was given, so that the check can stand inside a range-for. The value
// must outlive the loop: pass a named variable, not a temporary. The exception ends up as a "Pull
// Zone error" warning in find_pull_zone or _bunny_ensure_pull_zone.
const nlohmann::json& as_array(const nlohmann::json& value, const char* what) {
  if (!value.is_array()) throw std::runtime_error(std::string(what) + " is not a JSON array");
  return value;
}

// Run this before looking up members: nlohmann's value() throws its own, less telling type error
// on anything but an object.
const nlohmann::json& as_object(const nlohmann::json& value, const char* what) {
  if (!value.is_object()) throw std::runtime_error(std::string(what) + " is not a JSON object");
  return value;
}

// A text member, empty when absent.
std::string text_member(const nlohmann::json& object, const char* key, const char* what) {
  // Only an absent key gives the empty text. A key that is present with null is not a string and
  // throws like a number would.
  const auto it = object.find(key);
  if (it == object.end()) return "";
  if (!it->is_string())
    throw std::runtime_error(std::string(what) + " has a " + key + " that is not text");
  return it->get<std::string>();
}

// The id stays JSON, so a number and a text both pass through unchanged until as_text writes it
// into a URL. An id of 0 is returned here and stopped later by the truthy test of the purge.
std::optional<nlohmann::json> pull_zone_id(const nlohmann::json& pull_zone) {
  const auto it = pull_zone.find("Id");
  if (it == pull_zone.end() || it->is_null()) return std::nullopt;
  return *it;
}

// The first of the pull zone's host names on the CDN's own domain; custom domains may not be
// set up yet. Without one, the name the CDN gives the zone by default.
std::string cdn_hostname(const nlohmann::json& pull_zone, const std::string& storage_zone,
                         const std::string& suffix) {
  // A missing "Hostnames" leads to the default name below, but one that is present and not an
  // array, null included, throws.
  if (const auto hostnames = pull_zone.find("Hostnames"); hostnames != pull_zone.end()) {
    for (const nlohmann::json& entry : as_array(*hostnames, "A pull zone's Hostnames")) {
      const std::string value =
          text_member(as_object(entry, "A pull zone's host name"), "Value", "A host name");
      if (value.ends_with(suffix)) return value;
    }
  }
  const auto name = pull_zone.find("Name");
  const bool has_name = name != pull_zone.end() && !name->is_null();
  // A pull zone named "shop" gives "shop" followed by the suffix. Without a usable "Name" the
  // storage zone's name takes its place, which is also the name create_pull_zone asks for.
  return (has_name ? bunny::as_text(*name) : storage_zone) + suffix;
}

// The account API's requests, made with the account key.
struct AccountApi {
  // Held by reference, so the settings must outlive this object; both users create it as a local
  // for one call.
  const PublisherSettings& settings;
  http::Headers headers;

  // Makes one request without a retry policy and does not judge the status: each caller decides
  // which codes it accepts. An exception from http::send passes through to the catch blocks of
  // find_pull_zone or _bunny_ensure_pull_zone. With an empty body r.body is left untouched, as for
  // the GET requests.
  http::Response send(const char* method, const char* path, const std::string& body = {}) const {
    http::Request r;
    r.method = method;
    r.url = settings.account_api_base_url + path;
    r.headers = headers;
    if (!body.empty()) r.body = http::as_bytes(body);
    r.timeout = settings.bunny_account_timeout;
    r.network = settings.network;
    return http::send(r);
  }
};

// A step that ends the pull zone's search without one; its lines are written already.
struct NoPullZone {};

// The id of the storage zone named `storage_zone` (any letter case) in the account's list.
Expected<nlohmann::json, NoPullZone> storage_zone_id(const AccountApi& api,
                                                     const std::string& storage_zone, RunLog& log) {
  log.info("Looking up Storage Zone ID...");
  const http::Response zones = api.send("GET", "/storagezone");
  if (zones.status == 401) {
    log.warning("Account API Key is invalid - cannot auto-create Pull Zone");
    log.info(
        "Files were uploaded successfully. Create a Pull Zone manually in Bunny.net "
        "dashboard.");
    return failed(NoPullZone{});
  }
  if (zones.status != 200) {
    log.warning("Could not list storage zones (HTTP " + std::to_string(zones.status) + ")");
    return failed(NoPullZone{});
  }
  nlohmann::json zone_id;  // null until found
  const std::string wanted = ascii_lower(storage_zone);
  // Kept in a named variable because the loop works on references into it; a temporary passed
  // through as_array would be gone before the first pass.
  const nlohmann::json zone_list = zones.json();
  for (const nlohmann::json& zone : as_array(zone_list, "The storage zone list")) {
    const auto& record = as_object(zone, "A storage zone");
    if (ascii_lower(text_member(record, "Name", "A storage zone")) == wanted) {
      // A matching record without an "Id" leaves zone_id null, so it ends in the same "not found"
      // warning as a name with no match. The search stops at the first match either way.
      zone_id = record.value("Id", nlohmann::json());
      break;
    }
  }
  if (!bunny::truthy(zone_id)) {
    log.warning("Storage Zone '" + storage_zone + "' not found via Account API");
    return failed(NoPullZone{});
  }
  log.success("Storage Zone ID: " + bunny::as_text(zone_id));
  return zone_id;
}

// The pull zone linked to storage zone `zone_id`, when the account has one.
std::optional<PullZoneInfo> existing_pull_zone(const AccountApi& api, const nlohmann::json& zone_id,
                                               const std::string& storage_zone, RunLog& log) {
  log.info("Checking for existing Pull Zone...");
  const http::Response pull_zones = api.send("GET", "/pullzone");
  // Any other status gives the same result as a list without a match, and writes no warning.
  if (pull_zones.status != 200) return std::nullopt;
  const nlohmann::json pull_zone_list = pull_zones.json();
  for (const nlohmann::json& zone : as_array(pull_zone_list, "The pull zone list")) {
    const auto& record = as_object(zone, "A pull zone");
    const auto linked = record.find("StorageZoneId");
    // Compared as JSON values, so the type counts: the number 42 does not match the text "42". A
    // null link cannot match either, since storage_zone_id hands out truthy ids only.
    if (linked == record.end() || *linked != zone_id) continue;
    PullZoneInfo found{cdn_hostname(record, storage_zone, api.settings.cdn_hostname_suffix),
                       pull_zone_id(record)};
    log.success("Pull Zone already exists: https://" + *found.hostname);
    return found;
  }
  return std::nullopt;
}

// The service's reason for refusing a pull zone (HTTP 400): its "Message", else the start of
// the answer, keys hidden before the text is cut (the service may echo what it was sent).
std::string refusal_message(const std::string& body, const RunLog& log) {
  // Hiding works on whole keys: if the text were cut first, a key lying across the cut would leave
  // a beginning that no longer matches and would be logged.
  std::string message = utf8_prefix(log.hidden(body), 200);
  try {
    const auto answer = parse_json_input(body);
    // find() gives end() for an answer that is not an object, so an array or a bare number keeps
    // the fallback text. The end() test must come before is_null(), which dereferences the
    // iterator. A "Message" is used at full length, not cut like the fallback.
    if (const auto it = answer.find("Message");
        answer.is_object() && it != answer.end() && !it->is_null())
      message = log.hidden(bunny::as_text(*it));
  } catch (const JsonInputError&) {
    // Not JSON: the start of the text stands in for the service's message.
  }
  return message;
}

// A new pull zone in front of storage zone `zone_id`, served in every region.
Expected<PullZoneInfo, NoPullZone> create_pull_zone(const AccountApi& api,
                                                    const nlohmann::json& zone_id,
                                                    const std::string& storage_zone, RunLog& log) {
  log.info("No Pull Zone found. Creating one...");
  // ordered_json keeps the members in the order written here. zone_id goes in as the JSON value
  // the account API gave, so a number stays a number. dump() throws on a name that is not valid
  // UTF-8, which the caller turns into a warning.
  const std::string body =
      nlohmann::ordered_json{
          {"Name", storage_zone},      {"StorageZoneId", zone_id},
          {"OriginUrl", ""},           {"Type", 0},
          {"EnableGeoZoneUS", true},   {"EnableGeoZoneEU", true},
          {"EnableGeoZoneASIA", true}, {"EnableGeoZoneSA", true},
          {"EnableGeoZoneAF", true},
      }
          .dump();
  const http::Response created = api.send("POST", "/pullzone", body);
  if (created.status == 200 || created.status == 201) {
    const nlohmann::json answer = created.json();
    const auto& record = as_object(answer, "The created pull zone");
    PullZoneInfo made{cdn_hostname(record, storage_zone, api.settings.cdn_hostname_suffix),
                      pull_zone_id(record)};
    log.success("Pull Zone created! URL: https://" + *made.hostname);
    return made;
  }
  // This status has its own branch because the answer's body carries a reason worth showing; for
  // the other codes the number alone is logged.
  if (created.status == 400) {
    log.warning("Could not create Pull Zone: " + refusal_message(created.body, log));
    log.info("Please create a Pull Zone manually in Bunny.net dashboard");
    return failed(NoPullZone{});
  }
  log.warning("Pull Zone creation failed (HTTP " + std::to_string(created.status) + ")");
  return failed(NoPullZone{});
}

}  // namespace

std::optional<PullZoneInfo> bunny::find_pull_zone(const PublisherSettings& settings,
                                                  const std::string& storage_zone,
                                                  const std::string& account_api_key, RunLog& log) {
  if (account_api_key.empty()) return std::nullopt;
  // No Content-Type here: the lookups are GET requests without a body.
  const AccountApi api{settings, {{"AccessKey", account_api_key}, {"Accept", "application/json"}}};
  try {
    const auto zone_id = storage_zone_id(api, storage_zone, log);
    if (!zone_id) return std::nullopt;
    return existing_pull_zone(api, *zone_id, storage_zone, log);
  } catch (const std::exception& e) {
    log.warning(std::string("Pull Zone error: ") + e.what());
    return std::nullopt;
  }
}

PullZoneInfo SitePublisher::_bunny_ensure_pull_zone(const std::string& storage_zone,
                                                    const std::string& account_api_key,
                                                    LogLines& log_lines,
                                                    const std::string& storage_api_key) const {
  // Both keys are handed to the log so that log.hidden() can mask them in text the service sends
  // back.
  RunLog log(log_lines, {account_api_key, storage_api_key});
  if (account_api_key.empty()) {
    log.warning("No Account API Key provided - cannot auto-create Pull Zone");
    log.info("Please create a Pull Zone manually in your Bunny.net dashboard");
    return {};
  }
  const AccountApi api{settings_,
                       {{"AccessKey", account_api_key},
                        {"Accept", "application/json"},
                        {"Content-Type", "application/json"}}};
  try {
    const auto zone_id = storage_zone_id(api, storage_zone, log);
    if (!zone_id) return {};
    // Looking for an existing zone comes before creating one, so a repeated publish takes up the
    // pull zone already linked instead of asking for another under the same name.
    if (auto found = existing_pull_zone(api, *zone_id, storage_zone, log)) return *found;
    auto made = create_pull_zone(api, *zone_id, storage_zone, log);
    return made ? std::move(*made) : PullZoneInfo{};
  } catch (const http::TimeoutError&) {
    // Caught ahead of the general handler so that a time-out gets its own wording.
    log.warning("Timeout while managing Pull Zone");
    return {};
  } catch (const std::exception& e) {
    log.warning(std::string("Pull Zone error: ") + e.what());
    return {};
  }
}

void SitePublisher::_bunny_purge_cache(const std::optional<nlohmann::json>& pull_zone_id,
                                       const std::string& account_api_key,
                                       LogLines& log_lines) const {
  // Returns without a log line when there is no usable id or no account key.
  if (!pull_zone_id || !bunny::truthy(*pull_zone_id) || account_api_key.empty()) return;
  RunLog log(log_lines);
  // The result is dropped, as the log already holds the success or warning line.
  bunny::purge_pull_zone(settings_, *pull_zone_id, account_api_key, log);
}

bool bunny::purge_pull_zone(const PublisherSettings& settings, const nlohmann::json& pull_zone_id,
                            const std::string& account_api_key, RunLog& log) {
  try {
    log.info("Purging CDN cache...");
    http::Request purge;
    purge.method = "POST";
    // The id is encoded as a single path segment, so a text id containing "/" cannot change which
    // address is called.
    purge.url = settings.account_api_base_url + "/pullzone/" +
                http::encode_path_segment(bunny::as_text(pull_zone_id)) + "/purgeCache";
    purge.headers = {{"AccessKey", account_api_key}, {"Content-Length", "0"}};
    // Taken from the settings passed in, not from a publisher: purge_changed hands over a copy
    // with a shorter value when its grace is running out.
    purge.timeout = settings.bunny_account_timeout;
    purge.network = settings.network;
    const http::Response response = http::send(purge);
    if (response.status == 200 || response.status == 204) {
      log.success("CDN cache purged - updated site will be served immediately");
      return true;
    }
    log.warning("Cache purge returned HTTP " + std::to_string(response.status) +
                " - site may show old content for a few minutes");
  } catch (const std::exception& e) {
    log.warning(std::string("Cache purge failed: ") + e.what() +
                " - site may show old content for a few minutes");
  }
  // Reached after a refused status as well as after an exception. purge_changed relies on false to
  // hand the URLs back as still unpurged.
  return false;
}

}  // namespace korimbel
