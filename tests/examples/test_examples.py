"""The example programs against the simulated unit.

Paths come from the environment: Z90SIM, POLLED_READINGS, SCAN_TO_CSV.
Readings are compared with the simulator's default inputs: channel 0 code 0
is 1000 mV, channel 1 code 0 2500 mV, codes K of channels 0-5 K x 250 mV.
"""

import csv
import io
import os
import signal
import subprocess
import tempfile
import time
import unittest

SIM = os.environ.get("Z90SIM", "")
POLLED = os.environ.get("POLLED_READINGS", "")
SCAN = os.environ.get("SCAN_TO_CSV", "")
HAVE_SIM = bool(SIM) and os.access(SIM, os.X_OK)


def run_on_sim(program, *args, sim_options=(), timeout=60):
    return subprocess.run([SIM, *sim_options, "--", program, *args], capture_output=True, text=True,
                          timeout=timeout)


def run_without_unit(program, *args, env_port=None):
    env = dict(os.environ)
    if env_port is not None:
        env["ADQ32_COM1"] = env_port
    return subprocess.run([program, *args], capture_output=True, text=True, timeout=30, env=env)


def reading_lines(stdout):
    """(channel/code, counts, millivolts) of each reading line."""
    rows = []
    for line in stdout.splitlines():
        parts = line.split()
        if len(parts) == 7 and parts[1] == "channel" and parts[6] == "mV":
            rows.append((parts[2], int(parts[3]), float(parts[5])))
    return rows


@unittest.skipUnless(HAVE_SIM, "z90sim is not built")
class PolledReadings(unittest.TestCase):
    def test_readings_of_chosen_inputs(self):
        cases = [
            # args, channel/code shown, millivolts
            ((), "0/0", 1000.0),
            (("-c", "1", "-s", "3", "-u"), "1/3", 750.0),
            (("-c", "7", "-g", "8"), "7/0", 0.0),
        ]
        for args, where, mv in cases:
            with self.subTest(args=args):
                r = run_on_sim(POLLED, "-n", "3", *args)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertIn("signed on: firmware version 90", r.stdout)
                rows = reading_lines(r.stdout)
                self.assertEqual(len(rows), 3, r.stdout)
                for shown, _, millivolts in rows:
                    self.assertEqual(shown, where)
                    self.assertAlmostEqual(millivolts, mv, delta=0.5)

    def test_a_conversion_failure_is_put_in_words(self):
        r = run_on_sim(POLLED, "-n", "2", sim_options=("--wrong-echo", "129:0x42"))
        self.assertEqual(r.returncode, 4, r.stderr)
        self.assertIn("reading 1: the unit answered 0x42 instead of 0x81", r.stderr)

    def test_no_unit_on_the_port(self):
        # A terminal with nothing behind it: the port opens, the unit never answers.
        master, slave = os.openpty()
        port = os.ttyname(slave)
        try:
            r = run_without_unit(POLLED, env_port=port)
        finally:
            os.close(slave)
            os.close(master)
        self.assertEqual(r.returncode, 3, r.stderr)
        self.assertIn("unable to sign on: COM1 (%s): no answer from the unit" % port, r.stderr)


class PortWords(unittest.TestCase):
    """The examples say why a port cannot be opened, before any sign-on."""

    def test_missing_and_wrong_devices(self):
        cases = [
            ("/dev/adq32-no-such-port", "no such device"),
            ("/dev/null", "not a terminal"),
        ]
        for program in (POLLED, SCAN):
            for device, words in cases:
                with self.subTest(program=os.path.basename(program), device=device):
                    r = run_without_unit(program, env_port=device)
                    self.assertEqual(r.returncode, 2, r.stderr)
                    self.assertIn("COM1 (%s): %s" % (device, words), r.stderr)


