"""A port named by its path: Device(port=...) and `read --port` point the
slot in use at the device, over what the environment says, against the
simulated unit on a link in a temporary folder."""

import os
import subprocess
import sys
import unittest
from unittest import mock

import adq32
from test_device import HAVE_SIM, SIM, ServedLink

HERE = os.path.dirname(os.path.abspath(__file__))
PACKAGE_DIR = os.path.join(os.path.dirname(os.path.dirname(HERE)), "python")
MISSING = "/dev/adq32-no-such-port"


@unittest.skipUnless(HAVE_SIM, "z90sim is not built")
class PortByPath(unittest.TestCase):
    def test_device_signs_on_to_the_port_given(self):
        with ServedLink() as link, mock.patch.dict(os.environ, {"ADQ32_COM3": MISSING}):
            with adq32.Device(com=3, port=link.path) as unit:
                self.assertEqual(unit.version, 90)
                self.assertAlmostEqual(unit.read(channel=0), 1000.0, delta=0.5)
            # The library and the port check see the slot's new device.
            self.assertEqual(os.environ["ADQ32_COM3"], link.path)

    def test_read_signs_on_to_the_port_given(self):
        with ServedLink() as link:
            env = dict(os.environ, PYTHONPATH=PACKAGE_DIR, PYTHONDONTWRITEBYTECODE="1", ADQ32_COM2=MISSING)
            r = subprocess.run([sys.executable, "-m", "adq32", "read", "--com", "2", "--port", link.path,
                                "-n", "2", "--rate", "100"], capture_output=True, text=True, timeout=60, env=env)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(len([line for line in r.stdout.splitlines() if line.endswith(" mV")]), 2, r.stdout)


class PortNamesRefused(unittest.TestCase):
    def test_a_name_that_is_no_device_is_refused_before_the_sign_on(self):
        for name in ("", "-x", "/dev/tty\nUSB0", "a" * 4096, 7):
            with self.subTest(name=name), mock.patch.dict(os.environ, {"ADQ32_COM1": MISSING}):
                with self.assertRaises(ValueError):
                    adq32.Device(port=name)
                self.assertEqual(os.environ["ADQ32_COM1"], MISSING, "the slot was changed")

    def test_read_refuses_it_with_status_2(self):
        env = dict(os.environ, PYTHONPATH=PACKAGE_DIR, PYTHONDONTWRITEBYTECODE="1")
        r = subprocess.run([sys.executable, "-m", "adq32", "read", "-n", "1", "--port=-x"], capture_output=True,
                           text=True, timeout=60, env=env)
        self.assertEqual(r.returncode, 2, r.stderr)
        self.assertIn("does not start with '-'", r.stderr)
        self.assertNotIn("Traceback", r.stderr)


if __name__ == "__main__":
    unittest.main()
