#!/usr/bin/env bash
# Measures the preview server with wrk (2 threads, 16 connections, 10 s each) on a 20 KB page
# and a 1 MB image, beside `python3 -m http.server` and nginx (one worker, access log off)
# serving the same folder on loopback ports, and a revalidation of the page that each answers
# with 304 (its own ETag in If-None-Match, or its Last-Modified date); then the peak resident memory of a fresh preview
# server while 8 slow clients (curl at 2 MB/s) read a 200 MB file for SLOW_SECONDS (5).
# Usage: bench/preview_server/run.sh [BUILD_DIR]
# Figures go to standard output and to bench/out/preview_server.txt.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
build="${1:-$repo/build}"
duration="${DURATION:-10s}"

for tool in wrk nginx python3 curl; do
  command -v "$tool" >/dev/null || { echo "run.sh: $tool is needed" >&2; exit 1; }
done
if [[ ! -f "$build/CMakeCache.txt" ]]; then
  cmake -S "$repo" -B "$build" -DKORIMBEL_BUILD_SETUP=OFF >/dev/null
fi
cmake --build "$build" --target preview_server_bench -j2 >/dev/null
bench_binary="$build/bench/preview_server/preview_server_bench"

work="$(mktemp -d)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  [[ -n "${KEEP_WORK:-}" ]] || rm -rf "$work"
}
trap cleanup EXIT

site="$work/site"
mkdir -p "$site"
python3 - "$site" <<'PY'
import os, sys
site = sys.argv[1]
row = "<li><a href=\"img/%03d.png\">Picture %03d</a> taken at dusk by the sea</li>\n"
body = "".join(row % (i, i) for i in range(400))
page = "<!DOCTYPE html>\n<html><head><title>Gallery</title></head><body><ul>\n" + body
page = (page + "</ul></body></html>\n")[:20 * 1024]
open(os.path.join(site, "page.html"), "w").write(page)
open(os.path.join(site, "image.png"), "wb").write(os.urandom(1024 * 1024))
PY
truncate -s 200M "$site/video.mp4"
# nginx started as root reads files as its unprivileged worker user.
chmod -R a+rX "$work"

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
ours_port="$(free_port)"
python_port="$(free_port)"
nginx_port="$(free_port)"

"$bench_binary" "$site" "$ours_port" >"$work/ours.log" 2>&1 &
pids+=($!)
python3 -m http.server "$python_port" --bind 127.0.0.1 --directory "$site" >"$work/python.log" 2>&1 &
pids+=($!)
mkdir -p "$work/nginx/logs"
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes 1;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  types { text/html html; image/png png; }
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
    listen 127.0.0.1:$nginx_port;
    root $site;
  }
}
CONF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/logs/error.log" &
pids+=($!)

for port in "$ours_port" "$python_port" "$nginx_port"; do
  for _ in $(seq 100); do
    curl -sf -o /dev/null "http://127.0.0.1:$port/page.html" && break
    sleep 0.1
  done
  curl -sf -o /dev/null "http://127.0.0.1:$port/page.html" || { echo "run.sh: no server on $port" >&2; exit 1; }
done

rate() {  # requests per second of one wrk run: PORT FILE [HEADER]
  wrk -t2 -c16 -d"$duration" ${3:+-H "$3"} "http://127.0.0.1:$1/$2" |
    awk '/^Requests\/sec:/ { print $2 }'
}

# The condition under which a server answers the page with 304.
revalidation() {
  local head tag
  head="$(curl -sI "http://127.0.0.1:$1/page.html" | tr -d '\r')"
  tag="$(sed -n 's/^[Ee][Tt][Aa][Gg]: //p' <<<"$head")"
  if [[ -n "$tag" ]]; then
    echo "If-None-Match: $tag"
  else
    echo "If-Modified-Since: $(sed -n 's/^[Ll]ast-[Mm]odified: //p' <<<"$head")"
  fi
}

