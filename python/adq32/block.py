"""The device parameter block and the scan buffer, as laid out in adq32.h."""

import ctypes

SCAN_BUFFER_CAPACITY = 1000  # ADQ32_SCAN_BUFFER_CAPACITY

# Serial ports: DeviceBlock.Port 0 .. PORT_COUNT - 1 is COM1 .. COM16.
PORT_COUNT = 16
# Line rates in baud by DeviceBlock.BaudCode.
BAUD_RATES = (9600, 4800, 2400, 1200, 600, 300)
BAUD_CODES = len(BAUD_RATES)

# Bytes of the scan stream.
SCAN_START = 240
SCAN_END = 15
SCAN_TOO_FAST = 10

# DeviceBlock.ScanType
SCAN_SINGLE = 0
SCAN_NORMAL = 1
SCAN_SELFCAL = 2

# DeviceBlock.Filter
FILTER_4HZ = 0
FILTER_40HZ = 1
FILTER_400HZ = 2

# A ScanCodes word that leaves its channel out of the scan list.
SKIP_CHANNEL = 16


class DeviceBlock(ctypes.Structure):
    """The record a caller fills in and passes to the exports (96 bytes, 1-byte packing).

    Field names, order and widths are those of ``DeviceBlock`` in adq32.h.
    """

    _pack_ = 1
    _fields_ = [
        ("Port", ctypes.c_int16),              # serial port number less one: 0 = COM1
        ("ScanInterval", ctypes.c_double),     # seconds from one scan start to the next
        ("PointsPerScan", ctypes.c_int16),     # readings in one scan
        ("ScanType", ctypes.c_int16),          # 0 single channel, 1 normal, 2 self-calibration
        ("ScanCodes", ctypes.c_int16 * 6),     # per channel: first code * 16 + last; 16 skips
        ("SingleChannelCode", ctypes.c_int16), # caller's own
        ("DigitalInputs", ctypes.c_int16),     # written by GetDigIn
        ("Version", ctypes.c_int16),           # written by GetVer and SignOn
        ("Channel", ctypes.c_int16),           # A/D input channel
        ("SubChannel", ctypes.c_int16),        # external control code 0..15
        ("Counts", ctypes.c_int32),            # last reading in counts
        ("Millivolts", ctypes.c_double),       # last reading in millivolts
        ("DigitalOutput", ctypes.c_int32),     # caller's own
        ("WordLength", ctypes.c_int16),        # 3 = 24-bit readings, 2 = 16-bit
        ("Polarity", ctypes.c_int16),          # 0 unipolar, other bipolar
        ("ErrorCode", ctypes.c_int32),         # reason of the last GetConversion/GetOneScan failure
        ("Filter", ctypes.c_int16),            # 0 = 4 Hz, 1 = 40 Hz, 2 = 400 Hz
        ("Gain", ctypes.c_int16),              # 1..128, a power of two
        ("SampleRate", ctypes.c_float),        # conversions per second; the realised rate after SignOn
        ("ModeRate", ctypes.c_int16),          # AD-mode bytes, computed by the library
        ("ModeFlags", ctypes.c_int16),
        ("ModeGain", ctypes.c_int16),
        ("BaudCode", ctypes.c_int16),          # 0..5: 9600, 4800, 2400, 1200, 600, 300 baud
        ("Asleep", ctypes.c_int16),            # caller's own
        ("StandBy", ctypes.c_int16),           # 0 normal, 1 standby
        ("CounterPreset", ctypes.c_int32),     # counter/timer preset; -1 for none
        ("RemoteAveraging", ctypes.c_uint32),  # conversions averaged per reading, a power of two
        ("OutQueueSize", ctypes.c_uint32),     # output queue size requested at sign-on
        ("InQueueSize", ctypes.c_uint32),      # input queue size
    ]

    @classmethod
    def defaults(cls, com=1, **settings):
        """A block with z90term's start settings on port COM<com>.

        9600 baud, 10 conversions per second, gain 1, bipolar 24-bit readings,
        no averaging, the 400 Hz filter, a 2 s scan interval, no counter
        preset; the serial queues are roomier than z90term's, 4096 bytes in
        and 1024 out. Keyword arguments set further fields by name.
        """
        if not 1 <= com <= PORT_COUNT:
            raise ValueError("com must be 1 to %d, got %r" % (PORT_COUNT, com))
        block = cls()
        block.Port = com - 1
        block.BaudCode = 0
        block.SampleRate = 10.0
        block.Gain = 1
        block.WordLength = 3
        block.Polarity = 1
        block.RemoteAveraging = 1
        block.Filter = FILTER_400HZ
        block.ScanInterval = 2.0
        block.ScanType = SCAN_NORMAL
        block.CounterPreset = -1
        block.OutQueueSize = 1024
        block.InQueueSize = 4096
        for name, value in settings.items():
            if name not in cls.field_names():
                raise AttributeError("DeviceBlock has no field %r" % (name,))
            setattr(block, name, value)
        return block

    @classmethod
    def field_names(cls):
        return [name for name, _ in cls._fields_]

    def set_scan_list(self, points):
        """Fills ScanCodes and PointsPerScan from {channel: (first, last)} for channels 0..5.

        A channel given as a plain int code K means (K, K); channels not named are skipped.
        """
        codes = [SKIP_CHANNEL] * 6
        total = 0
        for channel, span in points.items():
            if not 0 <= channel <= 5:
                raise ValueError("scan channels are 0 to 5, got %r" % (channel,))
            first, last = (span, span) if isinstance(span, int) else span
            if not 0 <= first <= last <= 15:
                raise ValueError("control codes must satisfy 0 <= first <= last <= 15, got %r" % (span,))
            codes[channel] = first * 16 + last
            total += last - first + 1
        self.ScanCodes[:] = codes
        self.PointsPerScan = total

    def __repr__(self):
        fields = []
        for name in self.field_names():
            value = getattr(self, name)
            if name == "ScanCodes":
                value = list(value)
            fields.append("%s=%r" % (name, value))
        return "DeviceBlock(%s)" % ", ".join(fields)


assert ctypes.sizeof(DeviceBlock) == 96, "DeviceBlock must be 96 bytes"

class ScanBuffer(ctypes.Array):
    """The caller's scan buffer: one received byte per 32-bit element, 1000 elements."""

    _type_ = ctypes.c_int32
    _length_ = SCAN_BUFFER_CAPACITY
