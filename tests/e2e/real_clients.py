"""Everyday FTP clients against vuskd with the extensions on, checked by what their users see:
rclone syncs a tree twice and notices a same-size change by its date (MDTM, MLSD, MFMT) and
renames with moveto; ncftpput -R uploads a tree twice over itself and ncftpget keeps a file's
date; Node's basic-ftp uploads a directory twice and lists dates; tnftp keeps a download's
date; inetutils ftp puts and gets a binary file byte for byte in its default mode, which it
picks from SYST. With the extensions off, rclone still makes a first upload, without dates.

Usage: real_clients.py VUSKD VUSKACCT
(each client's cases are skipped when it is not installed; basic-ftp comes from
tests/e2e/node_modules, which scripts/install-deps.sh fills)
"""

import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
import unittest

from vuskd_run import Daemon

PROGRAMS = sys.argv[1:3]
STAMP = 1700000000  # 2023-11-14 22:13:20 UTC
LATER = STAMP + 86400 + 3661
TIMEOUT = 90
HERE = os.path.dirname(os.path.abspath(__file__))
NODE_MODULES = os.path.join(HERE, "node_modules")
INETUTILS_FTP = shutil.which("inetutils-ftp") or (
    shutil.which("ftp") if os.path.realpath(shutil.which("ftp") or "").endswith("inetutils-ftp") else None)


def write(path, data, stamp=STAMP):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    os.utime(path, (stamp, stamp))


def read(path):
    with open(path, "rb") as f:
        return f.read()


def make_tree(root):
    """A small tree of files with fixed dates; returns {relative path: content}."""
    files = {"a.txt": b"alpha\r\n", "d/b.txt": b"bravo, in a directory\n",
             "d/e/c.bin": bytes(range(256)) * 8}
    for name, data in files.items():
        write(os.path.join(root, name), data)
    return files


def run(args, home, env=None, stdin_text=None):
    """Runs a client with a home of the test's own and a time limit; returns its output."""
    full_env = dict(os.environ, HOME=home, **(env or {}))
    result = subprocess.run(args, env=full_env, cwd=home, timeout=TIMEOUT, text=True,
                            input=stdin_text, stdin=None if stdin_text is not None else subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if result.returncode != 0:
        raise AssertionError("%s exited %d:\n%s" % (args[0], result.returncode, result.stdout))
    return result.stdout


class RealClient(unittest.TestCase):
    """A daemon with the share C:/ftp/up where everybody may read, write and delete."""
    settings = "extensions: 1\r\n"

    @classmethod
    def setUpClass(cls):
        cls.daemon = Daemon(*PROGRAMS, settings=cls.settings).__enter__()
        cls.daemon.acct(["-as", "C:/ftp/up", "up", "rwxv-rwxv-rwxv-", "0", "0"])
        cls.pub = os.path.join(cls.daemon.dir, "root", "ftp", "pub")
        cls.up = os.path.join(cls.daemon.dir, "root", "ftp", "up")
        os.makedirs(cls.up)
        write(os.path.join(cls.pub, "dated.txt"), b"x" * 1234)

    @classmethod
    def tearDownClass(cls):
        cls.daemon.__exit__(None, None, None)

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="vuskd-client.")
        self.addCleanup(shutil.rmtree, self.work, ignore_errors=True)

    def assertTreeOnServer(self, files, remote):
        for name, data in files.items():
            self.assertEqual(read(os.path.join(self.up, remote, name)), data, name)

    def rclone(self, *args):
        password = run(["rclone", "obscure", "demo"], self.work).strip()
        env = {"RCLONE_CONFIG": os.path.join(self.work, "rclone.conf"),
               "RCLONE_CONFIG_X_TYPE": "ftp", "RCLONE_CONFIG_X_HOST": "127.0.0.1",
               "RCLONE_CONFIG_X_PORT": str(self.daemon.port), "RCLONE_CONFIG_X_USER": "demo",
               "RCLONE_CONFIG_X_PASS": password}
        return run(["rclone", "-vv", "--contimeout", "10s", "--timeout", "30s", "--retries", "1",
                    "--low-level-retries", "1", "--transfers", "2", "--checkers", "2"] + list(args),
                   self.work, env)


