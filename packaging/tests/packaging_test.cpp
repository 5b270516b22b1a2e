// The Debian packages as a user or a packager meets them: built with cpack from this build,
// unpacked together into a throwaway root with dpkg -x (never installed on the machine), checked
// by lintian, and used from there: the installed command, a C host built with pkg-config, a C++
// host built with the CMake package, and the symbols the libraries export.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "fake_server.h"
#include "program_runner.h"
#include "temp_dir.h"

namespace korimbel::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Builds the packages once, unpacks them into one shared tree and lets each test look at them from
// another side. Package::SetUpTestSuite fills debs, from package name to .deb file, and root, the
// merged tree; the tests read both and write their own files into separate TempDirs. Some tests
// inspect package fields, listings and binaries with outside tools, others run or compile programs
// against the tree. Where a publish has to succeed, serve_netlify() answers in place of Netlify.
const std::string kLibDir = KORIMBEL_INSTALL_LIBDIR;
// Part of the library file names, as in libsite_publisher.so.VERSION, while kDebVersion is what
// the Version field and the exact dependencies between the packages carry.
const std::string kVersion = KORIMBEL_VERSION;
const std::string kDebVersion = KORIMBEL_DEB_VERSION;  // with the Debian revision

// Splits at any run of white space, so the newline that ends a tool's output disappears. Empty
// text gives an empty list, and a caller's at(0) then throws.
std::vector<std::string> words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string word; in >> word;) out.push_back(word);
  return out;
}

// Unlike words(), this keeps the spaces within a line, which package listings need.
std::vector<std::string> lines_of(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::string describe(const ProcessResult& run) {
  return "exit " + std::to_string(run.exit_status) + "\n--- stdout\n" + run.out + "\n--- stderr\n" +
         run.err;
}

// Lets plain text stand inside a pattern: 1.2.0 becomes 1\.2\.0, so its dots no longer match any
// character. In the replacement the backslash is literal and $& is the character found.
std::string quote_regex(const std::string& text) {
  return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
}

// A Netlify API that creates the site under the name asked for ("fresh" when none) and deploys
// it to https://fresh.netlify.app.
void serve_netlify(FakeServer& netlify) {
  netlify.Post("/api/v1/sites", [](const httplib::Request& req, httplib::Response& res) {
    // An empty body is not valid JSON and would make parse throw, so it is read as an object
    // without a name.
    const auto asked = nlohmann::json::parse(req.body.empty() ? "{}" : req.body);
    res.status = 201;
    res.set_content(nlohmann::json{{"id", "s-1"}, {"name", asked.value("name", "fresh")}}.dump(),
                    "application/json");
  });
  netlify.Post(
      R"(/api/v1/sites/([^/]+)/deploys)", [](const httplib::Request&, httplib::Response& res) {
        // The empty required list tells the client that no file has to be uploaded, and the ready
        // state that there is nothing to wait for. A publish can therefore finish on this one
        // answer.
        res.set_content(
            R"({"id":"d-1","state":"ready","required":[],"url":"https://fresh.netlify.app"})",
            "application/json");
      });
  netlify.Get(R"(/api/v1/deploys/([^/]+))", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(
        R"({"id":"d-1","state":"ready","required":[],"url":"https://fresh.netlify.app"})",
        "application/json");
  });
  // Read before a deploy to a given site and after it is ready: live, and not locked.
  netlify.Get(R"(/api/v1/sites/([^/]+))", [](const httplib::Request& req, httplib::Response& res) {
    // The id is echoed from the path, so any site asked for exists here.
    res.set_content(nlohmann::json{{"id", req.matches[1]},
                                   {"name", "fresh"},
                                   {"url", "https://fresh.netlify.app"},
                                   {"published_deploy", {{"id", "d-1"}, {"locked", false}}}}
                        .dump(),
                    "application/json");
  });
  // Started after the routes are in place, so no request can meet a half-configured server.
  netlify.start();
}

