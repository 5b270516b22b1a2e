// The publisher facade: provider dispatch and the result's JSON form.
#include <gtest/gtest.h>

#include "site_publisher/site_publisher.h"

namespace korimbel {
namespace {

// Provider names match without regard to case, as the Netlify test below shows, yet a refusal
// quotes the caller's own spelling. The " netlify" case shows that blanks are not trimmed before
// the lookup.
TEST(Deploy, UnknownProvidersAreReportedWithTheNameAsGiven) {
  struct Case {
    std::string provider;
    std::string message;
    std::string log;
  };
  const Case cases[] = {
      {"ftp", "Unknown provider: ftp", "Provider 'ftp' is not supported."},
      {"", "Unknown provider: ", "Provider '' is not supported."},
      {" netlify", "Unknown provider:  netlify", "Provider ' netlify' is not supported."},
      {"FTP", "Unknown provider: FTP", "Provider 'FTP' is not supported."},
  };
  auto publisher = create_site_publisher("/nonexistent", nlohmann::json::object());
  for (const auto& c : cases) {
    auto json = publisher.deploy(c.provider, "token").to_json();
    // Comparing dumped text makes key order count, and shows that fields never set, such as url,
    // are left out.
    EXPECT_EQ(
        json.dump(),
        nlohmann::ordered_json({{"success", false}, {"message", c.message}, {"log", c.log}}).dump())
        << "provider '" << c.provider << "'";
  }
}

TEST(Deploy, NetlifyTokenMustBeText) {
  auto publisher = create_site_publisher("/nonexistent", nullptr);
  // Mixed case still reaches the Netlify token check: an unknown provider would return a failed
  // result, not throw.
  EXPECT_THROW(publisher.deploy("Netlify", 42), std::invalid_argument);
  EXPECT_THROW(publisher.deploy("NETLIFY", nlohmann::json::object()), std::invalid_argument);
}

TEST(DeployResult, JsonKeepsKeyOrderAndNullValues) {
  DeployResult result;
  result.success = true;
  result.message = "m";
  // An assigned but empty MaybeText prints as null, unlike a field never assigned.
  result.url = MaybeText{};
  result.site_id = MaybeText{"abc"};
  result.site_name = MaybeText{};
  result.log = "a\nb";
  EXPECT_EQ(
      result.to_json().dump(),
      R"({"success":true,"message":"m","url":null,"site_id":"abc","site_name":null,"log":"a\nb"})");
}

// By default nlohmann's dump() throws on invalid UTF-8. Here the stray byte must become U+FFFD,
// the three bytes EF BF BD.
TEST(DeployResult, TextFormSurvivesBytesThatAreNotUtf8) {
  const DeployResult result = DeployResult::failure("m", "[WARNING] bad name \xff.jpg");
  EXPECT_EQ(
      result.to_json_text(),
      "{\"success\":false,\"message\":\"m\",\"log\":\"[WARNING] bad name \xEF\xBF\xBD.jpg\"}");
}

TEST(LogLines, JoinsWithoutTrailingNewline) {
  LogLines lines;
  EXPECT_EQ(lines.joined(), "");
  lines.add("[INFO] a");
  lines.add("[INFO] b");
  lines.add("[INFO] c");
  EXPECT_EQ(lines.joined(), "[INFO] a\n[INFO] b\n[INFO] c");
}

}  // namespace
}  // namespace korimbel
