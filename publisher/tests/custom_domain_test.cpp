// The custom-domain runs against the fake Netlify and Bunny.net services and a fake DNS server:
// what is attached, what DNS record is advised, when the certificate is asked for, and the
// outcome that says what is still to do.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fake_bunny.h"
#include "fake_dns.h"
#include "fake_netlify.h"
#include "site_publisher/custom_domain.h"

namespace {

using korimbel::DnsRecord;
using korimbel::DomainRequest;
using korimbel::DomainResult;
using korimbel::testing::FakeBunny;
using korimbel::testing::FakeDns;
using korimbel::testing::FakeNetlify;

// One lookup per check, with a one-second timeout, keeps a test that expects no answer short. The
// 20 ms poll leaves room for about fifty checks in a one-second wait, which the waiting test
// relies on when it expects more than two queries.
korimbel::DomainSettings quick_dns(const FakeDns& dns) {
  korimbel::DomainSettings s;
  s.resolver = dns.address();
  s.dns_timeout = std::chrono::milliseconds(1000);
  s.dns_attempts = 1;
  s.poll_interval = std::chrono::milliseconds(20);
  return s;
}

// Compares records in their rendered form, so order and wording both count. A record's note is not
// part of this comparison; the Bunny.net apex test reads the note directly.
std::vector<std::string> lines_of(const std::vector<DnsRecord>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r.line());
  return out;
}

// Both fakes live as long as one test, so a second run() in the same test is a rerun against the
// same site, with its attached names, certificate state and recorded calls still there.
class NetlifyDomain : public ::testing::Test {
 protected:
  // With the default wait of zero the DNS and the certificate are each looked at without waiting,
  // so a test sets the fakes to the state it wants before calling. A refusal comes back in the
  // result, not as an exception the test must catch.
  DomainResult run(const std::string& host, std::chrono::seconds wait = {}, bool remove = false) {
    korimbel::PublisherSettings settings;
    settings.netlify_api_base_url = netlify.base_url();
    settings.network.proxy = korimbel::NetworkSettings::Proxy::none;
    DomainRequest request;
    request.provider = "netlify";
    request.token = "netlify-token-secret";
    request.site_id = "site-1";
    request.hostname = host;
    request.wait = wait;
    request.remove = remove;
    // The callback appends to a member that is not cleared between runs, so after two runs in one
    // test fed holds the lines of both.
    request.on_log = [this](const std::string& line) { fed.push_back(line); };
    return korimbel::set_up_custom_domain(settings, quick_dns(dns), request);
  }
  // Adds each comparison as 0 or 1, on an exact method and path. The count covers every run since
  // the fixture was built or since the last reset_calls(), so a test about a rerun has to reset
  // first.
  std::size_t calls(const std::string& method, const std::string& path) const {
    std::size_t n = 0;
    for (const auto& c : netlify.calls()) n += c.method == method && c.path == path;
    return n;
  }

  FakeNetlify netlify;
  FakeDns dns;
  std::vector<std::string> fed;
};

// No DNS record is set, so the run stops at the dns step. success is false while attached is true:
// the name stays on the site and a later run can go on from there.
TEST_F(NetlifyDomain, SubdomainWithoutDnsIsAttachedAndTheRecordToCreateIsNamed) {
  const DomainResult r = run("photos.example.com");
  EXPECT_FALSE(r.success);
  EXPECT_TRUE(r.attached);
  EXPECT_EQ(netlify.custom_domain(), "photos.example.com");
  EXPECT_EQ(r.dns, "missing");
  EXPECT_EQ(r.failed_step, "dns");
  // The line is in zone file form: name, time to live in seconds, class, type, target. The closing
  // dots make both names absolute; without them a DNS server would append the zone's own name.
  EXPECT_EQ(lines_of(r.records),
            std::vector<std::string>{"photos.example.com. 3600 IN CNAME happy-cat.netlify.app."});
  EXPECT_NE(r.message.find("photos.example.com does not exist yet"), std::string::npos)
      << r.message;
  EXPECT_NE(r.log.find("  photos.example.com. 3600 IN CNAME happy-cat.netlify.app."),
            std::string::npos)
      << r.log;
  // No certificate is asked for a name that does not point at the site.
  EXPECT_EQ(calls("POST", "/api/v1/sites/site-1/ssl"), 0u);
  EXPECT_EQ(netlify.certificate_state(), "");
  // The live feed saw the same lines, and the token in none of them.
  EXPECT_EQ(r.log.find("netlify-token-secret"), std::string::npos);
  // An assertion and not an expectation, because back() on an empty vector is undefined.
  ASSERT_FALSE(fed.empty());
  // Takes the text after the last newline. For a log of one line rfind gives npos, and npos + 1
  // wraps to 0, so the whole log is compared. It also requires that the log does not end in a
  // newline, or the substring would be empty.
  EXPECT_EQ(fed.back(), r.log.substr(r.log.rfind('\n') + 1));
}