// One build of the packages for the whole suite: it is the slow part.
class Package : public ::testing::Test {
 protected:
  // GoogleTest calls this once, before the first test of the suite. A failed ASSERT only leaves
  // this function; after a failed cpack run debs is still empty, and SetUp() turns that into a
  // failure with a clear message.
  static void SetUpTestSuite() {
    work = std::make_unique<TempDir>();
    const auto made = run_process(
        {KORIMBEL_CPACK, "-G", "DEB", "--config", KORIMBEL_BUILD_DIR "/CPackConfig.cmake", "-B",
         (work->path() / "out").string()},
        "", 900s);
    ASSERT_EQ(made.exit_status, 0) << describe(made);
    // All packages go into the same tree, as they would on a real system, so links and library
    // lookups that cross from one package to another can be tested.
    root = work->path() / "root";
    for (const auto& entry : fs::directory_iterator(work->path() / "out")) {
      // The output folder can hold more than packages, such as cpack's own working folder.
      if (entry.path().extension() != ".deb") continue;
      const auto name = run_process({"dpkg-deb", "--field", entry.path().string(), "Package"});
      ASSERT_EQ(name.exit_status, 0) << describe(name);
      // The key comes from the Package field and not from the file name, which also carries
      // version and architecture. words() takes off the newline after the field's value.
      debs[words(name.out).at(0)] = entry.path();
      const auto unpacked = run_process({"dpkg", "-x", entry.path().string(), root.string()});
      ASSERT_EQ(unpacked.exit_status, 0) << describe(unpacked);
    }
  }
  static void TearDownTestSuite() {
    // These members are static and would otherwise live until the program ends. The paths in debs
    // point into the folder that work owns, so both go together.
    debs.clear();
    work.reset();
  }

  // Runs before each test and spares it the bare exception that debs.at() would throw for a
  // missing package.
  void SetUp() override { ASSERT_FALSE(debs.empty()) << "the packages were not built"; }

  static fs::path installed(const std::string& rel) { return root / "usr" / rel; }
  static fs::path library(const std::string& name) { return installed(kLibDir + "/" + name); }
  // Asked for a single field, dpkg-deb prints its value without the name, followed by a newline.
  // The newline is kept: callers compare against text ending in one, and the Depends patterns use
  // it as the end of the last entry. A package not in debs throws.
  static std::string field(const std::string& package, const std::string& name) {
    const auto read = run_process({"dpkg-deb", "--field", debs.at(package).string(), name});
    EXPECT_EQ(read.exit_status, 0) << describe(read);
    return read.out;
  }

  static inline std::unique_ptr<TempDir> work;
  static inline std::map<std::string, fs::path> debs;
  static inline fs::path root;
};

