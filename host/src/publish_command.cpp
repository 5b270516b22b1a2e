// `korimbel-site publish`: runs one publish and prints its result.
#include <signal.h>
#include <CLI/CLI.hpp>

#include <iostream>
#include <memory>
#include <optional>

#include "commands.h"
#include "korimbel/base/text.h"
#include "progress_line.h"
#include "site_publisher/site_publisher.h"
#include "token_input.h"

namespace korimbel::host {
namespace {

struct PublishOptions {
  std::string provider;
  std::string work_dir;
  MaybeText site_name;
  MaybeText site_id;
  bool force_new = false;
  std::optional<std::string> token_file;
  bool json = false;
  bool incremental = false;
  bool draft = false;
  PublisherSettings settings;
};

constexpr const char* kCommand = "korimbel-site publish";

void print_for_people(const DeployResult& result) {
  if (!result.log.empty()) std::cout << result.log << "\n\n";
  std::cout << (result.success ? "Published: " : "Failed: ") << result.message << "\n";
  if (result.url) std::cout << "\n" << (*result.url ? **result.url : "(no URL given)") << "\n";
  if (result.site_id && *result.site_id) std::cout << "Site ID: " << **result.site_id << "\n";
}

int run_publish(const PublishOptions& options) {
  // Bunny.net has no drafts: going on would replace the live site the user meant to keep.
  if (options.draft && base::ascii_lower(options.provider) == "bunnynet")
    return usage_error(kCommand, "--draft is for netlify only; Bunny.net has no draft deploys");
  const TokenInput input = read_token(options.token_file, options.provider, std::cerr);
  if (input.signal) {
    // Ends as the signal would have, now that the terminal has its echo back.
    std::cerr << "\n";
    ::signal(input.signal, SIG_DFL);
    ::raise(input.signal);
    return 128 + input.signal;
  }
  if (!input.token) return usage_error(kCommand, input.error);
  const std::string& token = *input.token;

  try {
    auto publisher =
        create_site_publisher(options.work_dir, nlohmann::json::object(), options.settings);
    // The package and the clean deploy publish the whole site: say what they will leave out,
    // so that such a publish is never short without a word.
    if (!options.incremental && !options.draft)
      for (const std::string& omitted : publisher.full_publish_omissions())
        std::cerr << kCommand << ": warning: " << omitted << "; this publish leaves it out\n";
    ProgressLine progress(stdout, ProgressLine::wanted(options.json));
    DeployOptions deploy_options;
    deploy_options.incremental = options.incremental;
    deploy_options.draft = options.draft;
    deploy_options.on_progress = progress.callback();
    const DeployResult result =
        publisher.deploy(options.provider, token, options.site_name, options.force_new,
                         options.site_id, deploy_options);
    progress.clear();
    if (options.json) {
      std::cout << result.to_json_text() << "\n";
    } else {
      print_for_people(result);
    }
    return result.success ? 0 : 1;
  } catch (const std::invalid_argument& e) {
    return usage_error(kCommand, e.what());
  }
}

}  // namespace

void add_publish_command(CLI::App& app, CommandRun& run) {
  auto options = std::make_shared<PublishOptions>();
  CLI::App* command =
      app.add_subcommand("publish", "Publish a project's site to a hosting service");
  command->footer(
      "The token (for bunnynet: the credentials JSON, {\"storageZone\": ..., \"apiKey\": ...,\n"
      "\"accountKey\": ..., \"storageRegion\": ...}) is read from --token-file; else, for\n"
      "netlify, from the NETLIFY_AUTH_TOKEN environment variable; else from standard input,\n"
      "with a prompt that does not echo when it is a terminal. It is never taken from the\n"
      "command line.\n"
      "Exit status: 0 published, 1 failed, 2 usage error.");
  command->add_option("PROVIDER", options->provider, "netlify or bunnynet (any letter case)")
      ->required();
  command->add_option("WORK_DIR", options->work_dir, "The project's working directory")->required();
  auto& settings = options->settings;
  command
      ->add_option("--site-name", options->site_name,
                   "Netlify: name of the site to create, or the new name of the site given "
                   "by --site-id")
      ->type_name("NAME");
  command->add_option("--site-id", options->site_id, "Netlify: publish to this existing site")
      ->type_name("ID");
  command->add_flag("--force-new", options->force_new, "Netlify: deploy as a new site");
  command->add_option("--token-file", options->token_file, "Read the token from FILE")
      ->type_name("FILE");
  command->add_flag("--json", options->json, "Print the result as one JSON object");
  command->add_flag("--incremental", options->incremental,
                    "Send only what changed. Netlify: send every file's digest and upload only "
                    "the contents the service lacks. Bunny.net: upload new and changed files, then "
                    "remove the ones the site no longer has; the live site is never emptied");
  command->add_flag("--draft", options->draft,
                    "Netlify: a draft deploy at an address of its own; the live site is left as "
                    "it is. Sends only what the service lacks, as --incremental does");
  command->add_option("--netlify-api", settings.netlify_api_base_url, "Netlify API base URL")
      ->type_name("URL")
      ->capture_default_str();
  command
      ->add_option("--storage-api", settings.storage_api_base_url,
                   "Bunny.net storage API base URL (default: the endpoint of the credentials' "
                   "storageRegion)")
      ->type_name("URL")
      ->capture_default_str();
  command
      ->add_option("--account-api", settings.account_api_base_url, "Bunny.net account API base URL")
      ->type_name("URL")
      ->capture_default_str();
  command
      ->add_option_function<std::string>(
          "--proxy",
          [options](const std::string& value) {
            auto& network = options->settings.network;
            network.proxy =
                value == "none" ? NetworkSettings::Proxy::none : NetworkSettings::Proxy::named;
            network.proxy_url = value == "none" ? "" : value;
          },
          "Send every request through this proxy, or through none; by default the proxy variables "
          "https_proxy, HTTPS_PROXY, all_proxy and no_proxy are honoured")
      ->type_name("URL|none");
  command
      ->add_option("--ca-file", settings.network.ca_file,
                   "Trust the certificate authorities in this PEM file instead of the "
                   "system's")
      ->type_name("FILE");
  command
      ->add_option("--cdn-suffix", settings.cdn_hostname_suffix, "Bunny.net CDN host name suffix")
      ->type_name("SUFFIX")
      ->capture_default_str();
  command->callback([options, &run] { run = [options] { return run_publish(*options); }; });
}

}  // namespace korimbel::host
