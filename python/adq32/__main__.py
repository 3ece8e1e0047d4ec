"""python3 -m adq32: polled readings from a unit, plots of the files the
project writes, and a live view of a running acquisition.

    python3 -m adq32 read [--com N] [--port DEVICE] [--channel C] [--sub-channel K] [-n COUNT] ...
    python3 -m adq32 plot FILE... -o OUT.png [--title TEXT]
    python3 -m adq32 watch [--com N | --port DEVICE] [--scan-list LIST] [--interval S] ...
    python3 -m adq32 watch --follow FILE [--window S] [--frames N -o OUT.png]
"""

import argparse
import os
import re
import signal
import sys

from . import __version__
from .block import BAUD_RATES, PORT_COUNT
from .device import SCAN_TYPES, Device
from .exports import Adq32Error, ScanTimeError, SignOnError
from .files import FORMATS, KNOWN_FORMATS
from .library import LibraryNotFound
from .plots import plot_files
from .port import device_variable_for
from .scanblock import MissingPackage


def _read(args):
    try:
        unit = Device(com=args.com, port=args.port, baud=args.baud, sample_rate=args.rate, gain=args.gain,
                      bipolar=not args.unipolar, filter=args.filter)
    except SignOnError as e:
        print("adq32 read: unable to sign on: %s" % e.reason, file=sys.stderr)
        return 3
    except ValueError as e:  # a setting the unit does not take, refused before the sign-on
        print("adq32 read: %s" % e, file=sys.stderr)
        return 2
    with unit:
        print("signed on: firmware version %d, %.5f conversions per second" % (unit.version, unit.sample_rate))
        sys.stdout.flush()
        try:
            unit.calibrate()
            for i in range(1, args.count + 1):
                millivolts = unit.read(args.channel, args.sub_channel)
                print("%4d  channel %d/%-2d  %8d counts  %12.6f mV"
                      % (i, args.channel, args.sub_channel, unit.block.Counts, millivolts))
                sys.stdout.flush()
        except Adq32Error as e:
            print("adq32 read: %s" % e, file=sys.stderr)
            return 4
    return 0


def _close(figure):
    import matplotlib.pyplot as plt
    plt.close(figure)


def plot_data_file(path, output, title=None):
    """Draws the readings of one file of any format read_data reads into a
    PNG (or any format matplotlib knows by the output's extension); returns
    (scans, readings per scan)."""
    figure, (block,) = plot_files([path], output, title)
    _close(figure)
    return len(block), len(block.names)


def _plot(args):
    try:
        figure, blocks = plot_files(args.files, args.output, args.title)
    except MissingPackage as e:
        print("adq32 plot: %s" % e, file=sys.stderr)
        return 2
    except (OSError, ValueError) as e:
        print("adq32 plot: %s" % e, file=sys.stderr)
        return 1
    for block in blocks:
        print("%s: %d scans of %d readings (%s)" % (block.source, len(block), len(block.names),
                                                    FORMATS[block.format]))
    print("wrote %s" % args.output)
    return 0


_SCAN_ENTRY = re.compile(r"([0-9]+)(?::([0-9]+)(?:-([0-9]+))?)?\Z")


def parse_scan_list(text):
    """{channel: (first, last)} of a scan list like "0:0-3,1:0,2": CHANNEL 0-5
    or CHANNEL:CODE or CHANNEL:FIRST-LAST, codes 0-15; ValueError otherwise."""
    points = {}
    for entry in text.split(","):
        match = _SCAN_ENTRY.match(entry)
        if not match:
            raise ValueError("%r is not a scan list entry like 0, 1:3 or 1:0-3" % entry)
        channel, first, last = match.groups()
        c, f = int(channel), int(first or 0)
        l = int(last) if last else f
        if not 0 <= c <= 5 or not 0 <= f <= l <= 15:
            raise ValueError("%r: channels are 0 to 5 and codes 0 to 15, first to last" % entry)
        if c in points:
            raise ValueError("channel %d is named twice" % c)
        points[c] = (f, l)
    return points


