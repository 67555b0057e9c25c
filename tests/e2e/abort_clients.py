"""ABOR and STAT with Python's ftplib, extensions on: abort() in the middle of a download (it
sends "ABOR" as urgent data) answered 426, then 226, in passive and active mode; STAT during
the download; the same over TLS with the control and data connections protected, where the
listing MLSD goes through TLS too; the session goes on after each abort.

Usage: abort_clients.py VUSKD VUSKACCT
"""

import ftplib
import io
import os
import re
import shutil
import ssl
import sys
import tempfile
import unittest

from tls_clients import ResumingFTP_TLS, make_certificate
from vuskd_run import Daemon

PROGRAMS = sys.argv[1:3]
TIMEOUT = 30
BIG = 1 << 30  # sparse; a client that reads a little never gets all of it
ABORTED = "426 Connection closed; transfer aborted."
ABORT_DONE = "226 ABOR command successful."
STATUS = re.compile(r"^213 Status: (\d+) bytes transferred\.$")


class AbortClients(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="vuskd-abort-")
        cls.cert, cls.key = make_certificate(cls.work, "vuskd")
        settings = "extensions: 1\r\ntls: 1\r\ntls_cert: %s\r\ntls_key: %s\r\n" % (cls.cert, cls.key)
        cls.daemon = Daemon(*PROGRAMS, settings=settings).__enter__()
        pub = os.path.join(cls.daemon.dir, "root", "ftp", "pub")
        with open(os.path.join(pub, "big.bin"), "wb") as f:
            f.truncate(BIG)
        with open(os.path.join(pub, "small.txt"), "wb") as f:
            f.write(b"small file\r\n")

    @classmethod
    def tearDownClass(cls):
        cls.daemon.__exit__(None, None, None)
        shutil.rmtree(cls.work, ignore_errors=True)

    def plain(self):
        ftp = ftplib.FTP()
        ftp.connect("127.0.0.1", self.daemon.port, timeout=TIMEOUT)
        ftp.login("demo", "demo")
        return ftp

    def protected(self):
        context = ssl.create_default_context(cafile=self.cert)
        context.check_hostname = False
        ftp = ResumingFTP_TLS(context=context)
        ftp.connect("127.0.0.1", self.daemon.port, timeout=TIMEOUT)
        ftp.login("demo", "demo")
        ftp.prot_p()
        return ftp

    def status_count(self, ftp):
        reply = ftp.sendcmd("STAT")
        match = STATUS.match(reply)
        self.assertIsNotNone(match, reply)
        return int(match.group(1))

    def assert_session_goes_on(self, ftp):
        self.assertEqual(ftp.sendcmd("NOOP"), "220 Ok.")
        out = io.BytesIO()
        self.assertEqual(ftp.retrbinary("RETR /ftp/pub/small.txt", out.write), "226 Transfer complete.")
        self.assertEqual(out.getvalue(), b"small file\r\n")

    def aborted_lines(self):
        return [line for line in self.daemon.log().splitlines() if "Aborted sending file" in line]

    def download_then_abort(self, ftp, abort):
        """RETR of the big file, a little read, STAT twice, then abort(ftp); the replies to the
        abort as abort gives them."""
        before = len(self.aborted_lines())
        ftp.voidcmd("TYPE I")
        conn = ftp.transfercmd("RETR /ftp/pub/big.bin")
        try:
            got = len(conn.recv(65536))
            first = self.status_count(ftp)
            self.assertGreaterEqual(first, got)
            # More arrives than had been sent at the first STAT: the count has grown.
            while got <= first:
                chunk = conn.recv(1 << 20)
                self.assertTrue(chunk, "the download ended early")
                got += len(chunk)
            self.assertGreater(self.status_count(ftp), first)
            replies = abort(ftp)
        finally:
            conn.close()
        self.assertTrue(self.daemon.wait_log("Aborted sending file"), self.daemon.log())
        lines = self.aborted_lines()
        self.assertEqual(len(lines), before + 1, lines)
        self.assertIn('Aborted sending file "C:/ftp/pub/big.bin", ', lines[-1])
        self.assertIn(" of %d bytes in " % BIG, lines[-1])
        return replies

    def test_abort_mid_download(self):
        for passive in (True, False):
            with self.subTest(passive=passive), self.plain() as ftp:
                ftp.set_pasv(passive)
                # abort() sends the line as urgent data and reads one reply, the 426; ABOR's own
                # 226 comes next and must be read before the next command.
                replies = self.download_then_abort(ftp, lambda f: [f.abort(), f.getresp()])
                self.assertEqual(replies, [ABORTED, ABORT_DONE])
                self.assert_session_goes_on(ftp)

    def test_abort_over_tls(self):
        with self.protected() as ftp:
            # Urgent data cannot go through TLS: the line is sent as any other, and read through
            # TLS by the daemon while the protected download runs.
            def abort(f):
                f.putcmd("ABOR")
                return [f.getmultiline(), f.getmultiline()]

            self.assertEqual(self.download_then_abort(ftp, abort), [ABORTED, ABORT_DONE])
            self.assert_session_goes_on(ftp)
            # A machine listing under PROT P travels through TLS as the others do.
            self.assertIn("big.bin", dict(ftp.mlsd("/ftp/pub")))
            self.assertIn("big.bin", ftp.nlst("/ftp/pub"))


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