std::vector<std::string> expected_packages() {
  std::vector<std::string> names{"korimbel-site", "libhost-and-show1", "libkorimbel-dev",
                                 "libsite-publisher1"};
  if (KORIMBEL_SETUP_BUILT) names.push_back("korimbel-setup");
  // Sorted because the result is compared with names taken from debs, a map that yields its keys
  // in order.
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(Package, EachPackageHoldsItsOwnFilesAndDependencies) {
  std::vector<std::string> built;
  for (const auto& [name, path] : debs) built.push_back(name);
  ASSERT_EQ(built, expected_packages());

  const std::string lib = "usr/" + quote_regex(kLibDir) + "/";
  const std::string ver = quote_regex(kVersion);
  const std::string deb_ver = quote_regex(kDebVersion);
  // The two files that Debian expects in each package's documentation folder; they are added to
  // every case below instead of being repeated there.
  const auto doc = [](const std::string& package) {
    return std::vector<std::string>{"usr/share/doc/" + package + "/copyright",
                                    "usr/share/doc/" + package + "/changelog.Debian.gz"};
  };
  struct Case {
    std::string package;
    std::string section;
    std::vector<std::string> files;    // every file and link it holds, as regexes
    std::vector<std::string> depends;  // regexes that each match one entry of Depends
    std::vector<std::string> control;  // its control files besides control and md5sums
  };
  // A runtime library package holds the real file and the link with the major number that programs
  // load. The plain .so link, which the linker looks for at build time, belongs to
  // libkorimbel-dev. That package and the command ask for exactly this build's libhost-and-show1,
  // while the command accepts later versions of libsite-publisher1.
  std::vector<Case> cases{
      {"libsite-publisher1",
       "libs",
       {lib + R"(libsite_publisher\.so\.1)", lib + R"(libsite_publisher\.so\.)" + ver},
       {R"(libc6 \(>= .*\))", R"(libcurl4 \(>= .*\))", R"(libssl3 \(>= .*\))",
        R"(libstdc\+\+6 \(>= .*\))"},
       {"shlibs", "symbols", "triggers"}},
      {"libhost-and-show1",
       "libs",
       {lib + R"(libhost_and_show\.so\.1)", lib + R"(libhost_and_show\.so\.)" + ver},
       {R"(libc6 \(>= .*\))", R"(libstdc\+\+6 \(>= .*\))"},
       {"shlibs", "symbols", "triggers"}},
      {"libkorimbel-dev",
       "libdevel",
       {lib + R"(libsite_publisher\.so)", lib + R"(libhost_and_show\.so)",
        R"(usr/include/site_publisher/[a-z_]+\.h)", R"(usr/include/host_and_show/[a-z_]+\.h)",
        lib + R"(pkgconfig/(site_publisher|site_publisher\+\+|host_and_show)\.pc)",
        lib + R"(cmake/KorimbelTools/KorimbelTools[A-Za-z-]*\.cmake)"},
       {"libsite-publisher1 \\(= " + deb_ver + "\\)", "libhost-and-show1 \\(= " + deb_ver + "\\)",
        "nlohmann-json3-dev"},
       {}},
      {"korimbel-site",
       "web",
       {"usr/bin/korimbel-site", "usr/share/man/man1/korimbel-site\\.1\\.gz",
        "usr/share/bash-completion/completions/korimbel-site"},
       {R"(libsite-publisher1 \(>= .*\))", "libhost-and-show1 \\(= " + deb_ver + "\\)",
        R"(libc6 \(>= .*\))"},
       {}},
  };
  if (KORIMBEL_SETUP_BUILT) {
    cases.push_back({"korimbel-setup",
                     "admin",
                     {"usr/libexec/korimbel-setup/"
                      "(installer|uninstaller|install_linux\\.sh|uninstall_linux\\.sh)",
                      "usr/bin/korimbel-(installer|uninstaller)",
                      "usr/share/man/man1/korimbel-(installer|uninstaller)\\.1\\.gz"},
                     {R"(libqt6widgets6 \(>= .*\))", R"(libc6 \(>= .*\))"},
                     {}});
  }
  for (auto& c : cases) {
    SCOPED_TRACE(c.package);
    for (const auto& path : doc(c.package)) c.files.push_back(quote_regex(path));

    // Files: each matches one of the package's patterns, and each pattern matches a file.
    const auto listing = run_process({"dpkg-deb", "--contents", debs.at(c.package).string()});
    ASSERT_EQ(listing.exit_status, 0) << describe(listing);
    // One flag per pattern: the loop over the listing reports files that no pattern allows, and
    // the loop after it reports patterns that no file met.
    std::vector<bool> seen(c.files.size());
    for (const auto& line : lines_of(listing.out)) {
      if (line.starts_with("d")) continue;  // folders
      // "MODE OWNER SIZE DATE TIME ./PATH[ -> TARGET]"
      const auto start = line.find(" ./");
      // For a line ending in " ./usr/lib/a.so.1 -> a.so.1.2.0", skipping the three characters
      // found gives "usr/lib/a.so.1 -> a.so.1.2.0", and the cut below leaves "usr/lib/a.so.1".
      // Without an arrow, find returns npos and substr keeps the whole path.
      ASSERT_NE(start, std::string::npos) << line;
      std::string path = line.substr(start + 3);
      path = path.substr(0, path.find(" -> "));
      bool matched = false;
      for (std::size_t i = 0; i < c.files.size(); ++i) {
        // regex_match has to cover the whole path, so the pattern for a plain .so link does not
        // accept the .so.1 beside it. The loop goes on after a match, since one file may satisfy
        // several patterns.
        if (std::regex_match(path, std::regex(c.files[i]))) matched = seen[i] = true;
      }
      EXPECT_TRUE(matched) << "unexpected " << path;
    }
    for (std::size_t i = 0; i < c.files.size(); ++i) EXPECT_TRUE(seen[i]) << "no " << c.files[i];

    EXPECT_EQ(field(c.package, "Version"), kDebVersion + "\n");
    EXPECT_EQ(field(c.package, "Section"), c.section + "\n");
    EXPECT_EQ(field(c.package, "Homepage"), KORIMBEL_PACKAGE_HOMEPAGE "\n");
    const auto depends = field(c.package, "Depends");
    for (const auto& wanted : c.depends) {
      // An entry begins at the start of the field or after a comma and ends at a comma or the
      // final newline, so a wanted name is not found inside a longer one. Dependencies beyond the
      // wanted ones are accepted here.
      EXPECT_TRUE(std::regex_search(depends, std::regex("(^|, )" + wanted + "(,|\n)")))
          << wanted << " not in " << depends;
    }

    // Control files: no maintainer scripts (the libraries' ldconfig trigger is all they need).
    TempDir control;
    const auto extracted = run_process(
        {"dpkg-deb", "--control", debs.at(c.package).string(), control.path().string()});
    ASSERT_EQ(extracted.exit_status, 0) << describe(extracted);
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(control.path())) {
      names.insert(entry.path().filename().string());
    }
    std::set<std::string> expected{"control", "md5sums"};
    expected.insert(c.control.begin(), c.control.end());
    // Compared as whole sets, so an added postinst fails the test just as a missing symbols file
    // does.
    EXPECT_EQ(names, expected);
  }
}