class ExtensionsOn(RealClient):
    @unittest.skipIf(shutil.which("rclone") is None, "rclone is not installed")
    def test_rclone_sync_sees_a_same_size_change_by_its_date(self):
        source = os.path.join(self.work, "tree")
        files = make_tree(source)
        first = self.rclone("sync", source, "X:/ftp/up/rclone")
        self.assertTreeOnServer(files, "rclone")
        for name in files:
            self.assertEqual(os.stat(os.path.join(self.up, "rclone", name)).st_mtime, STAMP, name)
        files["d/b.txt"] = b"BRAVO, IN A DIRECTORY\n"
        write(os.path.join(source, "d/b.txt"), files["d/b.txt"], LATER)
        second = self.rclone("sync", source, "X:/ftp/up/rclone")
        self.assertTreeOnServer(files, "rclone")
        self.assertEqual(os.stat(os.path.join(self.up, "rclone", "d/b.txt")).st_mtime, LATER)
        for output in (first, second):
            self.assertNotIn("SetModTime is not supported", output)
        # Only the changed file went again.
        self.assertIn("b.txt: Copied (replaced existing)", second)
        self.assertNotIn("a.txt: Copied", second)

    @unittest.skipIf(shutil.which("rclone") is None, "rclone is not installed")
    def test_rclone_moveto_renames_on_the_server(self):
        write(os.path.join(self.up, "before.txt"), b"moved by name")
        self.rclone("moveto", "X:/ftp/up/before.txt", "X:/ftp/up/after.txt")
        self.assertFalse(os.path.exists(os.path.join(self.up, "before.txt")))
        self.assertEqual(read(os.path.join(self.up, "after.txt")), b"moved by name")
        self.assertEqual(os.stat(os.path.join(self.up, "after.txt")).st_mtime, STAMP)
        self.assertIn('Renamed "C:/ftp/up/before.txt" to "C:/ftp/up/after.txt"', self.daemon.log())

    @unittest.skipIf(shutil.which("ncftpput") is None, "ncftp is not installed")
    def test_ncftpput_tree_twice(self):
        source = os.path.join(self.work, "nctree")
        files = make_tree(source)
        os.makedirs(os.path.join(self.up, "ncftp"))
        command = ["ncftpput", "-t", "30", "-u", "demo", "-p", "demo", "-P", str(self.daemon.port),
                   "-R", "127.0.0.1", "/ftp/up/ncftp", source]
        run(command, self.work)
        self.assertTreeOnServer(files, "ncftp/nctree")
        files["d/e/c.bin"] = b"now shorter"
        write(os.path.join(source, "d/e/c.bin"), files["d/e/c.bin"], LATER)
        run(command, self.work)
        self.assertTreeOnServer(files, "ncftp/nctree")

    @unittest.skipIf(shutil.which("ncftpget") is None, "ncftp is not installed")
    def test_ncftpget_keeps_the_date(self):
        run(["ncftpget", "-t", "30", "-u", "demo", "-p", "demo", "-P", str(self.daemon.port),
             "127.0.0.1", self.work, "/ftp/pub/dated.txt"], self.work)
        got = os.path.join(self.work, "dated.txt")
        self.assertEqual(read(got), b"x" * 1234)
        self.assertEqual(os.stat(got).st_mtime, STAMP)

    @unittest.skipIf(shutil.which("node") is None or not os.path.isdir(os.path.join(NODE_MODULES, "basic-ftp")),
                     "node or the npm package basic-ftp is not installed")
    def test_basic_ftp_upload_dir_twice_and_list_dates(self):
        source = os.path.join(self.work, "nodetree")
        files = make_tree(source)
        script = """
const ftp = require("basic-ftp");
(async () => {
    const client = new ftp.Client(30000);
    await client.access({host: "127.0.0.1", port: %d, user: "demo", password: "demo"});
    await client.ensureDir("up/node");  // from the login directory /ftp/
    await client.uploadFromDir(%s);
    await client.cd("/ftp/up/node");
    const entries = await client.list();
    console.log(JSON.stringify(entries.map(e => ({name: e.name, size: e.size, isDirectory: e.isDirectory,
                                                   modifiedAt: e.modifiedAt ? e.modifiedAt.getTime() : null}))));
    client.close();
})().catch(e => { console.error(String(e)); process.exit(1); });
""" % (self.daemon.port, json.dumps(source))
        node = ["node", "-e", script]
        env = {"NODE_PATH": NODE_MODULES}
        run(node, self.work, env)
        self.assertTreeOnServer(files, "node")
        files["a.txt"] = b"ALPHA\r\n"
        write(os.path.join(source, "a.txt"), files["a.txt"], LATER)
        listing = {e["name"]: e for e in json.loads(run(node, self.work, env).strip().splitlines()[-1])}
        self.assertTreeOnServer(files, "node")
        self.assertEqual(set(listing), {"a.txt", "d"})
        self.assertEqual(listing["a.txt"]["size"], len(files["a.txt"]))
        self.assertFalse(listing["a.txt"]["isDirectory"])
        self.assertTrue(listing["d"]["isDirectory"])
        for name, entry in listing.items():
            self.assertIsNotNone(entry["modifiedAt"], name)
        mtime = os.stat(os.path.join(self.up, "node", "a.txt")).st_mtime
        self.assertEqual(listing["a.txt"]["modifiedAt"], int(mtime) * 1000)

    @unittest.skipIf(shutil.which("tnftp") is None, "tnftp is not installed")
    def test_tnftp_download_keeps_the_date(self):
        commands = "user demo demo\nget /ftp/pub/dated.txt got.txt\nquit\n"
        output = run(["tnftp", "-n", "127.0.0.1", str(self.daemon.port)], self.work, stdin_text=commands)
        got = os.path.join(self.work, "got.txt")
        self.assertEqual(read(got), b"x" * 1234, output)
        self.assertEqual(os.stat(got).st_mtime, STAMP, output)

    @unittest.skipIf(INETUTILS_FTP is None, "inetutils ftp is not installed")
    def test_inetutils_ftp_default_put_and_get_are_byte_exact(self):
        data = random.Random(7).randbytes(2 * 1024 * 1024)
        data += b"\r\n\n\r\x1a\x00"  # line ends and DOS end-of-file, what text mode would change
        write(os.path.join(self.work, "big.bin"), data)
        commands = "user demo demo\nput big.bin /ftp/up/big.bin\nget /ftp/up/big.bin back.bin\nquit\n"
        output = run([INETUTILS_FTP, "-v", "-n", "127.0.0.1", str(self.daemon.port)], self.work, stdin_text=commands)
        self.assertIn("Using binary mode", output)
        self.assertEqual(read(os.path.join(self.up, "big.bin")), data)
        self.assertEqual(read(os.path.join(self.work, "back.bin")), data)


class ExtensionsOff(RealClient):
    settings = ""

    @unittest.skipIf(shutil.which("rclone") is None, "rclone is not installed")
    def test_rclone_sync_makes_a_first_upload(self):
        source = os.path.join(self.work, "tree")
        files = make_tree(source)
        output = self.rclone("sync", source, "X:/ftp/up/rclone")
        self.assertTreeOnServer(files, "rclone")
        # Without MFMT the files keep their upload time, and rclone says so for each.
        self.assertIn("SetModTime is not supported", output)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
