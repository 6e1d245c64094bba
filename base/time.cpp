/*
 * Converts instants and durations to and from text, and runs sleeps and timers on a real or a
 * hand-driven clock. An instant is kept as seconds since 1970 plus nanoseconds in 0..999999999;
 * FromUnix restores that range, and both FromCivil and addition go through it. Civil goes the
 * other way, adding the zone offset and then splitting the sum into days and time of day. A timer
 * is one TimerState shared by the Timer handle and the clock, and its mutex decides whether Stop
 * or the clock gets the function. RealClock serves a heap of deadlines from one background thread,
 * while FakeClock keeps its lists until Advance or Set calls FireDue.
 */
#include "base/time.h"

#include <time.h>

#include <algorithm>
#include <condition_variable>
#include <limits>
#include <queue>
#include <thread>

#include "base/strings.h"

namespace base {

namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;
constexpr int64_t kSecondsPerDay = 86'400;

// Rounds toward negative infinity where C++ division rounds toward zero. FloorDiv(-1, 86400) is
// -1, so one second before 1970 falls on day -1 and not on day 0. b must not be zero.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Returns days since 1970-01-01. Month 14 of 2023 gives m0 = 13, which becomes year 2024 and m0 =
// 1, February; month 0 gives m0 = -1, which becomes December of the year before.
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  // Carry months into years so any month value works (like Go's time.Date).
  int64_t m0 = m - 1;
  y += FloorDiv(m0, 12);
  m0 -= FloorDiv(m0, 12) * 12;
  using namespace std::chrono;
  // Only the first of the month goes through the calendar type. The day is added as a plain count
  // afterwards, so day 0 or day 32 runs into the neighbouring month instead of forming an invalid
  // date.
  sys_days first = year_month_day{year{static_cast<int>(y)}, month{static_cast<unsigned>(m0 + 1)}, day{1}};
  return first.time_since_epoch().count() + (d - 1);
}

// m must be 1..12; ParseDay checks the month before it calls this.
int DaysInMonth(int y, int m) {
  using namespace std::chrono;
  return static_cast<int>(static_cast<unsigned>(
      year_month_day_last{year{y}, month_day_last{month{static_cast<unsigned>(m)}}}.day()));
}

// The sign does not count toward width, so -5 with width 4 gives "-0005". A number with more
// digits than width is written in full.
void AppendPadded(std::string& out, int64_t v, int width) {
  if (v < 0) {
    out.push_back('-');
    v = -v;
  }
  std::string digits = StrCat(v);
  for (int i = static_cast<int>(digits.size()); i < width; ++i) out.push_back('0');
  out.append(digits);
}

void AppendOffset(std::string& out, int offset_seconds) {
  if (offset_seconds == 0) {
    out.push_back('Z');
    return;
  }
  // -27000 seconds gives -450 minutes. The sign is written first and dropped from the number, so
  // the division and remainder below yield 07 and 30 for "-07:30".
  int zone = offset_seconds / 60;  // whole minutes, like Go
  if (zone < 0) {
    out.push_back('-');
    zone = -zone;
  } else {
    out.push_back('+');
  }
  AppendPadded(out, zone / 60, 2);
  out.push_back(':');
  AppendPadded(out, zone % 60, 2);
}

std::string FormatWith(const Time& t, bool nanos) {
  CivilTime c = t.Civil();
  std::string out;
  // Room for the longest form with a four-digit year: 19 characters of date and time, 10 of
  // fraction and 6 of offset.
  out.reserve(35);
  AppendPadded(out, c.year, 4);
  out.push_back('-');
  AppendPadded(out, c.month, 2);
  out.push_back('-');
  AppendPadded(out, c.day, 2);
  out.push_back('T');
  AppendPadded(out, c.hour, 2);
  out.push_back(':');
  AppendPadded(out, c.minute, 2);
  out.push_back(':');
  AppendPadded(out, c.second, 2);
  // Zero nanoseconds skip the whole block; otherwise the trimming would leave a bare dot.
  if (nanos && c.nanosecond != 0) {
    std::string frac;
    // The leading zeros carry the value: 1000 ns becomes "000001000" and is trimmed to "000001".
    AppendPadded(frac, c.nanosecond, 9);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out.push_back('.');
    out.append(frac);
  }
  AppendOffset(out, t.OffsetSeconds());
  return out;
}

