// Creating a digest deploy is not idempotent: an answer that leaves its fate unknown is never
// followed by a second creation; the run finds the deploy it made, or fails saying so.
#include <gtest/gtest.h>

#include "fake_netlify.h"
#include "log_text.h"
#include "site_publisher/site_publisher.h"
#include "temp_dir.h"

namespace korimbel {
namespace {

using testing::FakeNetlify;
using testing::TempDir;

TEST(DeployCreation, AnUnclearAnswerIsNeverFollowedByASecondCreation) {
  struct Case {
    const char* what;
    FakeNetlify::Answer answer;
    bool success;
    std::string message;
  };
  const Case cases[] = {
      {"502 after creating",
       {502, "{}", {}, true},
       true,
       "Successfully deployed to Netlify (UPDATE)"},
      {"504 without creating",
       {504, "{}"},
       false,
       "Netlify deploy creation failed (HTTP 504); no deploy was made - publish again"},
      {"422: refused, nothing made", {422, R"({"message":"no"})"}, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir site;
    site.write("index.html", std::string("home ") + c.what);
    FakeNetlify fake;
    fake.script_create({c.answer});
    PublisherSettings settings;
    settings.netlify_api_base_url = fake.base_url();
    settings.network.proxy = NetworkSettings::Proxy::none;
    settings.netlify_poll_first_delay = std::chrono::milliseconds(1);
    settings.retry_first_delay = std::chrono::milliseconds(1);
    DeployOptions options;
    options.incremental = true;
    const DeployResult result =
        create_site_publisher(site.path().string(), nullptr, settings)
            .deploy("netlify", "tok", std::nullopt, false, "site-1", options);
    EXPECT_EQ(result.success, c.success) << result.log;
    if (!c.message.empty()) {
      EXPECT_EQ(result.message, c.message);
    }
    const auto creations = fake.calls_of("POST");
    ASSERT_EQ(creations.size(), 1u);
    EXPECT_NE(creations[0].target.find("?title=Korimbel%20publish%20"), std::string::npos);
    std::size_t listings = 0;
    for (const auto& call : fake.calls_of("GET")) listings += call.path.ends_with("/deploys");
    EXPECT_EQ(listings, c.answer.status >= 500 ? 1u : 0u);
    if (c.success) {
      EXPECT_EQ(fake.held().size(), 1u);  // the found deploy got its file
    }
  }
}

}  // namespace
}  // namespace korimbel
