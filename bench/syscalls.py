#!/usr/bin/env python3
"""System calls per 64 KiB download: vuskd beside vsftpd, pure-ftpd and pyftpdlib on loopback.

For each server: one session logs in and sets TYPE I; then strace counts (strace -f -c) the
system calls of the whole server while that session does --cycles rounds of PASV + RETR of a
64 KiB file (PASV, connect, RETR, all data, 226: ftplib's transfercmd, so no TYPE or other
command between the transfers). Printed per server: the calls per transfer and a table of
the calls that make them up, most frequent first; at the end one summary line per server.

How strace is attached, the same for every server: after the login, to every process of the
server's process tree as it is then (strace -f -p PID -p PID ..., and -f attaches every
thread of each and follows any thread or process started during the cycles). That covers
  vuskd      one process: its console and listener threads, the session's thread and the
             accept thread of its data connection (started at the first PASV, so followed);
  vsftpd     the listener and the session's two processes, forked at the connection and at
             the login, so before the attach: the helper that keeps the privileges (running
             as nobody) and the process that runs the commands (as ftp);
  pure-ftpd  the listener and the session's process (as ftp) with its privilege-separation
             helper (as root);
  pyftpdlib  its one process.
Counting starts once strace is attached to every thread (each shows strace in TracerPid)
and stops by detaching (SIGINT to strace) a moment after the last 226, before QUIT, so
neither the login nor the logout counts. What the attach and detach themselves add (a
call interrupted by the attach and restarted, the call pending at the detach) and what a
server does on its own while idle (timers) is taken out: the same attach, wait and detach
is done once more in the same session with no transfer, for as long as the cycles took,
and that count is subtracted (shown as "idle" in the table).

Usage: bench/syscalls.py [--vuskd PATH] [--cycles N] [--top N] [--servers a,b,...]
Needs strace and root (or the right to trace the servers' processes).
"""

import argparse
import ftplib
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import peers

HERE = os.path.dirname(os.path.abspath(__file__))
SMALL, SMALL_SIZE = "small.bin", 64 << 10
SETTLE = 0.3  # seconds for the server to finish the last transfer before the detach


def threads_of(pids):
    tids = []
    for pid in pids:
        try:
            tids.extend(int(t) for t in os.listdir(f"/proc/{pid}/task"))
        except OSError:
            continue
    return tids


def tracer_of(tid):
    try:
        with open(f"/proc/{tid}/status") as f:
            for line in f:
                if line.startswith("TracerPid:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


class Trace:
    """strace -f -c attached to the given processes until stop(); stop() returns
    {syscall: (calls, errors)}."""

    def __init__(self, pids, work):
        self.out = os.path.join(work, "strace.txt")
        argv = ["strace", "-f", "-c", "-U", "name,calls,errors", "-S", "calls", "-o", self.out]
        for pid in pids:
            argv += ["-p", str(pid)]
        self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 30
        while not all(tracer_of(t) in (self.proc.pid, None) for t in threads_of(pids)):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                self.proc.kill()
                self.proc.wait()
                raise RuntimeError("strace could not attach")
            time.sleep(0.01)

    def stop(self):
        self.proc.send_signal(signal.SIGINT)
        self.proc.wait(timeout=60)
        counts = {}
        with open(self.out) as f:
            for line in f:
                fields = line.split()
                # Rows are "name calls [errors]"; the header, the rulers and "total" are not.
                if len(fields) < 2 or not fields[1].isdigit() or fields[0] == "total":
                    continue
                counts[fields[0]] = (int(fields[1]), int(fields[2]) if len(fields) > 2 else 0)
        return counts


def download(ftp):
    conn = ftp.transfercmd("RETR " + SMALL)
    received = 0
    while True:
        chunk = conn.recv(1 << 16)
        if not chunk:
            break
        received += len(chunk)
    conn.close()
    ftp.voidresp()
    if received != SMALL_SIZE:
        raise RuntimeError(f"RETR gave {received} bytes")


def measure(server, cycles, work):
    """{syscall: (calls, errors, idle calls)} over cycles transfers of one session."""
    ftp = ftplib.FTP()
    ftp.connect("127.0.0.1", server.port, timeout=60)
    ftp.login(server.user, server.password)
    ftp.set_pasv(True)
    ftp.voidcmd("TYPE I")
    try:
        pids = peers.process_tree(server.pid)
        trace = Trace(pids, work)
        start = time.monotonic()
        for _ in range(cycles):
            download(ftp)
        time.sleep(SETTLE)
        busy = trace.stop()
        took = time.monotonic() - start

        trace = Trace(pids, work)
        time.sleep(took)
        idle = trace.stop()
    finally:
        ftp.quit()
    return {name: busy.get(name, (0, 0)) + (idle.get(name, (0, 0))[0],) for name in set(busy) | set(idle)}


def report(name, counts, cycles, top):
    busy = sum(c[0] for c in counts.values())
    idle = sum(c[2] for c in counts.values())
    per = (busy - idle) / cycles
    print(f"{name}: {per:.1f} system calls per transfer ({busy} counted over {cycles} transfers, "
          f"{idle} over the same time idle)")
    print(f"  {'syscall':20} {'per transfer':>12} {'errors':>8} {'idle':>6}")
    rows = sorted(counts.items(), key=lambda item: (-(item[1][0] - item[1][2]), item[0]))
    for call, (calls, errors, idle_calls) in rows[:top]:
        print(f"  {call:20} {(calls - idle_calls) / cycles:12.2f} {errors / cycles:8.2f} {idle_calls:6d}")
    if len(rows) > top:
        rest = sum(c[0] - c[2] for _, c in rows[top:])
        print(f"  {'(%d others)' % (len(rows) - top):20} {rest / cycles:12.2f}")
    print()
    return per


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--vuskd", default=os.path.join(HERE, "..", "build", "vuskd"))
    parser.add_argument("--cycles", type=int, default=200)
    parser.add_argument("--top", type=int, default=15)
    parser.add_argument("--servers", default=",".join(peers.SERVERS))
    args = parser.parse_args()
    vuskd = os.path.abspath(args.vuskd)
    if shutil.which("strace") is None:
        print("strace is needed (apt-get install strace)", file=sys.stderr)
        return 1

    work = tempfile.mkdtemp(prefix="bench-syscalls-")
    summary = []
    try:
        source = os.path.join(work, "files")
        peers.make_files(source, {SMALL: SMALL_SIZE})
        for name in args.servers.split(","):
            if not peers.available(name, vuskd):
                print(f"({name} not available: left out)")
                continue
            with peers.started(name, source, vuskd=vuskd) as server:
                counts = measure(server, args.cycles, work)
            summary.append((name, report(name, counts, args.cycles, args.top)))
    finally:
        shutil.rmtree(work, ignore_errors=True)

    print(f"syscalls per 64 KiB PASV+RETR (strace -f -c, {args.cycles} transfers of one session):")
    for name, per in summary:
        print(f"  {name:10} {per:6.1f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
