"""adq32.Device, adq32.read_data_file and python3 -m adq32, against z90sim.

Inputs of the simulated unit: channel 0 code 0 reads 1000 mV, channel 1
code 0 2500 mV, codes K = 1..15 of channels 0-5 K x 250 mV, channel 6 the
full-scale and channel 7 the zero reference.
"""

import os
import shutil
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from unittest import mock

import adq32
from test_device import HAVE_SIM, SIM, OnSimulator

HERE = os.path.dirname(os.path.abspath(__file__))
PACKAGE_DIR = os.path.join(os.path.dirname(os.path.dirname(HERE)), "python")
Z90TERM = os.environ.get("Z90TERM", "")
# Debian's interpreter, which sees Debian's python3-matplotlib.
DEBIAN_PYTHON = os.environ.get("DEBIAN_PYTHON", "/usr/bin/python3")


def pointing_com1_at(device):
    return mock.patch.dict(os.environ, {"ADQ32_COM1": device})


def run_module(*args, python=sys.executable, timeout=60, **kwargs):
    env = dict(os.environ, PYTHONPATH=PACKAGE_DIR, PYTHONDONTWRITEBYTECODE="1")
    env.update(kwargs.pop("env", {}))
    return subprocess.run([python, "-m", "adq32", *args], capture_output=True, text=True, timeout=timeout,
                          env=env, **kwargs)


class DeviceWithoutUnit(unittest.TestCase):
    def test_settings_are_keywords_checked_by_name_and_value(self):
        with pointing_com1_at("/dev/adq32-no-such-port"):
            cases = [
                ((1,), {}, TypeError),                     # positional
                ((), {"colour": "red"}, TypeError),        # unknown keyword
                ((), {"SampleRate": 10.0}, TypeError),     # block field names are not the keywords
                ((), {"baud": 9601}, ValueError),
                ((), {"gain": 3}, ValueError),
                ((), {"word_length": 12}, ValueError),
                ((), {"filter": 3}, ValueError),
                ((), {"com": 17}, ValueError),
            ]
            for args, kwargs, error in cases:
                with self.subTest(args=args, kwargs=kwargs):
                    with self.assertRaises(error):
                        adq32.Device(*args, **kwargs)

    def test_impossible_settings_are_refused_before_the_sign_on(self):
        # COM1 has no device behind it: a setting let through gets as far as
        # the sign-on, which fails with SignOnError.
        rate = "sample_rate must be above 9.5367431640625 and at most 19531.25 conversions per second"
        cases = [
            ({"sample_rate": 1e30}, rate),
            ({"sample_rate": float("nan")}, rate),
            ({"sample_rate": float("inf")}, rate),
            ({"sample_rate": 19531.25 / 2048}, rate),   # the divider would be 2048
            ({"sample_rate": 19531.26}, rate),
            ({"sample_rate": 0}, rate),
            ({"sample_rate": "fast"}, rate),
            ({"channel": 99}, "channel must be a whole number from 0 to 7"),
            ({"channel": -1}, "channel must be a whole number from 0 to 7"),
            ({"channel": 1.5}, "channel must be a whole number from 0 to 7"),
            ({"sub_channel": 16}, "sub_channel must be a whole number from 0 to 15"),
            ({"remote_averaging": 0}, "remote_averaging must be a power of two from 1 to 32768"),
            ({"remote_averaging": 3}, "remote_averaging must be a power of two from 1 to 32768"),
            ({"gain": 3}, "gain must be a power of two from 1 to 128"),
            ({"gain": 256}, "gain must be a power of two from 1 to 128"),
            ({"filter": 3}, "filter must be a whole number from 0 to 2"),
            ({"in_queue_size": 10}, "in_queue_size must be a whole number from 11 to 4294967295"),
            ({"out_queue_size": 2 ** 32}, "out_queue_size must be a whole number from 1 to 4294967295"),
            ({"counter_preset": 2 ** 31}, "counter_preset must be a whole number from -2147483648"),
            # The edges that the unit takes go on to the sign-on.
            ({"sample_rate": 19531.25}, None),
            ({"sample_rate": 9.54}, None),
            ({"channel": 7, "sub_channel": 15, "remote_averaging": 32768, "gain": 128, "filter": 0}, None),
        ]
        with pointing_com1_at("/dev/adq32-no-such-port"):
            for settings, words in cases:
                with self.subTest(settings=settings):
                    if words is None:
                        with self.assertRaises(adq32.SignOnError):
                            adq32.Device(**settings)
                        continue
                    with self.assertRaises(ValueError) as caught:
                        adq32.Device(**settings)
                    self.assertIn(words, str(caught.exception))
                    self.assertIn(repr(next(iter(settings.values()))), str(caught.exception))

    def test_a_failed_sign_on_says_why(self):
        cases = [
            ("/dev/adq32-no-such-port", adq32.port.PORT_NO_SUCH_DEVICE, "no such device"),
            ("/dev/null", adq32.port.PORT_NOT_A_TERMINAL, "not a terminal"),
        ]
        for device, problem, words in cases:
            with self.subTest(device=device), pointing_com1_at(device):
                with self.assertRaises(adq32.SignOnError) as caught:
                    adq32.Device(com=1)
                e = caught.exception
                self.assertEqual((e.com, e.problem), (1, problem))
                self.assertIn("COM1 (%s): %s" % (device, words), str(e))
                self.assertEqual(e.reason, adq32.port.explain_sign_on_failure(1)[1])
        # Nothing was left open: a new Device may be tried at once.
        with pointing_com1_at("/dev/null"), self.assertRaises(adq32.SignOnError):
            adq32.Device()

    def test_no_answer_on_a_free_terminal(self):
        master, slave = os.openpty()
        path = os.ttyname(slave)
        try:
            with pointing_com1_at(path), self.assertRaises(adq32.SignOnError) as caught:
                adq32.Device()
        finally:
            os.close(slave)
            os.close(master)
        self.assertEqual(caught.exception.problem, adq32.port.PORT_NO_ANSWER)
        self.assertIn("COM1 (%s): no answer from the unit." % path, str(caught.exception))


