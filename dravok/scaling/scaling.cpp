/*
 * Decides how many replicas a model should have and checks the settings those decisions rest on.
 * Warm windows are read as minutes of the UTC day and yield a floor, which a caller can hand to
 * decideScale together with the load. decideScale keeps its memory in the caller's scaleState, so
 * the same state must be passed on from one decision to the next for the waiting times to work.
 */
#include "dravok/scaling/scaling.h"

#include <algorithm>

#include "base/strings.h"

namespace scaling {

base::Status CheckMarks(const ScalePolicy& p) {
  // The negated form also refuses NaN, for which every comparison is false.
  if (!(p.Low > 0 && p.Low < p.High && p.High <= 4)) return base::Err("need 0 < -scale-low < -scale-high <= 4");
  return base::Ok();
}

std::optional<int> minutesOf(std::string_view text) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  size_t colon = text.find(':');
  // This also turns away a missing colon, since npos is neither 1 nor 2, and an empty hour.
  if (colon != 1 && colon != 2) return std::nullopt;
  std::string_view h = text.substr(0, colon), m = text.substr(colon + 1);
  if (m.size() != 2 || !std::all_of(h.begin(), h.end(), digit) || !std::all_of(m.begin(), m.end(), digit)) {
    return std::nullopt;
  }
  int hour = 0;
  for (char c : h) hour = hour * 10 + (c - '0');
  int minute = (m[0] - '0') * 10 + (m[1] - '0');
  if (hour > 23 || minute > 59) return std::nullopt;
  return hour * 60 + minute;
}

bool active(const WarmWindow& w, base::Time t) {
  auto a = minutesOf(w.From), b = minutesOf(w.To);
  if (!a || !b || *a == *b) return false;
  base::CivilTime c = t.UTC().Civil();
  int m = c.hour * 60 + c.minute;
  if (*a < *b) return *a <= m && m < *b;
  // 22:00 to 06:00 covers minutes from 1320 on and those before 360; the end minute is outside.
  return m >= *a || m < *b;
}

int warmFloor(base::Time t, std::span<const WarmWindow> windows) {
  int best = 0;
  for (const auto& w : windows) {
    if (w.Replicas > best && active(w, t)) best = w.Replicas;
  }
  return best;
}

int warmFloor(base::Time t, const wire::CatalogModel& m) { return warmFloor(t, m.WarmSchedule); }

ScaleDecision decideScale(const ScalePolicy& p, scaleState& st, int n, int floor, int max, int starting, int slots,
                          double load, bool rejected, base::Time now) {
  const int top = std::max(max, floor);
  // Both early returns leave st untouched and ignore the cooldown. A shortfall is made up in one
  // step, say from 1 to 3.
  if (n < floor) return {floor, kBelowFloor};
  if (n > top) return {n - 1, kAboveMax};

  const double s = slots > 0 ? slots : 1;
  double u = 0;
  if (n > 0) {
    u = load / (s * n);
  } else if (load > 0) {
    // Stands for an unbounded load and avoids a division by zero; CheckMarks keeps High at 4 or
    // less.
    u = 1e9;
  }
  const bool hot = rejected || u > p.High;
  const int f = floor > 0 ? floor : 1;
  // With n > f >= 1 the remaining n - 1 replicas are at least one.
  const bool cold = n > f && u < p.Low && load / (s * (n - 1)) <= p.High;

  // The marks are updated before the cooldown and starting checks, so time spent waiting there
  // counts towards UpAfter and DownAfter.
  if (hot) {
    if (st.HotSince.IsZero()) st.HotSince = now;
  } else {
    st.HotSince = base::Time();
  }
  if (cold) {
    if (st.ColdSince.IsZero()) st.ColdSince = now;
  } else {
    st.ColdSince = base::Time();
  }

  if (!st.LastChange.IsZero() && now - st.LastChange < p.Cooldown) return {n, kCoolingDown};
  if (starting > 0) return {n, kStillStarting};
  // A rejection skips UpAfter, but not the cooldown, a starting replica or the maximum.
  if (hot && n < top && (rejected || now - st.HotSince >= p.UpAfter)) {
    st.LastChange = now;
    st.HotSince = base::Time();
    return {n + 1, rejected ? kTurnedAway : kStayedHigh};
  }
  if (cold && now - st.ColdSince >= p.DownAfter) {
    st.LastChange = now;
    st.ColdSince = base::Time();
    return {n - 1, kStayedLow};
  }
  return {n, {}};
}

bool autoscaled(const wire::CatalogModel& m) {
  return (m.MaxReplicas > 0 || !m.WarmSchedule.empty()) && m.Split < 2 && m.MaxSplit < 2 && m.Kind.empty();
}

base::Status validateScaling(std::span<const wire::CatalogModel> catalog) {
  auto fail = [](const wire::CatalogModel& m, std::string_view text) { return base::Err(base::StrCat(m.Name, text)); };
  // A pass of its own, so a bad target in a later model is reported before a bad scaling field in
  // an earlier one.
  for (const auto& m : catalog) {
    if (m.Target < 0 || m.Target >= 1) return fail(m, ": target must be in [0, 1), say 0.999");
    if (m.Target > 0 && (m.Split >= 2 || m.MaxSplit >= 2 || !m.Kind.empty())) {
      return fail(m, ": target is for whole llama.cpp models (not split models or image and video runtimes)");
    }
  }
  for (const auto& m : catalog) {
    if (m.MaxReplicas != 0 && m.MaxReplicas < m.Replicas) return fail(m, ": max_replicas is below replicas");
    if ((m.MaxReplicas > 0 || !m.WarmSchedule.empty()) && (m.Split > 1 || m.MaxSplit > 1 || !m.Kind.empty())) {
      return fail(m, ": only whole llama.cpp models can be scaled (not split models or image and video runtimes)");
    }
    for (const auto& w : m.WarmSchedule) {
      if (!minutesOf(w.From)) return fail(m, ": warm_schedule from must be HH:MM");
      if (!minutesOf(w.To) || w.To == w.From) return fail(m, ": warm_schedule to must be HH:MM, different from from");
      if (w.Replicas < 1 || w.Replicas > 64) return fail(m, ": warm_schedule replicas must be 1 to 64");
    }
  }
  return base::Ok();
}

}  // namespace scaling
