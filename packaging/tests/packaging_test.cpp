// The Debian package as a user or a packager meets it: built with cpack from this build, unpacked
// into a throwaway root with dpkg -x (never installed on the machine), checked by lintian, and
// used from there: the installed command, a C host built with pkg-config, a C++ host built with
// the CMake package, and the symbols the libraries export.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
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

const std::string kLibDir = KORIMBEL_INSTALL_LIBDIR;

std::vector<std::string> words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string word; in >> word;) out.push_back(word);
  return out;
}

std::string describe(const ProcessResult& run) {
  return "exit " + std::to_string(run.exit_status) + "\n--- stdout\n" + run.out + "\n--- stderr\n" +
         run.err;
}

// A Netlify API that creates the site under the name asked for ("fresh" when none) and deploys
// it to https://fresh.netlify.app.
void serve_netlify(FakeServer& netlify) {
  netlify.Post("/api/v1/sites", [](const httplib::Request& req, httplib::Response& res) {
    const auto asked = nlohmann::json::parse(req.body.empty() ? "{}" : req.body);
    res.status = 201;
    res.set_content(nlohmann::json{{"id", "s-1"}, {"name", asked.value("name", "fresh")}}.dump(),
                    "application/json");
  });
  netlify.Post(
      R"(/api/v1/sites/([^/]+)/deploys)", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"id":"d-1","url":"https://fresh.netlify.app"})", "application/json");
      });
  netlify.start();
}

// One package for the whole suite: building it is the slow part.
class Package : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    work = std::make_unique<TempDir>();
    const auto made = run_process(
        {KORIMBEL_CPACK, "-G", "DEB", "--config", KORIMBEL_BUILD_DIR "/CPackConfig.cmake", "-B",
         (work->path() / "out").string()},
        "", 900s);
    ASSERT_EQ(made.exit_status, 0) << describe(made);
    for (const auto& entry : fs::directory_iterator(work->path() / "out")) {
      if (entry.path().extension() == ".deb") deb = entry.path();
    }
    ASSERT_FALSE(deb.empty()) << made.out;
    root = work->path() / "root";
    const auto unpacked = run_process({"dpkg", "-x", deb.string(), root.string()});
    ASSERT_EQ(unpacked.exit_status, 0) << describe(unpacked);
  }
  static void TearDownTestSuite() { work.reset(); }

  void SetUp() override { ASSERT_FALSE(deb.empty()) << "the package was not built"; }

  static fs::path installed(const std::string& rel) { return root / "usr" / rel; }
  static fs::path library(const std::string& name) { return installed(kLibDir + "/" + name); }

  static inline std::unique_ptr<TempDir> work;
  static inline fs::path deb;
  static inline fs::path root;
};

