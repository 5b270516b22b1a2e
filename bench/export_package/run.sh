#!/usr/bin/env bash
# Builds the export package benchmark and compares it, sent as a package deploy to a server on
# 127.0.0.1 that throws it away and built in memory, with Python's zipfile and `zip -r` on a
# generated tree of about 300 MB (the 2 GiB tree: --files 1000 --small 500).
# Usage: bench/export_package/run.sh [BUILD_DIR] [compare.py options]
# The readers' check of the streamed archive of 70,000 files and of one past 4 GiB is readers.py,
# run by hand with the same benchmark program.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
build="$repo/build"
if [[ $# -gt 0 && "$1" != --* ]]; then
  build="$1"
  shift
fi

if [[ ! -f "$build/CMakeCache.txt" ]]; then
  cmake -S "$repo" -B "$build" -DKORIMBEL_BUILD_SETUP=OFF >/dev/null
fi
cmake --build "$build" --target export_package_bench -j2 >/dev/null
exec python3 "$here/compare.py" "$build/bench/export_package/export_package_bench" "$@"
