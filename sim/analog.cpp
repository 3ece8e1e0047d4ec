/*
 * Turns text such as "2/5=sine,amp=100" into signals in a table of eight channels by sixteen
 * control codes, and works out a signal's value in millivolts at a given time.
 * ParseInputAssignment picks the cells and passes the rest to ParseSignal, which fixes the kind
 * first because SetParameter accepts only that kind's keys. Both write their result only after
 * everything has parsed, so a bad argument leaves the caller's data as it was. The random
 * generator keeps its own state, and the same seed repeats the same sequence.
 */
#include "analog.h"

#include <cmath>
#include <cstdlib>
#include <sstream>
#include <vector>

namespace z90sim {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kFullScaleMv = 5000.0;

// Returns one part more than there are separators, so even "" yields one empty part and parts[0]
// always exists. A trailing comma yields an empty last part, which ParseSignal rejects for lacking
// '='.
std::vector<std::string> Split(const std::string& s, char sep) {
    std::vector<std::string> parts;
    std::string cur;
    for (char c : s) {
        if (c == sep) {
            parts.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    parts.push_back(cur);
    return parts;
}

// The whole text must be a number, so "5mV" fails, and isfinite turns away "inf", "nan" and
// overflows such as 1e999. On failure out may already have been overwritten.
bool ParseNumber(const std::string& s, double& out) {
    if (s.empty()) return false;
    char* end = nullptr;
    out = std::strtod(s.c_str(), &end);
    return end && *end == '\0' && std::isfinite(out);
}

// out changes only on success. On overflow strtol returns the nearest limit of long, which the
// range check rejects for the small ranges used here.
bool ParseInt(const std::string& s, int lo, int hi, int& out) {
    if (s.empty()) return false;
    char* end = nullptr;
    const long v = std::strtol(s.c_str(), &end, 10);
    if (!end || *end != '\0' || v < lo || v > hi) return false;
    out = static_cast<int>(v);
    return true;
}

}  // namespace

void Rng::Seed(uint64_t seed) {
    state_ = seed ^ 0x9E3779B97F4A7C15ULL;
    // A spare left from before would otherwise be the first Gauss() result after reseeding, and
    // equal seeds would no longer give equal sequences.
    haveSpare_ = false;
}

// The state is only a counter that steps by an odd constant and wraps modulo 2^64; the mixing
// works on a copy and is not fed back.
uint64_t Rng::Next() {
    // splitmix64
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

// Keeps the top 53 bits, as many as a double holds exactly, and scales by 2^-53. The result can be
// 0 but never 1: a draw of 2^63 becomes 2^52 after the shift and gives 0.5.
double Rng::Uniform() { return static_cast<double>(Next() >> 11) * (1.0 / 9007199254740992.0); }

// Box-Muller: two uniform draws make two independent normal values with mean 0 and deviation 1.
// The cosine one is returned and the sine one kept, so every second call draws nothing.
double Rng::Gauss() {
    if (haveSpare_) {
        haveSpare_ = false;
        return spare_;
    }
    // Uniform() can return 0, whose logarithm is minus infinity, so zeros are drawn again.
    double u1 = Uniform();
    while (u1 <= 0) u1 = Uniform();
    const double u2 = Uniform();
    const double r = std::sqrt(-2.0 * std::log(u1));
    spare_ = r * std::sin(2 * kPi * u2);
    haveSpare_ = true;
    return r * std::cos(2 * kPi * u2);
}

namespace {

// The share of the current period that has passed at t.
double PhaseOf(double t, double frequency) { return t * frequency - std::floor(t * frequency); }

// Merges several lambdas into one callable, so std::visit picks the one that matches the shape
// held. A shape without a matching lambda fails to compile, so a new kind has to be handled in
// each visit.
template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

}  // namespace

// The value without noise, as a function of its arguments alone. gain matters only to the
// full-scale kind: gain 8 gives 5000 / 8 = 625 mV, and a gain of 0 or less counts as 1.
double Signal::Clean(double t, int gain) const {
    return std::visit(
        Overloaded{
            [](const Dc& s) { return s.level; },
            [t](const Sine& s) {
                return s.offset + s.amplitude * std::sin(2 * kPi * s.frequency * t + s.phaseDegrees * kPi / 180.0);
            },
            [t](const Ramp& s) {
                // Guards the division below; a ramp without a positive period rests at its low
                // level.
                if (s.period <= 0) return s.low;
                // Climbs from low and drops back at each period: from 0 to 5000 over 60 s, t = 75
                // has phase 0.25 and gives 1250.
                return s.low + (s.high - s.low) * PhaseOf(t, 1.0 / s.period);
            },
            [t](const Square& s) {
                if (s.frequency <= 0) return s.low;
                // The high part comes first in each period. At 0.5 Hz with duty 0.5, t = 0.5 has
                // phase 0.25 and is high, while t = 1.5 has phase 0.75 and is low. Duty 0 is never
                // high.
                return PhaseOf(t, s.frequency) < s.duty ? s.high : s.low;
            },
            [gain](const FullScale&) { return kFullScaleMv / (gain > 0 ? gain : 1); },
        },
        shape);
}

std::string Signal::Describe() const {
    std::ostringstream o;
    std::visit(Overloaded{
                   [&](const Dc& s) { o << "dc " << s.level << " mV"; },
                   [&](const Sine& s) {
                       o << "sine " << s.amplitude << " mV peak at " << s.frequency << " Hz around " << s.offset
                         << " mV";
                   },
                   [&](const Ramp& s) { o << "ramp " << s.low << " to " << s.high << " mV every " << s.period << " s"; },
                   [&](const Square& s) { o << "square " << s.low << "/" << s.high << " mV at " << s.frequency << " Hz"; },
                   [&](const FullScale&) { o << "full-scale reference (5000 mV / gain)"; },
               },
               shape);
    if (noise > 0) o << " + noise " << noise << " mV rms";
    return o.str();
}

namespace {

// One key=value of a signal: where it goes in its kind, and the range it
// must lie in. false when the kind has no such key.
bool SetParameter(Signal& s, const std::string& key, double v, bool& inRange) {
    inRange = true;
    // Reports a known key by returning true and a bad value through inRange, so the caller can
    // word the two errors differently. The field is stored even when out of range; ParseSignal
    // then drops its local signal.
    auto set = [&](double& field, bool ok) {
        inRange = ok;
        field = v;
        return true;
    };
    // Noise belongs to the signal and not to its shape, so it is handled before the visit and
    // every kind accepts it, even fullscale, which has no keys of its own.
    if (key == "noise") return set(s.noise, v >= 0);
    return std::visit(Overloaded{
                          [&](Dc& d) { return key == "level" && set(d.level, true); },
                          [&](Sine& d) {
                              if (key == "amp") return set(d.amplitude, true);
                              if (key == "freq") return set(d.frequency, v >= 0);
                              if (key == "offset") return set(d.offset, true);
                              if (key == "phase") return set(d.phaseDegrees, true);
                              return false;
                          },
                          [&](Ramp& d) {
                              if (key == "low") return set(d.low, true);
                              if (key == "high") return set(d.high, true);
                              if (key == "period") return set(d.period, v > 0);
                              return false;
                          },
                          [&](Square& d) {
                              if (key == "low") return set(d.low, true);
                              if (key == "high") return set(d.high, true);
                              if (key == "freq") return set(d.frequency, v >= 0);
                              if (key == "duty") return set(d.duty, v >= 0 && v <= 1);
                              return false;
                          },
                          [&](FullScale&) { return false; },
                      },
                      s.shape);
}

}  // namespace

bool ParseSignal(const std::string& text, Signal& out, std::string& error) {
    const auto parts = Split(text, ',');
    Signal s;
    const std::string& kind = parts[0];
    double v = 0;
    // A bare number is tried first and is short for a constant level: "1500" means the same as
    // "dc,level=1500".
    if (ParseNumber(kind, v)) s.shape = Dc{v};
    else if (kind == "dc") s.shape = Dc{};
    else if (kind == "sine") s.shape = Sine{};
    else if (kind == "ramp") s.shape = Ramp{};
    else if (kind == "square") s.shape = Square{};
    else if (kind == "fullscale") s.shape = FullScale{};
    else {
        error = "unknown signal kind '" + kind + "' (dc, sine, ramp, square, fullscale or a number)";
        return false;
    }
    // Parameters apply from left to right, so a repeated key keeps its last value, and those not
    // given keep the shape's defaults.
    for (size_t i = 1; i < parts.size(); ++i) {
        const auto eq = parts[i].find('=');
        if (eq == std::string::npos) {
            error = "expected key=value in signal, got '" + parts[i] + "'";
            return false;
        }
        const std::string key = parts[i].substr(0, eq);
        if (!ParseNumber(parts[i].substr(eq + 1), v)) {
            error = "bad number for '" + key + "' in signal '" + text + "'";
            return false;
        }
        bool inRange = true;
        if (!SetParameter(s, key, v, inRange)) {
            error = "signal kind '" + kind + "' has no parameter '" + key + "'";
            return false;
        }
        if (!inRange) {
            error = "value out of range for '" + key + "' in signal '" + text + "'";
            return false;
        }
    }
    out = s;
    return true;
}

// Lays down a general pattern first and then overwrites single cells, so the order matters. In
// channels 0 to 5 the level tells the control code, 250 mV per step: code 4 reads 1000 mV and code
// 15 reads 3750.
InputTable DefaultInputs() {
    InputTable t{};
    for (int c = 0; c < 6; ++c)
        for (int k = 0; k < 16; ++k) t[c][k] = Signal::Level(250.0 * k);
    // From here only code 0 of each channel changes, giving a mix of steady, noisy and moving
    // signals.
    t[0][0] = Signal::Level(1000);
    t[1][0] = Signal::Level(2500);
    t[2][0] = Signal{Sine{2000, 0.05, 2500, 0}};
    t[3][0] = Signal::Level(1500, 2.0);
    t[4][0] = Signal{Ramp{0, 5000, 60}};
    t[5][0] = Signal{Square{1000, 4000, 0.5, 0.5}};
    for (int k = 0; k < 16; ++k) {
        t[6][k] = Signal{FullScale{}};
        t[7][k] = Signal::Level(0);
    }
    return t;
}

// Splits at the first '=', because the signal has more of its own: "2/5=sine,amp=100" gives the
// place "2/5" and the signal "sine,amp=100".
bool ParseInputAssignment(const std::string& text, InputTable& table, std::string& error) {
    const auto eq = text.find('=');
    if (eq == std::string::npos) {
        error = "input '" + text + "': expected C[/K]=SIGNAL";
        return false;
    }
    const std::string where = text.substr(0, eq);
    const auto slash = where.find('/');
    int channel = 0;
    int codeLo = 0, codeHi = 15;
    // Without a slash the position is npos, and substr then takes the whole text as the channel.
    if (!ParseInt(where.substr(0, slash), 0, 7, channel)) {
        error = "input '" + text + "': channel must be 0 to 7";
        return false;
    }
    if (slash != std::string::npos) {
        const std::string k = where.substr(slash + 1);
        if (k != "*") {
            if (!ParseInt(k, 0, 15, codeLo)) {
                error = "input '" + text + "': control code must be 0 to 15 or *";
                return false;
            }
            codeHi = codeLo;
        }
    }
    // Parsed into a local first, so no cell is touched unless the signal is valid; the loop then
    // copies it to every selected code.
    Signal s;
    if (!ParseSignal(text.substr(eq + 1), s, error)) {
        error = "input '" + text + "': " + error;
        return false;
    }
    for (int k = codeLo; k <= codeHi; ++k) table[channel][k] = s;
    return true;
}

}  // namespace z90sim
