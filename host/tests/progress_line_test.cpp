// The progress line's text and rate, on their own: the live line itself is drawn only on a
// terminal, which the publish tests give the command.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "progress_line.h"

namespace korimbel::host {
namespace {

constexpr std::uint64_t kMB = 1048576;

TEST(ProgressText, ShowsRateAndTimeLeftWhenKnown) {
  constexpr auto kHuge = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    DeployProgress progress;
    std::optional<double> rate;
    std::string expected;
  };
  const Case cases[] = {
      // Nothing measured yet.
      {{0, 100, 0, 50 * kMB},
       std::nullopt,
       "Uploading 0/100 files, 0.00 of 50.00 MB (0%), -- MB/s, --:-- left"},
      {{3, 100, 12 * kMB + kMB / 2, 50 * kMB},
       2.5 * kMB,
       "Uploading 3/100 files, 12.50 of 50.00 MB (25%), 2.5 MB/s, 0:15 left"},
      // Minutes round up, and a slow line keeps two digits.
      {{1, 2, 0, 10 * kMB},
       0.125 * kMB,
       "Uploading 1/2 files, 0.00 of 10.00 MB (0%), 0.12 MB/s, 1:20 left"},
      {{1, 2, 0, 4000 * kMB},
       1.0 * kMB,
       "Uploading 1/2 files, 0.00 of 4000.00 MB (0%), 1.0 MB/s, 1:06:40 left"},
      {{1, 2, 0, 10 * kMB},
       123.4 * kMB,
       "Uploading 1/2 files, 0.00 of 10.00 MB (0%), 123 MB/s, 0:01 left"},
      // A stall: no division by zero, no number of hours nobody can read.
      {{5, 9, kMB, 2 * kMB},
       0.0,
       "Uploading 5/9 files, 1.00 of 2.00 MB (50%), 0.00 MB/s, over 99 h left"},
      {{5, 9, kMB, 2 * kMB},
       1.0,
       "Uploading 5/9 files, 1.00 of 2.00 MB (50%), 0.00 MB/s, over 99 h left"},
      // Done, known rate or not.
      {{2, 2, 3 * kMB, 3 * kMB},
       std::nullopt,
       "Uploading 2/2 files, 3.00 of 3.00 MB (100%), -- MB/s, 0:00 left"},
      {{2, 2, 3 * kMB, 3 * kMB},
       0.0,
       "Uploading 2/2 files, 3.00 of 3.00 MB (100%), 0.00 MB/s, 0:00 left"},
      // Totals where bytes times 100 no longer fit in 64 bits.
      {{1, 2, kHuge / 2, kHuge},
       1e15,
       "Uploading 1/2 files, 8796093022208.00 of 17592186044416.00 MB (50%), 953674316 MB/s, "
       "2:33:44 left"},
      // No bytes to count: files only.
      {{0, 0, 0, 0}, 5.0 * kMB, "Uploading 0/0 files"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(progress_text(c.progress, c.rate), c.expected);
  }
}

TEST(RateMeter, UnknownForTheFirstSecondThenFollowsTheRateSmoothly) {
  const RateMeter::Clock::time_point t0{};
  const auto at = [&](double seconds) {
    return t0 + std::chrono::duration_cast<RateMeter::Clock::duration>(
                    std::chrono::duration<double>(seconds));
  };
  RateMeter meter;
  meter.add(at(0), 0);
  meter.add(at(0.5), kMB);
  EXPECT_EQ(meter.rate(), std::nullopt);
  meter.add(at(1), 2 * kMB);
  ASSERT_TRUE(meter.rate());
  EXPECT_DOUBLE_EQ(*meter.rate(), 2.0 * kMB);

  // A burst moves the rate only part of the way; a steady new rate is reached in time.
  meter.add(at(1.5), 7 * kMB);
  EXPECT_GT(*meter.rate(), 2.0 * kMB);
  EXPECT_LT(*meter.rate(), 3.0 * kMB);
  std::uint64_t bytes = 7 * kMB;
  for (int i = 1; i <= 120; ++i) meter.add(at(1.5 + 0.25 * i), bytes += kMB / 4);
  EXPECT_NEAR(*meter.rate(), 1.0 * kMB, 0.01 * kMB);

  // The upload started over (a new connection): no negative rate from the drop.
  meter.add(at(40), 0);
  meter.add(at(41), kMB);
  EXPECT_NEAR(*meter.rate(), 1.0 * kMB, 0.05 * kMB);
}

}  // namespace
}  // namespace korimbel::host
