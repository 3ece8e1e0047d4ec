"""z90ports.exe under Wine: the system's port list shows the COM ports that
with_units.sh serves, each with its slot, and --probe signs on to one.
usage: z90ports_wine.py WINE Z90PORTS_EXE (ADQ32_TEST_COM: the first port)"""

import json
import os
import subprocess
import sys

wine, program = sys.argv[1], sys.argv[2]
first = int(os.environ["ADQ32_TEST_COM"])


def run(*args):
    return subprocess.run([wine, program] + list(args), stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          timeout=60)


failures = []
r = run("--json")
if r.returncode != 0:
    sys.exit("z90ports.exe --json: status %d: %s" % (r.returncode, r.stderr))
ports = {p["name"]: p for p in json.loads(r.stdout)}
for com in (first, first + 1):
    p = ports.get("COM%d" % com)
    if not p:
        failures.append("COM%d, served by z90sim, is not listed: %s" % (com, sorted(ports)))
    elif (p["device"], p["slot"], p["accessible"]) != ("\\\\.\\COM%d" % com, com, True):
        failures.append("COM%d: %r" % (com, p))
r = run("--probe", "COM%d" % first, "--json")
if r.returncode != 0:
    failures.append("--probe COM%d: status %d: %s" % (first, r.returncode, r.stderr))
elif json.loads(r.stdout).get("version") != 90:
    failures.append("--probe COM%d: %s" % (first, r.stdout))
r = run("--probe", "COM%d" % (first + 1))
if r.returncode != 3 or "no answer from the unit" not in r.stderr:
    failures.append("--probe of a silent unit: status %d: %s" % (r.returncode, r.stderr))
for failure in failures:
    print("FAILED:", failure)
print("z90ports.exe: %d ports listed, %s" % (len(ports), "ok" if not failures else "%d failures" % len(failures)))
sys.exit(1 if failures else 0)
