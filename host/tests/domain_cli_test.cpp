// `korimbel-site domain` run as a child process against the fake services and a fake DNS
// server: from "published" to "served at the user's own name over HTTPS", one command per step.
#include <gtest/gtest.h>

#include <signal.h>

#include <nlohmann/json.hpp>

#include "fake_bunny.h"
#include "fake_dns.h"
#include "fake_netlify.h"
#include "program_runner.h"
#include "temp_dir.h"

namespace {

using korimbel::testing::FakeBunny;
using korimbel::testing::FakeDns;
using korimbel::testing::FakeNetlify;
using korimbel::testing::ProcessResult;
using korimbel::testing::run_process;
using korimbel::testing::RunningChild;
using korimbel::testing::TempDir;

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// GoogleTest builds a new fixture for each test, so every test starts with a folder that was never
// published and with fakes that hold nothing from the test before. The missing-site check further
// down depends on that.
class DomainCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    site.write("index.html", "<p>hello</p>");
    netlify.only_site = "site-1";
  }

  // The fixed arguments come first and `extra` after them, so the host name lands behind
  // `--netlify-api` and its value. "tok" is the token, handed over on standard input.
  ProcessResult netlify_run(const std::string& command, std::vector<std::string> extra) const {
    std::vector<std::string> argv{KORIMBEL_SITE_BINARY, command,         "netlify",
                                  site.path().string(), "--netlify-api", netlify.base_url()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return run_process(argv, "tok");
  }
  // `extra` is taken by value because the host and the DNS options are put in front of it.
  // domain("a.example.com", {"--remove"}) thus appends a.example.com, --resolver, the fake's
  // address, --interval, 0.02 and --remove. The short interval keeps the waiting tests quick.
  ProcessResult domain(const std::string& host, std::vector<std::string> extra = {}) const {
    extra.insert(extra.begin(), {host, "--resolver", dns.address(), "--interval", "0.02"});
    return netlify_run("domain", extra);
  }

  FakeNetlify netlify;
  FakeDns dns;
  TempDir site;
};

TEST_F(DomainCommand, FromPublishedToServedAtTheOwnNameStepByStep) {
  // Every later step builds on this publish, hence the ASSERT. It is the one call here that names
  // the site; the runs below leave `--site-id` out and so depend on it being remembered.
  ASSERT_EQ(netlify_run("publish", {"--site-id", "site-1"}).exit_status, 0);

  // The folder's site is the one remembered; DNS has nothing yet.
  const auto first = domain("photos.example.com");
  EXPECT_EQ(first.exit_status, 1) << first.out << first.err;
  EXPECT_TRUE(has(first.out, "photos.example.com does not exist yet")) << first.out;
  EXPECT_TRUE(has(first.out,
                  "DNS record to create:\n"
                  "  photos.example.com. 3600 IN CNAME happy-cat.netlify.app.\n"))
      << first.out;
  // The name is attached to the site although the run ended with 1. Exit status 1 here means that
  // DNS is still missing, not that nothing was done.
  EXPECT_EQ(netlify.custom_domain(), "photos.example.com");

  // Between the two runs only the DNS answer changes; the same command then goes from 1 to 0.
  dns.set("photos.example.com", {{"CNAME", "happy-cat.netlify.app"}});
  const auto second = domain("photos.example.com");
  EXPECT_EQ(second.exit_status, 0) << second.out << second.err;
  EXPECT_TRUE(has(second.out, "[INFO] photos.example.com points here")) << second.out;
  EXPECT_TRUE(has(second.out, "Certificate: issued"));
  EXPECT_TRUE(has(second.out, "\nLive at https://photos.example.com\n")) << second.out;

  // The name stays with the site: deploys and every later publish show it.
  const auto list = netlify_run("deploys", {});
  EXPECT_EQ(list.exit_status, 0) << list.err;
  EXPECT_TRUE(has(list.out, "Live at https://photos.example.com\n")) << list.out;
  const auto again = netlify_run("publish", {});
  EXPECT_EQ(again.exit_status, 0) << again.out << again.err;
  EXPECT_TRUE(has(again.out, "Live at https://photos.example.com\n")) << again.out;

  const auto removed = domain("photos.example.com", {"--remove"});
  EXPECT_EQ(removed.exit_status, 0) << removed.out << removed.err;
  // The record must have the same text as the one the first run asked for, so that the user can
  // find it again at the DNS provider.
  EXPECT_TRUE(has(removed.out,
                  "You may now delete this DNS record:\n"
                  "  photos.example.com. 3600 IN CNAME happy-cat.netlify.app."))
      << removed.out;
  // Removal is checked twice: at the service, and in the output of a new publish, which must no
  // longer show the name.
  EXPECT_EQ(netlify.custom_domain(), "");
  EXPECT_FALSE(has(netlify_run("publish", {}).out, "Live at https://photos.example.com"));
}

