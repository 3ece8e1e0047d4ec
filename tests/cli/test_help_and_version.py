"""--help and --version of every program: usage or version on standard
output, status 0, nothing started; and a wrong argument is an error on
standard error. Programs come from PROGRAMS (name=path,...)."""

import os
import subprocess
import sys
import unittest

VERSION = os.environ.get("ADQ32_VERSION", "")
PACKAGE = os.environ.get("PYTHON_PACKAGE", "")
ROOT = os.path.dirname(PACKAGE)


def commands():
    found = {}
    for entry in filter(None, os.environ.get("PROGRAMS", "").split(",")):
        name, _, path = entry.partition("=")
        found[name] = [path]
    found["python3 -m adq32"] = [sys.executable, "-m", "adq32"]
    found["read_channel.py"] = [sys.executable, os.path.join(PACKAGE, "examples", "read_channel.py")]
    return found


def run(argv, *args):
    # No terminal on standard input: a program that started its work would
    # fail or wait here instead of answering.
    env = dict(os.environ, PYTHONPATH=PACKAGE, ADQ32_COM1="/dev/adq32-no-such-port")
    return subprocess.run(argv + list(args), stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          timeout=20, env=env, cwd="/")


class HelpAndVersion(unittest.TestCase):
    def test_each_program(self):
        names = commands()
        for expected in ("z90term", "z90sim", "z90ports", "polled_readings", "scan_to_csv"):
            self.assertIn(expected, names, "not built")
        version_flag = {"z90sim": "--program-version"}
        for name, argv in names.items():
            short = os.path.basename(name.split()[-1]) if " " not in name else "adq32"
            with self.subTest(program=name, option="--help"):
                r = run(argv, "--help")
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertRegex(r.stdout, r"(?i)^usage: ")
                self.assertIn("--version" if name != "z90sim" else "--program-version", r.stdout)
                self.assertEqual(r.stderr, "")
                # It reads on an 80-column terminal; a line that is only a
                # path (a library folder) is as long as the path.
                for line in r.stdout.splitlines():
                    if not line.strip().rstrip(",").startswith("/"):
                        self.assertLessEqual(len(line), 80, line)
            with self.subTest(program=name, option="--version"):
                r = run(argv, version_flag.get(name, "--version"))
                self.assertEqual(r.returncode, 0, r.stderr)
                if name.endswith(".py"):
                    self.assertRegex(r.stdout, r"^read_channel\.py \d+\.\d+\.\d+\n$")
                else:
                    self.assertEqual(r.stdout, "%s %s\n" % (short, VERSION))
            with self.subTest(program=name, option="a wrong one"):
                r = run(argv, "--no-such-option")
                self.assertNotEqual(r.returncode, 0)
                self.assertNotEqual(r.stderr, "")

    def test_z90sim_keeps_version_for_the_firmware(self):
        z90sim = commands()["z90sim"]
        r = run(z90sim, "--version", "120", "--", "true")
        self.assertEqual(r.returncode, 0, r.stderr)
        r = run(z90sim, "--version")
        self.assertEqual(r.returncode, 2)
        self.assertIn("--program-version", r.stderr)


if __name__ == "__main__":
    unittest.main()
