"""The adq32 package over the real library: on its own, and against the
simulated unit (Z90SIM) on a pseudo-terminal that COM1 is pointed at.

The simulator's default inputs: channel 0 code 0 reads 1000 mV, channel 1
code 0 2500 mV, codes K of channels 0-5 K x 250 mV, digital inputs 0xA5.
"""

import ctypes
import os
import signal
import subprocess
import tempfile
import time
import unittest

import adq32

SIM = os.environ.get("Z90SIM", "")
HAVE_SIM = bool(SIM) and os.access(SIM, os.X_OK)


class WithoutUnit(unittest.TestCase):
    def test_counts_to_millivolts(self):
        cases = [
            ((16777215, 3, 0), 4999.999301388),
            ((16777215, 3, 1), 4999.998602776),
            ((0, 3, 1), -5000.0),
            ((8388608, 3, 1), -0.000400589),
            ((65535, 2, 0), 4999.923305472),
            ((32768, 2, 1), -0.000400589),
        ]
        for args, mv in cases:
            with self.subTest(args=args):
                self.assertAlmostEqual(adq32.Counts2Volts(*args), mv, places=8)

    def test_sign_on_to_a_missing_port_says_why(self):
        saved = os.environ.get("ADQ32_COM1")
        os.environ["ADQ32_COM1"] = "/dev/adq32-no-such-port"
        try:
            with self.assertRaises(adq32.SignOnError) as caught:
                adq32.SignOn(adq32.DeviceBlock.defaults(com=1))
        finally:
            if saved is None:
                del os.environ["ADQ32_COM1"]
            else:
                os.environ["ADQ32_COM1"] = saved
        self.assertIn("COM1 (/dev/adq32-no-such-port): no such device", str(caught.exception))
        self.assertEqual(caught.exception.com, 1)

    def test_scan_time_out_of_limits_raises_with_the_limits(self):
        b = adq32.DeviceBlock.defaults(ScanInterval=0.001)
        b.set_scan_list({0: 0, 1: 0})
        with self.assertRaises(adq32.ScanTimeError) as caught:
            adq32.CheckScanTime(b)
        e = caught.exception
        self.assertLess(e.shortest, e.longest)
        self.assertGreater(e.shortest, 0.001)
        b.ScanInterval = 1.0
        halved, longest, shortest = adq32.CheckScanTime(b)
        self.assertFalse(halved)
        self.assertEqual((longest, shortest), (e.longest, e.shortest))

    def test_a_buffer_smaller_than_the_capacity_is_refused_before_the_call(self):
        b = adq32.DeviceBlock.defaults()
        for bad in ((ctypes.c_int32 * 10)(), (ctypes.c_int16 * 1000)(), [0] * 1000):
            with self.subTest(buffer=type(bad).__name__):
                for call in (lambda: adq32.GetOneScan(b, bad), lambda: adq32.Gconv(b, bad),
                             lambda: adq32.RemoveFromBuffer(1, bad)):
                    with self.assertRaises(TypeError):
                        call()

    def test_an_explicit_library_path_that_does_not_load_is_named(self):
        with self.assertRaises(adq32.LibraryNotFound) as caught:
            adq32.load_library("/nonexistent/libadq32.so")
        self.assertIn("/nonexistent/libadq32.so", str(caught.exception))


