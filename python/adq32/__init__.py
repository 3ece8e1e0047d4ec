"""Python access to libadq32, the device library of the Orvane Labs Model Z90.

Pure ctypes over the library's C interface: no compiled extension. The
Device class is the short way::

    import adq32
    with adq32.Device(com=1, sample_rate=10.0) as unit:
        unit.calibrate()
        print(unit.read(channel=0), "mV")
        for scan in unit.scan({0: (0, 0), 1: (0, 3)}, interval=2.0, count=10):
            print(scan.number, scan.millivolts)

Underneath, fill in a DeviceBlock and call the exports by their C names::

    import adq32
    block = adq32.DeviceBlock.defaults(com=1)
    adq32.SignOn(block)
    adq32.SetChanCode(block)
    adq32.FilterDelay(block.Filter)
    print(adq32.GetConversion(block), "mV")
    adq32.CloseDevice()

Exports that answer 0 for failure raise Adq32Error or a subclass instead.
The library is found through $ADQ32_LIBRARY, in the library folder of the
prefix this package is installed in, beside it, in the build directory of a
source tree, or on the system's library path (see load_library).
Device.scan_block and read_data give numpy arrays (a ScanBlock), and
ScanBlock.to_dataframe a pandas DataFrame; numpy and pandas are optional.
``python3 -m adq32 --help`` lists the command line: read, plot, watch.
"""

from .block import (BAUD_CODES, BAUD_RATES, FILTER_4HZ, FILTER_40HZ, FILTER_400HZ, PORT_COUNT,
                    SCAN_BUFFER_CAPACITY, SCAN_END,
                    SCAN_NORMAL, SCAN_SELFCAL, SCAN_SINGLE, SCAN_START, SCAN_TOO_FAST, SKIP_CHANNEL,
                    DeviceBlock, ScanBuffer)
from .exports import (CONV_ERR_NO_REPLY, CONV_ERR_SHORT, NO_PORT, SCAN_ERR_FRAMING, SCAN_ERR_OVERFLOW,
                      SCAN_ERR_SHORT, SCAN_ERR_TOO_FAST, Adq32Error, CheckScanTime, CloseDevice,
                      ConversionError, Counts2Volts, FilterDelay, FullScaleCal, Gconv, GetCheckSum,
                      GetComHandle, GetConversion, GetDigIn, GetOneScan, GetVer, GotoSleep, OffsetCal,
                      RemoteAvg, RemoveFromBuffer, ScanError, ScanTimeError, SendADMode, SetChanCode,
                      SetComHandle, SetDigOut, SetFilter, SignOn, SignOnError, StartScanning,
                      StopScanning, SysCal, WriteCntr, read_scan)
from .device import Device, Scan
from .files import FORMATS, parse_data_line, read_data, read_data_file
from .library import PROTOTYPES, LibraryNotFound, library_path, load_library
from .ports import ListPortInfo, Z90portsNotFound, list_ports
from .scanblock import MissingPackage, ScanBlock
from .port import check_port, device_path_for, explain_sign_on_failure, find_port_problem

__version__ = "1.0.0"
