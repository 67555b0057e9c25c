"""The metrics endpoint of the built daemon, scraped with curl and read with prometheus_client's
parser: every counter moves by exactly the events a mixed load of FTP clients causes (logins,
transfers complete and broken off, refusals, a full server, site scripts), the byte counters by
the file sizes; the HTTP answers; scrapers that send nothing, stop reading or come in crowds
hold up neither another scrape nor an FTP session and leave no descriptor behind; with
metrics_port 0 nothing listens, and a port that cannot be bound leaves the FTP service running.

Usage: metrics_scrape.py VUSKD VUSKACCT
"""

import ftplib
import io
import os
import select
import socket
import struct
import subprocess
import sys
import time
import unittest

try:
    from prometheus_client.parser import text_string_to_metric_families
except ImportError:
    print("prometheus_client is not installed (Debian: python3-prometheus-client)")
    sys.exit(77)

from vuskd_run import Daemon, free_port

PROGRAMS = sys.argv[1:3]
TIMEOUT = 30
# How long the tests wait for a counter that moves after the client has its reply (a session's
# end, a transfer that is counted once its thread has left it).
SETTLE = 10
METRICS_TIMEOUT = 3
SLOTS = 257
SCRAPE_CONNECTIONS = 16
BIG = 64 * 1024 * 1024

# Every sample the endpoint serves, with the type of its family.
SAMPLES = [("vuskd_sessions", {}, "gauge"), ("vuskd_sessions_total", {}, "counter"),
           ("vuskd_slots_in_use", {}, "gauge")]
SAMPLES += [("vuskd_connections_refused_total", {"reason": r}, "counter")
            for r in ("full", "rule", "ban", "per_address", "proxy")]
SAMPLES += [("vuskd_logins_total", {"kind": k, "result": r}, "counter")
            for k in ("user", "guest") for r in ("ok", "failed")]
SAMPLES += [("vuskd_transfers_total", {"command": c, "result": r}, "counter")
            for c in ("RETR", "STOR", "LIST", "NLST") for r in ("ok", "aborted")]
SAMPLES += [("vuskd_sent_bytes_total", {}, "counter"), ("vuskd_received_bytes_total", {}, "counter")]
SAMPLES += [("vuskd_data_failures_total", {"code": c}, "counter") for c in ("425", "426", "451")]
SAMPLES += [("vuskd_site_scripts_total", {"result": r}, "counter") for r in ("ok", "timeout")]
SAMPLES += [("vuskd_password_checks_waiting", {}, "gauge"), ("vuskd_start_time_seconds", {}, "gauge")]

SITE_SCRIPT = b"""case "$1" in
HELLO) echo "hello from the script" > "$VD_TEXTFILE" ;;
SLOW) sleep 20 ;;
esac
"""


def key(name, **labels):
    return (name, tuple(sorted(labels.items())))


SESSIONS_TOTAL = key("vuskd_sessions_total")
SESSIONS = key("vuskd_sessions")
SLOTS_IN_USE = key("vuskd_slots_in_use")
SENT = key("vuskd_sent_bytes_total")
RECEIVED = key("vuskd_received_bytes_total")


def login(kind, result):
    return key("vuskd_logins_total", kind=kind, result=result)


def transfer(command, result):
    return key("vuskd_transfers_total", command=command, result=result)


def failure(code):
    return key("vuskd_data_failures_total", code=code)


def refused(reason):
    return key("vuskd_connections_refused_total", reason=reason)


def http(port, request, host="127.0.0.1", limit=TIMEOUT):
    """The raw response to request bytes: everything until the server closes."""
    with socket.create_connection((host, port), timeout=limit) as s:
        s.sendall(request)
        chunks = []
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return b"".join(chunks)
            chunks.append(chunk)


def curl(url, *options):
    """curl's exit code, the response head and the body."""
    done = subprocess.run(["curl", "-s", "-S", "-i", "--max-time", str(TIMEOUT)] + list(options) + [url],
                          stdin=subprocess.DEVNULL, capture_output=True, timeout=TIMEOUT + 10)
    head, _, body = done.stdout.partition(b"\r\n\r\n")
    return done.returncode, head.decode(errors="replace"), body


def reset_close(sock):
    """Closes with a reset, as a client that dies does."""
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


def still_open(sock):
    """True when the server has neither closed the connection nor sent anything on it."""
    readable, _, _ = select.select([sock], [], [], 0)
    return not readable


