// The fake Netlify's custom domains: the site's custom_domain and domain_aliases, and the
// certificate provisioned for them.
#include <algorithm>

#include "fake_netlify.h"

namespace korimbel::testing {
namespace {

void json_reply(httplib::Response& res, int status, const nlohmann::json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

}  // namespace

// Sets the domains directly, without the taken_domains check that PATCH makes, and leaves the
// certificate as it was.
void FakeNetlify::set_custom_domain(const std::string& domain, std::vector<std::string> aliases) {
  std::lock_guard lock(mutex_);
  custom_domain_ = domain;
  domain_aliases_ = std::move(aliases);
}

std::string FakeNetlify::custom_domain() const {
  std::lock_guard lock(mutex_);
  return custom_domain_;
}

std::vector<std::string> FakeNetlify::domain_aliases() const {
  std::lock_guard lock(mutex_);
  return domain_aliases_;
}

std::string FakeNetlify::certificate_state() const {
  std::lock_guard lock(mutex_);
  return certificate_state_;
}

// The caller holds mutex_. With no custom domain the field is null rather than an empty string;
// the aliases are always an array.
void FakeNetlify::add_domain_fields(nlohmann::json& site) const {
  site["custom_domain"] =
      custom_domain_.empty() ? nlohmann::json() : nlohmann::json(custom_domain_);
  site["domain_aliases"] = domain_aliases_;
}

void FakeNetlify::add_domain_routes() {
  server_.Patch(R"(/api/v1/sites/([^/]+))", [this](const httplib::Request& req,
                                                   httplib::Response& res) {
    record(req, req.body.size());
    // Parsing with exceptions off turns bad JSON into a discarded value, which is not an object
    // and so gets the 404 below.
    const auto change = nlohmann::json::parse(req.body, nullptr, false);
    // Only the domain fields are served here; a rename is not part of this fake.
    if (!change.is_object() ||
        (!change.contains("custom_domain") && !change.contains("domain_aliases"))) {
      json_reply(res, 404, {{"message", "Not Found"}});
      return;
    }
    std::lock_guard lock(mutex_);
    // Works on copies that start from the current values: a field missing from the request keeps
    // its value, and a refusal below leaves both members untouched. A custom_domain that is not a
    // string, such as null, clears it.
    std::string domain = custom_domain_;
    std::vector<std::string> aliases = domain_aliases_;
    if (auto it = change.find("custom_domain"); it != change.end())
      domain = it->is_string() ? it->get<std::string>() : "";
    if (auto it = change.find("domain_aliases"); it != change.end())
      aliases = it->get<std::vector<std::string>>();
    // Checks the whole resulting set, not just the names that changed, so a name already set is
    // refused too once it is in taken_domains.
    std::vector<std::string> asked = aliases;
    asked.push_back(domain);
    for (const std::string& name : asked)
      if (taken_domains.count(name)) {
        json_reply(res, 422,
                   {{"code", 422},
                    {"message", name + " is already in use by another site. Please choose another "
                                       "domain or contact the owner."}});
        return;
      }
    custom_domain_ = domain;
    domain_aliases_ = aliases;
    nlohmann::json site = {{"id", std::string(req.matches[1])},
                           {"name", "happy-cat"},
                           {"url", "https://happy-cat.netlify.app"}};
    add_domain_fields(site);
    json_reply(res, 200, site);
  });

  server_.Post(
      R"(/api/v1/sites/([^/]+)/ssl)", [this](const httplib::Request& req, httplib::Response& res) {
        record(req, req.body.size());
        std::lock_guard lock(mutex_);
        // A refusal leaves an earlier certificate's state and names as they were.
        if (!certificate_refusal.empty()) {
          json_reply(res, 422, {{"code", 422}, {"message", certificate_refusal}});
          return;
        }
        // The certificate keeps its own copy of the names, custom domain first, so a later PATCH
        // does not change what it covers until a new request is made.
        certificate_domains_ = domain_aliases_;
        if (!custom_domain_.empty())
          certificate_domains_.insert(certificate_domains_.begin(), custom_domain_);
        certificate_reads_ = 0;
        certificate_state_ = certificate_pending_reads > 0 ? "pending" : "issued";
        json_reply(res, 200, {{"state", certificate_state_}, {"domains", certificate_domains_}});
      });

  server_.Get(
      R"(/api/v1/sites/([^/]+)/ssl)", [this](const httplib::Request& req, httplib::Response& res) {
        record(req, 0);
        std::lock_guard lock(mutex_);
        if (certificate_state_.empty()) {
          json_reply(res, 404, {{"message", "Not Found"}});
          return;
        }
        // The count goes up before the comparison: with certificate_pending_reads 2, the first two
        // reads count 1 and 2 and stay pending, and the third counts 3, which is above 2, and
        // turns to issued.
        if (certificate_state_ == "pending" && ++certificate_reads_ > certificate_pending_reads)
          certificate_state_ = "issued";
        json_reply(res, 200,
                   {{"state", certificate_state_},
                    {"domains", certificate_domains_},
                    {"expires_at", "2027-03-18T12:00:00Z"}});
      });
}

}  // namespace korimbel::testing
