// The custom-domain run: the name attached to the site, the DNS record checked ourselves (the
// one thing no service can tell the user), then the certificate. Every claim in the result was
// checked against the service or DNS during the run.
#include "site_publisher/custom_domain.h"

#include <algorithm>
#include <exception>
#include <set>
#include <thread>

#include "bunny/bunny_flow.h"
#include "domain/dns_lookup.h"
#include "json_input.h"
#include "run_log.h"
#include "text_format.h"
#include "transport/http_client.h"

namespace korimbel {
namespace {

using Clock = std::chrono::steady_clock;

// A step that ended the run; its lines and the result's fields are written already.
struct Stop {};

bool same_name(const std::string& a, const std::string& b) {
  return base::ascii_iequal(a, b);
}

// A missing key, a null, a number and a non-object all read as "", so callers test for emptiness
// alone and an odd answer does not throw here.
std::string text_of(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return "";
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

// A member's truth as the services' own clients judge it; false for a missing entry.
bool flag(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return false;
  const auto it = object.find(key);
  return it != object.end() && bunny::truthy(*it);
}

std::string joined(const std::vector<std::string>& items, const std::string& between = ", ") {
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : between) + item;
  return out;
}

// The service's reason in an error answer: its message, else the start of the body.
std::string reason_of(const http::Response& answer) {
  // The first of the three keys holding non-empty text wins. A JSON body with none of them gives
  // its "errors" member as raw JSON, and one without that falls through to the plain prefix below,
  // as a body that isn't JSON does.
  try {
    const auto body = parse_json_input(answer.body);
    for (const char* key : {"message", "Message", "error"})
      if (const std::string text = text_of(body, key); !text.empty()) return text;
    if (body.is_object() && body.contains("errors")) return body["errors"].dump();
  } catch (const JsonInputError&) {
    // Not JSON: its first characters stand in for a message.
  }
  // An empty body still gives a reason, for example "HTTP 502".
  const std::string start = answer.body_prefix(200);
  return start.empty() ? "HTTP " + std::to_string(answer.status) : start;
}

// The state that the steps of one run share: the inputs, the log, the result being filled in and
// the time limit. It keeps references to the caller's settings and request, so these must outlive
// it, and the steps take it by reference so that they all write to one result.
struct Run {
  Run(const PublisherSettings& s, const DomainSettings& d, const DomainRequest& r)
      : settings(s), domain(d), request(r), log_options(feed(r)), log(&log_options) {}

  // Static because the constructor's initializer list calls it before the members exist.
  static DeployOptions feed(const DomainRequest& r) {
    DeployOptions options;
    options.on_log = r.on_log;
    return options;
  }

  const PublisherSettings& settings;
  const DomainSettings& domain;
  const DomainRequest& request;
  DeployOptions log_options;  // carries the live feed; declared before the log that reads it
  RunLog log;
  DomainResult result;
  // Left empty by the constructor and filled inside the try block of set_up_custom_domain, so that
  // a bad resolver setting becomes a failed result and not an exception for the caller. It must be
  // filled before look_up or is_apex runs.
  std::optional<domain::Resolver> resolver;
  // One limit for the whole run, shared by the DNS and certificate polling: with a wait of 60 s, a
  // name that starts to point here after 50 s leaves about 10 s for the certificate.
  Clock::time_point deadline;
  std::string step = "site";  // the step under way, named when an error ends it

  // Records the failure but does not end the run by itself. A caller either throws the returned
  // Stop, which unwinds to set_up_custom_domain, or drops it and returns on its own, as
  // dns_not_ready does.
  Stop fail(const std::string& failed, const std::string& message) {
    result.failed_step = failed;
    result.message = message;
    log.error(message);
    return {};
  }

  // Without a cancel flag in the request the run can't be stopped early.
  bool cancelled() const { return request.cancel && request.cancel->load(); }

