/*
 * Turns text into numbers in two manners. The lenient parsers skip leading blanks and ignore what
 * follows the number, so ParseLine can read settings lines with trailing text. The strict ones
 * want the entire text to be one number within the caller's inclusive range. An empty optional
 * means no acceptable number, which is distinct from a parsed 0.
 */
#include "numbers.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <string>

namespace z90 {

namespace {

bool IsBlank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }
bool IsDigit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }

// The C library's readers need a terminated string; lines are short.
template <typename T, typename Reader>
std::optional<T> ReadWith(std::string_view text, Reader read) {
    const std::string copy(text);
    char* end = nullptr;
    const T v = read(copy.c_str(), &end);
    // An unmoved end pointer is the only sign that nothing was converted, as the returned 0 could
    // be genuine.
    if (end == copy.c_str()) return std::nullopt;
    return v;
}

}  // namespace

std::optional<long long> ParseDecimal(std::string_view text) {
    size_t p = 0;
    while (p < text.size() && IsBlank(text[p])) ++p;
    bool negative = false;
    if (p < text.size() && (text[p] == '+' || text[p] == '-')) negative = text[p++] == '-';
    if (p >= text.size() || !IsDigit(text[p])) return std::nullopt;
    long long v = 0;
    for (; p < text.size() && IsDigit(text[p]); ++p) {
        const int d = text[p] - '0';
        // Tested before multiplying, so v never overflows: 922337203685477580 still takes a 7, but
        // an 8 saturates. Stopping at LLONG_MAX also keeps the negation below in range.
        if (v > (LLONG_MAX - d) / 10) {
            v = LLONG_MAX;
            break;
        }
        v = v * 10 + d;
    }
    return negative ? -v : v;
}

std::optional<double> ParseReal(std::string_view text) {
    return ReadWith<double>(text, [](const char* s, char** end) { return std::strtod(s, end); });
}

std::optional<float> ParseSingle(std::string_view text) {
    return ReadWith<float>(text, [](const char* s, char** end) { return std::strtof(s, end); });
}

std::optional<long long> ParseWholeInteger(std::string_view text, long long lo, long long hi) {
    // strtoll would accept leading blanks or a '+'; this refuses them first.
    if (text.empty() || !(IsDigit(text[0]) || (text[0] == '-' && text.size() > 1))) return std::nullopt;
    const std::string copy(text);
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(copy.c_str(), &end, 10);
    if (errno != 0 || end != copy.c_str() + copy.size() || v < lo || v > hi) return std::nullopt;
    return v;
}

std::optional<double> ParseWholeReal(std::string_view text, double lo, double hi) {
    if (text.empty() || IsBlank(text[0])) return std::nullopt;
    const std::string copy(text);
    char* end = nullptr;
    const double v = std::strtod(copy.c_str(), &end);
    // NaN passes both range comparisons, so isfinite must reject it.
    if (end != copy.c_str() + copy.size() || !std::isfinite(v) || v < lo || v > hi) return std::nullopt;
    return v;
}

}  // namespace z90
