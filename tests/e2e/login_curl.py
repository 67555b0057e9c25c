"""curl reaches the login: its verbose output shows the 230 for the right password and the
530 for a wrong one.

Usage: login_curl.py VUSKD VUSKACCT   (exit code 77, a skip, when curl is not installed)
"""

import shutil
import subprocess
import sys
import unittest

from vuskd_run import Daemon

PROGRAMS = sys.argv[1:3]


class LoginWithCurl(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.daemon = Daemon(*PROGRAMS).__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.daemon.__exit__(None, None, None)

    def curl(self, credentials):
        url = "ftp://%s@127.0.0.1:%d/" % (credentials, self.daemon.port)
        done = subprocess.run(["curl", "-s", "-v", "-m", "20", url], stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=60)
        return done.stderr.decode(errors="replace")

    def test_right_password_gets_230(self):
        verbose = self.curl("demo:demo")
        self.assertIn("< 230 User demo logged in.", verbose)
        self.assertIn('< 257 "/ftp/" is current directory.', verbose)

    def test_wrong_password_gets_530(self):
        verbose = self.curl("demo:wrong")
        self.assertIn("< 530 Incorrect login.", verbose)
        self.assertNotIn("< 230", verbose)


if __name__ == "__main__":
    if shutil.which("curl") is None:
        print("curl is not installed")
        sys.exit(77)
    unittest.main(argv=sys.argv[:1] + sys.argv[3:])
