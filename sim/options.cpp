/*
 * Turns the command line and settings files into one Options object, and builds the help text from
 * the same option table. ParseOptions splits each argument into a name and a value and hands them
 * to Apply, which looks up the row and runs its function to write the result into Options. The
 * config row calls ReadSettingsFile, which feeds its lines back through Apply with tighter rules.
 * Options take effect one by one in the order they are met, so a failure leaves the earlier ones
 * in place; it is reported as false plus a message.
 */
#include "options.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <string_view>

namespace z90sim {

namespace {

// Takes the whole string as one integer within lo..hi and leaves `out` alone on failure. Base 0
// lets the prefix choose the notation: "0xA5" is 165, "010" is octal 8. errno is cleared first
// because strtol sets it on overflow but never resets it, so an old value would reject good input.
// The empty check is needed since strtol would stop at the terminator and look successful with 0.
bool ParseLong(const std::string& s, long lo, long hi, long& out) {
    if (s.empty()) return false;
    errno = 0;
    char* end = nullptr;
    const long v = std::strtol(s.c_str(), &end, 0);
    if (errno || !end || *end != '\0' || v < lo || v > hi) return false;
    out = v;
    return true;
}

// Works like ParseLong but needs no errno: an overflow comes back as infinity, which isfinite
// refuses. isfinite also stops "nan", which would pass both range tests because comparisons with
// NaN are false.
bool ParseDouble(const std::string& s, double lo, double hi, double& out) {
    if (s.empty()) return false;
    char* end = nullptr;
    const double v = std::strtod(s.c_str(), &end);
    if (!end || *end != '\0' || !std::isfinite(v) || v < lo || v > hi) return false;
    out = v;
    return true;
}

// Pads to at least two digits, so 5 gives "0x05" and the default inputs give "0xA5". The buffer
// has room for the eight digits of a 32-bit value.
std::string Hex(unsigned v) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%02X", v);
    return text;
}

// %g drops trailing zeros, so a default of 1.0 shows as "1" in the help.
std::string Number(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", v);
    return text;
}

// Where an option may be given.
enum class Where { Both, CommandLine };

// One option: its name without the dashes, the value it takes (nullptr for
// a flag), how it changes the options, and its help. The help text, the
// command line and the settings file all come from this table, so none of
// them can know an option the others do not.
struct OptionRow {
    // Compared whole and case-sensitively by Find, so it must be unique in the table: a second row
    // of the same name would never be reached.
    const char* name;
    // Being non-null also has an effect on parsing: ParseOptions then takes the following argument
    // as the value, and Apply refuses the option when there is none.
    const char* value;  // shown in the help; nullptr: a flag
    // CommandLine rows are refused by Apply when they come from a settings file.
    Where where;
    // Applies `value`; false with what was expected in `why`.
    bool (*apply)(const std::string& value, Options& o, std::string& why);
    // The help's left column ("--drop P, --corrupt P, --insert P"); nullptr
    // for an option described together with the one before it.
    const char* label;
    // The help's text; "{}" stands for the default, from `byDefault`.
    const char* help;
    // Formats the default out of a fresh Options, so the help follows the initialisers in the
    // structs. When it is nullptr, no substitution takes place.
    std::string (*byDefault)(const Options& defaults);
    // Printed only if the row also has a label, because OptionsHelp skips unlabelled rows before
    // it looks at the heading.
    const char* section;  // a heading that starts before this option, or nullptr
};

// The comma in the return statement first stores the message in `why` and then yields false; the
// table's functions use the same form. The field is written only after the check, so a bad value
// keeps the old one. 0 is accepted and switches the fault off, as Faults::Any tests for more than
// 0.
bool SetFaultProbability(const std::string& v, double& field, std::string& why) {
    double d = 0;
    if (!ParseDouble(v, 0, 1, d)) return why = "expected a probability 0 to 1", false;
    field = d;
    return true;
}

// 0 is a real setting here, since Faults::Any counts values from 0 up as set. Unset is the field's
// initial -1, which the range refuses, so an option cannot turn the fault off again.
bool SetByteCount(const std::string& v, long& field, std::string& why) {
    long n = 0;
    if (!ParseLong(v, 0, 1L << 40, n)) return why = "expected a byte count", false;
    field = n;
    return true;
}

bool SetSeconds(const std::string& v, double& field, std::string& why) {
    double d = 0;
    if (!ParseDouble(v, 0, 1e9, d)) return why = "expected seconds", false;
    field = d;
    return true;
}

// Row order is the order of the help, so an unlabelled row belongs right after the one that
// describes it. The functions must stay free of captures to convert to plain pointers. Flag rows
// return the assigned value as their success result; no-pacing assigns false and therefore negates
// it, or Apply would report a failure.
const OptionRow kOptions[] = {
    {"help", nullptr, Where::CommandLine, [](const std::string&, Options& o, std::string&) { return o.help = true; },
     "--help, -h", "this text, on standard output", nullptr, nullptr},
    {"program-version", nullptr, Where::CommandLine,
     [](const std::string&, Options& o, std::string&) { return o.programVersion = true; }, "--program-version, -V",
     "z90sim's own version (--version sets the firmware's)", nullptr, nullptr},
    {"port", "N", Where::CommandLine,
     [](const std::string& v, Options& o, std::string& why) {
         // Parsed into a long and range-checked before narrowing, so the cast to int cannot lose
         // anything. The other integer rows follow the same pattern.
         long n = 0;
         if (!ParseLong(v, 1, 99, n)) return why = "expected a port number 1 to 99", false;
         o.port = static_cast<int>(n);
         return true;
     },
     "--port N", "the N of ADQ32_COM<N> set for COMMAND (default {})",
     [](const Options& d) { return std::to_string(d.port); }, "Options (also --name=value):"},
    {"version", "V", Where::Both,
     [](const std::string& v, Options& o, std::string& why) {
         long n = 0;
         if (!ParseLong(v, 0, 255, n)) return why = "expected a firmware version 0 to 255", false;
         o.unit.version = static_cast<int>(n);
         return true;
     },
     "--version V",
     "firmware version 0-255 (default {}); above 100 the\n"
     "unit has the counter/timer and a 4882.8125 Hz interval\n"
     "clock, otherwise 3906.25 Hz (each divided by 2 to the\n"
     "power of the baud code)",
     [](const Options& d) { return std::to_string(d.unit.version); }, nullptr},
    {"digital-inputs", "V", Where::Both,
     [](const std::string& v, Options& o, std::string& why) {
         // 165 and 0xA5 set the same inputs. The upper limit of 255 is what makes the cast to
         // uint8_t lossless.
         long n = 0;
         if (!ParseLong(v, 0, 255, n)) return why = "expected 0 to 255 (0x.. for hexadecimal)", false;
         o.unit.digitalInputs = static_cast<uint8_t>(n);
         return true;
     },
     "--digital-inputs V", "the eight digital inputs, 0-255 or 0x.. (default {})",
     [](const Options& d) { return Hex(d.unit.digitalInputs); }, nullptr},
    {"input", "C[/K]=SIGNAL", Where::Both,
     [](const std::string& v, Options& o, std::string& why) { return ParseInputAssignment(v, o.unit.inputs, why); },
     "--input C[/K]=SIGNAL",
     "the signal on channel C (0-7), control code K (0-15);\n"
     "C alone or C/* sets all 16 codes. Repeatable. SIGNAL:\n"
     "  NUMBER | dc,level=MV\n"
     "  sine,amp=MV,freq=HZ,offset=MV,phase=DEG\n"
     "  ramp,low=MV,high=MV,period=S\n"
     "  square,low=MV,high=MV,freq=HZ,duty=0..1\n"
     "  fullscale            (5000 mV divided by the gain)\n"
     "each with an optional ,noise=MV (Gaussian, rms).\n"
     "Missing parameters keep the kind's defaults (sine 1000\n"
     "mV around 2500 at 0.1 Hz, ramp 0-5000 in 60 s, square\n"
     "1000/4000 at 0.5 Hz, duty 0.5).",
     nullptr, nullptr},
    {"config", "FILE", Where::CommandLine,
     [](const std::string& v, Options& o, std::string& why) { return ReadSettingsFile(v, o, why); }, "--config FILE",
     "a settings file: one option per line without the\n"
     "dashes (\"version 120\", \"input 2/0=sine,amp=500\",\n"
     "\"no-pacing\"); # starts a comment line",
     nullptr, nullptr},
    {"no-pacing", nullptr, Where::Both,
     [](const std::string&, Options& o, std::string&) { return !(o.unit.pacing = false); }, "--no-pacing, --pacing",
     "send output as fast as possible / at the line's rate,\n"
     "10 bit times a byte (default: {})",
     [](const Options& d) { return std::string(d.unit.pacing ? "paced" : "not paced"); }, nullptr},
    {"pacing", nullptr, Where::Both, [](const std::string&, Options& o, std::string&) { return o.unit.pacing = true; },
     nullptr, nullptr, nullptr, nullptr},
    {"scan-speed", "F", Where::Both,
     [](const std::string& v, Options& o, std::string& why) {
         // The lower limit keeps the factor above zero, so 0 and negative speeds never reach the
         // unit's settings.
         double d = 0;
         if (!ParseDouble(v, 0.001, 1e6, d)) return why = "expected a factor 0.001 to 1000000", false;
         o.unit.scanSpeed = d;
         return true;
     },
     "--scan-speed F",
     "scans, and the readings in them, come F times as\n"
     "often as the interval and the unit's timing give\n"
     "(default {}); with --no-pacing it lets soak tests run\n"
     "thousands of long scans in seconds",
     [](const Options& d) { return Number(d.unit.scanSpeed); }, nullptr},
    {"seed", "N", Where::Both,
     [](const std::string& v, Options& o, std::string& why) {
         // Calls strtoull directly because ParseLong works in a signed long and could not return
         // the upper half of the 64-bit seed range. The empty string needs its own test: with no
         // digits `end` already points at the terminator, which would look like a complete number.
         char* end = nullptr;
         errno = 0;
         const unsigned long long n = std::strtoull(v.c_str(), &end, 0);
         if (v.empty() || errno || !end || *end) return why = "expected a whole number", false;
         o.unit.seed = n;
         return true;
     },
     "--seed N", "seed of the noise and of the faults (default {})",
     [](const Options& d) { return std::to_string(d.unit.seed); }, nullptr},
    {"trace", "FILE", Where::Both,
     [](const std::string& v, Options& o, std::string& why) {
         // An empty name is refused because an empty `trace` means no trace; "--trace=" would
         // otherwise be accepted and do nothing.
         if (v.empty()) return why = "expected a file name or -", false;
         o.trace = v;
         return true;
     },
     "--trace FILE",
     "every byte each way with a timestamp (seconds since\n"
     "start) and its meaning; FILE - is standard error",
     nullptr, nullptr},
    {"link", "PATH", Where::CommandLine,
     [](const std::string& v, Options& o, std::string& why) {
         // ParseOptions reads an empty `link` as not given, so an empty path has to be caught here
         // to get a fitting message.
         if (v.empty()) return why = "expected a path", false;
         o.link = v;
         return true;
     },
     nullptr, nullptr, nullptr, nullptr},
    {"drop", "P", Where::Both,
     [](const std::string& v, Options& o, std::string& why) { return SetFaultProbability(v, o.faults.drop, why); },
     "--drop P, --corrupt P, --insert P",
     "per byte: lose it, flip one of its bits, or follow it\n"
     "with a random byte, each with probability P (0-1);\n"
     "corrupted bytes inside readings are counted apart",
     nullptr, "Faults (seeded by --seed, counts reported on exit):"},
    {"corrupt", "P", Where::Both,
     [](const std::string& v, Options& o, std::string& why) { return SetFaultProbability(v, o.faults.corrupt, why); },
     nullptr, nullptr, nullptr, nullptr},
    {"insert", "P", Where::Both,
     [](const std::string& v, Options& o, std::string& why) { return SetFaultProbability(v, o.faults.insert, why); },
     nullptr, nullptr, nullptr, nullptr},
    {"fault-direction", "out|in|both", Where::Both,
     [](const std::string& v, Options& o, std::string& why) {
         // Compares exact lower-case words; any other text leaves the direction as it was.
         if (v == "out") o.faults.direction = Faults::Direction::Out;
         else if (v == "in") o.faults.direction = Faults::Direction::In;
         else if (v == "both") o.faults.direction = Faults::Direction::Both;
         else return why = "expected out, in or both", false;
         return true;
     },
     "--fault-direction out|in|both",
     "which direction those faults hit (default out: the\n"
     "unit's bytes to the host)",
     nullptr, nullptr},
    {"silent-after-bytes", "N", Where::Both,
     [](const std::string& v, Options& o, std::string& why) {
         return SetByteCount(v, o.faults.silentAfterBytes, why);
     },
     "--silent-after-bytes N, --silent-after S",
     "the unit sends nothing more after it sent N bytes,\n"
     "or S seconds after start",
     nullptr, nullptr},
    {"silent-after", "S", Where::Both,
     [](const std::string& v, Options& o, std::string& why) { return SetSeconds(v, o.faults.silentAfterSeconds, why); },
     nullptr, nullptr, nullptr, nullptr},
    {"wrong-echo", "OP[:ECHO]", Where::Both,
     [](const std::string& v, Options& o, std::string& why) {
         // For "130:0x20" the colon is at 3, giving opcode 130 and echo 32. Without a colon find
         // returns npos, and substr(0, npos) is the whole string.
         const auto colon = v.find(':');
         // The echo used when none is given. It repeats the initial value of
         // Faults::wrongEchoValue, which is what the help prints, so the two must be changed
         // together.
         long op = 0, echo = 0x55;
         // Opcodes start at 128 because lower ones are setters that send no echo to replace.
         if (!ParseLong(v.substr(0, colon), 128, 255, op))
             return why = "expected OPCODE[:ECHO] with OPCODE 128 to 255", false;
         // "130:" is refused too: substr at the string's end is valid and yields an empty string,
         // which ParseLong rejects.
         if (colon != std::string::npos && !ParseLong(v.substr(colon + 1), 0, 255, echo))
             return why = "expected ECHO 0 to 255", false;
         // Both parts are stored only after both have parsed, so a bad echo does not leave a new
         // opcode behind.
         o.faults.wrongEchoOpcode = static_cast<int>(op);
         o.faults.wrongEchoValue = static_cast<int>(echo);
         return true;
     },
     "--wrong-echo OP[:ECHO]",
     "answer command OP (128-255) with the echo ECHO\n"
     "instead of OP (default ECHO {})",
     [](const Options& d) { return Hex(static_cast<unsigned>(d.faults.wrongEchoValue)); }, nullptr},
    {"disconnect-after-bytes", "N", Where::Both,
     [](const std::string& v, Options& o, std::string& why) {
         return SetByteCount(v, o.faults.disconnectAfterBytes, why);
     },
     "--disconnect-after-bytes N, --disconnect-after S",
     "close the pseudo-terminal's master after the unit sent\n"
     "N bytes, or S seconds after start, and remove the\n"
     "--link, as an unplugged adapter's device goes away",
     nullptr, nullptr},
    {"disconnect-after", "S", Where::Both,
     [](const std::string& v, Options& o, std::string& why) {
         return SetSeconds(v, o.faults.disconnectAfterSeconds, why);
     },
     nullptr, nullptr, nullptr, nullptr},
};

// Returns a pointer into the static table, valid for the whole run, or nullptr for an unknown
// name. Abbreviations do not match: "vers" does not find "version".
const OptionRow* Find(std::string_view name) {
    for (const OptionRow& row : kOptions)
        if (name == row.name) return &row;
    return nullptr;
}

// One option with its value. `fromFile` refuses the options that only make
// sense on the command line.
bool Apply(const std::string& name, const std::string& value, bool hasValue, Options& o, std::string& error,
           bool fromFile) {
    const OptionRow* row = Find(name);
    if (!row) {
        error = "unknown option '" + name + "'";
        return false;
    }
    if (row->value && !hasValue) {
        // A bare --version as the last argument ends up here, since there is no further argument
        // to take as V. In a settings file the general message is used.
        error = name == "version" && !fromFile
                    ? "option '--version' needs the firmware version V (z90sim's own version: --program-version)"
                    : "option '" + name + "' needs a value";
        return false;
    }
    // Always returns false, so a caller can build the message and leave in one statement.
    auto bad = [&](const std::string& what) {
        error = "option '" + name + "': " + what + ", got '" + value + "'";
        return false;
    };
    if (fromFile && row->where == Where::CommandLine)
        return bad(name == "config" ? "settings files do not nest" : "not allowed in a settings file");
    // Kept apart from `error` so that the row's short reason can be wrapped with the option's name
    // and the offending value.
    std::string why;
    if (!row->apply(value, o, why)) {
        // A settings file that fails says so itself, with its line.
        if (name == "config" || name == "input") {
            // Passed on as it stands. For config the text already names the file and line, and
            // wrapping it would add a second, misleading "got" with the file name.
            error = why;
            return false;
        }
        return bad(why);
    }
    return true;
}

// The options part of the help, from the table.
std::string OptionsHelp() {
    // A fresh object, not the one being parsed, so the help shows the built-in defaults even when
    // other options came before --help.
    const Options defaults;
    std::string text;
    for (const OptionRow& row : kOptions) {
        if (!row.label) continue;
        if (row.section) text += std::string("\n") + row.section + "\n";
        std::string help = row.help;
        // Replaces the first "{}" only; a help text can show one default.
        if (const auto at = help.find("{}"); at != std::string::npos && row.byDefault)
            help.replace(at, 2, row.byDefault(defaults));
        std::string line = std::string("  ") + row.label;
        constexpr std::size_t kColumn = 25;
        // The label with its two-space indent must stay under 25 characters to share a line with
        // the help. "--port N" makes 10 and is padded; "--fault-direction out|in|both" makes 31
        // and gets its own line, with the help starting below it.
        if (line.size() >= kColumn) {
            text += line + "\n";
            line.clear();
        }
        // Also handles the long-label case: the cleared line grows to 25 blanks, so the loop below
        // needs no second path.
        line.resize(kColumn, ' ');
        std::size_t start = 0;
        for (;;) {
            const std::size_t end = help.find('\n', start);
            // On the last line `end` is npos; the length is then far too large and substr cuts it
            // to what remains.
            text += line + help.substr(start, end - start) + "\n";
            if (end == std::string::npos) break;
            start = end + 1;
            // Continuation lines get blanks in place of the label.
            line.assign(kColumn, ' ');
        }
    }
    return text;
}

}  // namespace

