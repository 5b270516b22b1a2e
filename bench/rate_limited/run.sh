#!/bin/sh
# Builds and runs the rate-limited benchmark. BUILD_DIR picks the build folder (default build/);
# arguments go to the benchmark (files, requests a window, window in seconds; --fixed adds the
# fixed eight workers for comparison).
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$root/build}
cmake -S "$root" -B "$build" >/dev/null
cmake --build "$build" --target rate_limited_bench -j2 >/dev/null
exec "$build/bench/rate_limited/rate_limited_bench" "$@"
