"""Uploads that follow refused transfer commands, with Python's ftplib and with curl: each
upload stores exactly the bytes its client sent, never a connection opened for the command
before it.

Usage: refused_then_upload_clients.py VUSKD VUSKACCT
"""

import ftplib
import io
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

from vuskd_run import Daemon

PROGRAMS = sys.argv[1:3]
ROUNDS = 60


class RefusedThenUpload(unittest.TestCase):
    """Drive C: holds ftp/pub and ftp/incoming (readable and writable by everybody) and
    closed (no share); logins start in /ftp/."""

    @classmethod
    def setUpClass(cls):
        cls.daemon = Daemon(*PROGRAMS).__enter__()
        root = os.path.join(cls.daemon.dir, "root")
        cls.incoming = os.path.join(root, "ftp", "incoming")
        os.makedirs(cls.incoming)
        os.makedirs(os.path.join(root, "closed"))
        with open(os.path.join(cls.incoming, "taken.bin"), "wb") as f:
            f.write(b"already here")
        cls.daemon.acct(["-as", "C:/ftp/incoming", "incoming", "rw-v-rw-v-rw-v-", "0", "0"])

    @classmethod
    def tearDownClass(cls):
        cls.daemon.__exit__(None, None, None)

    def read(self, name):
        with open(os.path.join(self.incoming, name), "rb") as f:
            return f.read()

    def test_ftplib_uploads_after_refusals_arrive_whole(self):
        refusals = [
            lambda ftp: ftp.storbinary("STOR incoming/taken.bin", io.BytesIO(b"replaced")),
            lambda ftp: ftp.retrbinary("RETR incoming/missing.bin", lambda _: None),
            lambda ftp: ftp.retrlines("LIST /closed", lambda _: None),
        ]
        with ftplib.FTP() as ftp:
            ftp.connect("127.0.0.1", self.daemon.port, timeout=30)
            ftp.login("demo", "demo")
            for round_ in range(ROUNDS):
                with self.assertRaises(ftplib.error_perm):
                    refusals[round_ % len(refusals)](ftp)
                payload = os.urandom(1000 + round_ * 101)
                name = "py%d.bin" % round_
                ftp.storbinary("STOR incoming/" + name, io.BytesIO(payload))
                self.assertEqual(self.read(name), payload, "round %d" % round_)

    @unittest.skipUnless(shutil.which("curl"), "curl is not installed")
    def test_curl_upload_after_refused_upload_arrives_whole(self):
        # One curl run: a refused upload onto an existing name, then an upload of a new one on
        # the same control connection.
        local = tempfile.mkdtemp(prefix="vuskd-client.")
        try:
            first = os.path.join(local, "first.bin")
            second = os.path.join(local, "second.bin")
            with open(first, "wb") as f:
                f.write(b"refused")
            payload = os.urandom(200000)
            with open(second, "wb") as f:
                f.write(payload)
            base = "ftp://demo:demo@127.0.0.1:%d/incoming/" % self.daemon.port
            done = subprocess.run(["curl", "-s", "-S", "--ftp-pasv", "-T", first, base + "taken.bin",
                                   "-T", second, base + "curl.bin"],
                                  stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
            # curl's exit code is the last transfer's; the stores tell what happened.
            self.assertEqual(self.read("curl.bin"), payload, done.stderr.decode(errors="replace"))
            self.assertEqual(self.read("taken.bin"), b"already here")
        finally:
            shutil.rmtree(local, ignore_errors=True)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[3:])
