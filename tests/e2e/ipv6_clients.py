"""Real clients over IPv6 against the daemon with listen_address :: and the extensions on:
curl passive (EPSV) and active (--ftp-port ::1, which sends EPRT |2|), Python's ftplib (which
uses EPSV and EPRT on an IPv6 connection), lftp passive, an IPv4 client of the same socket,
and curl with implicit and explicit TLS over IPv6.

Usage: ipv6_clients.py VUSKD VUSKACCT   (exit code 77, a skip, when ::1 cannot be bound)
"""

import ftplib
import hashlib
import io
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import unittest

from tls_clients import make_certificate
from vuskd_run import Daemon, free_port

PROGRAMS = sys.argv[1:3]
TIMEOUT = 60
SETTINGS = "listen_address: ::\r\nextensions: 1\r\n"


def sha(data):
    return hashlib.sha256(data).hexdigest()


def ipv6_loopback_usable():
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


class Served:
    """A daemon with the given settings; drive C: holds ftp/pub/data.bin and ftp/incoming,
    writable by everybody."""

    def __init__(self, settings):
        self.daemon = Daemon(*PROGRAMS, settings=settings).__enter__()
        root = os.path.join(self.daemon.dir, "root", "ftp")
        self.incoming = os.path.join(root, "incoming")
        os.makedirs(self.incoming)
        self.payload = os.urandom((2 << 20) + 4321)
        with open(os.path.join(root, "pub", "data.bin"), "wb") as f:
            f.write(self.payload)
        self.daemon.acct(["-as", "C:/ftp/incoming", "incoming", "rw-v-rw-v-rw-v-", "0", "0"])

    def url(self, path, host="[::1]", port=None, scheme="ftp"):
        return "%s://demo:demo@%s:%d/%s" % (scheme, host, port or self.daemon.port, path)

    def uploaded(self, name):
        with open(os.path.join(self.incoming, name), "rb") as f:
            return f.read()

    def close(self):
        self.daemon.__exit__(None, None, None)


def curl(*args):
    """curl's exit code, body and verbose output."""
    done = subprocess.run(["curl", "-sS", "-v", "-g", "-m", "30"] + list(args), stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=TIMEOUT)
    return done.returncode, done.stdout, done.stderr.decode(errors="replace")


