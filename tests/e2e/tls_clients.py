"""FTPS against the built daemon: the replies of AUTH, PBSZ, PROT and CCC with tls 0, 1 and 2,
curl with --ssl-reqd and ftps:// on the implicit port, Python's ftplib.FTP_TLS with the
subclass that resumes the control session on data connections (passive and active), stock
FTP_TLS refused on the data connection, Node's basic-ftp over explicit and implicit TLS, a
client that never handshakes, a thousand failed handshakes of many kinds from many clients
beside a normal session, refusals of clear text with tls 2, protocol versions, renewed
certificates and certificates that do not load.

Usage: tls_clients.py VUSKD VUSKACCT
"""

import ftplib
import hashlib
import io
import json
import os
import shutil
import socket
import ssl
import subprocess
import sys
import random
import statistics
import struct
import tempfile
import threading
import time
import unittest

from vuskd_run import Daemon, free_port

PROGRAMS = sys.argv[1:3]
TIMEOUT = 60
UNKNOWN = "502 Command not implemented."
NODE_MODULES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "node_modules")
HAVE_BASIC_FTP = shutil.which("node") is not None and os.path.isdir(os.path.join(NODE_MODULES, "basic-ftp"))

# Node's basic-ftp: download, upload and a listing on one TLS session; its data connections
# offer the control connection's session (getSession), which the daemon requires.
BASIC_FTP_SCRIPT = """
const ftp = require("basic-ftp");
const [port, secure, download, upload, remoteUpload] = process.argv.slice(1);
(async () => {
    const client = new ftp.Client(30000);
    await client.access({host: "127.0.0.1", port: Number(port), user: "demo", password: "demo",
                         secure: secure === "implicit" ? "implicit" : true,
                         secureOptions: {rejectUnauthorized: false}});
    await client.downloadTo(download, "pub/big.bin");
    await client.uploadFrom(upload, remoteUpload);
    const entries = await client.list("pub");
    console.log(JSON.stringify({tls: client.ftp.socket.getProtocol(),
                                entries: entries.map(e => ({name: e.name, size: e.size}))}));
    client.close();
})().catch(e => { console.error(String(e)); process.exit(1); });
"""


def make_certificate(directory, name, common_name="127.0.0.1"):
    """A self-signed certificate and its key, name.crt and name.key in directory."""
    cert = os.path.join(directory, name + ".crt")
    key = os.path.join(directory, name + ".key")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=" + common_name,
                    "-days", "1", "-keyout", key, "-out", cert], check=True, capture_output=True,
                   timeout=TIMEOUT)
    return cert, key


def der_of(cert_file):
    with open(cert_file) as f:
        return ssl.PEM_cert_to_DER_cert(f.read())


def client_context():
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    return context


class ResumingFTP_TLS(ftplib.FTP_TLS):
    """FTP_TLS whose data connections resume the control connection's TLS session."""

    def ntransfercmd(self, cmd, rest=None):
        conn, size = ftplib.FTP.ntransfercmd(self, cmd, rest)
        if self._prot_p:
            conn = self.context.wrap_socket(conn, server_hostname=self.host, session=self.sock.session)
        return conn, size


