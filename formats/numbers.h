// Numbers in text as the C library's "%d", "%lf" and "%f" find them: how the
// settings file is read, and what the console reads from what the user
// typed. Each reader returns nothing when the text holds no number; the
// caller keeps the old value then.
#pragma once

#include <optional>
#include <string_view>

namespace z90 {

// The leading decimal integer as "%d" finds it: blanks, an optional sign,
// digits; anything after is ignored. A number too large saturates at the
// largest long long (with its sign) instead of overflowing, so a range check
// afterwards refuses it.
std::optional<long long> ParseDecimal(std::string_view text);

// The leading real number as "%lf" finds it (decimal, exponent, "inf",
// "nan" and hexadecimal forms alike). Too large a number gives an infinity.
std::optional<double> ParseReal(std::string_view text);

// The same for a single-precision field ("%f").
std::optional<float> ParseSingle(std::string_view text);

// The whole of `text` as a decimal integer within [lo, hi]: no blank, sign
// only '-', nothing after the digits. For options and settings that must be
// exact, where ParseDecimal's leniency would hide a typing error.
std::optional<long long> ParseWholeInteger(std::string_view text, long long lo, long long hi);

// The whole of `text` as a finite real number within [lo, hi].
std::optional<double> ParseWholeReal(std::string_view text, double lo, double hi);

}  // namespace z90