// Reads exactly n digits at pos.
bool Digits(std::string_view s, size_t pos, size_t n, int* out) {
  // Checks its own bounds, so callers may pass a pos near or past the end. *out is written only on
  // success, and a sign or space counts as a bad digit.
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *out = v;
  return true;
}

// Checks the first ten characters only and ignores what follows, so ParseDate tests the length
// itself and ParseRFC3339 goes on reading at index 10.
bool ParseDay(std::string_view s, int* y, int* m, int* d) {
  if (s.size() < 10 || !Digits(s, 0, 4, y) || s[4] != '-' || !Digits(s, 5, 2, m) || s[7] != '-' ||
      !Digits(s, 8, 2, d))
    return false;
  return *m >= 1 && *m <= 12 && *d >= 1 && *d <= DaysInMonth(*y, *m);
}

}  // namespace

// ---- Time ----

Time Time::Now() {
  struct timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return FromUnix(ts.tv_sec, ts.tv_nsec);
}

// Accepts any nsec and carries it into sec. FromUnix(5, -1) has a carry of -1, which gives 4 s and
// 999999999 ns. The result has offset 0, so callers that need another offset set it afterwards.
Time Time::FromUnix(int64_t sec, int64_t nsec) {
  if (nsec < 0 || nsec >= kNanosPerSecond) {
    int64_t carry = FloorDiv(nsec, kNanosPerSecond);
    sec += carry;
    nsec -= carry * kNanosPerSecond;
  }
  Time t;
  t.sec_ = sec;
  t.nsec_ = static_cast<int32_t>(nsec);
  t.offset_ = 0;
  return t;
}

Time Time::FromUnixNano(int64_t nsec) { return FromUnix(0, nsec); }

Time Time::FromSystem(std::chrono::system_clock::time_point tp) {
  return FromUnixNano(std::chrono::duration_cast<Duration>(tp.time_since_epoch()).count());
}

Time Time::FromCivil(const CivilTime& c, int offset_seconds) {
  int64_t days = DaysFromCivil(c.year, c.month, c.day);
  // These are seconds on the local clock, with the hour, minute and second free to exceed their
  // usual ranges. Subtracting the offset gives UTC: 15:04:05 at +02:00 is stored as 13:04:05.
  int64_t local = days * kSecondsPerDay + int64_t{c.hour} * 3600 + int64_t{c.minute} * 60 + c.second;
  Time t = FromUnix(local - offset_seconds, c.nanosecond);
  t.offset_ = offset_seconds;
  return t;
}

int64_t Time::UnixNano() const {
  // Wraps outside the representable range instead of overflowing.
  return static_cast<int64_t>(static_cast<uint64_t>(sec_) * static_cast<uint64_t>(kNanosPerSecond) +
                              static_cast<uint64_t>(nsec_));
}

// nsec_ is never negative, so this rounds down before 1970 as well: -1 s plus 500000000 ns gives
// -1000 + 500 = -500.
int64_t Time::UnixMilli() const { return sec_ * 1000 + nsec_ / 1'000'000; }

std::chrono::system_clock::time_point Time::ToSystem() const {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(Duration(UnixNano())));
}

Time Time::In(int offset_seconds) const {
  Time t = *this;
  t.offset_ = offset_seconds;
  return t;
}

Time Time::Local() const {
  time_t s = static_cast<time_t>(sec_);
  struct tm tm;
  // The offset comes from the local zone's rules for this very instant, so it can differ between
  // two times in the same zone. If the conversion fails, the time keeps the offset it had.
  if (::localtime_r(&s, &tm) == nullptr) return *this;
  return In(static_cast<int>(tm.tm_gmtoff));
}

