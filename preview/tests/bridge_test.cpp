// Loading the library through its bridge, and the registered call's arguments.
#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "host_and_show/bridge.h"
#include "preview_test_support.h"
#include "temp_dir.h"

namespace korimbel::testing {
namespace {

// A host's side of the bridge: remembers what was registered and the replies it got.
struct RecordingHost {
  // The name is copied into a string, so it stays readable whatever becomes of the pointer it came
  // from; the function and its context are kept as given, to be handed back on each call.
  struct Registered {
    std::string name;
    host_and_show_call_fn call;
    void* context;
  };
  struct Answer {
    int is_error;
    std::string text;
  };
  std::vector<Registered> registered;
  std::vector<Answer> answers;

  // The bridge carries a bare pointer to this object, so the object must stay in place for as long
  // as the bridge is used. The lambda captures nothing, which lets it convert to a plain function
  // pointer, and its 0 accepts the registration.
  host_and_show_bridge bridge() {
    return {HOST_AND_SHOW_BRIDGE_VERSION, this,
            [](void* host, const char* name, host_and_show_call_fn fn, void* context) {
              static_cast<RecordingHost*>(host)->registered.push_back({name, fn, context});
              return 0;
            }};
  }

  // Passes itself as the reply's context, so the reply lambda can find the object again without a
  // capture. With nothing registered, at(0) throws. The tests read the answers right after this
  // returns, so they rely on the reply having come by then.
  void call(const std::string& args_json) {
    const auto& entry = registered.at(0);
    entry.call(
        entry.context, args_json.c_str(),
        [](void* self, int is_error, const char* text) {
          static_cast<RecordingHost*>(self)->answers.push_back({is_error, text});
        },
        this);
  }
};

TEST(BridgeTest, LoadingWithoutAUsableBridgeFailsWithAClearError) {
  char error[256] = "";
  EXPECT_NE(host_and_show_load(nullptr, error, sizeof error), 0);
  EXPECT_NE(std::string(error).find("no bridge given"), std::string::npos) << error;

  RecordingHost host;
  auto bridge = host.bridge();
  bridge.version = 99;
  EXPECT_NE(host_and_show_load(&bridge, error, sizeof error), 0);
  EXPECT_NE(std::string(error).find("version 99"), std::string::npos) << error;

  // A fresh bridge brings the right version back, so the refusal by the host is the one thing
  // wrong in this case.
  bridge = host.bridge();
  bridge.register_call = [](void*, const char*, host_and_show_call_fn, void*) { return 1; };
  EXPECT_NE(host_and_show_load(&bridge, error, sizeof error), 0);
  EXPECT_NE(std::string(error).find("refused"), std::string::npos) << error;
  // The refusing lambda records nothing, so this is really about the load with version 99: its
  // bridge could still record, and must not have been asked to.
  EXPECT_TRUE(host.registered.empty());
}

TEST(BridgeTest, ArgumentsThatDoNotFitAreAnsweredWithAnError) {
  RecordingHost host;
  const auto bridge = host.bridge();
  // Loads with no error buffer at all, which a caller may do when the return code is enough.
  ASSERT_EQ(host_and_show_load(&bridge, nullptr, 0), 0);
  ASSERT_EQ(host.registered.size(), 1u);
  EXPECT_EQ(host.registered[0].name, "host_and_show_site");

  // Each pair is the arguments and a part of the expected message. The array form takes exactly
  // the two paths, so a third element is refused by count even when it is a boolean; options go by
  // name in the object form. Port 0 gets the same message as a port given as a string.
  const std::pair<const char*, const char*> cases[] = {
      {"[]", "takes 2 arguments"},
      {"[\"site\"]", "takes 2 arguments"},
      {"[\"site\", \"index.html\", \"x\"]", "takes 2 arguments"},
      {"[\"site\", 7]", "index_path must be a string"},
      {"{\"export_dir\": \"site\"}", "missing argument 'index_path'"},
      {"{\"export_dir\": \"s\", \"index_path\": \"i\", \"colour\": 1}",
       "unexpected argument 'colour'"},
      {"{\"export_dir\": \"s\", \"index_path\": \"i\", \"port\": 0}",
       "port must be a whole number"},
      {"{\"export_dir\": \"s\", \"index_path\": \"i\", \"port\": \"80\"}",
       "port must be a whole number"},
      {"{\"export_dir\": \"s\", \"index_path\": \"i\", \"open_browser\": 0}",
       "open_browser must be true or false"},
      {"{\"export_dir\": \"s\", \"index_path\": \"i\", \"live\": 1}", "live must be true or false"},
      {"{\"export_dir\": \"s\", \"index_path\": \"i\", \"lan\": \"yes\"}",
       "lan must be true or false"},
      {"{\"export_dir\": \"s\", \"index_path\": \"i\", \"lan\": true, \"lan_address\": 7}",
       "lan_address must be a string"},
      {"{\"export_dir\": \"s\", \"index_path\": \"i\", \"lan\": true, \"lan_address\": \"x\"}",
       "cannot serve the local network on x"},
      {"[\"site\", \"index.html\", true]", "takes 2 arguments"},
      {"\"site\"", "must be a JSON array or object"},
      {"not json", "parse error"},
  };
  for (const auto& [args, error] : cases) {
    SCOPED_TRACE(args);
    // Emptied for each case, so that a size of 1 below means this call was answered exactly once.
    host.answers.clear();
    host.call(args);
    ASSERT_EQ(host.answers.size(), 1u);
    EXPECT_EQ(host.answers[0].is_error, 1);
    EXPECT_NE(host.answers[0].text.find(error), std::string::npos) << host.answers[0].text;
  }
}

TEST(BridgeTest, CallByNameShowsTheSiteAndAnswersItsUrl) {
  TempDir tmp;
  tmp.write("site/index.html", "home");
  const FakeTools tools;  // no window tool, no browser: both are reported and passed over
  // The buffer starts out filled, so an empty string afterwards shows that the function wrote its
  // terminator even with no title to give.
  char title[64] = "unset";
  EXPECT_EQ(host_and_show_last_window_title(title, sizeof title), 0u);
  EXPECT_STREQ(title, "");

  RecordingHost host;
  const auto bridge = host.bridge();
  ASSERT_EQ(host_and_show_load(&bridge, nullptr, 0), 0);
  // The keys come in the opposite order to the array form, so the values must be matched by name.
  // The path goes into the JSON unescaped, which works as long as it holds no quote or backslash.
  host.call("{\"index_path\": \"index.html\", \"export_dir\": \"" + (tmp.path() / "site").string() +
            "\"}");

  ASSERT_EQ(host.answers.size(), 1u);
  ASSERT_EQ(host.answers[0].is_error, 0) << host.answers[0].text;
  const std::string& url = host.answers[0].text;
  ASSERT_TRUE(url.starts_with("http://127.0.0.1:80") && url.ends_with("/index.html")) << url;
  const int port = std::stoi(url.substr(17));
  // The prefix check above would also let through port 80 or a longer number such as 80123; these
  // bounds leave 8000 to 8099.
  EXPECT_GE(port, 8000);
  EXPECT_LE(port, 8099);
  EXPECT_EQ(raw_get(port, "/index.html").body, "home");
  host_and_show_last_window_title(title, sizeof title);
  EXPECT_EQ(std::string(title), "127.0.0.1:" + std::to_string(port));
}

TEST(BridgeTest, LiveByNameServesPagesThatReloadAndFalseServesThemAsTheyAre) {
  TempDir tmp;
  tmp.write("site/index.html", "<body>home</body>");
  const FakeTools tools;
  RecordingHost host;
  const auto bridge = host.bridge();
  ASSERT_EQ(host_and_show_load(&bridge, nullptr, 0), 0);
  // The port is taken from each round's own answer, because the first server is still running when
  // the second starts.
  for (const bool live : {true, false}) {
    SCOPED_TRACE(live);
    host.answers.clear();
    host.call("{\"export_dir\": \"" + (tmp.path() / "site").string() +
              "\", \"index_path\": \"index.html\", \"live\": " + (live ? "true" : "false") + "}");
    ASSERT_EQ(host.answers.size(), 1u);
    ASSERT_EQ(host.answers[0].is_error, 0) << host.answers[0].text;
    const auto page = raw_get(std::stoi(host.answers[0].text.substr(17)), "/index.html");
    // Compares the presence of the script with the flag, so one line demands it when live is true
    // and forbids it when false.
    EXPECT_EQ(page.body.find("new EventSource(") != std::string::npos, live) << page.body;
    // The length must count the inserted script too; the size of the file alone would cut a live
    // page short.
    EXPECT_EQ(page.header("Content-Length"), std::to_string(page.body.size()));
  }
}

// With "lan" the answer names both addresses, the second with its key; 127.0.0.2 stands in for
// the LAN address, so that no request leaves this machine's loopback.
TEST(BridgeTest, LanByNameAnswersBothUrlsAndTheSecondNeedsItsKey) {
  TempDir tmp;
  tmp.write("site/index.html", "home");
  const FakeTools tools;
  RecordingHost host;
  const auto bridge = host.bridge();
  ASSERT_EQ(host_and_show_load(&bridge, nullptr, 0), 0);
  host.call("{\"export_dir\": \"" + (tmp.path() / "site").string() +
            "\", \"index_path\": \"index.html\", \"open_browser\": false, \"lan\": true, "
            "\"lan_address\": \"127.0.0.2\"}");
  ASSERT_EQ(host.answers.size(), 1u);
  ASSERT_EQ(host.answers[0].is_error, 0) << host.answers[0].text;
  // With "lan" the answer's text is a JSON object holding two URLs, where the other tests get one
  // bare URL.
  const auto urls = nlohmann::json::parse(host.answers[0].text);
  const std::string url = urls.at("url");
  const std::string lan_url = urls.at("lan_url");
  const int port = std::stoi(url.substr(17));
  const std::string prefix = "http://127.0.0.2:" + std::to_string(port) + "/index.html?lan_key=";
  // The exact size means the key is 32 characters long and nothing follows it.
  ASSERT_TRUE(lan_url.starts_with(prefix) && lan_url.size() == prefix.size() + 32) << lan_url;

  // This client neither follows redirects by default nor keeps cookies, so the 303 stays visible
  // and the cookie has to be sent by hand.
  httplib::Client lan("127.0.0.2", port);
  EXPECT_EQ(lan.Get("/index.html")->status, 403);
  // Cuts off the scheme, address and port, leaving "/index.html?lan_key=" and the key as the
  // request target.
  const auto first = lan.Get(lan_url.substr(lan_url.find("/index.html")));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 303);
  // Only the part before the first semicolon, the name and value, goes back to the server; the
  // attributes after it are meant for the browser. The next request has no key in its URL, so the
  // cookie alone must open the page.
  const std::string set_cookie = first->get_header_value("Set-Cookie");
  const auto page =
      lan.Get("/index.html", {{"Cookie", set_cookie.substr(0, set_cookie.find(';'))}});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->body, "home");
  // Loopback as ever.
  EXPECT_EQ(raw_get(port, "/index.html").body, "home");
}

}  // namespace
}  // namespace korimbel::testing
