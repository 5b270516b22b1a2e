/*
 * Checks the ASCII case helpers and the trimming of blanks on fixed strings.
 */
#include <gtest/gtest.h>

#include "korimbel/base/text.h"

namespace korimbel::base {
namespace {

TEST(Text, LowersAndComparesAsciiOnlyAndTrimsBlanks) {
  EXPECT_EQ(ascii_lower("NetLIFY-É"), "netlify-É");  // bytes beyond ASCII untouched
  EXPECT_TRUE(ascii_iequal("Content-Type", "content-TYPE"));
  // In UTF-8 these end in 0x89 and 0xA9, which differ by 0x20 just as ASCII cases do, so blind bit
  // folding would match them.
  EXPECT_FALSE(ascii_iequal("É", "é"));
  EXPECT_FALSE(ascii_iequal("abc", "abcd"));
  EXPECT_EQ(trim(" \t\r\n key \f\v"), "key");
  EXPECT_EQ(trim(" \n "), "");
  EXPECT_EQ(trim("a b"), "a b");
}

}  // namespace
}  // namespace korimbel::base