TEST_F(Package, CommandDoesNotPullInQt) {
  // Walk Depends through this build's packages; anything else is a system package.
  std::set<std::string> visited;
  std::vector<std::string> pending{"korimbel-site"};
  while (!pending.empty()) {
    const std::string package = pending.back();
    pending.pop_back();
    // insert reports false for a package already seen. This keeps the walk finite even if packages
    // depend on each other in a circle, and lets the same name be pushed more than once.
    if (!visited.insert(package).second) continue;
    // Pre-Depends is as binding as Depends at installation. A package without that field adds
    // nothing to the text.
    const auto depends = field(package, "Depends") + field(package, "Pre-Depends");
    EXPECT_FALSE(std::regex_search(depends, std::regex("qt", std::regex::icase)))
        << package << " depends on " << depends;
    for (const auto& [name, path] : debs) {
      // The name needs a separator on both sides: libsite-publisher1 must not be found in a name
      // such as libsite-publisher10. The newline counts as one because field() keeps it.
      if (std::regex_search(depends, std::regex("(^|[ ,])" + quote_regex(name) + "( |,|\n|$)")))
        pending.push_back(name);
    }
  }
  // Proves that the walk reached both libraries; had it stopped at the command, the search for Qt
  // would have passed without looking at them.
  EXPECT_TRUE(visited.contains("libsite-publisher1"));
  EXPECT_TRUE(visited.contains("libhost-and-show1"));
}

TEST_F(Package, LintianReportsNothing) {
  if (std::string(KORIMBEL_LINTIAN).empty()) GTEST_SKIP() << "lintian is not installed";
  // With these options lintian's exit status speaks for errors and warnings only. Lesser tags,
  // which --pedantic adds to, show up just in the output, so both are checked.
  std::vector<std::string> command{KORIMBEL_LINTIAN, "--pedantic", "--fail-on", "error,warning"};
  for (const auto& [name, path] : debs) command.push_back(path.string());
  const auto checked = run_process(command, "", 900s);
  EXPECT_EQ(checked.exit_status, 0) << describe(checked);
  // Not even an informational or pedantic tag.
  EXPECT_EQ(checked.out, "") << describe(checked);
}

