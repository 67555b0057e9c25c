#!/usr/bin/env python3
"""Directory listing speed: vuskd beside vsftpd, pure-ftpd and pyftpdlib.

Makes one directory of 10,000 files, serves it from every server on a loopback port and
prints two tables. The first: the time of a passive LIST of that directory (PASV, connect,
LIST, all data, 226; the median of several runs) and the time of the first PASV of a fresh
session (PASV sent to 227 received; the median over several sessions). The second: the
same for NLST of that directory (names only, so what is left is the cost of reading the
directory and sending the names, without a stat of each entry). Each server's line count is
shown too, so a server that cut its listing short stands out (pure-ftpd's NLST names "." and
".." as well). Beside the times, the CPU time
the server's processes spent per LIST or NLST (user and system, from /proc, averaged over
the runs): on a busy machine the wall-clock times swing with the load, the CPU times much
less.

The directory lives under the home of the system user "ftp", because that is the only
directory pure-ftpd serves to anonymous clients; every server lists the same one.

Peers: vsftpd (/usr/sbin/vsftpd), pyftpdlib (/usr/bin/python3 -m pyftpdlib, Debian package
python3-pyftpdlib) and pure-ftpd, which cannot be installed beside vsftpd as a Debian
package: the script fetches it with "apt-get download pure-ftpd" and unpacks it into
bench/.peers/ (its libraries, such as libsodium23, must be installed). A peer that cannot be
started is left out of the table with a note.

Usage: bench/listing.py [--vuskd PATH] [--vuskacct PATH] [--files N] [--runs N]
"""

import argparse
import ftplib
import glob
import os
import pwd
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

from peers import free_port, wait_for_greeting

HERE = os.path.dirname(os.path.abspath(__file__))
PEERS = os.path.join(HERE, ".peers")
VSFTPD = "/usr/sbin/vsftpd"
SYSTEM_PYTHON = "/usr/bin/python3"


def make_tree(parent, count):
    path = tempfile.mkdtemp(prefix="vusk-bench-listing-", dir=parent)
    os.chmod(path, 0o755)
    for i in range(count):
        with open(os.path.join(path, "file%05d.txt" % i), "wb") as f:
            f.write(b"x" * (i % 4096))
    return path


class Server:
    """A started peer: its port, user, password, the directory to list and the process."""

    def __init__(self, name, port, user, password, directory, process, cleanup=None):
        self.name, self.port, self.user, self.password = name, port, user, password
        self.directory, self.process, self.cleanup = directory, process, cleanup

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(15)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        if self.cleanup:
            self.cleanup()


def popen(argv, cwd=None):
    return subprocess.Popen(argv, cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)


def start_vuskd(vuskd, vuskacct, root, tree):
    work = tempfile.mkdtemp(prefix="vusk-bench-vuskd-")
    port = free_port()
    with open(os.path.join(work, "vuskd.cfg"), "w") as cfg:
        cfg.write("[vuskd]\r\nftp_port: %d\r\n[drives]\r\nC: %s\r\n" % (port, root))
    env = dict(os.environ, VUSK_PBKDF2_ITERATIONS="1000")
    share = "C:/" + os.path.basename(tree)
    for args in (["-au", "bench", "bench"], ["-as", share, "bench", "r--v-r--v-r--v-", "0", "0"]):
        subprocess.run([vuskacct] + args, cwd=work, env=env, check=True, stdout=subprocess.DEVNULL)
    process = popen([vuskd, "-s", "-p%d" % port], cwd=work)
    return Server("vuskd", port, "bench", "bench", "/" + os.path.basename(tree) + "/", process,
                  lambda: shutil.rmtree(work, ignore_errors=True))