CivilTime Time::Civil() const {
  int64_t local = sec_ + offset_;
  // Floor division keeps rem in 0..86399 before 1970 too. A local value of -1 gives day -1 and rem
  // 86399, which reads as 1969-12-31 23:59:59.
  int64_t days = FloorDiv(local, kSecondsPerDay);
  int64_t rem = local - days * kSecondsPerDay;
  using namespace std::chrono;
  year_month_day ymd{sys_days{std::chrono::days{days}}};
  CivilTime c;
  c.year = static_cast<int>(ymd.year());
  c.month = static_cast<int>(static_cast<unsigned>(ymd.month()));
  c.day = static_cast<int>(static_cast<unsigned>(ymd.day()));
  c.hour = static_cast<int>(rem / 3600);
  c.minute = static_cast<int>(rem / 60 % 60);
  c.second = static_cast<int>(rem % 60);
  c.nanosecond = nsec_;
  return c;
}

// Steps back to the latest multiple of d at or before this instant. A zero or negative d returns
// the time unchanged, which also keeps zero out of the remainder below.
Time Time::Truncate(Duration d) const {
  if (d.count() <= 0) return *this;
  // Nanoseconds counted from year 1 are about 6.2e19 by 1970, beyond 64 bits, hence the 128-bit
  // product.
  __int128 since_zero = static_cast<__int128>(sec_ - kZeroUnix) * kNanosPerSecond + nsec_;
  __int128 r = since_zero % d.count();
  // For instants before the zero time the remainder is negative; adding d brings it into 0..d-1,
  // so the subtraction still moves backward.
  if (r < 0) r += d.count();
  return *this - Duration(static_cast<int64_t>(r));
}

// Splitting d first avoids turning sec_ into nanoseconds. For 101.1 s minus 1500 ms the parts are
// -1 s and -500000000 ns; the nanosecond sum is -400000000, and FromUnix carries it to 99 s and
// 600000000 ns.
Time Time::operator+(Duration d) const {
  int64_t ns = d.count();
  int64_t add_sec = ns / kNanosPerSecond;
  int64_t add_nsec = ns % kNanosPerSecond;
  Time t = FromUnix(sec_ + add_sec, int64_t{nsec_} + add_nsec);
  t.offset_ = offset_;
  return t;
}

Duration Time::operator-(const Time& other) const {
  // Two instants can lie further apart than the roughly 292 years a Duration holds, so the
  // difference is taken in 128 bits and clamped before narrowing.
  __int128 diff = static_cast<__int128>(sec_ - other.sec_) * kNanosPerSecond + (nsec_ - other.nsec_);
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  if (diff > kMax) return Duration(kMax);
  if (diff < kMin) return Duration(kMin);
  return Duration(static_cast<int64_t>(diff));
}

// ---- RFC 3339 and days ----

std::string FormatRFC3339(const Time& t) { return FormatWith(t, false); }
std::string FormatRFC3339Nano(const Time& t) { return FormatWith(t, true); }

// Reads left to right at fixed positions up to index 19, then moves pos over the optional fraction
// and the zone. Each failure returns an error that quotes the whole input and gives a reason.
Result<Time> ParseRFC3339(std::string_view s) {
  auto bad = [&](std::string_view why) {
    return Err(StrCat("parsing time \"", s, "\": ", why));
  };
  CivilTime c;
  if (!ParseDay(s, &c.year, &c.month, &c.day)) return bad("bad date");
  if (s.size() < 19 || s[10] != 'T' || !Digits(s, 11, 2, &c.hour) || s[13] != ':' ||
      !Digits(s, 14, 2, &c.minute) || s[16] != ':' || !Digits(s, 17, 2, &c.second))
    return bad("bad time of day");
  // ParseDay has already checked the date, but Digits accepts any two digits, so 24:00 and second
  // 60 must be refused here; FromCivil would silently carry them over.
  if (c.hour > 23 || c.minute > 59 || c.second > 59) return bad("time of day out of range");
  size_t pos = 19;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    int64_t frac = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Tested before the tenth digit is added, so frac stays below one billion and fits the int
      // field.
      if (pos - start == 9) return bad("fraction of a second longer than 9 digits");
      frac = frac * 10 + (s[pos] - '0');
      ++pos;
    }
    size_t n = pos - start;
    if (n == 0) return bad("empty fraction of a second");
    // Scales to nanoseconds: ".25" gives frac 25 and n 2, and seven multiplications by ten make
    // 250000000.
    for (size_t i = n; i < 9; ++i) frac *= 10;
    c.nanosecond = static_cast<int>(frac);
  }
  if (pos >= s.size()) return bad("missing time zone");
  int offset = 0;
  if (s[pos] == 'Z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int hh, mm;
    // Digits guards its own reads, but the colon is read directly and needs the explicit bound.
    if (!Digits(s, pos + 1, 2, &hh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !Digits(s, pos + 4, 2, &mm))
      return bad("bad time zone offset");
    if (hh > 23 || mm > 59) return bad("time zone offset out of range");
    offset = (hh * 60 + mm) * 60;
    // "-00:00" negates zero, so it is kept as offset 0 and prints back as "Z".
    if (s[pos] == '-') offset = -offset;
    pos += 6;
  } else {
    return bad("bad time zone");
  }
  if (pos != s.size()) return bad("extra text after time");
  return Time::FromCivil(c, offset);
}

