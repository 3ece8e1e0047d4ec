// How the console reads what the user typed (and what the settings file
// holds): numbers as the C library's "%d", "%lf" and "%f" find them, and the
// two-character code of the sub-channel and control-code entries. Each
// reader returns nothing when the text holds no number; the caller keeps the
// old value then.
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

// The value of a typed code from its first two characters, each taken as a
// signed byte: when the second is below "0" (a line end, a blank, a
// character above 127) the value is the first minus "0"; otherwise it is
// ten times (first - "0") plus (second - "0"), whatever the two are. The
// rest of the line is ignored; an empty line gives a negative value.
int TwoCharacterCode(std::string_view line);

}  // namespace z90
