"""A vuskd run for client tests: a temporary start directory with drive C: mapped to a
directory of its own, demo accounts made by vuskacct, and the daemon on a free port."""

import os
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time

READY_LINE = b"Press ALT+Q to quit"
SANITIZER_OPTIONS = ("ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS")


class SanitizerReport(AssertionError):
    """A sanitizer built into vuskd or vuskacct reported an error."""


def sanitizer_environment(report_dir):
    """This process's environment with log_path into report_dir added to every sanitizer's
    options, after the options already set."""
    env = dict(os.environ, VUSK_PBKDF2_ITERATIONS="1000")
    log_path = "log_path=" + os.path.join(report_dir, "report")
    for name in SANITIZER_OPTIONS:
        env[name] = env[name] + ":" + log_path if env.get(name) else log_path
    return env


def free_port():
    """A TCP port on 127.0.0.1 that was free a moment ago."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Instance:
    """One vuskd process started in a start directory on a port of its own, its console
    collected as it arrives; several may share one directory as instances over its files."""

    def __init__(self, vuskd, start_dir, env, port):
        self.vuskd = vuskd
        self.start_dir = start_dir
        self.env = env
        self.port = port
        self.process = None
        self.last_exit_code = None  # of a daemon that ended before it was ready
        self.output = b""
        self._lock = threading.Lock()

    def start(self):
        """Starts vuskd -s -p<port>; True once it is ready, False when it ended or took too long."""
        self.output = b""
        self.process = subprocess.Popen([self.vuskd, "-s", "-p%d" % self.port], cwd=self.start_dir,
                                        env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT)
        pump = threading.Thread(target=self._pump, args=(self.process,), daemon=True)
        pump.start()
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            with self._lock:
                if READY_LINE in self.output:
                    return True
            if self.process.poll() is not None:
                self.last_exit_code = self.process.returncode
                pump.join(5)
                return False
            time.sleep(0.02)
        return False

    def console(self):
        with self._lock:
            return self.output.decode(errors="replace")

    def wait_console(self, text, limit=10):
        """True once the console output holds text, within limit seconds."""
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            if text in self.console():
                return True
            time.sleep(0.02)
        return False

    def _pump(self, process):
        for chunk in iter(lambda: process.stdout.read1(4096), b""):
            with self._lock:
                self.output += chunk

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        if self.process:
            self.process.stdout.close()
        self.process = None


class Daemon:
    """Context manager: sets up the directory and accounts, starts vuskd, stops it at the end.

    Accounts: demo (password demo) and the guest account anonymous; the share C:/ftp lets
    everybody read and list, so logins start in /ftp/, which holds pub/.
    """

    def __init__(self, vuskd, vuskacct, settings=""):
        self.vuskd = os.path.abspath(vuskd)
        self.settings = settings
        self.vuskacct = os.path.abspath(vuskacct)
        self.dir = None
        self.port = 0
        self.last_exit_code = None  # of a daemon that ended before it was ready
        self._instance = None
        self._others = []

    @property
    def process(self):
        return self._instance.process if self._instance else None

    @property
    def output(self):
        return self._instance.output if self._instance else b""

    def __enter__(self):
        self.dir = tempfile.mkdtemp(prefix="vuskd-e2e.")
        self.report_dir = os.path.join(self.dir, "sanitizer")
        os.makedirs(self.report_dir)
        self.env = sanitizer_environment(self.report_dir)
        root = os.path.join(self.dir, "root")
        os.makedirs(os.path.join(root, "ftp", "pub"))
        with open(os.path.join(root, "ftp", "pub", ".vuskd.dirinfo"), "wb") as f:
            f.write(b"Public files.\r\n")
        self.start_dir = os.path.join(self.dir, "daemon")
        os.makedirs(self.start_dir)
        for args in (["-au", "demo", "demo"],
                     ["-au", "anonymous", "guest", "-g"],
                     ["-as", "C:/ftp", "ftp", "r--v-r--v-r--v-", "0", "0"]):
            self.acct(args)
        for _ in range(3):
            self.port = free_port()
            self._write_config(root)
            if self._start():
                return self
            self._stop()
        self.__exit__(None, None, None)
        raise RuntimeError("vuskd did not start: " + self.output.decode(errors="replace"))

    def __exit__(self, *exc):
        for other in self._others:
            other.stop()
        self._others = []
        self._stop()
        reports = self.sanitizer_reports() if self.dir else ""
        if self.dir:
            shutil.rmtree(self.dir, ignore_errors=True)
        if reports:
            raise SanitizerReport(reports)
        return False

    def sanitizer_reports(self):
        """The text of every sanitizer report the programs wrote so far."""
        texts = []
        for name in sorted(os.listdir(self.report_dir)):
            with open(os.path.join(self.report_dir, name), "rb") as f:
                texts.append(name + ":\n" + f.read().decode(errors="replace"))
        return "\n".join(texts)

    def acct(self, args):
        subprocess.run([self.vuskacct] + args, cwd=self.start_dir, env=self.env, check=True,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, timeout=60)

    def log(self):
        try:
            with open(os.path.join(self.start_dir, "vuskduse.log"), "rb") as f:
                return f.read().decode(errors="replace")
        except FileNotFoundError:
            return ""

    def console(self):
        return self._instance.console() if self._instance else ""

    def wait_log(self, text, limit=10):
        """True once the usage log holds text, within limit seconds."""
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            if text in self.log():
                return True
            time.sleep(0.02)
        return False

    def wait_console(self, text, limit=10):
        """True once the console output holds text, within limit seconds."""
        return bool(self._instance) and self._instance.wait_console(text, limit)

    def start_instance(self, port):
        """Another daemon over this one's start directory, vuskd.cfg and files, listening on
        port (its section [vuskd:<port>], when the settings hold one, applies to it); stopped
        with this one."""
        other = Instance(self.vuskd, self.start_dir, self.env, port)
        if not other.start():
            other.stop()
            raise RuntimeError("second vuskd did not start: " + other.console())
        self._others.append(other)
        return other

    def _write_config(self, root):
        with open(os.path.join(self.start_dir, "vuskd.cfg"), "wb") as f:
            f.write(("[vuskd]\r\nftp_port: %d\r\n%s[drives]\r\nC: %s\r\n" % (self.port, self.settings, root)).encode())

    def _start(self):
        self._instance = Instance(self.vuskd, self.start_dir, self.env, self.port)
        started = self._instance.start()
        self.last_exit_code = self._instance.last_exit_code
        return started

    def _stop(self):
        if self._instance:
            self._instance.stop()
