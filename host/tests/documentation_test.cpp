// The manual page and the bash completion: both render or run, and both know every option that
// `--help` shows.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "program_runner.h"
#include "temp_dir.h"

namespace {

using korimbel::testing::run_process;
using korimbel::testing::TempDir;

// Reads the bytes as they are, with spaces and newlines kept. A file that cannot be opened gives
// an empty string and no error, so the searches of the callers are what fails.
std::string read_text(const std::string& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The long options listed by `korimbel-site [COMMAND] --help`.
std::set<std::string> options_in_help(const std::string& command) {
  std::vector<std::string> argv{KORIMBEL_SITE_BINARY};
  // An empty command asks for the help of the program itself.
  if (!command.empty()) argv.push_back(command);
  argv.push_back("--help");
  // Kept in a variable because the regex iterator below points into this string while it runs.
  const auto help = run_process(argv).out;
  std::set<std::string> options;
  // An option counts only at the start or after a space or comma, and its name ends at the first
  // character that is neither a lowercase letter nor a dash: " --site-id ID" gives --site-id. The
  // set drops repeats.
  const std::regex option(R"((^|[ ,])(--[a-z][a-z-]*))");
  for (std::sregex_iterator it(help.begin(), help.end(), option), end; it != end; ++it)
    options.insert((*it)[2]);
  return options;
}

TEST(Documentation, ManualPageRendersWithoutWarnings) {
  // -ww turns on every groff warning and -z suppresses the rendered page. Warnings do not change
  // the exit status, so standard error has to be empty as well.
  const auto run = run_process({"groff", "-man", "-Tutf8", "-ww", "-z", KORIMBEL_SITE_MANUAL});
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_NE(read_text(KORIMBEL_SITE_MANUAL).find("\"korimbel " KORIMBEL_VERSION "\""),
            std::string::npos);
}

TEST(Documentation, ManualPageAndCompletionKnowEveryOptionOfTheHelp) {
  const std::string manual = read_text(KORIMBEL_SITE_MANUAL);
  const std::string completion = read_text(KORIMBEL_SITE_COMPLETION);
  for (const std::string command :
       {"", "publish", "preview", "check", "deploys", "rollback", "domain"}) {
    const auto options = options_in_help(command);
    // Guards the loop below: if the help could not be read, the set would be empty and the loop
    // would pass without checking anything.
    EXPECT_TRUE(options.contains("--help")) << command;
    for (const auto& option : options) {
      // In roff every "-" of an option is written "\-".
      const std::string roff = std::regex_replace(option, std::regex("-"), "\\-");
      // The option is looked up as roff spells it, so --json is searched as \-\-json. A plain dash
      // in the manual would not be found.
      EXPECT_NE(manual.find(roff), std::string::npos) << option;
      EXPECT_NE(completion.find(option), std::string::npos) << option;
    }
  }
}

TEST(Completion, OffersCommandsOptionsProvidersAndPaths) {
  // One folder, one page and one other file, so each case shows which kind of path is offered at
  // that place.
  TempDir cwd;
  cwd.write("site/index.html");
  cwd.write("notes.txt");
  cwd.write("page.html");
  // $1: folder to work in, $2: the completion script, then the words of the command line; the
  // last is the word being completed.
  const std::string script = R"(
    cd "$1" || exit 1
    source /usr/share/bash-completion/bash_completion
    source "$2"
    shift 2
    COMP_WORDS=("$@")
    COMP_CWORD=$(($# - 1))
    COMP_LINE="$*"
    COMP_POINT=${#COMP_LINE}
    _korimbel_site korimbel-site "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    printf '%s\n' "${COMPREPLY[@]}" | sort)";
  struct Case {
    std::vector<std::string> words;
    std::string offered;
  };
  // An empty last word means the cursor stands after a space. When nothing fits, printf still
  // prints one empty line, so "\n" means no offers. Values of options must not be counted as
  // arguments: in "deploys netlify --count 5" the 5 is not the folder, so a folder is offered
  // next.
  const Case cases[] = {
      {{""}, "--help\n--version\ncheck\ndeploys\ndomain\npreview\npublish\nrollback\n"},
      {{"pu"}, "publish\n"},
      {{"publish", ""}, "bunnynet\nnetlify\n"},
      {{"publish", "--json", "n"}, "netlify\n"},
      {{"publish", "--to"}, "--token-file\n"},
      {{"publish", "--proxy", "n"}, "none\n"},
      {{"publish", "netlify", ""}, "site\n"},
      {{"publish", "--site-name", "x", "netlify", "s"}, "site\n"},
      {{"publish", "netlify", "site", "--token-file", "no"}, "notes.txt\n"},
      {{"publish", "netlify", "site", ""}, "\n"},
      {{"preview", ""}, "site\n"},
      {{"check", ""}, "site\n"},
      {{"check", "--j"}, "--json\n"},
      {{"rollback", ""}, "bunnynet\nnetlify\n"},
      {{"deploys", "netlify", "--count", "5", ""}, "site\n"},
      {{"deploys", "--c"}, "--count\n"},
      {{"preview", "site", ""}, "page.html\nsite\n"},
      {{"domain", ""}, "bunnynet\nnetlify\n"},
      {{"domain", "--wait", "5", "netlify", ""}, "site\n"},
      {{"domain", "netlify", "site", "--re"}, "--remove\n--resolver\n"},
  };
  for (const auto& c : cases) {
    // After -c and the script, bash takes the next word as $0, so the second "bash" fills that
    // place and the folder becomes $1. Once the script has shifted two away, korimbel-site is word
    // 0, and for {"pu"} the word being completed is number 1.
    std::vector<std::string> argv{
        "bash",         "--norc", "--noprofile",       "-c",
        script,         "bash",   cwd.path().string(), KORIMBEL_SITE_COMPLETION,
        "korimbel-site"};
    argv.insert(argv.end(), c.words.begin(), c.words.end());
    const auto run = run_process(argv);
    SCOPED_TRACE(::testing::PrintToString(c.words));
    EXPECT_EQ(run.exit_status, 0) << run.err;
    EXPECT_EQ(run.out, c.offered) << run.err;
  }
}

}  // namespace
