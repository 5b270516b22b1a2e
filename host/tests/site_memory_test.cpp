// The record of the sites folders were published to: publishes that end at once, a record
// damaged by hand, and the site a failed run created.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "site_memory.h"
#include "temp_dir.h"

namespace korimbel::host {
namespace {

namespace fs = std::filesystem;
using korimbel::testing::TempDir;

std::string read_text(const fs::path& file) {
  std::ifstream in(file);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Eight processes, let go together, each remembering folders of its own: every one is kept.
TEST(SiteMemory, ProcessesWritingAtOnceEachKeepTheirSites) {
  TempDir state;
  const fs::path file = state.path() / "korimbel" / "sites.json";
  constexpr int kProcesses = 8;
  constexpr int kEach = 10;
  int start[2];
  ASSERT_EQ(::pipe(start), 0);
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(start[1]);
      char byte;
      [[maybe_unused]] const auto got = ::read(start[0], &byte, 1);  // until the parent lets go
      const SiteMemory memory(file);
      int failures = 0;
      for (int i = 0; i < kEach; ++i) {
        const std::string n = std::to_string(p) + "-" + std::to_string(i);
        failures +=
            memory.remember("/photos/" + n, "netlify", {"id-" + n, "name-" + n, ""}).has_value();
      }
      ::_exit(failures == 0 ? 0 : 1);
    }
    children.push_back(pid);
  }
  ::close(start[0]);
  ::close(start[1]);  // lets every child go at once
  for (const pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  const auto sites = nlohmann::json::parse(read_text(file))["sites"];
  EXPECT_EQ(sites.size(), static_cast<std::size_t>(kProcesses * kEach));
  const SiteMemory memory(file);
  for (int p = 0; p < kProcesses; ++p) {
    const std::string n = std::to_string(p) + "-" + std::to_string(kEach - 1);
    const auto found = memory.find("/photos/" + n, "netlify");
    ASSERT_TRUE(found) << n;
    EXPECT_EQ(found->site_id, "id-" + n);
  }
}

// One stray comma must not cost every folder its site without a word: the record is kept aside
// for the user, with one warning, and the publish goes on with a new one.
TEST(SiteMemory, ADamagedRecordIsKeptAsideWithOneWarning) {
  TempDir state;
  const std::string damaged =
      R"({"sites": [{"folder": "/a", "provider": "netlify", "site_id": "s-1"},]})";
  const fs::path file = state.write("korimbel/sites.json", damaged);
  std::vector<std::string> warnings;
  const SiteMemory memory(file, [&](const std::string& text) { warnings.push_back(text); });

  EXPECT_FALSE(memory.find("/a", "netlify"));
  EXPECT_FALSE(memory.remember("/b", "netlify", {"s-2", "two", ""}));
  EXPECT_FALSE(memory.find("/a", "netlify"));
  ASSERT_EQ(warnings.size(), 1u);
  const fs::path aside = file.string() + ".damaged";
  EXPECT_EQ(warnings[0], file.string() +
                             " could not be read (not the JSON it should hold); it is kept as " +
                             aside.string() + " and a new record is started");
  EXPECT_EQ(read_text(aside), damaged);
  ASSERT_TRUE(memory.find("/b", "netlify"));
  EXPECT_EQ(memory.find("/b", "netlify")->site_id, "s-2");
}

TEST(SiteMemory, TheSiteARunCreatedIsReadFromItsLog) {
  struct Case {
    const char* name;
    std::string log;
    std::optional<std::string> id;
    std::string site_name;
    std::string url;
  };
  const Case cases[] = {
      {"created, then failed",
       "[INFO] Creating new site on Netlify...\n[SUCCESS] Site created! ID: new-7\n"
       "[SUCCESS] Site subdomain: calm-fox.netlify.app\n[ERROR] Netlify API error: 422",
       "new-7", "calm-fox", "https://calm-fox.netlify.app"},
      {"no name given", "[SUCCESS] Site created! ID: new-8\n", "new-8", "", ""},
      {"none created", "[INFO] Using provided Site ID: s-1\n[ERROR] Netlify API error: 500",
       std::nullopt, "", ""},
      {"an empty id", "[SUCCESS] Site created! ID: \n", std::nullopt, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto site = created_site(c.log, ".netlify.app");
    ASSERT_EQ(site.has_value(), c.id.has_value());
    if (!site) continue;
    EXPECT_EQ(site->site_id, *c.id);
    EXPECT_EQ(site->site_name, c.site_name);
    EXPECT_EQ(site->url, c.url);
  }
}

}  // namespace
}  // namespace korimbel::host
