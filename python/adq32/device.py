"""A Model Z90 as a Python object: sign on, read, calibrate and scan.

    with adq32.Device(com=1, sample_rate=10.0) as unit:
        unit.calibrate()
        print(unit.read(channel=0), "mV")
        for scan in unit.scan({0: (0, 0), 1: (0, 3)}, interval=2.0, count=10):
            print(scan.number, scan.time, scan.millivolts)

Everything goes through the 26 exports of adq32.exports; the DeviceBlock is
there as `unit.block` for what this class does not cover.
"""

import inspect
import time
import weakref
from typing import NamedTuple, Tuple

from . import exports
from .block import FILTER_400HZ, SCAN_NORMAL, SCAN_SELFCAL, SCAN_SINGLE, SKIP_CHANNEL, DeviceBlock, ScanBuffer
from .library import call_lock

BAUD_RATES = (9600, 4800, 2400, 1200, 600, 300)  # index = DeviceBlock.BaudCode
SCAN_TYPES = {"single": SCAN_SINGLE, "normal": SCAN_NORMAL, "selfcal": SCAN_SELFCAL}
CALIBRATIONS = {"system": exports.SysCal, "offset": exports.OffsetCal, "full_scale": exports.FullScaleCal}


class Scan(NamedTuple):
    """One scan: its number from 1, its arrival on time.monotonic()'s clock,
    and its readings in the order the unit sent them (a self-calibration
    scan begins with the offset and full-scale calibration readings)."""

    number: int
    time: float
    millivolts: Tuple[float, ...]
    counts: Tuple[int, ...]


# The library drives one current port per process; one Device at a time.
_open_device = None


