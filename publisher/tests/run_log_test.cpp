// The run log: the one writer of every kind of line, of the live feed and of hidden credentials.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "run_log.h"

namespace korimbel {
namespace {

using Lines = std::vector<std::string>;

TEST(RunLog, WritesEachKindOfLineWithItsTag) {
  RunLog log;
  log.info("a step");
  log.success("done");
  log.warning("going on");
  log.error("stopped");
  log.debug("Status: 500");
  log.suggestion("Try one of these options:");
  log.advice(1, "first");
  log.advice(12, "twelfth");
  log.line("[WARNING] made elsewhere");
  EXPECT_EQ(log.lines().lines(),
            (Lines{"[INFO] a step", "[SUCCESS] done", "[WARNING] going on", "[ERROR] stopped",
                   "[DEBUG] Status: 500", "[SUGGESTION] Try one of these options:", "  1. first",
                   "  12. twelfth", "[WARNING] made elsewhere"}));
  const DeployResult failure = log.fail("no");
  EXPECT_FALSE(failure.success);
  EXPECT_EQ(failure.message, "no");
  EXPECT_EQ(failure.log, log.joined());
  const DeployResult done = log.done("yes");
  EXPECT_TRUE(done.success);
  EXPECT_EQ(done.log, log.joined());
}

// The host's live lines and the result's log hide the same keys: those of 8 characters or more,
// also when the keys are learnt after the first lines; any key is hidden in service texts.
TEST(RunLog, HidesCredentialsInTheLiveFeedTheResultAndServiceTexts) {
  Lines live;
  DeployOptions options;
  options.on_log = [&](const std::string& line) { live.push_back(line); };
  RunLog log(&options);
  log.info("reading key-0123456789");
  log.set_secrets({"key-0123456789", "short"});
  log.info("zone key-0123456789, short");
  log.response_body("key-0123456789" + std::string(600, 'b'));
  EXPECT_EQ(live, (Lines{"[INFO] reading key-0123456789", "[INFO] zone [hidden], short",
                         "[DEBUG] Response: [hidden]" + std::string(492, 'b')}));
  EXPECT_EQ(log.hidden("a short key-0123456789"), "a [hidden] [hidden]");

  DeployResult result = log.fail("failed with key-0123456789");
  result.url = MaybeText("https://key-0123456789.example");
  log.seal(result);
  EXPECT_EQ(result.message, "failed with [hidden]");
  EXPECT_EQ(result.url, std::optional<MaybeText>("https://[hidden].example"));
  EXPECT_EQ(result.log.find("key-0123456789"), std::string::npos);
  EXPECT_NE(result.log.find("short"), std::string::npos);
}

TEST(RunLog, ProgressLinesComeEveryFiftyFilesAndAtTheEnd) {
  struct Case {
    std::size_t done;
    std::size_t total;
    Lines lines;
  };
  const Case cases[] = {
      {1, 120, {}},
      {50, 120, {"[INFO] Progress: 50/120 files (41%)"}},
      {120, 120, {"[INFO] Progress: 120/120 files (100%)"}},
      {3, 3, {"[INFO] Progress: 3/3 files (100%)"}},
      {2, 3, {}},
  };
  for (const Case& c : cases) {
    RunLog log;
    log.progress(c.done, c.total);
    EXPECT_EQ(log.lines().lines(), c.lines) << c.done << "/" << c.total;
  }
}

TEST(RunLog, NamesTenFailuresAndCountsTheRest) {
  std::vector<RunLog::Failure> failed;
  for (int i = 0; i < 12; ++i) failed.push_back({"f" + std::to_string(i), "HTTP 500"});
  RunLog log;
  log.failures(failed);
  const Lines& lines = log.lines().lines();
  ASSERT_EQ(lines.size(), 11u);
  EXPECT_EQ(lines.front(), "[ERROR] Failed: f0 (HTTP 500)");
  EXPECT_EQ(lines[9], "[ERROR] Failed: f9 (HTTP 500)");
  EXPECT_EQ(lines.back(), "[ERROR] ... and 2 more failures");
}

TEST(RunLog, RetryLineSaysWhatWhyWhenAndWhichAttempt) {
  EXPECT_EQ(
      RunLog::retry_line("upload of a.html", "HTTP 429", 2, 5, std::chrono::milliseconds(300)),
      "[WARNING] Retrying upload of a.html (HTTP 429) in 0.3 s, attempt 2 of 5");
}

// The package and clean deploys give their log up for the error's one line; the digest and sync
// deploys keep it and add the line. The host sees the line either way, without the key.
TEST(RunLog, AnEscapedErrorReplacesOrEndsTheLog) {
  for (const bool keep : {false, true}) {
    Lines live;
    DeployOptions options;
    options.on_log = [&](const std::string& line) { live.push_back(line); };
    RunLog log(&options);
    log.set_secrets({"tok"});
    log.info("first");
    const DeployResult result = keep ? log.ended_by_error("Flow error: ", "bad tok answer")
                                     : log.replaced_by_error("Flow error: ", "bad tok answer");
    EXPECT_EQ(result.message, "Flow error: bad [hidden] answer");
    EXPECT_EQ(result.log,
              keep ? "[INFO] first\n[ERROR] bad [hidden] answer" : "[ERROR] bad [hidden] answer");
    EXPECT_EQ(live, (Lines{"[INFO] first", "[ERROR] bad [hidden] answer"}));
  }
}

// A log lent to a service operation writes into the caller's lines, which feed the host already.
TEST(RunLog, ALentLogWritesIntoTheCallersLines) {
  Lines live;
  LogLines lines([&](const std::string& line) { live.push_back(line); });
  RunLog lent(lines, {"account-key-1"});
  lent.warning("Pull Zone error: account-key-1");
  EXPECT_EQ(lines.lines(), Lines{"[WARNING] Pull Zone error: account-key-1"});
  EXPECT_EQ(live, lines.lines());
  EXPECT_EQ(lent.hidden("account-key-1"), "[hidden]");
}

}  // namespace
}  // namespace korimbel
