// A site at the user's own host name: the name checked before any request, attached to the
// Netlify site or the Bunny.net pull zone, its DNS record checked through the resolver, and its
// certificate requested once DNS points at the service.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "site_publisher/export.h"
#include "site_publisher/publisher_settings.h"

namespace korimbel {

struct DomainSettings {
  // The DNS server asked, "ADDRESS" or "ADDRESS:PORT" (IPv4, port 53 by default); empty: the
  // servers of the system's resolver configuration.
  std::string resolver;
  std::chrono::milliseconds dns_timeout{3'000};  // each attempt of one query
  int dns_attempts = 2;
  // Between two DNS checks while waiting for the record to appear.
  std::chrono::milliseconds poll_interval{15'000};
  // Where Netlify asks an apex name's A record to point: its load balancer.
  std::string netlify_load_balancer = "75.2.60.5";
  // Where Netlify asks an apex name's ALIAS (ANAME, flattened CNAME) record to point.
  std::string netlify_apex_target = "apex-loadbalancer.netlify.com";
};

// A host name in the form DNS carries (IDNA A-labels, lower case) and in the form people read.
struct DomainName {
  std::string ascii;
  std::string unicode;
};

// `input` as a host name: no scheme, path, port, IP address or wildcard; labels of 1 to 63
// letters, digits and hyphens (after IDNA conversion), 253 characters at most, two labels at
// least. The error says what is wrong in words for the user.
struct DomainNameCheck {
  std::optional<DomainName> name;
  std::string error;
};
SITE_PUBLISHER_API DomainNameCheck check_domain_name(std::string_view input);

// Why `text` cannot be the resolver setting ("ADDRESS[:PORT]", IPv4); empty when it can.
SITE_PUBLISHER_API std::string resolver_address_problem(const std::string& text);

// One DNS record, to create or to delete.
struct SITE_PUBLISHER_API DnsRecord {
  std::string name;  // without the closing dot
  std::string type;  // "CNAME", "A", "ALIAS"...
  std::string value;
  std::string note;  // when the record needs a word of explanation, else empty

  // The record as a zone-file line, ready to paste: "photos.example.com. 3600 IN CNAME x.y."
  std::string line() const;
};

struct DomainRequest {
  std::string provider;  // "netlify" or "bunnynet", any letter case
  // Netlify: the API token; Bunny.net: the credentials JSON (its accountKey is needed).
  std::string token;
  // Netlify: the site's id. Bunny.net: the pull zone's id; empty: the pull zone of the
  // credentials' storage zone.
  std::string site_id;
  std::string hostname;  // as the user typed it
  bool remove = false;   // detach the name instead
  // How long to keep checking DNS (and then the certificate) before giving up; 0: check once.
  std::chrono::seconds wait{0};
  // Each log line as it is added; the run's credentials are hidden from it.
  std::function<void(const std::string&)> on_log;
  // Stops a wait at its next check once set.
  const std::atomic<bool>* cancel = nullptr;
};

struct SITE_PUBLISHER_API DomainResult {
  // Attached with a certificate issued (and, for Bunny.net, HTTPS forced); for a removal,
  // detached.
  bool success = false;
  bool name_refused = false;  // the name failed its check: no request was made
  std::string message;        // the outcome in one sentence
  std::string hostname;       // ASCII form
  std::string unicode_hostname;
  std::string site_name;  // the service's own host the name points at, e.g. "x.netlify.app"
  bool attached = false;
  // "points_here", "elsewhere", "missing" or "unknown" (the check failed); empty: not checked.
  std::string dns;
  std::string dns_detail;          // "points here", "does not exist yet", "points at ..."
  std::vector<DnsRecord> records;  // to create (or, after a removal, that may be deleted)
  std::string certificate;         // the certificate's state as the service gives it
  std::string url;                 // https://NAME once it is served over HTTPS
  std::string failed_step;         // "name", "site", "attach", "dns", "certificate", "remove"
  std::string log;

  nlohmann::ordered_json to_json() const;
};

// Runs the whole set-up (or the removal) for one host name; never throws for what the services
// or DNS answer.
SITE_PUBLISHER_API DomainResult set_up_custom_domain(const PublisherSettings& settings,
                                                     const DomainSettings& domain_settings,
                                                     const DomainRequest& request);

}  // namespace korimbel
