// port_list.cpp - the slots and the access of each port, and the list
// written as JSON or as text.
#include "port_list.h"

#include <adq32.h>

#include <cctype>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "port_check.h"

namespace z90ports {
namespace {

// Needs port.slot settled beforehand, because the slot is passed to the check; 0 stands for a port
// that no slot names. The reason is copied whatever the outcome, and a holder is recorded only for
// a positive pid, which leaves the field empty when none was found.
void FillAccess(PortInfo& port) {
    PortAccess access{};
    char why[8192];
    FindDeviceAccess(port.device.c_str(), port.slot.value_or(0), &access, why, sizeof why);
    port.accessible = access.problem == PORT_OK;
    port.reason = why;
    port.group = access.group;
    if (access.holderPid > 0) port.holder_pid = access.holderPid;
}

}  // namespace

// Accepts one to three digits after the prefix, so the result lies in 1 to 999 and cannot
// overflow. It may exceed ADQ32_PORT_COUNT; callers that need a usable slot check that themselves.
std::optional<int> ComNumber(const std::string& name) {
    if (name.size() < 4 || name.size() > 6) return std::nullopt;
    for (size_t i = 0; i < 3; ++i)
        if (std::toupper(static_cast<unsigned char>(name[i])) != "COM"[i]) return std::nullopt;
    int n = 0;
    for (size_t i = 3; i < name.size(); ++i) {
        if (!std::isdigit(static_cast<unsigned char>(name[i]))) return std::nullopt;
        // For "com12" n goes 0, 1, 12.
        n = n * 10 + (name[i] - '0');
    }
    // Refuses COM0 and padded forms such as COM03, so each number has just one spelling apart from
    // case.
    if (name[3] == '0') return std::nullopt;
    return n;
}

// Walks the slots upwards and matches each one's path against the ports gathered so far, including
// those appended for earlier slots. Two variables that name the same extra device therefore give
// one entry.
std::vector<PortInfo> ListPorts(const Roots& roots) {
    std::vector<PortInfo> ports = SystemPorts(roots);
    char path[8192];
    for (int n = 1; n <= ADQ32_PORT_COUNT; ++n) {
        DevicePathFor(n, path, sizeof path);
        bool found = false;
        for (PortInfo& port : ports)
            if (SameDevice(port.device, path)) {
                // As n rises, keeping the first match gives the lowest slot. found is set even for
                // a port that already has a slot; otherwise a second variable for it would append
                // a duplicate.
                if (!port.slot) port.slot = n;
                found = true;
            }
        // What a variable names is listed even when it is no serial port of
        // the system's (z90sim's link to its pseudo-terminal) or is missing.
        char var[32];
        // Only a variable that is set and not empty can add an entry; a slot's default path that
        // matches no port adds nothing.
        const char* set = std::getenv(DeviceVariableFor(n, var, sizeof var));
        if (!found && set && *set) {
            PortInfo port;
            port.device = set;
            // Either separator ends the directory part: "/tmp/unit" gives the name "unit", and a
            // device without a separator is its own name.
            const size_t slash = port.device.find_last_of("/\\");
            port.name = slash == std::string::npos ? port.device : port.device.substr(slash + 1);
            port.description = "n/a";
            port.hwid = "n/a";
            port.slot = n;
            ports.push_back(std::move(port));
        }
    }
    // Runs last, once every slot is assigned and the extra entries exist, so that those are
    // checked too.
    for (PortInfo& port : ports) FillAccess(port);
    return ports;
}

std::string ToJson(const std::vector<PortInfo>& ports) {
    using Json = nlohmann::ordered_json;
    // The struct marks an unknown string by leaving it empty; this turns it into null, so a script
    // need not treat "" as a special case. The next helper does the same for empty optionals.
    const auto text = [](const std::string& s) { return s.empty() ? Json(nullptr) : Json(s); };
    const auto number = [](const auto& v) { return v ? Json(*v) : Json(nullptr); };
    Json list = Json::array();
    for (const PortInfo& p : ports) {
        list.push_back(Json{{"device", p.device},
                            {"name", p.name},
                            {"description", p.description},
                            {"hwid", p.hwid},
                            {"vid", number(p.vid)},
                            {"pid", number(p.pid)},
                            {"serial_number", text(p.serial_number)},
                            {"location", text(p.location)},
                            {"manufacturer", text(p.manufacturer)},
                            {"product", text(p.product)},
                            {"interface", text(p.interface)},
                            {"by_id", text(p.by_id)},
                            {"driver", text(p.driver)},
                            {"accessible", p.accessible},
                            {"reason", text(p.reason)},
                            {"group", text(p.group)},
                            {"holder_pid", number(p.holder_pid)},
                            {"slot", number(p.slot)}});
    }
    // Bytes that are not UTF-8 (a vendor's string) become U+FFFD rather than
    // ending the program.
    return list.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

std::string ToText(const std::vector<PortInfo>& ports) {
    if (ports.empty()) return "No serial ports.\n";
    std::string out;
    for (const PortInfo& p : ports) {
        out += p.device;
        if (p.slot) out += "  COM" + std::to_string(*p.slot);
        if (p.description != "n/a") out += "  " + p.description;
        out += "\n";
        if (!p.by_id.empty()) out += "  by-id:  " + p.by_id + "\n";
        // Both ids must be known before either is dereferenced. The hwid line is the fallback for
        // other ports, since a USB port's hwid would repeat what is printed here.
        if (p.vid && p.pid) {
            char ids[16];
            std::snprintf(ids, sizeof ids, "%04x:%04x", *p.vid, *p.pid);
            out += std::string("  usb:    ") + ids;
            if (!p.manufacturer.empty()) out += "  " + p.manufacturer;
            if (!p.product.empty()) out += "  " + p.product;
            if (!p.serial_number.empty()) out += "  serial " + p.serial_number;
            out += "  at " + p.location + "\n";
        } else if (p.hwid != "n/a") {
            out += "  hwid:   " + p.hwid + "\n";
        }
        if (!p.driver.empty()) out += "  driver: " + p.driver + "\n";
        if (p.accessible) {
            out += "  access: yes\n";
        } else {
            // The port check's words: the headline, then its hint.
            std::string words = p.reason;
            // Indents each further line of the reason. Stepping by 3 passes the newline and the
            // two spaces just inserted: in "a\nb" the newline is at 1 and the search resumes at 4,
            // on the b. Without the step it would find the same newline for ever.
            size_t at = 0;
            while ((at = words.find('\n', at)) != std::string::npos) words.replace(at, 1, "\n  "), at += 3;
            out += "  access: no: " + words + "\n";
        }
    }
    return out;
}

}  // namespace z90ports
