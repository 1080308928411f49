/*
 * Pins down how text turns into numbers and numbers into text, using tables of inputs with their
 * exact expected results. Each reading test hands its table to one shared helper, which converts
 * every text and compares the result for equality. Bad input is expected to give zero or a limit
 * of the type, so callers get a value and no error. A last test sends the extremes of the integer
 * types through both directions.
 */
#include "libbasic/bl_util.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

using bl::BlUtil;

namespace {

template <typename T>
struct NumCase {
    const char* text;
    T expected;
};

// Callers name T explicitly, since it cannot be deduced from a nested braced list. A failed case
// does not stop the loop, so one run reports every wrong text.
template <typename T>
void ExpectReads(const std::vector<NumCase<T>>& cases) {
    for (const NumCase<T>& c : cases) {
        EXPECT_EQ(BlUtil::BlStringToNum<T>(c.text), c.expected) << "text: \"" << c.text << "\"";
    }
}

// Meant for integer types: for a double, min() is the smallest positive normal value, and the six
// digits written would not read back equal.
template <typename T>
void ExpectLimitsRoundTrip() {
    const T values[] = {std::numeric_limits<T>::min(), static_cast<T>(0), std::numeric_limits<T>::max()};
    for (T v : values) {
        EXPECT_EQ(BlUtil::BlStringToNum<T>(BlUtil::BlNumToString<T>(v)), v) << BlUtil::BlNumToString<T>(v);
    }
}

}  // namespace

TEST(BlUtilNumber, SignedTextsReadTheLeadingNumberOrZero) {
    const int max = std::numeric_limits<int>::max();
    const int min = std::numeric_limits<int>::min();
    // Reading is decimal and stops at the first character that does not fit: "0x10" gives 0, "010"
    // gives 10 and "1e3" gives 1. A sign must touch its digits, so "- 7" gives 0.
    ExpectReads<int>({
        {"42", 42},          {"  42  ", 42},       {"\t\r\n\v\f42", 42}, {"42abc", 42},
        {"abc", 0},          {"", 0},              {"   ", 0},           {"0x10", 0},
        {"010", 10},         {"-7", -7},           {"+7", 7},            {"- 7", 0},
        {"+-7", 0},          {"-", 0},             {"1e3", 1},           {"3.9", 3},
        {"2147483647", max}, {"2147483648", max},  {"99999999999", max}, {"-2147483648", min},
        {"-2147483649", min}, {"-99999999999999999999999", min},
    });
    ExpectReads<long long>({
        {"9223372036854775807", std::numeric_limits<long long>::max()},
        {"9223372036854775808", std::numeric_limits<long long>::max()},
        {"-9223372036854775808", std::numeric_limits<long long>::min()},
        {"-9223372036854775809", std::numeric_limits<long long>::min()},
        {"123456789012", 123456789012LL},
    });
    ExpectReads<long>({{"-123456789012", -123456789012L}, {"x1", 0}});
}

TEST(BlUtilNumber, UnsignedTextsWrapMinusAndClampOverflow) {
    // A minus wraps modulo 2^32 while the digits themselves fit: "-4294967295" gives 4294967296 -
    // 4294967295 = 1. One more, "-4294967296", no longer fits and clamps to the maximum.
    ExpectReads<unsigned int>({
        {"-1", 4294967295u},
        {"4294967295", 4294967295u},
        {"4294967296", 4294967295u},
        {"-4294967295", 1u},
        {"-4294967296", 4294967295u},
        {"  17 MiB", 17u},
        {"", 0u},
    });
    const unsigned long long ull_max = std::numeric_limits<unsigned long long>::max();
    ExpectReads<unsigned long long>({
        {"18446744073709551615", ull_max},
        {"18446744073709551616", ull_max},
        {"99999999999999999999999999", ull_max},
        {"-1", ull_max},
        {"-2", ull_max - 1},
        {"-0", 0ULL},
    });
    ExpectReads<unsigned long>({{"1099511627776\n", 1099511627776UL}, {"size", 0UL}});
}

TEST(BlUtilNumber, DoublesReadFractionAndExponentOnly) {
    const double max = std::numeric_limits<double>::max();
    // An exponent counts only when digits follow, so "1e+" reads as 1. Overflow gives the largest
    // finite value, not infinity, and underflow gives 0.
    ExpectReads<double>({
        {"0.5", 0.5},       {" -1.25e2x", -125.0}, {"+2.5E-1", 0.25}, {".5", 0.5},
        {"5.", 5.0},        {"1e", 1.0},           {"1e+", 1.0},      {"2,5", 2.0},
        {".", 0.0},         {"e5", 0.0},           {"", 0.0},         {"inf", 0.0},
        {"nan", 0.0},       {"0x1p3", 0.0},        {"1e999", max},    {"-1e999", std::numeric_limits<double>::lowest()},
        {"1e-999", 0.0},
    });
}

TEST(BlUtilNumber, TextReadsTheFirstWord) {
    ExpectReads<std::string>({
        {"my host", "my"},
        {"  \tword  rest", "word"},
        {"single", "single"},
        {"", ""},
        {" \t\r\n", ""},
    });
}

TEST(BlUtilNumber, NumbersWriteDecimalAndStreamNotation) {
    EXPECT_EQ(BlUtil::BlNumToString<int>(-5), "-5");
    EXPECT_EQ(BlUtil::BlNumToString<int>(std::numeric_limits<int>::min()), "-2147483648");
    EXPECT_EQ(BlUtil::BlNumToString<unsigned int>(4294967295u), "4294967295");
    EXPECT_EQ(BlUtil::BlNumToString<long>(-9000000000L), "-9000000000");
    EXPECT_EQ(BlUtil::BlNumToString<unsigned long>(18446744073709551615UL), "18446744073709551615");

    // Six significant digits are kept, so 1234.5678 becomes "1234.57"; the exponent form starts
    // once the integer part needs more than six digits.
    const struct {
        double value;
        const char* text;
    } doubles[] = {
        {0.5, "0.5"}, {100.0, "100"}, {1234567.0, "1.23457e+06"}, {1234.5678, "1234.57"},
        {10000000.0, "1e+07"}, {-0.000125, "-0.000125"}, {0.0, "0"},
    };
    for (const auto& d : doubles) EXPECT_EQ(BlUtil::BlNumToString<double>(d.value), d.text);
}

TEST(BlUtilNumber, LimitsSurviveARoundTrip) {
    ExpectLimitsRoundTrip<int>();
    ExpectLimitsRoundTrip<unsigned int>();
    ExpectLimitsRoundTrip<long>();
    ExpectLimitsRoundTrip<unsigned long>();
    ExpectLimitsRoundTrip<long long>();
    ExpectLimitsRoundTrip<unsigned long long>();
    ExpectLimitsRoundTrip<int16_t>();
}