TEST_F(NetlifyDomain, DnsPointingElsewhereIsReportedWithWhatItPointsAt) {
  struct Row {
    std::vector<FakeDns::Record> records;
    std::string detail;
  };
  const Row rows[] = {
      {{{"A", "203.0.113.7"}}, "points at 203.0.113.7, another host"},
      {{{"CNAME", "old-host.example.net"}}, "points at old-host.example.net, another host"},
      // One address of the site's and one of another host's is not yet pointing here.
      {{{"A", "75.2.60.5"}, {"A", "203.0.113.7"}},
       "points at 75.2.60.5, 203.0.113.7, another host"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.detail);
    // Each row has to replace the records of the one before, since the expected detail lists the
    // current row's targets and no others.
    dns.set("photos.example.com", row.records);
    const DomainResult r = run("photos.example.com");
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.dns, "elsewhere");
    EXPECT_EQ(r.dns_detail, row.detail);
    EXPECT_NE(r.log.find("Change the name's DNS record"), std::string::npos) << r.log;
  }
  // The calls are not reset inside the loop, so this zero covers all three rows.
  EXPECT_EQ(calls("POST", "/api/v1/sites/site-1/ssl"), 0u);
}

TEST_F(NetlifyDomain, DnsRightThenTheCertificateIsRequestedAndRead) {
  dns.set("photos.example.com", {{"CNAME", "happy-cat.netlify.app"}});
  // The first read of the certificate answers pending and uses up the one pending read, so the
  // second run below finds it issued.
  netlify.certificate_pending_reads = 1;
  // Checked once: the certificate is still pending, and the run says so.
  const DomainResult pending = run("photos.example.com");
  EXPECT_FALSE(pending.success);
  EXPECT_EQ(pending.dns, "points_here");
  EXPECT_EQ(pending.failed_step, "certificate");
  EXPECT_EQ(pending.certificate, "pending");
  // The address is withheld until HTTPS works, although the name is attached and its DNS is right.
  EXPECT_TRUE(pending.url.empty());

  // Run again: attached and requested already; the certificate is issued by now.
  netlify.reset_calls();
  const DomainResult issued = run("photos.example.com");
  EXPECT_TRUE(issued.success) << issued.log;
  EXPECT_EQ(issued.certificate, "issued");
  EXPECT_EQ(issued.url, "https://photos.example.com");
  EXPECT_EQ(issued.message, "https://photos.example.com is served over HTTPS");
  EXPECT_EQ(calls("PATCH", "/api/v1/sites/site-1"), 0u);  // rerun: nothing attached twice
  EXPECT_EQ(calls("POST", "/api/v1/sites/site-1/ssl"), 0u);
}

TEST_F(NetlifyDomain, ApexGetsTheLoadBalancerAdviceAndPointsHereThroughIt) {
  // An SOA record sits at the top of a zone, and DNS allows no CNAME beside it. That is why the
  // advice is an A record or an ALIAS here, and not the CNAME a subdomain gets.
  dns.set("example.com", {{"SOA", "ns1.dns-host.test"}});
  const DomainResult advised = run("example.com");
  EXPECT_EQ(
      lines_of(advised.records),
      (std::vector<std::string>{"example.com. 3600 IN A 75.2.60.5",
                                "example.com. 3600 IN ALIAS apex-loadbalancer.netlify.com."}));
  // The name exists but has no address or alias, so the result is still missing; the detail
  // differs from the "does not exist yet" wording for a name with no records at all.
  EXPECT_EQ(advised.dns, "missing");
  EXPECT_EQ(advised.dns_detail, "has no record that points anywhere yet");
  EXPECT_NE(advised.log.find("Create one of these DNS records"), std::string::npos);

  // One of the two advised records is enough: the A record alone passes, with no ALIAS.
  dns.set("example.com", {{"SOA", "ns1.dns-host.test"}, {"A", "75.2.60.5"}});
  const DomainResult done = run("example.com");
  EXPECT_TRUE(done.success) << done.log;
  EXPECT_EQ(done.dns, "points_here");

  // A flattened record gives the apex the site's own addresses.
  dns.set("apex-loadbalancer.netlify.com", {{"A", "198.51.100.10"}});
  dns.set("example.com", {{"SOA", "ns1.dns-host.test"}, {"A", "198.51.100.10"}});
  EXPECT_EQ(run("example.com").dns, "points_here");
}

