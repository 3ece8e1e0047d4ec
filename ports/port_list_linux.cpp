// port_list_linux.cpp - the serial ports from sysfs, as udev sees them.
//
// Plain sysfs reading rather than libudev: libudev cannot be pointed at
// another tree, and the tests give the USB fields through a fake one.
#include "port_list.h"

#include <adq32.h>

#include <algorithm>
#include <cctype>
#include <tuple>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>

#include <climits>
#include <cstdlib>

#include "port_check.h"

namespace fs = std::filesystem;

namespace z90ports {
namespace {

// The first line of a sysfs attribute, without its newline; "" when absent.
std::string Attribute(const fs::path& file) {
    std::ifstream in(file);
    std::string line;
    if (!in || !std::getline(in, line)) return "";
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ')) line.pop_back();
    return line;
}

std::optional<int> HexId(const std::string& text) {
    if (text.empty() || text.size() > 4 || text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        return std::nullopt;
    return static_cast<int>(std::strtol(text.c_str(), nullptr, 16));
}

std::string Canonical(const fs::path& p) {
    std::error_code ec;
    const fs::path c = fs::canonical(p, ec);
    return ec ? std::string() : c.string();
}

std::string LinkName(const fs::path& link) {
    std::error_code ec;
    const fs::path target = fs::read_symlink(link, ec);
    return ec ? std::string() : target.filename().string();
}

// The serial core's own layers (bus serial-base: "ctrl", "port") stand
// between a UART and its device on newer kernels; the device a user knows,
// with its driver and id, is the first one above them.
fs::path HardwareOf(const fs::path& device) {
    fs::path d = device;
    while (LinkName(d / "subsystem") == "serial-base" && d.has_parent_path() && d.parent_path() != d.root_path())
        d = d.parent_path();
    return d;
}

// The stable names under <dev>/serial/by-id that lead to `device`.
std::string ByIdFor(const Roots& roots, const std::string& device) {
    const std::string target = Canonical(device);
    if (target.empty()) return "";
    std::error_code ec;
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(fs::path(roots.dev) / "serial" / "by-id", ec))
        if (Canonical(entry.path()) == target) names.push_back(entry.path().string());
    std::sort(names.begin(), names.end());
    return names.empty() ? "" : names.front();
}

void FillUsb(const fs::path& device, PortInfo& port) {
    // Up from the tty's device: the USB interface, then the USB device.
    for (fs::path d = device; !d.empty() && d != d.root_path(); d = d.parent_path()) {
        if (!fs::exists(d / "bInterfaceNumber")) continue;
        const fs::path usb = d.parent_path();
        port.vid = HexId(Attribute(usb / "idVendor"));
        port.pid = HexId(Attribute(usb / "idProduct"));
        if (!port.vid || !port.pid) return;
        port.serial_number = Attribute(usb / "serial");
        port.manufacturer = Attribute(usb / "manufacturer");
        port.product = Attribute(usb / "product");
        port.interface = Attribute(d / "interface");
        port.location = d.filename().string();
        char hwid[512];
        std::snprintf(hwid, sizeof hwid, "USB VID:PID=%04X:%04X%s%s LOCATION=%s", *port.vid, *port.pid,
                      port.serial_number.empty() ? "" : " SER=", port.serial_number.c_str(),
                      port.location.c_str());
        port.hwid = hwid;
        port.description = !port.product.empty() ? port.product : port.interface;
        return;
    }
}

// Natural order: ttyS2 before ttyS10.
bool NaturalLess(const std::string& a, const std::string& b) {
    const auto split = [](const std::string& s) {
        size_t i = s.size();
        while (i > 0 && std::isdigit(static_cast<unsigned char>(s[i - 1]))) --i;
        std::string digits = s.substr(i);
        digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size()));
        return std::make_tuple(s.substr(0, i), digits.size(), digits);
    };
    return split(a) < split(b);
}

}  // namespace

std::vector<PortInfo> SystemPorts(const Roots& roots) {
    std::vector<PortInfo> ports;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(fs::path(roots.sysfs) / "class" / "tty", ec)) {
        const fs::path tty = entry.path();
        // Virtual terminals, ptys and the console have no device behind them.
        const std::string device = Canonical(tty / "device");
        if (device.empty()) continue;
        // The 8250 driver makes ttyS0..N whether or not a UART answers there;
        // type 0 is "no UART".
        if (Attribute(tty / "type") == "0") continue;
        PortInfo port;
        port.name = tty.filename().string();
        port.device = (fs::path(roots.dev) / port.name).string();
        port.description = "n/a";
        port.hwid = "n/a";
        const fs::path hardware = HardwareOf(device);
        port.driver = LinkName(hardware / "driver");
        FillUsb(hardware, port);
        // A PNP port's id (PNP0501) is its hardware id.
        if (!port.vid && !Attribute(hardware / "id").empty()) port.hwid = Attribute(hardware / "id");
        if (port.description.empty()) port.description = "n/a";
        port.by_id = ByIdFor(roots, port.device);
        ports.push_back(std::move(port));
    }
    std::sort(ports.begin(), ports.end(), [](const PortInfo& a, const PortInfo& b) { return NaturalLess(a.name, b.name); });
    return ports;
}

bool SameDevice(const std::string& a, const std::string& b) {
    if (a == b) return true;
    const std::string ca = Canonical(a), cb = Canonical(b);
    return !ca.empty() && ca == cb;
}

int SlotForProbe(const std::string& port, std::string& error) {
    if (const auto number = ComNumber(port)) {
        if (*number >= 1 && *number <= ADQ32_PORT_COUNT) return *number;
        error = port + ": no such port; the library drives COM1 to COM16.";
        return 0;
    }
    char path[PATH_MAX];
    for (int n = 1; n <= ADQ32_PORT_COUNT; ++n)
        if (SameDevice(DevicePathFor(n, path, sizeof path), port)) return n;
    // No slot names it: the first whose variable is not set, pointed at it
    // for this process only.
    for (int n = 1; n <= ADQ32_PORT_COUNT; ++n) {
        char var[32];
        const char* set = std::getenv(DeviceVariableFor(n, var, sizeof var));
        if (set && *set) continue;
        setenv(var, port.c_str(), 1);
        return n;
    }
    error = port + ": every ADQ32_COM1..16 names another device.";
    return 0;
}

}  // namespace z90ports
