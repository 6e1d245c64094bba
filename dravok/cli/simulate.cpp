#include "dravok/cli/simulate.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <utility>

#include "base/flags.h"
#include "base/log.h"
#include "base/strings.h"
#include "dravok/sim/policy.h"
#include "dravok/sim/simulate.h"
#include "dravok/sim/trace.h"

namespace cli {
namespace {

std::string ErrnoText(int err) { return std::strerror(err); }

// Writes the generated lines as JSON lines through a 4096-byte buffer.
base::Status WriteTrace(const std::string& path, const std::vector<sim::traceLine>& lines) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return base::Err(base::StrCat("open ", path, ": ", ErrnoText(errno)));
  std::string buf;
  buf.reserve(4096);
  auto flush = [&]() -> base::Status {
    size_t off = 0;
    while (off < buf.size()) {
      ssize_t n = ::write(fd, buf.data() + off, buf.size() - off);
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::Err(base::StrCat("write ", path, ": ", ErrnoText(errno)));
      }
      off += static_cast<size_t>(n);
    }
    buf.clear();
    return base::Ok();
  };
  base::Status st = base::Ok();
  for (const auto& l : lines) {
    auto text = base::json::Encode(l);
    if (!text) {
      st = base::Err(text.error());
      break;
    }
    text->push_back('\n');
    if (buf.size() + text->size() > 4096) {
      st = flush();
      if (!st) break;
    }
    if (text->size() > 4096) {
      buf = std::move(*text);
      st = flush();
      if (!st) break;
    } else {
      buf += *text;
    }
  }
  if (st) st = flush();
  if (::close(fd) != 0 && st) st = base::Err(base::StrCat("close ", path, ": ", ErrnoText(errno)));
  return st;
}

bool FitsInt(int64_t v) { return v >= std::numeric_limits<int>::min() && v <= std::numeric_limits<int>::max(); }

}  // namespace