std::string FormatDate(const Time& t) {
  CivilTime c = t.UTC().Civil();
  std::string out;
  AppendPadded(out, c.year, 4);
  out.push_back('-');
  AppendPadded(out, c.month, 2);
  out.push_back('-');
  AppendPadded(out, c.day, 2);
  return out;
}

Result<Time> ParseDate(std::string_view s) {
  CivilTime c;
  // The exact length test is needed because ParseDay would accept text after the tenth character.
  if (s.size() != 10 || !ParseDay(s, &c.year, &c.month, &c.day))
    return Err(StrCat("parsing day \"", s, "\": want YYYY-MM-DD"));
  return Time::FromCivil(c, 0);
}

// ---- Durations (Go's algorithm) ----

namespace {

// Writes the fraction of v with prec digits into the end of buf, dropping trailing
// zeros (and the dot when nothing is left); returns the new start and v / 10^prec.
size_t FmtFrac(char* buf, size_t w, uint64_t* v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    uint64_t digit = *v % 10;
    // Digits come out last first, so zeros are skipped until the first nonzero one. For 1100 with
    // prec 3 the digits are 0, 0, 1: the buffer gets ".1" and *v is left as 1.
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    *v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

// Writes backward from w and returns the new start. Zero needs its own branch because the loop
// would write nothing.
size_t FmtInt(char* buf, size_t w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

}  // namespace

// Fills the buffer from its end toward its start, so the unit is written before its number and the
// sign last. The longest result, that of the minimum value, takes 25 characters and fits.
std::string FormatDuration(Duration d) {
  char buf[32];
  size_t w = sizeof buf;
  int64_t n = d.count();
  bool neg = n < 0;
  uint64_t u = static_cast<uint64_t>(n);
  // Negates in unsigned arithmetic, because the minimum int64_t has no positive counterpart; it
  // becomes 2^63 here.
  if (neg) u = ~u + 1;
  constexpr uint64_t kUs = 1000, kMs = 1'000'000, kS = 1'000'000'000;
  // Below one second a single unit is chosen so that the integer part is not zero: 2200000 ns
  // prints as "2.2ms". From one second up, the value splits into hours, minutes and seconds.
  if (u < kS) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) return "0s";
    if (u < kUs) {
      buf[--w] = 'n';
    } else if (u < kMs) {
      prec = 3;
      // The two bytes of the UTF-8 character go in reverse order because the buffer is filled
      // backward.
      buf[--w] = '\xb5';  // U+00B5 MICRO SIGN, as Go prints it
      buf[--w] = '\xc2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    w = FmtFrac(buf, w, &u, prec);
    w = FmtInt(buf, w, u);
  } else {
    buf[--w] = 's';
    w = FmtFrac(buf, w, &u, 9);
    w = FmtInt(buf, w, u % 60);
    u /= 60;
    // Larger units appear only when needed, but once hours appear the minutes and seconds stay, as
    // in "1h0m0s".
    if (u > 0) {
      buf[--w] = 'm';
      w = FmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = FmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

// Reads number and unit pairs and adds them up as an unsigned magnitude, applying the sign at the
// end. text stays whole for the error messages while s shrinks.
Result<Duration> ParseDuration(std::string_view text) {
  std::string_view s = text;
  auto invalid = [&] { return Err(StrCat("time: invalid duration \"", text, "\"")); };
  // 2^63 is one more than the largest positive Duration, but it is the magnitude of the smallest
  // negative one, so it must pass until the sign is applied.
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid();
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    // Integer part.
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      // Checked before multiplying, so v * 10 plus a digit cannot wrap in 64 unsigned bits; the
      // second check then catches values just above the limit.
      if (v > kLimit / 10) return invalid();
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kLimit) return invalid();
    }
    bool pre = i > 0;
    s.remove_prefix(i);
    // Fraction part: extra digits past what fits are ignored.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      size_t j = 0;
      for (; j < s.size() && s[j] >= '0' && s[j] <= '9'; ++j) {
        // Digits that no longer fit are still consumed, so that the unit is found after them, but
        // they change neither f nor scale.
        if (overflow) continue;
        if (f > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        uint64_t y = f * 10 + static_cast<uint64_t>(s[j] - '0');
        if (y > kLimit) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    // "5.s" and ".5s" pass because one side has digits; ".s" has none on either side.
    if (!pre && !post) return invalid();
    // Unit: everything up to the next digit or dot.
    size_t k = 0;
    while (k < s.size() && !(s[k] == '.' || (s[k] >= '0' && s[k] <= '9'))) ++k;
    if (k == 0) return Err(StrCat("time: missing unit in duration \"", text, "\""));
    std::string_view u = s.substr(0, k);
    s.remove_prefix(k);
    uint64_t unit;
    if (u == "ns") unit = 1;
    else if (u == "us" || u == "\xc2\xb5s" || u == "\xce\xbcs") unit = 1000;
    else if (u == "ms") unit = 1'000'000;
    else if (u == "s") unit = 1'000'000'000;
    else if (u == "m") unit = 60'000'000'000;
    else if (u == "h") unit = 3'600'000'000'000;
    else return Err(StrCat("time: unknown unit \"", u, "\" in duration \"", text, "\""));
    // Dividing the limit tests the product without computing it: for hours the largest v is
    // 2562047.
    if (v > kLimit / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // The fraction is f / scale of a unit, rounded down to whole nanoseconds. For "1.5s", f is 5
      // and scale 10, which adds 500000000. Only this part uses floating point, so integer parts
      // stay exact.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return invalid();
    }
    total += v;
    if (total > kLimit) return invalid();
  }
  if (neg) return Duration(static_cast<int64_t>(~total + 1));
  // A magnitude of exactly 2^63 is valid only with a minus sign, which the line above has already
  // handled.
  if (total > kLimit - 1) return invalid();
  return Duration(static_cast<int64_t>(total));
}

// ---- Timers ----

namespace time_detail {

// Shared by the Timer handle and the clock that will run it. mu guards state and fn. The state
// leaves kPending once and never returns, so of Take and Stop just one gets the function. seq
// orders fake-clock timers with equal deadlines.
struct TimerState {
  enum class State { kPending, kFired, kStopped };
  std::mutex mu;
  State state = State::kPending;
  std::function<void()> fn;
  uint64_t seq = 0;

  // Moves a pending timer to fired and hands out its function.
  std::function<void()> Take() {
    std::lock_guard<std::mutex> l(mu);
    if (state != State::kPending) return nullptr;
    state = State::kFired;
    return std::move(fn);
  }
  bool Pending() {
    std::lock_guard<std::mutex> l(mu);
    return state == State::kPending;
  }
};

}  // namespace time_detail

using time_detail::TimerState;

bool Timer::Stop() {
  if (!state_) return false;
  // Declared before the inner block so that it is destroyed after the mutex is released. A
  // captured object's destructor may use this same timer, and would deadlock if mu were still
  // held.
  std::function<void()> drop;
  {
    std::lock_guard<std::mutex> l(state_->mu);
    if (state_->state != TimerState::State::kPending) return false;
    state_->state = TimerState::State::kStopped;
    drop = std::move(state_->fn);  // release captures outside the lock
  }
  return true;
}

// Take sets this state before the function runs, so true does not mean that the function has
// returned.
bool Timer::Fired() const {
  if (!state_) return false;
  std::lock_guard<std::mutex> l(state_->mu);
  return state_->state == TimerState::State::kFired;
}

// ---- System clock ----

namespace {

// Caps waits so steady_clock arithmetic cannot overflow.
constexpr Duration kMaxWait = std::chrono::hours(24 * 365 * 100);

// Waits use steady_clock, so changing the wall clock does not shift them. mu_ guards the queue,
// the sequence counter and the thread flag.
class RealClock final : public Clock {
 public:
  Time Now() override { return Time::Now(); }

  bool SleepFor(Duration d, std::stop_token stop) override {
    if (stop.stop_requested()) return false;
    if (d.count() <= 0) return true;
    // The predicate given to the wait is constantly false, so a spurious wakeup keeps waiting;
    // just the deadline or a stop ends it.
    auto deadline = std::chrono::steady_clock::now() + std::min(d, kMaxWait);
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock<std::mutex> l(m);
    // The stop token's callback notifies cv, so a stop wakes the sleeper at once.
    cv.wait_until(l, stop, deadline, [] { return false; });
    return !stop.stop_requested();
  }

  Timer AfterFunc(Duration d, std::function<void()> fn) override {
    auto state = std::make_shared<TimerState>();
    state->fn = std::move(fn);
    auto deadline = std::chrono::steady_clock::now() + std::clamp(d, Duration(0), kMaxWait);
    {
      std::lock_guard<std::mutex> l(mu_);
      if (!thread_started_) {
        // The thread starts with the first timer, and the flag under mu_ keeps it to one. Run
        // blocks on mu_ until the entry below is queued. The detached thread uses this object for
        // good, so the clock must not be destroyed.
        std::thread([this] { Run(); }).detach();
        thread_started_ = true;
      }
      // A stopped timer keeps its entry until the deadline, when Take returns an empty function
      // and nothing runs.
      queue_.push(Entry{deadline, seq_++, state});
    }
    cv_.notify_one();
    return Timer(state);
  }

 private:
  struct Entry {
    std::chrono::steady_clock::time_point deadline;
    uint64_t seq;
    std::shared_ptr<TimerState> state;
    // With std::greater the priority queue puts the earliest deadline on top; equal deadlines keep
    // the order in which they were added.
    bool operator>(const Entry& o) const {
      return deadline != o.deadline ? deadline > o.deadline : seq > o.seq;
    }
  };

  // One thread waits for the earliest deadline; each call runs on a thread of its
  // own so a slow callback does not hold up other timers.
  void Run() {
    std::unique_lock<std::mutex> l(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(l);
        continue;
      }
      // Copied, not referenced: the wait releases mu_, and a push meanwhile may rearrange the
      // heap. After a wait the loop starts over, so a newly added earlier timer is seen.
      auto deadline = queue_.top().deadline;
      if (std::chrono::steady_clock::now() < deadline) {
        cv_.wait_until(l, deadline);
        continue;
      }
      auto state = queue_.top().state;
      queue_.pop();
      // Released before the function can run, because it may call AfterFunc, which locks mu_.
      l.unlock();
      if (auto fn = state->Take()) {
        try {
          // The thread gets a copy of fn, so fn is still intact for the handler if the thread
          // cannot be created.
          std::thread(fn).detach();
        } catch (const std::system_error&) {
          fn();  // no thread to be had: run it here rather than lose it
        }
      }
      l.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool thread_started_ = false;
  uint64_t seq_ = 0;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> queue_;
};

}  // namespace

Clock& SystemClock() {
  // Never destroyed: its timer thread may outlive static destruction.
  static RealClock* clock = new RealClock();
  return *clock;
}

// ---- Fake clock ----

struct FakeClock::Sleeper {
  // Lives on the stack of the sleeping thread, and sleepers_ holds a plain pointer to it. It must
  // leave that list before SleepFor returns; FireDue removes it on a wake and SleepFor does so on
  // a stop.
  Time deadline;
  bool woken = false;
  std::condition_variable_any cv;
};

FakeClock::FakeClock() : FakeClock(Time::FromUnix(1704067200)) {}
FakeClock::FakeClock(Time start) : now_(start) {}
FakeClock::~FakeClock() = default;

Time FakeClock::Now() {
  std::lock_guard<std::mutex> l(mu_);
  return now_;
}

bool FakeClock::SleepFor(Duration d, std::stop_token stop) {
  std::unique_lock<std::mutex> l(mu_);
  if (stop.stop_requested()) return false;
  if (d.count() <= 0) return true;
  Sleeper s;
  s.deadline = now_ + d;
  sleepers_.push_back(&s);
  changed_.notify_all();
  // Returns the value of woken, so a sleeper whose time has come reports true even if a stop
  // arrives together with the wake.
  bool woken = s.cv.wait(l, stop, [&] { return s.woken; });
  if (!woken) {
    sleepers_.erase(std::remove(sleepers_.begin(), sleepers_.end(), &s), sleepers_.end());
    changed_.notify_all();
  }
  return woken;
}

// Never calls fn itself. A zero or negative delay makes the timer due at once, but it runs at the
// next Advance or Set.
Timer FakeClock::AfterFunc(Duration d, std::function<void()> fn) {
  auto state = std::make_shared<TimerState>();
  state->fn = std::move(fn);
  std::unique_lock<std::mutex> l(mu_);
  state->seq = timer_seq_++;
  timers_.emplace_back(now_ + std::max(d, Duration(0)), state);
  changed_.notify_all();
  return Timer(state);
}

// A zero or negative d leaves the time alone but still fires what is already due, such as a timer
// set with no delay.
void FakeClock::Advance(Duration d) {
  std::unique_lock<std::mutex> l(mu_);
  if (d.count() > 0) now_ += d;
  FireDue(l);
}

void FakeClock::Set(Time t) {
  std::unique_lock<std::mutex> l(mu_);
  if (t > now_) now_ = t;
  FireDue(l);
}

// Called with mu_ held and returns with it held, but releases it around each timer function. now_
// already has its final value, so such a function sees the end of the step and not its own
// deadline.
void FakeClock::FireDue(std::unique_lock<std::mutex>& l) {
  size_t before = sleepers_.size();
  std::erase_if(sleepers_, [&](Sleeper* s) {
    if (s->deadline > now_) return false;
    // Notifying under mu_ keeps s valid: the sleeper needs mu_ to return from its wait, so its
    // stack frame cannot go away first.
    s->woken = true;
    s->cv.notify_all();
    return true;
  });
  if (sleepers_.size() != before) changed_.notify_all();
  for (;;) {
    // Drops timers stopped through their handles. Pending locks the timer's mutex while mu_ is
    // held, so mu_ must not be taken while holding a timer's mutex.
    std::erase_if(timers_, [](const auto& e) { return !e.second->Pending(); });
    auto due = timers_.end();
    for (auto it = timers_.begin(); it != timers_.end(); ++it) {
      if (it->first > now_) continue;
      // Picks the earliest deadline, and on a tie the timer that was set first.
      if (due == timers_.end() || it->first < due->first ||
          (it->first == due->first && it->second->seq < due->second->seq))
        due = it;
    }
    if (due == timers_.end()) return;
    auto state = due->second;
    // Removed before unlocking, so another thread in FireDue cannot pick it again. Iterators may
    // go stale once the lock is released, which is why the search restarts on each round.
    timers_.erase(due);
    changed_.notify_all();
    l.unlock();
    // Empty if Stop got in after the timer was picked.
    if (auto fn = state->Take()) fn();
    l.lock();
  }
}

void FakeClock::WaitForSleepers(size_t n) {
  std::unique_lock<std::mutex> l(mu_);
  changed_.wait(l, [&] { return sleepers_.size() >= n; });
}

void FakeClock::WaitForTimers(size_t n) {
  std::unique_lock<std::mutex> l(mu_);
  // Stop does not notify changed_, but it can only lower the count, so no wakeup that this wait
  // needs is missed.
  changed_.wait(l, [&] {
    return static_cast<size_t>(std::count_if(timers_.begin(), timers_.end(),
                                             [](const auto& e) { return e.second->Pending(); })) >= n;
  });
}

size_t FakeClock::Sleepers() {
  std::lock_guard<std::mutex> l(mu_);
  return sleepers_.size();
}

size_t FakeClock::PendingTimers() {
  std::lock_guard<std::mutex> l(mu_);
  return static_cast<size_t>(
      std::count_if(timers_.begin(), timers_.end(), [](const auto& e) { return e.second->Pending(); }));
}

}  // namespace base
