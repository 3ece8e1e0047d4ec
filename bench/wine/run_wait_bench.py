#!/usr/bin/env python3
"""Runs wait_bench of the Linux build, of a Windows build under Wine, and the
same program's bare Win32 client ("wait_bench bare": the fewest Win32 calls
that do each stretch, the floor that Wine sets) side by side against z90sim
(paced, as a real line is), and measures each stretch from outside: CPU
time (schedstat, in nanoseconds) and voluntary context switches (wake-ups)
of every thread of the process and, under Wine, of the prefix's wineserver.
Prints each figure beside its goal. A goal the library misses counts as met
at the floor when the bare client misses it too and the library's figure is
within FLOOR_MARGIN of the bare client's; otherwise it is missed, and the
script exits 1.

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
# How far above the bare Win32 client the library may be where the bare
# client itself misses a goal.
FLOOR_MARGIN = 1.3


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
            # The Linux client is pointed at its units by path; the Windows
            # one uses the prefix's COM1 and COM2 (a path in ADQ32_COM<n> is
            # no port on Windows, and the DLL refuses it).
            env = {k: v for k, v in os.environ.items() if not k.startswith("ADQ32_COM")}
            env[TAG] = str(os.getpid())
            linux_env = dict(env, ADQ32_COM1=os.path.join(own, "com1"), ADQ32_COM2=os.path.join(own, "com2"))
            server = wineserver_pid(prefix)
            if server is None:
                raise SystemExit("no wineserver runs for this prefix")
            lin = run([os.path.join(linux, "bin", "wait_bench"), seconds, readings], linux_env, None)
            exe = os.path.join(windows, "bin", "wait_bench.exe")
            win = run(["wine", exe, seconds, readings], env, server)
            bare = run(["wine", exe, "bare", seconds, readings], env, server)
    finally:
        for s in sims:
            s.terminate()
        for s in sims:
            s.wait(timeout=10)

    failed = False

    def judge(value, goal, floor):
        """The verdict on the library's `value` against `goal`, given the
        bare client's `floor` for the same figure."""
        nonlocal failed
        if value <= goal:
            return "ok"
        if floor > goal and value <= FLOOR_MARGIN * max(floor, 0.0):
            return f"missed, as the bare Win32 client does ({floor:.3g}): at the floor"
        failed = True
        return "MISSED"

    idle = win["idle"]
    print(f"{'stretch':9} {'client':7} {'s':>6} {'CPU %':>8} {'wakes/s':>8}   (wine: process + wineserver; bare: the "
          f"fewest Win32 calls; idle = the process asleep, the system's own share)")
    for name in ("idle", "silent", "scans"):
        for client, figures in (("linux", lin), ("wine", win), ("bare", bare)):
            s, _, cpu, wakes, scpu, swakes = figures[name]
            print(f"{name:9} {client:7} {s:6.1f} {100 * (cpu + scpu) / 1e9 / s:8.3f} {(wakes + swakes) / s:8.1f}"
                  + (f"   process {100 * cpu / 1e9 / s:.3f} % {wakes / s:.1f}/s, wineserver "
                     f"{100 * scpu / 1e9 / s:.3f} % {swakes / s:.1f}/s" if client != "linux" else ""))
    # The goals count what the waits cost: the process and wineserver's work
    # beyond wineserver's idle share in the same client's run (the prefix's
    # own services keep it busy too).
    idle_cpu = idle[4] / idle[0]

    def waiting(figures, name):
        s, _, cpu, wakes, scpu, swakes = figures[name]
        i = figures["idle"]
        return (wakes + swakes - i[5] / i[0] * s) / s, 100 * (cpu + scpu - i[4] / i[0] * s) / 1e9 / s

    for name in ("silent", "scans"):
        rate, share = waiting(win, name)
        bare_rate, bare_share = waiting(bare, name)
        print(f"waiting ({name}) under Wine, beyond idle: {rate:.1f} wake-ups/s, bare {bare_rate:.1f} "
              f"(goal <= {GOALS['wakes']:g}) {judge(rate, GOALS['wakes'], bare_rate)}; {share:.3f} % CPU, bare "
              f"{bare_share:.3f} (goal <= {GOALS['cpu_percent']:g}) {judge(share, GOALS['cpu_percent'], bare_share)}")
    ls, ln, lcpu, lw, _, _ = lin["polled"]

    def per_reading(figures):
        ws, wn, wcpu, ww, wscpu, wsw = figures["polled"]
        return (wcpu + wscpu) / wn / 1000, wcpu / wn / 1000, wscpu / wn / 1000, wn / ws, (ww + wsw) / wn

    per_linux = lcpu / ln / 1000
    per_wine, proc, serv, rate, wakes = per_reading(win)
    per_bare, bproc, bserv, brate, bwakes = per_reading(bare)
    print(f"polled: linux {per_linux:.1f} us/reading ({ln / ls:.1f}/s, {lw / ln:.2f} wake-ups), wine "
          f"{per_wine:.1f} us (process {proc:.1f}, wineserver {serv:.1f}; {rate:.1f}/s, {wakes:.2f} wake-ups), bare "
          f"{per_bare:.1f} us (process {bproc:.1f}, wineserver {bserv:.1f}; {brate:.1f}/s, {bwakes:.2f} wake-ups): "
          f"{per_wine / per_linux:.2f}x, bare {per_bare / per_linux:.2f}x (goal <= {GOALS['polled_ratio']:g}x) "
          f"{judge(per_wine / per_linux, GOALS['polled_ratio'], per_bare / per_linux)}")
    print(f"(idle reference under Wine: {100 * (idle[2] + idle[4]) / 1e9 / idle[0]:.3f} % CPU, "
          f"{(idle[3] + idle[5]) / idle[0]:.1f} wake-ups/s; the polled figures include wineserver's idle share, "
          f"{idle_cpu / 1e3 * win['polled'][0] / win['polled'][1]:.1f} us a reading)")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
