"""Scan blocks, read_data, plot and watch: numpy, pandas and matplotlib, so
run by Debian's interpreter, against z90sim and on the files that z90term,
z90log and scan_to_csv wrote there.

The simulated unit's inputs: channel 0 code 0 1000 mV, channel 1 code 0
2500 mV, codes K = 1..15 of channels 0-5 K x 250 mV.
"""

import math
import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest

import numpy as np

import adq32
from adq32 import files
from adq32.plots import FileSource, UnitSource, watch
from test_api import HAVE_Z90TERM, PACKAGE_DIR, run_module, wait_until, write_z90term_data_file
from test_device import HAVE_SIM, SIM, OnSimulator

BIN = os.path.dirname(SIM)
Z90LOG = os.path.join(BIN, "z90log")
SCAN_TO_CSV = os.path.join(BIN, "scan_to_csv")
HAVE_PROGRAMS = HAVE_SIM and os.access(Z90LOG, os.X_OK) and os.access(SCAN_TO_CSV, os.X_OK)

# z90log's scan list 0:0-2,1:0 and scan_to_csv's 0,1:1-2: what each reading is.
LOG_LIST, LOG_MV = "0:0-2,1:0", [1000.0, 250.0, 500.0, 2500.0]
CSV_LIST, CSV_MV = "0,1:1-2", [1000.0, 250.0, 500.0]


def write(folder, name, text):
    path = os.path.join(folder, name)
    with open(path, "wb" if isinstance(text, bytes) else "w") as f:
        f.write(text)
    return path


def png_size(path):
    import matplotlib.image
    image = matplotlib.image.imread(path)
    return image.shape[1], image.shape[0]


def seconds_of(datetimes):
    return np.asarray(datetimes, "datetime64[us]").astype(np.int64) / 1e6


