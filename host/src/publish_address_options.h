// The publish options about where a deploy's address points and what is done with it: --unlock
// (the live address may move to a site whose live deploy is locked), --alias (a lasting address
// of its own) and --open (the printed address in the browser, through --browser).
#pragma once

#include <optional>
#include <string>

#include "korimbel/base/browser.h"
#include "publish_options.h"
#include "site_publisher/deploy_result.h"

namespace CLI {
class App;
}

namespace korimbel::host {

void add_address_options(CLI::App& command, bool& unlock, std::optional<std::string>& alias,
                         bool& open, base::UrlLauncher& launcher);

// The usage error these options make with the provider and the other options, if any; checked
// before any prompt or request.
std::optional<std::string> address_option_misuse(const PublishOptions& options);

// Opens the result's address in the browser; when that cannot be done, says so on standard
// error with the address on a line of its own. Never changes the exit status.
void open_published_address(const DeployResult& result, const base::UrlLauncher& launcher);

}  // namespace korimbel::host
