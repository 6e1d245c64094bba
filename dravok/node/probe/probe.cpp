/*
 * Turns the configured engines into one descriptor. A llama.cpp folder goes through up to two tool
 * runs, the device listing and then the benchmark, and verdict compares the two so that a GPU
 * build whose benchmark ran on the CPU fails. ComfyUI addresses and stable-diffusion.cpp folders
 * have their own probes; the results of the latter are held back until the others are in, because
 * they borrow the devices of a working GPU backend. Class, facts and roles are derived last, from
 * the finished backend list.
 */
#include "dravok/node/probe/probe.h"

#include <re2/re2.h>

#include <filesystem>
#include <utility>

#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "dravok/node/probe/backends.h"
#include "dravok/wire/tables.h"
#include "platform/system.h"

namespace node {
namespace {

// Lines longer than this end the reading of a device listing.
constexpr size_t kMaxListLine = 64 * 1024;

struct BenchRow {
  std::string backends;
  std::string gpu_info;
  int64_t n_prompt = 0;
  int64_t n_gen = 0;
  double avg_ts = 0;
  BASE_JSON_FIELDS(Field("backends", &BenchRow::backends), Field("gpu_info", &BenchRow::gpu_info),
                   Field("n_prompt", &BenchRow::n_prompt), Field("n_gen", &BenchRow::n_gen),
                   Field("avg_ts", &BenchRow::avg_ts));
};

// One llama.cpp build folder.
wire::BackendStatus ProbeLlama(std::stop_token stop, const std::string& name, const std::filesystem::path& folder,
                               const std::string& ref_model, base::Duration limit) {
  // The name alone decides this: "cpu" or "cpu-x" may list no device and is benchmarked without
  // offloading, while an engine under another name must show a device.
  const bool cpu_only = base::HasPrefix(name, "cpu");
  // stdout and stderr are read together (true), since the listing may arrive on stderr.
  auto listing = run(stop, true, exe(folder, "llama-cli").string(), {"--list-devices"}, limit);
  if (!listing) {
    wire::BackendStatus st;
    st.Engine = name;
    st.Status = "fail";
    st.Reason = base::StrCat("list-devices: ", listing.error().message());
    return st;
  }
  std::vector<wire::Device> devices = parseListDevices(*listing);
  // A GPU build that sees no device fails without the long benchmark run on the CPU.
  if (!cpu_only && devices.empty()) return verdict(name, cpu_only, std::move(devices), std::nullopt, std::nullopt);
  std::optional<wire::BenchResult> bench;
  std::optional<base::Error> bench_error;
  // Only stdout is read here (false), as log lines from stderr would break the JSON. A 512-token
  // prompt and a 128-token generation give the separate rows parseBench looks for; -ngl is the
  // number of layers offloaded to the GPU.
  auto out =
      run(stop, false, exe(folder, "llama-bench").string(),
          {"-m", ref_model, "-ngl", cpu_only ? "0" : "99", "-p", "512", "-n", "128", "-r", "2", "-o", "json"}, limit);
  if (!out) {
    bench_error = out.error();
  } else if (auto parsed = parseBench(*out); !parsed) {
    bench_error = parsed.error();
  } else {
    bench = *std::move(parsed);
  }
  return verdict(name, cpu_only, std::move(devices), bench, bench_error);
}

}  // namespace

// Goes line by line with a header flag, so device-like lines printed earlier do not count. A last
// line without a newline is still read, because substr takes npos as "to the end".
std::vector<wire::Device> parseListDevices(std::string_view output) {
  std::vector<wire::Device> devices;
  bool listing = false;
  while (!output.empty()) {
    const size_t nl = output.find('\n');
    std::string_view line = output.substr(0, nl);
    output = nl == std::string_view::npos ? std::string_view() : output.substr(nl + 1);
    if (line.size() > kMaxListLine) break;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!listing) {
      listing = base::HasPrefix(line, "Available devices:");
      continue;
    }
    wire::Device d;
    std::string index;
    // A line that does not match, or whose sizes do not fit the integers, is skipped and the
    // reading goes on.
    if (!RE2::PartialMatch(line, wire::DeviceListPattern(), &d.Backend, &index, &d.Name, &d.TotalMB, &d.FreeMB))
      continue;
    d.ID = d.Backend + index;
    d.TotalGB = static_cast<double>(d.TotalMB) / 1024;
    devices.push_back(std::move(d));
  }
  return devices;
}

namespace {

// llama-bench's "backends" lists the build's backends other than the CPU's, RPC among
// them when it was built in; RPC only reaches other machines' servers, which a probe never
// gives it, so it did not run the benchmark. What remains ran it, or else the CPU did.
std::string RanOn(std::string_view backends) {
  std::vector<std::string> kept;
  for (const auto& part : base::Split(backends, ',')) {
    const std::string b(base::TrimSpace(part));
    if (!b.empty() && !base::EqualFold(b, "RPC")) kept.push_back(b);
  }
  return kept.empty() ? std::string("CPU") : base::Join(kept, ",");
}

}  // namespace

