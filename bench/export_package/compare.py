#!/usr/bin/env python3
"""Packs one generated gallery-like tree with the publishing library (sent as a package deploy
to a server on 127.0.0.1 that throws the body away, and built whole in memory), Python's
zipfile and `zip -r`, one after the other, and prints wall time, throughput, peak RSS and
archive size.

    compare.py BENCH_BINARY [--files 150] [--file-mb 2] [--small 300] [--runs 1] [--keep]

Sizes in MB of 1048576 bytes. Each tool runs in a process of its own (the server in another), and
peak RSS is that process's own maximum resident set, as /usr/bin/time reports it. With --runs N the tools take turns N
times and each keeps its best wall time, which evens out other load on the machine. The 2 GiB
tree of the memory target: --files 1000 --small 500."""

import argparse
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time

MB = 1048576

PYTHON_ZIPFILE = r"""
import io, os, sys, zipfile
top = sys.argv[1]
buf = io.BytesIO()
with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
    for root, dirs, files in os.walk(top):
        for name in files:
            path = os.path.join(root, name)
            z.write(path, os.path.relpath(path, top))
print(len(buf.getbuffer()))
"""

WORDS = ("gallery portfolio photo wedding light studio frame album caption lens print "
         "colour shadow story series archive summer winter portrait landscape").split()


def make_tree(top, files, file_mb, small):
    rng = random.Random(7)
    for i in range(files):
        folder = os.path.join(top, "gallery", f"album-{i // 25:02d}")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, f"photo-{i:03d}.jpg"), "wb") as f:
            f.write(os.urandom(file_mb * MB))
    kinds = [("pages", "html"), ("css", "css"), ("js", "js")]
    for i in range(small):
        folder, ext = kinds[i % 3]
        os.makedirs(os.path.join(top, folder), exist_ok=True)
        text = " ".join(rng.choice(WORDS) for _ in range(rng.randint(300, 3000)))
        if ext == "html":
            body = f"<!doctype html><html><body><h1>{i}</h1><p>{text}</p></body></html>\n"
        elif ext == "css":
            body = "".join(f".{w}-{i} {{ margin: {n}px; color: #{n:06x}; }}\n"
                           for n, w in enumerate(text.split()[:400]))
        else:
            body = "".join(f"export const {w}{n} = '{w}';\n"
                           for n, w in enumerate(text.split()[:400]))
        with open(os.path.join(top, folder, f"{folder}-{i:03d}.{ext}"), "w") as f:
            f.write(body)
    with open(os.path.join(top, "index.html"), "w") as f:
        f.write("<!doctype html><title>Gallery</title>\n")


def tree_bytes(top):
    total = 0
    for root, _, names in os.walk(top):
        for name in names:
            path = os.path.join(root, name)
            total += os.path.getsize(path)
            with open(path, "rb") as f:  # warm the page cache, so every tool reads from memory
                while f.read(MB):
                    pass
    return total