def open_descriptors(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def listening_addresses(pid):
    """The addresses (ip, port) of the TCP sockets the process listens on."""
    inodes = set()
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    found = []
    with open("/proc/net/tcp") as f:
        next(f)
        for line in f:
            fields = line.split()
            local, state, inode = fields[1], fields[3], fields[9]
            if state == "0A" and inode in inodes:
                address, port = local.split(":")
                ip = socket.inet_ntoa(struct.pack("<I", int(address, 16)))
                found.append((ip, int(port, 16)))
    return sorted(found)


class Scraper:
    """Scrapes the endpoint with curl and reads the text with prometheus_client's parser."""

    def __init__(self, test, port):
        self.test = test
        self.url = "http://127.0.0.1:%d/metrics" % port

    def scrape(self):
        code, head, body = curl(self.url)
        self.test.assertEqual(code, 0, head)
        self.test.assertTrue(head.startswith("HTTP/1.1 200 OK\r\n"), head)
        self.test.assertIn("\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8", head)
        self.test.assertIn("\r\nContent-Length: %d" % len(body), head)
        self.test.assertIn("\r\nConnection: close", head)
        values = {}
        types = {}
        for family in text_string_to_metric_families(body.decode()):
            for sample in family.samples:
                k = (sample.name, tuple(sorted(sample.labels.items())))
                self.test.assertNotIn(k, values)
                values[k] = sample.value
                types[k] = family.type
        expected = {key(name, **labels): typ for name, labels, typ in SAMPLES}
        self.test.assertEqual(types, expected)
        return values

    def moved(self, before, after):
        return {k: after[k] - before[k] for k in after if after[k] != before[k]}

    def wait_moved(self, before, expected, loose=()):
        """The movement since before once it is the one expected (apart from the samples in loose,
        which are returned whatever they show), or whatever it is when SETTLE runs out."""
        deadline = time.monotonic() + SETTLE
        while True:
            moved = self.moved(before, self.scrape())
            exact = {k: v for k, v in moved.items() if k not in loose}
            if exact == expected or time.monotonic() > deadline:
                return exact, {k: moved.get(k, 0) for k in loose}
            time.sleep(0.05)


class MetricsUnderLoad(unittest.TestCase):
    """One daemon with the metrics on for all tests: C:/ftp/pub holds the files to fetch, and
    everybody may write C:/ftp/incoming. The access rules refuse the user blocked and the guest
    account shut."""

    @classmethod
    def setUpClass(cls):
        cls.metrics_port = free_port()
        settings = ("metrics_port: %d\r\nmetrics_timeout: %d\r\nscript_timeout: 1\r\nextensions: 1\r\n"
                    "reverse_lookup: 0\r\naccept_pause_ms: 0\r\n"
                    "[accessrules]\r\nusr=blocked|deny\r\nusr=shut|deny\r\n" % (cls.metrics_port, METRICS_TIMEOUT))
        cls.daemon = Daemon(*PROGRAMS, settings=settings).__enter__()
        try:
            root = os.path.join(cls.daemon.dir, "root")
            pub = os.path.join(root, "ftp", "pub")
            os.makedirs(os.path.join(root, "ftp", "incoming"))
            cls.small = os.urandom(123457)
            with open(os.path.join(pub, "small.bin"), "wb") as f:
                f.write(cls.small)
            with open(os.path.join(pub, "big.bin"), "wb") as f:
                f.truncate(BIG)
            for args in (["-au", "blocked", "secret"], ["-au", "shut", "x", "-g"],
                         ["-as", "C:/ftp/incoming", "incoming", "rw-v-rw-v-rw-v-", "0", "0"]):
                cls.daemon.acct(args)
            os.makedirs(os.path.join(cls.daemon.start_dir, "scripts"))
            os.makedirs(os.path.join(cls.daemon.start_dir, "temp"))
            with open(os.path.join(cls.daemon.start_dir, "scripts", "vdSITE.cmd"), "wb") as f:
                f.write(SITE_SCRIPT)
        except BaseException:
            cls.daemon.__exit__(None, None, None)
            raise

    @classmethod
    def tearDownClass(cls):
        cls.daemon.__exit__(None, None, None)

    def setUp(self):
        self.scraper = Scraper(self, self.metrics_port)
        # Each test starts when the sessions of the one before have ended.
        deadline = time.monotonic() + SETTLE
        while True:
            self.before = self.scraper.scrape()
            if self.before[SESSIONS] == 0 and self.before[SLOTS_IN_USE] == 0 or time.monotonic() > deadline:
                break
            time.sleep(0.05)
        self.assertEqual(self.before[SESSIONS], 0)

    def ftp(self, user="demo", password="demo"):
        ftp = ftplib.FTP()
        ftp.connect("127.0.0.1", self.daemon.port, timeout=TIMEOUT)
        ftp.login(user, password)
        return ftp

    def test_every_sample_is_there_from_the_first_scrape(self):
        # Scraper.scrape checks the names, labels and types; the start time is the daemon's.
        started = self.before[key("vuskd_start_time_seconds")]
        self.assertLessEqual(started, time.time())
        self.assertGreater(started, time.time() - 600)

    def test_logins_count_by_kind_and_result(self):
        cases = [("demo", "demo", None), ("demo", "wrong", "530"), ("nobody", "x", "530"),
                 ("anonymous", "me@example.org", None), ("blocked", "secret", "530"),
                 ("shut", "me@example.org", "530")]
        for user, password, refusal in cases:
            with ftplib.FTP() as ftp:
                ftp.connect("127.0.0.1", self.daemon.port, timeout=TIMEOUT)
                if refusal:
                    with self.assertRaises(ftplib.error_perm) as caught:
                        ftp.login(user, password)
                    self.assertTrue(str(caught.exception).startswith(refusal), user)
                else:
                    ftp.login(user, password)
                ftp.quit()
        moved, _ = self.scraper.wait_moved(self.before, {
            login("user", "ok"): 1, login("user", "failed"): 3, login("guest", "ok"): 1,
            login("guest", "failed"): 1, refused("rule"): 2, SESSIONS_TOTAL: 6})
        self.assertEqual(moved, {
            login("user", "ok"): 1, login("user", "failed"): 3, login("guest", "ok"): 1,
            login("guest", "failed"): 1, refused("rule"): 2, SESSIONS_TOTAL: 6})

    def test_complete_transfers_count_with_their_file_sizes(self):
        upload = os.urandom(65537)
        appended = os.urandom(1000)
        with self.ftp() as ftp:
            got = io.BytesIO()
            ftp.retrbinary("RETR pub/small.bin", got.write)
            self.assertEqual(got.getvalue(), self.small)
            ftp.storbinary("STOR incoming/up.bin", io.BytesIO(upload))
            ftp.storbinary("APPE incoming/up.bin", io.BytesIO(appended))
            ftp.retrlines("LIST pub", lambda _: None)
            self.assertIn("small.bin", ftp.nlst("pub"))
            self.assertIn("small.bin", [name for name, _ in ftp.mlsd("pub")])
            ftp.quit()
        done = subprocess.run(["curl", "-s", "-S", "--max-time", str(TIMEOUT),
                               "ftp://demo:demo@127.0.0.1:%d/pub/small.bin" % self.daemon.port],
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=TIMEOUT + 10)
        self.assertEqual((done.returncode, done.stdout), (0, self.small), done.stderr)
        with open(os.path.join(self.daemon.dir, "root", "ftp", "incoming", "up.bin"), "rb") as f:
            self.assertEqual(f.read(), upload + appended)
        expected = {transfer("RETR", "ok"): 2, transfer("STOR", "ok"): 2, transfer("LIST", "ok"): 2,
                    transfer("NLST", "ok"): 1, SENT: 2 * len(self.small), RECEIVED: len(upload) + len(appended),
                    login("user", "ok"): 2, SESSIONS_TOTAL: 2}
        moved, _ = self.scraper.wait_moved(self.before, expected)
        self.assertEqual(moved, expected)

    def test_broken_transfers_count_as_aborted_with_their_replies(self):
        with self.ftp() as ftp:
            ftp.voidcmd("TYPE I")
            # No PORT or PASV before it: 425, and no transfer began.
            with self.assertRaises(ftplib.error_temp) as caught:
                ftp.sendcmd("RETR pub/small.bin")
            self.assertTrue(str(caught.exception).startswith("425"))
            # A download whose client goes away after its first bytes.
            data = ftp.transfercmd("RETR pub/big.bin")
            taken = 0
            while taken < 65536:
                taken += len(data.recv(65536))
            reset_close(data)
            with self.assertRaises(ftplib.error_temp) as caught:
                ftp.voidresp()
            self.assertTrue(str(caught.exception).startswith("426"))
            # An upload whose client goes away in the middle.
            data = ftp.transfercmd("STOR incoming/cut.bin")
            data.sendall(os.urandom(100000))
            reset_close(data)
            with self.assertRaises(ftplib.error_temp) as caught:
                ftp.voidresp()
            self.assertTrue(str(caught.exception).startswith("426"))
            ftp.quit()
        expected = {failure("425"): 1, failure("426"): 2, transfer("RETR", "aborted"): 1,
                    transfer("STOR", "aborted"): 1, login("user", "ok"): 1, SESSIONS_TOTAL: 1}
        moved, loose = self.scraper.wait_moved(self.before, expected, loose=(SENT, RECEIVED))
        self.assertEqual(moved, expected)
        # What went out before the break, and what arrived of the upload.
        self.assertGreaterEqual(loose[SENT], taken)
        self.assertLess(loose[SENT], BIG)
        self.assertLessEqual(loose[RECEIVED], 100000)

    def test_site_scripts_count_by_how_they_end(self):
        with self.ftp() as ftp:
            self.assertEqual(ftp.sendcmd("SITE HELLO"), "200-hello from the script\n200 SITE command completed.")
            self.assertTrue(ftp.sendcmd("SITE SLOW").startswith("202"))
            ftp.quit()
        expected = {key("vuskd_site_scripts_total", result="ok"): 1,
                    key("vuskd_site_scripts_total", result="timeout"): 1, login("user", "ok"): 1,
                    SESSIONS_TOTAL: 1}
        moved, _ = self.scraper.wait_moved(self.before, expected)
        self.assertEqual(moved, expected)

    def test_a_full_server_refuses_and_the_gauges_follow_the_sessions(self):
        held = []
        try:
            for _ in range(SLOTS):
                s = socket.create_connection(("127.0.0.1", self.daemon.port), timeout=TIMEOUT)
                held.append(s)
                self.assertTrue(s.recv(4096).startswith(b"220"))
            # Every slot is in use: the next client is told so and closed.
            with socket.create_connection(("127.0.0.1", self.daemon.port), timeout=TIMEOUT) as extra:
                self.assertTrue(extra.recv(4096).startswith(b"421 "))
            now = self.scraper.scrape()
            self.assertEqual((now[SESSIONS], now[SLOTS_IN_USE]), (SLOTS, SLOTS))
        finally:
            for s in held:
                s.close()
        expected = {refused("full"): 1, SESSIONS_TOTAL: SLOTS}
        moved, _ = self.scraper.wait_moved(self.before, expected)
        self.assertEqual(moved, expected)

    def test_http_answers(self):
        port = self.metrics_port
        base = "http://127.0.0.1:%d" % port
        self.assertEqual(curl(base + "/metrics?name[]=up")[0], 0)
        self.assertIn("vuskd_sessions", curl(base + "/metrics?x=1")[2].decode())
        code, head, body = curl(base + "/other")
        self.assertEqual((code, head.split("\r\n")[0], body), (0, "HTTP/1.1 404 Not Found", b"Not Found\n"))
        for option in (["-X", "POST", "--data", "x=1"], ["-I"]):
            code, head, _ = curl(base + "/metrics", *option)
            self.assertTrue(head.startswith("HTTP/1.1 405 Method Not Allowed\r\n"), option)
            self.assertIn("\r\nAllow: GET\r\n", head + "\r\n")
        self.assertTrue(http(port, b"GET /metrics\r\n\r\n").startswith(b"HTTP/1.1 400 Bad Request\r\n"))
        self.assertTrue(http(port, b"GET /metrics HTTP/1.1\r\n\r\n").startswith(b"HTTP/1.1 400 "))
        self.assertTrue(http(port, b"GET /metrics HTTP/1.0\n\n").startswith(b"HTTP/1.1 200 OK\r\n"))
        self.assertTrue(http(port, b"GET /" + b"a" * 9000 + b" HTTP/1.1\r\n\r\n")
                        .startswith(b"HTTP/1.1 431 Request Header Fields Too Large\r\n"))

    def test_a_request_that_does_not_arrive_is_closed_after_the_timeout(self):
        for start in (b"", b"GET /metrics HTTP/1.1\r\nHost: x\r\n"):
            with socket.create_connection(("127.0.0.1", self.metrics_port), timeout=TIMEOUT) as s:
                s.sendall(start)
                began = time.monotonic()
                self.assertEqual(s.recv(4096), b"")  # closed without a word
                waited = time.monotonic() - began
            self.assertGreater(waited, METRICS_TIMEOUT - 1, start)
            self.assertLess(waited, TIMEOUT, start)

    def test_stalled_scrapers_hold_up_no_scrape_and_no_session(self):
        silent = [socket.create_connection(("127.0.0.1", self.metrics_port), timeout=TIMEOUT) for _ in range(8)]
        unread = []
        for _ in range(4):
            s = socket.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1024)
            s.connect(("127.0.0.1", self.metrics_port))
            s.sendall(b"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n")
            unread.append(s)
        try:
            # Another scrape and a whole FTP session while they stall: the silent ones are
            # still open afterwards, so neither waited for them.
            self.scraper.scrape()
            with self.ftp() as ftp:
                self.assertIn("small.bin", ftp.nlst("pub"))
                ftp.quit()
            self.scraper.scrape()
            self.assertTrue(all(still_open(s) for s in silent))
        finally:
            for s in silent + unread:
                s.close()

    def test_crowds_of_scrapers_stay_bounded(self):
        pid = self.daemon.process.pid
        level = open_descriptors(pid)
        crowd = [socket.create_connection(("127.0.0.1", self.metrics_port), timeout=TIMEOUT) for _ in range(200)]
        try:
            # Those beyond the bound are closed at once; the others wait for their request.
            deadline = time.monotonic() + SETTLE
            while sum(still_open(s) for s in crowd) > SCRAPE_CONNECTIONS and time.monotonic() < deadline:
                time.sleep(0.05)
            self.assertLessEqual(sum(still_open(s) for s in crowd), SCRAPE_CONNECTIONS)
            self.assertLessEqual(open_descriptors(pid), level + SCRAPE_CONNECTIONS)
        finally:
            for s in crowd:
                reset_close(s)
        # Back to the level at the most: one of an earlier test's sessions may still have been
        # closing when it was read.
        deadline = time.monotonic() + SETTLE
        while open_descriptors(pid) > level and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertLessEqual(open_descriptors(pid), level)
        self.scraper.scrape()

    def test_the_endpoint_listens_on_its_address_only(self):
        self.assertEqual(listening_addresses(self.daemon.process.pid),
                         sorted([("0.0.0.0", self.daemon.port), ("127.0.0.1", self.metrics_port)]))


