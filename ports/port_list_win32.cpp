// port_list_win32.cpp - the serial ports from the system's port list: the
// COM names of HARDWARE\DEVICEMAP\SERIALCOMM, with what SetupDi knows of
// the device behind each (USB ids, strings, driver).
#include "port_list.h"

#include <windows.h>
#include <setupapi.h>

#include <adq32.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

namespace z90ports {
namespace {

std::string Upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// "COM3" from "COM3", "\\.\COM3" or "com3".
std::string ShortName(const std::string& device) {
    std::string s = device;
    // rfind with position 0 is a prefix test; the escaped literal is four characters long, which
    // is what substr(4) removes.
    if (s.rfind("\\\\.\\", 0) == 0) s = s.substr(4);
    return Upper(s);
}

// A property that is absent or does not fit gives "", which callers treat as not known. The buffer
// starts zeroed and the call is told one byte less than its size, so the text stays terminated
// even if the stored value is not.
std::string Property(HDEVINFO set, SP_DEVINFO_DATA& info, DWORD property) {
    char buffer[1024] = "";
    DWORD type = 0;
    if (!SetupDiGetDeviceRegistryPropertyA(set, &info, property, &type, reinterpret_cast<BYTE*>(buffer),
                                           sizeof buffer - 1, nullptr))
        return "";
    return buffer;  // the first string of a REG_MULTI_SZ
}

// Looks for the key in exact case, so callers pass upper-cased text. Four hex digits must follow:
// "VID_" in "USB\VID_0403&PID_6001" yields 0403, that is 1027. A shorter or non-hex field counts
// as no id.
std::optional<int> IdAfter(const std::string& hwid, const char* key) {
    const size_t at = hwid.find(key);
    if (at == std::string::npos) return std::nullopt;
    const std::string hex = hwid.substr(at + std::strlen(key), 4);
    if (hex.size() != 4 || hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) return std::nullopt;
    return static_cast<int>(std::strtol(hex.c_str(), nullptr, 16));
}

// What SetupDi knows of each port of the Ports class, by COM name.
std::map<std::string, PortInfo> Details() {
    std::map<std::string, PortInfo> found;
    static const GUID ports = {0x4d36e978, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};
    HDEVINFO set = SetupDiGetClassDevsA(&ports, nullptr, nullptr, DIGCF_PRESENT);
    // An empty map is not fatal: SystemPorts still lists the ports, with "n/a" for what is
    // missing.
    if (set == INVALID_HANDLE_VALUE) return found;
    SP_DEVINFO_DATA info{};
    // SetupDi checks cbSize to learn which structure it was given, so it must be set before the
    // first enumeration call.
    info.cbSize = sizeof info;
    for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &info); ++i) {
        // PortName in the device's own registry key ties the hardware to its COM name; a device
        // without that key or a string value there is skipped. The class holds printer ports as
        // well, and their entries simply go unused unless the serial list has the same name.
        HKEY key = SetupDiOpenDevRegKey(set, &info, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
        if (key == INVALID_HANDLE_VALUE) continue;
        char name[64] = "";
        // As in Property, the last byte is held back as a terminator.
        DWORD size = sizeof name - 1, type = 0;
        const bool ok = RegQueryValueExA(key, "PortName", nullptr, &type, reinterpret_cast<BYTE*>(name), &size) ==
                            ERROR_SUCCESS && type == REG_SZ;
        RegCloseKey(key);
        if (!ok) continue;
        PortInfo port;
        port.hwid = Property(set, info, SPDRP_HARDWAREID);
        port.description = Property(set, info, SPDRP_FRIENDLYNAME);
        port.manufacturer = Property(set, info, SPDRP_MFG);
        port.driver = Property(set, info, SPDRP_SERVICE);
        port.location = Property(set, info, SPDRP_LOCATION_INFORMATION);
        char instance[512] = "";
        if (SetupDiGetDeviceInstanceIdA(set, &info, instance, sizeof instance, nullptr)) {
            const std::string id = instance;
            // Upper-casing is only for the search; id keeps its own case because the serial number
            // is cut from it below.
            port.vid = IdAfter(Upper(id), "VID_");
            port.pid = IdAfter(Upper(id), "PID_");
            // USB\VID_0403&PID_6001\A123: the last part is the serial number
            // when the device has one (Windows makes up one with '&' when not).
            const size_t slash = id.find_last_of('\\');
            if (port.vid && slash != std::string::npos && id.find('&', slash) == std::string::npos)
                port.serial_number = id.substr(slash + 1);
        }
        // With both ids known, the raw hardware id gives way to the same USB VID:PID form that the
        // Linux list uses. SER= and LOCATION= appear only when they have a value.
        if (port.vid && port.pid) {
            char hwid[512];
            std::snprintf(hwid, sizeof hwid, "USB VID:PID=%04X:%04X%s%s%s%s", *port.vid, *port.pid,
                          port.serial_number.empty() ? "" : " SER=", port.serial_number.c_str(),
                          port.location.empty() ? "" : " LOCATION=", port.location.c_str());
            port.hwid = hwid;
        }
        found[Upper(name)] = std::move(port);
    }
    SetupDiDestroyDeviceInfoList(set);
    return found;
}

}  // namespace

