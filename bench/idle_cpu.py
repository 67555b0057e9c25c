#!/usr/bin/env python3
"""CPU cost of idle control connections: vuskd beside vsftpd.

Starts vuskd on a free port in a temporary directory, opens idle connections (each reads
its greeting, then sends nothing) and prints the CPU seconds (user + system, all threads)
the daemon used over the measuring window. When vsftpd is installed, the same is done for
vsftpd with a minimal anonymous configuration, its per-connection processes included.

Usage: bench/idle_cpu.py [--vuskd PATH] [--connections N] [--seconds S]
"""

import argparse
import os
import socket
import subprocess
import sys
import tempfile
import time

from peers import free_port, process_tree

VSFTPD = "/usr/sbin/vsftpd"
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pids):
    """utime + stime of the given processes, in seconds (a process gone meanwhile counts 0)."""
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        # After the command name: state is field 3, utime field 14, stime field 15.
        total += int(fields[11]) + int(fields[12])
    return total / CLOCK_TICKS


def wait_for_port(port, limit=10.0):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1) as s:
                s.recv(256)
                return True
        except OSError:
            time.sleep(0.05)
    return False


def open_idle(port, count):
    """count connections that have each read their greeting."""
    conns = []
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", port), timeout=10)
        greeting = s.recv(512)
        if not greeting.startswith(b"220"):
            raise RuntimeError(f"unexpected greeting {greeting!r}")
        conns.append(s)
    return conns


def measure(pid, port, count, seconds):
    time.sleep(0.5)  # let start-up settle before the window opens
    conns = open_idle(port, count)
    time.sleep(1.0)  # the accepts themselves are not idle cost
    pids = process_tree(pid)
    before = cpu_seconds(pids)
    time.sleep(seconds)
    after = cpu_seconds(pids)
    for s in conns:
        s.close()
    return after - before, len(conns), len(pids)


def run_vuskd(path, count, seconds):
    with tempfile.TemporaryDirectory(prefix="vusk-bench-") as work:
        port = free_port()
        with open(os.path.join(work, "vuskd.cfg"), "w") as cfg:
            cfg.write(f"[vuskd]\r\nftp_port: {port}\r\n")
        proc = subprocess.Popen([path, "-s", f"-p{port}"], cwd=work, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            if not wait_for_port(port):
                raise RuntimeError("vuskd did not start")
            return measure(proc.pid, port, count, seconds)
        finally:
            proc.terminate()
            proc.wait(timeout=15)


def run_vsftpd(count, seconds):
    with tempfile.TemporaryDirectory(prefix="vsftpd-bench-") as work:
        port = free_port()
        root = os.path.join(work, "root")
        empty = os.path.join(work, "empty")
        os.mkdir(root)
        os.mkdir(empty)
        conf = os.path.join(work, "vsftpd.conf")
        with open(conf, "w") as f:
            f.write("\n".join([
                "listen=YES",
                "listen_ipv6=NO",
                "anonymous_enable=YES",
                f"anon_root={root}",
                "local_enable=NO",
                "write_enable=NO",
                "max_clients=300",
                "max_per_ip=300",
                "background=NO",
                "seccomp_sandbox=NO",
                f"listen_port={port}",
                f"secure_chroot_dir={empty}",
                "",
            ]))
        os.chmod(root, 0o555)
        proc = subprocess.Popen([VSFTPD, conf], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        try:
            if not wait_for_port(port):
                raise RuntimeError("vsftpd did not start")
            return measure(proc.pid, port, count, seconds)
        finally:
            proc.terminate()
            proc.wait(timeout=15)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--vuskd", default=os.path.join(here, "..", "build", "vuskd"))
    parser.add_argument("--connections", type=int, default=250)
    parser.add_argument("--seconds", type=float, default=15.0)
    args = parser.parse_args()

    rows = [("vuskd",) + run_vuskd(os.path.abspath(args.vuskd), args.connections, args.seconds)]
    if os.access(VSFTPD, os.X_OK):
        rows.append(("vsftpd",) + run_vsftpd(args.connections, args.seconds))
    else:
        print(f"({VSFTPD} not installed: vuskd only)")

    print(f"idle connections, CPU seconds over {args.seconds:g} s (user + system):")
    print(f"{'server':8} {'connections':>11} {'processes':>9} {'cpu s':>8}")
    for name, cpu, conns, procs in rows:
        print(f"{name:8} {conns:11d} {procs:9d} {cpu:8.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
