// The host-name check, and our DNS lookups through libresolv against a fake DNS server.
#include <gtest/gtest.h>

#include "domain/dns_lookup.h"
#include "fake_dns.h"
#include "site_publisher/custom_domain.h"

namespace {

using korimbel::check_domain_name;
using korimbel::domain::Resolution;
using korimbel::domain::Resolver;
using korimbel::testing::FakeDns;

TEST(DomainName, AcceptsHostNamesAndGivesBothForms) {
  struct Row {
    const char* input;
    const char* ascii;
    const char* unicode;
  };
  // The second row loses its spaces, capitals and closing dot. The third and fourth show that the
  // Unicode and the xn-- spelling of one label lead to the same pair of forms.
  const Row rows[] = {
      {"photos.example.com", "photos.example.com", "photos.example.com"},
      {"  Photos.Example.COM.  ", "photos.example.com", "photos.example.com"},
      {"fotos.bücher.example", "fotos.xn--bcher-kva.example", "fotos.bücher.example"},
      {"xn--bcher-kva.example", "xn--bcher-kva.example", "bücher.example"},
      {"Straße.example", "xn--strae-oqa.example", "straße.example"},  // not mapped to "ss"
      {"a-1.b2.example", "a-1.b2.example", "a-1.b2.example"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.input);
    const auto checked = check_domain_name(row.input);
    ASSERT_TRUE(checked.name) << checked.error;
    EXPECT_EQ(checked.name->ascii, row.ascii);
    EXPECT_EQ(checked.name->unicode, row.unicode);
  }
}

TEST(DomainName, RefusesWhatIsNotAHostNameSayingWhy) {
  // One character over the limit of 63.
  const std::string long_label(64, 'a');
  std::string long_name;
  // Four labels of 62 characters and a dot make 252, and "com" brings it to 255. No single label
  // is too long, so the total length is what has to be refused.
  for (int i = 0; i < 4; ++i) long_name += std::string(62, 'b') + ".";
  long_name += "com";  // 255 characters
  struct Row {
    std::string input;
    std::string why;  // part of the message
  };
  // A general refusal is not enough, as the message must name the right reason: "2001:db8::1" has
  // colons yet must be called an IP address, not a host with a port.
  const Row rows[] = {
      {"", "empty"},
      {"https://photos.example.com", "scheme"},
      {"photos.example.com/gallery", "path"},
      {"photos.example.com:8443", "port"},
      {"203.0.113.7", "IP address"},
      {"[2001:db8::1]", "IP address"},
      {"2001:db8::1", "IP address"},
      {"*.example.com", "wildcard"},
      {"user@example.com", "@"},
      {"photos example.com", "spaces"},
      {"localhost", "full host name"},
      {"-photos.example.com", "hyphen"},
      {"photos-.example.com", "hyphen"},
      {"photos..example.com", "empty label"},
      {long_label + ".example.com", "longer than 63"},
      {long_name, "longer than 253"},
      {"under_score.example.com", "letters, digits and hyphens"},
      {"photos.example.123", "all digits"},
      {"xn--zz.example", "international"},
      {"\u2603.example", "converted"},  // a symbol IDNA does not allow
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.input);
    const auto checked = check_domain_name(row.input);
    EXPECT_FALSE(checked.name);
    EXPECT_NE(checked.error.find(row.why), std::string::npos) << checked.error;
  }
}

class Dns : public ::testing::Test {
 protected:
  // Points lookups at the fake server and allows one try of one second, so a lookup that gets no
  // answer ends soon instead of holding up the tests.
  korimbel::DomainSettings settings() const {
    korimbel::DomainSettings s;
    s.resolver = dns.address();
    s.dns_timeout = std::chrono::milliseconds(1000);
    s.dns_attempts = 1;
    return s;
  }
  FakeDns dns;
};

TEST_F(Dns, FollowsCnamesToTheAddressesAtTheEnd) {
  dns.set("photos.example.com", {{"CNAME", "www.example.net"}});
  dns.set("www.example.net", {{"CNAME", "edge.cdn.test"}});
  dns.set("edge.cdn.test", {{"A", "198.51.100.4"}, {"AAAA", "2001:db8::4"}});
  Resolver resolver(settings());
  const Resolution r = resolver.resolve("Photos.Example.com");
  EXPECT_EQ(r.state, Resolution::State::found) << r.error;
  EXPECT_EQ(r.cnames, (std::vector<std::string>{"www.example.net", "edge.cdn.test"}));
  EXPECT_EQ(r.addresses, (std::vector<std::string>{"198.51.100.4", "2001:db8::4"}));
}

TEST_F(Dns, TellsAMissingNameFromAFailedServer) {
  Resolver resolver(settings());
  // Nothing was set for this name, so the server is working and says the name is not there.
  EXPECT_EQ(resolver.resolve("nothing.example.com").state, Resolution::State::missing);
  // A name whose CNAME leads nowhere still exists, and shows where it points.
  dns.set("dangling.example.com", {{"CNAME", "gone.example.net"}});
  const Resolution dangling = resolver.resolve("dangling.example.com");
  EXPECT_EQ(dangling.state, Resolution::State::found);
  EXPECT_EQ(dangling.cnames, std::vector<std::string>{"gone.example.net"});
  EXPECT_TRUE(dangling.addresses.empty());

  // A failing server tells nothing about the name, so the answer must be `failed` with an error
  // and not `missing`.
  dns.fail_all(true);
  const Resolution failed = resolver.resolve("photos.example.com");
  EXPECT_EQ(failed.state, Resolution::State::failed);
  EXPECT_FALSE(failed.error.empty());
}

// Both names have the same address, so the SOA record is what sets the apex apart from a host
// inside the zone.
TEST_F(Dns, AnApexHasItsOwnSoa) {
  dns.set("example.com", {{"SOA", "ns1.example.com"}, {"A", "203.0.113.7"}});
  dns.set("photos.example.com", {{"A", "203.0.113.7"}});
  Resolver resolver(settings());
  EXPECT_EQ(resolver.is_zone_apex("example.com"), true);
  EXPECT_EQ(resolver.is_zone_apex("photos.example.com"), false);
}

TEST(ResolverAddress, TakesAnIpv4AddressWithAnOptionalPort) {
  std::string error;
  const auto plain = korimbel::domain::parse_resolver_address("192.0.2.53", error);
  ASSERT_TRUE(plain);
  // Without a port the DNS port 53 is filled in.
  EXPECT_EQ(plain->port, 53);
  const auto with_port = korimbel::domain::parse_resolver_address("127.0.0.1:5353", error);
  ASSERT_TRUE(with_port);
  EXPECT_EQ(with_port->port, 5353);
  // The port may not be empty, above 65535 or other than digits, and neither a host name nor an
  // IPv6 address is taken.
  for (const char* bad :
       {"dns.example.com", "127.0.0.1:", "127.0.0.1:70000", "127.0.0.1:x", "::1"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(korimbel::domain::parse_resolver_address(bad, error));
  }
}

}  // namespace