// Only the label with a non-ASCII letter changes: bücher becomes xn--bcher-kva, while fotos and
// example stay as they are. The DNS fake is set under the encoded name, so a lookup of the typed
// form would find nothing.
TEST_F(NetlifyDomain, InternationalNameIsSentInItsDnsFormAndShownInBoth) {
  dns.set("fotos.xn--bcher-kva.example", {{"CNAME", "happy-cat.netlify.app"}});
  const DomainResult r = run("fotos.bücher.example");
  EXPECT_TRUE(r.success) << r.log;
  EXPECT_EQ(netlify.custom_domain(), "fotos.xn--bcher-kva.example");
  EXPECT_EQ(r.hostname, "fotos.xn--bcher-kva.example");
  EXPECT_EQ(r.unicode_hostname, "fotos.bücher.example");
  EXPECT_NE(r.log.find("fotos.bücher.example (fotos.xn--bcher-kva.example) points here"),
            std::string::npos)
      << r.log;
}

TEST_F(NetlifyDomain, ASecondNameBecomesADomainAliasAfterSayingSo) {
  netlify.set_custom_domain("www.example.com");
  dns.set("photos.example.com", {{"CNAME", "happy-cat.netlify.app"}});
  const DomainResult r = run("photos.example.com");
  EXPECT_TRUE(r.success) << r.log;
  EXPECT_EQ(netlify.custom_domain(), "www.example.com");
  EXPECT_EQ(netlify.domain_aliases(), std::vector<std::string>{"photos.example.com"});
  EXPECT_NE(r.log.find("The site's custom domain is www.example.com already: adding "
                       "photos.example.com as a domain alias"),
            std::string::npos)
      << r.log;
}

TEST_F(NetlifyDomain, ANameAnotherAccountHoldsIsRefusedWithTheServicesReason) {
  netlify.taken_domains = {"photos.example.com"};
  const DomainResult r = run("photos.example.com");
  EXPECT_FALSE(r.success);
  EXPECT_FALSE(r.attached);
  EXPECT_EQ(r.failed_step, "attach");
  EXPECT_NE(r.message.find("already in use by another site"), std::string::npos) << r.message;
  EXPECT_EQ(r.dns, "");  // nothing checked after the refusal
  EXPECT_EQ(dns.queries("photos.example.com"), 0u);
}

// The ten seconds are a limit and not a delay: the run returns once the record appears, after at
// least three queries. The second name keeps its wrong address, so that run uses up its one second
// and ends at the dns step.
TEST_F(NetlifyDomain, WaitEndsWhenTheRecordAppearsOrTheTimeRunsOut) {
  dns.set_after("photos.example.com", 3, {{"CNAME", "happy-cat.netlify.app"}});
  const DomainResult appeared = run("photos.example.com", std::chrono::seconds(10));
  EXPECT_TRUE(appeared.success) << appeared.log;
  EXPECT_GE(dns.queries("photos.example.com"), 3u);

  dns.set("late.example.com", {{"A", "203.0.113.7"}});
  const DomainResult timed_out = run("late.example.com", std::chrono::seconds(1));
  EXPECT_FALSE(timed_out.success);
  EXPECT_EQ(timed_out.failed_step, "dns");
  EXPECT_NE(timed_out.message.find("(waited 1 s)"), std::string::npos) << timed_out.message;
  EXPECT_GT(dns.queries("late.example.com"), 2u);            // kept checking
  EXPECT_EQ(calls("POST", "/api/v1/sites/site-1/ssl"), 1u);  // only for the first name
}

// The DNS is right here, so the run gets as far as the certificate. The service's own reason
// reaches the message, and the name remains attached.
TEST_F(NetlifyDomain, CertificateRefusedIsTheStepThatFailed) {
  netlify.certificate_refusal = "DNS verification failed";
  dns.set("photos.example.com", {{"CNAME", "happy-cat.netlify.app"}});
  const DomainResult r = run("photos.example.com");
  EXPECT_FALSE(r.success);
  EXPECT_TRUE(r.attached);
  EXPECT_EQ(r.failed_step, "certificate");
  EXPECT_NE(r.message.find("DNS verification failed"), std::string::npos) << r.message;
}

