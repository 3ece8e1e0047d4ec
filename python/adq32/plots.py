"""Pictures of scans with matplotlib: plots of files, and a live view of a
running acquisition (from a unit, or following a file z90log is writing)."""

import collections
import os
import queue
import threading
import time

from .files import Follower, Row, default_names, read_data
from .scanblock import need, reading_names


def _pyplot(headless=True):
    matplotlib = need("matplotlib", "plotting")
    if headless:
        matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    return plt


def _datetimes(np, seconds):
    """Seconds since the epoch as numpy datetimes, which matplotlib draws as UTC times."""
    return np.round(np.asarray(seconds, np.float64) * 1e6).astype("int64").astype("datetime64[us]")


def _concise_times(ax):
    import matplotlib.dates as mdates
    ax.xaxis.set_major_formatter(mdates.ConciseDateFormatter(ax.xaxis.get_major_locator()))


def x_axis(block):
    """(values, label) of the x-axis for a block: time where it has times,
    else the seconds since the start, else the scan number."""
    np = need("numpy", "plotting")
    if block.time is not None:
        return _datetimes(np, block.time), "time (UTC)"
    if block.elapsed is not None:
        return block.elapsed, "seconds since the start"
    return block.number, "scan number"


def plot_files(paths, output, title=None):
    """Draws each file's readings into one picture (an axes per file) and
    saves it; returns (figure, blocks). Every file is read before anything is
    drawn, so a file of no known format leaves no picture."""
    blocks = [read_data(p) for p in paths]
    for b in blocks:
        if len(b) == 0:
            raise ValueError("%s holds no scans" % b.source)
    plt = _pyplot()
    figure, axes = plt.subplots(len(blocks), 1, figsize=(8, 4.5 + 3.0 * (len(blocks) - 1)), dpi=100,
                                squeeze=False)
    for ax, block in zip(axes[:, 0], blocks):
        x, label = x_axis(block)
        for i, name in enumerate(block.names):
            ax.plot(x, block.millivolts[:, i], marker="." if len(block) < 60 else None, linewidth=1, label=name)
        if block.time is not None:
            _concise_times(ax)
        ax.set_xlabel(label)
        ax.set_ylabel("mV")
        ax.set_title(title if title is not None and len(blocks) == 1 else block.source, fontsize="medium")
        ax.grid(True, alpha=0.3)
        ax.legend(loc="best", fontsize="small", ncol=1 + len(block.names) // 8)
    figure.tight_layout()
    figure.savefig(output)
    return figure, blocks


# ---- the live view -------------------------------------------------------------

class UnitSource:
    """Scans of a signed-on Device, read by a thread of their own so that the
    window stays live between scans. close() ends the loop, which stops the unit."""

    def __init__(self, device, points, interval, scan_type="normal"):
        self.device = device
        self.interval = interval
        scans = device.scan(points, interval, scan_type=scan_type)  # an interval out of limits raises here
        self.names = reading_names(device.block)
        self._rows = queue.Queue()
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, args=(scans,), daemon=True)
        self._thread.start()

    def _run(self, scans):
        try:
            for s in scans:
                self._rows.put(Row(s.number, s.millivolts, s.counts, s.wall_time, s.unit_time))
                if self._stop.is_set():
                    break
        except BaseException as e:  # shown by the window's thread
            self._rows.put(e)
        finally:
            scans.close()

    def next_rows(self, timeout):
        rows = []
        try:
            item = self._rows.get(timeout=timeout)
            while True:
                if isinstance(item, BaseException):
                    raise item
                rows.append(item)
                item = self._rows.get_nowait()
        except queue.Empty:
            pass
        return rows

    def close(self):
        """Ends the scans; waits out the scan in progress and the unit's stop."""
        self._stop.set()
        self._thread.join(timeout=self.interval + 20)  # a scan's interval + 2 s, and a stop of a lost unit


class FileSource:
    """The scans a program appends to a file: read as whole lines, as they come;
    lines without a time (z90 lines) are stamped with the time they were read."""

    def __init__(self, path, poll=0.2):
        self.follower = Follower(path)
        self.poll = poll

    @property
    def names(self):
        return self.follower.names

    def next_rows(self, timeout):
        deadline = time.monotonic() + timeout
        while True:
            rows = self.follower.poll()
            if rows:
                now = time.time()
                return [r if r.time is not None else r._replace(time=now) for r in rows]
            left = deadline - time.monotonic()
            if left <= 0:
                return []
            time.sleep(min(self.poll, left))

    def close(self):
        self.follower.close()


class NoNewScans(RuntimeError):
    """A headless view waited longer than it was given for the next scan."""


def has_display():
    return os.name == "nt" or bool(os.environ.get("DISPLAY") or os.environ.get("WAYLAND_DISPLAY"))


def watch(source, window=60.0, frames=None, output=None, title=None, wait=30.0):
    """Draws the source's scans as they come: one line per reading against
    time over the last `window` seconds, with the latest values in the legend.

    With frames, draws that many updates without a display, saves the last
    one to output and returns the figure; a wait of more than `wait` seconds
    for the next scan raises NoNewScans. Without, it shows a window until it
    is closed (or Ctrl-C) and then saves to output if given. The source is
    closed in every case (which stops a unit)."""
    np = need("numpy", "watch")
    headless = frames is not None
    plt = _pyplot(headless)
    figure, ax = plt.subplots(figsize=(8, 4.5), dpi=100)
    ax.set_xlabel("time (UTC)")
    ax.set_ylabel("mV")
    ax.set_title(title or "", fontsize="medium")
    ax.xaxis_date()  # a time axis from the start
    _concise_times(ax)
    ax.grid(True, alpha=0.3)
    history = collections.deque()
    lines = []
    drawn = 0
    last_scan = time.monotonic()
    try:
        if not headless:
            plt.show(block=False)
        while True:
            if not headless and not plt.fignum_exists(figure.number):
                break
            rows = source.next_rows(0.5 if headless else 0.05)
            if not rows:
                if headless and time.monotonic() - last_scan > wait:
                    raise NoNewScans("no new scan in %g s" % wait)
                if not headless:
                    plt.pause(0.05)
                continue
            last_scan = time.monotonic()
            history.extend(rows)
            latest = history[-1].time
            while history and history[0].time < latest - window:
                history.popleft()
            width = max(len(r.millivolts) for r in history)
            names = list(source.names or default_names(width))
            while len(lines) < len(names):
                lines.append(ax.plot([], [], linewidth=1)[0])
            x = _datetimes(np, [r.time for r in history])
            y = np.full((len(history), len(names)), np.nan)
            for i, r in enumerate(history):
                y[i, :len(r.millivolts)] = r.millivolts[:len(names)]
            for i, (line, name) in enumerate(zip(lines, names)):
                line.set_data(x, y[:, i])
                line.set_label("%s  %.3f mV" % (name, y[-1, i]))
            ax.set_xlim(_datetimes(np, [latest - window, latest]))
            ax.relim()
            ax.autoscale_view(scalex=False)
            ax.legend(loc="upper left", fontsize="small", ncol=1 + len(names) // 8)
            drawn += 1
            if headless:
                figure.canvas.draw()
                if drawn >= frames:
                    break
            else:
                plt.pause(0.05)
    except KeyboardInterrupt:
        pass
    finally:
        source.close()
    if output:
        figure.savefig(output)
    return figure