class Names(unittest.TestCase):
    def test_reading_names_of_each_scan_type(self):
        cases = [
            # scan type, points, names in the order the unit sends them
            ("normal", {0: 0, 1: (1, 3)}, ["0.0", "1.1", "1.2", "1.3"]),
            ("normal", {5: (14, 15), 2: 0}, ["2.0", "5.14", "5.15"]),
            ("selfcal", {1: (1, 2)}, ["offset", "fullscale", "1.1", "1.2"]),
        ]
        for scan_type, points, names in cases:
            with self.subTest(scan_type=scan_type, points=points):
                block = adq32.DeviceBlock.defaults(ScanType=adq32.device.SCAN_TYPES[scan_type])
                block.set_scan_list(points)
                self.assertEqual(adq32.scanblock.reading_names(block), names)
        single = adq32.DeviceBlock.defaults(ScanType=adq32.SCAN_SINGLE, Channel=4, SubChannel=9)
        single.set_scan_list({0: 0, 1: 0})  # a single-channel scan reads its one input, not the list
        self.assertEqual(adq32.scanblock.reading_names(single), ["4.9"])


class WindowsLoader(unittest.TestCase):
    """The loader and the places of adq32.dll, for the interpreter's platform and word size."""

    def test_the_loader_for_each_platform_and_word_size(self):
        cases = [("nt", 4, "WinDLL"), ("nt", 8, "CDLL"), ("posix", 8, "CDLL"), ("posix", 4, "CDLL")]
        for os_name, size, loader in cases:
            with self.subTest(os_name=os_name, pointer_size=size):
                self.assertEqual(adq32.library.loader_name(os_name, size), loader)

    def test_the_search_order(self):
        here = "C:\\adq32-1.0.0-windows\\python\\adq32"
        cases = [
            (4, {}, ["C:\\adq32-1.0.0-windows\\python\\adq32\\adq32.dll",
                     "C:\\adq32-1.0.0-windows\\python\\adq32.dll",
                     "C:\\adq32-1.0.0-windows\\win32\\adq32.dll", "adq32.dll"]),
            (8, {}, ["C:\\adq32-1.0.0-windows\\python\\adq32\\adq32.dll",
                     "C:\\adq32-1.0.0-windows\\python\\adq32.dll",
                     "C:\\adq32-1.0.0-windows\\win64\\adq32.dll", "adq32.dll"]),
            (8, {"ADQ32_LIBRARY": "D:\\lib\\adq32.dll"}, ["D:\\lib\\adq32.dll"]),
        ]
        for size, environ, order in cases:
            with self.subTest(pointer_size=size, environ=environ):
                self.assertEqual(adq32.library.windows_candidates(here, size, environ), order)
        # The platform picks the list: no .so is looked for on Windows, no .dll elsewhere.
        on_windows = adq32.library._candidates("nt", 8, {})
        self.assertTrue(all(c.endswith("adq32.dll") for c in on_windows), on_windows)
        self.assertTrue(all("adq32.dll" not in c for c in adq32.library._candidates("posix", 8, {})))


