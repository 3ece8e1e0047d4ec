/*
 * Turns the command line, and a settings file it names, into one Options object. ParseOptions
 * walks the arguments, splits each into a name and a value and passes the pair to Apply, which
 * checks the value and stores it. ReadSettingsFile splits lines into the same pairs for the same
 * Apply, so both sources share one set of names, ranges and messages. Options take effect in the
 * order they are met, and a later setting of a field replaces an earlier one. Failure is a false
 * return with the message in `error`; options applied before it stay in the object.
 */
#include "options.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>

namespace z90sim {

namespace {

// Accepts a whole number only if the entire text is one and it lies in lo..hi, both included;
// `out` is untouched on failure. Base 0 lets the prefix choose the base: "165" and "0xA5" both
// give 165, while a leading 0 means octal, so "010" gives 8.
bool ParseLong(const std::string& s, long lo, long hi, long& out) {
    // strtol reads an empty string as 0 and leaves `end` at the terminator, so without this test
    // "" would pass as zero.
    if (s.empty()) return false;
    // strtol sets errno on overflow but never clears it, so a value left by an earlier call would
    // look like a failure here.
    errno = 0;
    char* end = nullptr;
    const long v = std::strtol(s.c_str(), &end, 0);
    if (errno || !end || *end != '\0' || v < lo || v > hi) return false;
    out = v;
    return true;
}

// The counterpart of ParseLong for fractions: the whole text must be a number within lo..hi, and
// `out` changes only on success.
bool ParseDouble(const std::string& s, double lo, double hi, double& out) {
    if (s.empty()) return false;
    char* end = nullptr;
    const double v = std::strtod(s.c_str(), &end);
    // strtod also accepts "nan" and "inf". NaN compares false with both bounds and would slip
    // through the range test, so isfinite has to reject it; it also catches the infinity that an
    // overflow returns.
    if (!end || *end != '\0' || !std::isfinite(v) || v < lo || v > hi) return false;
    out = v;
    return true;
}

// One option with its value (empty for a flag). `fromFile` forbids the
// options that only make sense on the command line.
bool Apply(const std::string& name, const std::string& value, bool hasValue, Options& o, std::string& error,
           bool fromFile) {
    // Tests only whether a value was given, not whether it has text: "--link=" passes here with an
    // empty value, so options that can't use an empty one check for it themselves.
    auto needValue = [&]() {
        if (!hasValue) error = "option '" + name + "' needs a value";
        return hasValue;
    };
    // Returns false every time, so a branch can set the message and leave in one statement. Port
    // 120, for instance, gives: option 'port': expected a port number 1 to 99, got '120'.
    auto bad = [&](const std::string& what) {
        error = "option '" + name + "': " + what + ", got '" + value + "'";
        return false;
    };
    // Numbers are parsed into these two locals first and copied to the options only after the
    // check, so a rejected value leaves its field as it was.
    long n = 0;
    double d = 0;
    if (name == "help") {
        o.help = true;
    } else if (name == "program-version") {
        o.programVersion = true;
    } else if (name == "version") {
        // On the command line this is reached only when --version is the last argument, since
        // otherwise the next argument becomes its value. In a settings file the general message of
        // needValue applies instead.
        if (!hasValue && !fromFile) {
            error = "option '--version' needs the firmware version V (z90sim's own version: --program-version)";
            return false;
        }
        if (!needValue()) return false;
        if (!ParseLong(value, 0, 255, n)) return bad("expected a firmware version 0 to 255");
        o.unit.version = static_cast<int>(n);
    } else if (name == "digital-inputs") {
        if (!needValue()) return false;
        if (!ParseLong(value, 0, 255, n)) return bad("expected 0 to 255 (0x.. for hexadecimal)");
        // The range check above guarantees that the value fits in eight bits, so the cast loses
        // nothing.
        o.unit.digitalInputs = static_cast<uint8_t>(n);
    } else if (name == "input") {
        // The parser receives the same `inputs` on every occurrence, which is what makes the
        // option repeatable. It also receives `error`, so its message is passed on without the
        // wrapping that `bad` adds.
        if (!needValue()) return false;
        if (!ParseInputAssignment(value, o.unit.inputs, error)) return false;
    } else if (name == "no-pacing") {
        // This and "pacing" write the same field, so the last one given wins; a command line can
        // thus reverse a setting from an earlier --config.
        o.unit.pacing = false;
    } else if (name == "pacing") {
        o.unit.pacing = true;
    } else if (name == "scan-speed") {
        if (!needValue()) return false;
        // The lower bound is above zero, so a factor stored here is always positive.
        if (!ParseDouble(value, 0.001, 1e6, d)) return bad("expected a factor 0.001 to 1000000");
        o.unit.scanSpeed = d;
    } else if (name == "seed") {
        if (!needValue()) return false;
        // Parsed here rather than by ParseLong because the seed is unsigned and may exceed the
        // largest long. The same three precautions apply: errno cleared first, empty text refused
        // and no trailing characters allowed.
        char* end = nullptr;
        errno = 0;
        const unsigned long long v = std::strtoull(value.c_str(), &end, 0);
        if (value.empty() || errno || !end || *end) return bad("expected a whole number");
        o.unit.seed = v;
    } else if (name == "port") {
        if (!needValue()) return false;
        if (fromFile) return bad("not allowed in a settings file");
        if (!ParseLong(value, 1, 99, n)) return bad("expected a port number 1 to 99");
        o.port = static_cast<int>(n);
    } else if (name == "link") {
        if (!needValue()) return false;
        if (fromFile) return bad("not allowed in a settings file");
        // An empty link stands for "not given" in the options, so an explicit empty path is
        // refused here instead of being silently ignored.
        if (value.empty()) return bad("expected a path");
        o.link = value;
    } else if (name == "trace") {
        if (!needValue()) return false;
        // An empty trace name means no trace, so it can't be accepted as a file name.
        if (value.empty()) return bad("expected a file name or -");
        o.trace = value;
    } else if (name == "config") {
        if (!needValue()) return false;
        // Apply and ReadSettingsFile call each other; this refusal limits the depth to one file,
        // so a file that names itself can't recurse without end.
        if (fromFile) return bad("settings files do not nest");
        // The file is applied at this point of the command line: its settings replace those of
        // earlier options, and later options replace them in turn.
        return ReadSettingsFile(value, o, error);
    } else if (name == "drop" || name == "corrupt" || name == "insert") {
        // The three share one check, and the conditional expression below selects the field that
        // receives the result. Both ends are valid: 0 turns the fault off, 1 hits every byte
        // concerned.
        if (!needValue()) return false;
        if (!ParseDouble(value, 0, 1, d)) return bad("expected a probability 0 to 1");
        (name == "drop" ? o.faults.drop : name == "corrupt" ? o.faults.corrupt : o.faults.insert) = d;
    } else if (name == "fault-direction") {
        if (!needValue()) return false;
        if (value == "out")
            o.faults.direction = Faults::Direction::Out;
        else if (value == "in")
            o.faults.direction = Faults::Direction::In;
        else if (value == "both")
            o.faults.direction = Faults::Direction::Both;
        else
            return bad("expected out, in or both");
    } else if (name == "silent-after-bytes" || name == "disconnect-after-bytes") {
        // Zero is a real setting here, not "off": the fields start at -1, and Faults::Any counts
        // anything from 0 up as an active fault. The first letter of the name then tells silent
        // from disconnect.
        if (!needValue()) return false;
        if (!ParseLong(value, 0, 1L << 40, n)) return bad("expected a byte count");
        (name[0] == 's' ? o.faults.silentAfterBytes : o.faults.disconnectAfterBytes) = n;
    } else if (name == "silent-after" || name == "disconnect-after") {
        if (!needValue()) return false;
        if (!ParseDouble(value, 0, 1e9, d)) return bad("expected seconds");
        (name[0] == 's' ? o.faults.silentAfterSeconds : o.faults.disconnectAfterSeconds) = d;
    } else if (name == "wrong-echo") {
        if (!needValue()) return false;
        // Without a colon, find returns npos, substr(0, npos) yields the whole text and the echo
        // keeps its default: "129" gives opcode 129 with echo 0x55, "129:0x20" gives echo 32.
        // "129:" is refused, because ParseLong rejects the empty remainder.
        const auto colon = value.find(':');
        long op = 0, echo = 0x55;
        if (!ParseLong(value.substr(0, colon), 128, 255, op)) return bad("expected OPCODE[:ECHO] with OPCODE 128 to 255");
        if (colon != std::string::npos && !ParseLong(value.substr(colon + 1), 0, 255, echo))
            return bad("expected ECHO 0 to 255");
        // Stored only after both parts have passed, so a bad echo doesn't leave a new opcode
        // behind.
        o.faults.wrongEchoOpcode = static_cast<int>(op);
        o.faults.wrongEchoValue = static_cast<int>(echo);
    } else {
        error = "unknown option '" + name + "'";
        return false;
    }
    return true;
}

// Tells ParseOptions whether a name without "=" uses up the next argument. A new flag in Apply
// must be listed here too, or it would swallow what follows it. Unknown names count as taking a
// value, which does no harm because Apply then rejects them and parsing stops.
bool TakesValue(const std::string& name) {
    static const char* flags[] = {"help", "program-version", "no-pacing", "pacing"};
    for (const char* f : flags)
        if (name == f) return false;
    return true;
}

}  // namespace

// Applies the lines from top to bottom and stops at the first bad one; the lines before it remain
// in effect in `out`.
bool ReadSettingsFile(const std::string& path, Options& out, std::string& error) {
    std::ifstream in(path);
    if (!in) {
        error = "cannot read settings file '" + path + "'";
        return false;
    }
    std::string line;
    int lineNo = 0;
    while (std::getline(in, line)) {
        // Counted before blank and comment lines are skipped, so the number in a message matches
        // the line in an editor, starting at 1.
        ++lineNo;
        // Including \r makes files with CRLF line ends work. A # counts as a comment only as the
        // first visible character; further along it is part of the value.
        const auto first = line.find_first_not_of(" \t\r");
        if (first == std::string::npos || line[first] == '#') continue;
        line = line.substr(first, line.find_last_not_of(" \t\r") - first + 1);
        // Only a blank or tab ends the name, not "=": "input 2/0=sine,amp=500" splits into "input"
        // and "2/0=sine,amp=500".
        const auto space = line.find_first_of(" \t");
        const std::string name = line.substr(0, space);
        std::string value;
        // The line was trimmed at the end, so text must follow the separator and the inner search
        // can't return npos. Blanks inside the value are kept.
        if (space != std::string::npos) value = line.substr(line.find_first_not_of(" \t", space));
        if (!Apply(name, value, space != std::string::npos, out, error, true)) {
            // Puts the place in front of Apply's message, as in "unit.cfg:3: unknown option
            // 'foo'".
            error = path + ":" + std::to_string(lineNo) + ": " + error;
            return false;
        }
    }
    return true;
}

bool ParseOptions(int argc, char** argv, Options& out, std::string& error) {
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // Everything after the separator goes to COMMAND unread, so its own dashes are never taken
        // for options: "--port 2 -- ls -l" leaves {"ls", "-l"}. A "--" with nothing after it
        // leaves the command empty and meets the test at the end.
        if (arg == "--") {
            for (++i; i < argc; ++i) out.command.push_back(argv[i]);
            break;
        }
        // The short forms are rewritten before the prefix test below, which would otherwise refuse
        // them for having a single dash.
        if (arg == "-h") arg = "--help";
        if (arg == "-V") arg = "--program-version";
        if (arg.rfind("--", 0) != 0) {
            error = "unexpected argument '" + arg + "' (a command to run goes after --)";
            return false;
        }
        std::string name = arg.substr(2), value;
        bool hasValue = false;
        // Splits at the first "=" only, so "--input=2/0=sine,amp=500" keeps "2/0=sine,amp=500"
        // whole. The value must be cut out before the name is shortened, since both come from the
        // same string.
        if (const auto eq = name.find('='); eq != std::string::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
            hasValue = true;
        } else if (TakesValue(name) && i + 1 < argc) {
            // The next argument is taken whatever it looks like, even with leading dashes: "--port
            // --link x" tries "--link" as the port number and fails there.
            value = argv[++i];
            hasValue = true;
        }
        if (!Apply(name, value, hasValue, out, error, false)) return false;
    }
    // A request for information needs neither a link nor a command, so it skips the checks below.
    // Bad options have already failed in the loop, even beside --help.
    if (out.help || out.programVersion) return true;
    // Exactly one of link and command must be present; this test and the next refuse neither and
    // both.
    if (out.command.empty() && out.link.empty()) {
        error = "nothing to do: give --link PATH or -- COMMAND [ARGS...]";
        return false;
    }
    if (!out.command.empty() && !out.link.empty()) {
        error = "--link and -- COMMAND cannot be combined";
        return false;
    }
    return true;
}