TEST_F(Package, BinariesAreHardenedAndCarryNoCompilerComments) {
  // canonical follows the soname link to the real library file and throws if the link leads
  // nowhere.
  std::vector<fs::path> binaries{installed("bin/korimbel-site"),
                                 fs::canonical(library("libsite_publisher.so.1")),
                                 fs::canonical(library("libhost_and_show.so.1"))};
  if (KORIMBEL_SETUP_BUILT) {
    binaries.push_back(installed("libexec/korimbel-setup/installer"));
    binaries.push_back(installed("libexec/korimbel-setup/uninstaller"));
  }
  for (const auto& binary : binaries) {
    SCOPED_TRACE(binary.string());
    const auto read =
        run_process({KORIMBEL_READELF, "--wide", "--file-header", "--sections", "--program-headers",
                     "--dynamic", "--dyn-syms", binary.string()});
    ASSERT_EQ(read.exit_status, 0) << describe(read);
    // Compilers leave their name and version in the .comment section, so its absence from the
    // section list shows that it was stripped.
    EXPECT_EQ(read.out.find(" .comment "), std::string::npos);
    EXPECT_NE(read.out.find("GNU_RELRO"), std::string::npos);
    // BIND_NOW resolves all symbols at start-up. Together with GNU_RELRO this lets the loader make
    // the table of function addresses read-only before the program's own code runs.
    EXPECT_TRUE(std::regex_search(read.out, std::regex(R"(\(FLAGS\)\s+BIND_NOW)")));
    // Functions built with a stack protector call this symbol when their guard value has changed,
    // so it appears among the dynamic symbols.
    EXPECT_NE(read.out.find("__stack_chk_fail"), std::string::npos);
    EXPECT_TRUE(std::regex_search(read.out, std::regex(R"(__[a-z]+_chk)")))
        << "no fortified function";
    // Shared libraries and position independent programs both have the type DYN; a program linked
    // to a fixed address would show EXEC.
    EXPECT_TRUE(std::regex_search(read.out, std::regex(R"(Type:\s+DYN )")))
        << "not position independent";
  }
}

TEST_F(Package, SymbolsCheckFailsWhenTheLibraryLosesASymbol) {
  TempDir tmp;
  const std::string lib = library("libsite_publisher.so.1").string();
  const std::string script = KORIMBEL_DEBIAN_DIR "/library_symbols.cmake";
  const std::string real = KORIMBEL_DEBIAN_DIR "/libsite-publisher1.symbols";
  // Runs the packaging script by itself on a given symbols file, with the library from the
  // unpacked tree. The generated file goes to tmp, so the source folder is left alone.
  const auto check = [&](const std::string& symbols_file) {
    return run_process({KORIMBEL_CMAKE, "-DPACKAGE=libsite-publisher1", "-DLIBRARY=" + lib,
                        "-DTEMPLATE=" + symbols_file, "-DVERSION=" + kDebVersion,
                        "-DOUTPUT=" + (tmp.path() / "symbols").string(), "-P", script});
  };
  // The real symbols file has to pass first; only then can the second failure be put down to the
  // line added below.
  const auto kept = check(real);
  ASSERT_EQ(kept.exit_status, 0) << describe(kept);

  std::ifstream in(real);
  std::stringstream text;
  // In a symbols file a line starting with a space names a symbol, its version node and the first
  // package version that had it. The library does not export this one, so to the script it looks
  // like a symbol that was lost.
  text << in.rdbuf() << " korimbel_publish_removed_since@Base 1.0.0\n";
  tmp.write("removed.symbols", text.str());
  const auto lost = check((tmp.path() / "removed.symbols").string());
  EXPECT_NE(lost.exit_status, 0) << describe(lost);
  // The message must name the symbol, so a run that fails for some other reason does not count.
  EXPECT_NE(lost.err.find("korimbel_publish_removed_since"), std::string::npos) << describe(lost);
}

TEST_F(Package, SetupCommandsAreLinksToProgramsBesideTheirScripts) {
  if (!KORIMBEL_SETUP_BUILT) GTEST_SKIP() << "the setup programs are not built";
  for (const std::string program : {"installer", "uninstaller"}) {
    const auto link = installed("bin/korimbel-" + program);
    ASSERT_TRUE(fs::is_symlink(link)) << link;
    // An absolute link would lead out of the unpacked tree into the machine's own /usr, and the
    // canonical path below would then be looked up there.
    EXPECT_TRUE(fs::read_symlink(link).is_relative()) << fs::read_symlink(link);
    const auto target = fs::canonical(link);
    EXPECT_EQ(target, fs::canonical(installed("libexec/korimbel-setup/" + program)));
    // Dropping the last two letters turns installer into install and uninstaller into uninstall,
    // which gives install_linux.sh and uninstall_linux.sh. The folder is taken from the resolved
    // target, not from bin, where the link lies.
    EXPECT_TRUE(
        fs::exists(target.parent_path() / (program.substr(0, program.size() - 2) + "_linux.sh")))
        << target;
  }
}

