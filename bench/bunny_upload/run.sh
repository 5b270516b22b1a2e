#!/bin/sh
# Builds and runs the Bunny.net upload benchmark. BUILD_DIR picks the build folder (default
# build/); arguments go to the benchmark (the number of rounds, default 3).
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$root/build}
command -v curl >/dev/null || { echo "run.sh: curl is needed for the comparison" >&2; exit 2; }
cmake -S "$root" -B "$build" >/dev/null
cmake --build "$build" --target bunny_upload_bench -j2 >/dev/null
exec "$build/bench/bunny_upload/bunny_upload_bench" "$@"
