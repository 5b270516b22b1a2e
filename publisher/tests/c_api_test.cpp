// The C interface: requests in, results out as JSON text, nothing thrown.
#include <gtest/gtest.h>

#include <memory>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fake_bunny.h"
#include "site_publisher/c_api.h"
#include "temp_dir.h"

namespace {

// Checks the C entry points for publishing and for custom domains by sending JSON requests as C
// strings and parsing the JSON that comes back. Two small helpers own each returned string and
// release it through the library's own free function, so the tests handle parsed values alone.
// Refused requests are compared by exact message, and their whole result is searched for the
// token. The hooks test passes a log callback and a stop flag through a struct of pointers, so the
// objects behind them must outlive each run.
nlohmann::json call(const char* work_dir, const char* request) {
  std::unique_ptr<char, decltype(&korimbel_free_result)> text(korimbel_publish(work_dir, request),
                                                              &korimbel_free_result);
  EXPECT_NE(text, nullptr);
  // Parsing builds an independent value, so the result stays valid after the C string is freed on
  // return.
  return nlohmann::json::parse(text.get());
}

TEST(CApi, MalformedRequestsBecomeFailedResultsWithoutEchoingTheToken) {
  struct Case {
    const char* request;
    std::string message;
  };
  // In the first case the text is 34 bytes long and ends inside a string, so the error is reported
  // at byte 35, one past the end. A missing "provider" gets the same message as one of the wrong
  // type.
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
    // The search covers log and message together. It has force for the first case, whose token is
    // "abc"; a token such as "t" could not be searched for, since ordinary messages contain that
    // letter.
    EXPECT_EQ(result.dump().find("abc"), std::string::npos);
  }
}

TEST(CApi, PassesTheRequestToDeploy) {
  const auto result = call("/tmp", R"({"provider":"ftp","token":"t"})");
  // The default nlohmann object keeps its keys sorted, so the dumped text is stable and also
  // proves that no further key is present.
  EXPECT_EQ(
      result.dump(),
      R"({"log":"Provider 'ftp' is not supported.","message":"Unknown provider: ftp","success":false})");
}

// The hooks: every log line reaches the callback, failed_files is there only when asked for, and
// a stop flag set before the run ends it before any request.
TEST(CApi, HooksSeeTheLogStopTheRunAndAskForFailedFiles) {
  korimbel::testing::TempDir site;
  site.write("index.html", "<p>hi</p>");
  std::vector<std::string> lines;
  // The lambda captures nothing, which lets it convert to a plain C function pointer; the vector
  // reaches it through user_data instead.
  const auto collect = [](const char* line, void* user_data) {
    static_cast<std::vector<std::string>*>(user_data)->push_back(line);
  };
  std::unique_ptr<korimbel_cancel_flag, decltype(&korimbel_cancel_flag_free)> flag(
      korimbel_cancel_flag_new(), &korimbel_cancel_flag_free);
  korimbel_publish_hooks hooks{nullptr, collect, flag.get(), &lines};
  const auto run = [&](const std::string& request) {
    std::unique_ptr<char, decltype(&korimbel_free_result)> text(
        korimbel_publish_ex(site.path().c_str(), request.c_str(), &hooks), &korimbel_free_result);
    return nlohmann::json::parse(text.get());
  };
  const std::string credentials = korimbel::testing::FakeBunny::credentials();
  const nlohmann::json base = {{"provider", "bunnynet"}, {"token", credentials}};

  // The flag is set once and not cleared, so it is still set for the second run below.
  korimbel_cancel(flag.get());
  nlohmann::json request = base;
  request["incremental"] = true;
  auto result = run(request.dump());
  EXPECT_EQ(result["message"], "Publish cancelled: the live site is unchanged");
  EXPECT_FALSE(result.contains("failed_files"));
  // Joined before the second run, because the vector is not emptied between runs. Lines "a" and
  // "b" give "a\nb", without a newline at the end, which must equal the result's log.
  std::string joined;
  for (const auto& line : lines) joined += (joined.empty() ? "" : "\n") + line;
  EXPECT_EQ(joined, result["log"]);
  EXPECT_EQ(joined.find(korimbel::testing::FakeBunny::kPassword), std::string::npos);

  request["failed_files"] = true;
  result = run(request.dump());
  // When asked for, the key is present as an empty array even though there is nothing to list.
  EXPECT_EQ(result["failed_files"], nlohmann::json::array());
}

}  // namespace

namespace {

nlohmann::json domain_call(const char* request) {
  // The same free function releases strings from this entry point too.
  std::unique_ptr<char, decltype(&korimbel_free_result)> text(korimbel_custom_domain(request),
                                                              &korimbel_free_result);
  EXPECT_NE(text, nullptr);
  return nlohmann::json::parse(text.get());
}

TEST(CApi, CustomDomainRefusesBadRequestsAndNamesBeforeAnyRequest) {
  struct Case {
    const char* request;
    std::string message;
  };
  const Case cases[] = {
      {R"({"provider":"netlify","token":"secret-abc)",
       "Invalid request: request is not valid JSON (error at byte 42)"},
      {R"({"provider":"netlify","token":"secret-abc","remove":1})",
       "Invalid request: \"remove\" must be true or false"},
      {R"({"provider":"netlify","token":"secret-abc","hostname":"x.example","wait_seconds":-1})",
       "Invalid request: \"wait_seconds\" must be a number from 0 to 86400"},
      // The name is checked first: no service is asked, so the production endpoints are safe.
      {R"({"provider":"netlify","token":"secret-abc","site_id":"s","hostname":"https://x.example"})",
       "Not a usable host name: give a host name, not a URL: leave out the scheme (\"https://\")"},
      {nullptr, "Invalid request: request is missing"},
  };
  for (const auto& c : cases) {
    // The trace also labels a failure raised inside domain_call, which does not know which case it
    // is running.
    SCOPED_TRACE(c.request ? c.request : "null");
    const auto result = domain_call(c.request);
    EXPECT_EQ(result["success"], false);
    EXPECT_EQ(result["message"], c.message);
    EXPECT_EQ(result.dump().find("secret-abc"), std::string::npos);
  }
}

}  // namespace