TEST_F(DomainCommand, BadNamesAreRefusedBeforeTheTokenOrAnyRequest) {
  struct Row {
    // `name` is the argument given, `why` a fragment of the message expected on standard error.
    std::string name;
    std::string why;
  };
  const Row rows[] = {
      {"https://photos.example.com", "leave out the scheme"},
      {"photos.example.com/a", "leave out the path"},
      {"photos.example.com:8080", "without a port"},
      {"192.0.2.1", "an IP address is not a host name"},
      {"*.example.com", "wildcard"},
      {"bad_name.example.com", "letters, digits and hyphens"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // No token on standard input: a prompt would end in "the token is empty" instead.
    const auto run =
        run_process({KORIMBEL_SITE_BINARY, "domain", "netlify", site.path().string(), row.name,
                     "--site-id", "site-1", "--netlify-api", netlify.base_url()});
    // 2 stands for arguments that cannot be used, while 1 in the other tests means that the
    // command ran and did not reach its goal.
    EXPECT_EQ(run.exit_status, 2);
    EXPECT_TRUE(has(run.err, row.why)) << run.err;
  }
  // Goes through netlify_run because domain() would add a `--resolver` of its own next to the bad
  // one.
  const auto resolver = netlify_run(
      "domain", {"photos.example.com", "--site-id", "site-1", "--resolver", "dns.example:53"});
  EXPECT_EQ(resolver.exit_status, 2);
  EXPECT_TRUE(has(resolver.err, "IPv4 address")) << resolver.err;
  const auto no_site = domain("photos.example.com");  // never published, no --site-id
  EXPECT_EQ(no_site.exit_status, 2);
  EXPECT_TRUE(has(no_site.err, "give --site-id")) << no_site.err;
  // Covers all the runs above, including the last two, which did have a token. It has to stay the
  // last check of the test.
  EXPECT_TRUE(netlify.calls().empty());
}

TEST_F(DomainCommand, WaitSucceedsWhenTheRecordAppearsAndTimesOutOtherwise) {
  dns.set_after("photos.example.com", 4, {{"CNAME", "happy-cat.netlify.app"}});
  // `--wait 20` is an upper bound: the run ends once the record is seen. The "Checking DNS again"
  // line proves that it really waited and did not succeed at the first look.
  const auto appeared = domain("photos.example.com", {"--site-id", "site-1", "--wait", "20"});
  EXPECT_EQ(appeared.exit_status, 0) << appeared.out << appeared.err;
  EXPECT_TRUE(has(appeared.out, "Checking DNS again every")) << appeared.out;

  // This name exists but leads to another host, so waiting cannot help and the run ends when
  // `--wait` is used up.
  dns.set("late.example.com", {{"A", "203.0.113.7"}});
  const auto late = domain("late.example.com", {"--site-id", "site-1", "--wait", "1", "--json"});
  EXPECT_EQ(late.exit_status, 1) << late.err;
  // The whole of standard output is parsed, so with `--json` it may hold nothing but the one
  // document; a progress line in it would make parse() throw.
  const auto result = nlohmann::json::parse(late.out);
  EXPECT_EQ(result["dns"], "elsewhere");
  EXPECT_EQ(result["dns_detail"], "points at 203.0.113.7, another host");
  EXPECT_EQ(result["failed_step"], "dns");
  EXPECT_EQ(result["records"][0]["line"], "late.example.com. 3600 IN CNAME happy-cat.netlify.app.");
}

TEST_F(DomainCommand, CtrlCEndsTheWaitAtOnce) {
  // The token file lies in a folder of its own, outside the site folder.
  TempDir secrets;
  secrets.write("token", "tok");
  // A RunningChild, because the signal must arrive while the command is still running. With
  // `--wait 600` an early end can only come from the signal.
  RunningChild child({KORIMBEL_SITE_BINARY, "domain", "netlify", site.path().string(),
                      "photos.example.com", "--site-id", "site-1", "--netlify-api",
                      netlify.base_url(), "--resolver", dns.address(), "--wait", "600",
                      "--interval", "0.05", "--token-file", (secrets.path() / "token").string()});
  std::string line;
  // Reads on until the wait is announced, since a signal sent earlier would hit the start-up
  // instead. An empty line ends the loop as well, and the ASSERT below reports that case.
  do line = child.read_line();
  while (!line.empty() && !has(line, "Checking DNS again every"));
  ASSERT_FALSE(line.empty()) << "the wait never began";
  child.signal(SIGINT);
  // 130 is 128 plus 2, the number of SIGINT, as shells report a program ended by Ctrl-C.
  EXPECT_EQ(child.wait_exit(), 130);
}

TEST(DomainCommandBunny, ANameAnotherAccountHoldsFailsWithTheServicesReason) {
  FakeBunny bunny;
  FakeDns dns;
  TempDir site;
  bunny.set_pull_zones(R"([{"Id": 700, "Name": "my-zone", "StorageZoneId": 4242,
                            "Hostnames": [{"Value": "my-zone.cdn.test"}]}])"_json);
  bunny.add_taken_hostname("photos.example.com");
  const auto run = run_process({KORIMBEL_SITE_BINARY, "domain", "bunnynet", site.path().string(),
                                "photos.example.com", "--resolver", dns.address(), "--account-api",
                                bunny.account().base_url(), "--cdn-suffix", FakeBunny::kCdnSuffix},
                               FakeBunny::credentials());
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_TRUE(has(run.out,
                  "Not done: Bunny.net refused photos.example.com: The hostname is "
                  "already registered."))
      << run.out << run.err;
  // Both streams are searched, as an error message is a likely place for the account key to slip
  // out.
  EXPECT_FALSE(has(run.out + run.err, FakeBunny::kAccountKey));
}

}  // namespace
