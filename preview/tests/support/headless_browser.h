// HeadlessBrowser: a real Chromium without a window, driven through its DevTools protocol over
// a pipe, for checks of what pages do in a browser.
#pragma once

#include <sys/types.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "korimbel/base/process.h"
#include "korimbel/base/unique_fd.h"

namespace korimbel::testing {

class HeadlessBrowser {
 public:
  // Starts the browser with a fresh profile. Throws std::runtime_error when it cannot start.
  HeadlessBrowser();
  ~HeadlessBrowser();
  HeadlessBrowser(const HeadlessBrowser&) = delete;
  HeadlessBrowser& operator=(const HeadlessBrowser&) = delete;

  // Opens `url` in a new tab with its page and network events on, running `first_script` in
  // every document of the tab before the page's own scripts. Later calls go to this tab;
  // returns its session, for use().
  std::string open(const std::string& url, const std::string& first_script = "");
  // Sends later calls to the tab of that session.
  void use(const std::string& session) { session_ = session; }
  // A command to the tab; its result. Throws on an error answer or when none comes in time.
  nlohmann::json call(const std::string& method,
                      const nlohmann::json& params = nlohmann::json::object());
  // The value of a JavaScript expression in the tab (null when it throws, or when the page
  // navigates away meanwhile).
  nlohmann::json evaluate(const std::string& expression);
  // Waits up to `guard` for an event of the tab named `method` whose params pass `match`;
  // events that came before are looked at too, and taken. Null when none came.
  nlohmann::json wait_event(const std::string& method,
                            const std::function<bool(const nlohmann::json&)>& match,
                            std::chrono::milliseconds guard);
  // Waits up to `guard` until the expression's value is `wanted`.
  bool wait_until(const std::string& expression, const nlohmann::json& wanted,
                  std::chrono::milliseconds guard);

 private:
  nlohmann::json send(const std::string& method, const nlohmann::json& params, bool to_tab);
  // The next message, or null when none came before `deadline`.
  nlohmann::json receive(std::chrono::steady_clock::time_point deadline);

  std::filesystem::path profile_;
  // Declared before the browser, so that they close after it is gone.
  base::UniqueFd to_browser_;
  base::UniqueFd from_browser_;
  std::optional<base::Child> browser_;
  std::string buffer_;
  std::deque<nlohmann::json> events_;
  std::string session_;
  int next_id_ = 1;
};

}  // namespace korimbel::testing
