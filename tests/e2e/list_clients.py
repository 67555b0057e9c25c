"""Real clients list directories: curl in passive and active mode, Python's ftplib nlst() and
dir() in both modes, and lftp's ls and cls. Each sees the names of the files in /ftp/pub/.

Usage: list_clients.py VUSKD VUSKACCT   (curl and lftp cases are skipped when not installed)
"""

import ftplib
import os
import shutil
import subprocess
import sys
import unittest

from vuskd_run import Daemon

PROGRAMS = sys.argv[1:3]
NAMES = ["alpha.txt", "beta.bin", "gamma"]


class ListingWithClients(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.daemon = Daemon(*PROGRAMS).__enter__()
        pub = os.path.join(cls.daemon.dir, "root", "ftp", "pub")
        for name in NAMES[:2]:
            with open(os.path.join(pub, name), "wb") as f:
                f.write(b"x" * 1234)
        os.mkdir(os.path.join(pub, NAMES[2]))
        cls.url = "ftp://demo:demo@127.0.0.1:%d/pub/" % cls.daemon.port

    @classmethod
    def tearDownClass(cls):
        cls.daemon.__exit__(None, None, None)

    def run_client(self, argv):
        done = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr.decode(errors="replace"))
        return done.stdout.decode(errors="replace")

    def assert_long_lines(self, text):
        lines = text.splitlines()
        self.assertEqual([line.split()[-1] for line in lines], NAMES, text)
        # The share's group (id 0) has no record: its column shows the id and grants nothing.
        self.assertTrue(lines[0].startswith("-r-----r--   1 demo     0            1234 "), text)
        self.assertTrue(lines[2].startswith("dr--r--r--"), text)

    @unittest.skipIf(shutil.which("curl") is None, "curl is not installed")
    def test_curl_passive(self):
        self.assert_long_lines(self.run_client(["curl", "-s", "-S", "-m", "30", self.url]))

    @unittest.skipIf(shutil.which("curl") is None, "curl is not installed")
    def test_curl_active(self):
        self.assert_long_lines(self.run_client(["curl", "-s", "-S", "-m", "30", "--ftp-port", "127.0.0.1",
                                                self.url]))

    @unittest.skipIf(shutil.which("curl") is None, "curl is not installed")
    def test_curl_names_only(self):
        out = self.run_client(["curl", "-s", "-S", "-m", "30", "--list-only", self.url])
        self.assertEqual(out.splitlines(), NAMES)

    def ftplib_session(self, passive):
        ftp = ftplib.FTP()
        ftp.connect("127.0.0.1", self.daemon.port, timeout=30)
        ftp.login("demo", "demo")
        ftp.set_pasv(passive)
        ftp.cwd("pub")
        return ftp

    def test_ftplib_nlst_and_dir(self):
        for passive in (True, False):
            ftp = self.ftplib_session(passive)
            self.assertEqual(ftp.nlst(), NAMES)
            lines = []
            ftp.dir(lines.append)
            self.assert_long_lines("\n".join(lines))
            ftp.quit()

    @unittest.skipIf(shutil.which("lftp") is None, "lftp is not installed")
    def test_lftp_ls_and_cls(self):
        base = ["lftp", "-u", "demo,demo", "-p", str(self.daemon.port), "-e",
                "set net:max-retries 1; set net:timeout 10; set cmd:fail-exit yes; cd pub; %s; quit", "127.0.0.1"]
        ls = list(base)
        ls[6] = base[6] % "ls"
        self.assert_long_lines(self.run_client(ls))
        cls = list(base)
        cls[6] = base[6] % "cls -1"
        # cls parses the long lines: it marks the directory it recognised.
        self.assertEqual(self.run_client(cls).split(), NAMES[:2] + [NAMES[2] + "/"])


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[3:])
