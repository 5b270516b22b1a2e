#!/usr/bin/env python3
"""Sends the package deploy of two generated trees to a server on 127.0.0.1 that writes the
body to a file, then checks that archive with the readers a deploy service may use: unzip -t,
Python's zipfile, Go's archive/zip, bsdtar (list, and extract to nowhere) and 7-Zip.

    readers.py BENCH_BINARY [--tree many|big|both] [--work DIR]

"many": 70,000 small files (more members than the classic end record counts). "big": beyond
4 GiB: a 4.25 GiB photo of random bytes (stored), a 4.5 GiB file of zeros (compressed, sparse on
disk) and small pages after both, so sizes, offsets and the directory's place all need ZIP64.
Needs about 9 GB of free disk for "big"; run by hand, not by the tests. Every reader must read
every member with its size and checksum."""

import argparse
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import time

from compare import WORDS, run

GIB = 1 << 30
MB = 1048576
HERE = os.path.dirname(os.path.abspath(__file__))


def make_many(top, count=70000):
    rng = random.Random(11)
    for i in range(count):
        folder = os.path.join(top, f"dir-{i // 1000:02d}")
        if i % 1000 == 0:
            os.makedirs(folder)
        text = " ".join(rng.choice(WORDS) for _ in range(rng.randint(0, 200)))
        with open(os.path.join(folder, f"file-{i:05d}.txt"), "w") as f:
            f.write(text)


def make_big(top):
    os.makedirs(os.path.join(top, "pages"))
    with open(os.path.join(top, "index.html"), "w") as f:
        f.write("<!doctype html><title>Big</title>\n")
    with open(os.path.join(top, "photo-big.jpg"), "wb") as f:
        left = 4 * GIB + GIB // 4
        while left:
            chunk = min(left, 16 * MB)
            f.write(os.urandom(chunk))
            left -= chunk
    with open(os.path.join(top, "zeros.raw"), "wb") as f:
        f.truncate(4 * GIB + GIB // 2)
    rng = random.Random(5)
    for i in range(20):
        text = " ".join(rng.choice(WORDS) for _ in range(rng.randint(100, 2000)))
        with open(os.path.join(top, "pages", f"page-{i:02d}.html"), "w") as f:
            f.write(f"<!doctype html><p>{text}</p>\n")


def tree_facts(top):
    count = total = 0
    for root, _, names in os.walk(top):
        for name in names:
            count += 1
            total += os.path.getsize(os.path.join(root, name))
    return count, total


def shell(script):
    """Runs a shell script; returns (seconds, exit status, output and errors)."""
    start = time.monotonic()
    proc = subprocess.run(["bash", "-o", "pipefail", "-c", script], capture_output=True,
                          text=True, errors="replace")
    return time.monotonic() - start, proc.returncode, proc.stdout + proc.stderr


PYTHON_ZIPFILE = r"""
import sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    infos = z.infolist()
    bad = z.testzip()
    print(len(infos), sum(i.file_size for i in infos), "bad member: " + bad if bad else "")
"""


def readers(archive, count, total):
    """Yields (reader, seconds, verdict, detail) for each reader of `archive`."""
    q = "'" + archive.replace("'", "'\\''") + "'"

    def verdict(status, seen, size=None):
        ok = status == 0 and seen == count and (size is None or size == total)
        shown = f"{seen} members" + ("" if size is None else f", {size} bytes")
        return ("ok" if ok else "FAILED"), shown

    secs, status, out = shell(f"unzip -t {q}")
    tested = len(re.findall(r"^\s+testing: .*\bOK$", out, re.M))
    summary = "No errors detected" in out
    yield ("unzip -t", secs) + verdict(0 if status == 0 and summary else 1, tested)

    secs, status, out = shell(f"{sys.executable} -c '{PYTHON_ZIPFILE}' {q}")
    fields = out.split()
    seen, size = (int(fields[0]), int(fields[1])) if status == 0 and len(fields) == 2 else (-1, -1)
    yield ("python zipfile testzip", secs) + verdict(status, seen, size)

    go = os.path.join(HERE, "zipcheck.go")
    secs, status, out = shell(f"go run '{go}' {q}")
    m = re.search(r"(\d+) members, (\d+) bytes", out)
    yield ("go archive/zip", secs) + verdict(status, *(map(int, m.groups()) if m else (-1, -1)))

    secs, status, out = shell(f"bsdtar -tvf {q} | wc -l")
    yield ("bsdtar -tvf", secs) + verdict(status, int(out.split()[0]) if status == 0 else -1)

    secs, status, out = shell(f"bsdtar -xOf {q} | wc -c")
    size = int(out.split()[0]) if status == 0 else -1
    ok = status == 0 and size == total
    yield ("bsdtar -xOf (to nowhere)", secs, "ok" if ok else "FAILED", f"{size} bytes")

    secs, status, out = shell(f"7z t {q}")
    files = re.search(r"^Files: (\d+)", out, re.M)
    size = re.search(r"^Size:\s+(\d+)", out, re.M)
    everything = "Everything is Ok" in out
    yield ("7z t", secs) + verdict(
        0 if status == 0 and everything else 1, int(files.group(1)) if files else -1,
        int(size.group(1)) if size else -1)


def check(bench, name, make, work):
    top = os.path.join(work, name)
    archive = os.path.join(work, name + ".zip")
    print(f"\n== {name}: generating...", flush=True)
    make(top)
    count, total = tree_facts(top)
    server = subprocess.Popen([bench, "serve", archive], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
    try:
        url = server.stdout.readline().strip()
        wall, rss, _ = run([bench, top, url])
    finally:
        server.stdin.close()
        server.wait()
    size = os.path.getsize(archive)
    print(f"{name}: {count} files, {total / MB:.1f} MB; package deploy sent {size / MB:.1f} MB in "
          f"{wall:.1f} s, peak RSS {rss:.1f} MB")
    failed = False
    print(f"{'reader':28} {'seconds':>8}  {'result':6}  seen")
    for reader, secs, result, detail in readers(archive, count, total):
        print(f"{reader:28} {secs:8.1f}  {result:6}  {detail}", flush=True)
        failed = failed or result != "ok"
    os.remove(archive)
    shutil.rmtree(top)
    return not failed


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("bench")
    parser.add_argument("--tree", choices=["many", "big", "both"], default="both")
    parser.add_argument("--work", help="folder for the trees and archives (default: a temp one)")
    args = parser.parse_args()
    work = tempfile.mkdtemp(prefix="export-package-readers-", dir=args.work)
    ok = True
    try:
        print("load average at start: " + " ".join(f"{x:.2f}" for x in os.getloadavg()))
        if args.tree in ("many", "both"):
            ok = check(args.bench, "many", make_many, work) and ok
        if args.tree in ("big", "both"):
            ok = check(args.bench, "big", make_big, work) and ok
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("\nEvery reader read every member." if ok else "\nSome readers FAILED.")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
