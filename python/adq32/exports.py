"""The 26 exports of libadq32 as Python functions.

Each function has the export's name and arguments. Where the C function
answers 0 for failure the Python one raises an Adq32Error (or a subclass)
that says what failed; where it fills in a field or an out-argument the
Python one also returns that value.
"""

import ctypes

from . import port
from .block import SCAN_BUFFER_CAPACITY, SCAN_END, SCAN_SELFCAL, SCAN_SINGLE, DeviceBlock
from .library import call_lock, load_library

# DeviceBlock.ErrorCode after GetConversion / GetOneScan.
CONV_ERR_SHORT = 1
CONV_ERR_NO_REPLY = 256
SCAN_ERR_FRAMING = 1
SCAN_ERR_SHORT = 2
SCAN_ERR_OVERFLOW = 3
SCAN_ERR_TOO_FAST = 10

NO_PORT = -1


class Adq32Error(Exception):
    """An export reported failure. `function` is its name."""

    def __init__(self, function, message):
        super().__init__("%s: %s" % (function, message))
        self.function = function


class SignOnError(Adq32Error):
    """SignOn failed. `reason` says why in words, `problem` is one of the
    PORT_* numbers of adq32.port (PORT_NO_ANSWER when the port opened but the
    unit did not sign on)."""

    def __init__(self, com, problem, reason):
        super().__init__("SignOn", reason)
        self.com = com
        self.problem = problem
        self.reason = reason


class ConversionError(Adq32Error):
    """GetConversion failed; `error_code` is DeviceBlock.ErrorCode."""

    def __init__(self, error_code):
        if error_code == CONV_ERR_NO_REPLY:
            words = "no reply from the unit"
        elif error_code == CONV_ERR_SHORT:
            words = "the reading came incomplete"
        else:
            words = "the unit answered 0x%02X instead of 0x81" % (error_code & 0xFF)
        super().__init__("GetConversion", "%s (error code %d)" % (words, error_code))
        self.error_code = error_code


_SCAN_WORDS = {
    SCAN_ERR_FRAMING: "the scan did not begin with its start byte 240",
    SCAN_ERR_SHORT: "the scan came incomplete or not at all within the interval + 2 s; "
                    "the library signed on again",
    SCAN_ERR_OVERFLOW: "the input queue or the scan buffer was full",
    SCAN_ERR_TOO_FAST: "the unit could not fit the scan into the interval; "
                       "the library signed on again",
}


class ScanError(Adq32Error):
    """GetOneScan failed, or a scan did not end with its end byte; `error_code` as in adq32.h."""

    def __init__(self, error_code, words=None):
        words = words or _SCAN_WORDS.get(error_code, "unknown error")
        super().__init__("GetOneScan", "%s (error code %d)" % (words, error_code))
        self.error_code = error_code


class ScanTimeError(Adq32Error):
    """CheckScanTime found the interval outside the limits; `interval` is the
    one asked for, `shortest` and `longest` the limits in seconds."""

    def __init__(self, interval, longest, shortest):
        super().__init__("CheckScanTime", "a scan interval of %g s is out of limits: %.4g to %.4g s"
                         % (interval, shortest, longest))
        self.interval = interval
        self.longest = longest
        self.shortest = shortest


def _call(name, *args):
    lib = load_library()
    with call_lock:
        return getattr(lib, name)(*args)


def _check(name, result, what):
    if result == 0:
        raise Adq32Error(name, what)


def _block_arg(block):
    if not isinstance(block, DeviceBlock):
        raise TypeError("expected a DeviceBlock, got %s" % type(block).__name__)
    return ctypes.byref(block)


def _buffer_arg(buffer):
    # The library is not told the buffer's size: refuse anything smaller than
    # the capacity it relies on.
    if not (isinstance(buffer, ctypes.Array) and buffer._type_ is ctypes.c_int32
            and len(buffer) >= SCAN_BUFFER_CAPACITY):
        raise TypeError("expected a ScanBuffer (%d 32-bit integers)" % SCAN_BUFFER_CAPACITY)
    return buffer


# ---- Sign-on and close ------------------------------------------------------

def SignOn(block):
    """Opens COM(block.Port + 1), signs on and uploads the settings; raises SignOnError."""
    arg = _block_arg(block)
    if _call("SignOn", arg) == 0:
        com = block.Port + 1
        raise SignOnError(com, *port.explain_sign_on_failure(com))


def CloseDevice():
    """Stops the unit and closes the current port."""
    _call("CloseDevice")


def GetComHandle():
    """The file descriptor of the current port, or NO_PORT."""
    handle = ctypes.c_int32(NO_PORT)
    _call("GetComHandle", ctypes.byref(handle))
    return handle.value


def SetComHandle(handle):
    _call("SetComHandle", handle)


# ---- Settings and status ------------------------------------------------------

def SetChanCode(block):
    """Selects block.Channel / block.SubChannel as the input."""
    _check("SetChanCode", _call("SetChanCode", _block_arg(block)), "the command was not sent")


def SetDigOut(value):
    _check("SetDigOut", _call("SetDigOut", value), "the command was not sent")


def SetFilter(code):
    _check("SetFilter", _call("SetFilter", code), "the command could not be written to the port")


