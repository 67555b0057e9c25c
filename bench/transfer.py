#!/usr/bin/env python3
"""File transfer speed: vuskd beside vsftpd, pure-ftpd and pyftpdlib on loopback.

For each server: RETR and STOR of a 1 GiB file with curl (MB/s from the first data byte on,
best of --repeat runs), then 64 KiB RETR from 32 and from 128 parallel clients (--clients),
each logged in once and doing PASV + RETR in a loop for --seconds from when all have logged in
(transfers per second and p99 latency, by bench/ftp_load.cpp), with the server's peak resident
memory (its whole process tree) during the last of these runs.
Servers that are not installed are left out of the table.

With --tls every server offers explicit TLS with one self-signed certificate: curl uses
--ssl-reqd (control and data connections protected) and the load client AUTH TLS, PBSZ 0 and
PROT P, each data connection resuming the control connection's TLS session.

Beside the speeds, the servers' processor time (user + system of the whole process tree, from
/proc): for a 1 GiB transfer the seconds it cost, for the 64 KiB loops the milliseconds per
transfer, counted from when every client has logged in to when the last transfer ended.

With --extensions vuskd runs with extensions: 1 (transfers then watch the control connection
for ABOR and STAT).

With --rounds N the 64 KiB loops run N times, the servers taking turns in each round (so that
what else the machine does meanwhile falls on all of them alike); each figure of the table is
then the median of the rounds, and a line per round follows it.

Usage: bench/transfer.py [--vuskd PATH] [--seconds S] [--repeat N] [--servers a,b,...] [--small-only] [--tls]
                         [--clients 32,128] [--extensions] [--rounds N]
"""

import argparse
import json
import os
import shutil
import statistics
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
    subprocess.run(["c++", "-O2", "-std=c++20", "-pthread", os.path.join(HERE, "ftp_load.cpp"), "-o", binary,
                    "-lssl", "-lcrypto"], check=True)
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


def measured(server, transfer):
    """transfer() with the server's processor seconds it cost, the processes forked for its
    session included."""
    with peers.CpuMeter(server.pid) as meter:
        result = transfer()
        peers.wait_for_sessions_to_end(server.pid)
    return result, meter.seconds


def retr_big(server, repeat, extra=()):
    """Best MB/s of repeat runs and the median processor seconds of one."""
    runs = [measured(server, lambda: curl_speed(list(extra) + ["-o", "/dev/null", url(server, BIG)], "download"))
            for _ in range(repeat)]
    return max(r[0] for r in runs), statistics.median(r[1] for r in runs)


def stor_big(server, source, repeat, extra=()):
    runs = []
    for i in range(repeat):
        runs.append(measured(server, lambda: curl_speed(list(extra) + ["-T", os.path.join(source, BIG),
                                                                      url(server, f"up/stor{i}.bin")], "upload")))
        # The next upload starts with the same free space and page cache.
        for name in os.listdir(os.path.join(server.root, "up")):
            os.unlink(os.path.join(server.root, "up", name))
    return max(r[0] for r in runs), statistics.median(r[1] for r in runs)


