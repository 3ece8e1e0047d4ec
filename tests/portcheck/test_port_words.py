"""The Python package gives the same words as the C helpers (port_words, from
PORT_WORDS), for every reason a port can have, on the same port at the same
moment."""

import grp
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

import adq32.port as port

PORT_WORDS = os.environ.get("PORT_WORDS", "")
NOBODY = 65534


def c_words(number, after_sign_on=False, **run):
    args = [PORT_WORDS] + (["--after-sign-on"] if after_sign_on else []) + [str(number)]
    out = subprocess.run(args, capture_output=True, text=True, check=True, timeout=30, **run).stdout
    problem, _, words = out.partition("\n")
    return int(problem), words


class Pty:
    """A pseudo-terminal whose slave stands in for a serial port. The slave is
    not kept open here, so that a holder found in /proc is the one a case
    started, for both sides alike."""

    def __init__(self):
        self.master, slave = os.openpty()
        self.path = os.ttyname(slave)
        os.close(slave)

    def close(self):
        os.close(self.master)


def hold_with_flock(path):
    """A child that opens path and holds an exclusive flock on it until killed."""
    code = ("import fcntl, os, sys, time\n"
            "fd = os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY)\n"
            "fcntl.flock(fd, fcntl.LOCK_EX)\n"
            "print('held', flush=True)\n"
            "time.sleep(600)\n")
    child = subprocess.Popen([sys.executable, "-c", code, path], stdout=subprocess.PIPE, text=True)
    if child.stdout.readline().strip() != "held":
        raise RuntimeError("the holder did not take the lock")
    return child


@unittest.skipUnless(PORT_WORDS and os.access(PORT_WORDS, os.X_OK), "port_words is not built")
class SameWordsAsTheCHelpers(unittest.TestCase):
    def setUp(self):
        self.saved = os.environ.get("ADQ32_COM1")
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)
        self.pty = Pty()
        self.addCleanup(self.pty.close)

    def tearDown(self):
        if self.saved is None:
            os.environ.pop("ADQ32_COM1", None)
        else:
            os.environ["ADQ32_COM1"] = self.saved

    def assert_same(self, number, expected_problem):
        for after in (False, True):
            with self.subTest(after_sign_on=after):
                python = (port.explain_sign_on_failure if after else port.find_port_problem)(number)
                self.assertEqual(python, c_words(number, after))
                problem = python[0]
                if not after or expected_problem != port.PORT_OK:
                    self.assertEqual(problem, expected_problem, python[1])
                else:
                    self.assertEqual(problem, port.PORT_NO_ANSWER, python[1])
        return python[1]

    def test_each_reason_gives_the_same_words(self):
        regular = os.path.join(self.tmp.name, "regular")
        open(regular, "w").close()
        dangling = os.path.join(self.tmp.name, "z90")
        os.symlink(os.path.join(self.tmp.name, "gone"), dangling)  # a simulator's link after it died
        cases = [
            # COM number, ADQ32_COM1 (None: unset), expected problem
            (1, "/dev/adq32-no-such-port", port.PORT_NO_SUCH_DEVICE),
            (1, dangling, port.PORT_NO_SUCH_DEVICE),
            (1, "/dev/null", port.PORT_NOT_A_TERMINAL),
            (1, regular, port.PORT_NOT_A_TERMINAL),
            (1, self.tmp.name, port.PORT_CANNOT_OPEN),
            (1, self.pty.path, port.PORT_OK),
            (0, None, port.PORT_NO_SUCH_PORT),
            (17, None, port.PORT_NO_SUCH_PORT),
        ]
        for number, device, problem in cases:
            with self.subTest(number=number, device=device):
                if device is None:
                    os.environ.pop("ADQ32_COM1", None)
                else:
                    os.environ["ADQ32_COM1"] = device
                self.assert_same(number, problem)

    def test_a_port_another_program_holds_names_its_pid(self):
        os.environ["ADQ32_COM1"] = self.pty.path
        holder = hold_with_flock(self.pty.path)
        try:
            words = self.assert_same(1, port.PORT_IN_USE)
        finally:
            holder.kill()
            holder.wait()
        self.assertIn("in use by another program (pid %d, " % holder.pid, words)

    def test_a_live_lock_file_names_its_pid(self):
        lock = os.path.join("/run/lock", "LCK.." + os.path.basename(self.pty.path))
        if not os.access("/run/lock", os.W_OK) or os.path.exists(lock):
            self.skipTest("cannot make a lock file in /run/lock")
        os.environ["ADQ32_COM1"] = self.pty.path
        owner = subprocess.Popen(["sleep", "600"])
        try:
            with open(lock, "w") as f:
                f.write("%10d\n" % owner.pid)
            words = self.assert_same(1, port.PORT_IN_USE)
        finally:
            os.unlink(lock)
            owner.kill()
            owner.wait()
        self.assertIn("(pid %d holds its lock file)" % owner.pid, words)

    def test_permission_denied_names_the_group_to_join(self):
        if os.geteuid() != 0:
            # Not root: this user is shut out of the port by its mode alone.
            os.chmod(self.pty.path, 0)
            os.environ["ADQ32_COM1"] = self.pty.path
            words = self.assert_same(1, port.PORT_PERMISSION_DENIED)
            self.assertIn('sudo usermod -aG ', words)
            return
        try:
            dialout = grp.getgrnam("dialout").gr_gid
        except KeyError:
            self.skipTest("no dialout group")
        python = "/usr/bin/python3" if os.access("/usr/bin/python3", os.X_OK) else shutil.which("python3")
        os.chown(self.pty.path, 0, dialout)
        os.chmod(self.pty.path, 0o660)
        env = dict(os.environ, ADQ32_COM1=self.pty.path,
                   PYTHONPATH=os.path.dirname(os.path.dirname(os.path.abspath(port.__file__))))
        as_nobody = dict(user=NOBODY, group=NOBODY, extra_groups=[], env=env, cwd="/")
        code = "import adq32.port as p, sys; sys.stdout.write('%d\\n%s' % p.find_port_problem(1))"
        out = subprocess.run([python, "-c", code], capture_output=True, text=True, timeout=30,
                             **as_nobody)
        self.assertEqual(out.returncode, 0, out.stderr)
        problem, _, words = out.stdout.partition("\n")
        self.assertEqual((int(problem), words), c_words(1, **as_nobody))
        self.assertEqual(int(problem), port.PORT_PERMISSION_DENIED)
        self.assertIn('sudo usermod -aG dialout "$USER"', words)


if __name__ == "__main__":
    unittest.main()