  // Sleeps one poll interval unless that passes the deadline or a stop is asked; false then.
  bool pause_before_next_check() {
    // At least 1 ms, so that an interval of zero does not make the polling loops spin.
    const auto interval = std::max(domain.poll_interval, std::chrono::milliseconds(1));
    // With no wait asked, the deadline is the start of the run and has passed by now, so this
    // gives false at once and the polling loops make a single check.
    if (Clock::now() + interval > deadline || cancelled()) return false;
    const auto until = Clock::now() + interval;
    // Sleeps in slices of at most 50 ms, so that a stop asked during a long interval is noticed
    // soon.
    while (Clock::now() < until) {
      if (cancelled()) return false;
      std::this_thread::sleep_for(
          std::min<Clock::duration>(until - Clock::now(), std::chrono::milliseconds(50)));
    }
    return !cancelled();
  }
};

// What DNS says of the name now.
struct DnsView {
  // One of "points_here", "elsewhere", "missing" or "unknown". check_dns copies it into the
  // result, and both check_dns and dns_not_ready compare these exact words, so a changed word must
  // be changed in each place.
  std::string state;
  std::string detail;
  std::vector<DnsRecord> present;  // the records of the name that point at the service
};

// Where the service serves a site: its own host name, and addresses it documents.
struct ServiceTarget {
  std::string host;                    // e.g. "happy-cat.netlify.app"
  std::vector<std::string> addresses;  // e.g. the load balancer's
  std::vector<std::string> hosts;      // other host names the name may point at
};

// Judges the name in a fixed order: a failed or empty lookup first, then the CNAME chain against
// the service's host names, and last the addresses, for names that reach the service without a
// visible CNAME to it.
DnsView look_up(Run& run, const ServiceTarget& target) {
  const std::string& name = run.result.hostname;
  const domain::Resolution now = run.resolver->resolve(name);
  if (now.state == domain::Resolution::State::failed)
    return {"unknown", "could not be checked: " + now.error, {}};
  if (now.state == domain::Resolution::State::missing)
    return {"missing",
            now.exists ? "has no record that points anywhere yet" : "does not exist yet",
            {}};

  // The resolver gives its names in lower case and the set matches exactly, so the target's other
  // hosts must arrive in lower case already. Only target.host is lowered here.
  std::set<std::string> hosts(target.hosts.begin(), target.hosts.end());
  hosts.insert(ascii_lower(target.host));
  for (std::size_t i = 0; i < now.cnames.size(); ++i)
    if (hosts.count(now.cnames[i]))
      return {"points_here", "points here", {{name, "CNAME", now.cnames.front(), ""}}};

  // An A record, or a flattened CNAME, gives the service's own addresses.
  std::set<std::string> theirs(target.addresses.begin(), target.addresses.end());
  if (!now.addresses.empty()) {
    // The service's current addresses are asked for during the check and added to the documented
    // ones. A lookup that finds none adds nothing.
    for (const auto& host : hosts) {
      const domain::Resolution served = run.resolver->resolve(host);
      theirs.insert(served.addresses.begin(), served.addresses.end());
    }
    // Every address has to belong to the service. With two A records of which one is another
    // host's, part of the visitors would go there, so the name counts as "elsewhere".
    const bool all_theirs = std::all_of(now.addresses.begin(), now.addresses.end(),
                                        [&](const std::string& a) { return theirs.count(a) > 0; });
    if (all_theirs) {
      DnsView view{"points_here", "points here", {}};
      // When a CNAME exists, the addresses belong to the end of its chain and not to the name, so
      // the CNAME is the record to report.
      if (!now.cnames.empty()) {
        view.present.push_back({name, "CNAME", now.cnames.front(), ""});
      } else {
        // The name owns these addresses directly, one record each. A colon occurs only in IPv6
        // text, which tells AAAA from A.
        for (const auto& address : now.addresses)
          view.present.push_back(
              {name, address.find(':') == std::string::npos ? "A" : "AAAA", address, ""});
      }
      return view;
    }
  }
  // Names the end of the chain when there is one, as that is the host that answers. Without a
  // chain there is at least one address here, because a name with neither was returned as
  // "missing" above.
  const std::string where = now.cnames.empty() ? joined(now.addresses) : now.cnames.back();
  return {"elsewhere", "points at " + where + ", another host", {}};
}

std::string shown_name(const DomainResult& result) {
  if (result.unicode_hostname == result.hostname) return result.hostname;
  return result.unicode_hostname + " (" + result.hostname + ")";
}

void log_records(Run& run, const std::string& heading, const std::vector<DnsRecord>& records) {
  run.log.info(heading);
  for (const auto& record : records) {
    run.log.line("  " + record.line());
    if (!record.note.empty()) run.log.line("    (" + record.note + ")");
  }
}

// Checks DNS, and with a wait keeps checking until it points at the service or time is up.
// True when it points there.
bool check_dns(Run& run, const ServiceTarget& target) {
  DnsView view;
  bool first = true;
  while (true) {
    view = look_up(run, target);
    // result.dns_detail still holds the previous round's text here, so a line is logged on the
    // first check, on success and when the detail changes, and not on each poll. The assignment
    // below must therefore stay after this test.
    if (first || view.state == "points_here" || view.detail != run.result.dns_detail)
      run.log.info(shown_name(run.result) + " " + view.detail);
    if (first && view.state != "points_here" && run.request.wait.count() > 0)
      run.log.info("Checking DNS again every " + seconds_text(run.domain.poll_interval) +
                   " s for up to " + std::to_string(run.request.wait.count()) + " s");
    first = false;
    // Stored on each round, before the loop can end, because dns_not_ready builds its advice and
    // message from the last state seen.
    run.result.dns = view.state;
    run.result.dns_detail = view.detail;
    if (view.state == "points_here" || !run.pause_before_next_check()) break;
  }
  return view.state == "points_here";
}

// The advice for a name that does not point at the service yet, and the run's outcome.
void dns_not_ready(Run& run) {
  // Filled in by run_netlify or run_bunny before the DNS check. Setting the records any later
  // would leave this advice empty.
  const auto& records = run.result.records;
  if (run.result.dns == "elsewhere") {
    log_records(run, "Change the name's DNS record (replace what it points at now) to:", records);
  } else {
    // Several records are alternatives and not a set to create together: at a Netlify apex the
    // user picks either the A or the ALIAS record.
    log_records(run,
                records.size() > 1 ? "Create one of these DNS records at your DNS host:"
                                   : "Create this DNS record at your DNS host:",
                records);
  }
  std::string message = shown_name(run.result) + " " + run.result.dns_detail;
  message += run.result.dns == "unknown" ? "; check again later"
                                         : "; create the DNS record shown, then run this again";
  // Nothing is added when no wait was asked. Otherwise the message ends in " (stopped)" after a
  // cancel, or for example in " (waited 60 s)" when the time ran out.
  if (run.request.wait.count() > 0 && run.cancelled())
    message += " (stopped)";
  else if (run.request.wait.count() > 0)
    message += " (waited " + std::to_string(run.request.wait.count()) + " s)";
  // The returned Stop is dropped on purpose, as both callers return right after this function. The
  // name stays attached, so a later run can go on from the DNS check.
  run.fail("dns", message);
}

// The answer only decides which DNS records are advised; attaching the name and requesting the
// certificate don't depend on it.
bool is_apex(Run& run) {
  const auto apex = run.resolver->is_zone_apex(run.result.hostname);
  if (apex) return *apex;
  // DNS did not say: a name of two labels is taken for a registered domain.
  return std::count(run.result.hostname.begin(), run.result.hostname.end(), '.') == 1;
}

// ---- Netlify ------------------------------------------------------------------------------

struct Netlify {
  // The methods read the site and token from the run's request and write the log and result
  // through it. An answer they can't go on from ends in a thrown Stop.
  Run& run;

