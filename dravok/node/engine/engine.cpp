/*
 * Starts engines as child processes, keeps the end of their output and probes them over HTTP. For
 * llama-server, the command line and environment are built here and passed to execStart, which
 * described engines use too and which fixes the capture and lifetime rules. The resulting execProc
 * answers from its process handle, with lastLines and exitText shaping the texts. The CPU thread
 * setting is shared by the whole process and read while arguments are built, so a change affects
 * later starts only.
 */
#include "dravok/node/engine/engine.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/strings.h"
#include "net/client.h"

namespace node {

std::string lastLines(std::string_view kept) {
  // Every line kept, not just the last two: llama-server says why it failed a few lines
  // before its closing "exiting due to model loading error".
  std::string_view t = base::TrimSpace(kept);
  // The cut may fall inside a line, so everything up to the first newline after it goes too. Text
  // with no newline in its last 2048 bytes is kept as those bytes.
  if (t.size() > kEngineTailBytes) {
    t.remove_prefix(t.size() - kEngineTailBytes);
    if (size_t nl = t.find('\n'); nl != std::string_view::npos) t.remove_prefix(nl + 1);
  }
  return std::string(t);
}

std::string exitText(const platform::ExitStatus& st) {
  // A signal is reported in place of the exit code. On Linux signal 9 gives "signal: killed";
  // without a name the number is used.
  if (st.signal > 0) {
    const char* name = ::strsignal(st.signal);
    return base::StrCat("signal: ", name ? base::ToLower(name) : std::to_string(st.signal));
  }
  return base::StrCat("exit status ", st.code);
}

std::string tailBuffer::String() const { return lastLines(buf_.Contents()); }

execProc::execProc(platform::Process cmd) : cmd_(std::move(cmd)) {}

bool execProc::Exited() const { return cmd_.Poll().has_value(); }

// The whole tree at once: an engine's helpers must not keep its port or GPU memory.
void execProc::Kill() { cmd_.KillTree(); }

std::optional<std::string> execProc::Output() const { return lastLines(cmd_.Tail()); }

std::string execProc::Status() const {
  auto st = cmd_.Poll();
  return st ? exitText(*st) : "";
}

std::vector<std::string> withEngineEnv(std::vector<std::string> env) {
  return platform::WithPassiveOpenMP(std::move(env));
}

base::Result<std::unique_ptr<execProc>> execStart(std::vector<std::string> argv, std::vector<std::string> env,
                                                  const std::filesystem::path& dir) {
  platform::SpawnOptions o;
  o.argv = std::move(argv);
  // The child starts from this process's environment, so env needs to hold only additions and
  // overrides.
  o.env_mode = platform::SpawnOptions::EnvMode::kInherit;
  o.env = withEngineEnv(std::move(env));
  o.dir = dir;
  o.stdout_sink = platform::Sink::Tail();
  o.stderr_sink = platform::Sink::Tail();
  o.tail_bytes = kEngineTailBytes;
  // The node's own health polls would fill the tail and push out the engine's last words.
  o.tail_drop = {"request: GET /health "};
  // Without this, an engine could outlive a killed node and go on holding its port and memory.
  o.die_with_parent = true;
  auto p = platform::Spawn(std::move(o));
  if (!p) return std::unexpected(p.error());
  return std::make_unique<execProc>(std::move(*p));
}

std::optional<fit::EngineSpec> specFor(const std::map<std::string, fit::EngineSpec>& specs,
                                       std::string_view runtime) {
  if (runtime.empty()) return std::nullopt;
  auto it = specs.find(std::string(runtime));
  if (it == specs.end()) return std::nullopt;
  // A copy, so the result does not depend on the table staying alive or unchanged.
  return it->second;
}

namespace {
// Atomic, so the setting can be stored in one thread while another builds arguments; 0 means not
// set.
std::atomic<int> cpu_threads{0};
}  // namespace

void setCPUThreads(int n) { cpu_threads.store(n); }

int cpuThreadCount(int logical) {
  int set = cpu_threads.load();
  if (set > 0) return set;
  // hardware_concurrency may return 0 when the count is unknown; the max below turns that into 1.
  // 16 processors give 8 threads, and 1 gives 1.
  if (logical <= 0) logical = static_cast<int>(std::thread::hardware_concurrency());
  return std::max(1, logical / 2);
}

std::vector<std::string> engineArgs(const std::string& file, const std::vector<std::string>& rpc, int port,
                                    const wire::Assignment& a, int logical) {
  std::vector<std::string> args = {"-m",     file, "-ngl", a.GPU ? "99" : "0", "--host", "127.0.0.1",
                                   "--port", std::to_string(port), "--metrics", "-a", a.Model};
  if (a.Ctx > 0) {
    // llama-server divides -c among its parallel slots, so the context per request is multiplied
    // by their number: Ctx 4096 with Parallel 2 gives 8192, and with Parallel unset 4 slots and
    // 16384. The product is taken in 64 bits so that it cannot overflow an int.
    int p = a.Parallel < 1 ? 4 : a.Parallel;
    args.insert(args.end(), {"--parallel", std::to_string(p), "-c",
                             std::to_string(static_cast<int64_t>(a.Ctx) * p)});
  } else {
    args.insert(args.end(), {"-c", "4096"});
  }
  if (a.Embed) {
    args.push_back("--embedding");
    if (!a.Pooling.empty()) args.insert(args.end(), {"--pooling", a.Pooling});
    // An embedding input has to fit in one physical batch, so both batch sizes are raised to the
    // full context.
    if (a.Ctx > 0) args.insert(args.end(), {"-b", std::to_string(a.Ctx), "-ub", std::to_string(a.Ctx)});
  }
  if (!a.GPU) args.insert(args.end(), {"-t", std::to_string(cpuThreadCount(logical))});
  if (!rpc.empty()) {
    std::string joined;
    for (size_t i = 0; i < rpc.size(); ++i) joined += (i ? "," : "") + rpc[i];
    // The second -ngl overrides the first, so layers are offloaded to the RPC workers even when
    // GPU is false.
    args.insert(args.end(), {"--rpc", joined, "-ngl", "99"});
    // The split needs one share for the local device and one for each worker. With Device "CUDA0"
    // and two workers, the devices are CUDA0,RPC0,RPC1 and TensorSplit must hold three numbers;
    // otherwise both options are left out.
    if (!a.Device.empty() && a.TensorSplit.size() == rpc.size() + 1) {
      std::string devices = a.Device;
      for (size_t i = 0; i < rpc.size(); ++i) devices += ",RPC" + std::to_string(i);
      std::string split;
      for (size_t i = 0; i < a.TensorSplit.size(); ++i) split += (i ? "," : "") + std::to_string(a.TensorSplit[i]);
      args.insert(args.end(), {"--device", devices, "--tensor-split", split});
    }
  }
  return args;
}

base::Result<std::unique_ptr<execProc>> startEngine(const std::string& dir, const std::string& file, bool no_mmap,
                                                    const std::vector<std::string>& rpc, int port,
                                                    const wire::Assignment& a) {
  std::vector<std::string> argv = {(std::filesystem::path(dir) / "llama-server").string()};
  // No processor count is passed, so the thread default comes from this machine.
  for (auto& s : engineArgs(file, rpc, port, a)) argv.push_back(std::move(s));
  // llama.cpp builds of 2025 read LLAMA_ARG_NO_WEBUI, not the two older names, and serve
  // their web page unless it is set.
  std::vector<std::string> env = {"LLAMA_ARG_UI=0", "LLAMA_ARG_WEBUI=0", "LLAMA_ARG_ENDPOINT_SLOTS=0",
                                  "LLAMA_ARG_NO_WEBUI=1"};
  if (no_mmap) env.insert(env.end(), {"LLAMA_ARG_NO_MMAP=1", "LLAMA_ARG_LOAD_MODE=none"});
  // The program path is absolute (or relative to ours), so the child's folder stays ours.
  return execStart(std::move(argv), std::move(env), {});
}

base::Result<std::unique_ptr<engineProc>> llamaKind::start(const launch& l) {
  auto p = startEngine(l.dir, l.file, l.noMmap, l.rpc, l.port, l.a);
  if (!p) return std::unexpected(p.error());
  return std::unique_ptr<engineProc>(std::move(*p));
}

// The node:: prefix is required: a plain healthy(stop, base) would find this member first and call
// itself without end.
bool llamaKind::healthy(std::stop_token stop, const std::string& base) { return node::healthy(stop, base); }

namespace {
net::Client& healthClient() {
  // Created on first use, which C++ makes thread-safe, and never deleted, so a probe still running
  // at exit does not meet a destroyed client.
  static net::Client* c = new net::Client(net::ClientOptions{
      .connect_timeout = std::chrono::seconds(2), .timeout = std::chrono::seconds(2), .max_body = 1 << 20});
  return *c;
}
}  // namespace

bool healthy(std::stop_token stop, const std::string& base, const std::string& path) {
  net::ClientRequest req;
  req.url = base + path;
  req.stop = stop;
  auto r = healthClient().Do(req);
  // A refused connection or a timeout is simply false, as is the 503 that llama-server answers
  // while it loads its model.
  return r && r->status == 200;
}

}  // namespace node