class Folder(unittest.TestCase):
    def setUp(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        self.dir = folder.name


class ReadData(Folder):
    """Each format from a small file as the programs write it."""

    FILES = {
        "z90log-csv": ("time,scan,ch0.0,ch1.3\n"
                       "2026-12-24T07:25:06.571Z,1,1000.000,750.000\n"
                       "2026-12-24T07:25:07.569Z,2,,-0.001\n",
                       ["ch0.0", "ch1.3"], [[1000.0, 750.0], [math.nan, -0.001]], 1798097106.571),
        "z90log-jsonl": ('{"unit":"COM1","scan":1,"time":"2026-12-24T07:25:06.571Z","mv":[1000.000,750.000],'
                         '"counts":[10066330,9646899]}\n'
                         '{"unit":"COM1","scan":2,"time":"2026-12-24T07:25:07.569Z","mv":[null,-0.001],'
                         '"counts":[0,8388608]}\n',
                         ["reading 1", "reading 2"], [[1000.0, 750.0], [math.nan, -0.001]], 1798097106.571),
        "z90": (" 1000.000    750.000  \n\n 1000.000     -0.001  \n",
                ["reading 1", "reading 2"], [[1000.0, 750.0], [1000.0, -0.001]], None),
        "scan_to_csv": ("scan,seconds,0/0 mV,1/3 mV\n1,0.189,999.999758,750.000\n2,0.689,1000.0,-0.001\n",
                        ["0.0", "1.3"], [[999.999758, 750.0], [1000.0, -0.001]], None),
    }

    def test_each_format_is_recognised_and_read(self):
        for fmt, (text, names, mv, first_time) in self.FILES.items():
            with self.subTest(format=fmt):
                block = adq32.read_data(write(self.dir, "data", text))
                self.assertEqual(block.format, fmt)
                self.assertEqual(block.names, names)
                self.assertEqual(block.millivolts.dtype, np.float64)
                np.testing.assert_array_equal(block.millivolts, np.array(mv))
                np.testing.assert_array_equal(block.number, [1, 2])
                if first_time is None:
                    self.assertIsNone(block.time)
                else:
                    self.assertAlmostEqual(block.time[0], first_time, places=3)
                    self.assertAlmostEqual(block.time[1] - block.time[0], 0.998, places=3)
                self.assertEqual(block.counts is not None, fmt == "z90log-jsonl")
                self.assertEqual(block.elapsed is not None, fmt == "scan_to_csv")
        counts = adq32.read_data(write(self.dir, "j", self.FILES["z90log-jsonl"][0])).counts
        self.assertEqual(counts.dtype, np.int32)
        np.testing.assert_array_equal(counts, [[10066330, 9646899], [0, 8388608]])

    def test_the_columns_z90log_writes_now_are_read(self):
        # The run, the unit's clock, a named reading with its scaled value
        # beside it; in JSON the points give the names.
        cases = [
            ("time,unit_time,run,scan,inlet,inlet_degC,ch1.3\n"
             "2026-12-24T07:25:06.571Z,1798097106.571,1798097100000,1,1000.000,75,750.000\n",
             "z90log-csv", ["inlet", "ch1.3"]),
            ('{"unit":"COM1","run":1798097100000,"scan":1,"time":"2026-12-24T07:25:06.571Z",'
             '"unit_time":1798097106.571,"mv":[1000.000,750.000],"counts":[10066330,9646899],'
             '"points":[{"position":"0.0","name":"inlet","mv":1000.000,"value":75,"unit":"degC"},'
             '{"position":"1.3","mv":750.000}]}\n',
             "z90log-jsonl", ["inlet", "1.3"]),
        ]
        for text, fmt, names in cases:
            with self.subTest(format=fmt):
                block = adq32.read_data(write(self.dir, "now", text))
                self.assertEqual((block.format, block.names), (fmt, names))
                np.testing.assert_array_equal(block.millivolts, [[1000.0, 750.0]])
                self.assertAlmostEqual(block.unit_time[0], 1798097106.571, places=3)

    def test_lines_with_the_unit_clock_and_names_are_read(self):
        # z90log's lines may carry the unit's clock and the readings' names.
        cases = [
            ("time,scan,unit_time,ch0.0\n2026-12-24T07:25:06.571Z,1,2026-12-24T07:25:06.500Z,1000.000\n",
             ["ch0.0"], 1798097106.5),
            ("time,scan,ch0.0,unit_time\n2026-12-24T07:25:06.571Z,1,1000.000,1798097106.5\n", ["ch0.0"],
             1798097106.5),
            ("time,unit_time,scan,ch0.0\n2026-12-24T07:25:06.571Z,1798097106.5,1,1000.000\n", ["ch0.0"],
             1798097106.5),
            ('{"unit":"COM1","scan":1,"time":"2026-12-24T07:25:06.571Z","unit_time":1798097106.5,'
             '"names":["pressure"],"mv":[1000.0],"counts":[10066330],"extra":{"a":1}}\n', ["pressure"],
             1798097106.5),
            ('{"scan":1,"time":"2026-12-24T07:25:06.571Z","unit_time":"2026-12-24T07:25:06.500Z",'
             '"mv":[1000.0]}\n', ["reading 1"], 1798097106.5),
        ]
        for text, names, unit_time in cases:
            with self.subTest(text=text):
                block = adq32.read_data(write(self.dir, "data", text))
                self.assertEqual(block.names, names)
                np.testing.assert_array_equal(block.millivolts, [[1000.0]])
                self.assertAlmostEqual(block.unit_time[0], unit_time, places=3)
                self.assertAlmostEqual(block.time[0], 1798097106.571, places=3)

    def test_a_line_not_of_its_format_is_named(self):
        head = "time,scan,ch0.0\n"
        cases = [
            (head + "2026-12-24T07:25:06.571Z,1\n", "line 2: 2 fields where the header has 3"),
            (head + "2026-12-24 07:25:06,1,1000.000\n", "line 2: '2026-12-24 07:25:06' is not a time"),
            (head + "2026-12-24T07:25:06.571Z,1,6000.000\n", "line 2: 6000.000 mV is outside the unit's range"),
            (head + "2026-12-24T07:25:06.571Z,1,nan\n", "line 2: 'nan' is not a reading in mV"),
            (head + "2026-12-24T07:25:06.571Z,0,1.000\n", "line 2: '0' is not a scan number"),
            (head + "time,scan,ch0.1\n", "line 2: a second header naming other readings"),
            ('{"scan":1,"time":"2026-12-24T07:25:06.571Z"}\n', "line 1: not an object with scan, time and mv"),
            ('{"scan":1,"time":"2026-12-24T07:25:06.571Z","mv":[1.0],"counts":[16777216]}\n',
             "line 1: 16777216 is not a reading in counts"),
            ('{"scan":1,"time":"2026-12-24T07:25:06.571Z","mv":[1.0],"counts":[1,2]}\n',
             "line 1: counts is not a list as long as mv"),
            ('{"scan":1,"time":"x","mv":[1.0]}\n{"scan"\n', "line 1: 'x' is not a time"),
            ('{"scan":1,"time":"2026-12-24T07:25:06.571Z","mv":[true]}\n', "line 1: True is not a reading in mV"),
            ("scan,seconds,0/0 mV\n1,0.1,1000.0\n2,soon,1000.0\n", "line 3: 'soon' is not a number of seconds"),
            ("scan,seconds,0/16 mV\n", "line 1: '0/16 mV' is not a column of readings"),
            (" 1000.000  \n 1000.0  \n", "line 2: '1000.0' is not a reading in mV with three decimals"),
            (head + "2026-12-24T07:25:06.571Z,1,1000.000", "line 2: the last line is cut short"),
            ("hello, world\n", "not a file of a known format (line 1: 'hello, world'); this reads z90term's "
                               "data file, z90log's CSV, JSON lines and z90 lines"),
            ("\n\n", "holds no scans; this reads z90term's data file"),
        ]
        for text, words in cases:
            with self.subTest(text=text):
                path = write(self.dir, "data", text)
                with self.assertRaises(ValueError) as caught:
                    adq32.read_data(path)
                self.assertIn(path, str(caught.exception))
                self.assertIn(words, str(caught.exception))

    def test_what_is_not_a_regular_file_is_refused_at_once(self):
        fifo = os.path.join(self.dir, "run.csv")
        os.mkfifo(fifo)
        with self.assertRaises(ValueError) as caught:
            adq32.read_data(fifo)  # would wait for a writer if opened plainly
        self.assertIn("not a regular file", str(caught.exception))

    def test_runs_of_other_lists_in_one_data_file_are_filled_up(self):
        block = adq32.read_data(write(self.dir, "run.dat", " 1000.000  \n 1000.000    250.000  \n"))
        self.assertEqual(block.names, ["reading 1", "reading 2"])
        np.testing.assert_array_equal(block.millivolts, [[1000.0, math.nan], [1000.0, 250.0]])

    def test_the_format_is_told_by_the_first_line(self):
        cases = [
            ("time,scan,ch0.0", "z90log-csv"),
            ("time,unit_time,scan,pressure", "z90log-csv"),
            ("time,ch0.0,ch0.1,scan", None),
            ('{"unit":"COM1","scan":1}', "z90log-jsonl"),
            ("scan,seconds,0/0 mV", "scan_to_csv"),
            (" 1000.000    250.000  ", "z90"),
            ("-4999.999  ", "z90"),
            ("1,2,3", None),
            ("time;scan", None),
            ("# a comment", None),
        ]
        for line, fmt in cases:
            with self.subTest(line=line):
                self.assertEqual(files.detect_format(line), fmt)

    def test_a_dataframe_indexed_by_time(self):
        block = adq32.read_data(write(self.dir, "log.csv", self.FILES["z90log-csv"][0]))
        frame = block.to_dataframe()
        self.assertEqual(list(frame.columns), ["scan", "ch0.0", "ch1.3"])
        self.assertEqual(str(frame.index[0]), "2026-12-24 07:25:06.571000+00:00")
        self.assertEqual(frame["ch1.3"].tolist(), [750.0, -0.001])
        by_number = adq32.read_data(write(self.dir, "run.dat", self.FILES["z90"][0])).to_dataframe()
        self.assertEqual(by_number.index.name, "scan")
        self.assertEqual(by_number.index.tolist(), [1, 2])


class FollowedFile(Folder):
    def test_whole_lines_only_and_a_replaced_file_read_again(self):
        path = os.path.join(self.dir, "log.csv")
        follower = files.Follower(path)
        self.assertEqual(follower.poll(), [], "no file yet")
        with open(path, "w") as f:
            f.write("time,scan,ch0.0\n2026-12-24T07:25:06.571Z,1,1000.000\n2026-12-24T07:25:07")
        rows = follower.poll()
        self.assertEqual([(r.number, r.millivolts) for r in rows], [(1, (1000.0,))])
        self.assertEqual(follower.names, ["ch0.0"])
        with open(path, "a") as f:
            f.write(".569Z,2,250.000\n")
        self.assertEqual([(r.number, r.millivolts) for r in follower.poll()], [(2, (250.0,))])
        self.assertEqual(follower.poll(), [])
        # Rotated: a new file with its own header stands in its place.
        os.rename(path, path + ".1")
        with open(path, "w") as f:
            f.write("time,scan,ch1.0\n2026-12-24T08:00:00.000Z,1,2500.000\n")
        self.assertEqual([(r.number, r.millivolts) for r in follower.poll()], [(1, (2500.0,))])
        self.assertEqual(follower.names, ["ch1.0"])
        follower.close()


@unittest.skipUnless(HAVE_PROGRAMS, "z90sim, z90log or scan_to_csv is not built")
class WhatTheProgramsWrote(unittest.TestCase):
    """Files that z90log, scan_to_csv and z90term wrote on the simulated unit,
    read back and plotted."""

    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.TemporaryDirectory()
        d = cls.folder.name
        log = [Z90LOG, "--scan-list", LOG_LIST, "--interval", "0.5", "--sample-rate", "100", "--count", "3"]
        runs = {
            "log.csv": log + ["--format", "csv", "--output"],
            "log.jsonl": log + ["--format", "jsonl", "--output"],
            "log.z90": log + ["--format", "z90", "--output"],
            "scans.csv": [SCAN_TO_CSV, "-i", "0.5", "-n", "3", "-l", CSV_LIST, "-o"],
            "selfcal.csv": [SCAN_TO_CSV, "-t", "-i", "0.5", "-n", "3", "-l", CSV_LIST, "-o"],
        }
        cls.paths = {name: os.path.join(d, name) for name in runs}
        cls.started = time.time()
        procs = {name: subprocess.Popen([SIM, "--", *argv, cls.paths[name]], stdout=subprocess.DEVNULL,
                                        stderr=subprocess.PIPE, text=True) for name, argv in runs.items()}
        if HAVE_Z90TERM:
            term = os.path.join(d, "term")
            os.mkdir(term)
            cls.paths["run.dat"] = write_z90term_data_file(term, scans=3)
        for name, proc in procs.items():
            _, err = proc.communicate(timeout=60)
            if proc.returncode != 0:
                raise RuntimeError("%s failed: %s" % (name, err))
        cls.ended = time.time()

    @classmethod
    def tearDownClass(cls):
        cls.folder.cleanup()

    # name: format, names, millivolts of each scan, has wall times
    EXPECTED = {
        "log.csv": ("z90log-csv", ["ch0.0", "ch0.1", "ch0.2", "ch1.0"], LOG_MV, True),
        "log.jsonl": ("z90log-jsonl", ["0.0", "0.1", "0.2", "1.0"], LOG_MV, True),  # z90log's positions
        "log.z90": ("z90", ["reading 1", "reading 2", "reading 3", "reading 4"], LOG_MV, False),
        "scans.csv": ("scan_to_csv", ["0.0", "1.1", "1.2"], CSV_MV, False),
        "selfcal.csv": ("scan_to_csv", ["0.0", "1.1", "1.2"], CSV_MV, False),
        "run.dat": ("z90", ["reading 1", "reading 2", "reading 3"], [1000.0, 250.0, 2500.0], False),
    }

    def test_read_data_on_each(self):
        for name, path in self.paths.items():
            fmt, names, mv, timed = self.EXPECTED[name]
            with self.subTest(file=name):
                block = adq32.read_data(path)
                self.assertEqual((block.format, block.names), (fmt, names))
                self.assertGreaterEqual(len(block), 3)
                np.testing.assert_allclose(block.millivolts, np.tile(mv, (len(block), 1)), atol=0.5)
                np.testing.assert_array_equal(block.number, np.arange(1, len(block) + 1))
                if timed:
                    self.assertTrue(np.all((self.started < block.time) & (block.time < self.ended)))
                    np.testing.assert_allclose(np.diff(block.time), 0.5, atol=0.05)
                if fmt == "scan_to_csv":
                    np.testing.assert_allclose(np.diff(block.elapsed), 0.5, atol=0.05)
        calibrations = adq32.read_data(self.paths["selfcal.csv"]).extra
        np.testing.assert_array_equal(calibrations["offset_cal_counts"], [8388608] * 3)      # 0 mV
        np.testing.assert_array_equal(calibrations["full_scale_cal_counts"], [16777215] * 3)  # full scale
        jsonl = adq32.read_data(self.paths["log.jsonl"])
        np.testing.assert_allclose([adq32.Counts2Volts(int(c), 3, 1) for c in jsonl.counts[0]],
                                   jsonl.millivolts[0], atol=0.001)

    def test_plot_on_each_and_on_all(self):
        from adq32.plots import plot_files
        import matplotlib.pyplot as plt

        cases = [[name] for name in self.paths] + [list(self.paths)]
        for names in cases:
            with self.subTest(files=names):
                png = os.path.join(self.folder.name, "plot.png")
                figure, blocks = plot_files([self.paths[n] for n in names], png)
                self.addCleanup(plt.close, figure)
                self.assertEqual(png_size(png), (800, 450 + 300 * (len(names) - 1)))
                for ax, name, block in zip(figure.axes, names, blocks):
                    _, legend, mv, timed = self.EXPECTED[name]
                    self.assertEqual([t.get_text() for t in ax.get_legend().get_texts()], legend)
                    self.assertEqual(ax.get_xlabel(), "time (UTC)" if timed else
                                     "seconds since the start" if name.endswith(".csv") else "scan number")
                    for line, level in zip(ax.get_lines(), mv):
                        np.testing.assert_allclose(line.get_ydata(), level, atol=0.5)
                    if timed:
                        np.testing.assert_allclose(seconds_of(ax.get_lines()[0].get_xdata()), block.time,
                                                   atol=1e-6)

    def test_the_command_line_plots_several_files_and_refuses_an_unknown_one(self):
        png = os.path.join(self.folder.name, "all.png")
        r = run_module("plot", self.paths["log.csv"], self.paths["scans.csv"], "-o", png)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("log.csv: 3 scans of 4 readings (z90log's CSV)", r.stdout)
        self.assertIn("scans.csv: 3 scans of 3 readings (scan_to_csv's CSV)", r.stdout)
        self.assertEqual(png_size(png), (800, 750))
        other = write(self.folder.name, "notes.txt", "time;scan;value\n")
        os.unlink(png)
        r = run_module("plot", self.paths["log.csv"], other, "-o", png)
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertIn("adq32 plot: %s: not a file of a known format" % other, r.stderr)
        self.assertIn("this reads z90term's data file, z90log's CSV, JSON lines and z90 lines "
                      "(--format csv, jsonl, z90) and scan_to_csv's CSV", r.stderr)
        self.assertFalse(os.path.exists(png))


class ScanBlocks(OnSimulator):
    def test_a_block_of_self_calibration_scans(self):
        # The widest case: two calibration readings before the list's.
        with adq32.Device(com=1, sample_rate=100.0) as unit:
            block = unit.scan_block({0: 0, 1: (1, 3)}, interval=0.5, n=3, scan_type="selfcal")
            self.assertAlmostEqual(unit.read(0, 0), 1000.0, delta=0.5, msg="the unit was stopped")
        self.assertEqual(block.names, ["offset", "fullscale", "0.0", "1.1", "1.2", "1.3"])
        self.assertEqual(block.millivolts.shape, (3, 6))
        self.assertEqual(block.counts.shape, (3, 6))
        self.assertEqual((block.millivolts.dtype, block.counts.dtype), (np.float64, np.int32))
        np.testing.assert_array_equal(block.number, [1, 2, 3])
        np.testing.assert_array_equal(block.counts[:, :2], [[8388608, 16777215]] * 3)  # 0 mV, full scale
        np.testing.assert_allclose(block.millivolts[:, 2:], [[1000.0, 250.0, 500.0, 750.0]] * 3, atol=0.5)
        converted = [[adq32.Counts2Volts(int(c), 3, 1) for c in row] for row in block.counts]
        np.testing.assert_allclose(converted, block.millivolts)

    def test_wall_time_within_the_run_and_unit_time_one_interval_apart(self):
        with adq32.Device(com=1, sample_rate=100.0) as unit:
            before = time.time()
            block = unit.scan_block({0: 0, 1: 0}, interval=0.3, n=5)
            after = time.time()
            realised = unit.block.ScanInterval
        self.assertNotEqual(realised, 0.3, "the unit's clock rounds the interval")
        self.assertAlmostEqual(realised, 0.3, delta=0.001)
        self.assertTrue(np.all((before < block.time) & (block.time < after)), (before, block.time, after))
        np.testing.assert_allclose(np.diff(block.unit_time), realised, rtol=0, atol=1e-6)
        self.assertEqual(block.unit_time[0], block.time[0])
        # Arrivals follow the unit's clock, late by a little jitter, never early by more.
        np.testing.assert_allclose(block.time - block.unit_time, 0, atol=0.05)
        frame = block.to_dataframe()
        self.assertEqual(list(frame.columns), ["scan", "unit_time", "0.0", "1.0"])
        self.assertEqual(len(frame), 5)

    def test_arguments_are_checked_before_the_unit_starts(self):
        with adq32.Device(com=1, sample_rate=100.0) as unit:
            for kwargs, error in (({"n": 0}, ValueError), ({"n": 2.5}, ValueError),
                                  ({"scan_type": "fast"}, ValueError), ({"interval": 0.001}, adq32.ScanTimeError)):
                with self.subTest(kwargs=kwargs), self.assertRaises(error):
                    unit.scan_block({0: 0}, **dict({"interval": 0.5, "n": 2}, **kwargs))
            self.assertAlmostEqual(unit.read(1, 0), 2500.0, delta=0.5)


class WatchingTheUnit(OnSimulator):
    def test_frames_from_the_simulator(self):
        png = tempfile.NamedTemporaryFile(suffix=".png", delete=False).name
        self.addCleanup(os.unlink, png)
        with adq32.Device(com=1, sample_rate=100.0) as unit:
            before = time.time()
            figure = watch(UnitSource(unit, {0: 0, 1: (1, 2)}, 0.5), window=60, frames=3, output=png)
            after = time.time()
            # Stopped: a polled reading works at once (it is refused while a scan runs).
            self.assertAlmostEqual(unit.read(1, 0), 2500.0, delta=0.5)
        self.assertEqual(png_size(png), (800, 450))
        ax = figure.axes[0]
        lines = ax.get_lines()
        self.assertEqual(len(lines), 3)
        labels = [t.get_text() for t in ax.get_legend().get_texts()]
        for line, label, name, level in zip(lines, labels, ["0.0", "1.1", "1.2"], [1000.0, 250.0, 500.0]):
            with self.subTest(reading=name):
                y = np.asarray(line.get_ydata())
                self.assertEqual(len(y), 3)
                np.testing.assert_allclose(y, level, atol=0.5)
                self.assertTrue(label.startswith("%s  %.3f mV" % (name, y[-1])[:len(name) + 5]), label)
                self.assertIn("%.3f mV" % y[-1], label)
                x = seconds_of(line.get_xdata())
                self.assertTrue(np.all((before < x) & (x < after)))
                np.testing.assert_allclose(np.diff(x), 0.5, atol=0.05)

    def test_closing_the_window_stops_the_unit(self):
        import matplotlib.pyplot as plt

        class ClosedAfterTwoScans(UnitSource):
            """The user closes the window once two scans are shown."""
            seen = 0
            closed = None

            def next_rows(self, timeout):
                if self.seen >= 2:
                    plt.close("all")
                    self.closed = self.closed or time.monotonic()
                    if time.monotonic() - self.closed > 5:
                        raise AssertionError("the view went on after its window closed")
                rows = super().next_rows(timeout)
                self.seen += len(rows)
                return rows

        with adq32.Device(com=1, sample_rate=100.0) as unit:
            source = ClosedAfterTwoScans(unit, {1: 0}, 0.5)
            started = time.monotonic()
            figure = watch(source, frames=None)  # the windowed loop (drawn by Agg here)
            self.assertLess(time.monotonic() - started, 15)
            self.assertFalse(source._thread.is_alive())
            self.assertAlmostEqual(unit.read(0, 0), 1000.0, delta=0.5, msg="the unit was stopped")
        self.assertGreaterEqual(len(figure.axes[0].get_lines()[0].get_ydata()), 2)

    def test_the_command_line_headless(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        png = os.path.join(folder.name, "watch.png")
        r = run_module("watch", "-l", "0,1:1-2", "-i", "0.5", "--frames", "2", "-o", png, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(png_size(png), (800, 450))
        cases = [
            ((), 2, "no display; give --frames N -o OUT.png"),
            (("--frames", "2"), 2, "--frames takes N of 1 or more and needs -o OUT.png"),
            (("-l", "0:3-1", "--frames", "1", "-o", png), 2, "channels are 0 to 5 and codes 0 to 15"),
            (("-i", "0.001", "--frames", "1", "-o", png), 2, "out of limits"),
        ]
        for args, status, words in cases:
            with self.subTest(args=args):
                r = run_module("watch", *args, env={"DISPLAY": "", "WAYLAND_DISPLAY": ""}, timeout=60)
                self.assertEqual(r.returncode, status, r.stderr)
                self.assertIn(words, r.stderr)
                self.assertNotIn("Traceback", r.stderr)


@unittest.skipUnless(HAVE_SIM, "z90sim is not built")
class StoppingTheView(Folder):
    def test_sigterm_stops_the_unit_and_saves_the_picture(self):
        link, trace = os.path.join(self.dir, "com1"), os.path.join(self.dir, "trace.txt")
        sim = subprocess.Popen([SIM, "--link", link, "--trace", trace], stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
        self.addCleanup(sim.wait, 10)
        self.addCleanup(sim.send_signal, signal.SIGTERM)
        wait_until(lambda: os.path.exists(link), 10, "z90sim's link")
        png = os.path.join(self.dir, "watch.png")
        with open(os.path.join(self.dir, "out.txt"), "w+") as out:
            view = subprocess.Popen([sys.executable, "-m", "adq32", "watch", "-l", "0", "-i", "0.5",
                                     "--frames", "1000", "-o", png], stdout=out, stderr=subprocess.PIPE, text=True,
                                    env=dict(os.environ, PYTHONPATH=PACKAGE_DIR, ADQ32_COM1=link))
            self.addCleanup(lambda: view.poll() is None and view.kill())

            def scanning():
                out.seek(0)
                with open(trace) as t:
                    return "watching COM1: 0.0" in out.read() and t.read().count("unit>host F0") >= 2
            wait_until(scanning, 20, "two scans in the view")
            view.send_signal(signal.SIGTERM)
            _, err = view.communicate(timeout=15)  # a scan interval, the reply time-out and the stop
        self.assertEqual(view.returncode, 0, err)
        self.assertEqual(png_size(png), (800, 450))
        with open(trace) as t:
            events = t.read()
        self.assertIn("stop", events[events.rindex("start normal scan"):])


@unittest.skipUnless(HAVE_PROGRAMS, "z90sim or z90log is not built")
class WatchingAFile(Folder):
    """watch --follow on a file that z90log is writing beside it."""

    def start_logging(self, fmt):
        link = os.path.join(self.dir, "com1-" + fmt)
        sim = subprocess.Popen([SIM, "--link", link], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(sim.wait, 10)
        self.addCleanup(sim.send_signal, signal.SIGTERM)
        wait_until(lambda: os.path.exists(link), 10, "z90sim's link")
        path = os.path.join(self.dir, "log." + fmt)
        log = subprocess.Popen([Z90LOG, "--scan-list", LOG_LIST, "--interval", "0.5", "--sample-rate", "100",
                                "--format", fmt, "--output", path], env=dict(os.environ, ADQ32_COM1=link),
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(log.wait, 30)
        self.addCleanup(log.send_signal, signal.SIGTERM)
        return path

    def test_following_each_format_as_it_is_written(self):
        for fmt, names in (("csv", ["ch0.0", "ch0.1", "ch0.2", "ch1.0"]),
                           ("z90", ["reading 1", "reading 2", "reading 3", "reading 4"])):
            with self.subTest(format=fmt):
                path = self.start_logging(fmt)
                png = os.path.join(self.dir, "follow.png")
                before = time.time()
                figure = watch(FileSource(path, poll=0.1), window=60, frames=3, output=png, wait=20)
                self.assertEqual(png_size(png), (800, 450))
                ax = figure.axes[0]
                labels = [t.get_text().split("  ")[0] for t in ax.get_legend().get_texts()]
                self.assertEqual(labels, names)
                written = adq32.read_data(path)
                shown = [np.asarray(line.get_ydata()) for line in ax.get_lines()]
                self.assertGreaterEqual(len(shown[0]), 3, "a frame per new scan at least")
                for i, y in enumerate(shown):
                    np.testing.assert_array_equal(y, written.millivolts[:len(y), i])
                    np.testing.assert_allclose(y, LOG_MV[i], atol=0.5)
                x = seconds_of(ax.get_lines()[0].get_xdata())
                if written.time is not None:
                    np.testing.assert_allclose(x, written.time[:len(x)], atol=1e-6)
                else:  # stamped when read
                    self.assertTrue(np.all(x >= before))

    def test_the_command_line_follows_and_refuses_an_unknown_file(self):
        path = self.start_logging("jsonl")
        png = os.path.join(self.dir, "follow.png")
        r = run_module("watch", "--follow", path, "--frames", "2", "-o", png, "--wait", "20", timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(png_size(png), (800, 450))
        other = write(self.dir, "notes.txt", "a note\n")
        r = run_module("watch", "--follow", other, "--frames", "1", "-o", png, timeout=30)
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertIn("not a file of a known format", r.stderr)
        self.assertIn("z90log's CSV, JSON lines and z90 lines", r.stderr)
        quiet = write(self.dir, "quiet.csv", "time,scan,ch0.0\n")
        r = run_module("watch", "--follow", quiet, "--frames", "1", "-o", png, "--wait", "1", timeout=30)
        self.assertEqual(r.returncode, 4, r.stderr)
        self.assertIn("no new scan in 1 s", r.stderr)


class WithoutNumpy(unittest.TestCase):
    """The package with numpy or pandas hidden from the import system."""

    BLOCKER = """
import sys
class Hidden:
    def find_spec(self, name, path=None, target=None):
        if name.split(".")[0] in {hidden!r}:
            raise ImportError("hidden: " + name)
sys.meta_path.insert(0, Hidden())
"""

    def run_hidden(self, hidden, code):
        script = self.BLOCKER.format(hidden=set(hidden)) + code
        return subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60,
                              env=dict(os.environ, PYTHONPATH=PACKAGE_DIR, PYTHONDONTWRITEBYTECODE="1"))

    def test_import_works_and_what_needs_numpy_says_so(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        data = write(folder.name, "run.dat", " 1000.000  \n")
        cases = [
            (("numpy", "pandas"), "import adq32\nadq32.read_data(%r)" % data, "read_data needs numpy"),
            (("numpy", "pandas"),
             "import adq32\nclass U(adq32.Device):\n    def __init__(self): pass\n"
             "U().scan_block({0: 0}, 1.0, 2)", "Device.scan_block needs numpy"),
            (("pandas",), "import adq32\nadq32.read_data(%r).to_dataframe()" % data, "to_dataframe needs pandas"),
        ]
        for hidden, code, words in cases:
            with self.subTest(hidden=hidden, words=words):
                r = self.run_hidden(hidden, code)
                self.assertNotEqual(r.returncode, 0)
                self.assertIn("adq32.scanblock.MissingPackage: %s, which is not installed (Debian: apt-get "
                              "install python3-%s" % (words, words.split()[-1]), r.stderr)
        r = self.run_hidden(("numpy", "pandas"), "import adq32, sys\nprint(adq32.read_data_file(%r), "
                                                 "'numpy' in sys.modules)" % data)
        self.assertEqual((r.returncode, r.stdout), (0, "[(1000.0,)] False\n"), r.stderr)
        r = self.run_hidden(("numpy", "pandas"), "import sys\nfrom adq32.__main__ import main\n"
                                                 "sys.exit(main(['plot', %r, '-o', 'x.png']))" % data)
        self.assertEqual(r.returncode, 2, r.stderr)
        self.assertIn("adq32 plot: read_data needs numpy", r.stderr)


if __name__ == "__main__":
    unittest.main()