def load(server, load_client, clients, seconds, tls=False, sample_rss=False):
    """One run of the load client; its JSON result with the server's processor milliseconds
    per transfer and, when asked, its peak resident memory."""
    peak = [0]
    done = threading.Event()

    def sampler():
        while not done.is_set():
            peak[0] = max(peak[0], peers.tree_rss_kib(server.pid))
            done.wait(0.1)

    thread = threading.Thread(target=sampler) if sample_rss else None
    if thread:
        thread.start()
    argv = [load_client, str(server.port), server.user, server.password, SMALL, str(clients), str(seconds),
            "--sync"] + (["--tls"] if tls else [])
    proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    cpu = 0.0
    try:
        # The clock and the processor time start once every client has logged in, and stop
        # when the last transfer has ended, before the clients log out.
        for state in ("ready", "done"):
            line = proc.stdout.readline().strip()
            if line != state:
                break
            cpu = peers.tree_cpu_seconds(server.pid) - cpu
            proc.stdin.write("\n")
            proc.stdin.flush()
        out, _ = proc.communicate(timeout=seconds + 120)
    finally:
        done.set()
        if thread:
            thread.join()
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    result = json.loads(out) if proc.returncode == 0 and out.strip() else {}
    transfers = result.get("transfers", 0)
    if transfers and result.get("bytes") != transfers * SMALL_SIZE:
        print(f"  {server.name}: {result.get('bytes')} bytes in {transfers} transfers", file=sys.stderr)
        result["errors"] = result.get("errors", 0) + 1
    result["cpu_ms"] = 1000 * cpu / transfers if transfers else 0.0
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
                        help="every transfer over explicit TLS (control and data connections protected)")
    parser.add_argument("--clients", default="32,128",
                        help="the numbers of parallel clients of the 64 KiB loops (default 32,128)")
    parser.add_argument("--extensions", action="store_true", help="vuskd with extensions: 1")
    parser.add_argument("--rounds", type=int, default=1,
                        help="rounds of the 64 KiB loops, the servers taking turns (default 1)")
    args = parser.parse_args()
    loads = [int(n) for n in args.clients.split(",") if n]
    vuskd = os.path.abspath(args.vuskd)
    if shutil.which("curl") is None:
        print("curl is needed", file=sys.stderr)
        return 1

    work = tempfile.mkdtemp(prefix="bench-transfer-")
    try:
        load_client = build_load_client(work)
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
            rows.append({"server": name, "retr": (0.0, 0.0), "stor": (0.0, 0.0), "rounds": []})
        for round_no in range(max(args.rounds, 1)):
            for row in rows:
                name = row["server"]
                print(f"{name} ...", file=sys.stderr)
                with peers.started(name, source, vuskd=vuskd, tls=tls, extensions=args.extensions) as server:
                    if not args.small_only and round_no == 0:
                        row["retr"] = retr_big(server, args.repeat, curl_extra)
                        row["stor"] = stor_big(server, source, args.repeat, curl_extra)
                    row["rounds"].append({"load_average": os.getloadavg()[0], "loads": [
                        load(server, load_client, clients, args.seconds, tls=bool(tls),
                             sample_rss=i == len(loads) - 1)
                        for i, clients in enumerate(loads)]})
        for row in rows:
            row["loads"] = [median_load([r["loads"][i] for r in row["rounds"]]) for i in range(len(loads))]
    finally:
        shutil.rmtree(work, ignore_errors=True)

    load_average = " ".join(f"{v:.1f}" for v in os.getloadavg())
    if args.tls:
        print("Explicit TLS: curl --ssl-reqd -k; the load client with PROT P, resuming the session on "
              "every data connection.")
    rounds = max(args.rounds, 1)
    print(f"1 GiB RETR/STOR with curl (MB/s, best of {args.repeat}; cpu: server seconds per transfer, median); "
          f"64 KiB PASV+RETR loops for {args.seconds:g} s (transfers/s, p99 ms, errors, server cpu ms per "
          f"transfer{'; medians of ' + str(rounds) + ' rounds' if rounds > 1 else ''}); peak RSS of the server "
          f"during the last loop. Load average at the end: {load_average}")
    header = f"{'server':10} {'RETR MB/s':>9} {'cpu s':>6} {'STOR MB/s':>9} {'cpu s':>6}"
    for clients in loads:
        header += f" {str(clients) + ': t/s':>9} {'p99 ms':>7} {'err':>4} {'cpu ms':>7}"
    print(header + f" {'RSS MiB':>8}")
    for r in rows:
        line = f"{r['server']:10} {r['retr'][0]:9.0f} {r['retr'][1]:6.2f} {r['stor'][0]:9.0f} {r['stor'][1]:6.2f}"
        for c in r["loads"]:
            line += (f" {c.get('per_second', 0):9.0f} {c.get('p99_ms', 0):7.1f} {c.get('errors', -1):4d}"
                     f" {c.get('cpu_ms', 0):7.3f}")
        peak = r["loads"][-1]["peak_rss_mib"] if r["loads"] else 0.0
        print(line + f" {peak:8.1f}")
    if rounds > 1:
        print("Rounds (load average when each began):")
        for number in range(rounds):
            for r in rows:
                taken = r["rounds"][number]
                line = f"  {number + 1:2d} {r['server']:10} {taken['load_average']:5.1f}"
                for c in taken["loads"]:
                    line += f" {c.get('per_second', 0):9.0f} {c.get('p99_ms', 0):7.1f} {c.get('errors', -1):4d}"
                print(line)
    return 0


def median_load(results):
    """The median of each figure of several runs of one loop; errors add up."""
    merged = {}
    for key in ("per_second", "p99_ms", "cpu_ms", "peak_rss_mib"):
        merged[key] = statistics.median(r.get(key, 0) for r in results)
    merged["errors"] = sum(r.get("errors", 1) for r in results)
    return merged


if __name__ == "__main__":
    sys.exit(main())
