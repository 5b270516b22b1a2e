#!/bin/sh
# Builds and runs the republish benchmark. BUILD_DIR picks the build folder (default build/);
# arguments go to the benchmark (files per gallery, small and large photo size in KB).
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$root/build}
for tool in sha1sum sha256sum xargs; do
  command -v $tool >/dev/null || { echo "run.sh: $tool is needed for the comparison" >&2; exit 2; }
done
cmake -S "$root" -B "$build" >/dev/null
cmake --build "$build" --target republish_bench -j2 >/dev/null
"$build/bench/republish/republish_bench" store 100000
exec "$build/bench/republish/republish_bench" "$@"
