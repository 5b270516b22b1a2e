/*
 * Registers the options about a deploy's address, checks that they fit the rest of the command
 * line, and hands the published address to a browser. The work falls at three moments:
 * registration before parsing, the misuse check after parsing and before the token is read, and
 * opening once a deploy has succeeded. Nothing is kept here in between; values travel through the
 * caller's variables, PublishOptions and DeployResult.
 */
#include "publish_address_options.h"

#include <CLI/CLI.hpp>

#include <iostream>

#include "korimbel/base/text.h"
#include "site_publisher/netlify_alias.h"

namespace korimbel::host {

// CLI11 writes through these references during parsing, so the caller's variables must outlive
// that; the publish command passes members of its shared options.
void add_address_options(CLI::App& command, bool& unlock, std::optional<std::string>& alias,
                         bool& open, base::UrlLauncher& launcher) {
  command.add_flag("--unlock", unlock,
                   "Netlify: when the site's live deploy is locked (auto publishing stopped), "
                   "unlock it and publish. Without it a publish to a locked site stops before "
                   "any upload, since the new deploy would not go live");
  command
      .add_option("--alias", alias,
                  "Netlify: a deploy at the lasting address https://NAME--SITENAME.netlify.app "
                  "that never becomes the live site; publishing again with the same NAME moves "
                  "that address to the new deploy. NAME: 1 to 37 lowercase letters, digits and "
                  "hyphens, neither first nor last a hyphen. Sends only what the service lacks")
      ->type_name("NAME");
  command.add_flag("--open", open,
                   "After a successful publish, open the printed address (live site, draft or "
                   "alias) in the browser");
  // The help shows the program name that the launcher holds at this moment, so a default has to be
  // set before this call.
  command.add_option("--browser", launcher.program, "The program that --open hands the address to")
      ->type_name("PROGRAM")
      ->capture_default_str();
}

std::optional<std::string> address_option_misuse(const PublishOptions& options) {
  const auto& alias = options.alias;
  const bool unlock = options.unlock;
  // Any other name is treated as netlify below, so usage_problem must have checked the provider
  // first.
  const bool bunny = base::ascii_lower(options.provider) == "bunnynet";
  if (alias && bunny) return "--alias is for netlify only; Bunny.net has no alias deploys";
  if (unlock && bunny) return "--unlock is for netlify only; Bunny.net has no locked deploys";
  // An empty NAME still counts as given and is judged by the naming rule.
  if (alias && !is_valid_netlify_alias(*alias))
    return "--alias '" + *alias + "': " + kNetlifyAliasRule;
  // Neither ever replaces the live site, so unlocking it would only undo the owner's lock.
  if (alias && unlock)
    return "--alias and --unlock do not go together: an alias deploy never "
           "replaces the live site, so there is no lock to lift";
  if (alias && options.full)
    return "--alias and --full do not go together: an alias deploy is always sent as digests";
  if (options.draft && unlock)
    return "--draft and --unlock do not go together: a draft never replaces "
           "the live site, so there is no lock to lift";
  return std::nullopt;
}

void open_published_address(const DeployResult& result, const base::UrlLauncher& launcher) {
  // The address is an optional within an optional: one left out, a null one and an empty one all
  // end here, before the double dereference below.
  if (!result.url || !*result.url || (*result.url)->empty()) {
    std::cerr << "korimbel-site publish: --open: the service gave no address to open\n";
    return;
  }
  const std::string& url = **result.url;
  const base::UrlOpened opened = base::open_url(url, launcher);
  if (opened.opened) return;
  std::cerr << "korimbel-site publish: could not open a browser (" << opened.reason
            << "); open the address yourself:\n"
            << url << "\n";
}

}  // namespace korimbel::host