base::Status simulateCmd(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
  base::FlagSet fs("simulate", base::ErrorHandling::kContinueOnError);
  fs.SetOutput(err);
  std::string* trace_path = fs.String("trace", "", "the request trace to replay (the gateway's -trace file)");
  std::string* model = fs.String("model", "", "replay only this model (default: every model in the trace)");
  std::string* policies = fs.String(
      "policies", "", "JSON file with the policies to compare (default: fixed-floor, fixed-max, default, eager, lazy); see docs/dravok.md");
  int64_t* floor = fs.Int("floor", 1, "replicas the built-in policies never go below");
  int64_t* max = fs.Int("max", 3, "replicas the built-in policies may go up to");
  int64_t* slots = fs.Int("slots", 4, "requests one replica runs at once");
  base::Duration* start = fs.Duration("start", std::chrono::minutes(1), "how long a new replica takes to start serving");
  base::Duration* patience =
      fs.Duration("patience", std::chrono::seconds(30), "how long a request waits for a slot before it is turned away");
  base::Duration* slow = fs.Duration("slow", std::chrono::seconds(5), "a wait longer than this counts as slow");
  int64_t* nodes = fs.Int("nodes", 3, "the most replicas that can run (machines able to host the model)");
  bool* events = fs.Bool("events", false, "also list each policy's scaling decisions");
  bool* json = fs.Bool("json", false, "print the results as JSON");
  std::string* gen = fs.String("gen", "", "make a synthetic trace instead: steady, diurnal or bursty (written to -o)");
  std::string* out_path = fs.String("o", "", "with -gen: the file to write");
  double* hours = fs.Float64("hours", 24, "with -gen: length of the trace");
  double* peak = fs.Float64("peak-rps", 0.5, "with -gen: requests per second at the busiest");
  double* median = fs.Float64("median-secs", 8, "with -gen: median time a request runs");
  int64_t* seed = fs.Int64("seed", 1, "with -gen: random seed (the same seed makes the same trace)");
  std::string* day =
      fs.String("day", "2026-01-05", "with -gen: the date (UTC), which decides where warm windows fall");
  BASE_TRY(fs.Parse(args));

  if (!gen->empty()) {
    if (out_path->empty()) return base::Err("-gen needs -o <file>");
    auto d = base::ParseDate(*day);
    if (!d) return base::Err(d.error().Wrap("-day"));
    // A negative rate would never reach the end of the trace.
    if (!(*peak >= 0) || std::isinf(*peak)) return base::Err("-peak-rps must be a number of 0 or more");
    if (!std::isfinite(*hours)) return base::Err("-hours must be a finite number");
    // Checked before the file is emptied: run times that are no number cannot be written.
    if (!std::isfinite(*median)) return base::Err("-median-secs must be a finite number");
    auto lines = BASE_TRY(sim::GenTrace(*gen, *d, *seed, *hours, *peak, *median));
    BASE_TRY(WriteTrace(*out_path, lines));
    char msg[64];
    std::snprintf(msg, sizeof msg, "%.0f", *hours);
    out << lines.size() << " requests over " << msg << " hours written to " << *out_path << "\n";
    out.flush();
    return base::Ok();
  }
  if (trace_path->empty()) return base::Err("need -trace <file> (or -gen to make one)");
  if (*slots < 1 || *nodes < 1 || *floor < 0 || *floor > *max || !FitsInt(*slots) || !FitsInt(*nodes) ||
      !FitsInt(*max)) {
    return base::Err("need -slots >= 1, -nodes >= 1, 0 <= -floor <= -max");
  }
  // A replica's slots and the pool are held in memory; times stay within a day.
  constexpr int64_t kMaxPool = 1024;
  if (*slots > kMaxPool) return base::Err("-slots must be at most 1024");
  if (*nodes > kMaxPool) return base::Err("-nodes must be at most 1024");
  for (const auto& [name, d] : {std::pair<const char*, base::Duration>{"start", *start}, {"patience", *patience},
                                {"slow", *slow}}) {
    if (d < base::Duration::zero() || d > std::chrono::hours(24)) {
      return base::Err(base::StrCat("-", name, " must be between 0s and 24h0m0s"));
    }
  }
  std::error_code ec;
  if (std::filesystem::exists(*trace_path, ec) && !std::filesystem::is_regular_file(*trace_path, ec)) {
    return base::Err(base::StrCat("-trace ", *trace_path, ": not a regular file"));
  }
  errno = 0;
  std::ifstream file(*trace_path, std::ios::binary);
  if (!file) return base::Err(base::StrCat("open ", *trace_path, ": ", errno ? ErrnoText(errno) : "cannot open"));
  sim::Trace trace = BASE_TRY(sim::ReadTrace(file));
  std::vector<sim::SimPolicy> pols;
  if (!policies->empty()) {
    pols = BASE_TRY(sim::LoadPolicies(*policies));
  } else {
    pols = sim::BuiltinPolicies(static_cast<int>(*floor), static_cast<int>(*max));
  }
  if (!model->empty()) {
    std::erase_if(trace, [&](const auto& kv) { return kv.first != *model; });
    if (trace.empty()) {
      return base::Err(base::StrCat("the trace has no requests for model ", base::GoQuote(*model)));
    }
  }

  sim::SimConfig cfg;
  cfg.Slots = static_cast<int>(*slots);
  cfg.Start = *start;
  cfg.Patience = *patience;
  cfg.Slow = *slow;
  cfg.Nodes = static_cast<int>(*nodes);
  sim::SimResults results;
  for (const auto& [name, reqs] : trace) {
    auto& rows = results[name];
    for (const auto& p : pols) rows.push_back(sim::Simulate(reqs, p, cfg));
  }
  if (*json) return sim::WriteJSON(out, results);
  return sim::WriteTable(out, trace, results, cfg, *events);
}

int SimulateCommand(std::span<const std::string> args) {
  auto st = simulateCmd(args, std::cout, std::cerr);
  std::cout.flush();
  std::cerr.flush();
  if (st || base::IsHelpRequested(st.error())) return 0;
  {
    std::string line = base::StrCat("simulate: ", st.error().message(), "\n");
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
  return 2;
}

}  // namespace cli