class DataFile(unittest.TestCase):
    def read(self, text):
        with tempfile.NamedTemporaryFile("wb" if isinstance(text, bytes) else "w", suffix=".dat",
                                         delete=False) as f:
            f.write(text)
        self.addCleanup(os.unlink, f.name)
        return adq32.read_data_file(f.name)

    def test_lines_become_tuples_of_readings(self):
        cases = [
            ("", []),
            (" 1000.000    250.125  \n", [(1000.0, 250.125)]),
            # Two runs appended, the second with another list; blank lines skipped.
            (" 1000.000    250.000  \n\n-4999.999     -0.001     12.500  \n",
             [(1000.0, 250.0), (-4999.999, -0.001, 12.5)]),
        ]
        for text, scans in cases:
            with self.subTest(text=text):
                self.assertEqual(self.read(text), scans)

    def test_a_line_that_is_not_readings_is_named(self):
        cases = [
            (" 1000.000  \n 12.0  garbage  \n", "line 2: '12.0' is not a reading"),
            # Cut short while it was written: neither a reading of 25 nor a shorter scan.
            (" 1000.000    250.000  \n 1000.000   25", "line 2: the last line is cut short"),
            (" 1000.000    250.000  ", "line 1: the last line is cut short"),
            (" 1e308  \n", "line 1: '1e308' is not a reading"),
            (" 1000.000  \n-6000.000  \n", "line 2: -6000.000 mV is outside the unit's range"),
            (" 1000.000  \xff\n", "line 1: not text"),
        ]
        for text, words in cases:
            with self.subTest(text=text):
                with self.assertRaises(ValueError) as caught:
                    self.read(text.encode("latin-1"))
                self.assertIn(words, str(caught.exception))

    def test_one_line_parsed(self):
        cases = [
            ("", ()),
            ("   \t ", ()),
            ("  -5000.000     5000.000     -0.001  ", (-5000.0, 5000.0, -0.001)),
            (" 1000.000\r", (1000.0,)),
        ]
        for text, readings in cases:
            with self.subTest(text=text):
                self.assertEqual(adq32.parse_data_line(text), readings)
        for bad in ("25", "1000.0", "1000.0000", "nan", "inf", "-inf", "1e3", "0x10", "5000.001", "-5000.001",
                    "1,000.000", "1_000.000", "\u0661000.000"):
            with self.subTest(bad=bad), self.assertRaises(ValueError):
                adq32.parse_data_line(" 1000.000   %s  " % bad)

    def test_what_is_not_a_regular_file_is_refused_at_once(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        fifo = os.path.join(folder.name, "run.dat")
        os.mkfifo(fifo)
        for path in (fifo, "/dev/null", folder.name):
            with self.subTest(path=path):
                outcome = []

                def read():
                    try:
                        outcome.append(adq32.read_data_file(path))
                    except Exception as e:
                        outcome.append(e)
                reader = threading.Thread(target=read, daemon=True)
                reader.start()
                reader.join(timeout=5)
                if reader.is_alive():  # waiting for a writer: give it one, so that the thread ends
                    os.close(os.open(fifo, os.O_WRONLY | os.O_NONBLOCK))
                    reader.join(timeout=5)
                    self.fail("read_data_file waited on %s" % path)
                self.assertIsInstance(outcome[0], ValueError)
                self.assertIn("%s: not a regular file" % path, str(outcome[0]))


class DeviceOnSimulator(OnSimulator):
    def test_polled_readings_and_calibrations(self):
        with adq32.Device(com=1, sample_rate=100.0) as unit:
            self.assertEqual(unit.version, 90)
            self.assertAlmostEqual(unit.sample_rate, 100.16026, places=3)
            # The offset and full-scale calibrations work on the selected input
            # (channel 0, 1000 mV); the system calibration puts it right again.
            for kind in ("offset", "full_scale", "system"):
                with self.subTest(calibration=kind):
                    unit.calibrate(kind)
            with self.assertRaises(ValueError):
                unit.calibrate("gain")
            cases = [
                # channel, code, millivolts
                (0, 0, 1000.0),
                (1, 2, 500.0),
                (1, 0, 2500.0),
                (7, 0, 0.0),
            ]
            for channel, code, mv in cases:
                with self.subTest(channel=channel, code=code):
                    self.assertAlmostEqual(unit.read(channel=channel, sub_channel=code), mv, delta=0.5)
                    counts = unit.read_counts(channel, code)
                    self.assertAlmostEqual(adq32.Counts2Volts(counts, 3, 1), mv, delta=0.5)
            self.assertAlmostEqual(unit.read(), 0.0, delta=0.5, msg="the last input stays selected")
            self.assertGreaterEqual(adq32.GetComHandle(), 0)
        self.assertTrue(unit.closed)
        self.assertEqual(adq32.GetComHandle(), adq32.NO_PORT)
        with self.assertRaises(ValueError):
            unit.read()

    def test_a_reading_after_a_call_that_moves_the_input_selects_it_again(self):
        # The system calibration ends on the full-scale reference (5000 mV),
        # a scan on its last point: channel 0 (1000 mV) must be selected again.
        calls = [
            ("system calibration", lambda unit: unit.calibrate("system")),
            ("single-channel scan", lambda unit: list(unit.scan({1: 3}, interval=0.5, count=1,
                                                                scan_type="single"))),
            ("normal scan", lambda unit: list(unit.scan({1: (0, 2)}, interval=0.5, count=1))),
        ]
        with adq32.Device(com=1, sample_rate=100.0) as unit:
            for name, call in calls:
                with self.subTest(call=name):
                    self.assertAlmostEqual(unit.read(0, 0), 1000.0, delta=0.5)
                    call(unit)
                    self.assertAlmostEqual(unit.read(0, 0), 1000.0, delta=0.5)

    def test_one_device_at_a_time(self):
        with adq32.Device(com=1):
            with self.assertRaises(RuntimeError):
                adq32.Device(com=1)
        with adq32.Device(com=1) as again:
            self.assertEqual(again.version, 90)



class SharedDevice(OnSimulator):
    """One Device used by several threads: each call is one step on the unit."""

    # Three inputs far apart, so that a reading of the wrong one shows.
    LEVELS = {0: 1000.0, 1: -2000.0, 2: 4000.0}
    SIM_OPTIONS = tuple("--input=%d/0=%g" % item for item in LEVELS.items())

    def test_threads_each_get_their_own_channel(self):
        readings = {channel: [] for channel in self.LEVELS}
        failures = []
        with adq32.Device(com=1, sample_rate=100.0) as unit:
            def reader(channel):
                try:
                    for _ in range(3):
                        readings[channel].append(unit.read(channel=channel))
                except Exception as e:  # shown by the test thread, not lost in this one
                    failures.append(e)

            threads = [threading.Thread(target=reader, args=(c,), daemon=True) for c in self.LEVELS]
            for t in threads:
                t.start()
            for t in threads:
                t.join(timeout=30)
            self.assertFalse(any(t.is_alive() for t in threads), "a reading thread hung")
        self.assertEqual(failures, [])
        for channel, level in self.LEVELS.items():
            with self.subTest(channel=channel):
                self.assertEqual(len(readings[channel]), 3)
                for mv in readings[channel]:
                    self.assertAlmostEqual(mv, level, delta=0.5)


class ScanningDevice(OnSimulator):
    def test_each_scan_type(self):
        cases = [
            # scan type, points, millivolts of each scan (None: any value)
            ("normal", {0: (0, 0), 1: (1, 3)}, (1000.0, 250.0, 500.0, 750.0)),
            ("selfcal", {0: 0, 1: (1, 2)}, (None, None, 1000.0, 250.0, 500.0)),
            ("single", {1: 3}, (750.0,)),
        ]
        with adq32.Device(com=1, sample_rate=100.0) as unit:
            for scan_type, points, expected in cases:
                with self.subTest(scan_type=scan_type):
                    before, before_wall = time.monotonic(), time.time()
                    scans = list(unit.scan(points, interval=0.5, count=3, scan_type=scan_type))
                    after, after_wall = time.monotonic(), time.time()
                    step = unit.block.ScanInterval  # as the unit's clock realises 0.5 s
                    self.assertAlmostEqual(step, 0.5, delta=0.001)
                    self.assertEqual([s.number for s in scans], [1, 2, 3])
                    times = [s.time for s in scans]
                    self.assertLess(before, times[0])
                    self.assertLess(times[-1], after)
                    self.assertEqual(times, sorted(times))
                    # The wall clock within the run, the unit's clock one realised interval a scan.
                    self.assertEqual(scans[0].unit_time, scans[0].wall_time)
                    for scan in scans:
                        self.assertTrue(before_wall < scan.wall_time < after_wall)
                        self.assertAlmostEqual(scan.unit_time, scan.wall_time, delta=0.05)
                        self.assertAlmostEqual(scan.unit_time - scans[0].unit_time, (scan.number - 1) * step,
                                               places=6)
                    for scan in scans:
                        self.assertIsInstance(scan.millivolts, tuple)
                        self.assertEqual(len(scan.millivolts), len(expected))
                        self.assertEqual(len(scan.counts), len(expected))
                        for got, mv in zip(scan.millivolts, expected):
                            if mv is not None:
                                self.assertAlmostEqual(got, mv, delta=0.5)
                        for counts, mv in zip(scan.counts, scan.millivolts):
                            self.assertAlmostEqual(adq32.Counts2Volts(counts, 3, 1), mv)
                    # Stopped: a polled reading works at once.
                    self.assertAlmostEqual(unit.read(0, 0), 1000.0, delta=0.5)

    def test_the_unit_stops_when_the_loop_ends_early(self):
        class Stop(Exception):
            pass

        stops = []
        real_stop = adq32.exports.StopScanning

        def counting_stop(block):
            stops.append(time.monotonic())
            return real_stop(block)

        with mock.patch.object(adq32.exports, "StopScanning", counting_stop), \
                adq32.Device(com=1, sample_rate=100.0) as unit:
            for scan in unit.scan({0: 0}, interval=0.5):
                if scan.number == 2:
                    break
            self.assertEqual(len(stops), 1, "break stops the unit")
            self.assertAlmostEqual(unit.read(0, 0), 1000.0, delta=0.5)

            with self.assertRaises(Stop):
                for scan in unit.scan({0: 0}, interval=0.5):
                    raise Stop()
            self.assertEqual(len(stops), 2, "an exception in the loop stops the unit")
            self.assertAlmostEqual(unit.read(1, 0), 2500.0, delta=0.5)

            # A loop left open is stopped when the device closes.
            scans = unit.scan({0: 0}, interval=0.5)
            next(scans)
        self.assertEqual(len(stops), 3, "closing the device stops the scan")

    def test_an_interval_out_of_limits_gives_the_limits(self):
        with adq32.Device(com=1, sample_rate=10.0) as unit:
            with self.assertRaises(adq32.ScanTimeError) as caught:
                unit.scan({0: (0, 0), 1: (0, 3)}, interval=0.5)
            e = caught.exception
            self.assertAlmostEqual(e.shortest, 1.655, delta=0.001)
            self.assertAlmostEqual(e.longest, 4233, delta=1)
            self.assertIn("a scan interval of 0.5 s is out of limits: 1.655 to 4233 s", str(e))
            self.assertAlmostEqual(unit.read(0, 0), 1000.0, delta=0.5, msg="nothing was started")


class DamagedScans(OnSimulator):
    # The unit falls silent 6 s after start, in the middle of the scans.
    SIM_OPTIONS = ("--silent-after", "6")

    def test_a_scan_that_does_not_come_raises_after_the_stop(self):
        order = []
        real_stop = adq32.exports.StopScanning

        def noting_stop(block):
            order.append("stop")
            return real_stop(block)

        numbers = []
        with adq32.Device(com=1, sample_rate=100.0) as unit, \
                mock.patch.object(adq32.exports, "StopScanning", noting_stop):
            with self.assertRaises(adq32.ScanError) as caught:
                for scan in unit.scan({0: 0, 1: 0}, interval=0.5, count=100):
                    numbers.append(scan.number)
            order.append("raised")
        self.assertEqual(caught.exception.error_code, adq32.SCAN_ERR_SHORT)
        self.assertEqual(order, ["stop", "raised"])
        self.assertGreater(len(numbers), 0)
        self.assertEqual(numbers, list(range(1, len(numbers) + 1)))


def wait_until(check, limit, what):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if check():
            return
        time.sleep(0.1)
    raise AssertionError("timed out waiting for %s" % what)


class Tmux:
    """One program in an 80x25 tmux pane on a private server."""

    def __init__(self, command, cwd):
        self.socket = os.path.join(cwd, "tmux.sock")
        self.tmux(["new-session", "-d", "-x", "80", "-y", "25", "-c", cwd, command])

    def tmux(self, args):
        return subprocess.run(["tmux", "-S", self.socket, "-f", "/dev/null", *args], capture_output=True,
                              text=True, timeout=10, env=dict(os.environ, TERM="xterm"))

    def screen(self):
        return self.tmux(["capture-pane", "-p"]).stdout

    def keys(self, *keys):
        self.tmux(["send-keys", *keys])

    def wait_for(self, text, limit=20):
        wait_until(lambda: text in self.screen(), limit, repr(text))

    def close(self):
        self.tmux(["kill-server"])


# A settings file: the scan list channel 0 codes 0 and 1, channel 1 code 0,
# at a 1 s interval and 100 conversions a second.
SETTINGS = ["1", "1024", "0", "0", "1.000000", "3", "1", "1", "1", "0", "16", "16", "16", "16", "63", "0",
            "0", "3", "1", "2", "1", "100.000000", "0", "0", "0", "1"]


HAVE_Z90TERM = HAVE_SIM and bool(Z90TERM) and bool(shutil.which("tmux"))


def write_z90term_data_file(cwd, scans=4):
    """Runs z90term on the simulated unit in cwd with SETTINGS until its data
    file run.dat holds `scans` scans; returns the file's path."""
    with open(os.path.join(cwd, "z90term.cfg"), "w") as f:
        f.write("\n".join(SETTINGS) + "\n")
    data = os.path.join(cwd, "run.dat")
    term = Tmux("%s -- %s" % (SIM, Z90TERM), cwd)
    try:
        term.wait_for("Main Menu")
        term.keys("5")
        term.wait_for("7) Scan type")
        term.keys("Enter")
        term.wait_for("Enter name for disk file")
        term.keys("run.dat", "Enter")

        def scans_written():
            try:
                with open(data) as f:
                    return len(f.read().splitlines()) >= scans
            except OSError:
                return False
        wait_until(scans_written, 30, "%d scans in the data file" % scans)
        term.keys("x")
        term.wait_for("7) Scan type")
        term.keys("Escape")
        term.wait_for("Main Menu")
        term.keys("Escape")
        term.wait_for("save configuration")
        term.keys("n")
    finally:
        term.close()
    return data


@unittest.skipUnless(HAVE_Z90TERM, "z90sim, z90term or tmux is missing")
class WhatZ90termWrote(unittest.TestCase):
    """A data file that z90term wrote on the simulated unit, read back and plotted."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory()
        cls.data = write_z90term_data_file(cls.dir.name)

    @classmethod
    def tearDownClass(cls):
        cls.dir.cleanup()

    def test_the_reader_gives_each_scan_in_reading_order(self):
        scans = adq32.read_data_file(self.data)
        self.assertGreaterEqual(len(scans), 4)
        for scan in scans:
            self.assertEqual(len(scan), 3)
            for got, mv in zip(scan, (1000.0, 250.0, 2500.0)):
                self.assertAlmostEqual(got, mv, delta=0.5)

    @unittest.skipUnless(os.access(DEBIAN_PYTHON, os.X_OK), "no Debian interpreter at %s" % DEBIAN_PYTHON)
    def test_the_plot_is_a_png_of_the_readings(self):
        png = os.path.join(self.dir.name, "run.png")
        r = run_module("plot", self.data, "-o", png, python=DEBIAN_PYTHON)
        self.assertEqual(r.returncode, 0, r.stderr + "\n(Debian's python3-matplotlib is needed)")
        self.assertIn("of 3 readings (z90 data lines", r.stdout)
        with open(png, "rb") as f:
            head = f.read(24)
        self.assertEqual(head[:8], b"\x89PNG\r\n\x1a\n")
        self.assertEqual(struct.unpack(">II", head[16:24]), (800, 450))
        # Opened as an image: three coloured lines on white, not a blank page.
        check = ("import sys, matplotlib; matplotlib.use('Agg'); import matplotlib.image as m;"
                 "a = m.imread(sys.argv[1]); print(a.shape[1], a.shape[0], len({tuple(p) for p in a.reshape(-1, a.shape[2])[::7]}))")
        out = subprocess.run([DEBIAN_PYTHON, "-c", check, png], capture_output=True, text=True, timeout=60)
        self.assertEqual(out.returncode, 0, out.stderr)
        width, height, colours = map(int, out.stdout.split())
        self.assertEqual((width, height), (800, 450))
        self.assertGreater(colours, 10)


class CommandLine(unittest.TestCase):
    def test_help_and_version_on_standard_output(self):
        cases = [
            (("--version",), "adq32 %s" % adq32.__version__),
            (("--help",), "usage: python3 -m adq32"),
            (("read", "--help"), "--channel"),
            (("plot", "--help"), "--output"),
            (("watch", "--help"), "--follow"),
        ]
        for args, words in cases:
            with self.subTest(args=args):
                r = run_module(*args)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertIn(words, r.stdout)

    def test_scan_lists_of_watch(self):
        from adq32.__main__ import parse_scan_list
        cases = [
            ("0,1", {0: (0, 0), 1: (0, 0)}),
            ("0:0-3,1:2", {0: (0, 3), 1: (2, 2)}),
            ("5:15", {5: (15, 15)}),
            ("2:7-7,0", {2: (7, 7), 0: (0, 0)}),
        ]
        for text, points in cases:
            with self.subTest(text=text):
                self.assertEqual(parse_scan_list(text), points)
        for bad in ("", "6", "0:16", "0:3-1", "0,0", "0:", "a", "0:1-", "-1", "0:1-2-3", "\u0661"):
            with self.subTest(bad=bad), self.assertRaises(ValueError):
                parse_scan_list(bad)

    def test_a_sign_on_failure_gives_the_reason(self):
        r = run_module("read", "-n", "1", env={"ADQ32_COM1": "/dev/null"})
        self.assertEqual(r.returncode, 3, r.stderr)
        self.assertIn("unable to sign on: COM1 (/dev/null): not a terminal", r.stderr)

    def test_read_refuses_an_impossible_rate_before_the_sign_on(self):
        # /dev/null is not a port: a rate let through would end in a sign-on failure (status 3).
        for rate in ("nan", "1e30", "9.5"):
            with self.subTest(rate=rate):
                r = run_module("read", "-n", "1", "--rate", rate, env={"ADQ32_COM1": "/dev/null"})
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn("adq32 read: sample_rate must be above 9.5367431640625 and at most 19531.25 "
                              "conversions per second, got %r" % float(rate), r.stderr)
                self.assertNotIn("Traceback", r.stderr)

    @unittest.skipUnless(os.access(DEBIAN_PYTHON, os.X_OK), "no Debian interpreter at %s" % DEBIAN_PYTHON)
    def test_plot_of_what_is_no_data_file_is_an_error_message(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        fifo = os.path.join(folder.name, "fifo.dat")
        os.mkfifo(fifo)
        files = {"torn.dat": " 1000.000    250.000  \n 1000.000   25", "huge.dat": " 1e308  \n-1e308  \n"}
        for name, text in files.items():
            with open(os.path.join(folder.name, name), "w") as f:
                f.write(text)
        cases = [
            (fifo, "not a regular file"),
            (os.path.join(folder.name, "torn.dat"), "line 2: the last line is cut short"),
            (os.path.join(folder.name, "huge.dat"), "line 1: '1e308' is not a reading"),
        ]
        for path, words in cases:
            with self.subTest(path=os.path.basename(path)):
                png = os.path.join(folder.name, "out.png")
                r = run_module("plot", path, "-o", png, python=DEBIAN_PYTHON, timeout=30)
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertTrue(r.stderr.startswith("adq32 plot: "), r.stderr)
                self.assertIn(words, r.stderr)
                self.assertNotIn("Traceback", r.stderr)
                self.assertFalse(os.path.exists(png))

    @unittest.skipUnless(HAVE_SIM, "z90sim is not built")
    def test_read_prints_readings(self):
        r = subprocess.run([SIM, "--", sys.executable, "-m", "adq32", "read", "--channel", "1", "-s", "3",
                            "-n", "3", "--rate", "100"], capture_output=True, text=True, timeout=60,
                           env=dict(os.environ, PYTHONPATH=PACKAGE_DIR, PYTHONDONTWRITEBYTECODE="1"))
        self.assertEqual(r.returncode, 0, r.stderr)
        rows = [line.split() for line in r.stdout.splitlines() if line.endswith(" mV")]
        self.assertEqual([row[0] for row in rows], ["1", "2", "3"])
        for row in rows:
            self.assertEqual(row[2], "1/3")
            self.assertAlmostEqual(float(row[5]), 750.0, delta=0.5)


if __name__ == "__main__":
    unittest.main()
