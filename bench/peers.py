"""FTP servers on loopback for the benchmarks: vuskd and the peer servers vsftpd, pure-ftpd and
pyftpdlib, each serving a copy of the same files with a login that may read everything and
write into the directory "up".

    peers.make_files(source, {"big.bin": 1 << 30})
    with peers.started("vsftpd", source) as server:   # source's files linked into its root
        server.port, server.user, server.password, server.root, server.pid

pure-ftpd's Debian package conflicts with vsftpd's, so it is unpacked once into
bench/.peers/ (apt-get download + dpkg-deb -x) and run from there.
"""

import contextlib
import glob
import os
import pwd
import shutil
import socket
import subprocess
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
VSFTPD = "/usr/sbin/vsftpd"
PYTHON = "/usr/bin/python3"  # the distribution's, which has python3-pyftpdlib
PEERS_DIR = os.path.join(HERE, ".peers")
USER, PASSWORD = "bench", "bench"
SERVERS = ("vuskd", "vsftpd", "pure-ftpd", "pyftpdlib")


class Server:
    def __init__(self, name, proc, port, user, password, root):
        self.name, self.proc, self.port = name, proc, port
        self.user, self.password, self.root = user, password, root

    @property
    def pid(self):
        return self.proc.pid


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_greeting(port, proc, limit=60.0):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            return False
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=2) as s:
                if s.recv(512).startswith(b"220"):
                    return True
        except OSError:
            pass
        time.sleep(0.05)
    return False


def make_files(root, files):
    """Files of random bytes (no holes), {name: size in bytes}, in the directory root."""
    os.makedirs(root, exist_ok=True)
    for name, size in files.items():
        path = os.path.join(root, name)
        with open(path, "wb") as f:
            block = os.urandom(1 << 20)
            left = size
            while left > 0:
                f.write(block[: min(left, len(block))])
                left -= len(block)