class Device:
    """A signed-on Model Z90 on COM<com>; close() (or leaving a with block)
    stops it and closes the port.

    The settings are those of the DeviceBlock, with z90term's defaults:
    9600 baud, 10 conversions per second, gain 1, bipolar 24-bit readings,
    no remote averaging, the 400 Hz filter, channel 0 code 0, no counter
    preset; the queue sizes are roomier than z90term's (4096 bytes in, 1024
    out). Signing on raises SignOnError saying why it failed.
    """

    def __init__(self, *, com=1, baud=9600, sample_rate=10.0, gain=1, channel=0, sub_channel=0,
                 bipolar=True, word_length=24, remote_averaging=1, filter=FILTER_400HZ, standby=False,
                 counter_preset=-1, in_queue_size=4096, out_queue_size=1024):
        global _open_device
        if baud not in BAUD_RATES:
            raise ValueError("baud must be one of %s, got %r" % (", ".join(map(str, BAUD_RATES)), baud))
        if word_length not in (16, 24):
            raise ValueError("word_length must be 16 or 24, got %r" % (word_length,))
        if gain not in (1, 2, 4, 8, 16, 32, 64, 128):
            raise ValueError("gain must be a power of two from 1 to 128, got %r" % (gain,))
        if filter not in (0, 1, 2):
            raise ValueError("filter must be 0 (4 Hz), 1 (40 Hz) or 2 (400 Hz), got %r" % (filter,))
        self.block = DeviceBlock.defaults(com=com)
        b = self.block
        b.BaudCode = BAUD_RATES.index(baud)
        b.SampleRate = sample_rate
        b.Gain = gain
        b.Channel = channel
        b.SubChannel = sub_channel
        b.Polarity = 1 if bipolar else 0
        b.WordLength = 3 if word_length == 24 else 2
        b.RemoteAveraging = remote_averaging
        b.Filter = filter
        b.StandBy = 1 if standby else 0
        b.CounterPreset = counter_preset
        b.InQueueSize = in_queue_size
        b.OutQueueSize = out_queue_size
        self.com = com
        self._selected = None  # the (channel, code) the unit has settled on
        # A weak reference to the scan generator while a scan runs, so that the
        # loop that drops it (break, exception) closes it and so stops the unit.
        self._scan = None
        self._open = False
        with call_lock:
            if _open_device is not None:
                raise RuntimeError("another Device (COM%d) is open; close it first: the library "
                                   "drives one port at a time" % _open_device.com)
            exports.SignOn(b)
            self._open = True
            _open_device = self

    # ---- life cycle --------------------------------------------------------

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def __del__(self):
        try:
            self.close()
        except Exception:
            pass

    def __repr__(self):
        state = "open" if self._open else "closed"
        return "<adq32.Device COM%d %s, firmware %d>" % (self.com, state, self.block.Version)

    @property
    def closed(self):
        return not self._open

    def close(self):
        """Stops a running scan, stops the unit and closes the port; again does nothing."""
        global _open_device
        if not self._open:
            return
        try:
            running = self._scan() if self._scan is not None else None
            if running is not None:
                running.close()
            self._scan = None
        finally:
            self._open = False
            with call_lock:
                if _open_device is self:
                    _open_device = None
            exports.CloseDevice()

    def _check_open(self):
        if not self._open:
            raise ValueError("the Device on COM%d is closed" % self.com)
        running = self._scan() if self._scan is not None else None
        if running is not None and inspect.getgeneratorstate(running) != inspect.GEN_CREATED:
            raise RuntimeError("a scan is running; end its loop first")
        self._scan = None  # none, or asked for and never started: the unit is not scanning

    # ---- what the sign-on found --------------------------------------------

    @property
    def version(self):
        """The unit's firmware version, read at sign-on."""
        return self.block.Version

    @property
    def sample_rate(self):
        """The conversion rate the unit really runs at (the nearest it can to the one asked)."""
        return self.block.SampleRate

    # ---- polled readings and calibration -----------------------------------

    def calibrate(self, kind="system"):
        """Runs one of the unit's calibrations. "system" calibrates on the unit's
        own zero and full-scale references; "offset" makes the input selected
        now read zero, "full_scale" makes it read full scale, so put the
        reference on that input first."""
        self._check_open()
        try:
            run = CALIBRATIONS[kind]
        except KeyError:
            raise ValueError("kind must be one of %s, got %r" % (", ".join(CALIBRATIONS), kind)) from None
        run(self.block)
        self._selected = None  # the calibration leaves the unit on its own inputs

    def _convert(self, channel, sub_channel):
        self._check_open()
        b = self.block
        channel = b.Channel if channel is None else channel
        sub_channel = b.SubChannel if sub_channel is None else sub_channel
        if not 0 <= channel <= 7:
            raise ValueError("channel must be 0 to 7, got %r" % (channel,))
        if not 0 <= sub_channel <= 15:
            raise ValueError("sub_channel must be 0 to 15, got %r" % (sub_channel,))
        if self._selected != (channel, sub_channel):
            b.Channel, b.SubChannel = channel, sub_channel
            exports.SetChanCode(b)
            exports.FilterDelay(b.Filter)
            self._selected = (channel, sub_channel)
        exports.GetConversion(b)

    def read(self, channel=None, sub_channel=None):
        """One polled reading in millivolts of channel 0-7 / code 0-15 (the last
        ones by default). A new input is selected and left to settle first."""
        self._convert(channel, sub_channel)
        return self.block.Millivolts

    def read_counts(self, channel=None, sub_channel=None):
        """As read(), in the unit's counts."""
        self._convert(channel, sub_channel)
        return self.block.Counts

    # ---- scanning ----------------------------------------------------------

    def scan(self, points, interval=2.0, count=None, scan_type="normal"):
        """Scans, yielding one Scan per scan interval.

        points: {channel 0-5: (first code, last code)}; a plain int K means
        (K, K). A "single" scan takes exactly one channel and one code. The
        interval is checked first: out of the unit's limits it raises
        ScanTimeError giving them. Then the unit signs on with the list,
        calibrates and starts; when the loop ends, by break, an exception or
        after `count` scans, the unit is stopped. A damaged scan raises
        ScanError (with its error_code) once the unit has stopped.
        """
        self._check_open()
        if scan_type not in SCAN_TYPES:
            raise ValueError("scan_type must be one of %s, got %r" % (", ".join(SCAN_TYPES), scan_type))
        if count is not None and count < 1:
            raise ValueError("count must be 1 or more, got %r" % (count,))
        b = self.block
        kind = SCAN_TYPES[scan_type]
        if kind == SCAN_SELFCAL and b.Gain != 1:
            raise ValueError("a self-calibration scan runs at gain 1 only")
        if kind == SCAN_SINGLE:
            if len(points) != 1:
                raise ValueError("a single-channel scan takes one channel, got %r" % (points,))
            (channel, code), = points.items()
            first, last = (code, code) if isinstance(code, int) else code
            if not (0 <= channel <= 7 and 0 <= first == last <= 15):
                raise ValueError("a single-channel scan takes one channel 0-7 and one code 0-15")
            b.Channel, b.SubChannel = channel, first
            b.SingleChannelCode = channel * 16 + first
            b.ScanCodes[:] = [SKIP_CHANNEL] * 6
            b.PointsPerScan = 1
        else:
            b.set_scan_list(points)
        b.ScanType = kind
        b.ScanInterval = interval
        exports.CheckScanTime(b)  # a halved averaging goes to the unit with the sign-on below
        self._selected = None
        exports.SignOn(b)
        exports.SysCal(b)
        exports.RemoteAvg(b)
        generator = self._scans(count)
        self._scan = weakref.ref(generator)
        return generator

    def _scans(self, count):
        b = self.block
        buffer = ScanBuffer()
        exports.StartScanning(b)
        number = 0
        try:
            while count is None or number < count:
                readings = exports.read_scan(b, buffer)
                number += 1
                yield Scan(number, time.monotonic(), tuple(mv for _, mv in readings),
                           tuple(c for c, _ in readings))
        except BaseException:
            self._stop(quiet=True)
            raise
        else:
            self._stop(quiet=False)
        finally:
            self._scan = None

    def _stop(self, quiet):
        self._scan = None
        self._selected = None
        try:
            exports.StopScanning(self.block)
        except exports.Adq32Error:
            if not quiet:  # an error already on its way is the one to report
                raise


def read_data_file(path):
    """The scans of a z90term data file: one tuple of millivolts per line,
    in the order of the readings (self-calibration scans begin with their two
    calibration readings). Blank lines are skipped."""
    scans = []
    with open(path, "r", encoding="ascii", errors="strict") as f:
        for number, line in enumerate(f, 1):
            fields = line.split()
            if not fields:
                continue
            try:
                scans.append(tuple(float(field) for field in fields))
            except ValueError:
                raise ValueError("%s, line %d: not a line of readings: %r" % (path, number, line.rstrip("\n")))
    return scans