// Starts with one primary name and one alias, to show that removing the alias leaves the primary
// alone. The DNS record is named for the user to delete; the run does not touch it.
TEST_F(NetlifyDomain, RemoveDetachesAndNamesTheRecordThatMayGo) {
  netlify.set_custom_domain("www.example.com", {"photos.example.com"});
  dns.set("photos.example.com", {{"CNAME", "happy-cat.netlify.app"}});
  const DomainResult r = run("photos.example.com", {}, true);
  EXPECT_TRUE(r.success) << r.log;
  EXPECT_EQ(netlify.custom_domain(), "www.example.com");
  EXPECT_TRUE(netlify.domain_aliases().empty());
  EXPECT_EQ(lines_of(r.records),
            std::vector<std::string>{"photos.example.com. 3600 IN CNAME happy-cat.netlify.app."});
  EXPECT_NE(r.log.find("You may now delete this DNS record:"), std::string::npos);

  // Removing what is not attached changes nothing and says so.
  netlify.reset_calls();
  // The DNS record is still set for this run, so what makes it a no-op is the site's own list of
  // names. It counts as success, which makes removal repeatable.
  const DomainResult again = run("photos.example.com", {}, true);
  EXPECT_TRUE(again.success);
  EXPECT_EQ(calls("PATCH", "/api/v1/sites/site-1"), 0u);
  EXPECT_NE(again.log.find("is not attached to the site"), std::string::npos);
}

TEST_F(NetlifyDomain, BadNamesAreRefusedBeforeAnyRequest) {
  // In turn: a URL, a name with a port, an IP address, a wildcard and a single label without a
  // dot.
  for (const char* bad : {"https://photos.example.com/", "photos.example.com:443", "203.0.113.7",
                          "*.example.com", "photos"}) {
    SCOPED_TRACE(bad);
    const DomainResult r = run(bad);
    EXPECT_TRUE(r.name_refused);
    EXPECT_EQ(r.failed_step, "name");
    // rfind with position 0 can match at the start and nowhere else, so this is a prefix test.
    EXPECT_EQ(r.message.rfind("Not a usable host name: ", 0), 0u) << r.message;
  }
  EXPECT_TRUE(netlify.calls().empty());
}

class BunnyDomain : public ::testing::Test {
 protected:
  // The zone's system host name, my-zone.cdn.test, is the target the advised CNAME records carry.
  void SetUp() override {
    bunny.set_pull_zones(R"([{"Id": 700, "Name": "my-zone", "StorageZoneId": 4242,
                              "Hostnames": [{"Value": "my-zone.cdn.test", "IsSystemHostname": true,
                                             "HasCertificate": true, "ForceSSL": false}]}])"_json);
  }
  // Leaving site_id empty makes the run find the pull zone itself; the request to
  // /pullzone/700/addHostname shows that it does. No wait is set, unlike in the Netlify fixture.
  DomainResult run(const std::string& host, bool remove = false, std::string site_id = {}) {
    DomainRequest request;
    request.provider = "bunnynet";
    request.token = FakeBunny::credentials();
    request.site_id = std::move(site_id);
    request.hostname = host;
    request.remove = remove;
    return korimbel::set_up_custom_domain(bunny.settings(), quick_dns(dns), request);
  }
  // Returns a copy of the host name's entry in the first pull zone, or a JSON null when it is not
  // there. Indexing that null gives another null, so a missing entry fails an expectation on
  // ForceSSL instead of throwing. At least one zone must exist, because zones[0] is unchecked on a
  // const value.
  nlohmann::json entry(const std::string& host) const {
    const nlohmann::json zones = bunny.pull_zones();
    for (const auto& h : zones[0]["Hostnames"])
      if (h["Value"] == host) return h;
    return nullptr;
  }

  FakeBunny bunny;
  FakeDns dns;
};

TEST_F(BunnyDomain, SubdomainIsAddedThenGetsItsCertificateAndForcedHttps) {
  const DomainResult waiting = run("photos.example.com");
  EXPECT_FALSE(waiting.success);
  EXPECT_TRUE(waiting.attached);
  EXPECT_FALSE(entry("photos.example.com").is_null());
  EXPECT_EQ(lines_of(waiting.records),
            std::vector<std::string>{"photos.example.com. 3600 IN CNAME my-zone.cdn.test."});
  EXPECT_EQ(bunny.account_body("POST", "/pullzone/700/addHostname"),
            R"({"Hostname":"photos.example.com"})");

  dns.set("photos.example.com", {{"CNAME", "my-zone.cdn.test"}});
  const DomainResult done = run("photos.example.com");
  EXPECT_TRUE(done.success) << done.log;
  EXPECT_EQ(done.certificate, "issued");
  EXPECT_EQ(entry("photos.example.com")["HasCertificate"], true);
  EXPECT_EQ(entry("photos.example.com")["ForceSSL"], true);
  // The body is compared as exact text. The JSON library keeps object keys sorted, which puts
  // ForceSSL before Hostname.
  EXPECT_EQ(bunny.account_body("POST", "/pullzone/700/setForceSSL"),
            R"({"ForceSSL":true,"Hostname":"photos.example.com"})");
  // The key is never in the log.
  EXPECT_EQ(done.log.find(FakeBunny::kAccountKey), std::string::npos);

  // Rerun: the pull zone is read, nothing is sent again.
  bunny.account().clear_requests();
  EXPECT_TRUE(run("photos.example.com").success);
  for (const auto& request : bunny.account().requests()) EXPECT_EQ(request.method, "GET");
}

