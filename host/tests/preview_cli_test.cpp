// `korimbel-site preview` as a child process: it loads the preview library, prints the URL,
// serves the page and ends cleanly on SIGTERM.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "temp_dir.h"

namespace korimbel::testing {
namespace {

using Clock = std::chrono::steady_clock;

// A child whose standard output is read line by line while it runs; killed if still running
// when it goes.
class RunningChild {
 public:
  RunningChild(const std::vector<std::string>& argv, const std::string& path_variable) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> environment{"PATH=" + path_variable};
    if (const char* home = std::getenv("HOME")) environment.push_back(std::string("HOME=") + home);
    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);

    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::execve(args[0], args.data(), envp.data());
      ::_exit(127);
    }
    ::close(out[1]);
    out_ = out[0];
  }
  ~RunningChild() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      wait_exit();
    }
    ::close(out_);
  }

  // The next line of output; empty when the child closed it or the guard time ran out.
  std::string read_line() {
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    for (;;) {
      if (const auto end = buffer_.find('\n'); end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
      }
      pollfd p{out_, POLLIN, 0};
      if (Clock::now() >= deadline || ::poll(&p, 1, 100) < 0) return "";
      if (!p.revents) continue;
      char chunk[4096];
      const ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) return "";
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  void signal(int sig) const { ::kill(pid_, sig); }

  // Exit status, -1 when it did not exit normally.
  int wait_exit() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buffer_;
};

TEST(PreviewCliTest, PrintsTheUrlServesThePageAndStopsOnSigterm) {
  TempDir tmp;
  tmp.write("site/index.html", "<h1>preview</h1>");
  tmp.write("site/about/index.html", "about");
  std::filesystem::create_directory(tmp.path() / "bin");  // no window tool, no browser

  RunningChild child({KORIMBEL_SITE_BINARY, "preview", (tmp.path() / "site").string()},
                     (tmp.path() / "bin").string());
  std::string url;
  std::vector<std::string> lines;
  for (std::string line = child.read_line(); !line.empty(); line = child.read_line()) {
    lines.push_back(line);
    if (line.starts_with("http://")) {
      url = line;
      break;
    }
  }
  ASSERT_FALSE(url.empty()) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines.front(), "Could not close old windows: cannot run wmctrl: command not found");
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Opening browser at " + url), lines.end());
  ASSERT_TRUE(url.ends_with("/index.html")) << url;

  const int port = std::stoi(url.substr(std::string("http://127.0.0.1:").size()));
  httplib::Client client("127.0.0.1", port);
  const auto page = client.Get("/index.html");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->body, "<h1>preview</h1>");
  const auto sub = client.Get("/about");
  ASSERT_TRUE(sub);
  EXPECT_EQ(sub->body, "about");

  child.signal(SIGTERM);
  EXPECT_EQ(child.wait_exit(), 0);
}

TEST(PreviewCliTest, WrongArgumentsAreAUsageError) {
  RunningChild child({KORIMBEL_SITE_BINARY, "preview"}, "/nonexistent");
  EXPECT_EQ(child.wait_exit(), 2);
}

}  // namespace
}  // namespace korimbel::testing
