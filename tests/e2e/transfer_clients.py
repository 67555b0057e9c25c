"""Real clients download, upload, resume and mirror through vuskd: curl, Python's ftplib, lftp,
wget and tnftp, each against the built daemon (a client that is not installed is skipped).

Usage: transfer_clients.py VUSKD VUSKACCT
"""

import ftplib
import hashlib
import io
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

from vuskd_run import Daemon

PROGRAMS = sys.argv[1:3]
TIMEOUT = 120


def tree_files(top):
    """{relative path: sha256} of the files under top."""
    found = {}
    for base, _, names in os.walk(top):
        for name in names:
            path = os.path.join(base, name)
            with open(path, "rb") as f:
                found[os.path.relpath(path, top)] = hashlib.sha256(f.read()).hexdigest()
    return found


class TransferClients(unittest.TestCase):
    """Drive C: holds ftp/pub (readable by everybody, with a small tree) and ftp/incoming
    (readable and writable by everybody); logins start in /ftp/."""

    @classmethod
    def setUpClass(cls):
        cls.daemon = Daemon(*PROGRAMS).__enter__()
        cls.root = os.path.join(cls.daemon.dir, "root")
        cls.pub = os.path.join(cls.root, "ftp", "pub")
        cls.incoming = os.path.join(cls.root, "ftp", "incoming")
        os.makedirs(os.path.join(cls.pub, "tree", "sub"))
        os.makedirs(cls.incoming)
        cls.payload = os.urandom(3 << 20)
        cls.write(os.path.join(cls.pub, "big.bin"), cls.payload)
        cls.write(os.path.join(cls.pub, "tree", "a.txt"), b"alpha\r\n")
        cls.write(os.path.join(cls.pub, "tree", "sub", "b.bin"), os.urandom(70000))
        cls.daemon.acct(["-as", "C:/ftp/incoming", "incoming", "rw-v-rw-v-rw-v-", "0", "0"])

    @classmethod
    def tearDownClass(cls):
        cls.daemon.__exit__(None, None, None)

    @staticmethod
    def write(path, data):
        with open(path, "wb") as f:
            f.write(data)

    def setUp(self):
        self.local = tempfile.mkdtemp(prefix="vuskd-client.")

    def tearDown(self):
        shutil.rmtree(self.local, ignore_errors=True)

    def url(self, path):
        return "ftp://demo:demo@127.0.0.1:%d/%s" % (self.daemon.port, path)

    def run_client(self, argv, **kwargs):
        done = subprocess.run(argv, cwd=self.local, stdin=subprocess.DEVNULL, capture_output=True,
                              timeout=TIMEOUT, **kwargs)
        self.assertEqual(done.returncode, 0, "%s\n%s\n%s\nlog:\n%s" % (
            argv, done.stdout.decode(errors="replace"), done.stderr.decode(errors="replace"), self.daemon.log()))
        return done

    def read(self, path):
        with open(path, "rb") as f:
            return f.read()

    # curl

    @unittest.skipUnless(shutil.which("curl"), "curl is not installed")
    def test_curl_downloads_uploads_and_resumes(self):
        target = os.path.join(self.local, "big.bin")
        self.run_client(["curl", "-sS", "-o", target, self.url("pub/big.bin")])
        self.assertEqual(self.read(target), self.payload)

        # Resume: a partial copy is completed from where it ends.
        self.write(target, self.payload[:1000000])
        self.run_client(["curl", "-sS", "-C", "-", "-o", target, self.url("pub/big.bin")])
        self.assertEqual(self.read(target), self.payload)

        source = os.path.join(self.local, "up.bin")
        self.write(source, self.payload[:123457])
        self.run_client(["curl", "-sS", "-T", source, self.url("incoming/curl-up.bin")])
        self.assertEqual(self.read(os.path.join(self.incoming, "curl-up.bin")), self.payload[:123457])
        self.assertIn('Received file "C:/ftp/incoming/curl-up.bin"', self.daemon.log())

    # Python's ftplib

    def test_ftplib_retrieves_stores_and_manages(self):
        with ftplib.FTP() as ftp:
            ftp.connect("127.0.0.1", self.daemon.port, timeout=30)
            ftp.login("demo", "demo")
            got = io.BytesIO()
            ftp.retrbinary("RETR pub/big.bin", got.write)
            self.assertEqual(got.getvalue(), self.payload)
            self.assertEqual(ftp.size("pub/big.bin"), len(self.payload))

            # The 257 text names the directory after other words, so ftplib finds no name in it.
            ftp.mkd("incoming/made")
            self.assertTrue(os.path.isdir(os.path.join(self.incoming, "made")))
            ftp.storbinary("STOR incoming/made/f.bin", io.BytesIO(b"x" * 5000))
            self.assertEqual(self.read(os.path.join(self.incoming, "made", "f.bin")), b"x" * 5000)
            with self.assertRaises(ftplib.error_perm):
                ftp.storbinary("STOR incoming/made/f.bin", io.BytesIO(b"replaced"))
            with self.assertRaises(ftplib.error_perm):
                ftp.rmd("incoming/made")
            ftp.delete("incoming/made/f.bin")
            ftp.rmd("incoming/made")
            self.assertFalse(os.path.exists(os.path.join(self.incoming, "made")))
            with self.assertRaises(ftplib.error_perm):
                ftp.delete("pub/big.bin")

    # lftp

    @unittest.skipUnless(shutil.which("lftp"), "lftp is not installed")
    def test_lftp_mirrors_down_and_up(self):
        down = os.path.join(self.local, "down")
        script = ("set net:max-retries 1; set net:timeout 20; set cmd:fail-exit yes; "
                  "mirror pub/tree %s; mirror -R %s incoming/tree-up" % (down, down))
        self.run_client(["lftp", "-u", "demo,demo", "-p", str(self.daemon.port), "-e", script + "; quit",
                         "127.0.0.1"])
        original = tree_files(os.path.join(self.pub, "tree"))
        self.assertEqual(tree_files(down), original)
        self.assertEqual(tree_files(os.path.join(self.incoming, "tree-up")), original)

    # wget

    @unittest.skipUnless(shutil.which("wget"), "wget is not installed")
    def test_wget_fetches_a_tree(self):
        self.run_client(["wget", "-q", "-r", "-nH", "--no-remove-listing", "-T", "20", "-t", "1",
                         self.url("pub/tree/")])
        got = tree_files(os.path.join(self.local, "pub", "tree"))
        got = {k: v for k, v in got.items() if not os.path.basename(k).startswith(".listing")}
        self.assertEqual(got, tree_files(os.path.join(self.pub, "tree")))

    # tnftp

    @unittest.skipUnless(shutil.which("tnftp"), "tnftp is not installed")
    def test_tnftp_gets_and_puts(self):
        self.run_client(["tnftp", "-V", "-q", "20", self.url("pub/tree/a.txt")])
        self.assertEqual(self.read(os.path.join(self.local, "a.txt")), b"alpha\r\n")
        source = os.path.join(self.local, "tn-up.bin")
        self.write(source, self.payload[:99999])
        # tnftp stores under the name as given: a name relative to its directory.
        self.run_client(["tnftp", "-V", "-q", "20", "-u", self.url("incoming/"), "tn-up.bin"])
        self.assertEqual(self.read(os.path.join(self.incoming, "tn-up.bin")), self.payload[:99999])


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[3:])
