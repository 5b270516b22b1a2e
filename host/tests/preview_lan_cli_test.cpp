// `korimbel-site preview --lan` seen from another address: the preview runs in a network
// namespace of the test's own, joined to a second one by a veth pair, and the requests come
// from that second namespace. No traffic reaches the machine's own network.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "network_namespaces.h"
#include "program_runner.h"
#include "temp_dir.h"

namespace korimbel::testing {
namespace {

constexpr const char* kServerAddress = kNamespaceServerAddress;

// The preview, started inside the namespace `name` with no browser; reads its lines up to the
// end of its start report.
struct Preview {
  Preview(const std::string& name, const std::string& site, std::vector<std::string> options)
      : child(
            [&] {
              std::vector<std::string> argv{
                  "ip",      "netns", "exec",        name, KORIMBEL_SITE_BINARY,
                  "preview", site,    "--no-browser"};
              argv.insert(argv.end(), options.begin(), options.end());
              return argv;
            }(),
            std::vector<std::string>{"PATH=/usr/sbin:/usr/bin:/sbin:/bin"}) {
    for (std::string line = child.read_line(); !line.empty(); line = child.read_line()) {
      lines.push_back(line);
      if (line.starts_with("http://")) url = line;
      if (line.starts_with("On the local network: ")) lan_url = line.substr(22);
      if (line.starts_with("Serving until")) break;
    }
  }
  ~Preview() {
    child.signal(SIGTERM);
    child.wait_exit();
  }
  RunningChild child;
  std::vector<std::string> lines;
  std::string url;
  std::string lan_url;
};

struct Answer {
  int status = 0;  // 0: no answer (refused, reset)
  std::string body;
  httplib::Headers headers;
  std::string header(const std::string& name) const {
    const auto found = headers.find(name);
    return found == headers.end() ? "" : found->second;
  }
};

// One GET from inside `name` to `address`:8000, redirects not followed.
Answer get_inside(const std::string& name, const std::string& address, const std::string& target,
                  const httplib::Headers& headers = {}) {
  return NetworkNamespaces::inside(name, [=] {
    httplib::Client client(address, 8000);
    client.set_connection_timeout(5, 0);
    client.set_read_timeout(10, 0);
    Answer answer;
    if (const auto response = client.Get(target, headers)) {
      answer = {response->status, response->body, response->headers};
    }
    return answer;
  });
}

TEST(PreviewLanTest, LanRequestsNeedTheKeyFirstInTheUrlThenInTheCookie) {
  NetworkNamespaces pair;
  KORIMBEL_MAKE_NAMESPACES_OR_SKIP(pair);
  TempDir tmp;
  tmp.write("site/index.html", "<body>phone</body>");
  tmp.write("site/style.css", "body{}");
  // What publishing never sends: a remote with its token, the project file, tool folders.
  tmp.write("site/.git/config", "[remote \"origin\"]\nurl = https://token@example.invalid/\n");
  tmp.write("site/projekt.json", "{}");
  tmp.write("site/img/__pycache__/x.pyc", "x");
  tmp.write("site/.vscode/settings.json", "{}");
  Preview preview(pair.server(), (tmp.path() / "site").string(), {"--lan", "--live"});
  ASSERT_EQ(preview.url, "http://127.0.0.1:8000/index.html")
      << ::testing::PrintToString(preview.lines);
  // The address picked is the one of the interface that carries the default route.
  std::smatch match;
  ASSERT_TRUE(std::regex_match(
      preview.lan_url, match,
      std::regex(R"(http://10\.213\.7\.1:8000/index\.html\?lan_key=([0-9a-f]{32}))")))
      << ::testing::PrintToString(preview.lines);
  const std::string key = match[1];
  std::string wrong = key;
  wrong[0] = wrong[0] == '0' ? '1' : '0';
  const std::string cookie = "korimbel_lan_8000=" + key;

  struct Case {
    const char* what;
    std::string target;
    httplib::Headers headers;
    int status;
  };
  const std::vector<Case> cases{
      {"no key", "/index.html", {}, 403},
      {"a wrong key in the URL", "/index.html?lan_key=" + wrong, {}, 403},
      {"a wrong key in the cookie", "/index.html", {{"Cookie", "korimbel_lan_8000=" + wrong}}, 403},
      {"the key under another port's cookie",
       "/index.html",
       {{"Cookie", "korimbel_lan_8001=" + key}},
       403},
      {"the cookie", "/style.css", {{"Cookie", "a=b; " + cookie}}, 200},
      {"the cookie, with a Host of another name",
       "/style.css",
       {{"Cookie", cookie}, {"Host", "evil.example:8000"}},
       403},
      {"the live reload worker without the cookie", "/%00korimbel-live-worker", {}, 403},
      {"the live reload worker with the cookie",
       "/%00korimbel-live-worker",
       {{"Cookie", cookie}},
       200},
      {"the event stream without the cookie", "/%00korimbel-live", {}, 403},
      {"a .git folder", "/.git/config", {{"Cookie", cookie}}, 404},
      {"a .git folder, escaped", "/%2Egit%2fconfig", {{"Cookie", cookie}}, 404},
      {"the project file, reached through ..", "/img/../projekt.json", {{"Cookie", cookie}}, 404},
      {"a tool folder further down", "/img/__pycache__/x.pyc", {{"Cookie", cookie}}, 404},
      {"an editor's folder", "/.vscode/settings.json?x=1", {{"Cookie", cookie}}, 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Answer answer = get_inside(pair.client(), kServerAddress, c.target, c.headers);
    EXPECT_EQ(answer.status, c.status);
    if (c.status == 403) {
      EXPECT_EQ(answer.header("Set-Cookie"), "");
    }
  }

  // The key in the URL: the cookie for this origin, and the same page without the key.
  const Answer first = get_inside(pair.client(), kServerAddress, "/index.html?v=2&lan_key=" + key);
  EXPECT_EQ(first.status, 303);
  EXPECT_EQ(first.header("Location"), "/index.html?v=2");
  EXPECT_EQ(first.header("Set-Cookie"), cookie + "; Path=/; HttpOnly; SameSite=Lax");
  // The redirect stays on this origin, whatever the target looks like: browsers read a
  // backslash like "/".
  for (const std::string target : {"//evil.example/", "/\\evil.example/", "/\\/\\evil.example/"}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(
        get_inside(pair.client(), kServerAddress, target + "?lan_key=" + key).header("Location"),
        "/evil.example/");
  }
  const Answer page =
      get_inside(pair.client(), kServerAddress, "/index.html?v=2", {{"Cookie", cookie}});
  EXPECT_EQ(page.status, 200);
  EXPECT_TRUE(page.body.starts_with("<body>phone<script>")) << page.body;

  // The event stream with the cookie carries a change of the folder to the phone.
  const std::string site = (tmp.path() / "site").string();
  const std::string events = NetworkNamespaces::inside(pair.client(), [&] {
    httplib::Client client(kServerAddress, 8000);
    client.set_read_timeout(30, 0);
    std::string received;
    bool changed = false;
    client.Get(
        "/%00korimbel-live", {{"Cookie", cookie}},
        [](const httplib::Response& response) {
          return response.status == 200 &&
                 response.get_header_value("Content-Type") == "text/event-stream";
        },
        [&](const char* data, std::size_t length) {
          received.append(data, length);
          // The stream's head has come: now the change.
          if (!changed) {
            changed = true;
            std::ofstream(site + "/index.html") << "<body>changed</body>";
          }
          return received.find("event: reload") == std::string::npos;
        });
    return received;
  });
  EXPECT_NE(events.find("event: reload"), std::string::npos) << events;

  // Loopback is served as without --lan: no key, and its own Host check.
  const Answer local = get_inside(pair.server(), "127.0.0.1", "/style.css");
  EXPECT_EQ(local.status, 200);
  EXPECT_EQ(get_inside(pair.server(), "127.0.0.1", "/projekt.json").status, 200);
  EXPECT_EQ(get_inside(pair.server(), "127.0.0.1", "/style.css", {{"Host", "evil.example"}}).status,
            403);
}

// Without --lan the preview listens on loopback only: the namespace's address answers nobody,
// from the other namespace or from its own.
TEST(PreviewLanTest, WithoutLanNothingListensBeyondLoopback) {
  NetworkNamespaces pair;
  KORIMBEL_MAKE_NAMESPACES_OR_SKIP(pair);
  TempDir tmp;
  tmp.write("site/index.html", "<body>desk</body>");
  Preview preview(pair.server(), (tmp.path() / "site").string(), {});
  ASSERT_EQ(preview.url, "http://127.0.0.1:8000/index.html")
      << ::testing::PrintToString(preview.lines);
  EXPECT_EQ(preview.lan_url, "");
  EXPECT_EQ(get_inside(pair.server(), "127.0.0.1", "/index.html").status, 200);
  for (const auto& from : {pair.client(), pair.server()}) {
    SCOPED_TRACE(from);
    const int refused = NetworkNamespaces::inside(from, [] {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(8000);
      ::inet_pton(AF_INET, kServerAddress, &address.sin_addr);
      const int result = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
      const int error = result == 0 ? 0 : errno;
      ::close(fd);
      return error;
    });
    EXPECT_EQ(refused, ECONNREFUSED);
  }
}

// Without a default route the first address that is up serves; without any local network
// address the preview says so and serves loopback alone.
TEST(PreviewLanTest, TheAddressWithoutADefaultRouteAndWithoutAnyAddress) {
  NetworkNamespaces pair;
  KORIMBEL_MAKE_NAMESPACES_OR_SKIP(pair);
  TempDir tmp;
  tmp.write("site/index.html", "<body>desk</body>");
  const std::string site = (tmp.path() / "site").string();
  {
    Preview preview(pair.client(), site, {"--lan"});
    EXPECT_TRUE(preview.lan_url.starts_with("http://10.213.7.2:8000/index.html?lan_key="))
        << ::testing::PrintToString(preview.lines);
  }
  Preview preview(pair.alone(), site, {"--lan"});
  EXPECT_EQ(preview.url, "http://127.0.0.1:8000/index.html")
      << ::testing::PrintToString(preview.lines);
  EXPECT_EQ(preview.lan_url, "");
  EXPECT_NE(std::find(preview.lines.begin(), preview.lines.end(),
                      "⚠ No local network address found: serving on 127.0.0.1 only"),
            preview.lines.end())
      << ::testing::PrintToString(preview.lines);
  EXPECT_EQ(get_inside(pair.alone(), "127.0.0.1", "/index.html").status, 200);
}

}  // namespace
}  // namespace korimbel::testing