TEST_F(Package, InstalledCommandRunsFromTheUnpackedTree) {
  // A clean environment: the command finds its libraries relative to itself.
  const std::string site = installed("bin/korimbel-site").string();
  // env -i empties the environment, so no LD_LIBRARY_PATH can help the loader find the libraries.
  const auto version = run_process({"env", "-i", "PATH=/usr/bin:/bin", site, "--version"});
  ASSERT_EQ(version.exit_status, 0) << describe(version);
  EXPECT_NE(version.out.find(KORIMBEL_VERSION), std::string::npos) << version.out;

  TempDir project;
  project.write("index.html", "<p>hi</p>");
  FakeServer netlify;
  serve_netlify(netlify);
  // The token goes in as the command's input, since the emptied environment holds none. With
  // --json the whole standard output has to parse as one document; any other text there would make
  // parse throw.
  const auto published =
      run_process({"env", "-i", "PATH=/usr/bin:/bin", site, "publish", "netlify",
                   project.path().string(), "--netlify-api", netlify.base_url(), "--json"},
                  "installed-token\n");
  ASSERT_EQ(published.exit_status, 0) << describe(published);
  EXPECT_EQ(nlohmann::json::parse(published.out)["url"], "https://fresh.netlify.app");
}

TEST_F(Package, InstalledPreviewLoadsTheInstalledPreviewLibrary) {
  TempDir tmp;
  tmp.write("site/index.html", "<h1>installed</h1>");
  fs::create_directory(tmp.path() / "bin");  // no window tool, no browser
  // The child's whole environment is this PATH, and its single folder is empty, so a program
  // looked up through PATH is not found.
  RunningChild child(
      {installed("bin/korimbel-site").string(), "preview", (tmp.path() / "site").string()},
      std::vector<std::string>{"PATH=" + (tmp.path() / "bin").string()});
  std::string url;
  // An empty line ends the wait as well, so a child that stops without printing its address fails
  // the assertion below instead of looping here.
  while (url.empty()) {
    const std::string line = child.read_line();
    if (line.empty()) break;
    if (line.starts_with("http://")) url = line;
  }
  ASSERT_FALSE(url.empty());

  // The child has printed its address and is still running, so the kernel's list of its mapped
  // files can be read. A library appears on several lines, one for each mapped part, and the path
  // begins at the line's first slash.
  std::ifstream maps("/proc/" + std::to_string(child.pid()) + "/maps");
  std::vector<std::string> mapped;
  for (std::string line; std::getline(maps, line);) {
    if (line.find("libhost_and_show") != std::string::npos)
      mapped.push_back(line.substr(line.find('/')));
  }
  // Mapped under its real name: the file the soname link of the unpacked tree points at.
  ASSERT_FALSE(mapped.empty());
  const auto expected = fs::canonical(library("libhost_and_show.so.1")).string();
  // Each mapping has to match: a copy of the library installed on the machine would show up here
  // under another path.
  for (const auto& path : mapped) EXPECT_EQ(path, expected);

  child.signal(SIGTERM);
  // SIGTERM is an ordinary way to end a preview, so the exit status must be 0.
  EXPECT_EQ(child.wait_exit(), 0);
}

