#!/usr/bin/env python3
"""Runs wait_bench of the Linux build and of a Windows build under Wine side
by side against z90sim (paced, as a real line is), and measures each stretch
from outside: CPU time (schedstat, in nanoseconds) and voluntary context
switches (wake-ups) of every thread of the process and, under Wine, of the
prefix's wineserver. Prints each figure beside its goal and exits 1 when one
is missed.

usage: run_wait_bench.py LINUX_BUILD WINDOWS_BUILD [SECONDS [READINGS]]
WINEPREFIX must name a prefix whose COM1 and COM2 are mapped to
$WINEPREFIX/z90sim/com1 and com2 (scripts/windows --bench makes one).
"""
import os
import subprocess
import sys
import tempfile
import time

GOALS = {"wakes": 10.0, "cpu_percent": 0.1, "polled_ratio": 3.0}


def tasks(pid):
    try:
        return [os.path.join(f"/proc/{pid}/task", t) for t in os.listdir(f"/proc/{pid}/task")]
    except FileNotFoundError:
        return []


def sample(pid):
    """(CPU ns, voluntary context switches) summed over the threads of pid."""
    cpu = wakes = 0
    for t in tasks(pid):
        try:
            with open(os.path.join(t, "schedstat")) as f:
                cpu += int(f.read().split()[0])
            with open(os.path.join(t, "status")) as f:
                for line in f:
                    if line.startswith("voluntary_ctxt_switches:"):
                        wakes += int(line.split()[1])
        except (FileNotFoundError, ProcessLookupError):
            pass  # a thread that ended meanwhile
    return cpu, wakes


def wineserver_pid(prefix):
    """The wineserver of this prefix: its working folder is named after the
    prefix's device and inode."""
    st = os.stat(prefix)
    want = f"server-{st.st_dev:x}-{st.st_ino:x}"
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            if os.path.basename(os.readlink(f"/proc/{pid}/cwd")) == want:
                with open(f"/proc/{pid}/comm") as f:
                    if f.read().startswith("wineserver"):
                        return int(pid)
        except OSError:
            pass
    return None


TAG = "ADQ32_WAIT_BENCH_TAG"


def wine_process(tag):
    """The Linux process of wait_bench.exe: its environment carries the tag.
    (Under Wine a file is opened by wineserver, so /proc/self there is the
    server, not the program.)"""
    want = f"{TAG}={tag}".encode()
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                argv = f.read().split(b"\0")
            if not any(b"wait_bench.exe" in a for a in argv):
                continue
            with open(f"/proc/{pid}/environ", "rb") as f:
                if want in f.read().split(b"\0"):
                    found.append((int(pid), argv[0]))
        except OSError:
            pass
    # Launchers that wait for it carry the name and the tag too (wine, and
    # for a 64-bit program start.exe /exec): the program's own process is
    # the one that Wine names after the program itself.
    own = [pid for pid, arg0 in found if arg0.replace(b"\\", b"/").rsplit(b"/", 1)[-1].lower() == b"wait_bench.exe"]
    if len(own) != 1:
        raise SystemExit(f"the Linux process of wait_bench.exe was not found (candidates: {found})")
    return own[0]