  // The path is added after the site's own address, so "" means the site itself and "/ssl" its
  // certificate. The site id is encoded as one path segment, so a slash in it can't lead to
  // another endpoint.
  http::Response send(const std::string& method, const std::string& path,
                      const std::string& body = {}) {
    http::Request r;
    r.method = method;
    r.url = run.settings.netlify_api_base_url + "/api/v1/sites/" +
            http::encode_path_segment(run.request.site_id) + path;
    r.headers = {{"Authorization", "Bearer " + run.request.token},
                 {"Content-Type", "application/json"}};
    if (!body.empty()) r.body = http::as_bytes(body);
    r.timeout = run.settings.netlify_request_timeout;
    r.network = run.settings.network;
    return http::send(r);
  }

  // A refused token, an unknown site and other failures get separate messages, since the user has
  // to act differently on each. What is returned is sure to be a JSON object.
  nlohmann::json site() {
    const http::Response answer = send("GET", "");
    if (answer.status == 401 || answer.status == 403)
      throw run.fail("site",
                     "Netlify refused the token (HTTP " + std::to_string(answer.status) + ")");
    if (answer.status == 404) throw run.fail("site", "Netlify has no site " + run.request.site_id);
    if (answer.status != 200)
      throw run.fail("site", "Could not read the Netlify site (HTTP " +
                                 std::to_string(answer.status) + "): " + reason_of(answer));
    nlohmann::json site = answer.json();
    if (!site.is_object()) throw run.fail("site", "Netlify's site answer is not a JSON object");
    return site;
  }

  // attach and remove send this whole list back with one name added or taken out, so an alias lost
  // here would be missing from the list Netlify receives.
  static std::vector<std::string> aliases_of(const nlohmann::json& site) {
    std::vector<std::string> out;
    if (const auto it = site.find("domain_aliases"); it != site.end() && it->is_array())
      for (const auto& alias : *it)
        if (alias.is_string()) out.push_back(alias.get<std::string>());
    return out;
  }

  // A name can be held in two places, as the site's one custom domain or among its aliases, and
  // either counts as attached.
  static bool holds(const nlohmann::json& site, const std::string& host) {
    if (same_name(text_of(site, "custom_domain"), host)) return true;
    const auto aliases = aliases_of(site);
    return std::any_of(aliases.begin(), aliases.end(),
                       [&](const std::string& a) { return same_name(a, host); });
  }