class Ipv6Clients(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Served(SETTINGS)
        cls.tmp = tempfile.mkdtemp(prefix="vuskd-ipv6.")

    @classmethod
    def tearDownClass(cls):
        cls.server.close()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def need_curl(self):
        if shutil.which("curl") is None:
            self.skipTest("curl is not installed")

    def local_file(self, name, data):
        path = os.path.join(self.tmp, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def test_curl_passive_and_active_download_and_upload(self):
        self.need_curl()
        server = self.server
        source = self.local_file("source.bin", server.payload)
        for mode, extra, command in (("passive", [], "EPSV"), ("active", ["--ftp-port", "::1"], "EPRT |2|::1|")):
            with self.subTest(mode=mode):
                code, body, verbose = curl(*extra, server.url("pub/data.bin"))
                self.assertEqual(code, 0, verbose)
                self.assertIn("> " + command, verbose)
                self.assertEqual(sha(body), sha(server.payload))
                code, _, verbose = curl(*extra, "-T", source, server.url("incoming/%s.bin" % mode))
                self.assertEqual(code, 0, verbose)
                self.assertEqual(sha(server.uploaded(mode + ".bin")), sha(server.payload))
        self.assertTrue(server.daemon.wait_log(" [::1]\r\n"), server.daemon.log())

    def test_lftp_passive(self):
        # Passive only: lftp's EPRT names the unspecified address "::", which is not the
        # client's address (vsftpd refuses it too).
        if shutil.which("lftp") is None:
            self.skipTest("lftp is not installed")
        server = self.server
        source = self.local_file("lftp-source.bin", server.payload)
        target = os.path.join(self.tmp, "lftp.bin")
        script = ("set net:max-retries 1; set net:timeout 10; set cmd:fail-exit yes; "
                  "get pub/data.bin -o %s; put %s -o incoming/lftp.bin; quit" % (target, source))
        done = subprocess.run(["lftp", "-d", "-u", "demo,demo", "-p", str(server.daemon.port), "-e", script, "::1"],
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=TIMEOUT)
        debug = done.stderr.decode(errors="replace")
        self.assertEqual(done.returncode, 0, debug)
        self.assertIn("---> EPSV", debug)
        with open(target, "rb") as f:
            self.assertEqual(sha(f.read()), sha(server.payload))
        self.assertEqual(sha(server.uploaded("lftp.bin")), sha(server.payload))

    def test_ftplib_over_ipv6_both_modes(self):
        server = self.server
        ftp = ftplib.FTP(timeout=TIMEOUT)
        ftp.connect("::1", server.daemon.port)
        self.assertEqual(ftp.af, socket.AF_INET6)
        ftp.login("demo", "demo")
        try:
            for passive in (True, False):
                with self.subTest(passive=passive):
                    ftp.set_pasv(passive)
                    got = io.BytesIO()
                    ftp.retrbinary("RETR pub/data.bin", got.write)
                    self.assertEqual(sha(got.getvalue()), sha(server.payload))
                    name = "ftplib-%s.bin" % ("passive" if passive else "active")
                    ftp.storbinary("STOR incoming/" + name, io.BytesIO(server.payload))
                    self.assertEqual(sha(server.uploaded(name)), sha(server.payload))
                    self.assertIn("data.bin", ftp.nlst("pub"))
            with self.assertRaises(ftplib.error_perm) as refused:
                ftp.sendcmd("EPSV 1")
            self.assertEqual(str(refused.exception), "522 Network protocol not supported, use (2)")
        finally:
            ftp.quit()

    def test_ipv4_client_of_the_same_socket_is_an_ipv4_client(self):
        server = self.server
        ftp = ftplib.FTP(timeout=TIMEOUT)
        ftp.connect("127.0.0.1", server.daemon.port)
        ftp.login("demo", "demo")
        try:
            # ftplib sends PASV on IPv4: the reply names 127.0.0.1.
            self.assertTrue(ftp.sendcmd("PASV").startswith("227 Entering Passive Mode (127,0,0,1,"))
            got = io.BytesIO()
            ftp.retrbinary("RETR pub/data.bin", got.write)
            self.assertEqual(sha(got.getvalue()), sha(server.payload))
        finally:
            ftp.quit()
        self.assertTrue(server.daemon.wait_log(" [127.0.0.1]\r\n"), server.daemon.log())


class Ipv6ImplicitTls(unittest.TestCase):
    """The implicit TLS port is bound on listen_address too."""

    def test_curl_over_ipv6_on_the_implicit_port(self):
        if shutil.which("curl") is None or shutil.which("openssl") is None:
            self.skipTest("curl or openssl is not installed")
        certdir = tempfile.mkdtemp(prefix="vuskd-ipv6-tls.")
        cert, key = make_certificate(certdir, "server", common_name="::1")
        implicit = free_port()
        server = Served(SETTINGS + "tls: 1\r\ntls_cert: %s\r\ntls_key: %s\r\ntls_implicit_port: %d\r\n"
                        % (cert, key, implicit))
        try:
            self.assertTrue(server.daemon.wait_console("Implicit TLS on port %d." % implicit),
                            server.daemon.console())
            code, body, verbose = curl("-k", server.url("pub/data.bin", port=implicit, scheme="ftps"))
            self.assertEqual(code, 0, verbose)
            self.assertEqual(sha(body), sha(server.payload))
            # Explicit TLS on the daemon's own port, over IPv6 too.
            code, body, verbose = curl("-k", "--ssl-reqd", server.url("pub/data.bin"))
            self.assertEqual(code, 0, verbose)
            self.assertIn("< 234 ", verbose)
            self.assertEqual(sha(body), sha(server.payload))
        finally:
            server.close()
            shutil.rmtree(certdir, ignore_errors=True)


if __name__ == "__main__":
    if not ipv6_loopback_usable():
        print("::1 cannot be bound here")
        sys.exit(77)
    unittest.main(argv=sys.argv[:1], verbosity=2)
