// Time: instants with nanoseconds and a fixed zone offset, RFC 3339 and Go-style
// duration text, and an injectable clock with stoppable sleeps and timers.
#pragma once

#include <chrono>
#include <compare>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace base {

using Duration = std::chrono::nanoseconds;

// Calendar fields of a Time in its own zone offset.
struct CivilTime {
  int year = 1;
  int month = 1;  // 1..12
  int day = 1;    // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;
  int nanosecond = 0;
};

// An instant with nanosecond precision plus the zone offset (seconds east of UTC)
// it was made or parsed with. The default value is Go's zero time,
// 0001-01-01T00:00:00Z. Comparisons look at the instant only.
class Time {
 public:
  Time() = default;

  static Time Now();
  static Time FromUnix(int64_t sec, int64_t nsec = 0);
  static Time FromUnixNano(int64_t nsec);
  static Time FromSystem(std::chrono::system_clock::time_point tp);
  // Civil fields read in the given offset; out-of-range fields carry over like Go's time.Date.
  static Time FromCivil(const CivilTime& c, int offset_seconds = 0);

  int64_t Unix() const { return sec_; }
  // Nanoseconds since 1970; like Go, meaningless outside years 1678..2261.
  int64_t UnixNano() const;
  int64_t UnixMilli() const;
  int Nanosecond() const { return nsec_; }
  int OffsetSeconds() const { return offset_; }
  std::chrono::system_clock::time_point ToSystem() const;

  // The same instant in UTC, in another fixed offset, or in the local zone.
  Time UTC() const { return In(0); }
  Time In(int offset_seconds) const;
  Time Local() const;

  CivilTime Civil() const;

  bool IsZero() const { return sec_ == kZeroUnix && nsec_ == 0; }

  // Time truncated to a multiple of d since the zero time (Go's Truncate).
  Time Truncate(Duration d) const;

  Time operator+(Duration d) const;
  Time operator-(Duration d) const { return *this + (-d); }
  Time& operator+=(Duration d) { return *this = *this + d; }
  Time& operator-=(Duration d) { return *this = *this - d; }
  // Saturates at the limits of Duration like Go's Sub.
  Duration operator-(const Time& other) const;

  bool operator==(const Time& o) const { return sec_ == o.sec_ && nsec_ == o.nsec_; }
  std::strong_ordering operator<=>(const Time& o) const {
    if (auto c = sec_ <=> o.sec_; c != 0) return c;
    return nsec_ <=> o.nsec_;
  }
  bool Before(const Time& o) const { return *this < o; }
  bool After(const Time& o) const { return *this > o; }

  // Unix seconds of 0001-01-01T00:00:00Z.
  static constexpr int64_t kZeroUnix = -62135596800;

 private:
  int64_t sec_ = kZeroUnix;  // seconds since 1970-01-01T00:00:00Z
  int32_t nsec_ = 0;         // 0..999999999
  int32_t offset_ = 0;       // zone offset, seconds east of UTC
};

// "2006-01-02T15:04:05Z07:00": whole seconds, "Z" for a zero offset, else ±hh:mm.
std::string FormatRFC3339(const Time& t);
// Like FormatRFC3339 with the fraction of a second, trailing zeros trimmed (Go's RFC3339Nano).
std::string FormatRFC3339Nano(const Time& t);
// Accepts "YYYY-MM-DDTHH:MM:SS[.fraction]" followed by "Z" or ±hh:mm, with a fraction
// of 1 to 9 digits. The offset is kept. Fields out of range and trailing bytes are refused.
Result<Time> ParseRFC3339(std::string_view text);

// UTC calendar day "YYYY-MM-DD".
std::string FormatDate(const Time& t);
// Midnight UTC of a "YYYY-MM-DD" day.
Result<Time> ParseDate(std::string_view text);

// Go's Duration.String: "1h30m0s", "1.5s", "250ms", "1µs", "-2m0s", "0s".
std::string FormatDuration(Duration d);
// Go's ParseDuration: a signed sequence of decimal numbers with units
// "ns", "us" (or "µs", "μs"), "ms", "s", "m", "h"; "0" alone is allowed.
Result<Duration> ParseDuration(std::string_view text);

// ---- Clock ----

namespace time_detail {
struct TimerState;
}

// Handle to a pending AfterFunc call. Dropping the handle does not cancel the call.
class Timer {
 public:
  Timer() = default;
  explicit Timer(std::shared_ptr<time_detail::TimerState> state) : state_(std::move(state)) {}
  // Prevents the call if it has not started; returns true if it did so.
  bool Stop();
  // True once the call has started (or finished).
  bool Fired() const;

 private:
  std::shared_ptr<time_detail::TimerState> state_;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time Now() = 0;
  // Sleeps for d. Returns false as soon as stop is requested (also when it already
  // was), true when the time has passed.
  virtual bool SleepFor(Duration d, std::stop_token stop) = 0;
  bool SleepUntil(Time t, std::stop_token stop) { return SleepFor(t - Now(), std::move(stop)); }
  // Calls fn once after d, on a thread of the clock's choosing (system clock: a new
  // thread per call; fake clock: the thread that calls Advance).
  virtual Timer AfterFunc(Duration d, std::function<void()> fn) = 0;

  Duration Since(Time t) { return Now() - t; }
};

// The real clock (wall time for Now, a monotonic clock for waits). Lives forever.
Clock& SystemClock();

// A clock that moves only when told. Thread-safe. Destroy it only once no thread
// sleeps on it.
class FakeClock : public Clock {
 public:
  // Starts at 2024-01-01T00:00:00Z unless told otherwise.
  FakeClock();
  explicit FakeClock(Time start);
  ~FakeClock() override;

  Time Now() override;
  bool SleepFor(Duration d, std::stop_token stop) override;
  Timer AfterFunc(Duration d, std::function<void()> fn) override;

  // Moves time forward by d, wakes every sleeper whose deadline has passed and runs,
  // in deadline order on this thread, every timer that has come due (including
  // timers those calls set that are already due).
  void Advance(Duration d);
  // Sets the time (forward only; an earlier time is ignored) and fires like Advance.
  void Set(Time t);

  // Blocks until at least n threads are sleeping on this clock.
  void WaitForSleepers(size_t n);
  // Blocks until at least n timers are pending.
  void WaitForTimers(size_t n);
  size_t Sleepers();
  size_t PendingTimers();

 private:
  struct Sleeper;
  void FireDue(std::unique_lock<std::mutex>& lock);

  std::mutex mu_;
  std::condition_variable changed_;  // sleeper or timer count changed
  Time now_;
  std::vector<Sleeper*> sleepers_;
  std::vector<std::pair<Time, std::shared_ptr<time_detail::TimerState>>> timers_;
  uint64_t timer_seq_ = 0;
};

}  // namespace base
