"""Finding and loading libadq32.so (adq32.dll on Windows), and the C
prototypes of its 26 exports."""

import ctypes
import ctypes.util
import glob
import ntpath
import os
import threading

from .block import DeviceBlock

_c = ctypes
_block = ctypes.POINTER(DeviceBlock)
_int32p = ctypes.POINTER(ctypes.c_int32)
_doublep = ctypes.POINTER(ctypes.c_double)

# name: (restype, argtypes), as declared in adq32.h.
PROTOTYPES = {
    "SignOn": (_c.c_int16, [_block]),
    "RemoteAvg": (_c.c_int16, [_block]),
    "FullScaleCal": (_c.c_int16, [_block]),
    "OffsetCal": (_c.c_int16, [_block]),
    "SysCal": (_c.c_int16, [_block]),
    "Counts2Volts": (_c.c_double, [_c.c_int32, _c.c_int32, _c.c_int32]),
    "GetDigIn": (_c.c_int16, [_block]),
    "SetDigOut": (_c.c_int16, [_c.c_int32]),
    "GetVer": (_c.c_int16, [_block]),
    "GetConversion": (_c.c_int16, [_block]),
    "SetChanCode": (_c.c_int16, [_block]),
    "StartScanning": (_c.c_int16, [_block]),
    "GetOneScan": (_c.c_int16, [_block, _int32p]),
    "StopScanning": (_c.c_int16, [_block]),
    "Gconv": (None, [_block, _int32p]),
    "RemoveFromBuffer": (None, [_c.c_int32, _int32p]),
    "SetFilter": (_c.c_int16, [_c.c_int32]),
    "SendADMode": (_c.c_int16, [_block]),
    "GetCheckSum": (_c.c_int16, []),
    "CloseDevice": (_c.c_int16, []),
    "GotoSleep": (_c.c_int16, []),
    "WriteCntr": (_c.c_int16, [_block, _c.c_int32, _c.c_int32]),
    "FilterDelay": (None, [_c.c_int32]),
    "CheckScanTime": (_c.c_int16, [_block, _doublep, _doublep]),
    "GetComHandle": (None, [_int32p]),
    "SetComHandle": (None, [_c.c_int32]),
}


class LibraryNotFound(OSError):
    """libadq32.so could not be loaded from any of the places tried."""


# The library's state (ports, reply time-out, scan-buffer count) is process
# wide and unguarded, and ctypes releases the GIL during a call: one lock
# keeps calls from different Python threads from overlapping.
call_lock = threading.RLock()

_loaded = None
_loaded_path = None


def _sanitized(path):
    """Whether a library was built with a sanitizer, whose run time must be
    loaded first and would end this process instead of failing the load."""
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError:
        return False
    return any(name in data for name in (b"libasan.so", b"libtsan.so", b"libubsan.so"))


def loader_name(os_name=os.name, pointer_size=ctypes.sizeof(ctypes.c_void_p)):
    """The ctypes class that loads the library: on Windows WinDLL for the
    32-bit build, whose exports are stdcall, and CDLL for the 64-bit one
    (a single calling convention); CDLL elsewhere."""
    return "WinDLL" if os_name == "nt" and pointer_size == 4 else "CDLL"


def windows_candidates(here, pointer_size, environ):
    """Where adq32.dll is looked for, in order: $ADQ32_LIBRARY alone when
    set; beside the package; beside its folder; the ZIP's layout, where the
    package is <top>/python/adq32 and the DLLs <top>/win32 and <top>/win64
    (the one of this interpreter's word size); then by name on Windows' own
    search path."""
    env = environ.get("ADQ32_LIBRARY")
    if env:
        return [env]
    parent = ntpath.dirname(here)
    top = ntpath.dirname(parent)
    return [ntpath.join(here, "adq32.dll"), ntpath.join(parent, "adq32.dll"),
            ntpath.join(top, "win32" if pointer_size == 4 else "win64", "adq32.dll"), "adq32.dll"]


def _candidates(os_name=os.name, pointer_size=ctypes.sizeof(ctypes.c_void_p), environ=os.environ):
    here = os.path.dirname(os.path.abspath(__file__))
    if os_name == "nt":
        return windows_candidates(here, pointer_size, environ)
    env = environ.get("ADQ32_LIBRARY")
    if env:
        # An explicit choice is the only one.
        return [env]
    found = []
    # An installed package: the library folder of its own prefix, written at install.
    try:
        from ._prefix import LIBRARY_DIR
    except ImportError:
        pass
    else:
        folder = os.path.normpath(os.path.join(here, LIBRARY_DIR))
        found.extend(os.path.join(folder, name) for name in ("libadq32.so.1", "libadq32.so"))
    found += [os.path.join(here, "libadq32.so"), os.path.join(os.path.dirname(here), "libadq32.so")]
    # A source tree: python/adq32 next to build directories with bin/libadq32.so.
    tree = os.path.dirname(os.path.dirname(here))
    builds = [p for p in glob.glob(os.path.join(tree, "build*", "bin", "libadq32.so")) if not _sanitized(p)]
    builds.sort(key=os.path.getmtime, reverse=True)
    found.extend(builds)
    found.append("libadq32.so.1")  # the system's loader path, by SONAME
    system = ctypes.util.find_library("adq32")
    if system:
        found.append(system)
    return found


def _declare(lib):
    for name, (restype, argtypes) in PROTOTYPES.items():
        fn = getattr(lib, name)
        fn.restype = restype
        fn.argtypes = argtypes


def load_library(path=None):
    """Loads libadq32 and returns the ctypes.CDLL (WinDLL for the 32-bit DLL).

    Without a path: $ADQ32_LIBRARY if set, else, for an installed package,
    the library in the library folder of its own prefix, else libadq32.so
    beside the package, in a build*/bin directory of the source tree the
    package lies in, or on the system's library path; on Windows, the places
    of windows_candidates. Later calls return the same library.
    """
    global _loaded, _loaded_path
    with call_lock:
        if _loaded is not None and path is None:
            return _loaded
        tried = []
        for candidate in [path] if path else _candidates():
            if (os.sep in candidate or "/" in candidate) and not os.path.exists(candidate):
                tried.append("%s (no such file)" % candidate)
                continue
            try:
                lib = getattr(ctypes, loader_name())(candidate)
                _declare(lib)
            except (OSError, AttributeError) as e:
                tried.append("%s (%s)" % (candidate, e))
                continue
            _loaded, _loaded_path = lib, candidate
            return lib
        raise LibraryNotFound(
            "%s could not be loaded; set ADQ32_LIBRARY to its path. Tried:\n  "
            % ("adq32.dll" if os.name == "nt" else "libadq32.so")
            + "\n  ".join(tried))


def library_path():
    """The path or name the library was loaded from (loading it if needed)."""
    load_library()
    return _loaded_path
