/*
 * Keeps a time as one signed count of microseconds and converts it to and from calendar text
 * through the C library. Reading a clock gives a BlTime; the text methods cut it to whole seconds
 * and pass through localtime_r, while parsing goes back through strptime and mktime. A failed
 * conversion yields an empty string or zero, and a failed clock read a count of -1. Scaling by a
 * double runs through one clamping helper, so its result stays within int64_t.
 */
#include "libbasic/bl_time.h"

#include <sys/time.h>
#include <time.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace bl {

namespace {

const char* const kDateTimeFormat = "%Y-%m-%d %H:%M:%S";

std::string FormatLocal(int64_t seconds) {
    const time_t t = static_cast<time_t>(seconds);
    struct tm parts;
    if (localtime_r(&t, &parts) == nullptr) return std::string();
    char buf[64];
    const size_t n = strftime(buf, sizeof(buf), kDateTimeFormat, &parts);
    return std::string(buf, n);
}

// Parses into a zeroed broken-down time and lets the C library decide on
// daylight saving time. False when the whole format does not match.
bool ParseLocal(const std::string& text, const char* format, time_t* out) {
    if (format == nullptr) return false;
    struct tm parts;
    // strptime sets only the fields its format names, so a format with a date alone leaves the
    // time at midnight.
    memset(&parts, 0, sizeof(parts));
    const char* end = strptime(text.c_str(), format, &parts);
    if (end == nullptr) return false;
    parts.tm_isdst = -1;
    const time_t t = mktime(&parts);
    // mktime reports failure as -1, so the instant one second before the epoch is refused too.
    if (t == static_cast<time_t>(-1)) return false;
    *out = t;
    return true;
}

BlTime Saturated(double usec);

}  // namespace

BlTime BlTime::Now(Clock clock) {
    timespec ts;
    // The wall clock can jump when it is set; the monotonic clock has an arbitrary start, so only
    // differences between its readings mean anything.
    if (clock == REALTIME) {
        struct timeval tv;
        if (gettimeofday(&tv, nullptr) != 0) return BlTime(-1);
        return BlTime(static_cast<int64_t>(tv.tv_sec) * 1000000LL + tv.tv_usec);
    }
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return BlTime(-1);
    // Nanoseconds are cut, not rounded: 2 s and 1999 ns give 2000001.
    return BlTime(static_cast<int64_t>(ts.tv_sec) * 1000000LL + ts.tv_nsec / 1000);
}

std::string BlTime::ToDateTime() const { return FormatLocal(ToSeconds()); }

std::string BlTime::ToMilliDateTime() const { return ToDateTime(); }

int BlTime::GetDay() const {
    const time_t t = static_cast<time_t>(ToSeconds());
    struct tm parts;
    if (localtime_r(&t, &parts) == nullptr) return 0;
    return parts.tm_mday;
}

std::string BlTime::GetTimeString() { return Now(REALTIME).ToDateTime(); }

uint64_t BlTime::GetUtcTime() { return static_cast<uint64_t>(Now(REALTIME).ToMicroSeconds()) * 100ULL; }

uint64_t BlTime::GetLocalTime() {
    const time_t t = static_cast<time_t>(Now(REALTIME).ToSeconds());
    struct tm parts;
    if (localtime_r(&t, &parts) == nullptr) return 0;
    const time_t back = mktime(&parts);
    return static_cast<uint64_t>(back) * 10000000ULL;
}

// Formats in UTC, unlike ToDateTime: 0 with "%H:%M" gives "00:00" in whatever zone the process
// runs. A result that does not fit the 128 bytes comes back empty, because strftime then returns
// 0.
std::string BlTime::FormatTime(uint64_t seconds, const char* format) {
    if (format == nullptr) return std::string();
    const time_t t = static_cast<time_t>(seconds);
    struct tm parts;
    if (gmtime_r(&t, &parts) == nullptr) return std::string();
    char buf[128];
    const size_t n = strftime(buf, sizeof(buf), format, &parts);
    return std::string(buf, n);
}

// The text is read as local time. Zero stands for empty text, a null format or a failed parse, and
// also for the epoch itself.
uint64_t BlTime::Str2Time(const std::string& text, const char* format) {
    if (text.empty()) return 0;
    time_t t;
    if (!ParseLocal(text, format, &t)) return 0;
    return static_cast<uint64_t>(t);
}

// In a zone two hours ahead of UTC, "2024-01-02 01:30:00" becomes "2024-01-01 23:30:00".
std::string BlTime::ToUtcTime(const std::string& local_time) {
    time_t t;
    if (!ParseLocal(local_time, kDateTimeFormat, &t)) return std::string();
    struct tm parts;
    if (gmtime_r(&t, &parts) == nullptr) return std::string();
    char buf[64];
    const size_t n = strftime(buf, sizeof(buf), kDateTimeFormat, &parts);
    return std::string(buf, n);
}

namespace {
BlTime Saturated(double usec) {
    // NaN compares false with both limits below and would reach llround, so it is caught first.
    if (std::isnan(usec)) return BlTime::MicroSeconds(0);
    const double lo = static_cast<double>(std::numeric_limits<int64_t>::min());
    // The largest int64_t has no exact double and rounds up to 2^63, one past the range. The test
    // below must therefore be >=, or 2^63 itself would be converted.
    const double hi = static_cast<double>(std::numeric_limits<int64_t>::max());
    if (usec <= lo) return BlTime::MicroSeconds(std::numeric_limits<int64_t>::min());
    if (usec >= hi) return BlTime::MicroSeconds(std::numeric_limits<int64_t>::max());
    return BlTime::MicroSeconds(static_cast<int64_t>(std::llround(usec)));
}
}  // namespace

BlTime BlTime::operator*(double k) const { return Saturated(static_cast<double>(_usec) * k); }

// A zero divisor returns the time unchanged. Otherwise halves round away from zero: 10 / 4.0 is
// 2.5 and gives 3.
BlTime BlTime::operator/(double k) const {
    if (k == 0.0) return *this;
    return Saturated(static_cast<double>(_usec) / k);
}

}  // namespace bl
