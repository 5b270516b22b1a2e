// The fake Bunny.net's pull zone host names: adding and removing them, their free certificate
// and forced HTTPS.
#include <regex>

#include "fake_bunny.h"

namespace korimbel::testing {
namespace {

void json_reply(httplib::Response& res, int status, const nlohmann::json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

// Yields an empty string for anything but an object with a text "Hostname". The `false` makes
// parse() return a discarded value on bad JSON rather than throw, and is_object() then rejects it.
std::string hostname_of(const std::string& body) {
  const auto asked = nlohmann::json::parse(body, nullptr, false);
  if (!asked.is_object() || !asked.contains("Hostname") || !asked["Hostname"].is_string())
    return "";
  return asked["Hostname"].get<std::string>();
}

}  // namespace

// Names are compared exactly as spelled, letter case included.
void FakeBunny::add_taken_hostname(const std::string& hostname) {
  std::lock_guard lock(mutex_);
  taken_hostnames_.insert(hostname);
}

// Stays in force for every host until called again; an empty message lifts it.
void FakeBunny::refuse_free_certificate(std::string message) {
  std::lock_guard lock(mutex_);
  certificate_refusal_ = std::move(message);
}

// Certificate requests name only a host, so they search all zones; the other routes pick a zone by
// its id first.
bool FakeBunny::handle_hostnames(const httplib::Request& req, httplib::Response& res) {
  if (req.method == "GET" && req.path == "/pullzone/loadFreeCertificate") {
    const std::string host = req.get_param_value("hostname");
    // Checked before the lookup, so a refusal also covers names no zone has.
    if (!certificate_refusal_.empty()) {
      json_reply(res, 400, {{"Message", certificate_refusal_}});
      return true;
    }
    for (auto& zone : pull_zones_)
      for (auto& entry : zone["Hostnames"])
        if (entry.value("Value", "") == host) {
          entry["HasCertificate"] = true;
          res.status = 200;
          return true;
        }
    json_reply(res, 400, {{"Message", "The hostname is not registered."}});
    return true;
  }

  // "/pullzone/700/addHostname" gives "700" in group 1 and "addHostname" in group 3;
  // "/pullzone/700" leaves group 3 empty.
  static const std::regex zone_path(
      R"(/pullzone/([0-9]+)(/(addHostname|removeHostname|setForceSSL))?)");
  std::smatch parts;
  if (!std::regex_match(req.path, parts, zone_path)) return false;
  nlohmann::json* zone = nullptr;
  for (auto& candidate : pull_zones_)
    if (candidate.value("Id", 0) == std::stoi(parts[1])) zone = &candidate;
  if (!zone) {
    json_reply(res, 404, {{"Message", "The requested Pull Zone was not found"}});
    return true;
  }
  const std::string action = parts[3];
  if (req.method == "GET" && action.empty()) {
    json_reply(res, 200, *zone);
    return true;
  }
  // False passes the request back to handle_account, which answers 404.
  if (req.method != "POST" || action.empty()) return false;
  const std::string host = hostname_of(req.body);
  auto& names = (*zone)["Hostnames"];
  // Changing the array may invalidate `found`; the add branch returns after its push_back, so the
  // code below can still use it.
  auto found = std::find_if(names.begin(), names.end(), [&](const nlohmann::json& entry) {
    return entry.value("Value", "") == host;
  });
  if (action == "addHostname") {
    if (taken_hostnames_.count(host) || found != names.end()) {
      json_reply(res, 400,
                 {{"ErrorKey", "pullzone.hostname_already_registered"},
                  {"Field", "Hostname"},
                  {"Message", "The hostname is already registered."}});
      return true;
    }
    // A zone that has only its system name holds one entry, so the first name added gets id 9001.
    names.push_back({{"Id", 9000 + static_cast<int>(names.size())},
                     {"Value", host},
                     {"ForceSSL", false},
                     {"IsSystemHostname", false},
                     {"HasCertificate", false}});
    res.status = 204;
    return true;
  }
  if (found == names.end()) {
    json_reply(res, 400, {{"Message", "The hostname is not registered."}});
    return true;
  }
  // The pattern admits three actions, so what is left here is setForceSSL; a body without
  // "ForceSSL" turns it off.
  if (action == "removeHostname") {
    names.erase(found);
  } else {
    (*found)["ForceSSL"] = nlohmann::json::parse(req.body).value("ForceSSL", false);
  }
  res.status = 204;
  return true;
}

}  // namespace korimbel::testing
