#!/usr/bin/env python3
"""Builds the examples as the ZIP's README.txt says, from the unpacked ZIP,
with each of Debian's MinGW C compilers (the default -win32 threading
variant and -posix, for both word sizes), and checks that each program
needs no DLL beyond adq32.dll and those of Windows itself.

    tests/windows_zip/build_examples.py build-win32/package/adq32-<version>-windows.zip
"""
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import zipfile
from pathlib import Path

TARGETS = [("i686-w64-mingw32", "win32"), ("x86_64-w64-mingw32", "win64")]
# What a program may load: the library and Windows' own.
ALLOWED = {"adq32.dll", "kernel32.dll", "msvcrt.dll", "user32.dll", "advapi32.dll", "ntdll.dll"}


def build_lines(readme):
    """The README's lines that build an example: "  gcc ... examples\\NAME.c ... -o NAME.exe"."""
    return [line.strip() for line in readme.splitlines() if re.match(r"^  gcc .*examples\\.* -o \w+\.exe$", line)]


def imported_dlls(objdump, program):
    out = subprocess.run([objdump, "-p", str(program)], capture_output=True, text=True, check=True, timeout=60).stdout
    return {m.lower() for m in re.findall(r"DLL Name: (\S+)", out)}


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    faults = []
    with tempfile.TemporaryDirectory() as tmp, zipfile.ZipFile(sys.argv[1]) as z:
        z.extractall(tmp)
        top = next(Path(tmp).iterdir())
        lines = build_lines((top / "README.txt").read_text())
        if sorted(re.search(r"-o (\S+)", line).group(1) for line in lines) != ["polled_readings.exe",
                                                                              "scan_to_csv.exe"]:
            faults.append("README.txt gives no build line for each example: %r" % lines)
        for prefix, folder in TARGETS:
            objdump = prefix + "-objdump"
            for variant in ("", "-posix"):
                compiler = prefix + "-gcc" + variant
                if not shutil.which(compiler):
                    faults.append("%s not found" % compiler)
                    continue
                for line in lines:
                    words = shlex.split(line.replace("\\", "/"))
                    words[0] = compiler
                    words = [w.replace("-Lwin32", "-L" + folder) for w in words]
                    out = words[words.index("-o") + 1]
                    words[words.index("-o") + 1] = "%s-%s%s-%s" % (folder, prefix, variant, out)
                    r = subprocess.run(words, cwd=top, capture_output=True, text=True, timeout=120)
                    what = "%s: %s" % (compiler, out)
                    if r.returncode != 0:
                        faults.append("%s does not build:\n%s" % (what, r.stderr))
                        continue
                    extra = imported_dlls(objdump, top / words[words.index("-o") + 1]) - ALLOWED
                    if extra:
                        faults.append("%s needs %s" % (what, ", ".join(sorted(extra))))
                    else:
                        print("%-32s %s builds and needs only adq32.dll and Windows" % (compiler, out))
    for fault in faults:
        print("FAULT: " + fault)
    sys.exit(1 if faults else 0)


if __name__ == "__main__":
    main()
