// Time values: a signed 64-bit count of microseconds, either since the epoch
// (wall clock) or since an arbitrary start (monotonic clock). Intervals and
// time-outs are measured on MONOTONIC; REALTIME is for values shown to people.
#ifndef LIBBASIC_BL_TIME_H
#define LIBBASIC_BL_TIME_H

#include <cstdint>
#include <string>

namespace bl {

class BlTime {
public:
    enum Clock { REALTIME = 0, MONOTONIC = 1 };

    BlTime() : _usec(0) {}

    // -1 when the clock cannot be read.
    static BlTime Now(Clock clock);
    static BlTime Seconds(int64_t s) { return BlTime(s * 1000000LL); }
    static BlTime MilliSeconds(int64_t ms) { return BlTime(ms * 1000LL); }
    static BlTime MicroSeconds(int64_t us) { return BlTime(us); }

    int64_t ToSeconds() const { return _usec / 1000000LL; }
    int64_t ToMilliSeconds() const { return _usec / 1000LL; }
    int64_t ToMicroSeconds() const { return _usec; }

    // Local time, "%Y-%m-%d %H:%M:%S", of the value's whole seconds.
    std::string ToDateTime() const;
    // Same text as ToDateTime (whole seconds, no fraction).
    std::string ToMilliDateTime() const;
    // Day of the month (1-31) in local time.
    int GetDay() const;

    // Now(REALTIME).ToDateTime().
    static std::string GetTimeString();
    // Wall-clock microseconds since the epoch, times 100.
    static uint64_t GetUtcTime();
    // Wall-clock whole seconds through local time and back, times 10,000,000.
    static uint64_t GetLocalTime();
    // Seconds since the epoch broken down in UTC, formatted strftime-style.
    static std::string FormatTime(uint64_t seconds, const char* format);
    // Parses a local time strptime-style into seconds since the epoch; 0 for
    // an empty text or a text that does not match the format.
    static uint64_t Str2Time(const std::string& text, const char* format);
    // A local "%Y-%m-%d %H:%M:%S" text as the same instant in UTC; empty when
    // the text does not parse.
    static std::string ToUtcTime(const std::string& local_time);

    BlTime operator-() const { return BlTime(-_usec); }
    BlTime operator+(const BlTime& o) const { return BlTime(_usec + o._usec); }
    BlTime operator-(const BlTime& o) const { return BlTime(_usec - o._usec); }
    BlTime& operator+=(const BlTime& o) { _usec += o._usec; return *this; }
    BlTime& operator-=(const BlTime& o) { _usec -= o._usec; return *this; }
    bool operator<(const BlTime& o) const { return _usec < o._usec; }
    bool operator<=(const BlTime& o) const { return _usec <= o._usec; }
    bool operator>(const BlTime& o) const { return _usec > o._usec; }
    bool operator>=(const BlTime& o) const { return _usec >= o._usec; }
    bool operator==(const BlTime& o) const { return _usec == o._usec; }
    bool operator!=(const BlTime& o) const { return _usec != o._usec; }
    // Ratio of two times; 0 when the divisor is 0.
    double operator/(const BlTime& o) const {
        return o._usec == 0 ? 0.0 : static_cast<double>(_usec) / static_cast<double>(o._usec);
    }
    BlTime operator*(int64_t k) const { return BlTime(_usec * k); }
    // Division by zero leaves the value unchanged.
    BlTime operator/(int64_t k) const { return BlTime(k == 0 ? _usec : _usec / k); }
    BlTime& operator*=(int64_t k) { _usec *= k; return *this; }
    BlTime& operator/=(int64_t k) { if (k != 0) _usec /= k; return *this; }
    // An int factor converts to int64_t and to double alike; without these
    // `t * 2` and `t /= 2` would be ambiguous.
    BlTime operator*(int k) const { return *this * static_cast<int64_t>(k); }
    BlTime operator/(int k) const { return *this / static_cast<int64_t>(k); }
    BlTime& operator*=(int k) { return *this *= static_cast<int64_t>(k); }
    BlTime& operator/=(int k) { return *this /= static_cast<int64_t>(k); }
    // Rounded to the nearest microsecond.
    BlTime operator*(double k) const;
    BlTime operator/(double k) const;
    BlTime& operator*=(double k) { *this = *this * k; return *this; }
    BlTime& operator/=(double k) { *this = *this / k; return *this; }

private:
    explicit BlTime(int64_t usec) : _usec(usec) {}

    int64_t _usec;
};

}  // namespace bl

#endif  // LIBBASIC_BL_TIME_H