def run(argv, cwd=None):
    """Runs argv to its end; returns (wall seconds, peak RSS MB, standard output).

    Through /usr/bin/time: the peak a child reports to wait4 also counts what the process that
    started it had before exec, here all of Python (some 15 MB), which would hide the small ones."""
    with tempfile.NamedTemporaryFile("r") as rss:
        start = time.monotonic()
        proc = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", rss.name, *argv], cwd=cwd,
                              capture_output=True)
        wall = time.monotonic() - start
        if proc.returncode != 0:
            sys.exit(f"{argv[0]} failed ({proc.returncode}): "
                     f"{proc.stderr.decode(errors='replace')}")
        return wall, int(rss.read().split()[-1]) / 1024.0, proc.stdout.decode()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("bench")
    parser.add_argument("--files", type=int, default=150)
    parser.add_argument("--file-mb", type=int, default=2)
    parser.add_argument("--small", type=int, default=300)
    parser.add_argument("--runs", type=int, default=1, help="best of N turns for each tool")
    parser.add_argument("--keep", action="store_true", help="keep the generated tree")
    args = parser.parse_args()

    work = tempfile.mkdtemp(prefix="export-package-bench-")
    top = os.path.join(work, "site")
    try:
        make_tree(top, args.files, args.file_mb, args.small)
        input_bytes = tree_bytes(top)
        print(f"tree: {args.files} files of {args.file_mb} MB random bytes, {args.small} small "
              f"HTML/CSS/JS files, {input_bytes / MB:.1f} MB in {top}")

        zip_out = os.path.join(work, "zip-r.zip")

        server = subprocess.Popen([args.bench, "serve"], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, text=True)
        url = server.stdout.readline().strip()

        def ours(*extra):
            wall, rss, out = run([args.bench, top, *extra])
            fields = dict(kv.split("=") for kv in out.splitlines()[0].split())
            return wall, rss, int(fields["archive_bytes"]), float(fields["seconds"])

        def ours_streaming():
            return ours(url)

        def python_zipfile():
            wall, rss, out = run([sys.executable, "-c", PYTHON_ZIPFILE, top])
            return wall, rss, int(out.strip()), None

        def zip_r():
            wall, rss, _ = run(["zip", "-q", "-r", zip_out, "."], cwd=top)
            size = os.path.getsize(zip_out)
            os.remove(zip_out)
            return wall, rss, size, None

        tools = [("ours streaming (package deploy)", ours_streaming),
                 ("ours in memory (libdeflate+zlib)", ours),
                 ("python zipfile (BytesIO)", python_zipfile),
                 ("zip -r (to a temp file)", zip_r)]
        best = {}
        load_before = os.getloadavg()
        try:
            for _ in range(args.runs):
                for name, tool in tools:
                    result = tool()
                    if name not in best or result[0] < best[name][0]:
                        best[name] = result
        finally:
            server.stdin.close()
            server.wait()
        load_after = os.getloadavg()
        rows = [(name,) + best[name] for name, _ in tools]

        print(f"{'tool':32} {'wall s':>8} {'MB/s':>8} {'peak RSS MB':>12} {'archive MB':>11}")
        for name, wall, rss, size, _ in rows:
            print(f"{name:32} {wall:8.2f} {input_bytes / MB / wall:8.1f} {rss:12.1f} "
                  f"{size / MB:11.1f}")
        print(f"(best of {args.runs} run(s) each; without process start and folder walk: ours "
              f"streaming {rows[0][4]:.2f} s, in memory {rows[1][4]:.2f} s)")
        print("load average (1, 5, 15 min): before " +
              " ".join(f"{x:.2f}" for x in load_before) + ", after " +
              " ".join(f"{x:.2f}" for x in load_after))

        streaming, memory, python = rows[0], rows[1], rows[2]
        if streaming[3] != memory[3]:
            print(f"MISMATCH: streamed {streaming[3]} bytes, built {memory[3]} bytes in memory")
        ratio = memory[1] / streaming[1]
        print(f"streaming throughput vs in memory: {ratio:.2f}x (target >= 0.9x): "
              f"{'met' if ratio >= 0.9 else 'MISSED'}")
        print(f"streaming peak RSS {streaming[2]:.1f} MB (target <= 150 MB): "
              f"{'met' if streaming[2] <= 150 else 'MISSED'}")
        speedup = python[1] / memory[1]
        rss_limit = 1.1 * memory[3] / MB + 50
        print(f"in memory throughput vs python zipfile: {speedup:.2f}x (target >= 1.8x): "
              f"{'met' if speedup >= 1.8 else 'MISSED'}")
        print(f"in memory peak RSS {memory[2]:.1f} MB vs limit 1.1 x archive + 50 MB = "
              f"{rss_limit:.1f} MB: {'met' if memory[2] < rss_limit else 'MISSED'}")
    finally:
        if args.keep:
            print(f"kept {work}")
        else:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
