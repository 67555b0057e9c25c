"""Two vuskd instances over one start directory behind a real HAProxy in TCP mode that puts a
PROXY protocol v2 header in front of every connection, health checks included: curl and
Python's ftplib from 127.0.0.2 through the balancer, passive and active, plain and over
implicit TLS; the usage log shows the real client; an access rule refusing 127.0.0.3 refuses
that client through the balancer; the statistics of parallel transfers add up across both
instances; their site-script reply files never collide; each instance's metrics show the
logins it served; a client that bypasses the balancer is refused.

Usage: balancer_clients.py VUSKD VUSKACCT   (exit code 77, a skip, without haproxy)
"""

import concurrent.futures
import ftplib
import hashlib
import io
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

from tls_clients import make_certificate
from vuskd_run import Daemon, free_port

PROGRAMS = sys.argv[1:3]
TIMEOUT = 60
CLIENT = "127.0.0.2"
REFUSED_CLIENT = "127.0.0.3"
DOWNLOAD_SIZE = 64 * 1024  # whole KiB, so the statistics' KB add up exactly
UPLOAD_SIZE = 32 * 1024
PARALLEL = 12

HAPROXY_CONFIG = """\
global
    maxconn 512
    stats socket {stats} mode 600 level admin

defaults
    mode tcp
    timeout connect 5s
    timeout client 120s
    timeout server 120s

frontend ftp
    bind 127.0.0.1:{ftp}
    default_backend vuskd

frontend ftps
    bind 127.0.0.1:{ftps}
    default_backend vuskd_implicit_tls

backend vuskd
    balance roundrobin
    option tcp-check
    tcp-check expect string 220
    tcp-check send QUIT\\r\\n
    server a 127.0.0.1:{a} send-proxy-v2 check inter 1s
    server b 127.0.0.1:{b} send-proxy-v2 check inter 1s

backend vuskd_implicit_tls
    balance roundrobin
    option tcp-check
    tcp-check expect string 220
    tcp-check send QUIT\\r\\n
    server a 127.0.0.1:{a_tls} send-proxy-v2 check inter 1s port {a} check-send-proxy
    server b 127.0.0.1:{b_tls} send-proxy-v2 check inter 1s port {b} check-send-proxy
"""

SITE_SCRIPT = """#!/bin/sh
printf 'token %s\\n' "$1" > "$VD_TEXTFILE"
sleep 0.3
"""


def sha(data):
    return hashlib.sha256(data).hexdigest()


def curl(*args):
    """curl's exit code, body and verbose output."""
    done = subprocess.run(["curl", "-sS", "-v", "-m", "30"] + list(args), stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=TIMEOUT)
    return done.returncode, done.stdout, done.stderr.decode(errors="replace")


def scrape(port):
    """The samples of a metrics endpoint: {'name{labels}': value}."""
    with urllib.request.urlopen("http://127.0.0.1:%d/metrics" % port, timeout=TIMEOUT) as response:
        text = response.read().decode()
    return {m.group(1): float(m.group(2)) for m in re.finditer(r"^(vuskd_\S+) (\S+)$", text, re.M)}


LOGINS_OK = 'vuskd_logins_total{kind="user",result="ok"}'


