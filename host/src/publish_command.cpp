// `korimbel-site publish`: runs one publish and prints its result.
#include <signal.h>
#include <CLI/CLI.hpp>

#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>

#include "commands.h"
#include "content_check.h"
#include "korimbel/base/browser.h"
#include "korimbel/base/text.h"
#include "progress_line.h"
#include "publish_address_options.h"
#include "publish_options.h"
#include "site_memory.h"
#include "site_publisher/site_publisher.h"
#include "stop_signals.h"
#include "token_input.h"

namespace korimbel::host {
namespace {

// Prefixes the warnings, and is the command that usage_error names in its hint to try --help.
constexpr const char* kCommand = "korimbel-site publish";

// Lines of the command's own go where the log goes for people, and to standard error beside
// --json, whose standard output is the one object. With --json only warnings are written: the
// object itself names the site.
void notice(const PublishOptions& options, ProgressLine& progress, const std::string& text) {
  if (options.json) {
    std::cerr << text << "\n";
  } else {
    // Keeps a progress line that is still drawn below the text; once the line has been cleared
    // this is plain output.
    progress.print_above(text);
  }
}

// The publisher marks a cancelled run only by how its message begins. Both the wording for people
// and exit status 130 hang on this prefix, so it must change together with the publisher's text.
bool is_cancelled(const DeployResult& result) {
  return !result.success && result.message.starts_with("Publish cancelled");
}

// The log has been shown live: the outcome follows after a blank line.
void print_for_people(const DeployResult& result, std::uint64_t files_total) {
  // An absent list counts as no failed files.
  const std::size_t missing = result.failed_files ? result.failed_files->size() : 0;
  std::cout << "\n";
  // A success can still lack files: with 3 failures among 120 this prints "Published with 3 of 120
  // files missing", and run_publish then returns 1.
  if (result.success && missing > 0) {
    std::cout << "Published with " << missing << " of " << files_total << " files missing\n";
  } else if (result.success) {
    // A dry run's message already says what it is, and "Published: " in front of it would be
    // untrue.
    std::cout << (result.message.starts_with("Dry run") ? "" : "Published: ") << result.message
              << "\n";
  } else {
    std::cout << (is_cancelled(result) ? "" : "Failed: ") << result.message << "\n";
  }
  for (const FailedFile& file : result.failed_files.value_or(std::vector<FailedFile>{}))
    std::cout << "  " << file.path << ": " << file.reason << "\n";
  // Two levels of optional: no outer value means there is no address to speak of and prints
  // nothing, while an outer value holding null prints "(no URL given)".
  if (result.url) std::cout << "\n" << (*result.url ? **result.url : "(no URL given)") << "\n";
  if (result.site_id && *result.site_id) std::cout << "Site ID: " << **result.site_id << "\n";
}

// Goes from the checks that need no token, through the deploy, to what is remembered for the next
// run. The result is printed before the memory is written, so a failure to save it shows up as a
// warning and leaves the exit status alone.
int run_publish(const PublishOptions& options) {
  if (const auto problem = usage_problem(options)) return usage_error(kCommand, *problem);
  if (const auto misuse = address_option_misuse(options)) return usage_error(kCommand, *misuse);
  const std::string provider = base::ascii_lower(options.provider);
  std::error_code error;
  // The resolved path is the memory's key, so that "site" and "./site" find the same entry. On
  // failure this overload sets error instead of throwing, and each later use of the memory tests
  // error first.
  const std::string folder = std::filesystem::canonical(options.work_dir, error).string();
  std::optional<SiteMemory> memory;
  // Without a place for the file the publish still runs, just with nothing looked up or saved.
  if (const auto file = SiteMemory::default_file())
    memory.emplace(*file, [](const std::string& text) {
      std::cerr << kCommand << ": warning: " << text << "\n";
    });
  // The provider is part of the lookup, so one folder can have an entry for netlify and another
  // for bunnynet.
  const std::optional<RememberedSite> remembered =
      memory && !error ? memory->find(folder, provider) : std::nullopt;
  // Any option that names a site or asks for a new one overrules the memory. An entry may also
  // have an empty site ID, as when only pending purges were saved for the folder; that gives no
  // site to go to.
  const bool to_remembered = remembered && !remembered->site_id.empty() && !options.site_id &&
                             !options.site_name && !options.force_new;

  // Before the token is asked for: with --strict a finding ends the run before anything else.
  if (const auto refused =
          check_before_publish(options.work_dir, options.provider, options.strict,
                               options.strip_location, options.json ? std::cerr : std::cout)) {
    // The refusal has the form of a deploy result, so a reader of --json gets its one object here
    // as well.
    if (options.json) {
      std::cout << refused->to_json_text() << "\n";
    } else {
      std::cout << refused->log << "\n";
      // No upload has been counted yet; the total shows only in the line about a success with
      // missing files.
      print_for_people(*refused, 0);
    }
    return 1;
  }

  const TokenInput input = read_token(options.token_file, options.provider, std::cerr);
  // Raising the signal again with its default action lets the calling shell see a program ended by
  // that signal. The return below matters only if the process survives it, and gives the same
  // number a shell would: 128 + 2 = 130 for SIGINT.
  if (input.signal) {
    // Ends as the signal would have, now that the terminal has its echo back.
    std::cerr << "\n";
    ::signal(input.signal, SIG_DFL);
    ::raise(input.signal);
    return 128 + input.signal;
  }
  // No token at all comes with the reader's own explanation; an empty one is caught separately,
  // before any request is made with it.
  if (!input.token) return usage_error(kCommand, input.error);
  if (input.token->empty()) return usage_error(kCommand, "the token is empty");
  const std::string& token = *input.token;

  try {
    // A copy, since options is const and the digest folder is added for this run alone.
    PublisherSettings settings = options.settings;
    // The digests are kept beside the site memory, so that a republish reads only what changed.
    if (const auto file = SiteMemory::default_file())
      settings.digest_store_dir = file->parent_path().string();
    auto publisher = create_site_publisher(options.work_dir, nlohmann::json::object(), settings);
    // The package and the clean deploy publish the whole site: say what they will leave out,
    // so that such a publish is never short without a word.
    if (options.full)
      for (const std::string& omitted : publisher.full_publish_omissions())
        std::cerr << kCommand << ": warning: " << omitted << "; this publish leaves it out\n";
    // Created after the token has been read, because that step reports its signals by itself
    // through input.signal. It must live until deploy returns, as the publisher is given a pointer
    // to its flag.
    StopSignals stop;
    // Its destructor removes a drawn line, so an exception out of deploy does not leave half a
    // line in front of the error text.
    ProgressLine progress(stdout, ProgressLine::wanted(options.json));
    // From here on a value means that an existing site is being updated, whether the ID was typed
    // or remembered. The test for a newly created site further down relies on this.
    MaybeText site_id = options.site_id;
    if (to_remembered) {
      site_id = remembered->site_id;
      if (!options.json)
        notice(options, progress,
               "Publishing to the site this folder went to before: " + remembered->site_name +
                   " (--site-id " + remembered->site_id + "); --force-new makes a new site");
    }
    DeployOptions deploy_options;
    // The mode follows --full alone; --incremental merely names the default.
    deploy_options.incremental = !options.full;
    deploy_options.draft = options.draft;
    deploy_options.unlock = options.unlock;
    deploy_options.alias = options.alias;
    deploy_options.title = options.message;
    // The sync: pages after what they show, and only what changed purged from the CDN.
    deploy_options.pages_last = !options.full;
    deploy_options.purge_changed_urls = !options.full;
    deploy_options.dry_run = options.dry_run;
    // --yes lifts the guard that stops a publish from removing more than half of the zone's files.
    deploy_options.guard_deletions = !options.yes;
    deploy_options.strip_location = options.strip_location;
    deploy_options.rehash = options.rehash;
    deploy_options.report_failed_files = true;
    // The sync purges what an earlier run changed but could not purge, and says what it could
    // not purge itself, for the next run.
    const bool keeps_purges = provider == "bunnynet" && !options.full;
    deploy_options.report_unpurged_urls = keeps_purges;
    // Hands over what the last run left unpurged, so that this one can catch up on it.
    if (keeps_purges && remembered) deploy_options.pending_purge_urls = remembered->pending_purges;
    deploy_options.cancel = &stop.flag();
    DeployProgress last;
    // Empty when no line is to be drawn, such as with piped output or --json.
    const ProgressCallback draw = progress.callback();
    // Set even when nothing is drawn, because the last report supplies the file total for the
    // summary.
    deploy_options.on_progress = [&](const DeployProgress& now) {
      last = now;
      if (draw) draw(now);
    };
    // With --json no log handler is set, so log lines do not mix with the object on standard
    // output.
    if (!options.json)
      deploy_options.on_log = [&](const std::string& line) { progress.print_above(line); };

    const DeployResult result = publisher.deploy(provider, token, options.site_name,
                                                 options.force_new, site_id, deploy_options);
    // Must come before the result is printed, or its first line would run on from the progress
    // text. Notices after this point are ordinary lines.
    progress.clear();
    if (options.json) {
      std::cout << result.to_json_text() << "\n";
    } else {
      print_for_people(result, last.files_total);
    }
    // Puts the result out ahead of the hints below, which go to standard error with --json, and
    // ahead of a browser being started.
    std::cout.flush();

    // This hint and those that follow are picked by phrases in the publisher's message. If such a
    // phrase is reworded there, the hint disappears without an error, while the publish itself is
    // unaffected.
    if (result.message.find("already taken") != std::string::npos) {
      std::string line = "To update a site you already have, publish with --site-id ID";
      if (remembered && !remembered->site_id.empty())
        line += "; this folder's site is " + remembered->site_name + ", --site-id " +
                remembered->site_id;
      notice(options, progress, line);
    }
    if (result.message.find("is locked, so a new deploy would not be published") !=
        std::string::npos)
      notice(options, progress,
             "Or publish with --unlock to unlock it from here, or with --draft for a draft that "
             "leaves the live site as it is");
    if (result.message.find("the outcome is unknown") != std::string::npos) {
      // The ID the service reported comes first, since the run may have created the site;
      // otherwise the one that was asked for. With neither, the suggested command leaves --site-id
      // out.
      const MaybeText target = result.site_id && *result.site_id ? *result.site_id : site_id;
      notice(options, progress,
             "See what Netlify made with: korimbel-site deploys netlify " + options.work_dir +
                 (target ? " --site-id " + *target : std::string()));
    }
    // Only when the ID came from the memory: after a mistyped --site-id, talk of the folder's
    // earlier site would mislead.
    if (to_remembered && result.message.starts_with("Site not found on Netlify"))
      notice(options, progress,
             "The site this folder went to before is gone from Netlify; --force-new makes a new "
             "site");
    // The publisher's answer when guard_deletions holds a publish back, hence the pointer to
    // --yes.
    if (result.message.starts_with("Stopped before any change"))
      notice(options, progress,
             "Check the folder; if those files are meant to go, --yes confirms it");
    // A site this run created is remembered even when the publish then failed, so that the
    // retry updates it rather than creating another.
    const std::optional<RememberedSite> created =
        result.success || site_id ? std::nullopt
                                  : created_site(result.log, options.settings.netlify_site_suffix);
    // Dry runs and drafts leave the live site as it is, so they do not link the folder to a site.
    // An alias deploy does get this far, but the address saved for it is the earlier one.
    if ((result.success || created) && !options.dry_run && !options.draft && memory && !error) {
      // Starts from what the log told about a site created by a failed run, or blank after a
      // success. What the result itself reports then takes precedence, field by field.
      RememberedSite site = created.value_or(RememberedSite{});
      if (result.site_id && *result.site_id) site.site_id = **result.site_id;
      if (result.site_name && *result.site_name) site.site_name = **result.site_name;
      if (result.url && *result.url) site.url = **result.url;
      // An alias is the proof's address, not the site's.
      if (options.alias) site.url = remembered ? remembered->url : std::string();
      // The record is built anew, so the old list has to be carried over by hand. A sync that
      // reports its unpurged URLs replaces it, and an empty report clears it; a Netlify or --full
      // publish keeps it as it was.
      site.pending_purges =
          keeps_purges && result.unpurged_urls
              ? *result.unpurged_urls
              : (remembered ? remembered->pending_purges : std::vector<std::string>{});
      // The custom domain stays with the site it was set up for.
      if (remembered && remembered->site_id == site.site_id) site.domain = remembered->domain;
      if (const auto failure = memory->remember(folder, provider, site)) {
        std::cerr << kCommand
                  << ": warning: the site is not remembered for this folder: " << *failure << "\n";
      } else if (!options.json && !site.site_id.empty() &&
                 (!remembered || remembered->site_id != site.site_id)) {
        // Said only when the link is new or has moved to another ID; publishing to the same site
        // again stays quiet.
        notice(options, progress,
               "This folder is now linked to " + site.site_name + " (--site-id " + site.site_id +
                   "): the next publish of it goes there; --force-new makes a new site");
      }
    }

    // A failed or stopped sync may leave changed URLs in the CDN cache: kept for the next run.
    if (!result.success && keeps_purges && !options.dry_run && memory && !error &&
        result.unpurged_urls &&
        *result.unpurged_urls !=
            (remembered ? remembered->pending_purges : std::vector<std::string>{})) {
      // Reached only when the list differs from the one on record. Starting from the whole old
      // entry keeps its site and domain; a folder without an entry gets one with an empty site ID,
      // which to_remembered ignores.
      RememberedSite site = remembered.value_or(RememberedSite{});
      site.pending_purges = *result.unpurged_urls;
      if (const auto failure = memory->remember(folder, provider, site))
        std::cerr << kCommand
                  << ": warning: the URLs left in the CDN cache are not remembered: " << *failure
                  << "\n";
    }
    // The domain belongs to the remembered site, so the published ID must match it. An absent and
    // a null ID both become "" here, which matches only an entry that has no ID either.
    if (result.success && !options.json && !options.dry_run && !options.draft && !options.alias &&
        remembered && !remembered->domain.empty() &&
        result.site_id.value_or(MaybeText()).value_or("") == remembered->site_id)
      notice(options, progress, "Live at https://" + remembered->domain);

    // Drafts and aliases are opened too, at their own address; a dry run has published nothing to
    // show.
    if (result.success && options.open && !options.dry_run)
      open_published_address(result, options.launcher);

    // The same status for every stop signal, though a shell would give 143 for SIGTERM. Tested
    // first, since a cancelled run is also a failed one and would otherwise return 1.
    if (is_cancelled(result)) return 130;
    const bool all_arrived = !result.failed_files || result.failed_files->empty();
    return result.success && all_arrived ? 0 : 1;
  } catch (const std::invalid_argument& e) {
    // Reports a value that the publisher rejects in the same way as the checks at the top.
    return usage_error(kCommand, e.what());
  }
}

}  // namespace

void add_publish_command(CLI::App& app, CommandRun& run) {
  // Shared because CLI11 writes to these fields after this function has returned, and run reads
  // them later still. The callback and the stored run each hold a reference.
  auto options = std::make_shared<PublishOptions>();
  CLI::App* command =
      app.add_subcommand("publish", "Publish a project's site to a hosting service");
  command->footer(
      "The token (for bunnynet: the credentials JSON, {\"storageZone\": ..., \"apiKey\": ...,\n"
      "\"accountKey\": ..., \"storageRegion\": ...}) is read from --token-file; else, for\n"
      "netlify, from the NETLIFY_AUTH_TOKEN environment variable; else from standard input,\n"
      "with a prompt that does not echo when it is a terminal. It is never taken from the\n"
      "command line.\n"
      "By default netlify sends every file's digest, uploads only what the service lacks and\n"
      "waits until the deploy is live; bunnynet uploads new and changed files, then removes the\n"
      "ones the site no longer has: the live site is never emptied. --full takes the desktop\n"
      "application's flows instead: netlify, one package whose processing is not waited for;\n"
      "bunnynet, the zone is emptied first, so the site is down or partial until every upload\n"
      "is in, and stays so if the publish stops.\n"
      "The site a folder was published to is remembered (in $XDG_STATE_HOME/korimbel/sites.json)\n"
      "and used again unless --site-id, --site-name or --force-new is given.\n"
      "Exit status: 0 published with every file, 1 failed or files missing, 2 usage error,\n"
      "130 stopped by Ctrl-C, SIGTERM or SIGHUP.");
  // Kept as typed, so that an error can quote the user's own spelling; lower case is applied where
  // the name is compared.
  command->add_option("PROVIDER", options->provider, "netlify or bunnynet (any letter case)")
      ->required();
  // Whether the folder exists is left to usage_problem, which gives the system's reason.
  command->add_option("WORK_DIR", options->work_dir, "The project's working directory")->required();
  // Refers into the shared options, so the bindings below stay valid for as long as those do.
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
                    "Send only what changed (the default). Netlify: send every file's digest and "
                    "upload only the contents the service lacks. Bunny.net: upload new and changed "
                    "files, then remove the ones the site no longer has; the live site is never "
                    "emptied");
  command->add_flag("--full", options->full,
                    "The desktop application's flows: Netlify, the whole site as one package, not "
                    "waited for; Bunny.net, empty the zone, then upload everything (risk: the site "
                    "is down or partial while it runs, and stays so if it fails or stops)");
  command->add_flag("-n,--dry-run", options->dry_run,
                    "Compare the folder with the site and print the plan (files and MB to upload, "
                    "files to remove); change nothing");
  command->add_flag("-y,--yes", options->yes,
                    "Bunny.net: go on when the publish removes more than half of the zone's files");
  command->add_flag("--draft", options->draft,
                    "Netlify: a draft deploy at an address of its own; the live site is left as "
                    "it is. Sends only what the service lacks, as --incremental does");
  add_address_options(*command, options->unlock, options->alias, options->open, options->launcher);
  command
      ->add_option("--message", options->message,
                   "Netlify: the deploy's title, shown in the site's list of deploys")
      ->type_name("TEXT");
  command->add_flag("--strict", options->strict,
                    "Send nothing when the content check (see 'korimbel-site check') finds "
                    "anything; without it its findings are printed as warnings");
  command->add_flag("--strip-location", options->strip_location,
                    "Send images without their GPS position and camera or lens serial numbers; "
                    "the files in the folder stay as they are. HEIC, AVIF and JPEG XL images "
                    "holding either, JPEGs of several pictures and images whose metadata cannot "
                    "be read stop the publish before anything is sent");
  command->add_flag("--rehash", options->rehash,
                    "Read and hash every file again, as if no digest were kept from earlier "
                    "publishes of the folder, and keep the new digests");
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
  // A function rather than a plain binding, because one value sets two fields. "none" selects no
  // proxy and empties the address; any other text selects a named proxy with that text as its
  // address. When the option is absent neither field is touched, which leaves the environment
  // variables in force.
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
  // Runs during parsing, and only when this command was given. It just stores the work, which main
  // starts once the whole command line has been accepted, so a parse error means that nothing is
  // published.
  command->callback([options, &run] { run = [options] { return run_publish(*options); }; });
}

}  // namespace korimbel::host