  // Joins the site's name and the configured suffix, so "happy-cat" and ".netlify.app" give
  // "happy-cat.netlify.app". The apex target is lowered because look_up compares these hosts
  // exactly.
  ServiceTarget target(const nlohmann::json& site) {
    const std::string name = text_of(site, "name");
    if (name.empty()) throw run.fail("site", "Netlify's site answer has no name");
    return {name + run.settings.netlify_site_suffix,
            {run.domain.netlify_load_balancer},
            {ascii_lower(run.domain.netlify_apex_target)}};
  }

  // Does nothing to a name that is attached already, so the run can be repeated after the user has
  // created the DNS record and goes straight on to the later steps.
  void attach(const nlohmann::json& site) {
    const std::string& host = run.result.hostname;
    if (holds(site, host)) {
      run.log.success(shown_name(run.result) + " is already attached to the site");
      run.result.attached = true;
      return;
    }
    const std::string current = text_of(site, "custom_domain");
    nlohmann::json change;
    if (current.empty()) {
      run.log.info("Setting the site's custom domain to " + shown_name(run.result));
      change = {{"custom_domain", host}};
    } else {
      run.log.info("The site's custom domain is " + current + " already: adding " +
                   shown_name(run.result) + " as a domain alias");
      auto aliases = aliases_of(site);
      aliases.push_back(host);
      change = {{"domain_aliases", aliases}};
    }
    const http::Response answer = send("PATCH", "", change.dump());
    if (answer.status != 200)
      throw run.fail("attach", "Netlify refused " + shown_name(run.result) + ": " +
                                   reason_of(answer) + " (HTTP " + std::to_string(answer.status) +
                                   ")");
    // The PATCH answer holds the site as it is after the change. The name must be listed there,
    // since status 200 alone does not show that the change was taken.
    const nlohmann::json updated = answer.json();
    if (!holds(updated, host))
      throw run.fail("attach",
                     "Netlify answered but the site does not list " + shown_name(run.result));
    run.log.success("Attached " + shown_name(run.result) + " to the site");
    run.result.attached = true;
  }

  // The certificate's state, as GET .../ssl gives it; empty when there is none.
  std::string certificate_state(bool& covers) {
    // With a 404 there is no certificate and covers keeps the caller's value. The empty state is
    // enough to make certificate() treat it as not issued.
    const http::Response answer = send("GET", "/ssl");
    if (answer.status == 404) return "";
    if (answer.status != 200)
      throw run.fail("certificate", "Could not read the certificate's state (HTTP " +
                                        std::to_string(answer.status) + "): " + reason_of(answer));
    const nlohmann::json cert = answer.json();
    // An answer without a list of domains is taken to cover the name; only a list that lacks it
    // turns this false.
    covers = true;
    if (const auto it = cert.find("domains"); it != cert.end() && it->is_array()) {
      covers = std::any_of(it->begin(), it->end(), [&](const nlohmann::json& d) {
        return d.is_string() && same_name(d.get<std::string>(), run.result.hostname);
      });
    }
    return text_of(cert, "state");
  }

  // Both conditions are needed at each point: a certificate may be issued for the site's older
  // names and not yet include the one just attached, and then a new one is requested.
  void certificate() {
    bool covers = false;
    std::string state = certificate_state(covers);
    if (state != "issued" || !covers) {
      run.log.info("Requesting the certificate for " + shown_name(run.result));
      const http::Response asked = send("POST", "/ssl");
      if (asked.status != 200 && asked.status != 201 && asked.status != 202)
        throw run.fail("certificate",
                       "Netlify did not provision the certificate: " + reason_of(asked) +
                           " (HTTP " + std::to_string(asked.status) + ")");
      // Read once after the request even when no wait was asked. Further reads use what is left of
      // the run's deadline.
      state = certificate_state(covers);
      while ((state != "issued" || !covers) && run.pause_before_next_check())
        state = certificate_state(covers);
    }
    // Stored before the check below can throw, so a failed result also tells how far the
    // certificate got.
    run.result.certificate = state.empty() ? "none" : state;
    run.log.info("Certificate: " + run.result.certificate);
    if (state != "issued" || !covers)
      throw run.fail("certificate", "DNS points here; the certificate is " +
                                        run.result.certificate +
                                        (covers ? "" : " and does not cover the name yet") +
                                        ": run this again later (or with --wait)");
  }