def run(argv, env, server):
    """Runs wait_bench; returns {stretch: (seconds, count, cpu ns, wakes,
    server cpu ns, server wakes)}."""
    p = subprocess.Popen(argv, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    pid, begun, out = None, {}, {}
    deadline = time.monotonic() + 600
    for line in p.stdout:
        if time.monotonic() > deadline:
            p.kill()
            raise SystemExit("wait_bench took too long")
        word = line.split()
        if not word:
            continue
        if word[0] == "PID":
            pid = int(word[1]) if server is None else wine_process(env[TAG])
        elif word[0] == "READY":
            begun[word[1]] = (time.monotonic(), sample(pid), sample(server) if server else (0, 0))
            p.stdin.write("go\n")
            p.stdin.flush()
        elif word[0] == "DONE":
            t0, (c0, w0), (sc0, sw0) = begun[word[1]]
            c1, w1 = sample(pid)
            sc1, sw1 = sample(server) if server else (0, 0)
            out[word[1]] = (time.monotonic() - t0, int(word[2]), c1 - c0, w1 - w0, sc1 - sc0, sw1 - sw0)
    if p.wait(timeout=60) != 0:
        raise SystemExit(f"{argv[-3] if len(argv) > 3 else argv[0]} failed with status {p.returncode}")
    return out


def serve(sim, folder, name, *options):
    link = os.path.join(folder, name)
    if os.path.lexists(link):
        os.unlink(link)
    proc = subprocess.Popen([sim, *options, "--link", link], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(200):
        if os.path.exists(link):
            return proc
        time.sleep(0.05)
    proc.kill()
    raise SystemExit(f"z90sim did not serve {link}")


def main():
    if len(sys.argv) < 3:
        raise SystemExit(__doc__)
    linux, windows = sys.argv[1], sys.argv[2]
    seconds = sys.argv[3] if len(sys.argv) > 3 else "10"
    readings = sys.argv[4] if len(sys.argv) > 4 else "2000"
    prefix = os.environ.get("WINEPREFIX")
    if not prefix:
        raise SystemExit("WINEPREFIX is not set (scripts/windows --bench makes one)")
    sim = os.path.join(linux, "bin", "z90sim")
    links = os.path.join(prefix, "z90sim")
    os.makedirs(links, exist_ok=True)
    sims = []
    try:
        with tempfile.TemporaryDirectory() as own:
            # Each client gets units of its own, so the two can take turns.
            sims += [serve(sim, links, "com1"), serve(sim, links, "com2", "--silent-after", "0"),
                     serve(sim, own, "com1"), serve(sim, own, "com2", "--silent-after", "0")]
            env = dict(os.environ, **{TAG: str(os.getpid())}, ADQ32_COM1=os.path.join(own, "com1"), ADQ32_COM2=os.path.join(own, "com2"))
            server = wineserver_pid(prefix)
            if server is None:
                raise SystemExit("no wineserver runs for this prefix")
            lin = run([os.path.join(linux, "bin", "wait_bench"), seconds, readings], env, None)
            win = run(["wine", os.path.join(windows, "bin", "wait_bench.exe"), seconds, readings], env, server)
    finally:
        for s in sims:
            s.terminate()
        for s in sims:
            s.wait(timeout=10)

    failed = False

    def verdict(ok):
        nonlocal failed
        failed |= not ok
        return "ok" if ok else "MISSED"

    idle = win["idle"]
    print(f"{'stretch':9} {'client':7} {'s':>6} {'CPU %':>8} {'wakes/s':>8}   (wine: process + wineserver; "
          f"idle = the process asleep, the system's own share)")
    for name in ("idle", "silent", "scans"):
        for client, figures in (("linux", lin), ("wine", win)):
            s, _, cpu, wakes, scpu, swakes = figures[name]
            print(f"{name:9} {client:7} {s:6.1f} {100 * (cpu + scpu) / 1e9 / s:8.3f} {(wakes + swakes) / s:8.1f}"
                  + (f"   process {100 * cpu / 1e9 / s:.3f} % {wakes / s:.1f}/s, wineserver "
                     f"{100 * scpu / 1e9 / s:.3f} % {swakes / s:.1f}/s" if client == "wine" else ""))
    # The goals count what the waits cost: the process and wineserver's work
    # beyond its idle share (the prefix's own services keep it busy too).
    idle_cpu, idle_wakes = idle[4] / idle[0], idle[5] / idle[0]
    for name in ("silent", "scans"):
        s, _, cpu, wakes, scpu, swakes = win[name]
        rate = (wakes + swakes - idle_wakes * s) / s
        share = 100 * (cpu + scpu - idle_cpu * s) / 1e9 / s
        print(f"waiting ({name}) under Wine, beyond idle: {rate:.1f} wake-ups/s (goal <= {GOALS['wakes']:g}) "
              f"{verdict(rate <= GOALS['wakes'])}; {share:.3f} % CPU (goal <= {GOALS['cpu_percent']:g}) "
              f"{verdict(share <= GOALS['cpu_percent'])}")
    ls, ln, lcpu, lw, _, _ = lin["polled"]
    ws, wn, wcpu, ww, wscpu, wsw = win["polled"]
    per_linux, per_wine = lcpu / ln / 1000, (wcpu + wscpu) / wn / 1000
    print(f"polled: linux {per_linux:.1f} us/reading ({ln / ls:.1f}/s, {lw / ln:.2f} wake-ups), wine "
          f"{per_wine:.1f} us (process {wcpu / wn / 1000:.1f}, wineserver {wscpu / wn / 1000:.1f}; {wn / ws:.1f}/s, "
          f"{(ww + wsw) / wn:.2f} wake-ups): {per_wine / per_linux:.2f}x (goal <= {GOALS['polled_ratio']:g}x) "
          f"{verdict(per_wine <= GOALS['polled_ratio'] * per_linux)}")
    print(f"(idle reference under Wine: {100 * (idle[2] + idle[4]) / 1e9 / idle[0]:.3f} % CPU, "
          f"{(idle[3] + idle[5]) / idle[0]:.1f} wake-ups/s; the polled figures include wineserver's idle share, "
          f"{idle_cpu / 1e3 * ws / wn:.1f} us a reading)")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