def pure_ftpd_paths():
    """pure-ftpd and pure-pw from the unpacked Debian package, unpacking it the first time."""
    binary = os.path.join(PEERS_DIR, "root/usr/sbin/pure-ftpd")
    if not os.path.exists(binary):
        os.makedirs(PEERS_DIR, exist_ok=True)
        subprocess.run(["apt-get", "download", "pure-ftpd"], cwd=PEERS_DIR, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deb = sorted(glob.glob(os.path.join(PEERS_DIR, "pure-ftpd_*.deb")))[-1]
        subprocess.run(["dpkg-deb", "-x", deb, os.path.join(PEERS_DIR, "root")], check=True)
    return binary, os.path.join(PEERS_DIR, "root/usr/bin/pure-pw")


def available(name, vuskd):
    if name == "vuskd":
        return os.access(vuskd, os.X_OK)
    if name == "vsftpd":
        return os.access(VSFTPD, os.X_OK)
    if name == "pyftpdlib":
        return subprocess.run([PYTHON, "-c", "import pyftpdlib"], stderr=subprocess.DEVNULL).returncode == 0
    if name == "pure-ftpd":
        try:
            pure_ftpd_paths()
            return True
        except (OSError, subprocess.CalledProcessError, IndexError):
            return False
    return False


def _spawn(argv, cwd=None):
    return subprocess.Popen(argv, cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)


def _start_vuskd(work, root, port, vuskd, tls=None, settings="", extensions=False):
    acct = os.path.join(os.path.dirname(vuskd), "vuskacct")
    if tls:
        settings += f"tls: 1\r\ntls_cert: {tls[0]}\r\ntls_key: {tls[1]}\r\n"
    if extensions:
        settings += "extensions: 1\r\n"
    with open(os.path.join(work, "vuskd.cfg"), "w") as cfg:
        cfg.write(f"[vuskd]\r\nftp_port: {port}\r\n{settings}[drives]\r\nC: {root}\r\n")
    for args in (["-au", USER, PASSWORD], ["-as", "C:", "root", "rw-v-rw-v-rw-v-", "0", "0"]):
        subprocess.run([acct] + args, cwd=work, check=True, stdout=subprocess.DEVNULL)
    return _spawn([vuskd, "-s", f"-p{port}", "-c250"], cwd=work), USER, PASSWORD


def _start_vsftpd(work, root, port, tls=None):
    # Anonymous sessions run as "ftp": the root may not be writable by it, "up" must be.
    empty = os.path.join(work, "empty")
    os.makedirs(empty, exist_ok=True)
    ftp = pwd.getpwnam("ftp")
    os.chown(os.path.join(root, "up"), ftp.pw_uid, ftp.pw_gid)
    conf = os.path.join(work, "vsftpd.conf")
    with open(conf, "w") as f:
        f.write("\n".join([
            "listen=YES", "listen_ipv6=NO", "background=NO", "seccomp_sandbox=NO",
            f"listen_port={port}", "listen_address=127.0.0.1",
            "anonymous_enable=YES", f"anon_root={root}", "no_anon_password=YES",
            "write_enable=YES", "anon_upload_enable=YES", "local_enable=NO",
            "max_clients=400", "max_per_ip=400", f"secure_chroot_dir={empty}",
            "xferlog_enable=NO", "",
        ] + ([
            # TLS for anonymous sessions too, with data connections that resume the control
            # session (require_ssl_reuse, its default).
            "ssl_enable=YES", "allow_anon_ssl=YES", f"rsa_cert_file={tls[0]}",
            f"rsa_private_key_file={tls[1]}", "ssl_ciphers=HIGH", "",
        ] if tls else [])))
    return _spawn([VSFTPD, conf]), "anonymous", "bench"


def _start_pure_ftpd(work, root, port, tls=None):
    binary, purepw = pure_ftpd_paths()
    ftp = pwd.getpwnam("ftp")
    os.chown(os.path.join(root, "up"), ftp.pw_uid, ftp.pw_gid)
    passwd, pdb = os.path.join(work, "pureftpd.passwd"), os.path.join(work, "pureftpd.pdb")
    env = dict(os.environ, PURE_PASSWORDFILE=passwd, PURE_DBFILE=pdb)
    subprocess.run([purepw, "useradd", USER, "-u", "ftp", "-d", root, "-f", passwd, "-F", pdb, "-m"],
                   input=f"{PASSWORD}\n{PASSWORD}\n", text=True, env=env, check=True,
                   stdout=subprocess.DEVNULL)
    # pure-pw hashes with argon2 at a cost that makes a hundred logins at once take minutes
    # on this machine; a SHA-512 crypt hash keeps the logins out of the transfer figures.
    cheap = subprocess.run(["openssl", "passwd", "-6", PASSWORD], capture_output=True, text=True,
                           check=True).stdout.strip()
    with open(passwd) as f:
        fields = f.read().rstrip("\n").split(":")
    fields[1] = cheap
    with open(passwd, "w") as f:
        f.write(":".join(fields) + "\n")
    subprocess.run([purepw, "mkdb", pdb, "-f", passwd], env=env, check=True, stdout=subprocess.DEVNULL)
    tls_args = ["-Y", "1", "-2", f"{tls[0]},{tls[1]}"] if tls else []
    return _spawn([binary, "-l", f"puredb:{pdb}", "-S", f"127.0.0.1,{port}", "-E", "-H",
                   "-c", "400", "-C", "400", "-p", "30000:50000"] + tls_args), USER, PASSWORD


def _start_pyftpdlib(work, root, port):
    return _spawn([PYTHON, "-m", "pyftpdlib", "-i", "127.0.0.1", "-p", str(port), "-w", "-d", root,
                   "-u", USER, "-P", PASSWORD], cwd=work), USER, PASSWORD


@contextlib.contextmanager
def started(name, source, vuskd=None, tls=None, settings="", extensions=False):
    """Starts server name on a free loopback port serving the files of the directory source
    (hard-linked, so every server reads the same bytes); ends it on leaving. tls: (certificate
    file, key file) to offer explicit TLS with (not for pyftpdlib). settings: further lines of
    vuskd's section [vuskd], each ended by CR LF. extensions: vuskd runs with extensions: 1."""
    work = tempfile.mkdtemp(prefix=f"bench-{name}-")
    os.chmod(work, 0o755)
    root = os.path.join(work, "root")
    os.makedirs(root)
    proc = None
    try:
        for entry in os.listdir(source):
            os.link(os.path.join(source, entry), os.path.join(root, entry))
        os.makedirs(os.path.join(root, "up"))
        port = free_port()
        if name == "vuskd":
            proc, user, password = _start_vuskd(work, root, port, vuskd, tls, settings, extensions)
        elif name == "vsftpd":
            proc, user, password = _start_vsftpd(work, root, port, tls)
        elif name == "pure-ftpd":
            proc, user, password = _start_pure_ftpd(work, root, port, tls)
        else:
            proc, user, password = _start_pyftpdlib(work, root, port)
        if not wait_for_greeting(port, proc):
            raise RuntimeError(f"{name} did not start")
        yield Server(name, proc, port, user, password, root)
    finally:
        if proc is not None:
            proc.terminate()
            try:
                proc.wait(timeout=15)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        shutil.rmtree(work, ignore_errors=True)


def process_tree(pid):
    """pid and all its descendants that exist now."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        children.setdefault(int(fields[1]), []).append(int(entry))
    tree, todo = [], [pid]
    while todo:
        p = todo.pop()
        tree.append(p)
        todo.extend(children.get(p, []))
    return tree


CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def _process_times(pid):
    """{(pid, start time): user + system clock ticks} of pid and its descendants now."""
    times = {}
    for p in process_tree(pid):
        try:
            with open(f"/proc/{p}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        times[(p, fields[19])] = int(fields[11]) + int(fields[12])
    return times


def tree_cpu_seconds(pid):
    """User and system processor time of pid and its descendants that are alive now (read it
    when the sessions of interest are alive at both ends of what is measured)."""
    return sum(_process_times(pid).values()) / CLOCK_TICKS


class CpuMeter:
    """Processor time of a server's process tree over a span in which sessions are forked and
    end: every process is read every few milliseconds and counted with the last reading it
    gave, so a session process that ended counts too (a parent that ignores SIGCHLD never
    receives its children's times, so the parents' figures cannot serve). Less what a
    process used after its last reading, which the short interval keeps small."""

    def __init__(self, pid, interval=0.01):
        self.pid, self.interval = pid, interval
        self.seen = {}
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._run)

    def _read(self):
        for key, ticks in _process_times(self.pid).items():
            self.seen[key] = max(ticks, self.seen.get(key, 0))

    def _run(self):
        while not self.stop.wait(self.interval):
            self._read()

    def __enter__(self):
        self._read()
        self.start = dict(self.seen)
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join()
        self._read()
        self.seconds = sum(ticks - self.start.get(key, 0) for key, ticks in self.seen.items()) / CLOCK_TICKS
        return False


def wait_for_sessions_to_end(pid, limit=5.0):
    """Waits until pid has no descendants left (the sessions of a forking server ended), at
    most limit seconds."""
    deadline = time.monotonic() + limit
    while len(process_tree(pid)) > 1 and time.monotonic() < deadline:
        time.sleep(0.01)


def tree_rss_kib(pid):
    """Resident memory of pid and its descendants, KiB."""
    total = 0
    for p in process_tree(pid):
        try:
            with open(f"/proc/{p}/status") as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        total += int(line.split()[1])
        except OSError:
            continue
    return total
