/*
 * Checks that the two text-to-number parsers accept a string only when the whole of it is a number
 * within the caller's bounds, both ends included, and give nullopt otherwise.
 */
#include "numbers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>

namespace {

TEST(ParseWholeInteger, TakesOnlyAWholeNumberInRange) {
    struct Case {
        const char* text;
        std::optional<long long> value;
    };
    // The twenty-digit text does not fit a long long, so overflow has to end in nullopt too.
    const Case cases[] = {
        {"0", 0},     {"16", 16},         {"-1", -1},     {"17", std::nullopt}, {"-2", std::nullopt},
        {"", std::nullopt}, {" 3", std::nullopt}, {"3 ", std::nullopt}, {"+3", std::nullopt},
        {"3x", std::nullopt}, {"0x10", std::nullopt}, {"-", std::nullopt},
        {"99999999999999999999", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(z90::ParseWholeInteger(c.text, -1, 16), c.value) << '"' << c.text << '"';
}

TEST(ParseWholeReal, TakesOnlyAFiniteNumberInRange) {
    struct Case {
        const char* text;
        std::optional<double> value;
    };
    // "1e1" equals the upper bound 10.0 and passes. NaN compares false with both bounds, so it
    // needs refusing in its own right.
    const Case cases[] = {
        {"1", 1.0},   {"0.5", 0.5},        {"1e1", 10.0},        {"10.5", std::nullopt},
        {"nan", std::nullopt}, {"inf", std::nullopt}, {"", std::nullopt}, {" 1", std::nullopt},
        {"1s", std::nullopt}, {"-0.1", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(z90::ParseWholeReal(c.text, 0.0, 10.0), c.value) << '"' << c.text << '"';
}

}  // namespace
