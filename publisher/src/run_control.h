// What a host steers while a run goes on: the live log it is shown and the request to stop.
#pragma once

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "site_publisher/deploy_options.h"
#include "text_format.h"

namespace korimbel {

// Thrown from inside a request's body source to stop a transfer once the host asked to stop.
class Cancelled : public std::runtime_error {
 public:
  Cancelled() : std::runtime_error("Publish cancelled") {}
};

// The callback a run's LogLines hands each line to: the host's on_log with `secrets` hidden as
// hide_secrets hides them in the result, so that the live lines and the result's log agree.
// `secrets` is read at each line, so credentials learnt during the run are hidden too.
inline std::function<void(const std::string&)> live_log(const DeployOptions& options,
                                                        const std::vector<std::string>* secrets) {
  if (!options.on_log) return {};
  return [&options, secrets](const std::string& line) {
    if (!secrets) return options.on_log(line);
    std::vector<std::string_view> keys;
    for (const std::string& secret : *secrets)
      if (secret.size() >= 8) keys.push_back(secret);
    options.on_log(without_secrets(line, keys));
  };
}

}  // namespace korimbel