class Control:
    """A raw control connection: lines out, single-line replies in, TLS on request."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
        self.buffer = b""
        self.greeting = self.reply()

    def reply(self):
        while b"\r\n" not in self.buffer:
            chunk = self.sock.recv(4096)
            if not chunk:
                raise EOFError("connection closed; received so far: %r" % self.buffer)
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\r\n", 1)
        return line.decode()

    def ask(self, line):
        self.sock.sendall(line.encode() + b"\r\n")
        return self.reply()

    def start_tls(self):
        self.context = client_context()
        self.sock = self.context.wrap_socket(self.sock, server_hostname="127.0.0.1")

    def close(self):
        self.sock.close()


class TlsDaemon:
    """A daemon with the given settings and a fresh certificate; drive C: holds ftp/pub with
    a file and ftp/incoming writable by everybody."""

    def __init__(self, settings="", implicit=False):
        self.certdir = tempfile.mkdtemp(prefix="vuskd-tls.")
        self.cert, self.key = make_certificate(self.certdir, "server")
        self.implicit_port = free_port() if implicit else 0
        text = "tls_cert: %s\r\ntls_key: %s\r\n" % (self.cert, self.key) + settings
        if implicit:
            text += "tls_implicit_port: %d\r\n" % self.implicit_port
        self.daemon = Daemon(*PROGRAMS, settings=text).__enter__()
        self.port = self.daemon.port
        root = os.path.join(self.daemon.dir, "root")
        self.pub = os.path.join(root, "ftp", "pub")
        self.incoming = os.path.join(root, "ftp", "incoming")
        os.makedirs(self.incoming)
        self.payload = os.urandom((3 << 20) + 12345)
        with open(os.path.join(self.pub, "big.bin"), "wb") as f:
            f.write(self.payload)
        self.daemon.acct(["-as", "C:/ftp/incoming", "incoming", "rw-v-rw-v-rw-v-", "0", "0"])
        if implicit and not self.daemon.wait_console("Implicit TLS on port %d." % self.implicit_port):
            raise RuntimeError("no implicit port: " + self.daemon.console())

    def close(self):
        self.daemon.__exit__(None, None, None)
        shutil.rmtree(self.certdir, ignore_errors=True)

    def uploaded(self, name):
        with open(os.path.join(self.incoming, name), "rb") as f:
            return f.read()


def sha(data):
    return hashlib.sha256(data).hexdigest()


class TlsWithExtensions(unittest.TestCase):
    """tls: 1 and extensions: 1: FEAT names the TLS commands too, and a transfer under PROT P
    replaces a file as a plain one does."""

    def test_feat_lists_tls_and_overwrite_works_under_tls(self):
        server = TlsDaemon("tls: 1\r\nextensions: 1\r\n")
        try:
            plain = ftplib.FTP()
            plain.connect("127.0.0.1", server.port, timeout=TIMEOUT)
            feat = plain.sendcmd("FEAT").splitlines()
            plain.close()
            for feature in (" AUTH TLS", " PBSZ", " PROT", " MLST type*;size*;modify*;perm*;unique*;"):
                self.assertIn(feature, feat)
            ftp = ResumingFTP_TLS(context=client_context(), timeout=TIMEOUT)
            ftp.connect("127.0.0.1", server.port)
            ftp.login("demo", "demo")
            ftp.prot_p()
            for content in (b"first", b"second, longer"):
                ftp.storbinary("STOR incoming/over.bin", io.BytesIO(content))
                self.assertEqual(server.uploaded("over.bin"), content)
            ftp.quit()
        finally:
            server.close()


class TlsOffered(unittest.TestCase):
    """tls: 1, with an implicit port."""

    @classmethod
    def setUpClass(cls):
        cls.server = TlsDaemon("tls: 1\r\ndata_timeout: 2\r\n", implicit=True)

    @classmethod
    def tearDownClass(cls):
        cls.server.close()

    def resuming_client(self, passive=True):
        ftp = ResumingFTP_TLS(context=client_context(), timeout=TIMEOUT)
        ftp.connect("127.0.0.1", self.server.port)
        ftp.login("demo", "demo")
        ftp.prot_p()
        ftp.set_pasv(passive)
        return ftp

    def test_command_replies_before_and_after_auth(self):
        control = Control(self.server.port)
        before = [("PBSZ 0", "503 Bad sequence of commands."),
                  ("PROT P", "503 Bad sequence of commands."),
                  ("CCC", "534 CCC refused: the control connection stays protected."),
                  ("AUTH KERBEROS_V4", "504 Command not implemented for that parameter."),
                  ("AUTH TLS", "234 AUTH TLS accepted, proceed with the TLS handshake.")]
        for line, expected in before:
            self.assertEqual(control.ask(line), expected, line)
        control.start_tls()
        after = [("AUTH TLS", "503 Bad sequence of commands."),
                 ("PBSZ 0", "200 PBSZ=0"),
                 ("PBSZ x", "501 Syntax error in parameters or arguments."),
                 ("PROT S", "536 Protection level not supported."),
                 ("PROT E", "536 Protection level not supported."),
                 ("PROT Q", "504 Command not implemented for that parameter."),
                 ("PROT C", "200 Protection level set to Clear: data connections without TLS."),
                 ("prot p", "200 Protection level set to Private: data connections use TLS."),
                 ("CCC", "534 CCC refused: the control connection stays protected."),
                 ("USER demo", "331 Password required for demo."),
                 ("PASS demo", "230 User demo logged in."),
                 ("NOOP", "220 Ok.")]
        for line, expected in after:
            self.assertEqual(control.ask(line), expected, line)
        control.ask("QUIT")
        control.close()
        self.assertTrue(self.server.daemon.wait_log("TLS negotiated: TLSv1."))

    def test_resuming_ftplib_passive_and_active(self):
        for passive in (True, False):
            with self.subTest(passive=passive):
                ftp = self.resuming_client(passive)
                got = io.BytesIO()
                ftp.retrbinary("RETR pub/big.bin", got.write)
                self.assertEqual(sha(got.getvalue()), sha(self.server.payload))
                name = "ftplib-%s.bin" % ("pasv" if passive else "port")
                ftp.storbinary("STOR incoming/" + name, io.BytesIO(self.server.payload))
                self.assertEqual(sha(self.server.uploaded(name)), sha(self.server.payload))
                self.assertIn("big.bin", ftp.nlst("pub"))
                # A restart offset works as on plain connections.
                got = io.BytesIO()
                ftp.retrbinary("RETR pub/big.bin", got.write, rest=1000000)
                self.assertEqual(got.getvalue(), self.server.payload[1000000:])
                ftp.quit()
        log = self.server.daemon.log()
        self.assertIn('Sent file "C:/ftp/pub/big.bin", %d bytes' % len(self.server.payload), log)
        self.assertIn('Received file "C:/ftp/incoming/ftplib-port.bin"', log)

    def test_clients_of_one_key_exchange_only(self):
        # Data connections prefer the cheaper key exchanges, but a client that can do just one
        # (of those a system may allow) gets through as well.
        for curve in ("secp384r1", "secp521r1", "prime256v1", "X25519"):
            with self.subTest(curve=curve):
                context = client_context()
                context.set_ecdh_curve(curve)
                ftp = ResumingFTP_TLS(context=context, timeout=TIMEOUT)
                ftp.connect("127.0.0.1", self.server.port)
                ftp.login("demo", "demo")
                ftp.prot_p()
                got = io.BytesIO()
                ftp.retrbinary("RETR pub/big.bin", got.write)
                self.assertEqual(sha(got.getvalue()), sha(self.server.payload))
                ftp.quit()

    def test_stock_ftplib_is_refused_and_session_goes_on(self):
        ftp = ftplib.FTP_TLS(context=client_context(), timeout=TIMEOUT)
        ftp.connect("127.0.0.1", self.server.port)
        ftp.login("demo", "demo")
        ftp.prot_p()
        with self.assertRaises((ssl.SSLError, OSError)):
            ftp.retrbinary("RETR pub/big.bin", lambda data: None)
        with self.assertRaises(ftplib.error_perm) as refused:
            ftp.getresp()
        self.assertEqual(str(refused.exception),
                         "522 Data connection refused: it must resume the control connection's TLS session.")
        self.assertEqual(ftp.voidcmd("NOOP"), "220 Ok.")
        ftp.quit()

    def test_plain_data_connection_under_prot_p_is_refused(self):
        control = Control(self.server.port)
        control.ask("AUTH TLS")
        control.start_tls()
        for line in ("USER demo", "PASS demo", "PBSZ 0", "PROT P"):
            control.ask(line)
        pasv = control.ask("PASV")
        numbers = pasv[pasv.index("(") + 1:pasv.index(")")].split(",")
        data = socket.create_connection(("127.0.0.1", int(numbers[4]) * 256 + int(numbers[5])), timeout=TIMEOUT)
        self.assertTrue(control.ask("RETR pub/big.bin").startswith("150 "))
        data.sendall(b"GET / HTTP/1.0\r\n\r\n")
        received = b""
        try:
            while True:
                chunk = data.recv(65536)
                if not chunk:
                    break
                received += chunk
        except ConnectionResetError:
            pass
        data.close()
        self.assertNotIn(self.server.payload[:64], received)
        self.assertEqual(control.reply(), "425 Can't open data connection.")
        self.assertEqual(control.ask("NOOP"), "220 Ok.")
        control.close()

    def test_stalled_tls_download_is_aborted_and_session_goes_on(self):
        # More than the socket buffers of both ends hold, so a client that reads nothing stalls.
        with open(os.path.join(self.server.pub, "huge.bin"), "wb") as f:
            f.write(os.urandom(48 << 20))
        control = Control(self.server.port)
        control.ask("AUTH TLS")
        control.start_tls()
        for line in ("USER demo", "PASS demo", "PBSZ 0", "PROT P"):
            control.ask(line)
        pasv = control.ask("PASV")
        numbers = pasv[pasv.index("(") + 1:pasv.index(")")].split(",")
        raw = socket.create_connection(("127.0.0.1", int(numbers[4]) * 256 + int(numbers[5])), timeout=TIMEOUT)
        self.assertTrue(control.ask("RETR pub/huge.bin").startswith("150 "))
        data = control.context.wrap_socket(raw, server_hostname="127.0.0.1", session=control.sock.session)
        self.assertTrue(data.session_reused)
        self.assertEqual(control.reply(), "426 Connection closed; transfer aborted.")
        data.close()
        self.assertEqual(control.ask("NOOP"), "220 Ok.")
        control.close()
        self.assertTrue(self.server.daemon.wait_log('Aborted sending file "C:/ftp/pub/huge.bin"'))

    def test_auth_without_handshake_is_dropped_within_data_timeout(self):
        control = Control(self.server.port)
        self.assertTrue(control.ask("AUTH TLS").startswith("234 "))
        control.sock.settimeout(30)
        self.assertEqual(control.sock.recv(100), b"")
        control.close()
        self.assertTrue(self.server.daemon.wait_log("TLS negotiation failed: timed out."))

    def test_garbage_instead_of_client_hello_ends_the_session(self):
        control = Control(self.server.port)
        self.assertTrue(control.ask("AUTH TLS").startswith("234 "))
        control.sock.sendall(b"USER demo\r\nPASS demo\r\n" * 10)
        control.sock.settimeout(30)
        received = b""
        while True:
            chunk = control.sock.recv(4096)
            if not chunk:
                break
            received += chunk
        self.assertNotIn(b"230", received)
        control.close()

    @unittest.skipUnless(shutil.which("curl"), "curl is not installed")
    def test_curl_ssl_reqd_list_retr_stor(self):
        base = "ftp://demo:demo@127.0.0.1:%d/" % self.server.port
        tmp = tempfile.mkdtemp()
        try:
            listing = subprocess.run(["curl", "-sS", "--ssl-reqd", "-k", base + "pub/"], capture_output=True,
                                     timeout=TIMEOUT, check=True).stdout
            self.assertIn(b"big.bin", listing)
            target = os.path.join(tmp, "down.bin")
            subprocess.run(["curl", "-sS", "--ssl-reqd", "-k", "-o", target, base + "pub/big.bin"],
                           timeout=TIMEOUT, check=True)
            with open(target, "rb") as f:
                self.assertEqual(sha(f.read()), sha(self.server.payload))
            subprocess.run(["curl", "-sS", "--ssl-reqd", "-k", "-T", target, base + "incoming/curl-up.bin"],
                           timeout=TIMEOUT, check=True)
            self.assertEqual(sha(self.server.uploaded("curl-up.bin")), sha(self.server.payload))
        finally:
            shutil.rmtree(tmp, ignore_errors=True)

    @unittest.skipUnless(shutil.which("lftp"), "lftp is not installed")
    def test_lftp_passive_and_active(self):
        tmp = tempfile.mkdtemp()
        try:
            for passive in ("true", "false"):
                with self.subTest(passive=passive):
                    target = os.path.join(tmp, "lftp-%s.bin" % passive)
                    script = ("set ftp:ssl-force true; set ftp:ssl-protect-data true; "
                              "set ssl:verify-certificate no; set ftp:passive-mode %s; "
                              "set net:max-retries 1; set net:timeout 20; "
                              "get pub/big.bin -o %s; put %s -o incoming/lftp-%s.bin; bye"
                              % (passive, target, target, passive))
                    subprocess.run(["lftp", "-u", "demo,demo", "-p", str(self.server.port), "-e", script,
                                    "127.0.0.1"], stdin=subprocess.DEVNULL, capture_output=True,
                                   timeout=TIMEOUT, check=True)
                    with open(target, "rb") as f:
                        self.assertEqual(sha(f.read()), sha(self.server.payload))
                    self.assertEqual(sha(self.server.uploaded("lftp-%s.bin" % passive)), sha(self.server.payload))
        finally:
            shutil.rmtree(tmp, ignore_errors=True)

    @unittest.skipUnless(shutil.which("curl"), "curl is not installed")
    def test_curl_implicit_port(self):
        base = "ftps://demo:demo@127.0.0.1:%d/" % self.server.implicit_port
        tmp = tempfile.mkdtemp()
        try:
            target = os.path.join(tmp, "down.bin")
            subprocess.run(["curl", "-sS", "-k", "-o", target, base + "pub/big.bin"], timeout=TIMEOUT, check=True)
            with open(target, "rb") as f:
                self.assertEqual(sha(f.read()), sha(self.server.payload))
            subprocess.run(["curl", "-sS", "-k", "-T", target, base + "incoming/implicit.bin"],
                           timeout=TIMEOUT, check=True)
            self.assertEqual(sha(self.server.uploaded("implicit.bin")), sha(self.server.payload))
        finally:
            shutil.rmtree(tmp, ignore_errors=True)

    def test_implicit_port_greets_through_tls(self):
        raw = socket.create_connection(("127.0.0.1", self.server.implicit_port), timeout=TIMEOUT)
        with client_context().wrap_socket(raw, server_hostname="127.0.0.1") as tls:
            self.assertTrue(tls.recv(4096).startswith(b"220 "))

    @unittest.skipUnless(shutil.which("openssl"), "openssl is not installed")
    def test_only_tls_1_2_and_1_3(self):
        for version, accepted in (("-tls1", False), ("-tls1_1", False), ("-tls1_2", True), ("-tls1_3", True)):
            with self.subTest(version=version):
                # The client's own floor is lowered, so a refusal is the server's.
                done = subprocess.run(["openssl", "s_client", "-starttls", "ftp", "-connect",
                                       "127.0.0.1:%d" % self.server.port, version,
                                       "-cipher", "DEFAULT@SECLEVEL=0"],
                                      input=b"", capture_output=True, timeout=TIMEOUT)
                out = done.stdout.decode(errors="replace")
                self.assertEqual("Cipher is (NONE)" not in out and done.returncode == 0, accepted, out)


# One context for every ClientHello made: making a context (which loads the system's
# authorities) in many threads at once costs seconds of processor time each.
HELLO_CONTEXT = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
HELLO_CONTEXT.check_hostname = False
HELLO_CONTEXT.verify_mode = ssl.CERT_NONE


def client_hello():
    """A real ClientHello (TLS 1.2 to 1.3, fresh random) as the first flight of a client."""
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    tls = HELLO_CONTEXT.wrap_bio(incoming, outgoing, server_hostname="127.0.0.1")
    try:
        tls.do_handshake()
    except ssl.SSLWantReadError:
        pass
    return outgoing.read()


def read_to_end(sock, limit):
    """Bytes until the peer closes (or resets), and whether that happened within limit seconds."""
    sock.settimeout(limit)
    received = b""
    try:
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                return received, True
            received += chunk
    except ConnectionResetError:
        return received, True
    except socket.timeout:
        return received, False


def closed_with_reset(sock):
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


class TlsHandshakeStorm(unittest.TestCase):
    """A thousand AUTH TLS attempts that go wrong in every way a handshake can, from many
    clients at once, beside a normal TLS session."""

    DATA_TIMEOUT = 1
    CLIENTS = 48
    ATTEMPTS = 1000

    # What each kind of attempt does after the 234 reply, and whether the daemon must wait
    # out the handshake deadline (stall) or may end the session at once. An attempt gets the
    # socket and a ClientHello and returns when it is done with the connection.
    @staticmethod
    def letters(sock, hello):
        junk = bytes([random.randrange(65, 91), random.choice([b for b in range(256) if b != 3])])
        sock.sendall(junk + os.urandom(random.randrange(3, 2000)))

    @staticmethod
    def ftp_commands(sock, hello):
        sock.sendall(b"USER demo\r\nPASS demo\r\nLIST\r\n")

    @staticmethod
    def bad_record(sock, hello):
        # A whole handshake message, but of no type a client may send first.
        junk = os.urandom(random.randrange(4, 300))
        body = b"\xfe" + struct.pack(">I", len(junk))[1:] + junk
        sock.sendall(b"\x16\x03\x01" + struct.pack(">H", len(body)) + body)

    @staticmethod
    def oversized_record(sock, hello):
        sock.sendall(b"\x16\x03\x01\xff\xff" + os.urandom(100))

    @staticmethod
    def hello_then_junk(sock, hello):
        sock.sendall(hello)
        sock.recv(65536)  # the server's first flight
        sock.sendall(b"\x17\x03\x03\x00\x20" + os.urandom(32))

    @staticmethod
    def close_at_once(sock, hello):
        sock.close()

    @staticmethod
    def close_in_hello(sock, hello):
        sock.sendall(hello[:len(hello) // 2])
        sock.close()

    @staticmethod
    def reset_after_hello(sock, hello):
        sock.sendall(hello)
        sock.recv(65536)
        closed_with_reset(sock)

    @staticmethod
    def silent(sock, hello):
        pass

    @staticmethod
    def half_hello(sock, hello):
        sock.sendall(hello[:len(hello) // 2])

    @classmethod
    def trickle(cls, sock, hello):
        # Bytes that keep coming do not move the handshake's deadline.
        for byte in hello[:cls.DATA_TIMEOUT * 40]:
            sock.sendall(bytes([byte]))
            time.sleep(0.05)

    @staticmethod
    def no_finished(sock, hello):
        sock.sendall(hello)
        sock.recv(65536)

    KINDS = [(letters, False), (ftp_commands, False), (bad_record, False), (oversized_record, False),
             (hello_then_junk, False), (close_at_once, False), (close_in_hello, False),
             (reset_after_hello, False), (silent, True), (half_hello, True), (trickle, True),
             (no_finished, True)]

    @classmethod
    def setUpClass(cls):
        cls.server = TlsDaemon("tls: 1\r\ndata_timeout: %d\r\nmax_users: 100\r\naccept_pause_ms: 0\r\n"
                               % cls.DATA_TIMEOUT)
        with open(os.path.join(cls.server.pub, "small.bin"), "wb") as f:
            cls.small = os.urandom(64 << 10)
            f.write(cls.small)

    @classmethod
    def tearDownClass(cls):
        cls.server.close()

    def attempt(self, kind):
        """One AUTH TLS that goes wrong as kind says; problems found, as texts."""
        action, stalls = self.KINDS[kind]
        action = action.__get__(None, TlsHandshakeStorm)
        hello = client_hello()
        control = Control(self.server.port)
        if not control.greeting.startswith("220 "):
            return ["greeting %r" % control.greeting]
        # The handshake's deadline runs from the daemon's reading of AUTH, after this.
        begun = time.monotonic()
        if not control.ask("AUTH TLS").startswith("234 "):
            return ["AUTH TLS not accepted"]
        sock = control.sock
        try:
            action(sock, hello)
        except OSError:
            pass  # the daemon may end the session while the client is still sending
        if sock.fileno() < 0:
            return []
        received, ended = read_to_end(sock, self.DATA_TIMEOUT + 10)
        took = time.monotonic() - begun
        sock.close()
        name = action.__name__
        problems = []
        if not ended:
            problems.append("%s: the session did not end" % name)
        elif stalls and took < self.DATA_TIMEOUT - 0.05:
            problems.append("%s: ended after %.2f s, before the handshake's deadline" % (name, took))
        if b"230" in received or b"150" in received:
            problems.append("%s: the daemon answered a command: %r" % (name, received[:200]))
        return problems

    def normal_session(self, stop, latencies, problems):
        """A logged-in TLS session that keeps asking NOOP, and now and then downloads a file."""
        try:
            ftp = ResumingFTP_TLS(context=client_context(), timeout=TIMEOUT)
            ftp.connect("127.0.0.1", self.server.port)
            ftp.login("demo", "demo")
            ftp.prot_p()
            round_number = 0
            while not stop.is_set():
                asked = time.monotonic()
                reply = ftp.voidcmd("NOOP")
                latencies.append(time.monotonic() - asked)
                if reply != "220 Ok.":
                    problems.append("NOOP answered %r" % reply)
                round_number += 1
                if round_number % 25 == 0:
                    got = io.BytesIO()
                    ftp.retrbinary("RETR pub/small.bin", got.write)
                    if got.getvalue() != self.small:
                        problems.append("the download during the storm differs")
                time.sleep(0.01)
            ftp.quit()
        except Exception as e:  # reported by the test, not lost in the thread
            problems.append("normal session: %r" % e)

    def test_thousand_failed_handshakes_leave_nothing_and_slow_nobody(self):
        pid = self.server.daemon.process.pid

        def count(what):
            return len(os.listdir("/proc/%d/%s" % (pid, what)))

        fds_before, tasks_before = count("fd"), count("task")
        kinds = [i % len(self.KINDS) for i in range(self.ATTEMPTS)]
        random.Random(4217).shuffle(kinds)
        problems, latencies, normal_problems = [], [], []
        stop = threading.Event()
        normal = threading.Thread(target=self.normal_session, args=(stop, latencies, normal_problems))
        normal.start()

        def client(share):
            for kind in share:
                try:
                    problems.extend(self.attempt(kind))
                except Exception as e:
                    problems.append("%s: %r" % (self.KINDS[kind][0].__name__, e))

        clients = [threading.Thread(target=client, args=(kinds[i::self.CLIENTS],)) for i in range(self.CLIENTS)]
        for t in clients:
            t.start()
        for t in clients:
            t.join()
        stop.set()
        normal.join()
        self.assertEqual(problems, [], "\n".join(sorted(set(problems))[:40]))
        self.assertEqual(normal_problems, [])
        # The normal session was answered all along, never held up as long as a stalled
        # handshake is allowed to take.
        self.assertGreater(len(latencies), 50)
        self.assertLess(max(latencies), self.DATA_TIMEOUT, sorted(latencies)[-10:])
        self.assertLess(statistics.median(latencies), 0.1)

        # Every attempt ended its session with its reason; only the stalled ones timed out.
        stalled = sum(1 for kind in kinds if self.KINDS[kind][1])
        deadline = time.monotonic() + 30
        while self.server.daemon.log().count("TLS negotiation failed: ") < self.ATTEMPTS and \
                time.monotonic() < deadline:
            time.sleep(0.1)
        log = self.server.daemon.log()
        self.assertEqual(log.count("TLS negotiation failed: "), self.ATTEMPTS)
        self.assertEqual(log.count("TLS negotiation failed: timed out."), stalled)
        while (count("fd") > fds_before or count("task") > tasks_before) and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertLessEqual(count("fd"), fds_before)
        self.assertLessEqual(count("task"), tasks_before)
        control = Control(self.server.port)
        control.ask("AUTH TLS")
        control.start_tls()
        self.assertEqual(control.ask("USER demo"), "331 Password required for demo.")
        control.close()


class TlsRequired(unittest.TestCase):
    """tls: 2 with guests allowed in clear text (the default), with an implicit port."""

    @classmethod
    def setUpClass(cls):
        cls.server = TlsDaemon("tls: 2\r\n", implicit=True)

    @classmethod
    def tearDownClass(cls):
        cls.server.close()

    @unittest.skipUnless(HAVE_BASIC_FTP, "node or the npm package basic-ftp is not installed")
    def test_basic_ftp_explicit_and_implicit(self):
        tmp = tempfile.mkdtemp()
        try:
            for secure, port in (("explicit", self.server.port), ("implicit", self.server.implicit_port)):
                with self.subTest(secure=secure):
                    download = os.path.join(tmp, "down-%s.bin" % secure)
                    upload = os.path.join(tmp, "up-%s.bin" % secure)
                    sent = os.urandom((2 << 20) + 777)
                    with open(upload, "wb") as f:
                        f.write(sent)
                    remote = "incoming/node-%s.bin" % secure
                    done = subprocess.run(["node", "-e", BASIC_FTP_SCRIPT, str(port), secure, download, upload,
                                           remote], env=dict(os.environ, NODE_PATH=NODE_MODULES),
                                          stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                          timeout=TIMEOUT)
                    self.assertEqual(done.returncode, 0, done.stderr)
                    with open(download, "rb") as f:
                        self.assertEqual(sha(f.read()), sha(self.server.payload))
                    self.assertEqual(sha(self.server.uploaded("node-%s.bin" % secure)), sha(sent))
                    report = json.loads(done.stdout.strip().splitlines()[-1])
                    self.assertIn(report["tls"], ("TLSv1.2", "TLSv1.3"))
                    self.assertIn({"name": "big.bin", "size": len(self.server.payload)}, report["entries"])
            # With tls 2 a transfer in clear text is refused (521): these went through TLS.
            log = self.server.daemon.log()
            self.assertIn('Received file "C:/ftp/incoming/node-implicit.bin"', log)
            self.assertNotIn("TLS negotiation on a data connection failed", log)
        finally:
            shutil.rmtree(tmp, ignore_errors=True)

    def test_login_in_clear_text_refused_guest_allowed(self):
        control = Control(self.server.port)
        needs_tls = "530 TLS required: send AUTH TLS before logging in."
        self.assertEqual(control.ask("USER demo"), needs_tls)
        self.assertEqual(control.ask("PASS demo"), needs_tls)
        self.assertEqual(control.ask("USER anonymous"), "331 Guest login ok, send e-mail address as password.")
        self.assertEqual(control.ask("PASS guest@"), "230 Guest login ok.")
        control.close()
        self.assertTrue(self.server.daemon.wait_log("Login in clear text refused for demo\r\n"))
        self.assertIn("Password in clear text refused.\r\n", self.server.daemon.log())

    def test_guest_transfers_in_clear_text(self):
        ftp = ftplib.FTP(timeout=TIMEOUT)
        ftp.connect("127.0.0.1", self.server.port)
        ftp.login("anonymous", "guest@")
        got = io.BytesIO()
        ftp.retrbinary("RETR pub/big.bin", got.write)
        self.assertEqual(sha(got.getvalue()), sha(self.server.payload))
        ftp.quit()

    def test_clear_data_refused_before_any_byte(self):
        for prot in (None, "C"):
            with self.subTest(prot=prot):
                ftp = ResumingFTP_TLS(context=client_context(), timeout=TIMEOUT)
                ftp.connect("127.0.0.1", self.server.port)
                ftp.login("demo", "demo")
                if prot:
                    ftp.voidcmd("PBSZ 0")
                    ftp.voidcmd("PROT " + prot)
                with self.assertRaises(ftplib.error_perm) as refused:
                    ftp.retrbinary("RETR pub/big.bin", lambda data: None)
                self.assertEqual(str(refused.exception), "521 Data connections must be protected: send PROT P.")
                ftp.prot_p()
                got = io.BytesIO()
                ftp.retrbinary("RETR pub/big.bin", got.write)
                self.assertEqual(sha(got.getvalue()), sha(self.server.payload))
                ftp.quit()


class TlsRequiredForGuests(unittest.TestCase):
    """tls: 2 with tls_anonymous_plain: 0."""

    def test_guest_needs_tls_too(self):
        server = TlsDaemon("tls: 2\r\ntls_anonymous_plain: 0\r\n")
        try:
            control = Control(server.port)
            self.assertEqual(control.ask("USER anonymous"), "530 TLS required: send AUTH TLS before logging in.")
            control.close()
        finally:
            server.close()


class TlsOff(unittest.TestCase):
    """tls: 0 (the default): the words are unknown; the TLS keys set are noted once."""

    def test_tls_words_unknown_and_keys_noted(self):
        server = TlsDaemon("tls: 0\r\n")
        try:
            control = Control(server.port)
            for line in ("AUTH TLS", "AUTH SSL", "PBSZ 0", "PROT P", "CCC"):
                self.assertEqual(control.ask(line), UNKNOWN, line)
            control.close()
            console = server.daemon.console()
            self.assertEqual(console.count("Settings tls_cert, tls_key in vuskd.cfg are not used: tls is 0."), 1,
                             console)
        finally:
            server.close()


class Certificates(unittest.TestCase):
    def test_renewed_certificate_served_to_next_session_mismatch_keeps_old(self):
        server = TlsDaemon("tls: 1\r\n")
        try:
            def served():
                control = Control(server.port)
                control.ask("AUTH TLS")
                control.start_tls()
                der = control.sock.getpeercert(binary_form=True)
                control.close()
                return der

            self.assertEqual(served(), der_of(server.cert))
            new_cert, new_key = make_certificate(server.certdir, "renewed")
            shutil.copyfile(new_key, server.key)
            shutil.copyfile(new_cert, server.cert)
            later = time.time() + 5
            os.utime(server.cert, (later, later))
            os.utime(server.key, (later, later))
            self.assertEqual(served(), der_of(new_cert))
            # Half a renewal: a certificate without its key keeps the pair in use.
            third_cert, _ = make_certificate(server.certdir, "third")
            shutil.copyfile(third_cert, server.cert)
            os.utime(server.cert, (later + 5, later + 5))
            self.assertEqual(served(), der_of(new_cert))
            self.assertEqual(served(), der_of(new_cert))
            console = server.daemon.console()
            self.assertEqual(console.count("the certificate in use stays."), 1, console)
        finally:
            server.close()

    def test_unusable_certificate_ends_start_with_255(self):
        tmp = tempfile.mkdtemp()
        try:
            cert, key = make_certificate(tmp, "a")
            _, other_key = make_certificate(tmp, "b")
            cases = [("tls_cert: %s\r\n" % os.path.join(tmp, "missing.crt"), "missing.crt"),
                     ("tls_cert: %s\r\ntls_key: %s\r\n" % (cert, other_key), "does not match"),
                     ("", "tls_cert names no certificate file")]
            for settings, said in cases:
                with self.subTest(said=said):
                    daemon = Daemon(*PROGRAMS, settings="tls: 1\r\n" + settings)
                    with self.assertRaises(RuntimeError) as failed:
                        daemon.__enter__()
                    self.assertIn(said, str(failed.exception))
                    self.assertEqual(daemon.last_exit_code, 255)
        finally:
            shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