TEST_F(BunnyDomain, ApexAdviceAsksForCnameFlatteningAndAFlattenedRecordCounts) {
  dns.set("example.com", {{"SOA", "ns1.dns-host.test"}});
  const DomainResult advised = run("example.com", false, "700");
  ASSERT_EQ(advised.records.size(), 1u);
  EXPECT_EQ(advised.records[0].line(), "example.com. 3600 IN CNAME my-zone.cdn.test.");
  EXPECT_NE(advised.records[0].note.find("CNAME flattening"), std::string::npos);

  // Flattening hides the CNAME and leaves plain addresses at the apex, so the run has to compare
  // them with what my-zone.cdn.test resolves to, here one IPv4 and one IPv6 address.
  dns.set("my-zone.cdn.test", {{"A", "198.51.100.20"}, {"AAAA", "2001:db8::20"}});
  dns.set("example.com",
          {{"SOA", "ns1.dns-host.test"}, {"A", "198.51.100.20"}, {"AAAA", "2001:db8::20"}});
  const DomainResult done = run("example.com", false, "700");
  EXPECT_TRUE(done.success) << done.log;
}

TEST_F(BunnyDomain, RefusalsEndTheRunAtTheirStep) {
  bunny.add_taken_hostname("taken.example.com");
  const DomainResult taken = run("taken.example.com");
  EXPECT_EQ(taken.failed_step, "attach");
  EXPECT_NE(taken.message.find("The hostname is already registered."), std::string::npos);

  bunny.refuse_free_certificate("DNS does not point to the pull zone");
  dns.set("photos.example.com", {{"CNAME", "my-zone.cdn.test"}});
  const DomainResult no_certificate = run("photos.example.com");
  EXPECT_EQ(no_certificate.failed_step, "certificate");
  EXPECT_NE(no_certificate.message.find("DNS does not point to the pull zone"), std::string::npos);
  EXPECT_EQ(entry("photos.example.com")["ForceSSL"], false);  // not forced without a certificate

  // Built by hand because run() puts the full credentials in. Without the account key the run ends
  // at the site step, before any attach, and the message names the missing field.
  DomainRequest no_key;
  no_key.provider = "bunnynet";
  no_key.token = FakeBunny::credentials(false);
  no_key.hostname = "photos.example.com";
  const DomainResult keyless =
      korimbel::set_up_custom_domain(bunny.settings(), quick_dns(dns), no_key);
  EXPECT_EQ(keyless.failed_step, "site");
  EXPECT_NE(keyless.message.find("accountKey"), std::string::npos);
}

TEST_F(BunnyDomain, RemoveTakesTheHostNameOffThePullZone) {
  // Asserted first, since the null entry expected after the removal would also be found if the
  // name had never been added.
  ASSERT_TRUE(run("photos.example.com").attached);
  dns.set("photos.example.com", {{"CNAME", "my-zone.cdn.test"}});
  const DomainResult r = run("photos.example.com", true);
  EXPECT_TRUE(r.success) << r.log;
  EXPECT_TRUE(entry("photos.example.com").is_null());
  EXPECT_EQ(lines_of(r.records),
            std::vector<std::string>{"photos.example.com. 3600 IN CNAME my-zone.cdn.test."});
}

// Needs no service: a result filled by hand is enough. The target is given without a closing dot
// and the line adds it, and success is false until a run sets it.
TEST(DomainResultJson, CarriesTheRecordsAsLinesToPaste) {
  DomainResult r;
  r.hostname = "photos.example.com";
  r.records = {{"photos.example.com", "CNAME", "x.netlify.app", ""}};
  const auto json = r.to_json();
  EXPECT_EQ(json["records"][0]["line"], "photos.example.com. 3600 IN CNAME x.netlify.app.");
  EXPECT_EQ(json["success"], false);
}

}  // namespace
