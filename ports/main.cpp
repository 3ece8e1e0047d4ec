// z90ports - lists the serial ports with what a user needs to pick the unit,
// and signs on to the one a user names with --probe.
//
// The list sends nothing to any port (and on Linux opens none): a device
// nobody asked about may not be a Model Z90.
#include <adq32.h>

#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>

#include "port_check.h"
#include "port_list.h"

#ifndef ADQ32_VERSION_TEXT
#define ADQ32_VERSION_TEXT "unknown"
#endif

namespace {

// Goes to stdout when asked for with --help and to stderr after a bad argument, so a script
// reading stdout never takes the help text for a list.
void Usage(FILE* to) {
    std::fputs(
        "Usage: z90ports [--json] | --probe PORT [--json] | --help | --version\n"
        "Lists every serial port with its stable name, USB ids and strings, driver,\n"
        "whether you can open it (and if not why), and the ADQ32_COM<n> slot that\n"
        "names it. Nothing is sent to any port.\n"
        "  --json          the list (or the probe) as JSON, for scripts\n"
        "  --probe PORT    sign on to the unit on PORT (a path or COM<n>) and print its\n"
        "                  firmware version and digital inputs; this sends bytes to PORT\n"
        "  --sysfs-root DIR, --dev-root DIR\n"
        "                  read another tree than /sys and /dev (for tests)\n"
        "  -h, --help      this text\n"
        "  -V, --version   the program's version\n"
        "Exit status: 0 done, 1 bad arguments, 2 the port cannot be opened,\n"
        "3 the unit did not sign on.\n",
        to);
}

// The block a probe signs on with: 9600 baud, 10 conversions per second,
// gain 1, bipolar 24-bit readings, the 400 Hz filter, a 2 s scan interval, no
// counter preset, and queues of 4096 bytes in and 1024 out.
DeviceBlock Defaults(int slot) {
    DeviceBlock b;
    // Clearing the whole block first means that a field not set below reaches the library as 0
    // rather than as stack contents.
    std::memset(&b, 0, sizeof b);
    // Port counts from 0 while slots count from 1: COM3 is slot 3 and Port 2.
    b.Port = static_cast<int16_t>(slot - 1);
    b.SampleRate = 10.0f;
    b.Gain = 1;
    b.WordLength = 3;
    b.Polarity = 1;
    b.RemoteAveraging = 1;
    b.Filter = ADQ32_FILTER_400HZ;
    b.ScanInterval = 2.0;
    b.CounterPreset = -1;
    b.OutQueueSize = 1024;
    b.InQueueSize = 4096;
    return b;
}

// Runs in a fixed order: find a slot, check the port, sign on, read the inputs, close the device,
// and only then print. The first two failures return 2 and a refused sign-on returns 3, each with
// its reason on stderr. Both output forms use the path the slot resolves to, which may be spelled
// differently from the argument.
int Probe(const std::string& port, bool json) {
    std::string error;
    const int slot = z90ports::SlotForProbe(port, error);
    if (slot == 0) {
        std::fprintf(stderr, "z90ports: %s\n", error.c_str());
        return 2;
    }
    char why[8192];
    if (!CheckPort(slot, why, sizeof why)) {
        std::fprintf(stderr, "z90ports: %s\n", why);
        return 2;
    }
    DeviceBlock block = Defaults(slot);
    if (!SignOn(&block)) {
        ExplainSignOnFailure(slot, why, sizeof why);
        std::fprintf(stderr, "z90ports: unable to sign on: %s\n", why);
        return 3;
    }
    // A unit that signs on but does not answer this read still gets its version printed; the
    // missing inputs show as null or "no answer", and the exit status is 3.
    const bool inputs = GetDigIn(&block) != 0;
    CloseDevice();
    char device[8192];
    DevicePathFor(slot, device, sizeof device);
    if (json) {
        nlohmann::ordered_json out{{"device", device},
                                   {"slot", slot},
                                   {"version", block.Version},
                                   {"digital_inputs", inputs ? nlohmann::ordered_json(block.DigitalInputs)
                                                             : nlohmann::ordered_json(nullptr)}};
        // The path can hold bytes that are not UTF-8; with the replace handler dump() substitutes
        // them, where its default would throw.
        std::printf("%s\n", out.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace).c_str());
    } else {
        std::printf("COM%d (%s): firmware version %d\n", slot, device, block.Version);
        if (inputs) {
            char bits[9];
            // Bit 7 goes into bits[0], so the string reads like the hex value beside it: 0x05
            // gives 00000101, with inputs 0 and 2 set.
            for (int i = 0; i < 8; ++i) bits[i] = (block.DigitalInputs >> (7 - i)) & 1 ? '1' : '0';
            bits[8] = '\0';
            std::printf("digital inputs: 0x%02X (%s, input 7 first)\n", block.DigitalInputs & 0xFF, bits);
        } else {
            std::printf("digital inputs: no answer\n");
        }
    }
    return inputs ? 0 : 3;
}

}  // namespace

int main(int argc, char** argv) {
    bool json = false;
    std::string probe;
    z90ports::Roots roots;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Takes the argument after the current option and moves i past it, so that the loop does
        // not read the value as an option. An empty value is refused like a missing one; an empty
        // --probe would otherwise look like no probe at all further down.
        const auto value = [&](std::string& into) {
            if (i + 1 >= argc || argv[i + 1][0] == '\0') {
                std::fprintf(stderr, "z90ports: %s needs a value\n", arg.c_str());
                return false;
            }
            into = argv[++i];
            return true;
        };
        // Help and version act as soon as they are met, so later arguments are not examined, while
        // an error in an earlier one has already ended the program.
        if (arg == "-h" || arg == "--help") {
            Usage(stdout);
            return 0;
        } else if (arg == "-V" || arg == "--version") {
            std::printf("z90ports %s\n", ADQ32_VERSION_TEXT);
            return 0;
        } else if (arg == "--json") {
            json = true;
        } else if (arg == "--probe") {
            if (!value(probe)) return 1;
        } else if (arg == "--sysfs-root") {
            if (!value(roots.sysfs)) return 1;
        } else if (arg == "--dev-root") {
            if (!value(roots.dev)) return 1;
        } else {
            std::fprintf(stderr, "z90ports: unknown argument '%s'\n", arg.c_str());
            Usage(stderr);
            return 1;
        }
    }
    // Decided after the loop, so --json counts whether it stands before or after --probe. The
    // roots affect only the list.
    if (!probe.empty()) return Probe(probe, json);
    const auto ports = z90ports::ListPorts(roots);
    const std::string out = json ? z90ports::ToJson(ports) : z90ports::ToText(ports);
    std::fwrite(out.data(), 1, out.size(), stdout);
    // The text may still sit in stdio's buffer, so a full disk can first show at this flush; its
    // result sets the exit status.
    return std::fflush(stdout) == 0 ? 0 : 1;
}
