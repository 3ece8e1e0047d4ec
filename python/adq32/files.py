"""Reading what the project's programs write: the console's data file,
z90log's CSV, JSON lines and z90 lines, and scan_to_csv's CSV.

read_data_file reads the console's data file as tuples; read_data reads any
of them, telling them apart by their first line, into a ScanBlock; Follower
reads one that is still being written, line by line as it grows.
"""

import datetime
import json
import math
import os
import re
import stat
from typing import NamedTuple, Optional, Tuple

from .scanblock import ScanBlock, need

# A reading of a data line as the console writes it ("%9.3f"): a decimal
# with three places, within the unit's range of -5000 to +5000 mV.
_FIELD = re.compile(r"[-+]?[0-9]+\.[0-9]{3}\Z")
LOWEST_MV, HIGHEST_MV = -5000.0, 5000.0
HIGHEST_COUNTS = 2 ** 24 - 1

# The formats read_data tells apart, with the words it names them by.
FORMATS = {
    "z90": "z90 data lines (z90term's data file, z90log --format z90)",
    "z90log-csv": "z90log's CSV",
    "z90log-jsonl": "z90log's JSON lines",
    "scan_to_csv": "scan_to_csv's CSV",
}
KNOWN_FORMATS = ("z90term's data file, z90log's CSV, JSON lines and z90 lines (--format csv, jsonl, z90) "
                 "and scan_to_csv's CSV")


def parse_data_line(text):
    """The readings of one data line (without its end of line), in order; ()
    for a blank line. ValueError saying what is wrong with any other line."""
    readings = []
    for field in text.split():
        if not _FIELD.match(field):
            raise ValueError("%r is not a reading in mV with three decimals" % field)
        value = float(field)
        if not LOWEST_MV <= value <= HIGHEST_MV:
            raise ValueError("%s mV is outside the unit's range of %g to %g mV" % (field, LOWEST_MV, HIGHEST_MV))
        readings.append(value)
    return tuple(readings)


def _open_regular(path):
    """The file opened for reading in binary, without waiting for a writer
    (a FIFO), or ValueError unless it is a regular file."""
    fd = os.open(path, os.O_RDONLY | getattr(os, "O_NONBLOCK", 0) | getattr(os, "O_CLOEXEC", 0))
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            raise ValueError("%s: not a regular file, so not a data file" % path)
        return os.fdopen(fd, "rb")
    except BaseException:
        os.close(fd)
        raise


def _whole_lines(f, path):
    """(number, text) of each line; ValueError for a last line without its end
    of line (cut short while it was written) or one that is not text."""
    for number, raw in enumerate(f, 1):
        where = "%s, line %d" % (path, number)
        if not raw.endswith(b"\n"):
            raise ValueError("%s: the last line is cut short (no end of line): %r" % (where, raw))
        try:
            yield number, raw.decode("utf-8").rstrip("\n")
        except UnicodeDecodeError:
            raise ValueError("%s: not text: %r" % (where, raw.rstrip(b"\n"))) from None


def read_data_file(path):
    """The scans of a z90term data file: one tuple of millivolts per line,
    in the order of the readings (self-calibration scans begin with their two
    calibration readings). Blank lines are skipped.

    Raises ValueError naming the file and line for a line that is not
    readings, for a last line without its end of line (a line cut short is
    not taken for a shorter scan), and for anything but a regular file (a
    FIFO or a device would never end); OSError when it cannot be read."""
    scans = []
    with _open_regular(path) as f:
        for number, text in _whole_lines(f, path):
            try:
                if not text.isascii():
                    raise ValueError("not text: %r" % text.encode("utf-8"))
                readings = parse_data_line(text)
            except ValueError as e:
                raise ValueError("%s, line %d: %s" % (path, number, e)) from None
            if readings:
                scans.append(readings)
    return scans


# ---- the fields of the other formats ------------------------------------------

class Row(NamedTuple):
    """One scan of a file. Times are None where the format has none."""

    number: int
    millivolts: Tuple[float, ...]
    counts: Optional[Tuple[int, ...]] = None
    time: Optional[float] = None
    unit_time: Optional[float] = None
    elapsed: Optional[float] = None
    extra: Tuple[int, ...] = ()


_DECIMAL = re.compile(r"[-+]?[0-9]+(\.[0-9]+)?\Z")
_ISO_TIME = re.compile(r"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(\.[0-9]{1,6})?Z\Z")