// Returns a string literal, which lives as long as the program and must not be freed. Ranges and
// defaults are written out by hand in the text, such as port 1 and echo 0x55, so a change in Apply
// or in the option structs has to be repeated here.
const char* HelpText() {
    // In this raw literal, line breaks and quotes count as they stand, and the first closing
    // parenthesis directly followed by a double quote ends the text, so that pair must not occur
    // in the wording.
    return R"(Usage: z90sim [options] -- COMMAND [ARGS...]
       z90sim [options] --link PATH

A simulated Model Z90 data acquisition unit on a pseudo-terminal.

  -- COMMAND   runs COMMAND with ADQ32_COM<n> (COM1 unless --port) set to the
               pseudo-terminal, serves the unit until COMMAND ends and exits
               with its status (128 + signal number when it was killed).
  --link PATH  makes PATH a symbolic link to the pseudo-terminal and serves
               until SIGINT, SIGTERM or SIGHUP; the link is removed on exit
               (status 0). A stale link at PATH (to a pseudo-terminal that no
               running z90sim serves) is replaced; anything else is kept.

  --help, -h             this text, on standard output
  --program-version, -V  z90sim's own version (--version sets the firmware's)

Options (also --name=value):
  --port N               the N of ADQ32_COM<N> set for COMMAND (default 1)
  --version V            firmware version 0-255 (default 90); above 100 the
                         unit has the counter/timer and a 4882.8125 Hz interval
                         clock, otherwise 3906.25 Hz (each divided by 2 to the
                         power of the baud code)
  --digital-inputs V     the eight digital inputs, 0-255 or 0x.. (default 0xA5)
  --input C[/K]=SIGNAL   the signal on channel C (0-7), control code K (0-15);
                         C alone or C/* sets all 16 codes. Repeatable. SIGNAL:
                           NUMBER | dc,level=MV
                           sine,amp=MV,freq=HZ,offset=MV,phase=DEG
                           ramp,low=MV,high=MV,period=S
                           square,low=MV,high=MV,freq=HZ,duty=0..1
                           fullscale            (5000 mV divided by the gain)
                         each with an optional ,noise=MV (Gaussian, rms).
                         Missing parameters keep the kind's defaults (sine 1000
                         mV around 2500 at 0.1 Hz, ramp 0-5000 in 60 s, square
                         1000/4000 at 0.5 Hz, duty 0.5).
  --config FILE          a settings file: one option per line without the
                         dashes ("version 120", "input 2/0=sine,amp=500",
                         "no-pacing"); # starts a comment line
  --no-pacing, --pacing  send output as fast as possible / at the line's rate,
                         10 bit times a byte (default: paced)
  --scan-speed F         scans, and the readings in them, come F times as
                         often as the interval and the unit's timing give
                         (default 1); with --no-pacing it lets soak tests run
                         thousands of long scans in seconds
  --seed N               seed of the noise and of the faults (default 1)
  --trace FILE           every byte each way with a timestamp (seconds since
                         start) and its meaning; FILE - is standard error

Faults (seeded by --seed, counts reported on exit):
  --drop P, --corrupt P, --insert P
                         per byte: lose it, flip one of its bits, or follow it
                         with a random byte, each with probability P (0-1);
                         corrupted bytes inside readings are counted apart
  --fault-direction out|in|both
                         which direction those faults hit (default out: the
                         unit's bytes to the host)
  --silent-after-bytes N, --silent-after S
                         the unit sends nothing more after it sent N bytes,
                         or S seconds after start
  --wrong-echo OP[:ECHO] answer command OP (128-255) with the echo ECHO
                         instead of OP (default ECHO 0x55)
  --disconnect-after-bytes N, --disconnect-after S
                         close the pseudo-terminal's master after the unit sent
                         N bytes, or S seconds after start, and remove the
                         --link, as an unplugged adapter's device goes away

How the simulated unit behaves:
  Inputs: By default channel 0 code 0 is 1000 mV DC; channel 1 code 0 2500 mV
  DC; channel 2 code 0 a sine of 2000 mV peak around 2500 mV at 0.05 Hz;
  channel 3 code 0 1500 mV DC with 2 mV rms noise; channel 4 code 0 a ramp
  from 0 to 5000 mV every 60 s; channel 5 code 0 a square wave 1000/4000 mV at
  0.5 Hz; codes K = 1..15 of channels 0-5 K x 250 mV DC; channel 6 the full-
  scale reference (full scale at every gain); channel 7 0 mV, the zero
  reference.
  Conversion: x = input x gain; reading = (x - zero) x scale; counts = reading
  / 5000 x 2^24 unipolar, (reading + 5000) / 10000 x 2^24 bipolar (offset
  binary), rounded and clipped to 0..2^24-1; 16-bit words are the top 16 bits.
  Remote averaging averages that many rounded samples taken at the sample rate
  (19531.25 / divider a second; a divider of 0 counts as 2048). The standby
  bit is kept and read back only. An offset calibration (130) makes its input
  the zero, a full-scale calibration (131) makes its input read 5000 mV;
  power-up values are ideal and calibrating on channels 7 and 6 keeps them so.
  A calibration selects its input, answers the echo at once and, 4 conversion
  periods later, the input's reading taken before the calibration.
  Timing: A conversion takes averaging / sample rate. After the input or the
  filter changed it first waits for the filter to settle (4.5, 0.56 or 0.036 s
  for filter 0, 1, 2), but at most 1.5 s, so that the answer stays within the
  host's averaging / rate + 2 s; a reading taken before the filter settled
  still holds the old input in proportion to the settling time left. Scans
  start at the start command and then every interval, (N + 1) / H with the
  24-bit count N of the sign-on; readings are spaced by (A + 2) / R + 0.82 x
  settling (version below 100) or (A + 2) / R + 0.03 s, self-calibration scans
  first calibrate on channel 7 code 0 and channel 6 code 0 (settling + 4 / R
  each). A scan that needs longer than its interval by the library's scan-time
  model on the unit's own clock sends what fits of it (always less than a
  whole scan), then 10, and the unit returns to command mode. A single-channel
  scan reads the input last selected. The second byte of the start commands is
  ignored.
  Line: The unit starts idle at 300 baud (10/s, gain 1, 24-bit bipolar, 400 Hz
  filter, averaging 1, a 2 s interval) and answers each 0x00 with 0x03. 0x88,
  then a baud code 0-5, switches it: the echo still goes at 300 baud, then the
  unit uses the new rate, and its checksum restarts with that echo. After the
  switch it takes an optional 0x00, four settings frames (answered with A &
  0x1F, B, C), then five interval and scan-list frames, then commands. The
  averaging byte of the sign-on is a count (0 means 256); command 4 takes its
  base-2 logarithm. A byte sent while the host's line and the unit run at
  different rates is lost, both ways (the host's rate is read from the pseudo-
  terminal). A 0x00 that the host sends at 300 baud while the unit runs faster
  is a break: the unit drops what it was doing and is idle at 300 baud again
  (that byte is lost; the next 0x00 is answered). At 300 baud a lone 0x00 left
  for 100 ms is a wake-up: the unit goes idle and answers 0x03. An incomplete
  frame is discarded after 100 ms at 300 baud, 250 ms at other rates. Closing
  and reopening the port does not reset the unit (the sign-on itself closes
  and reopens it between the baud switch and the settings); the next sign-on's
  wake-up does. The unit's clock runs while no host has the port open; its
  output is then lost.
  Frames: A frame whose check byte is wrong is ignored; the unit
  resynchronises by dropping its first byte and reading on. After 132 the unit
  takes two mode frames; a first frame whose byte A is 32 or more is taken as
  a command instead, and an upload not finished within 2 s is given up.
  Opcodes below 128 and unknown ones get no answer; while scanning everything
  but stop (138) is ignored. Stop is echoed in every mode and is the last byte
  of a scan run. Sleep (136) answers 136 128; asleep, the unit ignores
  everything until a 0x00 at 300 baud wakes it (that byte is not answered). A
  channel code with bit 7 set selects counter/timer register (code & 3:
  counters 0-2, 3 the control word) on versions above 100, written by command
  7 in the 8254 layout (control word: counter, access LSB/MSB, mode); on other
  versions it is ignored.
  Trace: One line per byte: seconds since start, host>unit or unit>host, the
  byte in hexadecimal and its meaning; lines without a byte tell what the unit
  understood (frames, state changes) or did (faults, lost bytes).

Exit status: COMMAND's status with -- (128 + signal when it was killed); 0
after SIGINT, SIGTERM or SIGHUP with --link; 1 when the pseudo-terminal, the link or
the trace file cannot be set up; 2 for a bad option.
)";
}

}  // namespace z90sim