def _stop_on_sigterm():
    """SIGTERM ends the view as Ctrl-C does, so that the unit is stopped."""
    def interrupt(signum, frame):
        raise KeyboardInterrupt
    signal.signal(signal.SIGTERM, interrupt)


def _watch(args):
    from .plots import FileSource, NoNewScans, UnitSource, has_display, watch

    _stop_on_sigterm()
    if args.frames is None and not has_display():
        print("adq32 watch: no display; give --frames N -o OUT.png to draw without one", file=sys.stderr)
        return 2
    if args.follow:
        try:
            source = FileSource(args.follow)
            source.follower.poll()  # a file that cannot be read, or of no known format, says so now
            source = FileSource(args.follow)
        except (OSError, ValueError) as e:
            print("adq32 watch: %s" % e, file=sys.stderr)
            return 1
        return _watching(args, source, watch, NoNewScans, "following %s" % args.follow)
    if args.port:
        # The library opens the device that ADQ32_COM<n> names.
        os.environ[device_variable_for(args.com)] = args.port
    try:
        unit = Device(com=args.com, sample_rate=args.rate, gain=args.gain)
    except SignOnError as e:
        print("adq32 watch: unable to sign on: %s" % e.reason, file=sys.stderr)
        return 3
    except ValueError as e:
        print("adq32 watch: %s" % e, file=sys.stderr)
        return 2
    with unit:
        try:
            source = UnitSource(unit, args.scan_list, args.interval, args.type)
        except (Adq32Error, ValueError) as e:
            print("adq32 watch: %s" % e, file=sys.stderr)
            return 2 if isinstance(e, (ScanTimeError, ValueError)) else 4
        print("watching COM%d: %s; Ctrl-C stops" % (args.com, ", ".join(source.names)), flush=True)
        return _watching(args, source, watch, NoNewScans, "COM%d" % args.com)


def _watching(args, source, watch, NoNewScans, title):
    try:
        figure = watch(source, window=args.window, frames=args.frames, output=args.output,
                       title=args.title or title, wait=args.wait)
    except (Adq32Error, OSError, ValueError, NoNewScans) as e:
        print("adq32 watch: %s" % e, file=sys.stderr)
        return 4
    _close(figure)
    if args.output:
        print("wrote %s" % args.output)
    return 0


def _scan_list(text):
    try:
        return parse_scan_list(text)
    except ValueError as e:
        raise argparse.ArgumentTypeError(str(e)) from None


def _positive(text):
    value = float(text)
    if not 0 < value < float("inf"):
        raise argparse.ArgumentTypeError("%r is not a positive number of seconds" % text)
    return value


