// `korimbel-site preview --lan` seen from another address: the preview runs in a network
// namespace of the test's own, joined to a second one by a veth pair, and the requests come
// from that second namespace. No traffic reaches the machine's own network.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "program_runner.h"
#include "temp_dir.h"

namespace korimbel::testing {
namespace {

constexpr const char* kServerAddress = "10.213.7.1";
constexpr const char* kClientAddress = "10.213.7.2";

// Two namespaces, the preview's and the phone's, with 10.213.7.1/24 and 10.213.7.2/24 on the two
// ends of a veth pair and a default route of the preview's through the phone's end, so that
// the preview's own choice of address has a route to go by. Removed again with the namespaces.
class NamespacePair {
 public:
  NamespacePair()
      : server_("korimbel-lan-s" + std::to_string(::getpid())),
        client_("korimbel-lan-c" + std::to_string(::getpid())) {}
  ~NamespacePair() {
    for (const auto& name : made_) run_process({"ip", "netns", "delete", name});
  }
  NamespacePair(const NamespacePair&) = delete;
  NamespacePair& operator=(const NamespacePair&) = delete;

  // Empty when made; else why not.
  std::string make() {
    if (::geteuid() != 0) return "network namespaces need root";
    const std::string a = "klan" + std::to_string(::getpid()) + "a";
    const std::string b = "klan" + std::to_string(::getpid()) + "b";
    for (const auto& name : {server_, client_}) {
      if (const auto problem = ip({"netns", "add", name}); !problem.empty()) return problem;
      made_.push_back(name);
    }
    const std::vector<std::vector<std::string>> steps{
        {"link", "add", a, "type", "veth", "peer", "name", b},
        {"link", "set", a, "netns", server_},
        {"link", "set", b, "netns", client_},
        {"-n", server_, "addr", "add", std::string(kServerAddress) + "/24", "dev", a},
        {"-n", client_, "addr", "add", std::string(kClientAddress) + "/24", "dev", b},
        {"-n", server_, "link", "set", a, "up"},
        {"-n", client_, "link", "set", b, "up"},
        {"-n", server_, "link", "set", "lo", "up"},
        {"-n", client_, "link", "set", "lo", "up"},
        {"-n", server_, "route", "add", "default", "via", kClientAddress},
    };
    for (const auto& step : steps) {
      if (const auto problem = ip(step); !problem.empty()) return problem;
    }
    return "";
  }

  const std::string& server() const { return server_; }
  const std::string& client() const { return client_; }

  // Runs `body` on a thread that has entered the namespace: the sockets it makes are that
  // namespace's.
  template <class Body>
  static auto inside(const std::string& name, Body body) {
    return std::async(
               std::launch::async,
               [name, body]() {
                 const int fd = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
                 if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
                   throw std::runtime_error("cannot enter " + name + ": " + std::strerror(errno));
                 }
                 ::close(fd);
                 return body();
               })
        .get();
  }

 private:
  static std::string ip(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), "ip");
    const auto result = run_process(arguments);
    if (result.exit_status == 0) return "";
    std::string command;
    for (const auto& argument : arguments) command += argument + " ";
    return command + "failed: " + result.err;
  }

  std::string server_;
  std::string client_;
  std::vector<std::string> made_;
};

#define MAKE_NAMESPACES_OR_SKIP(pair)                                                  \
  if (const std::string problem = (pair).make(); !problem.empty()) {                   \
    GTEST_SKIP() << "skipped: the test makes network namespaces of its own and could " \
                    "not: "                                                            \
                 << problem;                                                           \
  }

// The preview, started inside the server namespace with no browser; reads its lines up to
// the one that tells the local-network URL (or the end of the start report).
struct Preview {
  Preview(const NamespacePair& pair, const std::string& site, std::vector<std::string> options)
      : child(
            [&] {
              std::vector<std::string> argv{
                  "ip",      "netns", "exec",        pair.server(), KORIMBEL_SITE_BINARY,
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
  return NamespacePair::inside(name, [=] {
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
  NamespacePair pair;
  MAKE_NAMESPACES_OR_SKIP(pair);
  TempDir tmp;
  tmp.write("site/index.html", "<body>phone</body>");
  tmp.write("site/style.css", "body{}");
  Preview preview(pair, (tmp.path() / "site").string(), {"--lan", "--live"});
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
  EXPECT_EQ(first.header("Set-Cookie"), cookie + "; Path=/; HttpOnly; SameSite=Strict");
  const Answer page =
      get_inside(pair.client(), kServerAddress, "/index.html?v=2", {{"Cookie", cookie}});
  EXPECT_EQ(page.status, 200);
  EXPECT_TRUE(page.body.starts_with("<body>phone<script>")) << page.body;

  // The event stream with the cookie carries a change of the folder to the phone.
  const std::string site = (tmp.path() / "site").string();
  const std::string events = NamespacePair::inside(pair.client(), [&] {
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
  EXPECT_EQ(get_inside(pair.server(), "127.0.0.1", "/style.css", {{"Host", "evil.example"}}).status,
            403);
}

// Without --lan the preview listens on loopback only: the namespace's address answers nobody,
// from the other namespace or from its own.
TEST(PreviewLanTest, WithoutLanNothingListensBeyondLoopback) {
  NamespacePair pair;
  MAKE_NAMESPACES_OR_SKIP(pair);
  TempDir tmp;
  tmp.write("site/index.html", "<body>desk</body>");
  Preview preview(pair, (tmp.path() / "site").string(), {});
  ASSERT_EQ(preview.url, "http://127.0.0.1:8000/index.html")
      << ::testing::PrintToString(preview.lines);
  EXPECT_EQ(preview.lan_url, "");
  EXPECT_EQ(get_inside(pair.server(), "127.0.0.1", "/index.html").status, 200);
  for (const auto& from : {pair.client(), pair.server()}) {
    SCOPED_TRACE(from);
    const int refused = NamespacePair::inside(from, [] {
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

}  // namespace
}  // namespace korimbel::testing
