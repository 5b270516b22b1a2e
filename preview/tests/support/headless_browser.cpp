#include "headless_browser.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <thread>
#include <vector>

#include "korimbel/base/files.h"

namespace korimbel::testing {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kBrowser = "/usr/bin/chromium";
// Every answer of a busy two-core machine comes well within this.
constexpr auto kAnswerGuard = 60s;

}  // namespace

HeadlessBrowser::HeadlessBrowser() {
  auto made = base::make_private_dir(std::filesystem::temp_directory_path(), "korimbel-browser-");
  if (made.error) throw std::runtime_error("cannot make a folder in " + made.error->message());
  profile_ = made.path;
  int commands[2];
  int answers[2];
  if (::pipe2(commands, O_CLOEXEC) != 0 || ::pipe2(answers, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  const std::vector<std::string> argv = {kBrowser,
                                         "--headless",
                                         "--no-sandbox",
                                         "--disable-gpu",
                                         "--disable-quic",
                                         "--no-first-run",
                                         "--disable-background-networking",
                                         "--disable-component-update",
                                         "--disable-sync",
                                         "--user-data-dir=" + profile_.string(),
                                         "--remote-debugging-pipe",
                                         "about:blank"};
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // The protocol pipe is descriptors 3 (commands in) and 4 (answers out). Moved above them
    // first, so that neither is overwritten before it is placed.
    const int in = ::fcntl(commands[0], F_DUPFD, 10);
    const int out = ::fcntl(answers[1], F_DUPFD, 10);
    ::dup2(in, 3);
    ::dup2(out, 4);
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::setpgid(0, 0);  // the browser and all its helpers go together
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(commands[0]);
  ::close(answers[1]);
  to_browser_ = commands[1];
  from_browser_ = answers[0];
  call("Browser.getVersion");
}

HeadlessBrowser::~HeadlessBrowser() {
  try {
    session_.clear();
    send("Browser.close", nlohmann::json::object(), false);
  } catch (...) {
    // Killed below in any case.
  }
  const auto deadline = Clock::now() + 20s;
  int status = 0;
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (Clock::now() >= deadline) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  ::kill(-pid_, SIGKILL);  // helpers that outlived the browser
  ::close(to_browser_);
  ::close(from_browser_);
  std::error_code ignored;
  std::filesystem::remove_all(profile_, ignored);
}

void HeadlessBrowser::open(const std::string& url) {
  const auto target = send("Target.createTarget", {{"url", "about:blank"}}, false);
  const auto attached = send("Target.attachToTarget",
                             {{"targetId", target.at("targetId")}, {"flatten", true}}, false);
  session_ = attached.at("sessionId").get<std::string>();
  call("Page.enable");
  call("Network.enable");
  call("Page.navigate", {{"url", url}});
}

nlohmann::json HeadlessBrowser::call(const std::string& method, const nlohmann::json& params) {
  return send(method, params, !session_.empty());
}

nlohmann::json HeadlessBrowser::evaluate(const std::string& expression) {
  const auto result =
      call("Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}});
  if (result.contains("exceptionDetails")) return nullptr;
  return result.at("result").value("value", nlohmann::json());
}

nlohmann::json HeadlessBrowser::send(const std::string& method, const nlohmann::json& params,
                                     bool to_tab) {
  const int id = next_id_++;
  nlohmann::json message{{"id", id}, {"method", method}, {"params", params}};
  if (to_tab) message["sessionId"] = session_;
  const std::string text = message.dump() + '\0';
  for (std::size_t sent = 0; sent < text.size();) {
    const ssize_t n = ::write(to_browser_, text.data() + sent, text.size() - sent);
    if (n <= 0) throw std::runtime_error("the browser closed its pipe");
    sent += static_cast<std::size_t>(n);
  }
  const auto deadline = Clock::now() + kAnswerGuard;
  for (;;) {
    auto answer = receive(deadline);
    if (answer.is_null()) throw std::runtime_error("no answer to " + method);
    if (!answer.contains("id")) {
      events_.push_back(std::move(answer));
      continue;
    }
    if (answer.at("id") != id) continue;
    if (answer.contains("error")) throw std::runtime_error(method + ": " + answer["error"].dump());
    return answer.value("result", nlohmann::json::object());
  }
}

nlohmann::json HeadlessBrowser::receive(Clock::time_point deadline) {
  for (;;) {
    if (const auto end = buffer_.find('\0'); end != std::string::npos) {
      auto message = nlohmann::json::parse(buffer_.substr(0, end));
      buffer_.erase(0, end + 1);
      return message;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return nullptr;
    pollfd p{from_browser_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::min<long>(left.count(), 100))) <= 0) continue;
    char chunk[65536];
    const ssize_t n = ::read(from_browser_, chunk, sizeof chunk);
    if (n <= 0) throw std::runtime_error("the browser closed its pipe");
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

nlohmann::json HeadlessBrowser::wait_event(const std::string& method,
                                           const std::function<bool(const nlohmann::json&)>& match,
                                           std::chrono::milliseconds guard) {
  const auto deadline = Clock::now() + guard;
  for (;;) {
    for (auto it = events_.begin(); it != events_.end(); ++it) {
      if (it->value("method", "") == method && match(it->value("params", nlohmann::json()))) {
        auto event = std::move(*it);
        events_.erase(events_.begin(), it + 1);
        return event;
      }
    }
    auto message = receive(deadline);
    if (message.is_null()) return nullptr;
    if (!message.contains("id")) events_.push_back(std::move(message));
  }
}

bool HeadlessBrowser::wait_until(const std::string& expression, const nlohmann::json& wanted,
                                 std::chrono::milliseconds guard) {
  const auto deadline = Clock::now() + guard;
  while (Clock::now() < deadline) {
    if (evaluate(expression) == wanted) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

}  // namespace korimbel::testing