TEST_F(Package, HoldsEveryPartInTheGnuDirectoriesWithItsControlFields) {
  std::vector<std::string> parts{
      "bin/korimbel-site",
      kLibDir + "/libsite_publisher.so.1",
      kLibDir + "/libsite_publisher.so." KORIMBEL_VERSION,
      kLibDir + "/libsite_publisher.so",
      kLibDir + "/libhost_and_show.so.1",
      kLibDir + "/libhost_and_show.so",
      "include/site_publisher/site_publisher.h",
      "include/site_publisher/c_api.h",
      "include/site_publisher/export.h",
      "include/host_and_show/bridge.h",
      "include/host_and_show/export.h",
      kLibDir + "/pkgconfig/site_publisher.pc",
      kLibDir + "/pkgconfig/host_and_show.pc",
      kLibDir + "/cmake/KorimbelTools/KorimbelToolsConfig.cmake",
      kLibDir + "/cmake/KorimbelTools/KorimbelToolsConfigVersion.cmake",
      kLibDir + "/cmake/KorimbelTools/KorimbelToolsTargets.cmake",
      "share/doc/korimbel-tools/copyright",
      "share/doc/korimbel-tools/changelog.gz",
      "share/man/man1/korimbel-site.1.gz",
      "share/bash-completion/completions/korimbel-site",
  };
  if (KORIMBEL_SETUP_BUILT) {
    for (const char* name :
         {"installer", "uninstaller", "install_linux.sh", "uninstall_linux.sh"}) {
      parts.push_back(std::string("libexec/korimbel/") + name);
    }
  }
  for (const auto& part : parts) EXPECT_TRUE(fs::exists(installed(part))) << part;

  // The pkg-config files name the prefix the package installs under, not the build's.
  const auto pc = run_process(
      {"grep", "-x", "prefix=/usr", installed(kLibDir + "/pkgconfig/site_publisher.pc").string()});
  EXPECT_EQ(pc.exit_status, 0) << describe(pc);

  const auto fields = run_process({"dpkg-deb", "--field", deb.string()});
  ASSERT_EQ(fields.exit_status, 0) << describe(fields);
  EXPECT_NE(fields.out.find("Package: korimbel-tools\n"), std::string::npos) << fields.out;
  EXPECT_NE(fields.out.find("Version: " KORIMBEL_VERSION "\n"), std::string::npos) << fields.out;
  EXPECT_NE(fields.out.find("Section: web\n"), std::string::npos) << fields.out;
  EXPECT_NE(fields.out.find("Maintainer: "), std::string::npos) << fields.out;
  // Dependencies found by dpkg-shlibdeps from the libraries the binaries link.
  EXPECT_TRUE(std::regex_search(fields.out, std::regex("\nDepends: .*libcurl4 \\(>= ")))
      << fields.out;
  EXPECT_TRUE(std::regex_search(fields.out, std::regex("\nDepends: .*libstdc\\+\\+6 \\(>= ")))
      << fields.out;
}

TEST_F(Package, LintianReportsNoErrors) {
  if (std::string(KORIMBEL_LINTIAN).empty()) GTEST_SKIP() << "lintian is not installed";
  const auto checked =
      run_process({KORIMBEL_LINTIAN, "--fail-on", "error", deb.string()}, "", 900s);
  EXPECT_EQ(checked.exit_status, 0) << describe(checked);
}

TEST_F(Package, InstalledCommandRunsFromTheUnpackedTree) {
  // A clean environment: the command finds its libraries relative to itself.
  const std::string site = installed("bin/korimbel-site").string();
  const auto version = run_process({"env", "-i", "PATH=/usr/bin:/bin", site, "--version"});
  ASSERT_EQ(version.exit_status, 0) << describe(version);
  EXPECT_NE(version.out.find(KORIMBEL_VERSION), std::string::npos) << version.out;

  TempDir project;
  project.write("index.html", "<p>hi</p>");
  FakeServer netlify;
  serve_netlify(netlify);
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
  RunningChild child(
      {installed("bin/korimbel-site").string(), "preview", (tmp.path() / "site").string()},
      std::vector<std::string>{"PATH=" + (tmp.path() / "bin").string()});
  std::string url;
  while (url.empty()) {
    const std::string line = child.read_line();
    if (line.empty()) break;
    if (line.starts_with("http://")) url = line;
  }
  ASSERT_FALSE(url.empty());

  std::ifstream maps("/proc/" + std::to_string(child.pid()) + "/maps");
  std::vector<std::string> mapped;
  for (std::string line; std::getline(maps, line);) {
    if (line.find("libhost_and_show") != std::string::npos)
      mapped.push_back(line.substr(line.find('/')));
  }
  // Mapped under its real name: the file the soname link of the unpacked tree points at.
  ASSERT_FALSE(mapped.empty());
  const auto expected = fs::canonical(library("libhost_and_show.so.1")).string();
  for (const auto& path : mapped) EXPECT_EQ(path, expected);

  child.signal(SIGTERM);
  EXPECT_EQ(child.wait_exit(), 0);
}

