"""Runs every vuskacct command shown in the README, in README order, in an empty directory,
as an operator would type it: each must be understood (no usage text, no "aborted", no
unknown parameters) and end with exit code 0, and the accounts it made must be listed.

Usage: readme_vuskacct.py README VUSKACCT
"""

import os
import re
import shlex
import subprocess
import sys
import tempfile
import unittest

README, VUSKACCT = sys.argv[1:3]


def ReadmeCommands():
    """Each vuskacct command of the README: indented example lines and `quoted` ones."""
    commands = []
    with open(README, encoding="utf-8") as f:
        for line in f:
            if re.match(r"\s{4,}vuskacct ", line):
                commands.append(line.strip())
            commands += re.findall(r"`(vuskacct [^`]+)`", line)
    return commands


class ReadmeVuskacct(unittest.TestCase):
    def test_every_example_works_as_written(self):
        commands = ReadmeCommands()
        self.assertGreater(len(commands), 10, "the README lost its vuskacct examples")
        env = dict(os.environ, VUSK_PBKDF2_ITERATIONS="1000")
        with tempfile.TemporaryDirectory() as work:

            def Run(words):
                done = subprocess.run([VUSKACCT] + words, cwd=work, env=env, stdin=subprocess.DEVNULL,
                                      capture_output=True, timeout=60)
                return done.returncode, done.stdout.decode(errors="replace")

            for command in commands:
                with self.subTest(command=command):
                    words = shlex.split(command, comments=True)
                    self.assertEqual(words[0], "vuskacct")
                    code, out = Run(words[1:])
                    self.assertEqual(code, 0, out)
                    for refusal in ("Usage:", "aborted", "not specified", "ERROR"):
                        self.assertNotIn(refusal, out)

            # What the examples made is there: the users, the group and the share.
            code, users = Run(["-lu"])
            for name in ("alice", "anonymous", "root", "  -> staff"):
                self.assertIn(name, users)
            code, shares = Run(["-ls"])
            self.assertIn("localpath: C:/srv/ftp/pub", shares)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[3:])