class ServedLink:
    """z90sim serving a unit on a link in a temporary folder, while in use."""

    def __enter__(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.path = os.path.join(self.tmp.name, "com")
        self.sim = subprocess.Popen([SIM, "--link", self.path], stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while not os.path.exists(self.path) and time.monotonic() < deadline:
            time.sleep(0.05)
        return self

    def __exit__(self, *exc):
        self.sim.send_signal(signal.SIGTERM)
        self.sim.wait(timeout=10)
        self.tmp.cleanup()


@unittest.skipUnless(HAVE_SIM, "z90sim is not built")
class DeviceOption(unittest.TestCase):
    """-d names the device of -p's slot for this run, over what the
    environment says."""

    def test_the_device_given_is_the_ports(self):
        runs = [
            (POLLED, ("-n", "2")),
            (SCAN, ("-n", "2", "-i", "0.5")),
        ]
        env = dict(os.environ, ADQ32_COM3="/dev/adq32-no-such-port")
        for program, args in runs:
            with self.subTest(program=os.path.basename(program)), ServedLink() as link:
                self.assertTrue(os.path.exists(link.path), "z90sim made no link")
                r = subprocess.run([program, "-p", "3", "-d", link.path, *args], capture_output=True,
                                   text=True, timeout=60, env=env)
                self.assertEqual(r.returncode, 0, r.stderr)
                if program == SCAN:
                    self.assertEqual(len(list(csv.reader(io.StringIO(r.stdout)))), 3, r.stdout)
                else:
                    self.assertEqual(len(reading_lines(r.stdout)), 2, r.stdout)

    def test_a_device_that_is_no_name_is_refused(self):
        for program in (POLLED, SCAN):
            for device in ("", "-p", "/dev/tty\nUSB0"):
                with self.subTest(program=os.path.basename(program), device=device):
                    r = run_without_unit(program, "-d", device)
                    self.assertEqual(r.returncode, 1, r.stderr)
                    self.assertIn("bad device", r.stderr)

    def test_help_says_what_it_sets(self):
        for program in (POLLED, SCAN):
            with self.subTest(program=os.path.basename(program)):
                r = subprocess.run([program, "--help"], capture_output=True, text=True, timeout=30)
                self.assertIn("-d DEVICE", r.stdout)
                self.assertRegex(" ".join(r.stdout.split()), r"sets ADQ32_COM<PORT> for this run")


@unittest.skipUnless(HAVE_SIM, "z90sim is not built")
class ScanToCsv(unittest.TestCase):
    def read_csv(self, text):
        rows = list(csv.reader(io.StringIO(text)))
        self.assertGreater(len(rows), 1, text)
        return rows[0], rows[1:]

    def test_normal_scans_in_channel_order(self):
        with tempfile.TemporaryDirectory() as tmp:
            out = os.path.join(tmp, "scan.csv")
            # The list is given out of order; readings come in channel order.
            r = run_on_sim(SCAN, "-n", "3", "-i", "0.5", "-l", "1:1-3,0", "-o", out)
            self.assertEqual(r.returncode, 0, r.stderr)
            with open(out) as f:
                header, rows = self.read_csv(f.read())
        self.assertEqual(header, ["scan", "seconds", "0/0 mV", "1/1 mV", "1/2 mV", "1/3 mV"])
        self.assertEqual([row[0] for row in rows], ["1", "2", "3"])
        for row in rows:
            for value, expected in zip(row[2:], (1000.0, 250.0, 500.0, 750.0)):
                self.assertAlmostEqual(float(value), expected, delta=0.5)
        seconds = [float(row[1]) for row in rows]
        for earlier, later in zip(seconds, seconds[1:]):
            self.assertAlmostEqual(later - earlier, 0.5, delta=0.15)

    def test_self_calibration_scans_carry_both_calibration_readings(self):
        r = run_on_sim(SCAN, "-n", "2", "-t", "-i", "1", "-l", "2:4-4")
        self.assertEqual(r.returncode, 0, r.stderr)
        header, rows = self.read_csv(r.stdout)
        self.assertEqual(header, ["scan", "seconds", "offset_cal_counts", "full_scale_cal_counts", "2/4 mV"])
        self.assertEqual(len(rows), 2)
        for row in rows:
            self.assertAlmostEqual(float(row[4]), 1000.0, delta=0.5)

    def test_settings_the_unit_cannot_keep(self):
        cases = [
            # args, exit status, words on standard error
            (("-i", "0.001"), 5, "out of limits"),
            (("-l", "6"), 1, "bad scan list"),
            (("-l", "0:3-1"), 1, "bad scan list"),
            (("-l", "0,0"), 1, "bad scan list"),
        ]
        for args, status, words in cases:
            with self.subTest(args=args):
                r = run_on_sim(SCAN, "-n", "1", *args)
                self.assertEqual(r.returncode, status, r.stderr)
                self.assertIn(words, r.stderr)

    def test_interrupt_stops_the_unit_and_keeps_the_rows(self):
        with tempfile.TemporaryDirectory() as tmp:
            link = os.path.join(tmp, "com1")
            sim = subprocess.Popen([SIM, "--link", link], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            try:
                deadline = time.monotonic() + 10
                while not os.path.exists(link) and time.monotonic() < deadline:
                    time.sleep(0.05)
                self.assertTrue(os.path.exists(link), "z90sim made no link")
                env = dict(os.environ, ADQ32_COM1=link)
                out = os.path.join(tmp, "scan.csv")
                scan = subprocess.Popen([SCAN, "-n", "0", "-i", "0.2", "-o", out], env=env,
                                        stderr=subprocess.PIPE, text=True)
                # Wait for a few rows, then interrupt as Ctrl-C would.
                deadline = time.monotonic() + 20
                while time.monotonic() < deadline:
                    with open(out) if os.path.exists(out) else io.StringIO() as f:
                        if len(f.read().splitlines()) >= 4:
                            break
                    time.sleep(0.1)
                scan.send_signal(signal.SIGINT)
                _, err = scan.communicate(timeout=30)
                self.assertEqual(scan.returncode, 0, err)
                self.assertNotIn("did not confirm the stop", err)
                with open(out) as f:
                    header, rows = self.read_csv(f.read())
                self.assertGreaterEqual(len(rows), 3)
                self.assertEqual(len(rows[-1]), len(header), "the last row is whole")
            finally:
                sim.send_signal(signal.SIGTERM)
                sim.communicate(timeout=10)


if __name__ == "__main__":
    unittest.main()
