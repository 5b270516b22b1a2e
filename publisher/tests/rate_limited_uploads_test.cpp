// Uploads that adapt to a service's rate limit: the Netlify digest deploy and the Bunny.net sync
// deploy against the fakes behind a proxy that enforces a rate, and the same flows without a
// limit, whose log the adaptation leaves as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>

#include "fake_bunny.h"
#include "fake_netlify.h"
#include "log_text.h"
#include "rate_limiting_proxy.h"
#include "site_publisher/site_publisher.h"
#include "temp_dir.h"

namespace korimbel {
namespace {

using std::chrono::milliseconds;
using testing::FakeBunny;
using testing::FakeNetlify;
using testing::lines_of;
using testing::RateLimitingProxy;
using testing::TempDir;

// The slowdown lines of `service` in `log`, each checked for its wording.
std::size_t slowdowns(const std::string& log, const std::string& service) {
  const std::regex wording("\\[WARNING\\] " +
                           std::regex_replace(service, std::regex("\\."), "\\.") +
                           " is limiting the rate of requests: [0-9]+ uploads? at a time"
                           "(, waiting [0-9.]+ s)?");
  std::size_t count = 0;
  for (const auto& line : lines_of(log)) {
    if (line.find(service + " is limiting the rate of requests: ") == std::string::npos) continue;
    EXPECT_TRUE(std::regex_match(line, wording)) << line;
    ++count;
  }
  return count;
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// `count` small files, each of its own content.
std::map<std::string, std::string> write_site(TempDir& site, int count) {
  std::map<std::string, std::string> files;
  for (int i = 0; i < count; ++i) {
    const std::string path = "img/photo-" + std::to_string(i) + ".jpg";
    files[path] = "photo " + std::to_string(i) + std::string(200, 'x');
    site.write(path, files[path]);
  }
  return files;
}

PublisherSettings netlify_settings(const std::string& base_url) {
  PublisherSettings settings;
  settings.netlify_api_base_url = base_url;
  settings.network.proxy = NetworkSettings::Proxy::none;
  settings.netlify_request_timeout = milliseconds(5'000);
  settings.netlify_upload_timeout = milliseconds(20'000);
  settings.netlify_poll_first_delay = milliseconds(1);
  settings.netlify_poll_max_delay = milliseconds(4);
  settings.retry_first_delay = milliseconds(1);
  settings.retry_max_delay = milliseconds(4);
  settings.retry_after_limit = milliseconds(3'000);
  return settings;
}

DeployResult netlify_digest(const TempDir& site, const PublisherSettings& settings,
                            DeployOptions options = {}) {
  options.incremental = true;
  return SitePublisher(site.path().string(), nullptr, settings)
      .deploy("netlify", "tok-123", std::nullopt, false, "site-1", options);
}

DeployResult bunny_sync(const TempDir& site, const PublisherSettings& settings,
                        DeployOptions options = {}) {
  options.incremental = true;
  return create_site_publisher(site.path().string(), nullptr, settings)
      .deploy_bunnynet(FakeBunny::credentials(), options);
}

TEST(RateLimitedUploads, NetlifyDigestDeploySlowsDownToTheRateAndSendsEveryFile) {
  TempDir site;
  const auto files = write_site(site, 40);
  FakeNetlify fake;
  // Netlify's way: the rate headers on every answer, Retry-After on a 429.
  RateLimitingProxy proxy(fake.base_url(), {.per_window = 12, .window = milliseconds(1'000)});
  PublisherSettings settings = netlify_settings(proxy.base_url());
  settings.adaptive_uploads = true;

  const auto began = std::chrono::steady_clock::now();
  const DeployResult result = netlify_digest(site, settings);
  const auto took = std::chrono::steady_clock::now() - began;
  ASSERT_TRUE(result.success) << result.log;
  EXPECT_EQ(result.message, "Successfully deployed to Netlify (UPDATE)");
  EXPECT_EQ(fake.uploaded().size(), files.size());
  for (const auto& [path, content] : files) EXPECT_EQ(fake.uploaded()["/" + path], content);
  // One line each time the pace goes down, not one a request: at most one a window.
  const std::size_t lines = slowdowns(result.log, "Netlify");
  EXPECT_GE(lines, 1u) << result.log;
  EXPECT_LE(lines, static_cast<std::size_t>(took / milliseconds(1'000)) + 2) << result.log;
  EXPECT_EQ(result.log.find("[ERROR]"), std::string::npos) << result.log;
}

TEST(RateLimitedUploads, BunnySyncSlowsDownOn429sAloneAndSendsEveryFile) {
  TempDir site;
  const auto files = write_site(site, 40);
  FakeBunny bunny;
  // Bunny.net's way: nothing but a 429 with Retry-After past the limit.
  RateLimitingProxy proxy(bunny.storage().base_url(), {.per_window = 15,
                                                       .window = milliseconds(1'000),
                                                       .rate_headers = false,
                                                       .retry_after = true});
  PublisherSettings settings = bunny.settings();
  settings.storage_api_base_url = proxy.base_url();
  settings.retry_first_delay = milliseconds(5);
  settings.retry_max_delay = milliseconds(20);
  settings.retry_after_limit = milliseconds(3'000);
  settings.adaptive_uploads = true;

  const DeployResult result = bunny_sync(site, settings);
  ASSERT_TRUE(result.success) << result.log;
  EXPECT_EQ(bunny.files(), files);
  EXPECT_GT(proxy.refused(), 0u);
  const std::size_t lines = slowdowns(result.log, "Bunny.net");
  EXPECT_GE(lines, 1u) << result.log;
  EXPECT_LT(lines, proxy.refused() + 1) << result.log;
  EXPECT_EQ(result.log.find("[ERROR]"), std::string::npos) << result.log;
}

// A limit that answers every upload in flight with 429 at once is one refusal: eight 429s
// together must not stop the run the way a service that refuses everything does.
TEST(RateLimitedUploads, A429ToEveryUploadInFlightIsOneRefusal) {
  TempDir site;
  const auto files = write_site(site, 8);
  FakeBunny bunny;
  bunny.set_upload_gate(8);  // the eight are in flight together before any is answered
  std::mutex mutex;
  std::set<std::string> refused;
  bunny.set_upload_status([&](const std::string& path) {
    std::lock_guard lock(mutex);
    return refused.insert(path).second ? 429 : 0;
  });
  PublisherSettings settings = bunny.settings();
  settings.retry_first_delay = milliseconds(5);
  settings.retry_max_delay = milliseconds(20);
  settings.adaptive_uploads = true;
  settings.retry_rate_limit_stop = 4;  // fewer than the uploads in flight

  const DeployResult result = bunny_sync(site, settings);
  ASSERT_TRUE(result.success) << result.log;
  EXPECT_EQ(bunny.files(), files);
  EXPECT_EQ(slowdowns(result.log, "Bunny.net"), 1u) << result.log;
}

// Without a limit the sync grows past eight uploads at once for small files, up to its cap, and
// keeps large files at eight.
TEST(RateLimitedUploads, BunnySyncGrowsToItsCapForSmallFilesOnly) {
  struct Case {
    std::size_t bytes;
    int files;
    int least;  // uploads in flight at once, at least and at most
    int most;
  };
  for (const Case c : {Case{300, 150, 9, 32}, Case{(1u << 20) + 1000, 24, 1, 8}}) {
    SCOPED_TRACE(c.bytes);
    TempDir site;
    for (int i = 0; i < c.files; ++i)
      site.write("f/" + std::to_string(i) + ".bin", std::string(c.bytes, static_cast<char>(i)));
    FakeBunny bunny;
    bunny.set_upload_hold(milliseconds(30));  // long enough for the uploads to overlap
    PublisherSettings settings = bunny.settings();
    settings.adaptive_uploads = true;
    settings.upload_growth_streak = 1;
    const DeployResult result = bunny_sync(site, settings);
    ASSERT_TRUE(result.success) << result.log;
    EXPECT_EQ(bunny.files().size(), static_cast<std::size_t>(c.files));
    EXPECT_GE(bunny.max_uploads_in_flight(), c.least);
    EXPECT_LE(bunny.max_uploads_in_flight(), c.most);
  }
}

// A host whose user presses Stop once `proxy` refuses a request, or once the run's log says
// that it slows down. Runs with its options must end long before the minute the refusals ask
// every request to wait.
class StoppingHost {
 public:
  explicit StoppingHost(const RateLimitingProxy& proxy)
      : host_([this, &proxy](std::stop_token done) {
          while (proxy.refused() == 0 && !cancel_ && !done.stop_requested())
            std::this_thread::sleep_for(milliseconds(5));
          cancel_ = true;
        }) {}

  DeployOptions options() {
    DeployOptions options;
    options.cancel = &cancel_;
    options.on_log = [this](const std::string& line) {
      if (line.find(" is limiting the rate of requests") != std::string::npos) cancel_ = true;
    };
    return options;
  }

  // Runs `publish` with these options; its result, checked to have come in well short of the
  // minute.
  template <typename Publish>
  DeployResult run(Publish publish) {
    const auto began = std::chrono::steady_clock::now();
    DeployResult result = publish(options());
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(30)) << result.log;
    EXPECT_FALSE(result.success);
    EXPECT_TRUE(result.message.starts_with("Publish cancelled: ")) << result.message;
    return result;
  }

 private:
  std::atomic<bool> cancel_{false};
  std::jthread host_;  // last: stopped before the flag goes away
};

// The host's stop request, made while the service holds the uploads back for a minute, ends
// the run at once: the waiting uploads are not sent and the live site keeps what it had.
TEST(RateLimitedUploads, AStopRequestEndsTheWaitsOfALimitedRun) {
  for (const bool netlify : {true, false}) {
    SCOPED_TRACE(netlify ? "Netlify" : "Bunny.net");
    TempDir site;
    write_site(site, 30);
    FakeNetlify netlify_fake;
    FakeBunny bunny;
    RateLimitingProxy proxy(
        netlify ? netlify_fake.base_url() : bunny.storage().base_url(),
        {.per_window = 10, .window = milliseconds(60'000), .rate_headers = netlify});
    PublisherSettings settings = netlify ? netlify_settings(proxy.base_url()) : bunny.settings();
    settings.storage_api_base_url = proxy.base_url();
    settings.retry_after_limit = milliseconds(60'000);
    settings.adaptive_uploads = true;
    StoppingHost host(proxy);
    host.run([&](const DeployOptions& options) {
      return netlify ? netlify_digest(site, settings, options)
                     : bunny_sync(site, settings, options);
    });
    EXPECT_LT(netlify ? netlify_fake.uploaded().size() : bunny.files().size(), 30u);
    if (netlify) {
      EXPECT_TRUE(netlify_fake.live_files().empty());
    }
  }
}

// The same for a Netlify call after the uploads: the stop request ends its wait for a retry.
TEST(RateLimitedUploads, AStopRequestEndsTheRetryWaitOfANetlifyCall) {
  TempDir site;
  write_site(site, 3);
  FakeNetlify fake;
  ASSERT_TRUE(netlify_digest(site, netlify_settings(fake.base_url())).success);
  // A republish with nothing to upload: let through the calls up to the deploy's creation, so
  // that the next one is refused with a minute to wait.
  fake.reset_calls();
  ASSERT_TRUE(netlify_digest(site, netlify_settings(fake.base_url())).success);
  const auto calls = fake.calls();
  const auto created = std::find_if(calls.begin(), calls.end(), [](const auto& call) {
    return call.method == "POST" && call.path.ends_with("/deploys");
  });
  ASSERT_NE(created, calls.end());
  ASSERT_NE(created + 1, calls.end());
  RateLimitingProxy proxy(fake.base_url(),
                          {.per_window = static_cast<std::size_t>(created - calls.begin() + 1),
                           .window = milliseconds(60'000),
                           .rate_headers = false});
  PublisherSettings settings = netlify_settings(proxy.base_url());
  settings.retry_after_limit = milliseconds(60'000);
  StoppingHost host(proxy);
  const DeployResult result = host.run(
      [&](const DeployOptions& options) { return netlify_digest(site, settings, options); });
  EXPECT_EQ(proxy.refused(), 1u) << result.log;
}

// And for the Bunny.net sync's listing of the zone, refused from the first request.
TEST(RateLimitedUploads, AStopRequestEndsTheRetryWaitOfTheZoneListing) {
  TempDir site;
  write_site(site, 3);
  FakeBunny bunny;
  RateLimitingProxy proxy(bunny.storage().base_url(),
                          {.per_window = 0, .window = milliseconds(60'000), .rate_headers = false});
  PublisherSettings settings = bunny.settings();
  settings.storage_api_base_url = proxy.base_url();
  settings.retry_after_limit = milliseconds(60'000);
  StoppingHost host(proxy);
  const DeployResult result =
      host.run([&](const DeployOptions& options) { return bunny_sync(site, settings, options); });
  EXPECT_EQ(result.message, "Publish cancelled: the live site is unchanged") << result.log;
  EXPECT_EQ(proxy.refused(), 1u);
  EXPECT_TRUE(bunny.files().empty());
}

// A service that asks for an hour (the rate headers of successful answers for Netlify, a 429's
// Retry-After for Bunny.net) ends the run at once, naming the wait: the hour is beyond the
// run's budget of waiting, and holding every upload a minute would only come to that.
TEST(RateLimitedUploads, AWaitBeyondTheBudgetEndsTheRunAtOnce) {
  for (const bool netlify : {true, false}) {
    SCOPED_TRACE(netlify ? "Netlify" : "Bunny.net");
    TempDir site;
    write_site(site, 30);
    FakeNetlify netlify_fake;
    FakeBunny bunny;
    RateLimitingProxy proxy(netlify ? netlify_fake.base_url() : bunny.storage().base_url(),
                            {.per_window = 14,
                             .window = milliseconds(3'600'000),
                             .rate_headers = netlify,
                             .retry_after = !netlify});
    PublisherSettings settings = netlify ? netlify_settings(proxy.base_url()) : bunny.settings();
    settings.storage_api_base_url = proxy.base_url();
    settings.retry_after_limit = milliseconds(60'000);
    settings.adaptive_uploads = true;
    const auto began = std::chrono::steady_clock::now();
    const DeployResult result =
        netlify ? netlify_digest(site, settings) : bunny_sync(site, settings);
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(30)) << result.log;
    EXPECT_FALSE(result.success);
    const std::string service = netlify ? "Netlify" : "Bunny\\.net";
    EXPECT_TRUE(std::regex_search(
        result.log, std::regex("\\[ERROR\\] " + service +
                               " asked to wait 3[0-9]{3} s before the next request, longer than "
                               "this run may still wait \\(600 s\\); stopped sending")))
        << result.log;
  }
}

TEST(RateLimitedUploads, WithoutALimitTheLogIsUnchanged) {
  TempDir site;
  write_site(site, 60);
  site.write("index.html", "<h1>Gallery</h1>");
  {
    FakeNetlify fixed_fake;
    FakeNetlify adaptive_fake;
    PublisherSettings adaptive = netlify_settings(adaptive_fake.base_url());
    adaptive.adaptive_uploads = true;
    const DeployResult fixed = netlify_digest(site, netlify_settings(fixed_fake.base_url()));
    const DeployResult adapted = netlify_digest(site, adaptive);
    ASSERT_TRUE(fixed.success) << fixed.log;
    EXPECT_EQ(replaced(adapted.log, adaptive_fake.base_url(), "BASE"),
              replaced(fixed.log, fixed_fake.base_url(), "BASE"));
    EXPECT_EQ(adapted.message, fixed.message);
    EXPECT_EQ(adaptive_fake.uploaded(), fixed_fake.uploaded());
  }
  {
    FakeBunny fixed_bunny;
    FakeBunny adaptive_bunny;
    PublisherSettings adaptive = adaptive_bunny.settings();
    adaptive.adaptive_uploads = true;
    const DeployResult fixed = bunny_sync(site, fixed_bunny.settings());
    const DeployResult adapted = bunny_sync(site, adaptive);
    ASSERT_TRUE(fixed.success) << fixed.log;
    const auto base = [](std::string log, const FakeBunny& bunny) {
      return replaced(replaced(std::move(log), bunny.storage().base_url(), "STORAGE"),
                      bunny.account().base_url(), "ACCOUNT");
    };
    EXPECT_EQ(base(adapted.log, adaptive_bunny), base(fixed.log, fixed_bunny));
    EXPECT_EQ(adapted.message, fixed.message);
    EXPECT_EQ(adaptive_bunny.files(), fixed_bunny.files());
  }
}

}  // namespace
}  // namespace korimbel