class Balanced:
    """HAProxy on two frontends (FTP and implicit FTPS) in front of instances a and b."""

    def __init__(self):
        self.tmp = tempfile.mkdtemp(prefix="vuskd-balancer.")
        self.b_port, self.a_metrics, self.b_metrics = free_port(), free_port(), free_port()
        self.a_tls, self.b_tls = free_port(), free_port()
        self.ftp, self.ftps = free_port(), free_port()
        cert, key = make_certificate(self.tmp, "server")
        settings = (
            "reverse_lookup: 0\r\n"
            "proxy_protocol: 1\r\nproxy_from: 127.0.0.1\r\n"
            "pasv_address: 127.0.0.1\r\npasv_ports: 40000-40999\r\n"
            "tls: 1\r\ntls_cert: %s\r\ntls_key: %s\r\ntls_implicit_port: %d\r\n"
            "metrics_port: %d\r\n"
            "[vuskd:%d]\r\npasv_ports: 41000-41999\r\ntls_implicit_port: %d\r\nmetrics_port: %d\r\n"
            "[accessrules]\r\nip=%s|deny\r\n"
            % (cert, key, self.a_tls, self.a_metrics, self.b_port, self.b_tls, self.b_metrics, REFUSED_CLIENT))
        self.daemon = Daemon(*PROGRAMS, settings=settings).__enter__()
        try:
            self.second = self.daemon.start_instance(self.b_port)
            self._files()
            self.haproxy = None
            self._start_haproxy()
        except BaseException:
            self.close()
            raise

    def _files(self):
        root = os.path.join(self.daemon.dir, "root", "ftp")
        self.incoming = os.path.join(root, "incoming")
        os.makedirs(self.incoming)
        self.payload = os.urandom(DOWNLOAD_SIZE)
        with open(os.path.join(root, "pub", "data.bin"), "wb") as f:
            f.write(self.payload)
        self.daemon.acct(["-as", "C:/ftp/incoming", "incoming", "rw-v-rw-v-rw-v-", "0", "0"])
        start = self.daemon.start_dir
        os.makedirs(os.path.join(start, "scripts"))
        os.makedirs(os.path.join(start, "temp"))
        with open(os.path.join(start, "scripts", "vdSITE.cmd"), "w") as f:
            f.write(SITE_SCRIPT)

    def _start_haproxy(self):
        self.stats = os.path.join(self.tmp, "haproxy.sock")
        config = os.path.join(self.tmp, "haproxy.cfg")
        with open(config, "w") as f:
            f.write(HAPROXY_CONFIG.format(stats=self.stats, ftp=self.ftp, ftps=self.ftps, a=self.daemon.port,
                                          b=self.b_port, a_tls=self.a_tls, b_tls=self.b_tls))
        self.haproxy_log = open(os.path.join(self.tmp, "haproxy.out"), "wb")
        self.haproxy = subprocess.Popen(["haproxy", "-db", "-f", config], stdin=subprocess.DEVNULL,
                                        stdout=self.haproxy_log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            if self.haproxy.poll() is not None:
                break
            if self.servers_up() == 4:
                return
            time.sleep(0.1)
        raise RuntimeError("haproxy did not bring both instances up: " + self.haproxy_output())

    def haproxy_output(self):
        with open(os.path.join(self.tmp, "haproxy.out"), "rb") as f:
            return f.read().decode(errors="replace")

    def servers_up(self):
        """Servers of both backends that HAProxy's checks find up."""
        try:
            with socket.socket(socket.AF_UNIX) as s:
                s.connect(self.stats)
                s.sendall(b"show stat\n")
                text = b""
                while chunk := s.recv(65536):
                    text += chunk
        except OSError:
            return 0
        up = 0
        for line in text.decode().splitlines():
            fields = line.split(",")
            if len(fields) > 17 and fields[1] in ("a", "b") and fields[17] == "UP":
                up += 1
        return up

    def url(self, path, scheme="ftp"):
        return "%s://demo:demo@127.0.0.1:%d/%s" % (scheme, self.ftps if scheme == "ftps" else self.ftp, path)

    def ftp_client(self, source=CLIENT):
        ftp = ftplib.FTP(timeout=TIMEOUT, source_address=(source, 0))
        ftp.connect("127.0.0.1", self.ftp)
        ftp.login("demo", "demo")
        return ftp

    def logins(self):
        """Successful user logins counted by instance a and by instance b."""
        return scrape(self.a_metrics)[LOGINS_OK], scrape(self.b_metrics)[LOGINS_OK]

    def statistics(self):
        """demo's (uploads, upload KB, downloads, download KB) from the users file."""
        done = subprocess.run([self.daemon.vuskacct, "-lu", "demo"], cwd=self.daemon.start_dir, env=self.daemon.env,
                              capture_output=True, check=True, timeout=TIMEOUT)
        text = done.stdout.decode(errors="replace")
        up = re.search(r"Uploads\s*:\s*(\d+)/(\d+)KB", text)
        down = re.search(r"Downloads\s*:\s*(\d+)/(\d+)KB", text)
        return tuple(int(x) for x in up.groups() + down.groups())

    def close(self):
        if getattr(self, "haproxy", None) and self.haproxy.poll() is None:
            self.haproxy.terminate()
            try:
                self.haproxy.wait(10)
            except subprocess.TimeoutExpired:
                self.haproxy.kill()
                self.haproxy.wait()
        if getattr(self, "haproxy_log", None):
            self.haproxy_log.close()
        self.daemon.__exit__(None, None, None)
        shutil.rmtree(self.tmp, ignore_errors=True)


class BalancerClients(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Balanced()
        cls.tmp = tempfile.mkdtemp(prefix="vuskd-balancer-client.")

    @classmethod
    def tearDownClass(cls):
        cls.server.close()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def test_curl_passive_and_active_through_the_balancer(self):
        server = self.server
        for mode in ([], ["-P", CLIENT]):
            code, body, verbose = curl("--interface", CLIENT, *mode, server.url("pub/data.bin"))
            self.assertEqual(code, 0, verbose)
            self.assertEqual(sha(body), sha(server.payload))
        upload = os.path.join(self.tmp, "curl-up.bin")
        with open(upload, "wb") as f:
            f.write(b"from curl " * 1000)
        code, _, verbose = curl("--interface", CLIENT, "-T", upload, server.url("incoming/curl-up.bin"))
        self.assertEqual(code, 0, verbose)
        with open(os.path.join(server.incoming, "curl-up.bin"), "rb") as f:
            self.assertEqual(f.read(), b"from curl " * 1000)
        self.assertTrue(server.daemon.wait_log("Connection from hostname not found [%s]\r\n" % CLIENT))

    def test_ftplib_passive_and_active_through_the_balancer(self):
        server = self.server
        for passive in (True, False):
            ftp = server.ftp_client()
            ftp.set_pasv(passive)
            received = io.BytesIO()
            ftp.retrbinary("RETR pub/data.bin", received.write)
            self.assertEqual(sha(received.getvalue()), sha(server.payload))
            name = "ftplib-%s.bin" % ("passive" if passive else "active")
            ftp.storbinary("STOR incoming/" + name, io.BytesIO(name.encode() * 100))
            ftp.quit()
            with open(os.path.join(server.incoming, name), "rb") as f:
                self.assertEqual(f.read(), name.encode() * 100)
        log = server.daemon.log()
        self.assertIn("Connection from hostname not found [%s]\r\n" % CLIENT, log)
        self.assertIn("Received file \"C:/ftp/incoming/ftplib-active.bin\"", log)

    def test_implicit_tls_through_the_balancer(self):
        server = self.server
        code, body, verbose = curl("-k", "--interface", CLIENT, server.url("pub/data.bin", "ftps"))
        self.assertEqual(code, 0, verbose)
        self.assertEqual(sha(body), sha(server.payload))
        self.assertTrue(server.daemon.wait_log("TLS negotiated: "))

    def test_an_access_rule_sees_the_client_behind_the_balancer(self):
        server = self.server
        refusal = "Client access not allowed (EC:1).\r\n"
        before = server.daemon.log().count(refusal)
        code, _, verbose = curl("--interface", REFUSED_CLIENT, server.url("pub/data.bin"))
        self.assertEqual(code, 67, verbose)  # the login was refused
        self.assertTrue(server.daemon.wait_log("Connection from hostname not found [%s]\r\n" % REFUSED_CLIENT))
        self.assertEqual(server.daemon.log().count(refusal), before + 1)
        code, _, verbose = curl("--interface", CLIENT, server.url("pub/data.bin"))
        self.assertEqual(code, 0, verbose)
        self.assertEqual(server.daemon.log().count(refusal), before + 1)

    def test_parallel_transfers_add_up_across_both_instances(self):
        server = self.server
        before = server.statistics()
        logins_before = server.logins()

        def work(i):
            ftp = server.ftp_client()
            ftp.set_pasv(i % 3 != 0)
            if i % 2 == 0:
                received = io.BytesIO()
                ftp.retrbinary("RETR pub/data.bin", received.write)
                result = sha(received.getvalue()) == sha(server.payload)
            else:
                ftp.storbinary("STOR incoming/parallel-%d.bin" % i, io.BytesIO(os.urandom(UPLOAD_SIZE)))
                result = True
            ftp.quit()
            return result

        with concurrent.futures.ThreadPoolExecutor(PARALLEL) as pool:
            self.assertTrue(all(pool.map(work, range(2 * PARALLEL))))
        after = server.statistics()
        uploads = downloads = PARALLEL
        self.assertEqual(after[0] - before[0], uploads)
        self.assertEqual(after[1] - before[1], uploads * UPLOAD_SIZE // 1024)
        self.assertEqual(after[2] - before[2], downloads)
        self.assertEqual(after[3] - before[3], downloads * DOWNLOAD_SIZE // 1024)
        # Both instances served some of them, and between them every one.
        logins_after = server.logins()
        served = [after_ - before_ for after_, before_ in zip(logins_after, logins_before)]
        self.assertTrue(all(n > 0 for n in served), served)
        self.assertEqual(sum(served), 2 * PARALLEL)

    def test_site_script_reply_files_of_the_instances_never_collide(self):
        server = self.server

        def site(i):
            ftp = server.ftp_client()
            reply = ftp.sendcmd("SITE T%d" % i)
            ftp.quit()
            return reply

        with concurrent.futures.ThreadPoolExecutor(PARALLEL) as pool:
            replies = list(pool.map(site, range(PARALLEL)))
        for i, reply in enumerate(replies):
            self.assertEqual(reply, "200-token T%d\n200 SITE command completed." % i)

    def test_health_checks_and_clients_that_bypass_the_balancer(self):
        server = self.server
        # The checks come with LOCAL headers: sessions of the balancer's own address, never refused.
        self.assertTrue(server.daemon.wait_log("Connection from hostname not found [127.0.0.1]\r\n"))
        self.assertNotIn("Connection from [127.0.0.1] refused", server.daemon.log())
        with socket.create_connection(("127.0.0.1", server.daemon.port), TIMEOUT, (CLIENT, 0)) as direct:
            self.assertEqual(direct.recv(100), b"")
        self.assertTrue(server.daemon.wait_log(
            "Connection from [%s] refused: not a proxy listed in proxy_from.\r\n" % CLIENT))
        for port in (server.a_metrics, server.b_metrics):
            samples = scrape(port)
            self.assertGreater(samples["vuskd_sessions_total"], 0)
            self.assertEqual(samples['vuskd_connections_refused_total{reason="proxy"}'],
                             1 if port == server.a_metrics else 0)


if __name__ == "__main__":
    if shutil.which("haproxy") is None:
        print("haproxy is not installed: skipped")
        sys.exit(77)
    del sys.argv[1:3]
    unittest.main(verbosity=2)