// The registry list decides which ports exist, and Details only enriches them, so a port unknown
// to SetupDi still appears. The roots have no meaning here and are ignored.
std::vector<PortInfo> SystemPorts(const Roots&) {
    std::vector<PortInfo> ports;
    auto details = Details();
    HKEY key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key) == ERROR_SUCCESS) {
        for (DWORD i = 0;; ++i) {
            char value[256], data[64];
            // RegEnumValueA overwrites both sizes with the lengths it found, so they are set
            // afresh each round.
            DWORD valueSize = sizeof value, dataSize = sizeof data - 1, type = 0;
            const LONG r = RegEnumValueA(key, i, value, &valueSize, nullptr, &type, reinterpret_cast<BYTE*>(data),
                                         &dataSize);
            if (r == ERROR_NO_MORE_ITEMS) break;
            if (r != ERROR_SUCCESS || type != REG_SZ) continue;
            // Registry strings need not be terminated. dataSize is at most 63 after a successful
            // read, so this index stays inside the array.
            data[dataSize] = '\0';
            const std::string name = Upper(data);
            PortInfo port;
            if (auto it = details.find(name); it != details.end()) port = it->second;
            // Set after the copy from details, which leaves these two fields empty.
            port.name = name;
            port.device = "\\\\.\\" + name;
            if (port.description.empty()) port.description = "n/a";
            if (port.hwid.empty()) port.hwid = "n/a";
            // A name that occurs twice is listed once, and the first occurrence stays.
            if (std::none_of(ports.begin(), ports.end(), [&](const PortInfo& p) { return p.name == name; }))
                ports.push_back(std::move(port));
        }
        RegCloseKey(key);
    }
    std::sort(ports.begin(), ports.end(), [](const PortInfo& a, const PortInfo& b) {
        // Two COM names compare by number, which puts COM2 before COM10; text order would reverse
        // them.
        const auto na = ComNumber(a.name), nb = ComNumber(b.name);
        return na && nb ? *na < *nb : a.name < b.name;
    });
    return ports;
}

// Compares names alone, so "\\.\COM3" and "com3" match without touching a device.
bool SameDevice(const std::string& a, const std::string& b) { return ShortName(a) == ShortName(b); }

int SlotForProbe(const std::string& port, std::string& error) {
    // The library opens \\.\COM<n> for slot n: only a COM name reaches it.
    if (const auto number = ComNumber(ShortName(port))) {
        // ComNumber lets values up to 999 through, so COM17 is recognised as a name but refused
        // here.
        if (*number >= 1 && *number <= ADQ32_PORT_COUNT) return *number;
        error = port + ": no such port; the library drives COM1 to COM16.";
        return 0;
    }
    error = port + ": not a COM port name (COM1 to COM16).";
    return 0;
}

}  // namespace z90ports