TEST_F(Package, CHostBuiltWithPkgConfigGetsResultsFromTheLibrary) {
  // pkg-config reads the unpacked tree as if it were the system root.
  const std::string sysroot = "PKG_CONFIG_SYSROOT_DIR=" + root.string();
  const std::string search = "PKG_CONFIG_LIBDIR=" + installed(kLibDir + "/pkgconfig").string() +
                             ":/usr/share/pkgconfig:/usr/lib/pkgconfig";
  const auto flags = run_process(
      {"env", sysroot, search, KORIMBEL_PKG_CONFIG, "--cflags", "--libs", "site_publisher"});
  ASSERT_EQ(flags.exit_status, 0) << describe(flags);
  EXPECT_NE(flags.out.find("-I" + root.string() + "/usr/include"), std::string::npos) << flags.out;

  TempDir build;
  const std::string program = (build.path() / "c_publish").string();
  std::vector<std::string> compile{KORIMBEL_C_COMPILER,
                                   "-std=c11",
                                   "-Wall",
                                   "-Werror",
                                   "-o",
                                   program,
                                   KORIMBEL_CONSUMERS_DIR "/c_publish.c"};
  for (auto& flag : words(flags.out)) compile.push_back(flag);
  const auto compiled = run_process(compile);
  ASSERT_EQ(compiled.exit_status, 0) << describe(compiled);

  TempDir project;
  project.write("index.html", "<p>hi</p>");
  struct Case {
    std::string request;
    std::string message;
  };
  const Case cases[] = {
      {R"({"provider": "ftp", "token": "t"})", "Unknown provider: ftp"},
      {"{not json", "Invalid request: request is not valid JSON"},
      {R"({"provider": "netlify", "token": 7})", "Invalid request:"},
  };
  for (const auto& c : cases) {
    const auto run = run_process({"env", "LD_LIBRARY_PATH=" + installed(kLibDir).string(), program,
                                  project.path().string(), c.request});
    ASSERT_EQ(run.exit_status, 0) << c.request << "\n" << describe(run);
    const auto result = nlohmann::json::parse(run.out);
    EXPECT_EQ(result["success"], false) << c.request;
    EXPECT_EQ(result["message"].get<std::string>().rfind(c.message, 0), 0u)
        << c.request << " -> " << result["message"];
  }
}

TEST_F(Package, CxxHostBuiltWithTheCMakePackagePublishesToNetlify) {
  FakeServer netlify;
  serve_netlify(netlify);

  TempDir build;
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
  std::istringstream lines(run.out);
  std::string result_line, content_type;
  std::getline(lines, result_line);
  std::getline(lines, content_type);
  const auto result = nlohmann::json::parse(result_line);
  EXPECT_EQ(result["url"], "https://fresh.netlify.app");
  EXPECT_EQ(result["site_name"], "consumer-site");
  EXPECT_EQ(content_type, "text/html");
  const auto requests = netlify.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer consumer-token");
}

TEST_F(Package, LibrariesExportOnlyTheirPublicInterface) {
  struct Case {
    std::string library;
    std::regex allowed;
    std::vector<std::string> required;
  };
  const std::string rtti = "(typeinfo for |typeinfo name for |vtable for )?";
  const Case cases[] = {
      {"libsite_publisher.so.1",
       std::regex("korimbel_(publish|publish_with_progress|free_result)|" + rtti +
                  "korimbel::(SitePublisher|DeployResult|ExportArchive|LogLines)::.*|"
                  "korimbel::create_site_publisher\\(.*"),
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
      const auto second = line.find(' ', first + 1);
      if (second == std::string::npos) continue;
      names.push_back(line.substr(second + 1));
    }
    for (const auto& name : names) {
      EXPECT_TRUE(std::regex_match(name, c.allowed)) << c.library << " exports " << name;
    }
    for (const auto& wanted : c.required) {
      bool found = false;
      for (const auto& name : names) found = found || name.rfind(wanted, 0) == 0;
      EXPECT_TRUE(found) << c.library << " lacks " << wanted;
    }
  }
}

}  // namespace
}  // namespace korimbel::testing