TEST_F(Package, CHostBuiltWithPkgConfigGetsResultsFromTheLibrary) {
  // pkg-config reads the unpacked packages as the whole system: nlohmann/json is not there.
  const std::string sysroot = "PKG_CONFIG_SYSROOT_DIR=" + root.string();
  const std::string search = "PKG_CONFIG_LIBDIR=" + installed(kLibDir + "/pkgconfig").string();
  const auto pkg_config = [&](std::vector<std::string> args) {
    std::vector<std::string> command{"env", sysroot, search, KORIMBEL_PKG_CONFIG};
    command.insert(command.end(), args.begin(), args.end());
    return run_process(command);
  };
  // Confirms the isolation first: if the machine's nlohmann_json were visible, the next check
  // could not show that the C++ module needs it.
  EXPECT_NE(pkg_config({"--exists", "nlohmann_json"}).exit_status, 0);
  const auto cxx = pkg_config({"--cflags", "site_publisher++"});
  EXPECT_NE(cxx.exit_status, 0) << describe(cxx);
  EXPECT_NE(cxx.err.find("nlohmann_json"), std::string::npos) << describe(cxx);

  // The C module must resolve without nlohmann_json, so a C host does not need the JSON headers.
  const auto flags = pkg_config({"--cflags", "--libs", "site_publisher"});
  ASSERT_EQ(flags.exit_status, 0) << describe(flags);
  EXPECT_NE(flags.out.find("-I" + root.string() + "/usr/include"), std::string::npos) << flags.out;

  TempDir build;
  const std::string program = (build.path() / "c_publish").string();
  // With -Wall and -Werror in plain C11, a C++ construct or a warning in the public C header stops
  // the build.
  std::vector<std::string> compile{KORIMBEL_C_COMPILER,
                                   "-std=c11",
                                   "-Wall",
                                   "-Werror",
                                   "-o",
                                   program,
                                   KORIMBEL_CONSUMERS_DIR "/c_publish.c"};
  // The flags follow the source file because a linker may take libraries in order and skip one
  // that nothing before it needs yet.
  for (auto& flag : words(flags.out)) compile.push_back(flag);
  const auto compiled = run_process(compile);
  ASSERT_EQ(compiled.exit_status, 0) << describe(compiled);

  TempDir project;
  project.write("index.html", "<p>hi</p>");
  struct Case {
    std::string request;
    std::string message;
  };
  // None of these requests can lead to a publish, so no server is needed. The last case gives just
  // the beginning of the message, since the rest depends on how the wrong type is reported.
  const Case cases[] = {
      {R"({"provider": "ftp", "token": "t"})", "Unknown provider: ftp"},
      {"{not json", "Invalid request: request is not valid JSON"},
      {R"({"provider": "netlify", "token": 7})", "Invalid request:"},
  };
  for (const auto& c : cases) {
    // The program was linked by a plain compiler call, so the loader has to be told where the
    // unpacked library lies.
    const auto run = run_process({"env", "LD_LIBRARY_PATH=" + installed(kLibDir).string(), program,
                                  project.path().string(), c.request});
    // A refused request is still a result: c_publish returns 1 only when it gets a null pointer,
    // so the failure must be read from the JSON.
    ASSERT_EQ(run.exit_status, 0) << c.request << "\n" << describe(run);
    const auto result = nlohmann::json::parse(run.out);
    EXPECT_EQ(result["success"], false) << c.request;
    // rfind with position 0 looks at the start of the text alone, so 0 means that the message
    // begins with the expected words.
    EXPECT_EQ(result["message"].get<std::string>().rfind(c.message, 0), 0u)
        << c.request << " -> " << result["message"];
  }
}

TEST_F(Package, CxxHostBuiltWithTheCMakePackagePublishesToNetlify) {
  FakeServer netlify;
  serve_netlify(netlify);

  TempDir build;
  // The prefix path points at the usr folder of the unpacked tree, where find_package can reach
  // the CMake files of libkorimbel-dev.
  const auto configured =
      run_process({KORIMBEL_CMAKE, "-S", KORIMBEL_CONSUMERS_DIR "/cxx", "-B", build.path().string(),
                   "-DCMAKE_PREFIX_PATH=" + installed("").string(), "-DCMAKE_BUILD_TYPE=Release"},
                  "", 300s);
  ASSERT_EQ(configured.exit_status, 0) << describe(configured);
  const auto built = run_process({KORIMBEL_CMAKE, "--build", build.path().string()}, "", 600s);
  ASSERT_EQ(built.exit_status, 0) << describe(built);

  TempDir project;
  project.write("index.html", "<p>hi</p>");
  const auto run = run_process({(build.path() / "cxx_publish").string(), project.path().string(),
                                netlify.base_url(), "consumer-token"});
  ASSERT_EQ(run.exit_status, 0) << describe(run);
  // The program prints the JSON result and then the content type, each on its own line. The JSON
  // must therefore stay on a single line for this split to work.
  std::istringstream lines(run.out);
  std::string result_line, content_type;
  std::getline(lines, result_line);
  std::getline(lines, content_type);
  const auto result = nlohmann::json::parse(result_line);
  EXPECT_EQ(result["url"], "https://fresh.netlify.app");
  // The name that was asked for, not "fresh", which the server would give to a site created
  // without one.
  EXPECT_EQ(result["site_name"], "consumer-site");
  EXPECT_EQ(content_type, "text/html");
  const auto requests = netlify.requests();
  // Two requests are enough because the deploy is answered as ready with nothing required, so
  // neither uploads nor status queries follow.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer consumer-token");
}

