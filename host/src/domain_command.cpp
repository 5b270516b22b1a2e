// `korimbel-site domain`: puts the site a folder was published to at the user's own host name,
// telling at every step what is done and what the user must still do.
#include <signal.h>
#include <CLI/CLI.hpp>

#include <cmath>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>

#include "commands.h"
#include "korimbel/base/text.h"
#include "site_memory.h"
#include "site_publisher/custom_domain.h"
#include "stop_signals.h"
#include "token_input.h"

namespace korimbel::host {
namespace {

constexpr const char* kCommand = "korimbel-site domain";

// Filled by the command-line parser and only read by run_domain. `interval` is in seconds and
// becomes domain.poll_interval there.
struct DomainOptions {
  std::string provider;
  std::string work_dir;
  std::string hostname;
  std::optional<std::string> site_id;
  std::optional<std::string> token_file;
  int wait = 0;
  double interval = 15.0;
  bool remove = false;
  bool json = false;
  PublisherSettings settings;
  DomainSettings domain;
};

// The outcome as text, used when --json is not given. Records are listed only when the failed step
// is "dns", the case where the user has to create one; several records are alternatives, of which
// one is enough.
void print_for_people(const DomainResult& result) {
  std::cout << "\n" << (result.success ? "Done: " : "Not done: ") << result.message << "\n";
  if (!result.success && result.failed_step == "dns" && !result.records.empty()) {
    std::cout << (result.records.size() > 1 ? "DNS record to create (one of):\n"
                                            : "DNS record to create:\n");
    for (const DnsRecord& record : result.records) std::cout << "  " << record.line() << "\n";
  }
  if (result.success && !result.url.empty()) std::cout << "Live at " << result.url << "\n";
}

// Goes from the cheapest check to the dearest: provider, folder, host name and resolver are
// refused with a usage error before the token is read, and the token is read before any work on
// the domain starts. A failure after that gives 1 or 130, not the usage status.
int run_domain(const DomainOptions& options) {
  const std::string provider = base::ascii_lower(options.provider);
  if (provider != "netlify" && provider != "bunnynet")
    return usage_error(kCommand, "unknown provider " + options.provider + " (netlify or bunnynet)");
  std::error_code error;
  if (!std::filesystem::is_directory(options.work_dir, error))
    return usage_error(kCommand, "no such folder: " + options.work_dir);
  const DomainNameCheck name = check_domain_name(options.hostname);
  if (!name.name) return usage_error(kCommand, "'" + options.hostname + "': " + name.error);
  if (!options.domain.resolver.empty())
    if (const std::string problem = resolver_address_problem(options.domain.resolver);
        !problem.empty())
      return usage_error(kCommand, "--resolver " + options.domain.resolver + ": " + problem);

  // The site the folder was published to, unless --site-id names one.
  const std::string folder = std::filesystem::canonical(options.work_dir, error).string();
  // The memory is keyed by the canonical folder path, so different spellings of one folder find
  // the same site. If canonical() failed, `error` stays set and the memory is neither searched
  // here nor written at the end; the command itself can still go on with --site-id.
  std::optional<SiteMemory> memory;
  if (const auto file = SiteMemory::default_file()) memory.emplace(*file);
  std::optional<RememberedSite> remembered =
      memory && !error ? memory->find(folder, provider) : std::nullopt;
  std::string site_id = options.site_id.value_or("");
  // An id from --site-id wins over the remembered one. For bunnynet the remembered id is not used,
  // and an empty id is allowed to go into the request.
  if (site_id.empty() && remembered && provider == "netlify") site_id = remembered->site_id;
  if (site_id.empty() && provider == "netlify")
    return usage_error(kCommand, "no Netlify site is remembered for " + options.work_dir +
                                     "; publish it first or give --site-id");

  const TokenInput input = read_token(options.token_file, provider, std::cerr);
  // A signal that arrived while the token was being read is raised again with its default action,
  // so that the parent process sees this one ended by the signal. The return is reached only if
  // raise() did not end the process.
  if (input.signal) {
    std::cerr << "\n";
    ::signal(input.signal, SIG_DFL);
    ::raise(input.signal);
    return 128 + input.signal;
  }
  if (!input.token) return usage_error(kCommand, input.error);
  if (input.token->empty()) return usage_error(kCommand, "the token is empty");

  // Made only now, since signals during the token input are handled above. It must outlive the
  // call to set_up_custom_domain, because the request holds a pointer to its flag.
  StopSignals stop;
  DomainRequest request;
  request.provider = provider;
  request.token = *input.token;
  request.site_id = site_id;
  request.hostname = options.hostname;
  request.remove = options.remove;
  request.wait = std::chrono::seconds(options.wait);
  request.cancel = &stop.flag();
  // With --json no progress lines are printed, so that standard output holds just the one object.
  if (!options.json)
    request.on_log = [](const std::string& line) { std::cout << line << std::endl; };
  DomainSettings domain = options.domain;
  // Rounded to whole milliseconds: the default 15.0 gives 15000, and the smallest value the option
  // accepts, 0.01, gives 10, so the pause does not become zero.
  domain.poll_interval = std::chrono::milliseconds(std::llround(options.interval * 1000.0));
  const DomainResult result = set_up_custom_domain(options.settings, domain, request);

  if (options.json) {
    // Bytes that are not valid UTF-8 are replaced; the default handler would throw and the outcome
    // would be lost.
    std::cout << result.to_json().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
              << "\n";
  } else {
    print_for_people(result);
  }

  // The name is remembered with the site once it serves it, so that publish and deploys show it.
  const bool served = result.success && !options.remove;
  const bool detached = result.success && options.remove;
  if (memory && !error &&
      (served || (detached && remembered && remembered->domain == result.hostname))) {
    // Starts from the remembered entry, so that fields not set below keep their values; a folder
    // without one gets a new entry. A failed write is only a warning and leaves the exit status
    // alone, as the domain change itself has succeeded.
    RememberedSite site = remembered.value_or(RememberedSite{});
    if (provider == "netlify") site.site_id = site_id;
    if (site.site_name.empty()) site.site_name = result.site_name;
    site.domain = served ? result.hostname : "";
    if (const auto failure = memory->remember(folder, provider, site))
      std::cerr << kCommand
                << ": warning: the domain is not remembered for this folder: " << *failure << "\n";
  }
  // A stop that came too late to prevent success still gives 0. Otherwise 130 is returned for
  // whichever signal set the flag, SIGTERM included.
  if (stop.stopped() && !result.success) return 130;
  return result.success ? 0 : 1;
}

}  // namespace

// The options live in a shared_ptr because the parser writes into them after this function has
// returned and the stored work reads them later still. `run` is captured by reference, so the
// caller must keep it alive until parsing is over.
void add_domain_command(CLI::App& app, CommandRun& run) {
  auto options = std::make_shared<DomainOptions>();
  CLI::App* command =
      app.add_subcommand("domain", "Serve a published site at your own host name, with HTTPS");
  command->footer(
      "Attaches HOSTNAME to the site WORK_DIR was published to (Netlify: its custom domain, or a\n"
      "domain alias when it has one already; Bunny.net: a host name of the pull zone), prints\n"
      "the DNS record to create, checks DNS itself, and once the name points at the service\n"
      "asks for its certificate (Bunny.net: and forces HTTPS). Running it again is harmless:\n"
      "it goes on from where the name is. The token is read as for publish.\n"
      "Exit status: 0 attached with its certificate issued (with --remove: detached), 1 a step\n"
      "is still to do or failed (the output says which), 2 usage error (a bad host name is\n"
      "refused before any request), 130 stopped by Ctrl-C or SIGTERM.");
  command->add_option("PROVIDER", options->provider, "netlify or bunnynet (any letter case)")
      ->required();
  command->add_option("WORK_DIR", options->work_dir, "The project's working directory")->required();
  command
      ->add_option("HOSTNAME", options->hostname,
                   "The host name, e.g. photos.example.com (international names too)")
      ->required();
  // The upper limit is one day. The value counts whole seconds, unlike --interval, which takes
  // fractions.
  command
      ->add_option("--wait", options->wait,
                   "Keep checking DNS (then the certificate) for up to SECONDS")
      ->type_name("SECONDS")
      ->check(CLI::Range(0, 86'400));
  command->add_option("--interval", options->interval, "Seconds between two checks while waiting")
      ->type_name("SECONDS")
      ->check(CLI::Range(0.01, 3'600.0))
      ->capture_default_str();
  command->add_flag("--remove", options->remove,
                    "Detach the host name, and say which DNS record may then be deleted");
  command->add_flag("--json", options->json, "Print the outcome as one JSON object");
  command
      ->add_option("--site-id", options->site_id,
                   "Netlify: the site; Bunny.net: the pull zone (default: the site this folder "
                   "was published to; for Bunny.net the pull zone of the credentials' storage "
                   "zone)")
      ->type_name("ID");
  command->add_option("--token-file", options->token_file, "Read the token from FILE")
      ->type_name("FILE");
  // The address is not checked by the parser but in run_domain, which can then say what is wrong
  // with it.
  command
      ->add_option("--resolver", options->domain.resolver,
                   "Ask this DNS server (IPv4, port 53 by default) instead of the system's")
      ->type_name("ADDRESS[:PORT]");
  // A reference into the shared options, so these flags overwrite the built-in addresses in place,
  // and capture_default_str shows those built-in values in the help.
  auto& settings = options->settings;
  command->add_option("--netlify-api", settings.netlify_api_base_url, "Netlify API base URL")
      ->type_name("URL")
      ->capture_default_str();
  command
      ->add_option("--account-api", settings.account_api_base_url, "Bunny.net account API base URL")
      ->type_name("URL")
      ->capture_default_str();
  command
      ->add_option("--cdn-suffix", settings.cdn_hostname_suffix, "Bunny.net CDN host name suffix")
      ->type_name("SUFFIX")
      ->capture_default_str();
  command->callback([options, &run] { run = [options] { return run_domain(*options); }; });
}

}  // namespace korimbel::host