declare -A result
for file in page.html image.png 304; do
  for server in ours python nginx; do
    port_var="${server}_port"
    if [[ "$file" == 304 ]]; then
      condition="$(revalidation "${!port_var}")"
      status="$(curl -s -o /dev/null -w '%{http_code}' -H "$condition" "http://127.0.0.1:${!port_var}/page.html")"
      [[ "$status" == 304 ]] || echo "run.sh: $server answers the revalidation with $status" >&2
      result[$server,$file]="$(rate "${!port_var}" page.html "$condition")"
    else
      result[$server,$file]="$(rate "${!port_var}" "$file")"
    fi
  done
done

# Peak memory with slow readers, on a server of its own so that the runs above do not count.
slow_port="$(free_port)"
"$bench_binary" "$site" "$slow_port" >"$work/slow.log" 2>&1 &
slow_pid=$!
pids+=($slow_pid)
for _ in $(seq 100); do
  curl -sf -o /dev/null "http://127.0.0.1:$slow_port/page.html" && break
  sleep 0.1
done
readers=()
for _ in $(seq 8); do
  curl -s --limit-rate 2M -o /dev/null "http://127.0.0.1:$slow_port/video.mp4" &
  readers+=($!)
done
sleep "${SLOW_SECONDS:-5}"
peak_kb="$(awk '/^VmHWM:/ { print $2 }' "/proc/$slow_pid/status")"
for pid in "${readers[@]}"; do kill "$pid" 2>/dev/null || true; done
for pid in "${readers[@]}"; do wait "$pid" 2>/dev/null || true; done

ratio() { python3 -c "print(f'{float($1) / float($2):.2f}')"; }
mkdir -p "$repo/bench/out"
{
  echo "Preview server under wrk -t2 -c16 -d$duration on 127.0.0.1 ($(nproc) cores), requests/s"
  printf '%-12s %12s %12s %12s\n' file preview python3 nginx
  for file in page.html image.png 304; do
    printf '%-12s %12s %12s %12s\n' "$file" "${result[ours,$file]}" "${result[python,$file]}" \
      "${result[nginx,$file]}"
  done
  echo
  echo "20 KB page: preview/python3 = $(ratio "${result[ours,page.html]}" "${result[python,page.html]}") (target >= 15)," \
    "preview/nginx = $(ratio "${result[ours,page.html]}" "${result[nginx,page.html]}") (target >= 0.9)"
  echo "304 of the page: preview/nginx = $(ratio "${result[ours,304]}" "${result[nginx,304]}") (target >= 0.9)," \
    "preview/python3 = $(ratio "${result[ours,304]}" "${result[python,304]}")"
  echo "1 MB image: preview/nginx = $(ratio "${result[ours,image.png]}" "${result[nginx,image.png]}") (target >= 0.95)," \
    "preview/python3 = $(ratio "${result[ours,image.png]}" "${result[python,image.png]}")"
  echo "8 slow readers of a 200 MB file: preview peak RSS $((peak_kb / 1024)) MB (target < 100)"
} | tee "$repo/bench/out/preview_server.txt"

# Live reload: the 20 KB page with live reload on (each page carries the script) beside the
# same server with it off and nginx, measured one after the other; then the time from a file
# change to the page's reload in a headless browser.
cmake --build "$build" --target live_reload_bench -j2 >/dev/null
live_port="$(free_port)"
"$bench_binary" "$site" "$live_port" --live >"$work/live.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do
  curl -sf -o /dev/null "http://127.0.0.1:$live_port/page.html" && break
  sleep 0.1
done
live_rate="$(rate "$live_port" page.html)"
off_rate="$(rate "$ours_port" page.html)"
nginx_rate="$(rate "$nginx_port" page.html)"
{
  echo
  echo "20 KB page, requests/s: live on $live_rate, live off $off_rate, nginx $nginx_rate;" \
    "live on/nginx = $(ratio "$live_rate" "$nginx_rate") (target >= 0.9)," \
    "live off/nginx = $(ratio "$off_rate" "$nginx_rate")"
  "$build/bench/preview_server/live_reload_bench" "${ROUNDS:-10}" | tail -1 | sed 's/$/ (target < 300 ms)/'
} | tee -a "$repo/bench/out/preview_server.txt"