def RemoteAvg(block):
    """Sends block.RemoteAveraging and recomputes the reply time-out."""
    _check("RemoteAvg", _call("RemoteAvg", _block_arg(block)), "the command was not sent")


def SendADMode(block):
    """Sends sample rate, gain, standby, word length and polarity; returns the realised rate."""
    _check("SendADMode", _call("SendADMode", _block_arg(block)),
           "the unit did not acknowledge or read back the converter mode")
    return block.SampleRate


def GetDigIn(block):
    """Reads the eight digital inputs; returns block.DigitalInputs (bit n = input n)."""
    _check("GetDigIn", _call("GetDigIn", _block_arg(block)), "no valid reply from the unit")
    return block.DigitalInputs


def GetVer(block):
    """Reads the firmware version; returns block.Version."""
    _check("GetVer", _call("GetVer", _block_arg(block)), "no valid reply from the unit")
    return block.Version


def GetCheckSum():
    """Compares the bytes received with the unit's own sum; raises when they differ."""
    _check("GetCheckSum", _call("GetCheckSum"),
           "the unit's checksum does not match the bytes received (or it did not answer)")


def GotoSleep():
    """Puts the unit to sleep; the next SignOn wakes it."""
    _check("GotoSleep", _call("GotoSleep"), "the unit did not confirm that it sleeps")


def WriteCntr(block, counter, count):
    """Loads counter 0..2 of the unit's counter/timer (firmware above 100)."""
    _check("WriteCntr", _call("WriteCntr", _block_arg(block), counter, count),
           "the command could not be written to the port")


def FilterDelay(filter_code):
    """Waits for the input filter to settle: 8.5 s for filter 0, else 0.5 s."""
    _call("FilterDelay", filter_code)


# ---- Polled conversion and calibration ------------------------------------------

def GetConversion(block):
    """Takes one reading of the selected input; returns block.Millivolts (block.Counts too)."""
    if _call("GetConversion", _block_arg(block)) == 0:
        raise ConversionError(block.ErrorCode)
    return block.Millivolts


def Counts2Volts(counts, word_length, polarity):
    """Millivolts of a raw count; needs no unit."""
    return _call("Counts2Volts", counts, word_length, polarity)


def OffsetCal(block):
    _check("OffsetCal", _call("OffsetCal", _block_arg(block)), "no valid reply from the unit")


def FullScaleCal(block):
    _check("FullScaleCal", _call("FullScaleCal", _block_arg(block)), "no valid reply from the unit")


def SysCal(block):
    """System calibration; on failure block.Gain may be left at 1 (see adq32.h)."""
    _check("SysCal", _call("SysCal", _block_arg(block)), "the calibration did not complete")


# ---- Scanning -------------------------------------------------------------------------

def StartScanning(block):
    _check("StartScanning", _call("StartScanning", _block_arg(block)),
           "the unit did not acknowledge the start")


def GetOneScan(block, buffer):
    """Appends one complete scan (less its start byte) to buffer; raises ScanError."""
    if _call("GetOneScan", _block_arg(block), _buffer_arg(buffer)) == 0:
        raise ScanError(block.ErrorCode)


def Gconv(block, buffer):
    """Takes the front reading out of buffer; returns block.Millivolts (block.Counts too)."""
    _call("Gconv", _block_arg(block), _buffer_arg(buffer))
    return block.Millivolts


def RemoveFromBuffer(count, buffer):
    _call("RemoveFromBuffer", count, _buffer_arg(buffer))


def StopScanning(block):
    _check("StopScanning", _call("StopScanning", _block_arg(block)), "the unit did not confirm the stop")


def CheckScanTime(block):
    """Rounds block.ScanInterval to the unit's clock and checks it.

    Returns (averaging_halved, longest, shortest); raises ScanTimeError when
    the interval is out of limits. After a halving, sign on again for the
    unit to use the new averaging in scans.
    """
    longest, shortest = ctypes.c_double(), ctypes.c_double()
    asked = block.ScanInterval
    result = _call("CheckScanTime", _block_arg(block), ctypes.byref(longest), ctypes.byref(shortest))
    if result == 0:
        raise ScanTimeError(asked, longest.value, shortest.value)
    return result == 2, longest.value, shortest.value


# ---- Convenience ----------------------------------------------------------------------

def read_scan(block, buffer):
    """One scan in the documented order: GetOneScan, one Gconv per reading, end byte.

    Returns a list of (counts, millivolts). A self-calibration scan gives the
    offset and the full-scale calibration readings first.
    """
    GetOneScan(block, buffer)
    readings = block.PointsPerScan
    if block.ScanType == SCAN_SINGLE:
        readings = 1
    elif block.ScanType == SCAN_SELFCAL:
        readings += 2
    values = []
    for _ in range(readings):
        millivolts = Gconv(block, buffer)
        values.append((block.Counts, millivolts))
    if block.ScanType != SCAN_SINGLE:
        end = buffer[0]
        RemoveFromBuffer(1, buffer)
        if end != SCAN_END:
            raise ScanError(SCAN_ERR_FRAMING, "the scan ended with byte %d instead of %d" % (end, SCAN_END))
    return values
