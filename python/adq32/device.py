"""A Model Z90 as a Python object: sign on, read, calibrate and scan.

    with adq32.Device(com=1, sample_rate=10.0) as unit:
        unit.calibrate()
        print(unit.read(channel=0), "mV")
        for scan in unit.scan({0: (0, 0), 1: (0, 3)}, interval=2.0, count=10):
            print(scan.number, scan.time, scan.millivolts)

Everything goes through the 26 exports of adq32.exports; the DeviceBlock is
there as `unit.block` for what this class does not cover.
"""

import contextlib
import ctypes
import inspect
import math
import numbers
import time
import weakref
from typing import NamedTuple, Tuple

from . import exports
from .block import BAUD_RATES, FILTER_4HZ, FILTER_400HZ, SCAN_NORMAL, SCAN_SELFCAL, SCAN_SINGLE, SKIP_CHANNEL, DeviceBlock, ScanBuffer
from .library import call_lock
from .files import parse_data_line, read_data_file  # noqa: F401  (their home before files.py)
from .scanblock import ScanBlock, need, reading_names
from .port import check_device_name, name_device

SCAN_TYPES = {"single": SCAN_SINGLE, "normal": SCAN_NORMAL, "selfcal": SCAN_SELFCAL}
CALIBRATIONS = {"system": exports.SysCal, "offset": exports.OffsetCal, "full_scale": exports.FullScaleCal}

# What the unit and the library accept.
RATE_CLOCK = 19531.25            # conversions per second at the rate divider 1
LOWEST_RATE = RATE_CLOCK / 2048  # not included: the divider is at most 2047
CHANNELS = (0, 7)                # inputs 0-5, 6 the full-scale and 7 the zero reference
CODES = (0, 15)                  # external control codes
GAINS = (1, 2, 4, 8, 16, 32, 64, 128)
LONGEST_AVERAGING = 32768        # 2 ** 15, the largest averaging code the unit is sent
SMALLEST_IN_QUEUE = 11           # below it the library's overflow test never fires


def _whole(name, value, low, high):
    """value when it is a whole number from low to high, else ValueError giving the range."""
    if isinstance(value, bool) or not isinstance(value, numbers.Integral) or not low <= value <= high:
        raise ValueError("%s must be a whole number from %d to %d, got %r" % (name, low, high, value))
    return int(value)


def _sample_rate(value):
    """The rate as the block will hold it (single precision), when it gives a divider of 1 to 2047."""
    try:
        stored = ctypes.c_float(float(value)).value
    except (TypeError, ValueError, OverflowError):
        stored = math.nan
    if not LOWEST_RATE < stored <= RATE_CLOCK:
        raise ValueError("sample_rate must be above %r and at most %r conversions per second, got %r"
                         % (LOWEST_RATE, RATE_CLOCK, value))
    return stored


def _power_of_two(name, value, highest):
    if (isinstance(value, bool) or not isinstance(value, numbers.Integral)
            or not 1 <= value <= highest or value & (value - 1)):
        raise ValueError("%s must be a power of two from 1 to %d, got %r" % (name, highest, value))
    return int(value)


