// `korimbel-site publish` behind a proxy, against a Netlify fake that speaks HTTPS: the proxy
// variables are honoured as curl reads them, --proxy overrides them, and a proxy on the way
// sees nothing but the tunnel.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "connect_proxy.h"
#include "fake_server.h"
#include "netlify_routes.h"
#include "program_runner.h"
#include "temp_dir.h"

namespace {

using namespace korimbel::testing;

constexpr const char* kToken = "proxy-secret-token";

class PublishThroughProxy : public ::testing::Test {
 protected:
  void SetUp() override {
    site.write("index.html", "<p>behind a proxy</p>");
    add_fresh_site_routes(netlify);
    netlify.start();
  }

  // The command with the proxy variables of the test's own environment removed and `variables`
  // set instead.
  std::vector<std::string> command(const std::vector<std::string>& variables,
                                   const std::vector<std::string>& extra) const {
    std::vector<std::string> argv{"env"};
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                             "no_proxy", "NO_PROXY", "NETLIFY_AUTH_TOKEN"}) {
      argv.insert(argv.end(), {"-u", name});
    }
    argv.insert(argv.end(), variables.begin(), variables.end());
    argv.insert(argv.end(), {KORIMBEL_SITE_BINARY, "publish", "netlify", site.path().string(),
                             "--netlify-api", netlify.base_url(), "--ca-file", tls.certificate,
                             "--json", "--full", "--force-new"});
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
  }

  TempDir site;
  TempDir keys;
  TlsFiles tls = make_self_signed_certificate(keys.path());
  FakeServer netlify{tls};
  ConnectProxy proxy;
};

TEST_F(PublishThroughProxy, ProxyVariablesAreHonouredUnlessAProxyIsNamed) {
  const std::string via = proxy.url();
  const std::string nowhere = "http://127.0.0.1:" + std::to_string(closed_port());
  struct Case {
    std::vector<std::string> variables;
    std::vector<std::string> extra;
    bool through_proxy;
  };
  const Case cases[] = {
      {{}, {}, false},
      {{"https_proxy=" + via}, {}, true},
      {{"HTTPS_PROXY=" + via}, {}, true},
      {{"all_proxy=" + via}, {}, true},
      {{"https_proxy=" + via, "no_proxy=127.0.0.1"}, {}, false},
      {{"https_proxy=" + via}, {"--proxy", "none"}, false},
      {{"https_proxy=" + nowhere, "no_proxy=127.0.0.1"}, {"--proxy", via}, true},
  };
  const std::string tunnel = "CONNECT 127.0.0.1:" + std::to_string(netlify.port()) + " HTTP/1.1";
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.variables) + ::testing::PrintToString(c.extra));
    netlify.clear_requests();
    const std::size_t tunnels_before = proxy.request_lines().size();
    const auto run = run_process(command(c.variables, c.extra), kToken);
    ASSERT_EQ(run.exit_status, 0) << run.err << run.out;
    EXPECT_EQ(nlohmann::json::parse(run.out)["url"], "https://fresh.netlify.app");
    ASSERT_EQ(netlify.request_count(), 2u);
    EXPECT_EQ(netlify.requests()[0].header("Authorization"), std::string("Bearer ") + kToken);
    const auto lines = proxy.request_lines();
    const std::vector<std::string> tunnels(lines.begin() + tunnels_before, lines.end());
    if (c.through_proxy) {
      ASSERT_FALSE(tunnels.empty());
      for (const auto& line : tunnels) EXPECT_EQ(line, tunnel);
    } else {
      EXPECT_TRUE(tunnels.empty()) << ::testing::PrintToString(tunnels);
    }
  }
  // The proxy carried the token to the service, yet never saw it, nor any request of it.
  const std::string seen = proxy.received();
  EXPECT_NE(seen.find(tunnel), std::string::npos);
  for (const std::string& secret :
       {std::string(kToken), std::string("Authorization"), std::string("/api/v1/sites")}) {
    EXPECT_EQ(seen.find(secret), std::string::npos) << secret;
  }
}

TEST_F(PublishThroughProxy, CertificateChecksStayOnThroughTheTunnel) {
  // Without --ca-file the self-signed service is not trusted, proxy or not.
  auto argv = command({"https_proxy=" + proxy.url()}, {});
  argv.erase(std::find(argv.begin(), argv.end(), "--ca-file"),
             std::find(argv.begin(), argv.end(), "--json"));
  const auto run = run_process(argv, kToken);
  EXPECT_EQ(run.exit_status, 1) << run.err << run.out;
  EXPECT_EQ(netlify.request_count(), 0u);
  EXPECT_FALSE(proxy.request_lines().empty());
  EXPECT_EQ(proxy.received().find(kToken), std::string::npos);
}

}  // namespace
