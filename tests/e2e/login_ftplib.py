"""Login and the current directory as Python's ftplib sees them.

Usage: login_ftplib.py VUSKD VUSKACCT
"""

import ftplib
import sys
import unittest

from vuskd_run import Daemon

PROGRAMS = sys.argv[1:3]


class LoginWithFtplib(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.daemon = Daemon(*PROGRAMS).__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.daemon.__exit__(None, None, None)

    def connect(self):
        ftp = ftplib.FTP()
        ftp.connect("127.0.0.1", self.daemon.port, timeout=20)
        self.addCleanup(ftp.close)
        return ftp

    def test_user_logs_in_and_moves(self):
        ftp = self.connect()
        self.assertEqual(ftp.login("demo", "demo"), "230 User demo logged in.")
        self.assertEqual(ftp.pwd(), "/ftp/")
        self.assertEqual(ftp.cwd("pub"),
                         '250-Public files.\n250 CWD command successful, "/ftp/pub/" is current directory.')
        self.assertEqual(ftp.pwd(), "/ftp/pub/")
        with self.assertRaises(ftplib.error_perm) as refused:
            ftp.cwd("/nowhere")
        self.assertEqual(str(refused.exception),
                         '550 CWD command failed, "/nowhere/" not found or no access.')
        self.assertEqual(ftp.quit(), "221 Service closing control connection.")

    def test_guest_logs_in_with_an_email_address(self):
        ftp = self.connect()
        self.assertEqual(ftp.login("anonymous", "someone@example.org"), "230 Guest login ok.")
        self.assertEqual(ftp.pwd(), "/ftp/")
        self.assertIn("Successful guest login [someone@example.org]", self.daemon.log())

    def test_wrong_password_is_refused(self):
        ftp = self.connect()
        with self.assertRaises(ftplib.error_perm) as refused:
            ftp.login("demo", "not-the-password")
        self.assertEqual(str(refused.exception), "530 Incorrect login.")
        with self.assertRaises(ftplib.error_perm) as refused:
            ftp.pwd()
        self.assertEqual(str(refused.exception), "530 Not logged in, please login.")
        self.assertNotIn("not-the-password", self.daemon.log())
        self.assertNotIn("not-the-password", self.daemon.console())


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[3:])
