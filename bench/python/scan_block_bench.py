#!/usr/bin/env python3
"""The processor time the Python package spends per scan: Device.scan_block
(numpy arrays filled in place) beside Device.scan (a Scan tuple per scan)
and beside the floor, the bare exports (read_scan: GetOneScan and one Gconv
per reading). Rounds alternate the three, side by side on one z90sim that
sends scans 50 times as often as their interval without pacing, so that a
round of N scans takes seconds.

    python_scan_bench [--rounds R] [--scans N] [--points LIST]

Each figure is the process's CPU time (user + system) over a whole run
(sign-on, calibration, N scans, stop) divided by N, so the constant part is
shared out; it prints each round and the range over the rounds.
"""

import argparse
import os
import signal
import subprocess
import sys
import tempfile
import time

import numpy  # noqa: F401  (imported before the rounds, not inside the first scan_block)

import adq32


def bare(unit, points, interval, n):
    """The exports alone, after the same checks and sign-on as Device.scan."""
    scans = unit.scan(points, interval, count=1)  # signs on and calibrates: the same fixed part
    scans.close()
    b = unit.block
    buffer = adq32.ScanBuffer()
    adq32.StartScanning(b)
    try:
        for _ in range(n):
            adq32.read_scan(b, buffer)
    finally:
        adq32.StopScanning(b)


def tuples(unit, points, interval, n):
    for _ in unit.scan(points, interval, count=n):
        pass


def block(unit, points, interval, n):
    unit.scan_block(points, interval, n)


WAYS = [("exports (read_scan)", bare), ("Device.scan", tuples), ("Device.scan_block", block)]


def cpu():
    return time.process_time()  # user + system, to the nanosecond (CLOCK_PROCESS_CPUTIME_ID)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--sim", required=True, help="the z90sim program")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--scans", type=int, default=1000)
    parser.add_argument("--interval", type=float, default=0.5)
    args = parser.parse_args()
    points = {c: (0, 0) for c in range(6)}  # six readings a scan

    folder = tempfile.TemporaryDirectory()
    link = os.path.join(folder.name, "com1")
    sim = subprocess.Popen([args.sim, "--link", link, "--no-pacing", "--scan-speed", "50"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 10
        while not os.path.exists(link):
            if sim.poll() is not None or time.monotonic() > deadline:
                sys.exit("z90sim did not start")
            time.sleep(0.02)
        os.environ["ADQ32_COM1"] = link
        figures = {name: [] for name, _ in WAYS}
        with adq32.Device(com=1, sample_rate=1000.0) as unit:
            print("%d rounds of %d six-reading scans each way (at %g s, sent 50 times as often)"
                  % (args.rounds, args.scans, args.interval))
            for r in range(args.rounds):
                line = []
                ways = WAYS if r % 2 == 0 else WAYS[::-1]
                for name, run in ways:
                    start = cpu()
                    run(unit, points, args.interval, args.scans)
                    per_scan = (cpu() - start) / args.scans * 1e6
                    figures[name].append(per_scan)
                    line.append("%s %.0f us" % (name, per_scan))
                print("round %d: %s" % (r + 1, ", ".join(line)))
        print("CPU time per scan, range over the rounds:")
        for name, _ in WAYS:
            print("  %-20s %4.0f - %4.0f us" % (name, min(figures[name]), max(figures[name])))
    finally:
        sim.send_signal(signal.SIGTERM)
        sim.wait(timeout=10)
        folder.cleanup()


if __name__ == "__main__":
    main()