def parse_millivolts(text):
    """A reading in mV: a decimal within the unit's range; "" or None (what
    z90log writes for a reading that is not a number) is NaN."""
    if text is None or text == "":
        return math.nan
    if isinstance(text, bool) or not isinstance(text, (str, int, float)):
        raise ValueError("%r is not a reading in mV" % (text,))
    if isinstance(text, str) and not _DECIMAL.match(text):
        raise ValueError("%r is not a reading in mV" % (text,))
    value = float(text)
    if not LOWEST_MV <= value <= HIGHEST_MV:
        raise ValueError("%s mV is outside the unit's range of %g to %g mV" % (text, LOWEST_MV, HIGHEST_MV))
    return value


def parse_counts(value):
    """A reading in counts: a whole number from 0 to 2^24 - 1."""
    if isinstance(value, str):
        if not value.isdigit() or not value.isascii():
            raise ValueError("%r is not a reading in counts" % value)
        value = int(value)
    if isinstance(value, bool) or not isinstance(value, int) or not 0 <= value <= HIGHEST_COUNTS:
        raise ValueError("%r is not a reading in counts (0 to %d)" % (value, HIGHEST_COUNTS))
    return value


def parse_iso_time(text):
    """Seconds since the epoch of a UTC time as z90log writes it, 2026-12-24T07:25:06.571Z."""
    if not isinstance(text, str) or not _ISO_TIME.match(text):
        raise ValueError("%r is not a time like 2026-12-24T07:25:06.571Z" % (text,))
    return datetime.datetime.fromisoformat(text[:-1] + "+00:00").timestamp()


def parse_time(value):
    """A time as z90log may give it: an ISO UTC time, or seconds since the epoch."""
    if isinstance(value, str) and "T" in value:
        return parse_iso_time(value)
    if isinstance(value, (int, float, str)) and not isinstance(value, bool):
        if isinstance(value, str) and not _DECIMAL.match(value):
            raise ValueError("%r is not a time" % value)
        seconds = float(value)
        if math.isfinite(seconds) and seconds >= 0:
            return seconds
    raise ValueError("%r is not a time" % (value,))


def parse_number(value):
    """A scan number: a whole number from 1."""
    number = int(value) if isinstance(value, str) and value.isdigit() and value.isascii() else value
    if isinstance(number, bool) or not isinstance(number, int) or number < 1:
        raise ValueError("%r is not a scan number" % (value,))
    return number


def detect_format(line):
    """The name of the format whose files begin with this line, else None."""
    if _is_z90log_header(line.split(",")):
        return "z90log-csv"
    if line.startswith("scan,seconds"):
        return "scan_to_csv"
    if line.lstrip().startswith("{"):
        return "z90log-jsonl"
    if re.match(r"\s*[-+]?[0-9]", line) and "," not in line:
        return "z90"
    return None


class _Z90Lines:
    """The console's data lines, which z90log writes too: no names, no times."""

    def __init__(self):
        self.names = None
        self.count = 0

    def line(self, text):
        readings = parse_data_line(text)
        if not readings:
            return None
        self.count += 1
        return Row(self.count, readings)


# z90log's csv columns that are not readings: the times, the run and the scan.
_CSV_TIMES = ("time", "unit_time", "run", "scan")


def _is_z90log_header(fields):
    # time first, then nothing but the other such columns up to the scan.
    if fields[0] != "time" or "scan" not in fields:
        return False
    return all(f in _CSV_TIMES for f in fields[:fields.index("scan")])


def _reading_columns(header):
    """The columns of millivolts: not the times, the run or the scan, and not
    a scaled value, which follows its reading as READING_UNIT."""
    keep = []
    for i, name in enumerate(header):
        if name in _CSV_TIMES:
            continue
        before = header[i - 1] if i > 0 else None
        if before is not None and before not in _CSV_TIMES and name.startswith(before + "_"):
            continue
        keep.append(i)
    return keep


