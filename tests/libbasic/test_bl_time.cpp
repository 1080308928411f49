#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <type_traits>
#include <utility>

#include "libbasic/bl_time.h"

using bl::BlTime;

namespace {

// Sets the process's time zone for one test and restores it afterwards.
class ZoneGuard {
public:
    explicit ZoneGuard(const char* tz) {
        const char* old = getenv("TZ");
        had_ = old != nullptr;
        if (had_) old_ = old;
        setenv("TZ", tz, 1);
        tzset();
    }
    ~ZoneGuard() {
        if (had_) setenv("TZ", old_.c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }

private:
    bool had_ = false;
    std::string old_;
};

const char* const kBerlin = "CET-1CEST,M3.5.0,M10.5.0/3";

// Whether a time multiplies and divides by a plain int literal, written so
// that this file compiles either way.
template <typename T, typename = void>
struct ScalesByInt : std::false_type {};
template <typename T>
struct ScalesByInt<T, std::void_t<decltype(std::declval<const T&>() * 2), decltype(std::declval<const T&>() / 2),
                                  decltype(std::declval<T&>() *= 2), decltype(std::declval<T&>() /= 2)>>
    : std::true_type {};

template <typename T>
void ExpectIntFactors() {
    if constexpr (ScalesByInt<T>::value) {
        const T a = T::MilliSeconds(1500);
        EXPECT_EQ(3000, (a * 2).ToMilliSeconds());
        EXPECT_EQ(-4500, (a * -3).ToMilliSeconds());
        EXPECT_EQ(750, (a / 2).ToMilliSeconds());
        EXPECT_EQ(1500, (a / 0).ToMilliSeconds());
        // Truncated toward zero, as with an int64_t divisor.
        EXPECT_EQ(-499, (T::MicroSeconds(-999) / 2).ToMicroSeconds());
        T t = a;
        t *= 4;
        EXPECT_EQ(6000, t.ToMilliSeconds());
        t /= 3;
        EXPECT_EQ(2000, t.ToMilliSeconds());
        t /= 0;
        EXPECT_EQ(2000, t.ToMilliSeconds());
        const int k = 7;
        EXPECT_EQ(10500, (a * k).ToMilliSeconds());
    }
}

}  // namespace

TEST(BlTime, ConversionsTruncateTowardZero) {
    EXPECT_EQ(3000, BlTime::Seconds(3).ToMilliSeconds());
    EXPECT_EQ(1, BlTime::MilliSeconds(1500).ToSeconds());
    EXPECT_EQ(-1, BlTime::MicroSeconds(-1500).ToMilliSeconds());
    EXPECT_EQ(0, BlTime::MicroSeconds(-1).ToSeconds());
    EXPECT_EQ(0, BlTime::MicroSeconds(-1).ToMilliSeconds());
    EXPECT_EQ(0, BlTime().ToMicroSeconds());
    // Large values stay exact in 64 bits.
    EXPECT_EQ(4000000000LL, BlTime::Seconds(4000000).ToMilliSeconds());
    EXPECT_EQ(4000000000LL * 1000000, BlTime::Seconds(4000000000LL).ToMicroSeconds());
}

TEST(BlTime, ClocksAdvance) {
    const BlTime m1 = BlTime::Now(BlTime::MONOTONIC);
    const BlTime r1 = BlTime::Now(BlTime::REALTIME);
    usleep(20000);
    EXPECT_GE((BlTime::Now(BlTime::MONOTONIC) - m1).ToMilliSeconds(), 20);
    EXPECT_GT(r1.ToSeconds(), 1700000000);  // wall clock since the epoch
    EXPECT_NEAR(double(BlTime::GetUtcTime() / 100), double(BlTime::Now(BlTime::REALTIME).ToMicroSeconds()), 5e6);
}

TEST(BlTime, TextsInUtc) {
    ZoneGuard zone("UTC0");
    EXPECT_EQ("1970-01-01 00:00:00", BlTime().ToDateTime());
    EXPECT_EQ(BlTime::MicroSeconds(1500000).ToDateTime(), BlTime::MicroSeconds(1500000).ToMilliDateTime());
    EXPECT_EQ("1970-01-01 00:00:01", BlTime::MicroSeconds(1500000).ToMilliDateTime());
    EXPECT_EQ("1970", BlTime::FormatTime(0, "%Y"));
    EXPECT_EQ("2024-03-05 07:08:09", BlTime::FormatTime(1709622489, "%Y-%m-%d %H:%M:%S"));
    EXPECT_EQ(5, BlTime::Seconds(1709622489).GetDay());
    EXPECT_EQ(19u, BlTime::GetTimeString().size());
}

// Parsing starts from a zeroed broken-down time and lets the C library decide
// on daylight saving time, so summer and winter texts both come out right.
TEST(BlTime, ParsingHonoursDaylightSavingTime) {
    ZoneGuard zone(kBerlin);
    EXPECT_EQ(0u, BlTime::Str2Time("", "%Y-%m-%d %H:%M:%S"));
    EXPECT_EQ(1719828000u, BlTime::Str2Time("2024-07-01 12:00:00", "%Y-%m-%d %H:%M:%S"));
    EXPECT_EQ(1704106800u, BlTime::Str2Time("2024-01-01 12:00:00", "%Y-%m-%d %H:%M:%S"));
    EXPECT_EQ("2024-07-01 10:00:00", BlTime::ToUtcTime("2024-07-01 12:00:00"));
    EXPECT_EQ("2024-01-01 11:00:00", BlTime::ToUtcTime("2024-01-01 12:00:00"));
    // A date without a time of day is midnight, not left-over garbage.
    EXPECT_EQ(1719784800u, BlTime::Str2Time("2024-07-01", "%Y-%m-%d"));
    // Texts that do not match give 0 / an empty text.
    EXPECT_EQ(0u, BlTime::Str2Time("yesterday", "%Y-%m-%d"));
    EXPECT_EQ("", BlTime::ToUtcTime("not a time"));
    EXPECT_EQ("", BlTime::ToUtcTime(std::string(300, '9')));
}

TEST(BlTime, LocalTimeRoundTrip) {
    ZoneGuard zone(kBerlin);
    const uint64_t v = BlTime::GetLocalTime();
    EXPECT_EQ(0u, v % 10000000u);
    EXPECT_NEAR(double(v / 10000000u), double(BlTime::Now(BlTime::REALTIME).ToSeconds()), 5);
}

TEST(BlTime, Operators) {
    const BlTime a = BlTime::MilliSeconds(1500);
    const BlTime b = BlTime::MilliSeconds(500);
    EXPECT_EQ(2000, (a + b).ToMilliSeconds());
    EXPECT_EQ(1000, (a - b).ToMilliSeconds());
    EXPECT_EQ(-1500, (-a).ToMilliSeconds());
    EXPECT_TRUE(b < a);
    EXPECT_DOUBLE_EQ(3.0, a / b);
    EXPECT_EQ(0.0, a / BlTime());
    EXPECT_EQ(750, (a / int64_t(2)).ToMilliSeconds());
    EXPECT_EQ(1500, (a / int64_t(0)).ToMilliSeconds());
    EXPECT_EQ(2250, (a * 1.5).ToMilliSeconds());
    // Floating products saturate instead of overflowing.
    EXPECT_EQ(INT64_MAX, (a * 1e300).ToMicroSeconds());
}

TEST(BlTime, IntFactors) {
    EXPECT_TRUE(ScalesByInt<BlTime>::value) << "t * 2, t / 2, t *= 2 and t /= 2 must compile";
    ExpectIntFactors<BlTime>();
    // The wider factors still choose their own operators.
    const BlTime a = BlTime::MilliSeconds(1500);
    EXPECT_EQ(3000, (a * int64_t(2)).ToMilliSeconds());
    EXPECT_EQ(2250, (a * 1.5).ToMilliSeconds());
    EXPECT_EQ(1000, (a / 1.5).ToMilliSeconds());
}
