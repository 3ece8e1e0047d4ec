// The readers behind every number the console takes from a typed line or
// the settings file, and the two-character code of the sub-channel and
// control-code entries.
#include "entry.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <optional>
#include <string>

namespace {

TEST(EntryTest, DecimalIsTheLeadingNumberAsPercentDFindsIt) {
    struct Case {
        std::string text;
        std::optional<long long> value;
    };
    const Case cases[] = {
        {"40000", 40000}, {"  -5", -5}, {"+7x", 7}, {"12abc", 12}, {"\t9\n", 9},
        {"abc", std::nullopt}, {"", std::nullopt}, {"- 5", std::nullopt}, {"0x10", 0},
        {"99999999999999999999999", LLONG_MAX}, {"-99999999999999999999999", -LLONG_MAX},
        {std::string("7\0" "9", 3), 7}, {"1.9", 1}, {"-0", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(z90::ParseDecimal(c.text), c.value) << '"' << c.text << '"';
}

TEST(EntryTest, RealsAreTheLeadingNumberAsPercentLfAndPercentFFindThem) {
    struct Case {
        const char* text;
        std::optional<double> value;  // the single-precision reader gives it rounded to float
    };
    const Case cases[] = {
        {"2.5", 2.5},        {"  -0.125 s", -0.125}, {"1e3", 1000.0},  {"7", 7.0},
        {".5", 0.5},         {"5.", 5.0},            {"abc", std::nullopt}, {"", std::nullopt},
        {"- 1", std::nullopt}, {"0x10", 16.0},       {"1e999", HUGE_VAL}, {"inf", HUGE_VAL},
        {"10.000000\r", 10.0}, {"1027.4", 1027.4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("\"") + c.text + "\"");
        EXPECT_EQ(z90::ParseReal(c.text), c.value);
        const auto single = z90::ParseSingle(c.text);
        ASSERT_EQ(single.has_value(), c.value.has_value());
        if (single) {
            EXPECT_EQ(*single, static_cast<float>(*c.value));
        }
    }
    const auto notANumber = z90::ParseReal("nan");
    ASSERT_TRUE(notANumber.has_value());
    EXPECT_TRUE(std::isnan(*notANumber));
}

TEST(EntryTest, TwoCharacterCodeTakesBothCharactersAsSignedBytes) {
    struct Case {
        const char* line;
        int value;
    };
    const Case cases[] = {
        {"1", 1},    {"12", 12}, {"123", 12}, {"1a", 59},  {"0;", 11}, {"9", 9},   {"15", 15},
        {"16", 16},  {"", -48},  {" 5", -155}, {"5 ", 5},   {"-3", -27}, {"a", 49},  {"\x80" "1", -1759},
        // A second character above 127 is a negative byte, below "0": one digit.
        {"1\xff", 1}, {"1\xe9", 1}, {"7\x80", 7},
    };
    for (const Case& c : cases) EXPECT_EQ(z90::TwoCharacterCode(c.line), c.value) << '"' << c.line << '"';
}

}  // namespace