base::Result<wire::BenchResult> parseBench(std::string_view output) {
  std::vector<BenchRow> rows;
  if (auto st = base::json::DecodeInto(output, rows); !st) return base::Err(st.error().Wrap("llama-bench json"));
  if (rows.empty()) return base::Err("llama-bench produced no results");
  wire::BenchResult b;
  // Later rows overwrite Backend and GPUInfo. A speed is taken only from a row that measured one
  // thing: n_prompt 512 together with n_gen 128 would blend two rates, so it sets neither.
  for (const auto& r : rows) {
    b.Backend = RanOn(r.backends);
    b.GPUInfo = std::string(base::TrimSpace(r.gpu_info));
    if (r.n_prompt > 0 && r.n_gen == 0) b.PromptTokS = r.avg_ts;
    if (r.n_gen > 0 && r.n_prompt == 0) b.GenerateTokS = r.avg_ts;
  }
  return b;
}

// One match is enough: "CUDA, BLAS" passes for a CUDA device through its first part, though no
// device is called BLAS. With no devices the answer is false.
bool benchUsedDevice(const wire::BenchResult& bench, const std::vector<wire::Device>& devices) {
  for (const auto& raw : base::Split(bench.Backend, ',')) {
    const std::string part = base::ToLower(base::TrimSpace(raw));
    for (const auto& d : devices) {
      if (base::EqualFold(part, d.Backend)) return true;
      if (part == "rocm" && base::EqualFold(d.Backend, "hip")) return true;
    }
  }
  return false;
}

wire::BackendStatus verdict(std::string_view engine, bool cpu_only, std::vector<wire::Device> devices,
                            const std::optional<wire::BenchResult>& bench,
                            const std::optional<base::Error>& bench_error) {
  wire::BackendStatus st;
  st.Engine = engine;
  st.Devices = std::move(devices);
  st.Bench = bench;
  st.Status = "fail";
  // The order decides which reason is reported: missing devices, then a benchmark error, and only
  // then the benchmark's backend. A CPU-only engine skips the device match, which it could not
  // pass with an empty list.
  if (!cpu_only && st.Devices.empty()) {
    st.Reason = "engine enumerated no accelerator device (a CPU-only build is named cpu…: -engine cpu=DIR)";
  } else if (bench_error) {
    st.Reason = base::StrCat("benchmark failed: ", bench_error->message());
  } else if (bench) {
    if (!cpu_only && !benchUsedDevice(*bench, st.Devices)) {
      st.Reason = base::StrCat("benchmark ran on ", base::GoQuote(bench->Backend),
                               ", not on the enumerated device(s): silent fallback");
    } else {
      st.Status = "ok";
    }
  } else {
    st.Reason = "no benchmark result";
  }
  return st;
}

wire::Descriptor probeAll(std::stop_token stop, std::string_view node_name, const engineFlag& engines,
                          const std::string& ref_model, const ProbeOptions& options) {
  wire::Descriptor d;
  d.Node = node_name.empty() ? platform::HostName() : std::string(node_name);
  d.Probed = base::Time::Now().UTC();
  const std::string_view plat = platform::kPlatform;
  d.OS = std::string(plat.substr(0, plat.find('/')));
  d.Arch = std::string(plat.substr(plat.find('/') + 1));
  d.RefModel = std::filesystem::path(ref_model).filename().string();
  d.Machine = machineID();

  std::vector<wire::BackendStatus> sd;
  for (const auto& [name, location] : engines.engines) {
    if (IsComfyLocation(location)) {
      d.Backends.push_back(probeComfy(stop, name, location));
    } else if (base::HasPrefix(location, kSDPrefix)) {
      sd.push_back(probeSD(name, location.substr(kSDPrefix.size())));
    } else {
      d.Backends.push_back(ProbeLlama(stop, name, location, ref_model, options.limit));
    }
  }
  const wire::BackendStatus* gpu = nullptr;
  for (const auto& b : d.Backends) {
    // verdict leaves Kind empty, which marks a llama.cpp engine here; a working CPU build without
    // devices is passed over.
    if (b.Kind.empty() && b.Status == "ok" && !b.Devices.empty()) {
      gpu = &b;
      break;
    }
  }
  // A copy, because the push_back below may move the vector's elements and leave gpu dangling.
  std::vector<wire::Device> gpu_devices = gpu ? gpu->Devices : std::vector<wire::Device>{};
  for (auto& b : sd) {
    if (b.Status == "ok") {
      if (!gpu_devices.empty()) {
        b.Devices = gpu_devices;
      } else {
        b.Status = "fail";
        b.Reason = "no verified GPU backend on this machine to run it on";
      }
    }
    d.Backends.push_back(std::move(b));
  }

  // Handed to classOf as a function, so the cards need not be queried when no backend calls for
  // it.
  NvidiaReader reader = options.nvidia;
  if (!reader) reader = [stop, limit = options.limit] { return readNvidia(stop, limit); };
  auto [cls, facts] = classOf(d.Backends, reader);
  d.Class = std::move(cls);
  d.Facts = std::move(facts);
  d.Roles = certifyRoles(d.Backends, d.Probed);
  return d;
}

void capShared(wire::Descriptor& d, int64_t cap_mb) {
  if (cap_mb <= 0) return;
  for (auto& b : d.Backends) {
    // min only ever lowers: with a cap of 8192, 20000 becomes 8192 and 6000 stays.
    for (auto& dev : b.Devices) dev.FreeMB = std::min(dev.FreeMB, cap_mb);
  }
}

}  // namespace node
