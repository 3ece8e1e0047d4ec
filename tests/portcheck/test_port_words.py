"""The Python package gives the same words as the C helpers (port_words, from
PORT_WORDS), for every reason a port can have, on the same port at the same
moment, and follows the same rule for the device a slot stands for."""

import grp
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from unittest import mock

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


def c_output(*args, env=None):
    return subprocess.run([PORT_WORDS, *args], capture_output=True, text=True, check=True, timeout=30,
                          env=env).stdout


@unittest.skipUnless(PORT_WORDS and os.access(PORT_WORDS, os.X_OK), "port_words is not built")
class SameDeviceRuleAsTheCHelpers(unittest.TestCase):
    def test_the_device_each_slot_stands_for(self):
        cases = [
            # COM number, its variable's value (None: unset)
            (1, None), (3, None), (16, None), (3, ""), (3, "/dev/ttyUSB7"), (12, "rfc2217://192.0.2.7:2217"),
        ]
        for number, value in cases:
            with self.subTest(number=number, value=value):
                env = {k: v for k, v in os.environ.items() if not k.startswith("ADQ32_COM")}
                if value is not None:
                    env["ADQ32_COM%d" % number] = value
                with mock.patch.dict(os.environ, env, clear=True):
                    self.assertEqual(port.device_path_for(number), c_output("--device-path", str(number), env=env))

    def test_naming_a_device_is_checked_alike(self):
        cases = [
            # COM number, device, taken
            (2, "/dev/ttyUSB0", True), (16, "rfc2217://[::1]:2217", True), (2, "", False), (2, "-d", False),
            (2, "/dev/tty\tUSB0", False), (2, "a" * (port.DEVICE_PATH_MAX - 1), True),
            (2, "a" * port.DEVICE_PATH_MAX, False), (0, "/dev/ttyUSB0", False), (17, "/dev/ttyUSB0", False),
        ]
        for number, device, taken in cases:
            with self.subTest(number=number, device=device[:20]):
                c_taken, _, c_words = c_output("--name", str(number), device).partition("\n")
                with mock.patch.dict(os.environ):
                    try:
                        port.name_device(number, device)
                        python = ("1", port.device_path_for(number))
                    except ValueError as e:
                        python = ("0", str(e))
                self.assertEqual(python, (c_taken, c_words))
                self.assertEqual(c_taken, "1" if taken else "0", c_words)


class ComPortServer:
    """A TCP server on the loopback that answers an offer of COM-PORT with
    `answer` and keeps each connection until it is closed."""

    def __init__(self, answer):
        self.answer = answer
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(8)
        self.listener.settimeout(0.2)
        self.port = self.listener.getsockname()[1]
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while not self.stop.is_set():
            try:
                conn, _ = self.listener.accept()
            except OSError:
                continue
            with conn:
                conn.settimeout(3)
                try:
                    conn.recv(64)
                    if self.answer is None:
                        continue  # hangs up at once
                    conn.sendall(self.answer)
                    conn.recv(64)
                except OSError:
                    pass

    def close(self):
        self.stop.set()
        self.thread.join(5)
        self.listener.close()


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@unittest.skipUnless(PORT_WORDS and os.access(PORT_WORDS, os.X_OK), "port_words is not built")
class SameNetworkWordsAsTheCHelpers(unittest.TestCase):
    def test_each_network_problem_gives_the_same_words(self):
        telnet = ComPortServer(bytes([255, 253, 44]))  # IAC DO COM-PORT
        self.addCleanup(telnet.close)
        bare = ComPortServer(None)
        self.addCleanup(bare.close)
        # A listener whose queue is full: a connection gets no answer.
        deaf = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.addCleanup(deaf.close)
        deaf.bind(("127.0.0.1", 0))
        deaf.listen(0)
        fillers = []
        for _ in range(2):
            f = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            f.setblocking(False)
            f.connect_ex(deaf.getsockname())
            fillers.append(f)
            self.addCleanup(f.close)
        time.sleep(0.05)
        cases = [
            ("rfc2217://127.0.0.1", port.PORT_BAD_ADDRESS),
            ("rfc2217://127.0.0.1:70000", port.PORT_BAD_ADDRESS),
            ("rfc2217://no-such-host.invalid:2217", port.PORT_HOST_UNKNOWN),
            ("rfc2217://127.0.0.1:%d" % free_port(), port.PORT_CONNECTION_REFUSED),
            ("rfc2217://127.0.0.1:%d" % deaf.getsockname()[1], port.PORT_NETWORK_TIMEOUT),
            ("rfc2217://127.0.0.1:%d" % bare.port, port.PORT_NOT_RFC2217),
            ("rfc2217://127.0.0.1:%d" % telnet.port, port.PORT_OK),
        ]
        for device, problem in cases:
            with self.subTest(device=device), mock.patch.dict(os.environ, {"ADQ32_COM1": device}):
                python = port.find_port_problem(1)
                self.assertEqual(python, c_words(1))
                self.assertEqual(python[0], problem, python[1])


if __name__ == "__main__":
    unittest.main()
