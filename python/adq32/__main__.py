"""python3 -m adq32: polled readings from a unit, and plots of z90term data files.

    python3 -m adq32 read [--com N] [--port DEVICE] [--channel C] [--sub-channel K] [-n COUNT] ...
    python3 -m adq32 plot DATAFILE -o FILE.png [--title TEXT]
"""

import argparse
import sys

from . import __version__
from .block import BAUD_RATES, PORT_COUNT
from .device import Device, read_data_file
from .exports import Adq32Error, SignOnError
from .library import LibraryNotFound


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


def plot_data_file(path, output, title=None):
    """Draws each reading position of a data file against the scan number into
    a PNG (or any format matplotlib knows by the output's extension). Needs
    matplotlib; draws without a display."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    scans = read_data_file(path)
    if not scans:
        raise ValueError("%s holds no scans" % path)
    positions = max(len(s) for s in scans)
    figure, axes = plt.subplots(figsize=(8, 4.5), dpi=100)
    for position in range(positions):
        numbers = [n for n, s in enumerate(scans, 1) if len(s) > position]
        values = [s[position] for s in scans if len(s) > position]
        axes.plot(numbers, values, marker="." if len(numbers) < 60 else None, linewidth=1,
                  label="reading %d" % (position + 1))
    axes.set_xlabel("scan number")
    axes.set_ylabel("mV")
    axes.set_title(title if title is not None else path)
    axes.grid(True, alpha=0.3)
    axes.legend(loc="best", fontsize="small", ncol=1 + positions // 8)
    figure.tight_layout()
    figure.savefig(output)
    plt.close(figure)
    return len(scans), positions


def _plot(args):
    try:
        import matplotlib  # noqa: F401
    except ImportError:
        print("adq32 plot: needs matplotlib (Debian: apt-get install python3-matplotlib, then run "
              "/usr/bin/python3)", file=sys.stderr)
        return 2
    try:
        scans, positions = plot_data_file(args.datafile, args.output, args.title)
    except (OSError, ValueError) as e:
        print("adq32 plot: %s" % e, file=sys.stderr)
        return 1
    print("%s: %d scans of %d readings" % (args.output, scans, positions))
    return 0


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

    plot = commands.add_parser("plot", help="plot a z90term data file into a PNG",
                               description="Plot each reading position of a z90term data file against "
                                           "the scan number, in mV.")
    plot.add_argument("datafile", help="a data file written by z90term's scanning mode")
    plot.add_argument("-o", "--output", required=True, help="the picture to write, e.g. scans.png")
    plot.add_argument("--title", help="the plot's title (default: the data file's name)")
    plot.set_defaults(run=_plot)

    args = parser.parse_args(argv)
    if args.command == "read" and args.count < 1:
        parser.error("-n must be 1 or more")
    try:
        return args.run(args)
    except LibraryNotFound as e:
        print("adq32: %s" % e, file=sys.stderr)
        return 5


if __name__ == "__main__":
    sys.exit(main())
