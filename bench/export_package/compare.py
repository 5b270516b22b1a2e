#!/usr/bin/env python3
"""Packs one generated gallery-like tree with the publishing library (sent as a package deploy
to a server on 127.0.0.1 that throws the body away, and built whole in memory), Python's
zipfile and `zip -r`, one after the other, and prints wall time, throughput, peak RSS and
archive size.

    compare.py BENCH_BINARY [--files 150] [--file-mb 2] [--small 300] [--runs 1] [--keep]
               [--headerless-photos] [--baseline OTHER_BENCH_BINARY]

Sizes in MB of 1048576 bytes. Each tool runs in a process of its own (the server in another), and
peak RSS is that process's own maximum resident set, as /usr/bin/time reports it, as is its CPU
time (user + system). With --runs N the tools take turns N times and each keeps its best wall
time, which evens out other load on the machine. The 2 GiB tree of the memory target: --files 1000
--small 500.

The photos are random bytes behind a JPEG head, as a camera's files look to a reader of their
first bytes; --headerless-photos leaves the head out, so that nothing tells their type. With
--baseline, another build of the benchmark program (an earlier commit's) takes its turns beside
ours, for before and after figures from one run."""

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

# The start of a camera JPEG: SOI, then a JFIF APP0 segment.
JPEG_HEAD = b"\xff\xd8\xff\xe0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00"

WORDS = ("gallery portfolio photo wedding light studio frame album caption lens print "
         "colour shadow story series archive summer winter portrait landscape").split()


def make_tree(top, files, file_mb, small, photo_head=JPEG_HEAD):
    rng = random.Random(7)
    for i in range(files):
        folder = os.path.join(top, "gallery", f"album-{i // 25:02d}")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, f"photo-{i:03d}.jpg"), "wb") as f:
            f.write(photo_head + os.urandom(file_mb * MB - len(photo_head)))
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
    """Runs argv to its end; returns (wall seconds, peak RSS MB, CPU seconds, standard output).

    Through /usr/bin/time: the peak a child reports to wait4 also counts what the process that
    started it had before exec, here all of Python (some 15 MB), which would hide the small ones."""
    with tempfile.NamedTemporaryFile("r") as rss:
        start = time.monotonic()
        proc = subprocess.run(["/usr/bin/time", "-f", "%M %U %S", "-o", rss.name, *argv], cwd=cwd,
                              capture_output=True)
        wall = time.monotonic() - start
        if proc.returncode != 0:
            sys.exit(f"{argv[0]} failed ({proc.returncode}): "
                     f"{proc.stderr.decode(errors='replace')}")
        kb, user, system = rss.read().split()[-3:]
        return wall, int(kb) / 1024.0, float(user) + float(system), proc.stdout.decode()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("bench")
    parser.add_argument("--files", type=int, default=150)
    parser.add_argument("--file-mb", type=int, default=2)
    parser.add_argument("--small", type=int, default=300)
    parser.add_argument("--runs", type=int, default=1, help="best of N turns for each tool")
    parser.add_argument("--keep", action="store_true", help="keep the generated tree")
    parser.add_argument("--headerless-photos", action="store_true",
                        help="photos without a JPEG head: their type is not told by it")
    parser.add_argument("--baseline", help="another build of the benchmark program, run beside")
    args = parser.parse_args()

    work = tempfile.mkdtemp(prefix="export-package-bench-")
    top = os.path.join(work, "site")
    try:
        make_tree(top, args.files, args.file_mb, args.small,
                  b"" if args.headerless_photos else JPEG_HEAD)
        input_bytes = tree_bytes(top)
        head = "no head" if args.headerless_photos else "a JPEG head"
        print(f"tree: {args.files} files of {args.file_mb} MB random bytes behind {head}, "
              f"{args.small} small HTML/CSS/JS files, {input_bytes / MB:.1f} MB in {top}")

        zip_out = os.path.join(work, "zip-r.zip")

        server = subprocess.Popen([args.bench, "serve"], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, text=True)
        url = server.stdout.readline().strip()

        def ours(*extra, bench=args.bench):
            wall, rss, cpu, out = run([bench, top, *extra])
            fields = dict(kv.split("=") for kv in out.splitlines()[0].split())
            return wall, rss, cpu, int(fields["archive_bytes"]), float(fields["seconds"])

        def ours_streaming():
            return ours(url)

        def python_zipfile():
            wall, rss, cpu, out = run([sys.executable, "-c", PYTHON_ZIPFILE, top])
            return wall, rss, cpu, int(out.strip()), None

        def zip_r():
            wall, rss, cpu, _ = run(["zip", "-q", "-r", zip_out, "."], cwd=top)
            size = os.path.getsize(zip_out)
            os.remove(zip_out)
            return wall, rss, cpu, size, None

        tools = [("ours streaming (package deploy)", ours_streaming),
                 ("ours in memory (libdeflate+zlib)", ours),
                 ("python zipfile (BytesIO)", python_zipfile),
                 ("zip -r (to a temp file)", zip_r)]
        if args.baseline:
            tools += [("baseline streaming", lambda: ours(url, bench=args.baseline)),
                      ("baseline in memory", lambda: ours(bench=args.baseline))]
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

        print(f"{'tool':32} {'wall s':>8} {'CPU s':>7} {'MB/s':>8} {'peak RSS MB':>12} "
              f"{'archive MB':>11}")
        for name, wall, rss, cpu, size, _ in rows:
            print(f"{name:32} {wall:8.2f} {cpu:7.2f} {input_bytes / MB / wall:8.1f} {rss:12.1f} "
                  f"{size / MB:11.1f}")
        print(f"(best of {args.runs} run(s) each, by wall time; CPU is user + system of that "
              f"run; without process start and folder walk: ours streaming {rows[0][5]:.2f} s, "
              f"in memory {rows[1][5]:.2f} s)")
        print("load average (1, 5, 15 min): before " +
              " ".join(f"{x:.2f}" for x in load_before) + ", after " +
              " ".join(f"{x:.2f}" for x in load_after))

        streaming, memory, python = rows[0], rows[1], rows[2]
        if streaming[4] != memory[4]:
            print(f"MISMATCH: streamed {streaming[4]} bytes, built {memory[4]} bytes in memory")
        if args.baseline:
            for ours_row, base_row in ((rows[0], rows[4]), (rows[1], rows[5])):
                print(f"{ours_row[0]} against the baseline: CPU {ours_row[3]:.2f} s vs "
                      f"{base_row[3]:.2f} s ({ours_row[3] / base_row[3]:.2f}x), wall "
                      f"{ours_row[1]:.2f} s vs {base_row[1]:.2f} s, archive "
                      f"{ours_row[4]} vs {base_row[4]} bytes")
        ratio = memory[1] / streaming[1]
        print(f"streaming throughput vs in memory: {ratio:.2f}x (target >= 0.9x): "
              f"{'met' if ratio >= 0.9 else 'MISSED'}")
        print(f"streaming peak RSS {streaming[2]:.1f} MB (target <= 150 MB): "
              f"{'met' if streaming[2] <= 150 else 'MISSED'}")
        speedup = python[1] / memory[1]
        rss_limit = 1.1 * memory[4] / MB + 50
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