  // A name that isn't attached is no failure: the method returns normally and removal_advice still
  // looks for leftover DNS records and reports success.
  void remove(const nlohmann::json& site) {
    const std::string& host = run.result.hostname;
    if (!holds(site, host)) {
      run.log.info(shown_name(run.result) + " is not attached to the site");
      return;
    }
    nlohmann::json change;
    // The custom domain is a single value and is cleared with null, while an alias is removed by
    // sending the list without it. Other names of the site are not part of the change.
    if (same_name(text_of(site, "custom_domain"), host)) {
      change = {{"custom_domain", nullptr}};
    } else {
      auto aliases = aliases_of(site);
      std::erase_if(aliases, [&](const std::string& a) { return same_name(a, host); });
      change = {{"domain_aliases", aliases}};
    }
    const http::Response answer = send("PATCH", "", change.dump());
    // The body is parsed only after a 200, as the left test ends the condition for other statuses.
    // A 200 whose site still lists the name counts as a failure too.
    if (answer.status != 200 || holds(answer.json(), host))
      throw run.fail("remove", "Netlify did not detach " + shown_name(run.result) + ": " +
                                   reason_of(answer) + " (HTTP " + std::to_string(answer.status) +
                                   ")");
    run.log.success("Detached " + shown_name(run.result) + " from the site");
  }
};

// DNS does not allow a CNAME beside the SOA and NS records that a zone apex must have, so an apex
// gets an A record or, as the alternative, an ALIAS. Any other name gets one CNAME to the site's
// own host.
std::vector<DnsRecord> netlify_records(Run& run, const ServiceTarget& target, bool apex) {
  const std::string& host = run.result.hostname;
  if (!apex) return {{host, "CNAME", target.host, ""}};
  return {{host, "A", run.domain.netlify_load_balancer, "Netlify's load balancer"},
          {host, "ALIAS", run.domain.netlify_apex_target,
           "instead of the A record, where the DNS host offers ALIAS or ANAME records"}};
}

// ---- Bunny.net ----------------------------------------------------------------------------

struct Bunny {
  // The fields fill up in order: run_bunny sets the credentials, then find_pull_zone sets zone_id
  // and zone. The remaining methods work on those two, so they can't be called earlier.
  Run& run;
  bunny::Credentials credentials;
  std::string zone_id;  // the pull zone's
  nlohmann::json zone;  // the pull zone as last read

  http::Response send(const std::string& method, const std::string& path,
                      const std::string& body = {}) {
    http::Request r;
    r.method = method;
    r.url = run.settings.account_api_base_url + path;
    r.headers = {{"AccessKey", credentials.account_api_key},
                 {"Accept", "application/json"},
                 {"Content-Type", "application/json"}};
    if (!body.empty())
      r.body = http::as_bytes(body);
    else if (method == "POST")
      r.headers.emplace_back("Content-Length", "0");
    r.timeout = run.settings.bunny_account_timeout;
    r.network = run.settings.network;
    return http::send(r);
  }

  // The last argument completes the message, as in "Could not read the pull zone (HTTP 500): ...".
  // A 401 has its own text because it means that the key is wrong and not the zone.
  nlohmann::json read(const std::string& path, const char* what) {
    const http::Response answer = send("GET", path);
    if (answer.status == 401)
      throw run.fail("site", "Bunny.net refused the account key (HTTP 401)");
    if (answer.status != 200)
      throw run.fail("site", std::string("Could not read ") + what + " (HTTP " +
                                 std::to_string(answer.status) + "): " + reason_of(answer));
    return answer.json();
  }

  // Leaves both zone_id and zone set, or throws. Without a given id the way goes from the storage
  // zone's name in the credentials to its Id, and from there to the pull zone that has this Id as
  // its StorageZoneId.
  void find_pull_zone() {
    if (credentials.account_api_key.empty())
      throw run.fail(
          "site",
          "The Bunny.net credentials need an accountKey to manage the pull zone's host names");
    if (!run.request.site_id.empty()) {
      zone_id = run.request.site_id;
      reload();
      return;
    }
    const nlohmann::json zones = read("/storagezone", "the storage zones");
    // Stays null when no storage zone matches. The Id is kept as JSON, so it can be compared with
    // StorageZoneId below without assuming a type.
    nlohmann::json storage_id;
    if (zones.is_array())
      for (const auto& z : zones)
        if (same_name(text_of(z, "Name"), credentials.storage_zone) && z.contains("Id"))
          storage_id = z["Id"];
    if (storage_id.is_null())
      throw run.fail("site", "Bunny.net has no storage zone " + credentials.storage_zone);
    const nlohmann::json pull_zones = read("/pullzone", "the pull zones");
    // The first match wins. A pull zone without a StorageZoneId yields null and can't match,
    // because storage_id was checked not to be null. The list entry itself serves as the zone,
    // which saves a second read.
    if (pull_zones.is_array())
      for (const auto& p : pull_zones)
        if (p.is_object() && p.contains("Id") &&
            p.value("StorageZoneId", nlohmann::json()) == storage_id) {
          zone_id = bunny::as_text(p["Id"]);
          zone = p;
          return;
        }
    throw run.fail("site", "The storage zone " + credentials.storage_zone +
                               " has no pull zone yet: publish it first");
  }

