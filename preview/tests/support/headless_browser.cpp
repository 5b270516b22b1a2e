/*
 * Starts Chromium with a throwaway profile and speaks its DevTools protocol as JSON messages, each
 * ended by a zero byte, over a pair of pipes. A command writes one message and then reads until
 * the answer with its id arrives; events read on the way are queued in events_, where wait_event()
 * looks before it reads more. session_ names the tab that call() addresses, so open() or use() has
 * to come before page commands. There is no reader thread: messages stay in the pipe until some
 * call reads them.
 */
#include "headless_browser.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <thread>
#include <vector>

#include "korimbel/base/files.h"
#include "korimbel/base/process.h"

namespace korimbel::testing {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kBrowser = "/usr/bin/chromium";
// Every answer of a busy two-core machine comes well within this.
constexpr auto kAnswerGuard = 60s;

}  // namespace

// The browser's ends of the pipes are locals here, so this process closes its copies on return. If
// it kept the writing end of the answers, a read would wait on instead of seeing the end when the
// browser dies.
HeadlessBrowser::HeadlessBrowser() {
  auto made = base::make_private_dir(std::filesystem::temp_directory_path(), "korimbel-browser-");
  if (made.error) throw std::runtime_error("cannot make a folder in " + made.error->message());
  profile_ = made.path;
  int commands[2];
  int answers[2];
  if (::pipe2(commands, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const base::UniqueFd commands_in(commands[0]);
  to_browser_.reset(commands[1]);
  if (::pipe2(answers, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  from_browser_.reset(answers[0]);
  const base::UniqueFd answers_out(answers[1]);
  base::Command command;
  command.argv = {kBrowser,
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
  command.output = base::Command::Output::null;
  // The protocol pipe is descriptors 3 (commands in) and 4 (answers out).
  command.passed = {{commands_in.get(), 3}, {answers_out.get(), 4}};
  // The browser leads a group of its own, so it and all its helpers go together.
  auto spawned = base::spawn(command);
  if (!spawned.child) throw std::runtime_error(spawned.failure.error);
  browser_ = std::move(spawned.child);
  call("Browser.getVersion");
}

HeadlessBrowser::~HeadlessBrowser() {
  try {
    session_.clear();
    send("Browser.close", nlohmann::json::object(), false);
  } catch (...) {
    // Killed below in any case.
  }
  // The leader's pid is also the id of its group; kept from before the wait, it still reaches
  // helpers after the browser is reaped.
  const pid_t group = browser_->pid();
  const auto deadline = Clock::now() + 20s;
  while (!browser_->try_wait()) {
    if (Clock::now() >= deadline) {
      browser_->kill_group();
      browser_->wait();
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  ::kill(-group, SIGKILL);  // helpers that outlived the browser
  std::error_code ignored;
  std::filesystem::remove_all(profile_, ignored);
}

// Navigation comes last, since the events and first_script must be set up before the page's first
// document loads. The first two commands go to the browser itself, even when an earlier tab is
// current.
std::string HeadlessBrowser::open(const std::string& url, const std::string& first_script) {
  const auto target = send("Target.createTarget", {{"url", "about:blank"}}, false);
  const auto attached = send("Target.attachToTarget",
                             {{"targetId", target.at("targetId")}, {"flatten", true}}, false);
  session_ = attached.at("sessionId").get<std::string>();
  call("Page.enable");
  call("Network.enable");
  if (!first_script.empty()) {
    call("Page.addScriptToEvaluateOnNewDocument", {{"source", first_script}});
  }
  call("Page.navigate", {{"url", url}});
  return session_;
}

nlohmann::json HeadlessBrowser::call(const std::string& method, const nlohmann::json& params) {
  return send(method, params, !session_.empty());
}

// Null has several meanings: undefined also arrives without a value field and reads as null. Other
// failures, such as a timeout or a closed pipe, are thrown on.
nlohmann::json HeadlessBrowser::evaluate(const std::string& expression) {
  nlohmann::json result;
  try {
    result = call("Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}});
  } catch (const std::runtime_error& e) {
    // The page went away under the expression (it navigated or reloaded): no value.
    if (std::string(e.what()).find("navigated or closed") != std::string::npos) return nullptr;
    throw;
  }
  if (result.contains("exceptionDetails")) return nullptr;
  return result.at("result").value("value", nlohmann::json());
}

nlohmann::json HeadlessBrowser::send(const std::string& method, const nlohmann::json& params,
                                     bool to_tab) {
  const int id = next_id_++;
  nlohmann::json message{{"id", id}, {"method", method}, {"params", params}};
  if (to_tab) message["sessionId"] = session_;
  // dump() escapes control characters inside strings, so the zero byte appears only as the end
  // mark.
  const std::string text = message.dump() + '\0';
  for (std::size_t sent = 0; sent < text.size();) {
    const ssize_t n = ::write(to_browser_.get(), text.data() + sent, text.size() - sent);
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
    // Each send waits for its own answer, so another id belongs to an earlier command that gave up
    // waiting; it is dropped.
    if (answer.at("id") != id) continue;
    if (answer.contains("error")) throw std::runtime_error(method + ": " + answer["error"].dump());
    return answer.value("result", nlohmann::json::object());
  }
}

// One read may bring part of a message or several: from {"id":1}, a zero byte and {"me, the first
// call returns the object and leaves {"me in buffer_. The buffer is looked at before the clock, so
// a message already read is returned even past the deadline.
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
    pollfd p{from_browser_.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::min<long>(left.count(), 100))) <= 0) continue;
    char chunk[65536];
    const ssize_t n = ::read(from_browser_.get(), chunk, sizeof chunk);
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
        // Older events go with the one taken: of A, B and C, a match on B leaves C. Events
        // therefore have to be waited for in the order they arrive.
        events_.erase(events_.begin(), it + 1);
        return event;
      }
    }
    auto message = receive(deadline);
    if (message.is_null()) return nullptr;
    if (!message.contains("id")) events_.push_back(std::move(message));
  }
}

// A page that reloads meanwhile evaluates to null, which counts as a mismatch unless null is
// wanted, so the wait carries on across a navigation. The guard is checked between evaluations;
// one slow answer can overrun it.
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
