"""A block of scans as arrays: what Device.scan_block and read_data return.

numpy and pandas are optional: this module imports without them, and what
needs one raises MissingPackage naming it.
"""

import importlib

from .block import SCAN_SELFCAL, SCAN_SINGLE

# Debian's package of each optional module.
_DEBIAN = {"numpy": "python3-numpy", "pandas": "python3-pandas", "matplotlib": "python3-matplotlib"}


class MissingPackage(ImportError):
    """An optional package that a function needs is not installed."""


def need(module, what):
    """The module, or MissingPackage saying that `what` needs it and how to get it."""
    try:
        return importlib.import_module(module)
    except ImportError:
        raise MissingPackage("%s needs %s, which is not installed (Debian: apt-get install %s, then run "
                             "/usr/bin/python3)" % (what, module, _DEBIAN.get(module, module)),
                             name=module) from None


def position_name(channel, code):
    """The name of a reading position: "0.3" for channel 0 code 3."""
    return "%d.%d" % (channel, code)


def reading_names(block):
    """The names of the readings of one scan of a DeviceBlock, in the order
    the unit sends them: a self-calibration scan begins with "offset" and
    "fullscale", as z90log names them."""
    if block.ScanType == SCAN_SINGLE:
        return [position_name(block.Channel, block.SubChannel)]
    names = ["offset", "fullscale"] if block.ScanType == SCAN_SELFCAL else []
    for channel, word in enumerate(block.ScanCodes):
        names.extend(position_name(channel, k) for k in range(word // 16, word % 16 + 1))
    return names


class ScanBlock:
    """n scans of the same readings, as arrays of n rows.

    names      the readings' names, one per column
    millivolts float64 (n, len(names)); NaN where a file holds no value
    counts     int32 (n, len(names)), or None when the source has no counts
    number     int64 (n,): the scans' numbers
    time       float64 (n,): wall-clock arrival, seconds since the epoch; or None
    unit_time  float64 (n,): the unit's own clock on the same scale; or None
    elapsed    float64 (n,): seconds since the run began, where a file gives
               only that (scan_to_csv); or None
    format     what it came from: "device", or read_data's name of the file's format
    extra      other columns by name (scan_to_csv's calibration counts), each of n values
    """

    def __init__(self, names, millivolts, counts=None, number=None, time=None, unit_time=None, elapsed=None,
                 format="device", source=None):
        self.names = list(names)
        self.millivolts = millivolts
        self.counts = counts
        self.number = number
        self.time = time
        self.unit_time = unit_time
        self.elapsed = elapsed
        self.format = format
        self.source = source
        self.extra = {}

    @classmethod
    def empty(cls, n, names, **kwargs):
        """A block of n rows to be filled in: readings NaN, counts 0, times NaN."""
        np = need("numpy", "a block of scans")
        shape = (n, len(names))
        return cls(names, np.full(shape, np.nan), np.zeros(shape, np.int32), np.zeros(n, np.int64),
                   np.full(n, np.nan), np.full(n, np.nan), **kwargs)

    def __len__(self):
        return len(self.millivolts)

    def __repr__(self):
        return "<adq32.ScanBlock %d scans of %s from %s>" % (len(self), ", ".join(self.names), self.source
                                                               or self.format)

    def to_dataframe(self):
        """A pandas DataFrame: one column of millivolts per reading, named as
        in `names`, indexed by the arrival time (UTC) where there is one, else
        by the scan number; the scan number and the unit's clock as columns."""
        pd = need("pandas", "to_dataframe")
        np = need("numpy", "to_dataframe")

        def utc(seconds):  # to the microsecond: a float of nanoseconds would show its rounding
            return pd.to_datetime(np.round(np.asarray(seconds) * 1e6).astype(np.int64), unit="us", utc=True)
        columns = {"scan": self.number}
        if self.unit_time is not None:
            columns["unit_time"] = utc(self.unit_time)
        if self.elapsed is not None:
            columns["elapsed"] = self.elapsed
        for i, name in enumerate(self.names):
            columns[name] = self.millivolts[:, i]
        if self.time is not None:
            index = pd.DatetimeIndex(utc(self.time), name="time")
        else:
            index = pd.Index(self.number, name="scan")
            del columns["scan"]
        return pd.DataFrame(columns, index=index)
