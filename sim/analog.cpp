/*
 * Turns text into signal descriptions and works out the voltage of such a signal at a given time.
 * ParseInputAssignment picks the table cells from the left of the first '=' and hands the rest to
 * ParseSignal; both write their target only on success, so refused text leaves it as it was. Clean
 * depends on nothing but the signal, the time and the gain. Noise is added on top by Sample, which
 * draws from the caller's Rng, so the order of those draws decides whether a run repeats.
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

// Empty parts are kept: "dc," gives "dc" and "". Even an empty string gives one part, which is why
// ParseSignal may read parts[0] unchecked.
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

// The whole string must be a number, so "5mV" is refused. strtod also reads "inf" and "nan";
// isfinite turns those away. `out` may be overwritten even when the result is false.
bool ParseNumber(const std::string& s, double& out) {
    if (s.empty()) return false;
    char* end = nullptr;
    out = std::strtod(s.c_str(), &end);
    return end && *end == '\0' && std::isfinite(out);
}

bool ParseInt(const std::string& s, int lo, int hi, int& out) {
    if (s.empty()) return false;
    char* end = nullptr;
    // A number too big for long comes back as LONG_MAX or LONG_MIN, which the range check refuses
    // for the small ranges used here. `out` is set only on success.
    const long v = std::strtol(s.c_str(), &end, 10);
    if (!end || *end != '\0' || v < lo || v > hi) return false;
    out = static_cast<int>(v);
    return true;
}

}  // namespace

void Rng::Seed(uint64_t seed) {
    // The spare Gaussian value must go too, or a reseeded generator would first return a leftover
    // of the old sequence.
    state_ = seed ^ 0x9E3779B97F4A7C15ULL;
    haveSpare_ = false;
}

uint64_t Rng::Next() {
    // splitmix64
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    // Only the copy z is scrambled; state_ itself just advances by a fixed step. The products wrap
    // modulo 2^64, which is well defined for unsigned numbers.
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

// Keeps the top 53 bits, as many as a double holds exactly, and divides by 2^53. The largest
// result is 1 - 2^-53, so 1 itself never comes out.
double Rng::Uniform() { return static_cast<double>(Next() >> 11) * (1.0 / 9007199254740992.0); }

// The Box-Muller transform: two uniform numbers give two independent normal ones. The cosine half
// is returned and the sine half kept, so the next call draws nothing from Next.
double Rng::Gauss() {
    if (haveSpare_) {
        haveSpare_ = false;
        return spare_;
    }
    // Zero is drawn again because its logarithm is infinite.
    double u1 = Uniform();
    while (u1 <= 0) u1 = Uniform();
    const double u2 = Uniform();
    const double r = std::sqrt(-2.0 * std::log(u1));
    spare_ = r * std::sin(2 * kPi * u2);
    haveSpare_ = true;
    return r * std::cos(2 * kPi * u2);
}

double Signal::Clean(double t, int gain) const {
    switch (kind) {
        case Kind::Dc: return level;
        case Kind::Sine: return level + amp * std::sin(2 * kPi * freq * t + phase * kPi / 180.0);
        case Kind::Ramp: {
            if (freq <= 0) return level;
            // The fraction of the current period that has passed. With low 0, high 5000 and a
            // period of 60 s, t = 75 gives 1.25 periods, f = 0.25 and 1250 mV.
            const double f = t * freq - std::floor(t * freq);
            return level + (amp - level) * f;
        }
        case Kind::Square: {
            // Without this check a square wave of frequency 0 would stay high, as f would be 0; it
            // holds the low level instead.
            if (freq <= 0) return level;
            const double f = t * freq - std::floor(t * freq);
            // Each period starts with its high part. At 0.5 Hz and duty 0.5 the signal is high for
            // one second, then low for one. Duty 0 is never high.
            return f < phase ? amp : level;
        }
        // A gain of 8 gives 625 mV, which amplified is full scale again. A gain of zero or less
        // counts as 1.
        case Kind::FullScale: return kFullScaleMv / (gain > 0 ? gain : 1);
    }
    return 0;
}

std::string Signal::Describe() const {
    std::ostringstream o;
    switch (kind) {
        case Kind::Dc: o << "dc " << level << " mV"; break;
        case Kind::Sine: o << "sine " << amp << " mV peak at " << freq << " Hz around " << level << " mV"; break;
        // The ramp stores a frequency but is described by its period; a frequency of 0 prints as 0
        // s to avoid the division.
        case Kind::Ramp: o << "ramp " << level << " to " << amp << " mV every " << (freq > 0 ? 1 / freq : 0) << " s"; break;
        case Kind::Square: o << "square " << level << "/" << amp << " mV at " << freq << " Hz"; break;
        case Kind::FullScale: o << "full-scale reference (5000 mV / gain)"; break;
    }
    if (noise > 0) o << " + noise " << noise << " mV rms";
    return o.str();
}

bool ParseSignal(const std::string& text, Signal& out, std::string& error) {
    const auto parts = Split(text, ',');
    // Everything is collected in this local signal, and `out` is assigned only after the last
    // parameter has passed.
    Signal s;
    const std::string& kind = parts[0];
    double v = 0;
    size_t first = 1;
    // A bare number is tried before the names and can still take parameters: "1000,noise=2" is
    // 1000 mV DC with noise.
    if (ParseNumber(kind, v)) {
        s.kind = Signal::Kind::Dc;
        s.level = v;
    } else if (kind == "dc") {
        s.kind = Signal::Kind::Dc;
    } else if (kind == "sine") {
        s.kind = Signal::Kind::Sine;
        s.amp = 1000;
        s.freq = 0.1;
        s.level = 2500;
    } else if (kind == "ramp") {
        s.kind = Signal::Kind::Ramp;
        s.level = 0;
        s.amp = 5000;
        s.freq = 1.0 / 60;
    } else if (kind == "square") {
        s.kind = Signal::Kind::Square;
        s.level = 1000;
        s.amp = 4000;
        s.freq = 0.5;
        s.phase = 0.5;
    } else if (kind == "fullscale") {
        s.kind = Signal::Kind::FullScale;
    } else {
        error = "unknown signal kind '" + kind + "' (dc, sine, ramp, square, fullscale or a number)";
        return false;
    }
    for (size_t i = first; i < parts.size(); ++i) {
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
        bool ok = true;
        // Noise fits any kind; the other keys are accepted only with their own kind, since one
        // field serves several meanings: `amp` is a sine's "amp" but a ramp's "high". When a key
        // is repeated, the last value wins.
        if (key == "noise") {
            ok = v >= 0;
            s.noise = v;
        } else if (s.kind == Signal::Kind::Dc && key == "level") {
            s.level = v;
        } else if (s.kind == Signal::Kind::Sine && key == "amp") {
            s.amp = v;
        } else if (s.kind == Signal::Kind::Sine && key == "freq") {
            ok = v >= 0;
            s.freq = v;
        } else if (s.kind == Signal::Kind::Sine && key == "offset") {
            s.level = v;
        } else if (s.kind == Signal::Kind::Sine && key == "phase") {
            s.phase = v;
        } else if ((s.kind == Signal::Kind::Ramp || s.kind == Signal::Kind::Square) && key == "low") {
            s.level = v;
        } else if ((s.kind == Signal::Kind::Ramp || s.kind == Signal::Kind::Square) && key == "high") {
            s.amp = v;
        } else if (s.kind == Signal::Kind::Ramp && key == "period") {
            ok = v > 0;
            // The 0 only avoids dividing by a bad period; the check after the chain then refuses
            // the signal.
            s.freq = ok ? 1.0 / v : 0;
        } else if (s.kind == Signal::Kind::Square && key == "freq") {
            ok = v >= 0;
            s.freq = v;
        } else if (s.kind == Signal::Kind::Square && key == "duty") {
            ok = v >= 0 && v <= 1;
            s.phase = v;
        } else {
            error = "signal kind '" + kind + "' has no parameter '" + key + "'";
            return false;
        }
        if (!ok) {
            error = "value out of range for '" + key + "' in signal '" + text + "'";
            return false;
        }
    }
    out = s;
    return true;
}

InputTable DefaultInputs() {
    InputTable t{};
    // The braces fill Signal in field order: kind, level, amp, freq, phase, noise. Channels 0 to 5
    // step by 250 mV per control code, so code 15 reads 3750 mV; code 0 is then replaced channel
    // by channel.
    for (int c = 0; c < 6; ++c)
        for (int k = 0; k < 16; ++k) t[c][k] = Signal{Signal::Kind::Dc, 250.0 * k, 0, 0, 0, 0};
    t[0][0] = Signal{Signal::Kind::Dc, 1000, 0, 0, 0, 0};
    t[1][0] = Signal{Signal::Kind::Dc, 2500, 0, 0, 0, 0};
    t[2][0] = Signal{Signal::Kind::Sine, 2500, 2000, 0.05, 0, 0};
    t[3][0] = Signal{Signal::Kind::Dc, 1500, 0, 0, 0, 2.0};
    t[4][0] = Signal{Signal::Kind::Ramp, 0, 5000, 1.0 / 60, 0, 0};
    t[5][0] = Signal{Signal::Kind::Square, 1000, 4000, 0.5, 0.5, 0};
    for (int k = 0; k < 16; ++k) {
        t[6][k] = Signal{Signal::Kind::FullScale, 0, 0, 0, 0, 0};
        t[7][k] = Signal{Signal::Kind::Dc, 0, 0, 0, 0, 0};
    }
    return t;
}

bool ParseInputAssignment(const std::string& text, InputTable& table, std::string& error) {
    // Only the first '=' divides the text, as the signal has its own: "2/3=sine,amp=100" splits
    // into "2/3" and "sine,amp=100".
    const auto eq = text.find('=');
    if (eq == std::string::npos) {
        error = "input '" + text + "': expected C[/K]=SIGNAL";
        return false;
    }
    const std::string where = text.substr(0, eq);
    const auto slash = where.find('/');
    int channel = 0;
    int codeLo = 0, codeHi = 15;
    // Without a slash, substr(0, npos) takes the whole left side as the channel.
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
            // One code makes a range of one. For "*" or no slash the range stays 0 to 15.
            codeHi = codeLo;
        }
    }
    Signal s;
    if (!ParseSignal(text.substr(eq + 1), s, error)) {
        error = "input '" + text + "': " + error;
        return false;
    }
    for (int k = codeLo; k <= codeHi; ++k) table[channel][k] = s;
    return true;
}

}  // namespace z90sim
