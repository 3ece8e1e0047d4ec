"""The Python declarations against adq32.h: the DeviceBlock layout and the
prototypes of the 26 exports. Needs neither the library nor a unit."""

import ctypes
import os
import re
import struct
import unittest

import adq32

HEADER = os.environ.get("ADQ32_HEADER") or os.path.join(
    os.path.dirname(__file__), "..", "..", "lib", "include", "adq32.h")

C_TYPES = {
    "int16_t": ctypes.c_int16,
    "int32_t": ctypes.c_int32,
    "uint32_t": ctypes.c_uint32,
    "double": ctypes.c_double,
    "float": ctypes.c_float,
    "void": None,
}


def read_header():
    with open(HEADER) as f:
        return f.read()


def strip_comments(text):
    return re.sub(r"/\*.*?\*/", "", text, flags=re.S)


class DeviceBlockLayout(unittest.TestCase):
    def test_size_is_96_bytes(self):
        self.assertEqual(ctypes.sizeof(adq32.DeviceBlock), 96)

    def test_fields_match_the_header_in_order_type_and_offset(self):
        text = strip_comments(read_header())
        body = re.search(r"typedef struct DeviceBlock \{(.*?)\} DeviceBlock;", text, re.S).group(1)
        declared = re.findall(r"(\w+)\s+(\w+)(?:\[(\d+)\])?;", body)
        self.assertEqual(len(declared), 29)
        offsets = dict(re.findall(r"offsetof\(DeviceBlock, (\w+)\) == (\d+)", text))
        python_fields = adq32.DeviceBlock._fields_
        self.assertEqual([name for name, _ in python_fields], [name for _, name, _ in declared])
        for (ctype, name, count), (_, py_type) in zip(declared, python_fields):
            with self.subTest(field=name):
                expected = C_TYPES[ctype] * int(count) if count else C_TYPES[ctype]
                self.assertEqual(ctypes.sizeof(py_type), ctypes.sizeof(expected))
                if count:
                    self.assertIs(py_type._type_, C_TYPES[ctype])
                    self.assertEqual(py_type._length_, int(count))
                else:
                    self.assertIs(py_type, expected)
                self.assertEqual(getattr(adq32.DeviceBlock, name).offset, int(offsets.get(name, 0)))
                self.assertTrue(name in offsets or name == "Port", "the header pins every field after Port")

    def test_defaults_are_at_the_offsets_of_the_header(self):
        # The bytes the library is handed, read at the header's offsets: a
        # value under the wrong name (two sizes swapped) shows here.
        offsets = {name: int(at) for name, at in
                   re.findall(r"offsetof\(DeviceBlock, (\w+)\) == (\d+)", read_header())}
        offsets["Port"] = 0
        cases = [
            ("Port", "<h", 1),             # COM2
            ("BaudCode", "<h", 0),         # 9600 baud
            ("SampleRate", "<f", 10.0),
            ("Gain", "<h", 1),
            ("WordLength", "<h", 3),
            ("Polarity", "<h", 1),
            ("Filter", "<h", adq32.FILTER_400HZ),
            ("RemoteAveraging", "<I", 1),
            ("ScanInterval", "<d", 2.0),
            ("ScanType", "<h", adq32.SCAN_NORMAL),
            ("CounterPreset", "<i", -1),
            ("InQueueSize", "<I", 4096),
            ("OutQueueSize", "<I", 1024),
        ]
        data = bytes(adq32.DeviceBlock.defaults(com=2))
        for name, layout, value in cases:
            with self.subTest(field=name):
                self.assertEqual(struct.unpack_from(layout, data, offsets[name])[0], value)

    def test_constants_match_the_header(self):
        text = read_header()
        defines = {name: int(value) for name, value in
                   re.findall(r"#define ADQ32_(\w+) \(?(-?\d+)\)?", text)}
        for name, value in defines.items():
            with self.subTest(constant=name):
                self.assertEqual(getattr(adq32, name), value)
        rates = re.search(r"#define ADQ32_BAUD_RATES \{([^}]*)\}", text).group(1)
        self.assertEqual(adq32.BAUD_RATES, tuple(int(r) for r in rates.split(",")))


class ExportPrototypes(unittest.TestCase):
    def test_every_export_is_declared_as_in_the_header(self):
        text = strip_comments(read_header())
        exports = re.findall(r"ADQ32_API\s+(\w+)\s+(\w+)\(([^)]*)\);", text)
        self.assertEqual(len(exports), 26)
        self.assertEqual(sorted(adq32.PROTOTYPES), sorted(name for _, name, _ in exports))
        for restype, name, args in exports:
            with self.subTest(export=name):
                py_restype, py_argtypes = adq32.PROTOTYPES[name]
                self.assertIs(py_restype, C_TYPES[restype])
                params = [] if args.strip() == "void" else [a.strip() for a in args.split(",")]
                self.assertEqual(len(py_argtypes), len(params))
                for param, py_arg in zip(params, py_argtypes):
                    base = param.split()[0]
                    if "*" in param:
                        target = adq32.DeviceBlock if base == "DeviceBlock" else C_TYPES[base]
                        self.assertIs(py_arg, ctypes.POINTER(target), param)
                    else:
                        self.assertIs(py_arg, C_TYPES[base], param)

    def test_every_export_has_a_python_function_of_its_name(self):
        for name in adq32.PROTOTYPES:
            with self.subTest(export=name):
                self.assertTrue(callable(getattr(adq32, name, None)))


class BlockHelpers(unittest.TestCase):
    def test_defaults_are_the_console_program_start_settings(self):
        b = adq32.DeviceBlock.defaults(com=2, Channel=3)
        self.assertEqual((b.Port, b.Channel, b.BaudCode, b.WordLength, b.Polarity, b.Filter),
                         (1, 3, 0, 3, 1, adq32.FILTER_400HZ))
        self.assertEqual(b.CounterPreset, -1)
        self.assertAlmostEqual(b.SampleRate, 10.0)
        with self.assertRaises(AttributeError):
            adq32.DeviceBlock.defaults(Chanel=3)
        with self.assertRaises(ValueError):
            adq32.DeviceBlock.defaults(com=0)

    def test_scan_list_codes_and_points(self):
        cases = [
            ({0: 0}, [0, 16, 16, 16, 16, 16], 1),
            ({1: (1, 3), 0: 0}, [0, 0x13, 16, 16, 16, 16], 4),
            ({5: (0, 15), 2: 7}, [16, 16, 0x77, 16, 16, 0x0F], 17),
        ]
        for points, codes, total in cases:
            with self.subTest(points=points):
                b = adq32.DeviceBlock()
                b.set_scan_list(points)
                self.assertEqual(list(b.ScanCodes), codes)
                self.assertEqual(b.PointsPerScan, total)
        for bad in ({6: 0}, {0: (3, 1)}, {0: (0, 16)}):
            with self.subTest(bad=bad), self.assertRaises(ValueError):
                adq32.DeviceBlock().set_scan_list(bad)


if __name__ == "__main__":
    unittest.main()