  // entry() and target() look at the stored copy and not at the service, so each change has to be
  // followed by a reload before its effect is checked.
  void reload() {
    zone = read("/pullzone/" + http::encode_path_segment(zone_id), "the pull zone");
    if (!zone.is_object())
      throw run.fail("site", "Bunny.net's pull zone answer is not a JSON object");
  }

  // The entry of the pull zone's Hostnames with this value, or null.
  nlohmann::json entry(const std::string& host) const {
    // The result is a copy, so it stays valid when reload() replaces the zone. For a name that
    // isn't listed it is null, which flag() reads as false.
    if (const auto it = zone.find("Hostnames"); it != zone.end() && it->is_array())
      for (const auto& h : *it)
        if (same_name(text_of(h, "Value"), host)) return h;
    return nullptr;
  }

  // Takes the first host name with the CDN suffix, else builds one: a zone named "my-zone" with
  // the suffix ".b-cdn.net" gives "my-zone.b-cdn.net". No fixed addresses are listed, so look_up
  // compares with what this host resolves to at the time.
  ServiceTarget target() {
    const std::string& suffix = run.settings.cdn_hostname_suffix;
    std::string host;
    if (const auto it = zone.find("Hostnames"); it != zone.end() && it->is_array())
      for (const auto& h : *it)
        if (const std::string v = text_of(h, "Value"); host.empty() && v.ends_with(suffix))
          host = v;
    if (host.empty()) host = text_of(zone, "Name") + suffix;
    return {host, {}, {}};
  }

  std::string zone_path(const char* action) {
    return "/pullzone/" + http::encode_path_segment(zone_id) + "/" + action;
  }

  // Like the Netlify version, this leaves a name that is listed already as it is, so a repeated
  // run passes on to DNS.
  void attach() {
    if (!entry(run.result.hostname).is_null()) {
      run.log.success(shown_name(run.result) + " is already a host name of the pull zone");
      run.result.attached = true;
      return;
    }
    run.log.info("Adding " + shown_name(run.result) + " to the pull zone");
    const http::Response answer = send("POST", zone_path("addHostname"),
                                       nlohmann::json{{"Hostname", run.result.hostname}}.dump());
    if (answer.status != 200 && answer.status != 204)
      throw run.fail("attach", "Bunny.net refused " + shown_name(run.result) + ": " +
                                   reason_of(answer) + " (HTTP " + std::to_string(answer.status) +
                                   ")");
    // The answer to addHostname is not used as proof. The zone is read again and must list the
    // name before it counts as attached.
    reload();
    if (entry(run.result.hostname).is_null())
      throw run.fail(
          "attach", "Bunny.net answered but the pull zone does not list " + shown_name(run.result));
    run.log.success("Added " + shown_name(run.result) + " to the pull zone");
    run.result.attached = true;
  }

  // Has two stages, loading the certificate and forcing HTTPS, and skips each one whose flag the
  // zone shows as set. A run on a finished name thus changes nothing and only confirms the state.
  void certificate() {
    const std::string& host = run.result.hostname;
    if (!flag(entry(host), "HasCertificate")) {
      run.log.info("Loading the free certificate for " + shown_name(run.result));
      // Here the request itself is repeated, not a separate status read: each refusal is followed
      // by a pause and a new try until the deadline. Without a wait there is one try, and the last
      // refusal's reason goes into the message.
      while (true) {
        const http::Response answer = send(
            "GET", "/pullzone/loadFreeCertificate?hostname=" + http::encode_path_segment(host));
        if (answer.status == 200 || answer.status == 204) break;
        if (!run.pause_before_next_check()) {
          run.result.certificate = "none";
          throw run.fail("certificate",
                         "Bunny.net did not issue the certificate: " + reason_of(answer) +
                             " (HTTP " + std::to_string(answer.status) + ")");
        }
      }
      // Brings in the new HasCertificate value, and the ForceSSL test below needs the entry as it
      // is now.
      reload();
    }
    if (!flag(entry(host), "ForceSSL")) {
      run.log.info("Forcing HTTPS for " + shown_name(run.result));
      const http::Response answer =
          send("POST", zone_path("setForceSSL"),
               nlohmann::json{{"Hostname", host}, {"ForceSSL", true}}.dump());
      if (answer.status != 200 && answer.status != 204)
        throw run.fail("certificate", "Bunny.net did not force HTTPS: " + reason_of(answer) +
                                          " (HTTP " + std::to_string(answer.status) + ")");
      reload();
    }
    // The verdict comes from the zone as last read and not from the status codes above. A zone
    // with the certificate but without forced HTTPS gives "issued" in the result, yet the run
    // still fails.
    const nlohmann::json now = entry(host);
    const bool has = flag(now, "HasCertificate");
    const bool forced = flag(now, "ForceSSL");
    run.result.certificate = has ? "issued" : "none";
    run.log.info(std::string("Certificate: ") + (has ? "issued" : "none") +
                 (forced ? ", HTTPS forced" : ", HTTPS not forced"));
    if (!has || !forced)
      throw run.fail("certificate",
                     has ? "The certificate is issued but HTTPS is not forced"
                         : "Bunny.net lists no certificate for " + shown_name(run.result));
  }

