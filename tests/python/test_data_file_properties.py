"""Properties of adq32.read_data_file on generated files, with hypothesis.

Whatever the bytes, the reader either gives scans of readings the unit can
give or raises ValueError; a file cut anywhere gives the scans of its whole
lines or an error, never a changed last scan.
"""

import os
import tempfile
import unittest

from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import adq32

# Readings as the console writes them: millivolts in the unit's range, "%9.3f  ".
readings = st.integers(min_value=-5000000, max_value=5000000).map(lambda n: n / 1000.0)
scans = st.lists(st.lists(readings, min_size=1, max_size=8), max_size=6)
SETTINGS = settings(max_examples=150, deadline=None, database=None, suppress_health_check=[HealthCheck.too_slow])


def data_line(scan):
    return "".join("%9.3f  " % mv for mv in scan) + "\n"


class ReadDataFile(unittest.TestCase):
    def setUp(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        self.path = os.path.join(folder.name, "run.dat")

    def read(self, data):
        with open(self.path, "wb") as f:
            f.write(data)
        return adq32.read_data_file(self.path)

    @SETTINGS
    @given(scans)
    def test_what_the_console_writes_reads_back(self, written):
        got = self.read("".join(map(data_line, written)).encode("ascii"))
        self.assertEqual(got, [tuple(float("%.3f" % mv) for mv in scan) for scan in written])

    @SETTINGS
    @given(scans, st.data())
    def test_a_file_cut_anywhere_gives_its_whole_lines_or_an_error(self, written, data):
        lines = [data_line(scan).encode("ascii") for scan in written]
        whole = b"".join(lines)
        cut = data.draw(st.integers(min_value=0, max_value=len(whole)), label="cut")
        try:
            got = self.read(whole[:cut])
        except ValueError as e:
            self.assertIn("cut short", str(e))
            return
        complete = sum(1 for end in _line_ends(lines) if end <= cut)
        self.assertEqual(cut, sum(map(len, lines[:complete])), "only a cut at a line end reads")
        self.assertEqual(got, [tuple(float("%.3f" % mv) for mv in scan) for scan in written[:complete]])

    @SETTINGS
    @given(st.binary(max_size=200) | st.text(alphabet=" \t\r\n0123456789.-+eEnaifx", max_size=80).map(str.encode))
    def test_any_bytes_give_readings_in_range_or_a_value_error(self, data):
        try:
            got = self.read(data)
        except ValueError as e:
            self.assertIn(self.path, str(e))
            return
        self.assertTrue(data == b"" or data.endswith(b"\n"))
        for scan in got:
            self.assertIsInstance(scan, tuple)
            self.assertTrue(scan)
            for mv in scan:
                self.assertTrue(-5000.0 <= mv <= 5000.0, mv)


def _line_ends(lines):
    end = 0
    for line in lines:
        end += len(line)
        yield end


if __name__ == "__main__":
    unittest.main()
