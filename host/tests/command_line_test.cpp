// korimbel-site's command line as a user meets it: help, version and the usage errors.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "program_runner.h"

namespace {

using korimbel::testing::run_process;

// Splits text at its newlines and drops them, so "a\nb\n" and "a\nb" both give two lines. A blank
// line in the middle stays as an empty string, and empty text gives no lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Each text in `mentions` only has to occur somewhere in the help, so wording and layout can
// change freely. An option added to a command is covered here only once it is added to that
// command's list.
TEST(CommandLine, HelpOfEveryCommandDescribesAllItsOptions) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> mentions;
  };
  const Case cases[] = {
      {{"--help"}, {"Usage: korimbel-site", "publish", "preview", "--version"}},
      {{"-h"}, {"Usage: korimbel-site", "publish", "preview"}},
      {{"publish", "--help"},
       {"Usage: korimbel-site publish", "PROVIDER", "WORK_DIR", "--site-name NAME", "--site-id ID",
        "--force-new", "--token-file FILE", "--json", "--netlify-api URL", "--storage-api URL",
        "--account-api URL", "--cdn-suffix SUFFIX", "https://api.netlify.com", "Exit status"}},
      {{"preview", "--help"},
       {"Usage: korimbel-site preview", "EXPORT_DIR", "INDEX_PATH", "index.html"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{KORIMBEL_SITE_BINARY};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const auto run = run_process(argv);
    SCOPED_TRACE(c.args.front());
    EXPECT_EQ(run.exit_status, 0) << run.err;
    // Help that was asked for is a success: it goes to standard output with status 0, while misuse
    // is reported on standard error with status 2.
    EXPECT_EQ(run.err, "");
    for (const auto& text : c.mentions) EXPECT_NE(run.out.find(text), std::string::npos) << text;
  }
}

TEST(CommandLine, VersionIsTheProjectVersion) {
  const auto run = run_process({KORIMBEL_SITE_BINARY, "--version"});
  EXPECT_EQ(run.exit_status, 0);
  // KORIMBEL_VERSION is a string literal that the compiler joins with its neighbours, so the whole
  // output is compared, newline included.
  EXPECT_EQ(run.out, "korimbel-site " KORIMBEL_VERSION "\n");
}

TEST(CommandLine, MisuseIsOneLineAndAHintOnStandardError) {
  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  // The prefix tells who rejected the arguments: --bogus before publish is blamed on
  // korimbel-site, after it on korimbel-site publish. The first case runs the program with no
  // arguments at all.
  const Case cases[] = {
      {{}, "korimbel-site: A subcommand is required"},
      {{"frobnicate"}, "korimbel-site: unknown command frobnicate"},
      {{"--bogus", "publish"}, "korimbel-site: unknown option --bogus"},
      {{"publish", "--bogus"}, "korimbel-site publish: unknown option --bogus"},
      {{"publish", "netlify", "dir", "--bogus"}, "korimbel-site publish: unknown option --bogus"},
      {{"publish", "netlify"}, "korimbel-site publish: WORK_DIR is required"},
      {{"publish", "netlify", "dir", "extra"}, "korimbel-site publish: unexpected argument extra"},
      {{"publish", "netlify", "dir", "--site-id"},
       "korimbel-site publish: --site-id: 1 required ID missing"},
      {{"preview"}, "korimbel-site preview: EXPORT_DIR is required"},
      {{"preview", "site", "index.html", "more"},
       "korimbel-site preview: unexpected argument more"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{KORIMBEL_SITE_BINARY};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const auto run = run_process(argv);
    // Traced by the expected line because `args` is empty in the first case, where front() would
    // be undefined.
    SCOPED_TRACE(c.line);
    EXPECT_EQ(run.exit_status, 2);
    EXPECT_EQ(run.out, "");
    // Cuts at the first colon, since a message may hold more: "korimbel-site publish: --site-id: 1
    // required ID missing" gives "korimbel-site publish", and the hint must then name
    // "korimbel-site publish --help".
    const auto command = c.line.substr(0, c.line.find(':'));
    EXPECT_EQ(
        lines_of(run.err),
        (std::vector<std::string>{c.line, "Try '" + command + " --help' for more information."}));
  }
}

}  // namespace