  // A name that isn't listed returns normally, so removing twice ends in success both times.
  void remove() {
    if (entry(run.result.hostname).is_null()) {
      run.log.info(shown_name(run.result) + " is not a host name of the pull zone");
      return;
    }
    const http::Response answer = send("POST", zone_path("removeHostname"),
                                       nlohmann::json{{"Hostname", run.result.hostname}}.dump());
    if (answer.status != 200 && answer.status != 204)
      throw run.fail("remove", "Bunny.net did not remove " + shown_name(run.result) + ": " +
                                   reason_of(answer) + " (HTTP " + std::to_string(answer.status) +
                                   ")");
    // Read again because the check below would otherwise find the name in the old copy and report
    // a failure.
    reload();
    if (!entry(run.result.hostname).is_null())
      throw run.fail("remove",
                     "Bunny.net answered but the pull zone still lists " + shown_name(run.result));
    run.log.success("Removed " + shown_name(run.result) + " from the pull zone");
  }
};

// A CNAME is advised in both cases. The apex gets a note, since a plain CNAME isn't allowed there
// and the DNS host has to answer with the target's addresses instead.
std::vector<DnsRecord> bunny_records(Run& run, const ServiceTarget& target, bool apex) {
  const std::string& host = run.result.hostname;
  return {
      {host, "CNAME", target.host,
       apex ? "at the apex this needs CNAME flattening (ALIAS or ANAME) from your DNS host" : ""}};
}

// After a removal: the records that still point the name at the service.
void removal_advice(Run& run, const ServiceTarget& target) {
  // A single lookup without polling, made after the name was detached. A record that still leads
  // to the service no longer has a purpose, so it is offered for deletion.
  const DnsView view = look_up(run, target);
  run.result.dns = view.state;
  run.result.dns_detail = view.detail;
  run.result.records = view.present;
  if (view.present.empty()) {
    run.log.info(shown_name(run.result) + " " + view.detail + "; no DNS record to delete");
  } else {
    log_records(run, "You may now delete this DNS record:", view.present);
  }
  // Success depends on the detaching alone, which is done by now; what DNS says only changes the
  // advice.
  run.result.success = true;
  run.result.message = "Detached " + shown_name(run.result);
}

// Called only when certificate() has returned without throwing, which is what allows the claim
// that the name is served over HTTPS.
void served(Run& run) {
  run.result.url = "https://" + run.result.hostname;
  run.result.success = true;
  run.result.message = run.result.url + " is served over HTTPS";
  run.log.success("Live at " + run.result.url);
}

void run_netlify(Run& run) {
  if (run.request.site_id.empty()) throw run.fail("site", "No Netlify site given");
  // Set before the first request, so that the token is already known to the log when service
  // messages are written to it.
  run.log.set_secrets({run.request.token});
  Netlify api{run};
  const nlohmann::json site = api.site();
  const ServiceTarget target = api.target(site);
  run.result.site_name = target.host;
  if (run.request.remove) {
    // run.step is moved on before each part of the work, because a timeout or other exception has
    // no step of its own and is reported under the one named here.
    run.step = "remove";
    api.remove(site);
    removal_advice(run, target);
    return;
  }
  run.step = "attach";
  api.attach(site);
  run.step = "dns";
  run.result.records = netlify_records(run, target, is_apex(run));
  // The certificate is requested only once DNS points at the service. Until then the run ends with
  // the records to create, and a later run picks up at this check.
  if (!check_dns(run, target)) return dns_not_ready(run);
  run.step = "certificate";
  api.certificate();
  served(run);
}

void run_bunny(Run& run) {
  Bunny api{run, {}, {}, {}};
  try {
    // The request's token holds the whole set of credentials here and not a single key, so it is
    // read first; an unreadable one ends the run before any request is sent.
    api.credentials = bunny::read_credentials(nlohmann::json(run.request.token));
  } catch (const std::exception& e) {
    throw run.fail("site", std::string("Unusable Bunny.net credentials: ") + e.what());
  }
  // Two separate keys have to be hidden: the storage zone's and the account's.
  run.log.set_secrets({api.credentials.api_key, api.credentials.account_api_key});
  api.find_pull_zone();
  const ServiceTarget target = api.target();
  run.result.site_name = target.host;
  if (run.request.remove) {
    run.step = "remove";
    api.remove();
    removal_advice(run, target);
    return;
  }
  run.step = "attach";
  api.attach();
  run.step = "dns";
  run.result.records = bunny_records(run, target, is_apex(run));
  if (!check_dns(run, target)) return dns_not_ready(run);
  run.step = "certificate";
  api.certificate();
  served(run);
}

}  // namespace

std::string DnsRecord::line() const {
  const bool names_a_host = type != "A" && type != "AAAA";
  return name + ". 3600 IN " + type + " " + value + (names_a_host ? "." : "");
}

// Each key is written on every outcome, with empty text or false for steps that were not reached,
// so a reader need not test whether a key exists.
nlohmann::ordered_json DomainResult::to_json() const {
  nlohmann::ordered_json records_json = nlohmann::ordered_json::array();
  for (const auto& r : records)
    records_json.push_back({{"name", r.name},
                            {"type", r.type},
                            {"value", r.value},
                            {"line", r.line()},
                            {"note", r.note}});
  return {{"success", success},           {"message", message},
          {"hostname", hostname},         {"unicode_hostname", unicode_hostname},
          {"name_refused", name_refused}, {"site_name", site_name},
          {"attached", attached},         {"dns", dns},
          {"dns_detail", dns_detail},     {"records", records_json},
          {"certificate", certificate},   {"url", url},
          {"failed_step", failed_step},   {"log", log}};
}

// The entry point: checks the name, picks the provider and turns whatever goes wrong inside the
// try block into a filled-in result.
DomainResult set_up_custom_domain(const PublisherSettings& settings,
                                  const DomainSettings& domain_settings,
                                  const DomainRequest& request) {
  Run run(settings, domain_settings, request);
  run.log_options.on_log = request.on_log;
  run.deadline = Clock::now() + request.wait;
  const DomainNameCheck name = check_domain_name(request.hostname);
  // A refused name ends the run before the resolver is set up or a service is contacted.
  // name_refused lets the caller tell this from a failure further on.
  if (!name.name) {
    run.result.name_refused = true;
    run.fail("name", "Not a usable host name: " + name.error);
    run.result.log = run.log.joined();
    // A member of a local object is not moved on return by itself, so without std::move the result
    // would be copied.
    return std::move(run.result);
  }
  run.result.hostname = name.name->ascii;
  run.result.unicode_hostname = name.name->unicode;
  if (name.name->unicode != name.name->ascii)
    run.log.info("Host name: " + name.name->unicode + ", in DNS " + name.name->ascii);
  const std::string provider = ascii_lower(request.provider);
  try {
    // Set up inside the try block because the constructor throws on an unusable resolver address.
    // That failure is reported under "site", the step a run begins with.
    run.resolver.emplace(domain_settings);
    if (provider == "netlify") {
      run_netlify(run);
    } else if (provider == "bunnynet") {
      run_bunny(run);
    } else {
      run.fail("site", "Unknown provider: " + request.provider);
    }
  } catch (const Stop&) {
    // The step wrote its lines and the outcome.
  } catch (const http::TimeoutError& e) {
    // Exceptions reach this point from whichever call was under way, so run.step tells which part
    // failed. Their text may quote a request and is passed through hidden() first. Stop has its
    // own handler above because it does not derive from std::exception.
    run.fail(run.step, std::string("No answer in time: ") + run.log.hidden(e.what()));
  } catch (const http::ConnectionError& e) {
    run.fail(run.step, std::string("Could not reach the service: ") + run.log.hidden(e.what()));
  } catch (const std::exception& e) {
    run.fail(run.step, run.log.hidden(e.what()));
  }
  // Messages can quote a service's answer, which might repeat a key, so the final message and the
  // joined log both go through hidden() on every path that leaves the try block.
  run.result.message = run.log.hidden(run.result.message);
  run.result.log = run.log.hidden(run.log.joined());
  return std::move(run.result);
}

}  // namespace korimbel