TEST_F(Package, LibrariesExportOnlyTheirPublicInterface) {
  struct Case {
    std::string library;
    std::regex allowed;
    std::vector<std::string> required;
  };
  // A class with virtual functions exports its vtable and type information beside its methods; the
  // optional prefix lets the class patterns cover those names too.
  const std::string rtti = "(typeinfo for |typeinfo name for |vtable for )?";
  // The allowed pattern must match a whole demangled name, parameters included, while a required
  // entry is just the beginning of one. The [abi:cxx11] part is a tag that libstdc++ builds put on
  // some functions, for example those returning std::string.
  const Case cases[] = {
      {"libsite_publisher.so.1",
       std::regex("korimbel_(publish|publish_ex|publish_with_progress|free_result|cancel|"
                  "cancel_flag_new|cancel_flag_free|custom_domain)|" +
                  rtti +
                  "korimbel::(SitePublisher|DeployResult|ExportArchive|LogLines|DeployHistory|"
                  "SiteCheckReport|DomainResult|DnsRecord)::.*|"
                  "korimbel::(create_site_publisher|check_site|check_kind_name|rollback_netlify|"
                  "list_netlify_deploys|check_domain_name|set_up_custom_domain|"
                  "resolver_address_problem)(\\[abi:cxx11\\])?\\(.*"),
       {"korimbel_publish", "korimbel_publish_with_progress", "korimbel_free_result",
        "korimbel::create_site_publisher(", "korimbel::SitePublisher::deploy(",
        "korimbel::DeployResult::to_json_text"}},
      {"libhost_and_show.so.1",
       std::regex("host_and_show_load|host_and_show_last_window_title|" + rtti +
                  "host_and_show::(StaticFileHandler|RobustHTTPHandler|QuietHTTPHandler|FileBody|"
                  "PreviewServer)(::.*)?|"
                  "host_and_show::(robust_content_type|host_and_show_site|last_window_title|"
                  "find_export_dir|close_preview_windows|open_in_browser|find_free_port|"
                  "run_server|start_server_thread|wait_for_server|write_stdout_line|"
                  "write_stderr_line)(\\[abi:cxx11\\])?\\(.*"),
       {"host_and_show_load", "host_and_show_last_window_title",
        "host_and_show::host_and_show_site", "vtable for host_and_show::RobustHTTPHandler"}},
  };
  for (const auto& c : cases) {
    const auto listed = run_process(
        {KORIMBEL_NM, "--dynamic", "--defined-only", "--demangle", library(c.library).string()});
    ASSERT_EQ(listed.exit_status, 0) << describe(listed);
    std::istringstream lines(listed.out);
    std::vector<std::string> names;
    for (std::string line; std::getline(lines, line);) {
      // "ADDRESS TYPE NAME"; the name may hold spaces.
      const auto first = line.find(' ');
      // In "0000000000001230 T korimbel::f(int, int)" the second space ends the type letter, and
      // everything after it is the name. With no space at all, first is npos, first + 1 wraps to 0
      // and the second search fails too, so the line is skipped.
      const auto second = line.find(' ', first + 1);
      if (second == std::string::npos) continue;
      names.push_back(line.substr(second + 1));
    }
    for (const auto& name : names) {
      // This also catches names that slip out by accident, such as internal helpers or template
      // code from other headers. Once exported, a symbol becomes something that other programs can
      // link to.
      EXPECT_TRUE(std::regex_match(name, c.allowed)) << c.library << " exports " << name;
    }
    for (const auto& wanted : c.required) {
      bool found = false;
      // Compares beginnings only, so "korimbel::SitePublisher::deploy(" is found whatever its
      // parameters are.
      for (const auto& name : names) found = found || name.rfind(wanted, 0) == 0;
      EXPECT_TRUE(found) << c.library << " lacks " << wanted;
    }
  }
}

}  // namespace
}  // namespace korimbel::testing
