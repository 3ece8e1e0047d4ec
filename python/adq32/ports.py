"""The serial ports of this machine, with what a user needs to pick the unit.

list_ports() runs the z90ports program (``z90ports --json``), so Python and
the command line give one list from one implementation. The fields follow
pyserial's list_ports (device, name, description, hwid, vid, pid,
serial_number, location, manufacturer, product, interface), then our own:
by_id, driver, accessible, reason, group, holder_pid and slot. Listing sends
nothing to any port.

z90ports is found through $ADQ32_Z90PORTS, beside the library this package
loads, or on PATH.
"""

import dataclasses
import json
import os
import shutil
import subprocess

from .library import LibraryNotFound, library_path


@dataclasses.dataclass(frozen=True)
class ListPortInfo:
    device: str
    name: str
    description: str
    hwid: str
    vid: "int | None"
    pid: "int | None"
    serial_number: "str | None"
    location: "str | None"
    manufacturer: "str | None"
    product: "str | None"
    interface: "str | None"
    by_id: "str | None"
    driver: "str | None"
    accessible: bool
    reason: "str | None"
    group: "str | None"
    holder_pid: "int | None"
    slot: "int | None"


class Z90portsNotFound(OSError):
    """The z90ports program was found in none of the places tried."""


def z90ports_path():
    """The z90ports program list_ports() runs."""
    env = os.environ.get("ADQ32_Z90PORTS")
    if env:
        return env
    tried = []
    try:
        # A build has it beside the library; a prefix in bin beside lib or lib/<triplet>.
        lib_dir = os.path.dirname(os.path.abspath(library_path()))
        up = os.path.dirname(lib_dir)
        for folder in (lib_dir, os.path.join(up, "bin"), os.path.join(os.path.dirname(up), "bin")):
            candidate = os.path.join(folder, "z90ports")
            tried.append(folder)
            if os.access(candidate, os.X_OK):
                return candidate
    except (LibraryNotFound, OSError):
        pass
    found = shutil.which("z90ports")
    if found:
        return found
    raise Z90portsNotFound("z90ports not found in %s or on PATH; set ADQ32_Z90PORTS" % (", ".join(tried) or "the library's folder"))


def list_ports(timeout=10.0):
    """Every serial port, and what an ADQ32_COM<n> variable names, as ListPortInfo."""
    program = z90ports_path()
    done = subprocess.run([program, "--json"], stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          timeout=timeout, check=False)
    if done.returncode != 0:
        raise OSError("%s --json failed with status %d: %s" % (program, done.returncode, done.stderr.strip()))
    fields = [f.name for f in dataclasses.fields(ListPortInfo)]
    return [ListPortInfo(**{name: entry.get(name) for name in fields}) for entry in json.loads(done.stdout)]
