// The Bunny.net account API: finding or creating the pull zone of a storage zone, purging its
// cache. Neither operation ever ends a publish; problems become warning lines.
#include <algorithm>
#include <cctype>
#include <exception>
#include <stdexcept>

#include "bunny/bunny_flow.h"
#include "transport/http_client.h"
#include "json_input.h"
#include "site_publisher/site_publisher.h"
#include "text_format.h"

namespace korimbel {
namespace {

const nlohmann::json& as_array(const nlohmann::json& value, const char* what) {
  if (!value.is_array()) throw std::runtime_error(std::string(what) + " is not a JSON array");
  return value;
}

const nlohmann::json& as_object(const nlohmann::json& value, const char* what) {
  if (!value.is_object()) throw std::runtime_error(std::string(what) + " is not a JSON object");
  return value;
}

// A text member, empty when absent.
std::string text_member(const nlohmann::json& object, const char* key, const char* what) {
  const auto it = object.find(key);
  if (it == object.end()) return "";
  if (!it->is_string())
    throw std::runtime_error(std::string(what) + " has a " + key + " that is not text");
  return it->get<std::string>();
}

std::optional<nlohmann::json> pull_zone_id(const nlohmann::json& pull_zone) {
  const auto it = pull_zone.find("Id");
  if (it == pull_zone.end() || it->is_null()) return std::nullopt;
  return *it;
}

// The first of the pull zone's host names on the CDN's own domain; custom domains may not be
// set up yet. Without one, the name the CDN gives the zone by default.
std::string cdn_hostname(const nlohmann::json& pull_zone, const std::string& storage_zone,
                         const std::string& suffix) {
  if (const auto hostnames = pull_zone.find("Hostnames"); hostnames != pull_zone.end()) {
    for (const nlohmann::json& entry : as_array(*hostnames, "A pull zone's Hostnames")) {
      const std::string value =
          text_member(as_object(entry, "A pull zone's host name"), "Value", "A host name");
      if (value.ends_with(suffix)) return value;
    }
  }
  const auto name = pull_zone.find("Name");
  const bool has_name = name != pull_zone.end() && !name->is_null();
  return (has_name ? bunny::as_text(*name) : storage_zone) + suffix;
}

}  // namespace

PullZoneInfo SitePublisher::_bunny_ensure_pull_zone(const std::string& storage_zone,
                                                    const std::string& account_api_key,
                                                    LogLines& log_lines,
                                                    const std::string& storage_api_key) const {
  if (account_api_key.empty()) {
    log_lines.add("[WARNING] No Account API Key provided - cannot auto-create Pull Zone");
    log_lines.add("[INFO] Please create a Pull Zone manually in your Bunny.net dashboard");
    return {};
  }
  const http::Headers headers = {{"AccessKey", account_api_key},
                                 {"Accept", "application/json"},
                                 {"Content-Type", "application/json"}};
  auto request = [&](const char* method, const char* path) {
    http::Request r;
    r.method = method;
    r.url = settings_.account_api_base_url + path;
    r.headers = headers;
    r.timeout = settings_.bunny_account_timeout;
    r.network = settings_.network;
    return r;
  };
  const std::string& suffix = settings_.cdn_hostname_suffix;

  try {
    log_lines.add("[INFO] Looking up Storage Zone ID...");
    const http::Response zones = http::send(request("GET", "/storagezone"));
    if (zones.status == 401) {
      log_lines.add("[WARNING] Account API Key is invalid - cannot auto-create Pull Zone");
      log_lines.add(
          "[INFO] Files were uploaded successfully. Create a Pull Zone manually in Bunny.net "
          "dashboard.");
      return {};
    }
    if (zones.status != 200) {
      log_lines.add("[WARNING] Could not list storage zones (HTTP " + std::to_string(zones.status) +
                    ")");
      return {};
    }

    nlohmann::json zone_id;  // null until found
    const std::string wanted = ascii_lower(storage_zone);
    const nlohmann::json zone_list = zones.json();
    for (const nlohmann::json& zone : as_array(zone_list, "The storage zone list")) {
      const auto& record = as_object(zone, "A storage zone");
      if (ascii_lower(text_member(record, "Name", "A storage zone")) == wanted) {
        zone_id = record.value("Id", nlohmann::json());
        break;
      }
    }
    if (!bunny::truthy(zone_id)) {
      log_lines.add("[WARNING] Storage Zone '" + storage_zone + "' not found via Account API");
      return {};
    }
    log_lines.add("[SUCCESS] Storage Zone ID: " + bunny::as_text(zone_id));

    log_lines.add("[INFO] Checking for existing Pull Zone...");
    const http::Response pull_zones = http::send(request("GET", "/pullzone"));
    if (pull_zones.status == 200) {
      const nlohmann::json pull_zone_list = pull_zones.json();
      for (const nlohmann::json& zone : as_array(pull_zone_list, "The pull zone list")) {
        const auto& record = as_object(zone, "A pull zone");
        const auto linked = record.find("StorageZoneId");
        if (linked == record.end() || *linked != zone_id) continue;
        PullZoneInfo found{cdn_hostname(record, storage_zone, suffix), pull_zone_id(record)};
        log_lines.add("[SUCCESS] Pull Zone already exists: https://" + *found.hostname);
        return found;
      }
    }

    log_lines.add("[INFO] No Pull Zone found. Creating one...");
    const std::string body =
        nlohmann::ordered_json{
            {"Name", storage_zone},      {"StorageZoneId", zone_id},
            {"OriginUrl", ""},           {"Type", 0},
            {"EnableGeoZoneUS", true},   {"EnableGeoZoneEU", true},
            {"EnableGeoZoneASIA", true}, {"EnableGeoZoneSA", true},
            {"EnableGeoZoneAF", true},
        }
            .dump();
    http::Request create = request("POST", "/pullzone");
    create.body = http::as_bytes(body);
    const http::Response created = http::send(create);

    if (created.status == 200 || created.status == 201) {
      const nlohmann::json answer = created.json();
      const auto& record = as_object(answer, "The created pull zone");
      PullZoneInfo made{cdn_hostname(record, storage_zone, suffix), pull_zone_id(record)};
      log_lines.add("[SUCCESS] Pull Zone created! URL: https://" + *made.hostname);
      return made;
    }
    if (created.status == 400) {
      // The service may echo what it was sent: keys go before the text is cut.
      const auto hidden = [&](std::string_view text) {
        return without_secrets(text, {account_api_key, storage_api_key});
      };
      std::string message = utf8_prefix(hidden(created.body), 200);
      try {
        const auto answer = parse_json_input(created.body);
        if (const auto it = answer.find("Message");
            answer.is_object() && it != answer.end() && !it->is_null())
          message = hidden(bunny::as_text(*it));
      } catch (const JsonInputError&) {
        // Not JSON: the start of the text stands in for the service's message.
      }
      log_lines.add("[WARNING] Could not create Pull Zone: " + message);
      log_lines.add("[INFO] Please create a Pull Zone manually in Bunny.net dashboard");
      return {};
    }
    log_lines.add("[WARNING] Pull Zone creation failed (HTTP " + std::to_string(created.status) +
                  ")");
    return {};
  } catch (const http::TimeoutError&) {
    log_lines.add("[WARNING] Timeout while managing Pull Zone");
    return {};
  } catch (const std::exception& e) {
    log_lines.add(std::string("[WARNING] Pull Zone error: ") + e.what());
    return {};
  }
}

void SitePublisher::_bunny_purge_cache(const std::optional<nlohmann::json>& pull_zone_id,
                                       const std::string& account_api_key,
                                       LogLines& log_lines) const {
  if (!pull_zone_id || !bunny::truthy(*pull_zone_id) || account_api_key.empty()) return;
  try {
    log_lines.add("[INFO] Purging CDN cache...");
    http::Request purge;
    purge.method = "POST";
    purge.url = settings_.account_api_base_url + "/pullzone/" +
                http::encode_path_segment(bunny::as_text(*pull_zone_id)) + "/purgeCache";
    purge.headers = {{"AccessKey", account_api_key}, {"Content-Length", "0"}};
    purge.timeout = settings_.bunny_account_timeout;
    purge.network = settings_.network;
    const http::Response response = http::send(purge);
    if (response.status == 200 || response.status == 204) {
      log_lines.add("[SUCCESS] CDN cache purged - updated site will be served immediately");
    } else {
      log_lines.add("[WARNING] Cache purge returned HTTP " + std::to_string(response.status) +
                    " - site may show old content for a few minutes");
    }
  } catch (const std::exception& e) {
    log_lines.add(std::string("[WARNING] Cache purge failed: ") + e.what() +
                  " - site may show old content for a few minutes");
  }
}

}  // namespace korimbel
