/*
 * Measures how much of the GPU and the processor is in use, and answers unknown when a reading
 * cannot be taken. For the GPU, counter lines are parsed into per-process maps, the client's own
 * process trees are worked out from the parent map, and the use of the remaining processes is
 * summed. For the processor, two samples of the stat file taken a second apart are compared. The
 * list of owned root processes is shared state guarded by a mutex, and it must be set before a
 * process tree is worked out from it.
 */
#include "client/share/busy.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>

#include "base/files.h"
#include "base/strings.h"

namespace velmor {

namespace {

std::mutex& ownedMu() {
  static std::mutex mu;
  return mu;
}

// Callers must hold ownedMu() for as long as they use the returned reference.
std::vector<ProcID>& owned() {
  static std::vector<ProcID> roots;
  return roots;
}

// Accepts only text that is used up to its last character: 12x fails, and so does a number too
// large for T. On failure *out may already hold a value (12 in this example), so callers must not
// use it.
template <class T>
bool parseWhole(std::string_view s, T* out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && p == s.data() + s.size() && !s.empty();
}

// A decimal fraction ("12.5", "3"): digits with at most one point; no sign, exponent or
// words such as "inf".
bool parseFraction(std::string_view s, double* out) {
  bool digit = false;
  bool point = false;
  for (char c : s) {
    if (c >= '0' && c <= '9') {
      digit = true;
    } else if (c == '.' && !point) {
      point = true;
    } else {
      return false;
    }
  }
  // The digit test refuses a lone point, while .5 passes.
  return digit && parseWhole(s, out) && std::isfinite(*out);
}

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; };
  while (i < line.size()) {
    while (i < line.size() && space(line[i])) ++i;
    size_t start = i;
    while (i < line.size() && !space(line[i])) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

}  // namespace

void setOwnedRoots(std::vector<ProcID> roots) {
  std::lock_guard lock(ownedMu());
  owned() = std::move(roots);
}

std::vector<ProcID> getOwnedRoots() {
  std::lock_guard lock(ownedMu());
  return owned();
}

GPUUse readGPUUse(ProcID root) {
  // No per-process GPU engine counters exist here, so the reading cannot be taken.
  (void)root;
  return GPUUse{};
}

WinGPU parseWinGPU(std::string_view output) {
  WinGPU w;
  size_t pos = 0;
  // After a final newline, position size() is visited once as an empty line, which is skipped for
  // having no fields. Setting pos to size() + 1 is what ends the loop.
  while (pos <= output.size()) {
    size_t nl = output.find('\n', pos);
    std::string_view line = output.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? output.size() + 1 : nl + 1;
    std::vector<std::string_view> f = fields(line);
    if (f.empty() || f[0].size() != 1) continue;
    switch (f[0][0]) {
      case 'C':
        w.counters = true;
        break;
      case 'E': {
        ProcID pid = 0;
        double v = 0;
        if (f.size() < 3 || !parseWhole(f[1], &pid) || !parseFraction(f[2], &v)) break;
        // The busiest engine counts, not the sum over the process's engines.
        auto it = w.util.find(pid);
        double held = it == w.util.end() ? 0 : it->second;
        if (v > held) w.util[pid] = v;
        break;
      }
      case 'P': {
        ProcID pid = 0;
        ProcID ppid = 0;
        if (f.size() < 3 || !parseWhole(f[1], &pid) || !parseWhole(f[2], &ppid)) break;
        w.parent[pid] = ppid;
        if (f.size() > 3) {
          std::string name(f[3]);
          for (size_t i = 4; i < f.size(); ++i) name.append(" ").append(f[i]);
          w.names[pid] = std::move(name);
        }
        break;
      }
      default:
        break;
    }
  }
  return w;
}

std::set<ProcID> descendants(ProcID root, const std::map<ProcID, ProcID>& parent) {
  std::map<ProcID, std::vector<ProcID>> children;
  for (const auto& [pid, ppid] : parent) {
    if (pid != ppid) children[ppid].push_back(pid);
  }
  // Starting with root in seen ends loops and keeps root out of the result: with 7 and 8 as each
  // other's parent, descendants(7) is just 8.
  std::set<ProcID> seen{root};
  std::set<ProcID> out;
  std::deque<ProcID> queue{root};
  while (!queue.empty()) {
    ProcID p = queue.front();
    queue.pop_front();
    auto it = children.find(p);
    if (it == children.end()) continue;
    for (ProcID c : it->second) {
      if (!seen.insert(c).second) continue;
      out.insert(c);
      queue.push_back(c);
    }
  }
  return out;
}

std::set<ProcID> ourTree(ProcID root, ProcID self, const std::map<ProcID, ProcID>& parent) {
  std::set<ProcID> out;
  auto add = [&](ProcID r) {
    out.insert(r);
    std::set<ProcID> d = descendants(r, parent);
    out.insert(d.begin(), d.end());
  };
  // 0 means that no process runs. Walking from it would take in every process whose parent is
  // recorded as 0.
  if (root != 0) add(root);
  for (ProcID r : getOwnedRoots()) {
    if (r != 0) add(r);
  }
  out.insert(self);
  return out;
}

GPUUse usageOf(const std::map<ProcID, double>& util, const std::set<ProcID>& left_out,
               const std::map<ProcID, std::string>& names, bool attributed) {
  double sum = 0;
  double best = 0;
  std::optional<ProcID> busiest;
  for (const auto& [pid, v] : util) {
    if (left_out.contains(pid)) continue;
    sum += v;
    // The strict comparison, with IDs visited in ascending order, gives a tie to the lowest ID.
    // With no use above 0, busiest stays empty and so does Who.
    if (v > best) {
      best = v;
      busiest = pid;
    }
  }
  GPUUse u;
  // Known is set without a check, so the caller must first make sure that the counters were read.
  u.Known = true;
  u.Attributed = attributed;
  u.Pct = std::min(sum, 100.0);
  if (busiest) {
    auto it = names.find(*busiest);
    u.Who = it != names.end() ? it->second : base::StrCat("pid ", *busiest);
  }
  return u;
}

CPUTimes cpuTimes(const std::filesystem::path& stat) {
  auto data = base::ReadFile(stat, 1 << 20);
  if (!data) return {};
  std::string_view text = *data;
  std::vector<std::string_view> f = fields(text.substr(0, text.find('\n')));
  if (f.size() < 9 || f[0] != "cpu") return {};
  uint64_t v[8];
  for (int i = 0; i < 8; ++i) {
    if (!parseWhole(f[i + 1], &v[i])) return {};
  }
  CPUTimes t;
  t.idle = v[3] + v[4];
  for (uint64_t x : v) t.total += x;
  t.ok = true;
  return t;
}

CPUUse cpuUseBetween(const CPUTimes& first, const CPUTimes& second) {
  // These checks come before the subtractions because the values are unsigned and would wrap. From
  // 100 idle of 1000 to 175 idle of 1100, the total grows by 100 and idle by 75, which gives 25
  // percent busy.
  if (!first.ok || !second.ok || second.total <= first.total || second.idle < first.idle) return {};
  uint64_t total = second.total - first.total;
  uint64_t idle = second.idle - first.idle;
  if (total < idle) return {};
  return CPUUse{.Known = true, .Pct = 100.0 * static_cast<double>(total - idle) / static_cast<double>(total)};
}

CPUUse readCPUUse(const std::filesystem::path& stat, base::Clock& clock) {
  CPUTimes first = cpuTimes(stat);
  // The wait blocks the caller for a second, and the empty stop token means that it cannot be cut
  // short.
  clock.SleepFor(std::chrono::seconds(1), std::stop_token{});
  return cpuUseBetween(first, cpuTimes(stat));
}

}  // namespace velmor