class _Z90logCsv:
    """time,unit_time,run,scan,<name>[,<name>_<unit>]...; the times, the run
    and the scaled values are known by their columns' names wherever they stand."""

    def __init__(self):
        self.header = None
        self.names = None

    def line(self, text):
        fields = text.split(",")
        if _is_z90log_header(fields):
            if self.header is None:
                self.header = fields
                self.columns = _reading_columns(fields)
                self.names = [fields[i] for i in self.columns]
                if not self.names or "" in self.names or len(set(fields)) != len(fields):
                    raise ValueError("a header without the readings' names: %r" % text)
            elif fields != self.header:  # another run appended, with another list
                raise ValueError("a second header naming other readings: %r" % text)
            return None
        if len(fields) != len(self.header):
            raise ValueError("%d fields where the header has %d" % (len(fields), len(self.header)))
        values = dict(zip(self.header, fields))
        unit_time = parse_time(values["unit_time"]) if "unit_time" in values else None
        mv = tuple(parse_millivolts(fields[i]) for i in self.columns)
        return Row(parse_number(values["scan"]), mv, time=parse_iso_time(values["time"]), unit_time=unit_time)


class _Z90logJsonl:
    """{"unit","scan","time","mv","counts"}, and "unit_time" and "names" when given."""

    def __init__(self):
        self.names = None

    def line(self, text):
        if not text.strip():
            return None
        try:
            record = json.loads(text)
        except ValueError:
            raise ValueError("not a JSON object: %r" % text) from None
        if not isinstance(record, dict) or not all(k in record for k in ("scan", "time", "mv")):
            raise ValueError("not an object with scan, time and mv: %r" % text)
        if not isinstance(record["mv"], list):
            raise ValueError("mv is not a list: %r" % text)
        mv = tuple(parse_millivolts(v) for v in record["mv"])
        counts = None
        if "counts" in record:
            if not isinstance(record["counts"], list) or len(record["counts"]) != len(mv):
                raise ValueError("counts is not a list as long as mv: %r" % text)
            counts = tuple(parse_counts(c) for c in record["counts"])
        names = record.get("names")
        if names is None and isinstance(record.get("points"), list):
            # z90log's points: each reading's position, and its name when it has one.
            names = [p.get("name") or p.get("position") if isinstance(p, dict) else None for p in record["points"]]
        if names is not None:
            if (not isinstance(names, list) or len(names) != len(mv)
                    or not all(isinstance(n, str) and n for n in names)):
                raise ValueError("names is not a list of names as long as mv: %r" % text)
            if self.names is None:
                self.names = names
            elif names != self.names:
                raise ValueError("names %r where the lines before had %r" % (names, self.names))
        unit_time = parse_time(record["unit_time"]) if "unit_time" in record else None
        return Row(parse_number(record["scan"]), mv, counts, parse_iso_time(record["time"]), unit_time)


_POINT = re.compile(r"([0-5])/([0-9]|1[0-5]) mV\Z")
_CALIBRATION_COLUMNS = ["offset_cal_counts", "full_scale_cal_counts"]


class _ScanToCsv:
    """scan,seconds[,offset_cal_counts,full_scale_cal_counts],<c>/<k> mV..."""

    def __init__(self):
        self.header = None
        self.names = None
        self.calibrations = 0

    def line(self, text):
        fields = text.split(",")
        if self.header is None:
            rest = fields[2:]
            if rest[:2] == _CALIBRATION_COLUMNS:
                self.calibrations, rest = 2, rest[2:]
            names = []
            for column in rest:
                point = _POINT.match(column)
                if not point:
                    raise ValueError("%r is not a column of readings like '0/3 mV'" % column)
                names.append("%s.%s" % point.groups())
            if not names:
                raise ValueError("a header without readings: %r" % text)
            self.header, self.names = fields, names
            return None
        if len(fields) != len(self.header):
            raise ValueError("%d fields where the header has %d" % (len(fields), len(self.header)))
        if not _DECIMAL.match(fields[1]):
            raise ValueError("%r is not a number of seconds" % fields[1])
        first = 2 + self.calibrations
        return Row(parse_number(fields[0]), tuple(parse_millivolts(f) for f in fields[first:]),
                   elapsed=float(fields[1]), extra=tuple(parse_counts(f) for f in fields[2:first]))


_READERS = {"z90": _Z90Lines, "z90log-csv": _Z90logCsv, "z90log-jsonl": _Z90logJsonl, "scan_to_csv": _ScanToCsv}


class LineReader:
    """The scans of the lines of one file, fed in order; the format is the
    one its first line that is not blank begins."""

    def __init__(self, path):
        self.path = path
        self.format = None
        self._reader = None

    @property
    def names(self):
        """The readings' names where the file gives them, else None."""
        return self._reader.names if self._reader else None

    def line(self, number, text):
        """The Row of one line (without its end of line), or None for a header
        or a blank line; ValueError naming the file and line otherwise."""
        if self._reader is None:
            if not text.strip():
                return None
            self.format = detect_format(text)
            if self.format is None:
                raise ValueError("%s: not a file of a known format (line %d: %r); this reads %s"
                                 % (self.path, number, text[:60], KNOWN_FORMATS))
            self._reader = _READERS[self.format]()
        try:
            return self._reader.line(text)
        except ValueError as e:
            raise ValueError("%s, line %d: %s" % (self.path, number, e)) from None


