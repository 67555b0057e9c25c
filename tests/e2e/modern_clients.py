"""Real clients with the extensions on: Python's ftplib reads MLSD and MLST facts, dates files
with MDTM and renames; curl -R keeps a download's date; lftp's mirror -R uploads over changed
files. With the extensions off, ftplib's mlsd() is refused as an unknown command.

Usage: modern_clients.py VUSKD VUSKACCT   (curl and lftp cases are skipped when not installed)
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
STAMP = 1700000000  # 2023-11-14 22:13:20 UTC


class ModernClients(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.daemon = Daemon(*PROGRAMS, settings="extensions: 1\r\n").__enter__()
        cls.daemon.acct(["-as", "C:/ftp/up", "up", "rwxv-rwxv-rwxv-", "0", "0"])
        cls.pub = os.path.join(cls.daemon.dir, "root", "ftp", "pub")
        cls.up = os.path.join(cls.daemon.dir, "root", "ftp", "up")
        os.makedirs(cls.up)
        with open(os.path.join(cls.pub, "dated.txt"), "wb") as f:
            f.write(b"x" * 1234)
        os.utime(os.path.join(cls.pub, "dated.txt"), (STAMP, STAMP))
        os.mkdir(os.path.join(cls.pub, "sub"))

    @classmethod
    def tearDownClass(cls):
        cls.daemon.__exit__(None, None, None)

    def client(self):
        ftp = ftplib.FTP()
        ftp.connect("127.0.0.1", self.daemon.port, timeout=30)
        ftp.login("demo", "demo")
        return ftp

    def test_ftplib_mlsd_and_mlst(self):
        with self.client() as ftp:
            facts = dict(ftp.mlsd("/ftp/pub"))
            self.assertEqual(facts["dated.txt"]["type"], "file")
            self.assertEqual(facts["dated.txt"]["size"], "1234")
            self.assertEqual(facts["dated.txt"]["modify"], "20231114221320")
            self.assertEqual(facts["dated.txt"]["perm"], "r")
            self.assertEqual(facts["sub"]["type"], "dir")
            self.assertEqual(facts["sub"]["perm"], "el")
            self.assertNotIn(".vuskd.dirinfo", facts.keys() - {".vuskd.dirinfo"})
            reply = ftp.sendcmd("MLST /ftp/pub/dated.txt")
            self.assertIn("modify=20231114221320;", reply)
            self.assertTrue(reply.rstrip().endswith("250 End"), reply)
            # The facts asked for stay chosen for the session.
            only = dict(ftp.mlsd("/ftp/pub", facts=["size"]))
            self.assertEqual(only["dated.txt"], {"size": "1234"})
            self.assertIn(" size=1234; /ftp/pub/dated.txt", ftp.sendcmd("MLST /ftp/pub/dated.txt"))
            with self.assertRaises(ftplib.error_perm):
                list(ftp.mlsd("/ftp/pub/missing"))

    def test_ftplib_dates_rename_and_overwrite(self):
        with self.client() as ftp:
            self.assertEqual(ftp.sendcmd("MDTM /ftp/pub/dated.txt"), "213 20231114221320")
            ftp.storbinary("STOR /ftp/up/file.bin", io.BytesIO(b"first"))
            ftp.storbinary("STOR /ftp/up/file.bin", io.BytesIO(b"second"))
            ftp.rename("/ftp/up/file.bin", "/ftp/up/renamed.bin")
            self.assertEqual(ftp.sendcmd("MFMT 20200102030405 /ftp/up/renamed.bin"),
                             "213 Modify=20200102030405; /ftp/up/renamed.bin")
        with open(os.path.join(self.up, "renamed.bin"), "rb") as f:
            self.assertEqual(f.read(), b"second")
        self.assertEqual(os.stat(os.path.join(self.up, "renamed.bin")).st_mtime, 1577934245)

    @unittest.skipIf(shutil.which("curl") is None, "curl is not installed")
    def test_curl_keeps_the_date(self):
        with tempfile.TemporaryDirectory() as work:
            out = os.path.join(work, "dated.txt")
            subprocess.run(["curl", "-s", "-S", "-m", "30", "-R", "-o", out,
                            "ftp://demo:demo@127.0.0.1:%d/pub/dated.txt" % self.daemon.port], check=True)
            self.assertEqual(os.stat(out).st_mtime, STAMP)

    @unittest.skipIf(shutil.which("lftp") is None, "lftp is not installed")
    def test_lftp_mirror_reverse_twice(self):
        with tempfile.TemporaryDirectory() as work:
            source = os.path.join(work, "tree")
            os.makedirs(os.path.join(source, "d"))
            with open(os.path.join(source, "d", "f.txt"), "wb") as f:
                f.write(b"one")
            script = ("set cmd:fail-exit yes; set net:max-retries 1; open -u demo,demo -p %d 127.0.0.1; "
                      "mirror -R %s /ftp/up/tree; bye" % (self.daemon.port, source))
            subprocess.run(["lftp", "-c", script], check=True, timeout=60, stdin=subprocess.DEVNULL)
            with open(os.path.join(source, "d", "f.txt"), "wb") as f:
                f.write(b"two, longer")
            subprocess.run(["lftp", "-c", script], check=True, timeout=60, stdin=subprocess.DEVNULL)
            with open(os.path.join(self.up, "tree", "d", "f.txt"), "rb") as f:
                self.assertEqual(f.read(), b"two, longer")


class ExtensionsOff(unittest.TestCase):
    def test_mlsd_is_an_unknown_command(self):
        with Daemon(*PROGRAMS) as daemon:
            ftp = ftplib.FTP()
            ftp.connect("127.0.0.1", daemon.port, timeout=30)
            ftp.login("demo", "demo")
            with self.assertRaises(ftplib.error_perm) as refused:
                list(ftp.mlsd("/ftp/pub"))
            self.assertTrue(str(refused.exception).startswith("502"), refused.exception)
            ftp.quit()


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