class Scan(NamedTuple):
    """One scan: its number from 1, its arrival on time.monotonic()'s clock,
    its readings in the order the unit sent them (a self-calibration scan
    begins with the offset and full-scale calibration readings), its arrival
    in seconds since the epoch, and the unit's clock: the first scan's
    arrival plus one realised interval per scan since."""

    number: int
    time: float
    millivolts: Tuple[float, ...]
    counts: Tuple[int, ...]
    wall_time: float
    unit_time: float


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

    port names the device of COM<com> for this process, a path such as
    "/dev/ttyUSB0" or "rfc2217://HOST:PORT": it sets ADQ32_COM<com> before
    the sign-on, so that the library and the port check see the same device.
    """

    def __init__(self, *, com=1, port=None, baud=9600, sample_rate=10.0, gain=1, channel=0, sub_channel=0,
                 bipolar=True, word_length=24, remote_averaging=1, filter=FILTER_400HZ, standby=False,
                 counter_preset=-1, in_queue_size=4096, out_queue_size=1024):
        global _open_device
        if baud not in BAUD_RATES:
            raise ValueError("baud must be one of %s, got %r" % (", ".join(map(str, BAUD_RATES)), baud))
        if word_length not in (16, 24):
            raise ValueError("word_length must be 16 or 24, got %r" % (word_length,))
        # Every setting is checked here, before the sign-on sends any of them.
        self.block = DeviceBlock.defaults(com=com)
        if port is not None and check_device_name(port):
            raise ValueError("port %r: %s" % (port, check_device_name(port)))
        b = self.block
        b.BaudCode = BAUD_RATES.index(baud)
        b.SampleRate = _sample_rate(sample_rate)
        b.Gain = _power_of_two("gain", gain, GAINS[-1])
        b.Channel = _whole("channel", channel, *CHANNELS)
        b.SubChannel = _whole("sub_channel", sub_channel, *CODES)
        b.Polarity = 1 if bipolar else 0
        b.WordLength = 3 if word_length == 24 else 2
        b.RemoteAveraging = _power_of_two("remote_averaging", remote_averaging, LONGEST_AVERAGING)
        b.Filter = _whole("filter", filter, FILTER_4HZ, FILTER_400HZ)
        b.StandBy = 1 if standby else 0
        b.CounterPreset = _whole("counter_preset", counter_preset, -2 ** 31, 2 ** 31 - 1)
        b.InQueueSize = _whole("in_queue_size", in_queue_size, SMALLEST_IN_QUEUE, 2 ** 32 - 1)
        b.OutQueueSize = _whole("out_queue_size", out_queue_size, 1, 2 ** 32 - 1)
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
            if port is not None:
                name_device(com, port)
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
        with call_lock:
            if not self._open:
                return
            try:
                running = self._scan() if self._scan is not None else None
                if running is not None:
                    running.close()
                self._scan = None
            finally:
                self._open = False
                self._selected = None
                if _open_device is self:
                    _open_device = None
                exports.CloseDevice()

    @contextlib.contextmanager
    def _step(self, keeps_input=False):
        """One call of this class on the unit, under the library's lock from its
        first check to its last read of the block, so that a call from another
        thread cannot come in between (select one input, read another's value).
        Anything but a polled reading may leave the unit on another input
        (calibrations select their references, scans step through their list),
        so the selection is forgotten first unless the step keeps it."""
        with call_lock:
            if not self._open:
                raise ValueError("the Device on COM%d is closed" % self.com)
            running = self._scan() if self._scan is not None else None
            if running is not None and inspect.getgeneratorstate(running) != inspect.GEN_CREATED:
                raise RuntimeError("a scan is running; end its loop first")
            self._scan = None  # none, or asked for and never started: the unit is not scanning
            if not keeps_input:
                self._selected = None
            yield self.block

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
        try:
            run = CALIBRATIONS[kind]
        except KeyError:
            raise ValueError("kind must be one of %s, got %r" % (", ".join(CALIBRATIONS), kind)) from None
        with self._step() as b:
            run(b)

    def _convert(self, channel, sub_channel):
        """Selects the input (and lets it settle) when the unit is not on it, then converts.
        Runs inside a step that keeps the selection."""
        b = self.block
        channel = b.Channel if channel is None else _whole("channel", channel, *CHANNELS)
        sub_channel = b.SubChannel if sub_channel is None else _whole("sub_channel", sub_channel, *CODES)
        if self._selected != (channel, sub_channel):
            self._selected = None  # until the new input has settled
            b.Channel, b.SubChannel = channel, sub_channel
            exports.SetChanCode(b)
            exports.FilterDelay(b.Filter)
            self._selected = (channel, sub_channel)
        exports.GetConversion(b)

    def read(self, channel=None, sub_channel=None):
        """One polled reading in millivolts of channel 0-7 / code 0-15 (the last
        ones by default). A new input is selected and left to settle first."""
        with self._step(keeps_input=True) as b:
            self._convert(channel, sub_channel)
            return b.Millivolts

    def read_counts(self, channel=None, sub_channel=None):
        """As read(), in the unit's counts."""
        with self._step(keeps_input=True) as b:
            self._convert(channel, sub_channel)
            return b.Counts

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
        if scan_type not in SCAN_TYPES:
            raise ValueError("scan_type must be one of %s, got %r" % (", ".join(SCAN_TYPES), scan_type))
        if count is not None:
            _whole("count", count, 1, 2 ** 63 - 1)
        return self._start(points, interval, scan_type, count, _as_scan)

    def _start(self, points, interval, scan_type, count, take):
        """Checks the list and the interval, signs on with them, calibrates and
        returns the generator of the scans, each passed through take()."""
        kind = SCAN_TYPES[scan_type]
        with self._step() as b:
            if kind == SCAN_SELFCAL and b.Gain != 1:
                raise ValueError("a self-calibration scan runs at gain 1 only")
            if kind == SCAN_SINGLE:
                if len(points) != 1:
                    raise ValueError("a single-channel scan takes one channel, got %r" % (points,))
                (channel, code), = points.items()
                first, last = (code, code) if isinstance(code, int) else code
                if first != last:
                    raise ValueError("a single-channel scan takes one code, got %r" % (code,))
                b.Channel = _whole("channel", channel, *CHANNELS)
                b.SubChannel = _whole("code", first, *CODES)
                b.SingleChannelCode = channel * 16 + first
                b.ScanCodes[:] = [SKIP_CHANNEL] * 6
                b.PointsPerScan = 1
            else:
                b.set_scan_list(points)
            b.ScanType = kind
            b.ScanInterval = interval
            exports.CheckScanTime(b)  # a halved averaging goes to the unit with the sign-on below
            exports.SignOn(b)
            exports.SysCal(b)
            exports.RemoteAvg(b)
            generator = self._scans(count, take)
            self._scan = weakref.ref(generator)
            return generator

    def scan_block(self, points, interval=2.0, n=1, scan_type="normal"):
        """n scans as one ScanBlock of numpy arrays (needs numpy).

        The arrays are made before the unit starts and filled in as the scans
        come: millivolts (float64) and counts (int32) of shape (n, readings
        per scan), number, time (arrival, seconds since the epoch) and
        unit_time (the unit's clock, as Scan.unit_time). names gives each
        column's reading position, "0.3" for channel 0 code 3. Checks,
        starts and stops as scan() does; a damaged scan raises ScanError."""
        if scan_type not in SCAN_TYPES:
            raise ValueError("scan_type must be one of %s, got %r" % (", ".join(SCAN_TYPES), scan_type))
        _whole("n", n, 1, 2 ** 63 - 1)
        need("numpy", "Device.scan_block")
        rows = []  # the block, made once the list is in the DeviceBlock

        def take(number, monotonic, wall, unit, readings):
            block = rows[0]
            i = number - 1
            block.number[i] = number
            block.time[i] = wall
            block.unit_time[i] = unit
            block.millivolts[i] = [mv for _, mv in readings]
            block.counts[i] = [c for c, _ in readings]

        scans = self._start(points, interval, scan_type, n, take)
        rows.append(ScanBlock.empty(n, reading_names(self.block), source="COM%d" % self.com))
        for _ in scans:
            pass
        return rows[0]

    def _scans(self, count, take):
        b = self.block
        buffer = ScanBuffer()
        number = 0
        step = b.ScanInterval  # the interval the unit realises, as CheckScanTime rounded it
        first = None
        try:
            with call_lock:
                exports.StartScanning(b)
            while count is None or number < count:
                with call_lock:  # one scan in, from its bytes to its values, as one step
                    readings = exports.read_scan(b, buffer)
                wall, monotonic = time.time(), time.monotonic()
                number += 1
                if first is None:
                    first = wall
                yield take(number, monotonic, wall, first + (number - 1) * step, readings)
        except BaseException:
            self._stop(quiet=True)
            raise
        else:
            self._stop(quiet=False)
        finally:
            self._scan = None

    def _stop(self, quiet):
        with call_lock:
            self._scan = None
            self._selected = None
            try:
                exports.StopScanning(self.block)
            except exports.Adq32Error:
                if not quiet:  # an error already on its way is the one to report
                    raise


def _as_scan(number, monotonic, wall, unit, readings):
    return Scan(number, monotonic, tuple(mv for _, mv in readings), tuple(c for c, _ in readings), wall, unit)