// Applies the lines in file order and stops at the first bad one, with the settings of the lines
// before it already in `out`. The separator is blank space, not "=": "version=120" would be looked
// up as a name and fail.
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
        // the one an editor shows.
        ++lineNo;
        // Including \r lets files with CRLF line ends work; without it the \r would become part of
        // the value.
        const auto first = line.find_first_not_of(" \t\r");
        if (first == std::string::npos || line[first] == '#') continue;
        // "  version 120\r" has first = 2 and its last character at 12, so 11 characters remain:
        // "version 120". A # further along a line is not a comment but part of the value.
        line = line.substr(first, line.find_last_not_of(" \t\r") - first + 1);
        const auto space = line.find_first_of(" \t");
        const std::string name = line.substr(0, space);
        std::string value;
        // The search cannot fail, because trailing blanks are gone and something must follow the
        // gap. Blanks inside the value are kept.
        if (space != std::string::npos) value = line.substr(line.find_first_not_of(" \t", space));
        if (!Apply(name, value, space != std::string::npos, out, error, true)) {
            error = path + ":" + std::to_string(lineNo) + ": " + error;
            return false;
        }
    }
    return true;
}

// Arguments act from left to right, so --version after --config overrides the file, and before it
// is overridden by a version line in the file. Returns at the first error, which can leave `out`
// partly filled.
bool ParseOptions(int argc, char** argv, Options& out, std::string& error) {
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--") {
            // Copied unchanged, so COMMAND's own options are not read as ours. A final "--" with
            // nothing after it leaves the command empty and runs into the check below.
            for (++i; i < argc; ++i) out.command.push_back(argv[i]);
            break;
        }
        // The short forms are rewritten before the prefix test, which would refuse a single dash.
        if (arg == "-h") arg = "--help";
        if (arg == "-V") arg = "--program-version";
        // rfind with position 0 can match only at the start, so this is a prefix test.
        if (arg.rfind("--", 0) != 0) {
            error = "unexpected argument '" + arg + "' (a command to run goes after --)";
            return false;
        }
        std::string name = arg.substr(2), value;
        bool hasValue = false;
        // Splits at the first "=", so "--input=2/0=sine,amp=500" gives the name "input" and the
        // value "2/0=sine,amp=500". "--trace=" counts as having a value, an empty one.
        if (const auto eq = name.find('='); eq != std::string::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
            hasValue = true;
        } else if (const OptionRow* row = Find(name); row && row->value && i + 1 < argc) {
            // Takes the next argument whatever it looks like. That makes "--trace -" work, but
            // "--version --link" tries "--link" as the version and fails. Flags and unknown names
            // take nothing; Apply then reports the unknown ones.
            value = argv[++i];
            hasValue = true;
        }
        if (!Apply(name, value, hasValue, out, error, false)) return false;
    }
    // Help and version requests need neither a link nor a command. Bad options are still reported
    // first, because the loop has gone through all the arguments by now.
    if (out.help || out.programVersion) return true;
    // Together with the next check this guarantees the caller exactly one of command and link.
    // Neither can come from a settings file, as --link is for the command line only.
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

