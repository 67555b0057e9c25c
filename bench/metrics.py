#!/usr/bin/env python3
"""What the metrics endpoint costs: 64 KiB PASV + RETR loops from 128 clients (bench/ftp_load.cpp)
against vuskd with metrics_port 0, with the endpoint on and nobody scraping, and with the
endpoint on and scrapers fetching /metrics back to back, beside vsftpd (which has no metrics)
for scale; and how fast scrapes are answered, idle and under that load.

Usage: bench/metrics.py [--vuskd PATH] [--seconds S] [--scrapers N]
"""

import argparse
import os
import shutil
import socket
import sys
import tempfile
import threading
import time

import peers
import transfer

HERE = os.path.dirname(os.path.abspath(__file__))


def scrape_once(port):
    """Seconds one GET /metrics takes, connection set-up to the server's close; None on failure."""
    began = time.perf_counter()
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
            s.sendall(b"GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            answer = b""
            while chunk := s.recv(65536):
                answer += chunk
    except OSError:
        return None
    return time.perf_counter() - began if answer.startswith(b"HTTP/1.1 200 OK\r\n") else None


def scrape_loop(port, stop, times, failures):
    while not stop.is_set():
        took = scrape_once(port)
        if took is None:
            failures[0] += 1
        else:
            times.append(took)


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(len(ordered) * fraction))] if ordered else 0.0


def run(name, source, vuskd, load_client, seconds, metrics_port=0, scrapers=0):
    settings = f"metrics_port: {metrics_port}\r\n" if metrics_port else ""
    row = {"name": name, "scrapes": [], "failed": [0]}
    with peers.started("vuskd" if name.startswith("vuskd") else name, source, vuskd=vuskd,
                       settings=settings) as server:
        if metrics_port:
            row["idle"] = [t for t in (scrape_once(metrics_port) for _ in range(200)) if t is not None]
        stop = threading.Event()
        threads = [threading.Thread(target=scrape_loop, args=(metrics_port, stop, row["scrapes"], row["failed"]))
                   for _ in range(scrapers)]
        began = time.monotonic()
        for thread in threads:
            thread.start()
        try:
            row["load"] = transfer.load(server, load_client, 128, seconds)
        finally:
            stop.set()
            for thread in threads:
                thread.join()
        row["elapsed"] = time.monotonic() - began
    return row


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--vuskd", default=os.path.join(HERE, "..", "build", "vuskd"))
    parser.add_argument("--seconds", type=float, default=10.0)
    parser.add_argument("--scrapers", type=int, default=4)
    args = parser.parse_args()
    vuskd = os.path.abspath(args.vuskd)
    work = tempfile.mkdtemp(prefix="bench-metrics-")
    try:
        load_client = transfer.build_load_client(work)
        source = os.path.join(work, "files")
        peers.make_files(source, {transfer.SMALL: transfer.SMALL_SIZE})
        rows = []
        if peers.available("vsftpd", vuskd):
            rows.append(run("vsftpd", source, vuskd, load_client, args.seconds))
        rows.append(run("vuskd, metrics off", source, vuskd, load_client, args.seconds))
        rows.append(run("vuskd, metrics on", source, vuskd, load_client, args.seconds, peers.free_port()))
        rows.append(run(f"vuskd, {args.scrapers} scrapers", source, vuskd, load_client, args.seconds,
                        peers.free_port(), args.scrapers))
    finally:
        shutil.rmtree(work, ignore_errors=True)

    print(f"128 clients, 64 KiB PASV+RETR loops for {args.seconds:g} s (transfers/s, p99 ms, errors); "
          "scrapes of /metrics (per second, p50 and p99 ms; idle: 200 in a row before the load)")
    print(f"{'server':24} {'t/s':>8} {'p99 ms':>7} {'err':>4} {'idle p50':>9} {'idle p99':>9} "
          f"{'scrapes/s':>10} {'p50 ms':>7} {'p99 ms':>7} {'failed':>7}")
    for r in rows:
        load = r["load"]
        idle = r.get("idle", [])
        scrapes = r["scrapes"]
        print(f"{r['name']:24} {load.get('per_second', 0):8.0f} {load.get('p99_ms', 0):7.1f} "
              f"{load.get('errors', -1):4d} {percentile(idle, 0.5) * 1e3:9.2f} {percentile(idle, 0.99) * 1e3:9.2f} "
              f"{len(scrapes) / r['elapsed']:10.0f} {percentile(scrapes, 0.5) * 1e3:7.2f} "
              f"{percentile(scrapes, 0.99) * 1e3:7.2f} {r['failed'][0]:7d}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
