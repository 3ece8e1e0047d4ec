// port_list.h - the serial ports of this machine, with what a user needs to
// pick the unit: where the device is, what hardware it is, whether this user
// may open it, and which COM slot names it.
//
// The platform files (port_list_linux.cpp, port_list_win32.cpp) find the
// ports; port_list.cpp adds the slots and the access and writes the list.
// Nothing here opens a port on Linux, and nothing sends a byte anywhere.
#ifndef Z90_PORT_LIST_H
#define Z90_PORT_LIST_H

#include <optional>
#include <string>
#include <vector>

namespace z90ports {

// The fields follow the names of pyserial's list_ports, plus those of our own
// after `interface`. An empty string or an empty optional is "not known".
struct PortInfo {
    std::string device;          // the path a program opens
    std::string name;            // its short name (ttyUSB0, COM3)
    std::string description;     // the product string, or "n/a"
    std::string hwid;            // "USB VID:PID=0403:6001 SER=... LOCATION=...", or the bus's id
    std::optional<int> vid, pid; // USB vendor and product id
    std::string serial_number, location, manufacturer, product, interface;
    std::string by_id;           // its stable /dev/serial/by-id name
    std::string driver;          // the kernel's (or Windows') driver
    bool accessible = false;     // this user can open it now
    std::string reason;          // why not, in the port check's words
    std::string group;           // the group to join, when permission is denied
    std::optional<long> holder_pid;  // the process that holds it, when visible
    std::optional<int> slot;     // the lowest n whose ADQ32_COM<n> (or default) names it
};

// Where the system's tree lies; the tests point both at a fake tree.
struct Roots {
    std::string sysfs = "/sys";
    std::string dev = "/dev";
};

// The serial ports the system knows (platform file), without slot or access.
std::vector<PortInfo> SystemPorts(const Roots& roots);

// Whether two device names reach the same device (platform file).
bool SameDevice(const std::string& a, const std::string& b);

// The system's ports, then what an ADQ32_COM<n> variable names that is not
// among them (a pseudo-terminal such as z90sim's link), each with its slot
// and its access.
std::vector<PortInfo> ListPorts(const Roots& roots);

// The list as JSON (an array of objects with the fields above, null for what
// is not known) and as text for a reader.
std::string ToJson(const std::vector<PortInfo>& ports);
std::string ToText(const std::vector<PortInfo>& ports);

// n for "COM<n>" (any case), else nothing.
std::optional<int> ComNumber(const std::string& name);

// The COM slot that --probe signs on through for `port` (a path or COM<n>):
// the slot that already names it, or a free one pointed at it (platform
// file). 0 with `error` set when the port cannot be reached through a slot.
int SlotForProbe(const std::string& port, std::string& error);

}  // namespace z90ports

#endif