def start_vsftpd(root, tree):
    if not os.access(VSFTPD, os.X_OK):
        return "%s not installed" % VSFTPD
    work = tempfile.mkdtemp(prefix="vusk-bench-vsftpd-")
    empty = os.path.join(work, "empty")
    os.mkdir(empty)
    port = free_port()
    conf = os.path.join(work, "vsftpd.conf")
    with open(conf, "w") as f:
        f.write("\n".join(["listen=YES", "listen_ipv6=NO", "anonymous_enable=YES", "anon_root=" + root,
                           "local_enable=NO", "write_enable=NO", "background=NO", "seccomp_sandbox=NO",
                           "listen_port=%d" % port, "secure_chroot_dir=" + empty, ""]))
    return Server("vsftpd", port, "anonymous", "bench@", "/" + os.path.basename(tree), popen([VSFTPD, conf]),
                  lambda: shutil.rmtree(work, ignore_errors=True))


def pure_ftpd_binary():
    found = glob.glob(os.path.join(PEERS, "pure-ftpd", "usr", "sbin", "pure-ftpd"))
    if found:
        return found[0]
    os.makedirs(PEERS, exist_ok=True)
    download = tempfile.mkdtemp(prefix="pure-ftpd-", dir=PEERS)
    try:
        subprocess.run(["apt-get", "download", "pure-ftpd"], cwd=download, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        debs = glob.glob(os.path.join(download, "pure-ftpd_*.deb"))
        subprocess.run(["dpkg-deb", "-x", debs[0], os.path.join(PEERS, "pure-ftpd")], check=True)
    except (OSError, subprocess.CalledProcessError, IndexError):
        return None
    finally:
        shutil.rmtree(download, ignore_errors=True)
    return pure_ftpd_binary() if glob.glob(os.path.join(PEERS, "pure-ftpd", "usr", "sbin", "pure-ftpd")) else None


def start_pure_ftpd(tree, files):
    binary = pure_ftpd_binary()
    if not binary:
        return "pure-ftpd could not be fetched (apt-get download pure-ftpd)"
    port = free_port()
    # Anonymous only, IPv4, no name lookups; the listing limit raised above the file count.
    argv = [binary, "-S", "127.0.0.1,%d" % port, "-e", "-4", "-H", "-L", "%d:5" % (files * 2),
            "-p", "40000:50000"]
    return Server("pure-ftpd", port, "anonymous", "bench@", "/" + os.path.basename(tree), popen(argv))


def start_pyftpdlib(root, tree):
    if subprocess.run([SYSTEM_PYTHON, "-c", "import pyftpdlib"], stderr=subprocess.DEVNULL).returncode != 0:
        return "pyftpdlib not installed (python3-pyftpdlib)"
    port = free_port()
    argv = [SYSTEM_PYTHON, "-m", "pyftpdlib", "-i", "127.0.0.1", "-p", str(port), "-d", root]
    return Server("pyftpdlib", port, "anonymous", "bench@", "/" + os.path.basename(tree), popen(argv))


def login(server):
    ftp = ftplib.FTP()
    ftp.connect("127.0.0.1", server.port, timeout=60)
    ftp.login(server.user, server.password)
    return ftp


def process_tree_cpu(root_pid):
    """CPU seconds (user + system) used so far by a process and every process below it."""
    ticks = os.sysconf("SC_CLK_TCK")
    parents, used = {}, {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        # After the command: state, ppid, ..., utime and stime are fields 14 and 15 of the line.
        parents[int(entry)] = int(fields[1])
        used[int(entry)] = int(fields[11]) + int(fields[12])
    total = 0
    for pid, cpu in used.items():
        p = pid
        while p not in (0, 1) and p != root_pid:
            p = parents.get(p, 0)
        if p == root_pid:
            total += cpu
    return total / ticks


def time_listing(server, runs, command):
    """Median time, lines and server CPU per run of the listing command (LIST or NLST) of
    the directory, in one session."""
    ftp = login(server)
    ftp.cwd(server.directory)
    ftp.voidcmd("TYPE A")
    times, lines = [], 0
    cpu_before = process_tree_cpu(server.process.pid)
    for _ in range(runs):
        start = time.perf_counter()
        conn = ftp.transfercmd(command)
        data = bytearray()
        while True:
            chunk = conn.recv(1 << 20)
            if not chunk:
                break
            data += chunk
        conn.close()
        ftp.voidresp()
        times.append(time.perf_counter() - start)
        lines = data.count(b"\n")
    cpu = (process_tree_cpu(server.process.pid) - cpu_before) / runs
    ftp.quit()
    return statistics.median(times), lines, cpu


def time_first_pasv(server, sessions):
    times = []
    for _ in range(sessions):
        ftp = login(server)
        start = time.perf_counter()
        reply = ftp.sendcmd("PASV")
        times.append(time.perf_counter() - start)
        if not reply.startswith("227"):
            raise RuntimeError("%s: PASV answered %r" % (server.name, reply))
        ftp.quit()
    return statistics.median(times)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--vuskd", default=os.path.join(HERE, "..", "build", "vuskd"))
    parser.add_argument("--vuskacct", default=os.path.join(HERE, "..", "build", "vuskacct"))
    parser.add_argument("--files", type=int, default=10000)
    parser.add_argument("--runs", type=int, default=7)
    args = parser.parse_args()

    root = pwd.getpwnam("ftp").pw_dir
    tree = make_tree(root, args.files)
    rows, nlst_rows, notes = [], [], []
    try:
        starters = [
            lambda: start_vuskd(os.path.abspath(args.vuskd), os.path.abspath(args.vuskacct), root, tree),
            lambda: start_vsftpd(root, tree),
            lambda: start_pure_ftpd(tree, args.files),
            lambda: start_pyftpdlib(root, tree),
        ]
        for start in starters:
            server = start()
            if isinstance(server, str):
                notes.append(server)
                continue
            try:
                if not wait_for_greeting(server.port, server.process):
                    notes.append("%s did not start" % server.name)
                    continue
                list_time, lines, list_cpu = time_listing(server, args.runs, "LIST")
                pasv_time = time_first_pasv(server, args.runs)
                rows.append((server.name, list_time, lines, pasv_time, list_cpu))
                nlst_rows.append((server.name,) + time_listing(server, args.runs, "NLST"))
            finally:
                server.stop()
    finally:
        shutil.rmtree(tree, ignore_errors=True)

    print("LIST of %d files (median of %d runs) and first PASV of a session (median of %d sessions):"
          % (args.files, args.runs, args.runs))
    print("%-10s %12s %8s %15s %16s" % ("server", "LIST ms", "lines", "first PASV ms", "LIST CPU ms"))
    for name, list_time, lines, pasv_time, list_cpu in rows:
        print("%-10s %12.1f %8d %15.2f %16.1f" % (name, list_time * 1000, lines, pasv_time * 1000,
                                                 list_cpu * 1000))
    peers = [r[1] for r in rows if r[0] != "vuskd"]
    ours = [r[1] for r in rows if r[0] == "vuskd"]
    if peers and ours:
        print("vuskd LIST / fastest peer: %.2f" % (ours[0] / min(peers)))
        least_cpu = min(r[4] for r in rows if r[0] != "vuskd")
        if least_cpu > 0:  # a small tree can list in less than one clock tick
            print("vuskd LIST CPU / least peer: %.2f" % ([r[4] for r in rows if r[0] == "vuskd"][0] / least_cpu))

    print()
    print("NLST of %d files (median of %d runs):" % (args.files, args.runs))
    print("%-10s %12s %8s %16s" % ("server", "NLST ms", "lines", "NLST CPU ms"))
    for name, nlst_time, lines, nlst_cpu in nlst_rows:
        print("%-10s %12.1f %8d %16.1f" % (name, nlst_time * 1000, lines, nlst_cpu * 1000))
    peers = [r for r in nlst_rows if r[0] != "vuskd"]
    ours = [r for r in nlst_rows if r[0] == "vuskd"]
    if peers and ours:
        print("vuskd NLST / fastest peer: %.2f" % (ours[0][1] / min(r[1] for r in peers)))
        least_cpu = min(r[3] for r in peers)
        if least_cpu > 0:
            print("vuskd NLST CPU / least peer: %.2f" % (ours[0][3] / least_cpu))
    for note in notes:
        print("(" + note + ")")
    return 0


if __name__ == "__main__":
    sys.exit(main())