class ServedLink:
    """z90sim serving a unit on a symbolic link in a folder of its own, while in use."""

    def __init__(self, *options):
        self.options = options

    def __enter__(self):
        self.dir = tempfile.TemporaryDirectory()
        self.path = os.path.join(self.dir.name, "com1")
        self.proc = subprocess.Popen([SIM, "--link", self.path, *self.options],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while not os.path.exists(self.path):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                self.__exit__()
                raise RuntimeError("z90sim did not start")
            time.sleep(0.02)
        return self

    def __exit__(self, *exc):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(timeout=10)
        self.dir.cleanup()


class SimulatedUnit:
    """z90sim serving one unit on a symbolic link that COM1 points at."""

    def __init__(self, *options):
        self.served = ServedLink(*options).__enter__()
        self.link = self.served.path
        self.saved = os.environ.get("ADQ32_COM1")
        os.environ["ADQ32_COM1"] = self.link

    def close(self):
        adq32.CloseDevice()
        self.served.__exit__()
        if self.saved is None:
            os.environ.pop("ADQ32_COM1", None)
        else:
            os.environ["ADQ32_COM1"] = self.saved


class OnSimulator(unittest.TestCase):
    SIM_OPTIONS = ()

    @classmethod
    def setUpClass(cls):
        if not HAVE_SIM:
            raise unittest.SkipTest("z90sim is not built")
        cls.unit = SimulatedUnit(*cls.SIM_OPTIONS)

    @classmethod
    def tearDownClass(cls):
        cls.unit.close()

    def setUp(self):
        self.block = adq32.DeviceBlock.defaults(com=1)


class PolledOnSimulator(OnSimulator):
    def test_sign_on_status_and_readings(self):
        b = self.block
        adq32.SignOn(b)
        self.assertEqual(b.Version, 90)
        self.assertAlmostEqual(b.SampleRate, 10.00064, places=4)
        self.assertGreaterEqual(adq32.GetComHandle(), 0)
        self.assertEqual(adq32.GetVer(b), 90)
        self.assertEqual(adq32.GetDigIn(b), 0xA5)
        adq32.GetCheckSum()
        adq32.SysCal(b)
        for channel, sub, mv in ((0, 0, 1000.0), (1, 2, 500.0)):
            with self.subTest(channel=channel, sub=sub):
                b.Channel, b.SubChannel = channel, sub
                adq32.SetChanCode(b)
                adq32.FilterDelay(b.Filter)
                self.assertAlmostEqual(adq32.GetConversion(b), mv, delta=0.5)
                self.assertAlmostEqual(adq32.Counts2Volts(b.Counts, b.WordLength, b.Polarity), b.Millivolts)
        adq32.CloseDevice()
        self.assertEqual(adq32.GetComHandle(), adq32.NO_PORT)

    def test_settings_commands(self):
        b = self.block
        adq32.SignOn(b)
        b.SampleRate = 100.0
        self.assertAlmostEqual(adq32.SendADMode(b), 100.16026, places=3)
        b.RemoteAveraging = 4
        adq32.RemoteAvg(b)
        adq32.SetFilter(adq32.FILTER_40HZ)
        adq32.SetDigOut(0x3C)
        b.Channel = 0
        adq32.SetChanCode(b)
        adq32.FilterDelay(adq32.FILTER_40HZ)
        self.assertAlmostEqual(adq32.GetConversion(b), 1000.0, delta=0.5)

    def test_sleep_and_wake_by_sign_on(self):
        b = self.block
        adq32.SignOn(b)
        adq32.GotoSleep()
        adq32.SignOn(b)
        self.assertEqual(adq32.GetVer(b), 90)

    def test_scans_in_the_documented_order(self):
        b = self.block
        b.set_scan_list({0: 0, 1: (1, 3)})
        b.SampleRate = 100.0  # at 10 per second four points need 1.3 s
        b.ScanInterval = 0.5
        adq32.SignOn(b)
        halved, _, shortest = adq32.CheckScanTime(b)
        self.assertFalse(halved)
        self.assertLess(shortest, b.ScanInterval)
        buffer = adq32.ScanBuffer()
        adq32.StartScanning(b)
        try:
            for _ in range(2):
                millivolts = [mv for _, mv in adq32.read_scan(b, buffer)]
                self.assertEqual(len(millivolts), 4)
                for got, expected in zip(millivolts, (1000.0, 250.0, 500.0, 750.0)):
                    self.assertAlmostEqual(got, expected, delta=0.5)
        finally:
            adq32.StopScanning(b)


class FaultyUnit(OnSimulator):
    # Every answer to 129 (conversion) and 128 (digital inputs) has a wrong echo.
    SIM_OPTIONS = ("--wrong-echo", "129:0x42")

    def test_a_wrong_echo_raises_with_the_error_code(self):
        b = self.block
        adq32.SignOn(b)
        before = (b.Counts, b.Millivolts)
        with self.assertRaises(adq32.ConversionError) as caught:
            adq32.GetConversion(b)
        self.assertEqual(caught.exception.error_code, 0x42)
        self.assertEqual(b.ErrorCode, 0x42)
        self.assertIn("0x42 instead of 0x81", str(caught.exception))
        self.assertEqual((b.Counts, b.Millivolts), before)


class SilentUnit(OnSimulator):
    # Signs on, then falls silent: every later command fails.
    SIM_OPTIONS = ("--silent-after", "3")

    def test_commands_without_an_answer_raise(self):
        b = self.block
        adq32.SignOn(b)
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:  # until the unit's 3 s are up
            time.sleep(0.2)
            try:
                adq32.GetVer(b)
            except adq32.Adq32Error:
                break
        for call, name in ((lambda: adq32.GetVer(b), "GetVer"), (lambda: adq32.GetDigIn(b), "GetDigIn"),
                           (lambda: adq32.StartScanning(b), "StartScanning")):
            with self.subTest(export=name):
                with self.assertRaises(adq32.Adq32Error) as caught:
                    call()
                self.assertEqual(caught.exception.function, name)


if __name__ == "__main__":
    unittest.main()
