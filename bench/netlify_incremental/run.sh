#!/bin/sh
# Builds and runs the Netlify incremental benchmark. BUILD_DIR picks the build folder (default
# build/); arguments go to the benchmark (the tree's size in MB, default 300).
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$root/build}
for tool in curl zip; do
  command -v $tool >/dev/null || { echo "run.sh: $tool is needed for the comparison" >&2; exit 2; }
done
cmake -S "$root" -B "$build" >/dev/null
cmake --build "$build" --target netlify_incremental_bench -j2 >/dev/null
exec "$build/bench/netlify_incremental/netlify_incremental_bench" "$@"
