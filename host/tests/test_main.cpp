// The tests' main: korimbel-site reads a token and proxies from the environment, so the
// developer's own values are removed before any test starts a child (and before any thread).
#include <gtest/gtest.h>

#include <cstdlib>

#include "temp_dir.h"

int main(int argc, char** argv) {
  for (const char* name : {"NETLIFY_AUTH_TOKEN", "http_proxy", "https_proxy", "HTTPS_PROXY",
                           "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
    ::unsetenv(name);
  }
  // The sites korimbel-site remembers go to a folder of the tests' own, not the user's.
  const korimbel::testing::TempDir state;
  ::setenv("XDG_STATE_HOME", state.path().c_str(), 1);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
