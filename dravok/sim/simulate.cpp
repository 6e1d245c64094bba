/*
 * Replays one model's requests in steps of simulated time and works out what a scaling policy
 * costs and how long requests wait. Each step of Simulate books the arrivals that are due, drops
 * finished work, lets drained replicas go and, at report points, settles the pool size through the
 * floor or scaling::decideScale. No queue is kept: a request's start and end are fixed on arrival
 * by moving a slot's free time forward. At the end the paid time, floor time and waits become
 * hours, utilization and percentiles, which WriteJSON and WriteTable print.
 */
#include "dravok/sim/simulate.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <ostream>

#include "base/strings.h"

namespace sim {
namespace {

// Times inside a run are nanoseconds after the run's start; a slot that was never
// used is free since the beginning of time.
constexpr int64_t kFree = std::numeric_limits<int64_t>::min();
constexpr double kNanosPerSecond = 1e9;
constexpr double kNanosPerHour = 3600e9;

struct simReplica {
  int64_t readyAt = 0;
  std::vector<int64_t> slots;
  bool draining = false;
  int64_t boughtAt = 0;

  // When the last slot becomes free. A replica that never took a request gives kFree, which lies
  // before any time in the run, so it counts as idle.
  int64_t busyUntil() const {
    int64_t b = kFree;
    for (int64_t s : slots) b = std::max(b, s);
    return b;
  }
};

// An accepted request, its times fixed on arrival. It counts as queued while start is after now
// and as running from then until end.
struct pending {
  int64_t at = 0;
  int64_t start = 0;
  int64_t end = 0;
};

// The arguments go through C varargs, so callers must cast to the exact type of the format, such
// as long long for %lld, and pass c_str() for strings.
std::string Printf(const char* format, auto... args) {
  char buf[256];
  int n = std::snprintf(buf, sizeof buf, format, args...);
  if (n < 0) return {};
  if (static_cast<size_t>(n) < sizeof buf) return std::string(buf, static_cast<size_t>(n));
  // The first call returned the full length, so a second one fits. The extra byte holds the
  // terminating zero, which the resize removes again.
  std::string out(static_cast<size_t>(n) + 1, '\0');
  std::snprintf(out.data(), out.size(), format, args...);
  out.resize(static_cast<size_t>(n));
  return out;
}

// Pads text to width characters (UTF-8 code points, as a Go format width counts),
// on the right or, when left is false, on the left.
std::string Pad(std::string_view text, size_t width, bool left) {
  size_t runes = 0;
  // Bytes of the form 10xxxxxx continue a code point and are not counted, so a two-byte letter has
  // width 1.
  for (unsigned char c : text) runes += (c & 0xC0) != 0x80;
  std::string out;
  if (!left && runes < width) out.append(width - runes, ' ');
  out.append(text);
  if (left && runes < width) out.append(width - runes, ' ');
  return out;
}

std::string ClockText(base::Time t) {
  base::CivilTime c = t.Civil();
  return Printf("%02d:%02d:%02d", c.hour, c.minute, c.second);
}

}  // namespace

SimResult Simulate(std::span<const SimRequest> requests, const SimPolicy& policy, const SimConfig& cfg) {
  SimResult res;
  res.Name = policy.Name;
  res.Requests = static_cast<int64_t>(requests.size());
  if (requests.empty()) return res;

  // Both steps must be above zero: the main loop advances by tick and floorSum by report, and
  // neither would end otherwise.
  const int64_t tick = cfg.Tick.count() > 0 ? cfg.Tick.count() : int64_t{1'000'000'000};
  const int64_t report = cfg.Report.count() > 0 ? cfg.Report.count() : int64_t{3'000'000'000};
  const int slots = std::max(cfg.Slots, 1);
  const int nodes = std::max(cfg.Nodes, 1);
  const int ceiling = std::min(nodes, std::max(policy.Max, policy.Floor));

  // The warm schedule is read as the schedule of a catalog model, as the controller does.
  wire::CatalogModel model;
  model.Name = "sim";
  model.WarmSchedule = policy.Warm;

  // Rounding down to a report boundary keeps every arrival at or after 0. With a report of 3 s, a
  // first request at 12:00:07.5 gives a start of 12:00:06 and an arrival at 1.5 s.
  const base::Time t0 = requests.front().At.Truncate(base::Duration(report));
  // Event lines show clock times in the offset of the first request, for the whole run.
  const int zone = requests.front().At.OffsetSeconds();
  auto at = [&](int64_t rel) { return t0 + base::Duration(rel); };
  auto floorAt = [&](int64_t rel) {
    // A warm window is capped by the nodes and not by policy.Max, so it can raise the floor above
    // Max.
    return std::min(nodes, std::max(policy.Floor, scaling::warmFloor(at(rel), model)));
  };

  std::vector<simReplica> pool;
  auto addReplica = [&](int64_t now, int64_t ready) {
    pool.push_back({ready, std::vector<int64_t>(static_cast<size_t>(slots), kFree), false, now});
  };
  auto nonDraining = [&] {
    int64_t k = 0;
    for (const auto& r : pool) k += !r.draining;
    return k;
  };
  // Paid and floor time are summed in whole nanoseconds, so that a pool that only
  // ever held its floor comes out with exactly 0 extra hours.
  __int128 paid_ns = 0, floor_ns = 0;
  // Paid time runs from the purchase, not from readyAt, so the start-up delay is paid too.
  auto pay = [&](const simReplica& r, int64_t until) { paid_ns += std::max(until, r.busyUntil()) - r.boughtAt; };

  const int initial = floorAt(0);
  // The first replicas are ready at once and are not counted as a change.
  for (int i = 0; i < initial; ++i) addReplica(0, 0);
  res.PeakReplicas = initial;
  int64_t last_count = initial;
  int64_t end = (requests.back().At - t0).count();
  int64_t due = report;
  scaling::scaleState state;

  std::vector<double> waits;
  waits.reserve(requests.size());
  std::vector<pending> inflight;
  // A separate flag is needed because 0 is also a valid time for a rejection.
  bool any_reject = false;
  int64_t last_reject = 0;
  int64_t queued_peak = 0, running_peak = 0;
  const int64_t patience = cfg.Patience.count(), slow = cfg.Slow.count();
  const int64_t reject_window = policy.P.RejectWindow.count();

  // The first minute boundary after `from` and before `limit` at which the floor differs
  // from the floor at `from`; `limit` when there is none. Warm windows are minutes of the
  // UTC day, so a floor that holds for a whole day holds for ever.
  constexpr int64_t kMinute = 60'000'000'000;
  auto floorChange = [&](int64_t from, int64_t limit) {
    if (policy.Warm.empty()) return limit;
    const int f = floorAt(from);
    const int64_t abs = (at(from) - base::Time::FromUnix(0)).count();
    // Steps to the next full minute: 20 s past a minute adds 40 s, and an exact minute adds 60 s.
    // The second modulo keeps the remainder positive for times before 1970.
    int64_t m = from + (kMinute - ((abs % kMinute) + kMinute) % kMinute);
    for (int i = 0; i < 24 * 60 && m < limit; ++i, m += kMinute) {
      if (floorAt(m) != f) return m;
    }
    return limit;
  };

  size_t next = 0;
  int64_t now = 0;
  while (next < requests.size() || !inflight.empty() || now < end) {
    // A settled, idle pool (nothing in flight, every replica up and none draining, the
    // floor held, no rejection or scaling timer pending) takes no decision until the
    // next arrival or floor change: time jumps there, so a run costs what its events do,
    // not what its span does.
    if (inflight.empty() && now > 0 && queued_peak == 0 && running_peak == 0 && state.HotSince.IsZero() &&
        state.ColdSince.IsZero() &&
        !(any_reject && now - last_reject <= reject_window)) {
      bool settled = true;
      for (const auto& r : pool) settled = settled && !r.draining && r.readyAt <= now;
      if (settled && nonDraining() == floorAt(now)) {
        int64_t target = end;
        if (next < requests.size()) target = std::min(target, (requests[next].At - t0).count());
        target = floorChange(now, target);
        // Rounds down to the tick grid, so the steps after a jump fall on the same times as
        // without it. With a 1 s tick, an arrival at 10.4 s gives a jump to 10 s and is booked at
        // 11 s.
        const int64_t jump = target / tick * tick;
        if (jump > now) {
          now = jump;
          // Moves due to the first report point at or after now. With a report of 3 s, due 6 s and
          // now 10 s, two reports are added and due becomes 12 s.
          if (due < now) due += (now - due + report - 1) / report * report;
        }
      }
    }
    // Arrivals up to now, in trace order.
    for (; next < requests.size(); ++next) {
      const SimRequest& req = requests[next];
      const int64_t arrival = (req.At - t0).count();
      if (arrival > now) break;
      int64_t* best = nullptr;
      for (auto& r : pool) {
        // Readiness is tested against the arrival and not against now, so a replica that came up
        // later within the same tick cannot serve it.
        if (r.draining || r.readyAt > arrival) continue;
        for (auto& s : r.slots) {
          if (best == nullptr || s < *best) best = &s;
        }
      }
      int64_t start = 0;
      bool accepted = false;
      if (best != nullptr) {
        // A slot holds the time it becomes free. With a patience of 30 s, an arrival at 12 s takes
        // a slot that frees at 40 s after a 28 s wait; one that frees at 43 s means 31 s and a
        // rejection.
        start = std::max(*best, arrival);
        accepted = start - arrival <= patience;
      }
      // A rejected request takes no slot and adds no wait, so the percentiles cover accepted
      // requests only. An empty pool rejects every arrival.
      if (!accepted) {
        ++res.Rejected;
        any_reject = true;
        last_reject = arrival;
        continue;
      }
      const int64_t wait = start - arrival;
      const int64_t finish = start + static_cast<int64_t>(req.Secs * kNanosPerSecond);
      *best = finish;
      res.SecondsServed += req.Secs;
      waits.push_back(static_cast<double>(wait) / kNanosPerSecond);
      if (wait > slow) ++res.Slow;
      inflight.push_back({arrival, start, finish});
      // Keeps the run going until the last accepted request has finished, even long after the last
      // arrival.
      end = std::max(end, finish);
    }

    // Requests in flight: queued for a slot or running.
    std::erase_if(inflight, [&](const pending& p) { return p.end <= now; });
    int64_t queued = 0;
    for (const auto& p : inflight) queued += p.start > now;
    const int64_t running = static_cast<int64_t>(inflight.size()) - queued;

    // Draining replicas that have finished their work leave.
    std::erase_if(pool, [&](const simReplica& r) {
      if (!r.draining || r.busyUntil() > now) return false;
      // A replica must be paid for as it leaves, because the sum after the loop sees only those
      // still in the pool. The predicate is called once per element, so none is paid twice.
      pay(r, now);
      return true;
    });

    // The peaks collect the highest values of each tick since the last decision, so a short burst
    // between two reports still counts.
    queued_peak = std::max(queued_peak, queued);
    running_peak = std::max(running_peak, running);

    if (now >= due) {
      due += report;
      const int64_t n = nonDraining();
      int64_t starting = 0;
      for (const auto& r : pool) starting += !r.draining && r.readyAt > now;
      const int f = floorAt(now);
      const bool rejected = any_reject && now - last_reject <= reject_window;
      // A pool below its floor, for example when a warm window opens, is filled at once.
      // decideScale is not asked, so its timers in state stay as they are.
      if (n < f) {
        for (int64_t k = n; k < f; ++k) addReplica(now, now + cfg.Start.count());
        ++res.Changes;
        res.Events.push_back(Printf("%s %lld -> %d: below the floor", ClockText(at(now).In(zone)).c_str(),
                                    static_cast<long long>(last_count), f));
        res.PeakReplicas = std::max(res.PeakReplicas, nonDraining());
        last_count = f;
      } else {
        // The two peaks may come from different ticks: 2 queued in one and 8 running in another
        // give a load of 10.
        const double load = static_cast<double>(queued_peak + running_peak);
        auto d = scaling::decideScale(policy.P, state, static_cast<int>(n), f, ceiling, static_cast<int>(starting),
                                      slots, load, rejected, at(now));
        if (d.count != n) {
          ++res.Changes;
          res.Events.push_back(Printf("%s %lld -> %d: %.*s (load %.1f)", ClockText(at(now).In(zone)).c_str(),
                                      static_cast<long long>(n), d.count, static_cast<int>(d.reason.size()),
                                      d.reason.data(), load));
          if (d.count > n) {
            // Draining replicas are not counted and are not taken back, so growth always buys new
            // ones with the full start-up delay.
            for (int64_t k = nonDraining(); k < d.count && k < nodes; ++k) addReplica(now, now + cfg.Start.count());
          } else {
            simReplica* victim = nullptr;
            for (auto& r : pool) {
              // Picks the replica that is ready last, so one still starting goes before those that
              // serve. Having no requests, it leaves at the next tick.
              if (!r.draining && (victim == nullptr || r.readyAt > victim->readyAt)) victim = &r;
            }
            if (victim != nullptr) victim->draining = true;
          }
          res.PeakReplicas = std::max(res.PeakReplicas, nonDraining());
          last_count = d.count;
        }
      }
      // The next interval starts from the current values and not from 0, since those requests are
      // still in flight.
      queued_peak = queued;
      running_peak = running;
    }
    now += tick;
  }

  const int64_t final_time = std::max<int64_t>(end, 0);
  for (const auto& r : pool) pay(r, final_time);

  // The floor of every report, summed: report points repeat each day (a day is a whole
  // number of reports), and so does the floor, so whole days are counted once.
  constexpr int64_t kDay = 86'400'000'000'000;
  auto floorSum = [&](int64_t from, int64_t to) {
    __int128 sum = 0;
    // The last report counts in full even if the run ends inside it: with 3 s reports, 10 s are
    // summed as 12 s.
    for (int64_t t = from; t < to; t += report) sum += static_cast<__int128>(floorAt(t)) * report;
    return sum;
  };
  // Needs a report that divides the day evenly, as 3 s does, or the report points would shift from
  // one day to the next.
  if (kDay % report == 0 && final_time > kDay) {
    const int64_t days = final_time / kDay;
    floor_ns = floorSum(0, kDay) * days + floorSum(days * kDay, final_time);
  } else {
    floor_ns = floorSum(0, final_time);
  }
  res.ReplicaHours = static_cast<double>(paid_ns) / kNanosPerHour;
  res.SlotSecondsPaid = static_cast<double>(paid_ns) / kNanosPerSecond * slots;
  // The floor time can exceed the paid time because its last report is rounded up; the extra hours
  // then stay 0.
  if (paid_ns > floor_ns) res.ExtraHours = static_cast<double>(paid_ns - floor_ns) / kNanosPerHour;

  if (!waits.empty()) {
    std::sort(waits.begin(), waits.end());
    const double w = static_cast<double>(waits.size());
    auto pct = [&](double p) {
      // Nearest rank, without interpolation: of 10 sorted waits, p50 takes index 4, while p95 and
      // p99 both take index 9, the longest.
      double idx = std::ceil(w * p) - 1;
      idx = std::clamp(idx, 0.0, w - 1);
      return waits[static_cast<size_t>(idx)];
    };
    res.WaitP50 = pct(0.5);
    res.WaitP95 = pct(0.95);
    res.WaitP99 = pct(0.99);
    res.WaitMax = waits.back();
  }
  // Paid slots include start-up and idle time. One replica of 4 slots paid for 100 s gives 400
  // slot-seconds, so 100 s of requests come to 0.25.
  if (res.SlotSecondsPaid > 0) res.Utilization = res.SecondsServed / res.SlotSecondsPaid;
  return res;
}

// The choice is made before rounding, so 9.97 prints as 10.0s and 10 as 10s.
std::string fmtSecs(double secs) { return secs < 10 ? Printf("%.1fs", secs) : Printf("%.0fs", secs); }

base::Status WriteJSON(std::ostream& out, const SimResults& results) {
  std::string text = BASE_TRY(base::json::Encode(results));
  text.push_back('\n');
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.flush();
  // The stream is tested after the flush, so a failure that shows only when buffered data is
  // written out is reported too.
  if (!out) return base::Err("writing the results failed");
  return base::Ok();
}

base::Status WriteTable(std::ostream& out, const Trace& trace, const SimResults& results, const SimConfig& cfg,
                        bool events) {
  std::string text;
  for (const auto& [model, rows] : results) {
    auto it = trace.find(model);
    // Skips a model without requests, since front() and back() below need at least one.
    if (it == trace.end() || it->second.empty()) continue;
    const auto& reqs = it->second;
    const base::Duration span = reqs.back().At - reqs.front().At;
    // Rounds to the nearest minute by whole division: 89 s gives 1 minute and 90 s gives 2.
    const base::Duration rounded = (span + 30s) / 1min * 1min;
    base::CivilTime first = reqs.front().At.UTC().Civil();
    text += Printf("%s: %zu requests over %s from %04d-%02d-%02d %02d:%02d; %d slots per replica, up to %d replicas, "
                   "a new one takes %s\n",
                   model.c_str(), reqs.size(), base::FormatDuration(rounded).c_str(), first.year, first.month,
                   first.day, first.hour, first.minute, cfg.Slots, cfg.Nodes,
                   base::FormatDuration(cfg.Start).c_str());
    text += base::StrCat("  ", Pad("policy", 14, true), " ", Pad("rejected", 9, false), " ", Pad("wait p50", 8, false),
                         " ", Pad("wait p95", 8, false), " ", Pad("wait p99", 8, false), " ", Pad("slow", 6, false),
                         " ", Pad("replica-h", 9, false), " ", Pad("extra-h", 9, false), " ", Pad("util", 6, false),
                         " ", Pad("changes", 8, false), "\n");
    for (const auto& r : rows) {
      text += base::StrCat("  ", Pad(r.Name, 14, true));
      text += Printf(" %9lld %8s %8s %8s %6lld %9.1f %9.1f %5.0f%% %8lld\n", static_cast<long long>(r.Rejected),
                     fmtSecs(r.WaitP50).c_str(), fmtSecs(r.WaitP95).c_str(), fmtSecs(r.WaitP99).c_str(),
                     static_cast<long long>(r.Slow), r.ReplicaHours, r.ExtraHours, r.Utilization * 100,
                     static_cast<long long>(r.Changes));
    }
    if (events) {
      for (const auto& r : rows) {
        text += base::StrCat("  ", r.Name, ":\n");
        for (const auto& e : r.Events) text += base::StrCat("    ", e, "\n");
      }
    }
  }
  // The tables of all models are built in memory first and written in one go.
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.flush();
  if (!out) return base::Err("writing the results failed");
  return base::Ok();
}

}  // namespace sim
