// `korimbel-site check`: the content check of a site folder, as a short report or as JSON.
#include <sys/stat.h>
#include <CLI/CLI.hpp>

#include <iostream>
#include <memory>

#include "commands.h"
#include "site_publisher/site_check.h"

namespace korimbel::host {
namespace {

struct CheckOptions {
  std::string work_dir;
  bool json = false;
};

int run_check(const CheckOptions& options) {
  struct stat info {};
  if (::stat(options.work_dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
    return usage_error("korimbel-site check", "not a folder: " + options.work_dir);
  const SiteCheckReport report = check_site(options.work_dir);
  if (options.json) {
    // A file name from an old disk may not be UTF-8; it must not make the report unwritable.
    // ASCII only, so no name puts a control character (C1 among them) on a terminal either.
    std::cout << report.to_json().dump(-1, ' ', true, nlohmann::json::error_handler_t::replace)
              << "\n";
  } else {
    for (const std::string& line : report.summary_lines()) std::cout << line << "\n";
  }
  return report.clean() ? 0 : 1;
}

}  // namespace

void add_check_command(CLI::App& app, CommandRun& run) {
  auto options = std::make_shared<CheckOptions>();
  CLI::App* command =
      app.add_subcommand("check", "Check a site folder before publishing it; nothing is sent");
  command->footer(
      "Reports images whose metadata holds a GPS position, a camera or lens serial number or\n"
      "the owner's name; names with #, ? or control characters, paths over 255 bytes and\n"
      "files over Netlify's 10 MB; and links, images, scripts and stylesheet urls that point\n"
      "to files the site does not have (external links are not fetched); pages over 10 MB or\n"
      "nested over 512 elements deep, whose references are not read; and what a publish cannot\n"
      "send: pipes, devices, links to nothing, unreadable files, linked folders.\n"
      "Exit status: 0 nothing found, 1 something found, 2 usage error.");
  command->add_option("WORK_DIR", options->work_dir, "The project's working directory")->required();
  command->add_flag("--json", options->json, "Print the report as one JSON object");
  command->callback([options, &run] { run = [options] { return run_check(*options); }; });
}

}  // namespace korimbel::host