def main(argv=None):
    parser = argparse.ArgumentParser(prog="python3 -m adq32",
                                     description="Model Z90 readings and plots, through libadq32.")
    parser.add_argument("--version", action="version", version="adq32 %s" % __version__)
    commands = parser.add_subparsers(dest="command", metavar="COMMAND")
    commands.required = True

    read = commands.add_parser("read", help="sign on and print polled readings",
                               description="Sign on, calibrate and print polled readings of one input.")
    read.add_argument("--com", type=int, default=1, choices=range(1, PORT_COUNT + 1), metavar="N",
                      help="COM port number 1-%d; ADQ32_COM<N>" % PORT_COUNT + " names its device (default 1)")
    read.add_argument("--port", metavar="DEVICE",
                      help="the port's device, e.g. /dev/ttyUSB0 or rfc2217://HOST:PORT: sets ADQ32_COM<N> of "
                           "--com's slot for this run")
    read.add_argument("--channel", "-c", type=int, default=0, choices=range(8), metavar="0-7",
                      help="input channel (default 0)")
    read.add_argument("--sub-channel", "-s", type=int, default=0, choices=range(16), metavar="0-15",
                      help="external control code (default 0)")
    read.add_argument("-n", "--count", type=int, default=10, help="readings to take (default 10)")
    read.add_argument("--rate", "-r", type=float, default=10.0, help="conversions per second (default 10)")
    read.add_argument("--gain", "-g", type=int, default=1, choices=(1, 2, 4, 8, 16, 32, 64, 128),
                      metavar="GAIN", help="1, 2, 4 ... 128 (default 1)")
    read.add_argument("--filter", "-f", type=int, default=2, choices=range(3), metavar="0-2",
                      help="0 = 4 Hz, 1 = 40 Hz, 2 = 400 Hz (default 2)")
    read.add_argument("--baud", type=int, default=9600, choices=BAUD_RATES, metavar="BAUD",
                      help="9600, 4800 ... 300 (default 9600)")
    read.add_argument("--unipolar", "-u", action="store_true", help="0 to +5000 mV instead of +-5000 mV")
    read.set_defaults(run=_read)

    plot = commands.add_parser("plot", help="plot files of scans into a PNG",
                               description="Plot each reading of each file in mV against time where the "
                                           "file has times, else against the scan number; one panel per "
                                           "file. Reads %s." % KNOWN_FORMATS)
    plot.add_argument("files", nargs="+", metavar="FILE", help="a file that z90term, z90log or scan_to_csv wrote")
    plot.add_argument("-o", "--output", required=True, help="the picture to write, e.g. scans.png")
    plot.add_argument("--title", help="the plot's title for one file (default: the file's name)")
    plot.set_defaults(run=_plot)

    live = commands.add_parser("watch", help="plot a running acquisition live",
                               description="Plot a running acquisition, one line per reading against "
                                           "time over a rolling window, the latest values in the legend: "
                                           "from a unit (stopped when the window closes or on Ctrl-C), or "
                                           "following a file that z90log is writing (no access to the unit).")
    live.add_argument("--com", type=int, default=1, choices=range(1, PORT_COUNT + 1), metavar="N",
                      help="COM port number 1-%d; ADQ32_COM<N>" % PORT_COUNT + " names its device (default 1)")
    live.add_argument("--port", metavar="DEVICE", help="the serial device of COM<N>, e.g. /dev/ttyUSB0")
    live.add_argument("--scan-list", "-l", type=_scan_list, default={0: (0, 0), 1: (0, 0)}, metavar="LIST",
                      help="points: CHANNEL 0-5 or CHANNEL:FIRST-LAST codes 0-15, e.g. 0:0-3,1 (default 0,1)")
    live.add_argument("--interval", "-i", type=float, default=1.0, help="scan interval in seconds (default 1)")
    live.add_argument("--type", "-t", choices=SCAN_TYPES, default="normal", help="scan type (default normal)")
    live.add_argument("--rate", "-r", type=float, default=100.0,
                      help="conversions per second (default 100)")
    live.add_argument("--gain", "-g", type=int, default=1, choices=(1, 2, 4, 8, 16, 32, 64, 128),
                      metavar="GAIN", help="1, 2, 4 ... 128 (default 1)")
    live.add_argument("--follow", "-F", metavar="FILE",
                      help="plot what z90log appends to FILE (CSV, JSONL or z90 lines) instead of a unit")
    live.add_argument("--window", "-w", type=_positive, default=60.0, metavar="SECONDS",
                      help="the time shown, up to the latest scan (default 60)")
    live.add_argument("--frames", type=int, metavar="N",
                      help="without a display: draw N updates, save the last to -o and end")
    live.add_argument("-o", "--output", help="the picture to save at the end, e.g. watch.png")
    live.add_argument("--wait", type=_positive, default=30.0, metavar="SECONDS",
                      help="with --frames: the longest wait for a scan before giving up (default 30)")
    live.add_argument("--title", help="the plot's title (default: the port or the file)")
    live.set_defaults(run=_watch)

    args = parser.parse_args(argv)
    if args.command == "read" and args.count < 1:
        parser.error("-n must be 1 or more")
    if args.command == "watch":
        if args.frames is not None and (args.frames < 1 or not args.output):
            parser.error("--frames takes N of 1 or more and needs -o OUT.png")
        if args.follow and args.port:
            parser.error("--follow reads a file, not a port: give one of them")
    try:
        return args.run(args)
    except LibraryNotFound as e:
        print("adq32: %s" % e, file=sys.stderr)
        return 5
    except MissingPackage as e:
        print("adq32 %s: %s" % (args.command, e), file=sys.stderr)
        return 2


if __name__ == "__main__":
    sys.exit(main())