def default_names(width):
    return ["reading %d" % k for k in range(1, width + 1)]


def block_of(rows, names, format, source):
    """A ScanBlock of Rows (needs numpy). Rows narrower than the widest (runs
    of other lists appended to one data file) are filled up with NaN."""
    np = need("numpy", "read_data")
    width = max([len(r.millivolts) for r in rows] + [len(names or ())])
    names = list(names) if names else default_names(width)
    mv = np.full((len(rows), width), np.nan)
    for i, r in enumerate(rows):
        mv[i, :len(r.millivolts)] = r.millivolts

    def column(field, dtype=np.float64):
        values = [getattr(r, field) for r in rows]
        return np.array(values, dtype) if rows and all(v is not None for v in values) else None

    counts = None
    if rows and all(r.counts is not None for r in rows):
        counts = np.zeros((len(rows), width), np.int32)
        for i, r in enumerate(rows):
            counts[i, :len(r.counts)] = r.counts
    block = ScanBlock(names, mv, counts, np.array([r.number for r in rows], np.int64), column("time"),
                      column("unit_time"), column("elapsed"), format=format, source=source)
    if format == "scan_to_csv" and rows and rows[0].extra:
        extra = np.array([r.extra for r in rows], np.int32)
        block.extra = {name: extra[:, i] for i, name in enumerate(_CALIBRATION_COLUMNS)}
    return block


def read_data(path):
    """Any file the project writes, as a ScanBlock (needs numpy): z90term's
    data file, z90log's CSV, JSON lines or z90 lines, scan_to_csv's CSV.

    The format is told by the first line; block.format names it. names are
    the header's or the lines' names where the file has them ("reading 1"...
    for data lines). time is there for z90log's files, unit_time where z90log
    gives it, elapsed for scan_to_csv's; counts for z90log's JSON lines.
    scan_to_csv's calibration counts are in block.extra. ValueError, naming
    the file and line, for a file of no known format and for a line that is
    not of its format; as read_data_file, a last line cut short and anything
    but a regular file are refused."""
    need("numpy", "read_data")
    reader = LineReader(path)
    rows = []
    with _open_regular(path) as f:
        for number, text in _whole_lines(f, path):
            row = reader.line(number, text)
            if row is not None:
                rows.append(row)
    if reader.format is None:
        raise ValueError("%s holds no scans; this reads %s" % (path, KNOWN_FORMATS))
    return block_of(rows, reader.names, reader.format, path)


class Follower:
    """A file that a program is still writing, read as it grows: poll() gives
    the Rows of the whole lines written since the last call. When the file is
    replaced or cut back (a log rotation), it is read again from its start."""

    def __init__(self, path):
        self.path = path
        self._file = None
        self._reader = None
        self._partial = b""
        self._number = 0

    @property
    def format(self):
        return self._reader.format if self._reader else None

    @property
    def names(self):
        return self._reader.names if self._reader else None

    def _reopen_if_replaced(self):
        try:
            now = os.stat(self.path)
        except FileNotFoundError:
            return  # between a rotation's rename and the new file
        if self._file is not None:
            mine = os.fstat(self._file.fileno())
            if (mine.st_ino, mine.st_dev) == (now.st_ino, now.st_dev) and now.st_size >= self._file.tell():
                return
            self._file.close()
            self._file = None
        self._file = _open_regular(self.path)
        self._reader = LineReader(self.path)
        self._partial = b""
        self._number = 0

    def poll(self):
        self._reopen_if_replaced()
        if self._file is None:
            return []
        data = self._partial + self._file.read()
        lines = data.split(b"\n")
        self._partial = lines.pop()  # a line still being written waits for its end
        rows = []
        for raw in lines:
            self._number += 1
            try:
                text = raw.decode("utf-8")
            except UnicodeDecodeError:
                raise ValueError("%s, line %d: not text: %r" % (self.path, self._number, raw)) from None
            row = self._reader.line(self._number, text)
            if row is not None:
                rows.append(row)
        return rows

    def close(self):
        if self._file is not None:
            self._file.close()
            self._file = None
