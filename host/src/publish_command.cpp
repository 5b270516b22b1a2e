// `korimbel-site publish`: runs one publish and prints its result.
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>

#include "commands.h"
#include "site_publisher/site_publisher.h"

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
  PublisherSettings settings;
};

int usage_error(const std::string& text) {
  std::cerr << "korimbel-site publish: " << text << "\n"
            << "Usage: korimbel-site publish PROVIDER WORK_DIR [--site-name NAME] [--site-id ID]\n"
               "       [--force-new] [--token-file FILE] [--json] [--netlify-api URL]\n"
               "       [--storage-api URL] [--account-api URL] [--cdn-suffix SUFFIX]\n"
               "The token (for bunnynet: the credentials JSON) is read from --token-file,\n"
               "else from standard input.\n";
  return kUsageError;
}

std::string trim(const std::string& text) {
  const char* blanks = " \t\r\n";
  const auto first = text.find_first_not_of(blanks);
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// Parses the arguments; returns an error text, or nothing when they are fine.
std::optional<std::string> parse(const std::vector<std::string>& args, PublishOptions& options) {
  std::vector<std::string> positional;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= args.size()) return std::nullopt;
      return args[++i];
    };
    if (arg == "--force-new") {
      options.force_new = true;
    } else if (arg == "--json") {
      options.json = true;
    } else if (arg == "--site-name" || arg == "--site-id" || arg == "--token-file" ||
               arg == "--netlify-api" || arg == "--storage-api" || arg == "--account-api" ||
               arg == "--cdn-suffix") {
      auto v = value();
      if (!v) return arg + " needs a value";
      if (arg == "--site-name") options.site_name = *v;
      if (arg == "--site-id") options.site_id = *v;
      if (arg == "--token-file") options.token_file = *v;
      if (arg == "--netlify-api") options.settings.netlify_api_base_url = *v;
      if (arg == "--storage-api") options.settings.storage_api_base_url = *v;
      if (arg == "--account-api") options.settings.account_api_base_url = *v;
      if (arg == "--cdn-suffix") options.settings.cdn_hostname_suffix = *v;
    } else if (arg.size() > 1 && arg[0] == '-' && arg != "-") {
      return "unknown option " + arg;
    } else {
      positional.push_back(arg);
    }
  }
  if (positional.size() != 2) return "expected PROVIDER and WORK_DIR";
  options.provider = positional[0];
  options.work_dir = positional[1];
  return std::nullopt;
}

std::optional<std::string> read_token(const PublishOptions& options) {
  std::string text;
  if (options.token_file) {
    std::ifstream in(*options.token_file, std::ios::binary);
    if (!in) return std::nullopt;
    text.assign(std::istreambuf_iterator<char>(in), {});
  } else {
    text.assign(std::istreambuf_iterator<char>(std::cin), {});
  }
  return trim(text);
}

void print_for_people(const DeployResult& result) {
  if (!result.log.empty()) std::cout << result.log << "\n\n";
  std::cout << (result.success ? "Published: " : "Failed: ") << result.message << "\n";
  if (result.url) std::cout << "\n" << (*result.url ? **result.url : "(no URL given)") << "\n";
  if (result.site_id && *result.site_id) std::cout << "Site ID: " << **result.site_id << "\n";
}

}  // namespace

int run_publish(const std::vector<std::string>& args) {
  PublishOptions options;
  if (auto error = parse(args, options)) return usage_error(*error);
  auto token = read_token(options);
  if (!token) return usage_error("cannot read the token file " + *options.token_file);

  try {
    auto publisher =
        create_site_publisher(options.work_dir, nlohmann::json::object(), options.settings);
    const DeployResult result = publisher.deploy(options.provider, *token, options.site_name,
                                                 options.force_new, options.site_id);
    if (options.json) {
      std::cout << result.to_json_text() << "\n";
    } else {
      print_for_people(result);
    }
    return result.success ? 0 : 1;
  } catch (const std::invalid_argument& e) {
    return usage_error(e.what());
  }
}

}  // namespace korimbel::host
