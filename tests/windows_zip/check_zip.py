#!/usr/bin/env python3
"""Lists the Windows ZIP and checks what it holds: exactly the files users
are promised, each program and library built for the word size of its
folder, the DLLs exporting the 26 names, the import libraries and .def
files, the header and the Python package as in the sources, and the notes
as Windows text.

    tests/windows_zip/check_zip.py build-win32/package/adq32-<version>-windows.zip
"""
import struct
import sys
import zipfile
from pathlib import Path

SOURCE = Path(__file__).resolve().parents[2]
EXPORTS = [
    "SignOn", "RemoteAvg", "FullScaleCal", "OffsetCal", "SysCal", "Counts2Volts", "GetDigIn", "SetDigOut",
    "GetVer", "GetConversion", "SetChanCode", "StartScanning", "GetOneScan", "StopScanning", "Gconv",
    "RemoveFromBuffer", "SetFilter", "SendADMode", "GetCheckSum", "CloseDevice", "GotoSleep", "WriteCntr",
    "FilterDelay", "CheckScanTime", "GetComHandle", "SetComHandle",
]
MACHINES = {"win32": 0x14C, "win64": 0x8664}
PER_BUILD = ["adq32.dll", "libadq32.dll.a", "adq32.def", "z90term.exe", "z90ports.exe", "polled_readings.exe", "scan_to_csv.exe"]
SHARED = ["README.txt", "LICENSE.txt", "include/adq32.h", "examples/polled_readings.c", "examples/scan_to_csv.c",
          "examples/monotonic.h", "examples/monotonic_win32.c",
          "examples/port_check.h", "examples/port_check_win32.c", "examples/port_check_common.h",
          "examples/port_check_common.c", "examples/device_path.h", "examples/device_path.c"]
# The Python package, as in the sources.
PACKAGE = sorted(f"python/adq32/{p.name}" for p in (SOURCE / "python/adq32").glob("*.py"))


def pe_sections(data):
    """The PE machine, the optional header's data directories and the sections."""
    if data[:2] != b"MZ":
        raise ValueError("not a Windows program")
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if data[pe:pe + 4] != b"PE\0\0":
        raise ValueError("no PE header")
    machine, count, _, _, _, optional_size, _ = struct.unpack_from("<HHIIIHH", data, pe + 4)
    optional = pe + 24
    magic = struct.unpack_from("<H", data, optional)[0]
    directories = optional + (96 if magic == 0x10B else 112)
    sections = []
    at = optional + optional_size
    for i in range(count):
        _, vsize, vaddr, rsize, raddr = struct.unpack_from("<8sIIII", data, at + 40 * i)
        sections.append((vaddr, max(vsize, rsize), raddr))
    return machine, directories, sections


def exported_names(data):
    _, directories, sections = pe_sections(data)
    rva, size = struct.unpack_from("<II", data, directories)

    def offset(r):
        for vaddr, vsize, raddr in sections:
            if vaddr <= r < vaddr + vsize:
                return r - vaddr + raddr
        raise ValueError("address outside the sections")

    if size == 0:
        return []
    e = offset(rva)
    names_count = struct.unpack_from("<I", data, e + 24)[0]
    names_rva = struct.unpack_from("<I", data, e + 32)[0]
    names = []
    for i in range(names_count):
        name_at = offset(struct.unpack_from("<I", data, offset(names_rva) + 4 * i)[0])
        names.append(data[name_at:data.index(b"\0", name_at)].decode())
    return names


def main():
    if len(sys.argv) != 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    faults = []
    with zipfile.ZipFile(sys.argv[1]) as z:
        entries = [i.filename for i in z.infolist() if not i.filename.endswith("/")]
        for name in entries:
            print(f"{z.getinfo(name).file_size:9d}  {name}")
        tops = {n.split("/", 1)[0] for n in entries}
        if len(tops) != 1:
            faults.append(f"not one top folder: {sorted(tops)}")
        top = sorted(tops)[0]
        expected = {f"{top}/{f}" for f in SHARED + PACKAGE}
        expected |= {f"{top}/{d}/{f}" for d in MACHINES for f in PER_BUILD}
        for missing in sorted(expected - set(entries)):
            faults.append(f"missing: {missing}")
        for extra in sorted(set(entries) - expected):
            faults.append(f"not meant to be there: {extra}")

        def read(name):
            return z.read(f"{top}/{name}") if f"{top}/{name}" in entries else None

        for folder, machine in MACHINES.items():
            for f in ("adq32.dll", "z90term.exe", "z90ports.exe", "polled_readings.exe", "scan_to_csv.exe"):
                data = read(f"{folder}/{f}")
                if data is None:
                    continue
                try:
                    got = pe_sections(data)[0]
                except ValueError as e:
                    faults.append(f"{folder}/{f}: {e}")
                    continue
                if got != machine:
                    faults.append(f"{folder}/{f}: built for machine {got:#x}, not {machine:#x}")
            dll = read(f"{folder}/adq32.dll")
            if dll is not None:
                names = exported_names(dll)
                if sorted(names) != sorted(EXPORTS):
                    faults.append(f"{folder}/adq32.dll exports {sorted(names)}")
            lib = read(f"{folder}/libadq32.dll.a")
            if lib is not None and not lib.startswith(b"!<arch>\n"):
                faults.append(f"{folder}/libadq32.dll.a is not an import library")
            definition = read(f"{folder}/adq32.def")
            if definition is not None:
                listed = [line.split()[0].split("@")[0] for line in definition.decode().splitlines()[2:] if line.strip()]
                if listed != EXPORTS:
                    faults.append(f"{folder}/adq32.def lists {listed}")
        header = read("include/adq32.h")
        if header is not None and header != (SOURCE / "lib/include/adq32.h").read_bytes():
            faults.append("include/adq32.h differs from lib/include/adq32.h")
        for f in PACKAGE:
            module = read(f)
            if module is not None and module != (SOURCE / f).read_bytes():
                faults.append(f"{f} differs from the sources")
        notes = read("README.txt")
        if notes is not None and (b"\n" in notes.replace(b"\r\n", b"") or b"z90term.exe" not in notes):
            faults.append("README.txt is not Windows text about z90term.exe")
    for f in faults:
        print(f"FAULT: {f}", file=sys.stderr)
    print("the Windows ZIP holds what it should" if not faults else f"{len(faults)} faults in the Windows ZIP")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
