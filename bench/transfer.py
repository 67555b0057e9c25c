#!/usr/bin/env python3
"""File transfer speed: vuskd beside vsftpd, pure-ftpd and pyftpdlib on loopback.

For each server: RETR and STOR of a 1 GiB file with curl (MB/s from the first data byte on,
best of --repeat runs), then 64 KiB RETR from 32 and from 128 parallel clients, each logged in
once and doing PASV + RETR in a loop for --seconds from when all have logged in (transfers per second and p99 latency, by bench/ftp_load.cpp), with
the server's peak resident memory (its whole process tree) during the 128-client run.
Servers that are not installed are left out of the table.

With --tls every server offers explicit TLS with one self-signed certificate and curl uses
--ssl-reqd (control and data connections protected); the 64 KiB loops, whose client speaks
plain FTP only, are left out then.

With --extensions vuskd runs with extensions: 1 (transfers then watch the control connection
for ABOR and STAT).

Usage: bench/transfer.py [--vuskd PATH] [--seconds S] [--repeat N] [--servers a,b,...] [--small-only] [--tls]
                         [--extensions]
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

import peers

HERE = os.path.dirname(os.path.abspath(__file__))
BIG, SMALL = "big.bin", "small.bin"
BIG_SIZE, SMALL_SIZE = 1 << 30, 64 << 10


def build_load_client(work):
    binary = os.path.join(work, "ftp_load")
    subprocess.run(["c++", "-O2", "-std=c++20", "-pthread", os.path.join(HERE, "ftp_load.cpp"), "-o", binary],
                   check=True)
    return binary


def url(server, path):
    return f"ftp://{server.user}:{server.password}@127.0.0.1:{server.port}/{path}"


def curl_speed(args, direction):
    """MB/s (10^6 bytes) of one curl transfer from its first data byte on: the login and the
    data connection before it do not count (some servers hash passwords slowly by design).
    0 when it failed."""
    out = subprocess.run(["curl", "-s", "-S", "--max-time", "300", "-w",
                          f"%{{size_{direction}}} %{{time_pretransfer}} %{{time_total}}"] + args,
                         capture_output=True, text=True)
    if out.returncode != 0:
        print(f"  curl failed ({out.returncode}): {out.stderr.strip()}", file=sys.stderr)
        return 0.0
    size, before, total = (float(field) for field in out.stdout.split())
    return size / max(total - before, 1e-6) / 1e6


def retr_big(server, repeat, extra=()):
    return max(curl_speed(list(extra) + ["-o", "/dev/null", url(server, BIG)], "download") for _ in range(repeat))


def stor_big(server, source, repeat, extra=()):
    best = 0.0
    for i in range(repeat):
        best = max(best, curl_speed(list(extra) + ["-T", os.path.join(source, BIG),
                                                   url(server, f"up/stor{i}.bin")], "upload"))
        # The next upload starts with the same free space and page cache.
        for name in os.listdir(os.path.join(server.root, "up")):
            os.unlink(os.path.join(server.root, "up", name))
    return best


def load(server, load_client, clients, seconds, sample_rss=False):
    peak = [0]
    done = threading.Event()

    def sampler():
        while not done.is_set():
            peak[0] = max(peak[0], peers.tree_rss_kib(server.pid))
            done.wait(0.1)

    thread = threading.Thread(target=sampler) if sample_rss else None
    if thread:
        thread.start()
    try:
        out = subprocess.run([load_client, str(server.port), server.user, server.password, SMALL, str(clients),
                              str(seconds)], capture_output=True, text=True, timeout=seconds + 120)
    finally:
        done.set()
        if thread:
            thread.join()
    result = json.loads(out.stdout) if out.returncode == 0 and out.stdout else {}
    result["peak_rss_mib"] = peak[0] / 1024
    return result


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--vuskd", default=os.path.join(HERE, "..", "build", "vuskd"))
    parser.add_argument("--seconds", type=float, default=10.0)
    parser.add_argument("--repeat", type=int, default=2)
    parser.add_argument("--servers", default=",".join(peers.SERVERS))
    parser.add_argument("--small-only", action="store_true",
                        help="only the 64 KiB loops (no 1 GiB file is made or sent)")
    parser.add_argument("--tls", action="store_true",
                        help="the 1 GiB transfers over explicit TLS (curl --ssl-reqd); no 64 KiB loops")
    parser.add_argument("--extensions", action="store_true", help="vuskd with extensions: 1")
    args = parser.parse_args()
    vuskd = os.path.abspath(args.vuskd)
    if shutil.which("curl") is None:
        print("curl is needed", file=sys.stderr)
        return 1

    work = tempfile.mkdtemp(prefix="bench-transfer-")
    try:
        load_client = None if args.tls else build_load_client(work)
        tls = None
        curl_extra = ()
        if args.tls:
            tls = (os.path.join(work, "bench.crt"), os.path.join(work, "bench.key"))
            subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1",
                            "-days", "1", "-keyout", tls[1], "-out", tls[0]], check=True, capture_output=True)
            # Every server drops its rights; the key must stay readable for it.
            os.chmod(tls[1], 0o644)
            curl_extra = ("--ssl-reqd", "-k")
        source = os.path.join(work, "files")
        peers.make_files(source, {SMALL: SMALL_SIZE} if args.small_only else {BIG: BIG_SIZE, SMALL: SMALL_SIZE})
        rows = []
        for name in args.servers.split(","):
            if not peers.available(name, vuskd) or (args.tls and name == "pyftpdlib"):
                print(f"({name} not available: left out)")
                continue
            print(f"{name} ...", file=sys.stderr)
            with peers.started(name, source, vuskd=vuskd, tls=tls, extensions=args.extensions) as server:
                row = {"server": name, "retr": 0.0, "stor": 0.0, "c32": {}, "c128": {"peak_rss_mib": 0.0}}
                if not args.small_only:
                    row["retr"] = retr_big(server, args.repeat, curl_extra)
                    row["stor"] = stor_big(server, source, args.repeat, curl_extra)
                if load_client:
                    row["c32"] = load(server, load_client, 32, args.seconds)
                    row["c128"] = load(server, load_client, 128, args.seconds, sample_rss=True)
                rows.append(row)
    finally:
        shutil.rmtree(work, ignore_errors=True)

    if args.tls:
        print("Explicit TLS (curl --ssl-reqd -k); the 64 KiB loops are not run.")
    print(f"1 GiB RETR/STOR with curl (MB/s, best of {args.repeat}); 64 KiB PASV+RETR loops for "
          f"{args.seconds:g} s (transfers/s, p99 ms, errors); peak RSS of the server during the 128-client run")
    print(f"{'server':10} {'RETR MB/s':>9} {'STOR MB/s':>9} {'32: t/s':>9} {'p99 ms':>7} {'err':>4} "
          f"{'128: t/s':>9} {'p99 ms':>7} {'err':>4} {'RSS MiB':>8}")
    for r in rows:
        c32, c128 = r["c32"], r["c128"]
        print(f"{r['server']:10} {r['retr']:9.0f} {r['stor']:9.0f} {c32.get('per_second', 0):9.0f} "
              f"{c32.get('p99_ms', 0):7.1f} {c32.get('errors', -1):4d} {c128.get('per_second', 0):9.0f} "
              f"{c128.get('p99_ms', 0):7.1f} {c128.get('errors', -1):4d} {c128['peak_rss_mib']:8.1f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
