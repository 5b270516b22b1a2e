// The C interface: requests in, results out as JSON text, nothing thrown.
#include <gtest/gtest.h>

#include <memory>

#include <nlohmann/json.hpp>
#include "site_publisher/c_api.h"

namespace {

nlohmann::json call(const char* work_dir, const char* request) {
  std::unique_ptr<char, decltype(&korimbel_free_result)> text(korimbel_publish(work_dir, request),
                                                              &korimbel_free_result);
  EXPECT_NE(text, nullptr);
  return nlohmann::json::parse(text.get());
}

TEST(CApi, MalformedRequestsBecomeFailedResultsWithoutEchoingTheToken) {
  struct Case {
    const char* request;
    std::string message;
  };
  const Case cases[] = {
      {R"({"provider":"netlify","token":"abc)",
       "Invalid request: request is not valid JSON (error at byte 35)"},
      {R"([1,2])", "Invalid request: request must be a JSON object"},
      {R"({"token":"x"})", "Invalid request: \"provider\" must be text"},
      {R"({"provider":"netlify","token":5})", "Invalid request: The Netlify token must be text"},
      {R"({"provider":"netlify","token":"t","force_new":"yes"})",
       "Invalid request: \"force_new\" must be true or false"},
      {R"({"provider":"netlify","token":"t","site_id":7})",
       "Invalid request: \"site_id\" must be text"},
      {nullptr, "Invalid request: request is missing"},
  };
  for (const auto& c : cases) {
    const auto result = call("/tmp", c.request);
    EXPECT_EQ(result["success"], false);
    EXPECT_EQ(result["message"], c.message) << (c.request ? c.request : "null");
    EXPECT_EQ(result.dump().find("abc"), std::string::npos);
  }
}

TEST(CApi, PassesTheRequestToDeploy) {
  const auto result = call("/tmp", R"({"provider":"ftp","token":"t"})");
  EXPECT_EQ(
      result.dump(),
      R"({"log":"Provider 'ftp' is not supported.","message":"Unknown provider: ftp","success":false})");
}

}  // namespace