// The text is put together on the first call and kept in a static string, so the returned pointer
// stays valid and must not be freed. Only the options part follows the table; defaults and timings
// in the surrounding prose are fixed text and need editing by hand when the code changes. The raw
// strings end at the first closing parenthesis followed by a double quote, so the prose must not
// contain that pair.
const char* HelpText() {
    static const std::string text = std::string(R"(Usage: z90sim [options] -- COMMAND [ARGS...]
       z90sim [options] --link PATH

A simulated Model Z90 data acquisition unit on a pseudo-terminal.

  -- COMMAND   runs COMMAND with ADQ32_COM<n> (COM1 unless --port) set to the
               pseudo-terminal, serves the unit until COMMAND ends and exits
               with its status (128 + signal number when it was killed).
  --link PATH  makes PATH a symbolic link to the pseudo-terminal and serves
               until SIGINT, SIGTERM or SIGHUP; the link is removed on exit
               (status 0). A stale link at PATH (to a pseudo-terminal that no
               running z90sim serves) is replaced; anything else is kept.

)") + OptionsHelp() + "\n" + R"(How the simulated unit behaves:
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
after SIGINT, SIGTERM or SIGHUP with --link; 1 when the pseudo-terminal, the
link or the trace file cannot be set up; 2 for a bad option.
)";
    return text.c_str();
}

}  // namespace z90sim