class MetricsSettings(unittest.TestCase):
    """The endpoint off, on another address, and on a port already taken."""

    def test_with_metrics_port_0_nothing_listens_for_metrics(self):
        with Daemon(*PROGRAMS, settings="metrics_port: 0\r\n") as daemon:
            self.assertEqual(listening_addresses(daemon.process.pid), [("0.0.0.0", daemon.port)])
            self.assertNotIn("Metrics", daemon.console())

    def test_metrics_address_chooses_where_it_listens(self):
        port = free_port()
        with Daemon(*PROGRAMS, settings="metrics_port: %d\r\nmetrics_address: 127.0.0.2\r\n" % port) as daemon:
            self.assertIn("Metrics on http://127.0.0.2:%d/metrics\r\n" % port, daemon.console())
            self.assertIn(("127.0.0.2", port), listening_addresses(daemon.process.pid))
            self.assertTrue(http(port, b"GET /metrics HTTP/1.0\r\n\r\n", host="127.0.0.2")
                            .startswith(b"HTTP/1.1 200 OK\r\n"))
            with self.assertRaises(ConnectionRefusedError):
                socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)

    def test_a_port_that_cannot_be_bound_leaves_the_ftp_service_running(self):
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen()
            port = taken.getsockname()[1]
            with Daemon(*PROGRAMS, settings="metrics_port: %d\r\n" % port) as daemon:
                self.assertIn("Metrics port %d on 127.0.0.1 cannot be bound: it is already in use; "
                              "the daemon goes on without metrics.\r\n" % port, daemon.console())
                with ftplib.FTP() as ftp:
                    ftp.connect("127.0.0.1", daemon.port, timeout=TIMEOUT)
                    ftp.login("demo", "demo")
                    self.assertIn("pub", ftp.nlst())
                    ftp.quit()


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[3:])
