// The analog signals that feed the unit's inputs: one per channel (0..7) and
// external control code (0..15). Values are in millivolts at the input pin.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <variant>

namespace z90sim {

// Small deterministic generator: the same seed gives the same run on every
// standard library (std::normal_distribution is not portable).
class Rng {
public:
    explicit Rng(uint64_t seed = 1) { Seed(seed); }
    void Seed(uint64_t seed);
    uint64_t Next();
    double Uniform();  // [0, 1)
    double Gauss();    // mean 0, standard deviation 1
private:
    uint64_t state_ = 0;
    bool haveSpare_ = false;
    double spare_ = 0;
};

// The signal shapes, each with the parameters of its own kind (mV, Hz, s).
struct Dc {
    double level = 0;
};
struct Sine {
    double amplitude = 1000;  // peak
    double frequency = 0.1;
    double offset = 2500;
    double phaseDegrees = 0;
};
struct Ramp {
    double low = 0, high = 5000;
    double period = 60;  // seconds from low to high, then back to low at once
};
struct Square {
    double low = 1000, high = 4000;
    double frequency = 0.5;
    double duty = 0.5;  // share of each period spent high, 0..1
};
struct FullScale {};  // the full-scale reference: full scale divided by the gain

struct Signal {
    std::variant<Dc, Sine, Ramp, Square, FullScale> shape;
    double noise = 0;  // standard deviation of added Gaussian noise, mV

    // A steady level, with optional noise.
    static Signal Level(double mv, double noise = 0) { return Signal{Dc{mv}, noise}; }

    // Noise-free value at time t seconds, with the converter's gain (the
    // full-scale reference presents full scale divided by the gain).
    double Clean(double t, int gain) const;
    double Sample(double t, int gain, Rng& rng) const { return Clean(t, gain) + (noise > 0 ? noise * rng.Gauss() : 0.0); }

    std::string Describe() const;
};

// "dc,level=1000", "sine,amp=2000,freq=0.1,offset=2500", "ramp,low=0,high=5000,period=60",
// "square,low=1000,high=4000,freq=0.5,duty=0.5", "fullscale"; any of them with ",noise=SIGMA".
// A bare number is a DC level. Returns false with a message in `error`.
bool ParseSignal(const std::string& text, Signal& out, std::string& error);

using InputTable = std::array<std::array<Signal, 16>, 8>;

// What a fresh unit sees on its inputs (documented in --help).
InputTable DefaultInputs();

// "C=SIGNAL", "C/K=SIGNAL", "C/*=SIGNAL" (C alone or C/* means every control code of C).
bool ParseInputAssignment(const std::string& text, InputTable& table, std::string& error);

}  // namespace z90sim
