// Joining the platform and running the node program: preparation, the node's name and
// command line, starting, stopping and finding left-over nodes, and the node's log.
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <charconv>
#include <chrono>
#include <system_error>
#include <thread>

#include "base/encoding.h"
#include "base/files.h"
#include "base/log.h"
#include "base/strings.h"
#include "client/share/builds.h"
#include "client/share/manager.h"
#include "client/share/procs/procs.h"
#include "platform/process.h"
#include "platform/system.h"

namespace velmor {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// How long a preparation may spend on the join call and the CA fetch together.
constexpr auto kJoinLimit = 30s;
// How long a node may take to end after its tree was killed.
constexpr auto kStopWait = 10s;
// A node that has run this long no longer needs its join token.
constexpr auto kTokenLife = 30s;

// The digest is 32 bytes, so the result has 64 hex digits; nodeNameFor keeps the first 6.
std::string sha256Hex(std::string_view s) {
  uint8_t md[32];
  unsigned len = 0;
  EVP_Digest(s.data(), s.size(), md, &len, EVP_sha256(), nullptr);
  return base::HexEncode(std::span<const uint8_t>(md, len));
}

// Errors end in ec and are dropped, so callers may pass a path that does not exist.
void removeFile(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

// A pid file's number: decimal, above 0, white space around it removed; 0 otherwise.
pid_t readPid(const fs::path& p) {
  auto text = base::ReadFile(p, 64);
  if (!text) return 0;
  std::string_view s = *text;
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  long long v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The number must use up the whole text: "123x" and an empty file both give 0. The upper bound
  // keeps the cast to pid_t in range, and 0 and negative values are refused because kill calls
  // take them as process groups.
  if (ec != std::errc() || end != s.data() + s.size() || v <= 0 || v > 0x7fffffff) return 0;
  return static_cast<pid_t>(v);
}

}  // namespace

// ---- process ----

bool process::exited() const {
  std::lock_guard l(mu_);
  return done_;
}

bool process::waitExit(std::chrono::nanoseconds d) const {
  std::unique_lock l(mu_);
  // The predicate covers an exit raised before the wait began as well as spurious wake-ups; on
  // timeout the result is the current done_.
  return cv_.wait_for(l, d, [&] { return done_; });
}

std::string process::err() const {
  std::lock_guard l(mu_);
  return err_;
}

void process::finish(std::string reason) {
  {
    std::lock_guard l(mu_);
    // The first reason wins. Reason and flag change under one lock, so whoever sees exited() true
    // also reads the final err().
    if (done_) return;
    err_ = std::move(reason);
    done_ = true;
  }
  cv_.notify_all();
}

// ---- files of the node ----

base::Result<int> openLog(const fs::path& path) {
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  // A missing file sets ec and skips the move, and a log of exactly 8388608 bytes stays. The
  // rename replaces an earlier ".1", so one old log is kept; if it fails, the node goes on
  // appending to the large file. Size is checked only here, so a running node can grow its log
  // past the limit.
  if (!ec && size > static_cast<uintmax_t>(kMaxNodeLog)) {
    fs::path old = path;
    old += ".1";
    fs::rename(path, old, ec);
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return base::Err(base::StrCat("open ", path.string(), ": ", std::generic_category().message(errno)));
  return fd;
}

base::Result<processPtr> startNode(std::stop_token, const std::vector<std::string>& argv, const fs::path& log_path) {
  if (argv.empty()) return base::Err("start node: no program");
  // Done before the spawn, so that the move to ".1" and the creation with mode 0600 come before
  // the sinks use the same path.
  int log = BASE_TRY(openLog(log_path));
  platform::SpawnOptions opts;
  opts.argv = argv;
  opts.stdout_sink = platform::Sink::File(log_path);
  opts.stderr_sink = platform::Sink::File(log_path);
  auto child = platform::Spawn(std::move(opts));
  if (!child) {
    ::close(log);
    return std::unexpected(std::move(child).error());
  }
  auto pr = std::make_shared<process>();
  pr->cmd = argv;
  pr->pid = child->Pid();
  const pid_t pid = pr->pid;
  // The watcher thread and the kill function both need the child, and std::function needs a
  // copyable capture, hence the shared pointer.
  auto shared_child = std::make_shared<platform::Process>(std::move(*child));
  pr->kill_tree = [pid] { killTree(pid); };
  pr->kill = [shared_child] { shared_child->Kill(); };
  // The detached thread holds its own references, so the exit is still collected after the manager
  // drops its pointer. The log descriptor is closed before finish, so it is gone once exited() is
  // true.
  std::thread([pr, shared_child, log] {
    platform::ExitStatus st = shared_child->Wait();
    ::close(log);
    pr->finish(st.String());
  }).detach();
  return pr;
}

// A configured name is taken as it is. From the host, letters and digits are kept in lower case
// and runs of hyphens shrink to one: "Lab_PC--07" becomes "labpc-07".
std::string nodeNameFor(std::string_view configured, std::string_view host) {
  if (!configured.empty()) return std::string(configured);
  std::string name;
  int kept = 0;
  for (char raw : host) {
    const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(raw)));
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      name += c;
      ++kept;
    } else if (c == '-' && !name.empty() && name.back() != '-') {
      name += c;
    }
  }
  while (!name.empty() && name.back() == '-') name.pop_back();
  while (!name.empty() && name.front() == '-') name.erase(0, 1);
  // Only letters and digits count: "a-b" keeps 2 and falls through to the hash. That hash covers
  // the unchanged host name, so a host written wholly in other scripts still gets a stable name.
  if (kept >= 3) return name;
  return "pc-" + sha256Hex(host).substr(0, 6);
}

std::string devicesArg(const std::vector<int>& devices) {
  std::string out;
  for (size_t i = 0; i < devices.size(); ++i) {
    if (i > 0) out += ",";
    out += std::to_string(devices[i]);
  }
  return out;
}

std::string plainDecimal(double v) {
  // In fixed form the largest double needs 309 digits and the tiniest ones well under 400
  // characters, so 512 is enough.
  char buf[512];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (ec != std::errc()) return std::to_string(v);
  return std::string(buf, end);
}

// ---- the manager's node ----

std::string Manager::nodeName(const Config& cfg) const { return nodeNameFor(cfg.node_name, ::platform::HostName()); }

// Makes a join call of its own and returns just the token; unlike prepare, it writes no file.
base::Result<std::string> Manager::joinToken(std::stop_token stop) {
  JoinInfo info;
  auto st = platform.Do(CallContext{.stop = stop, .limit = kJoinLimit}, "POST", "/v1/contribute", store.Key(),
                        static_cast<const JoinInfo*>(nullptr), &info);
  if (!st) return base::Err(st.error().error.message());
  return info.join_token;
}

base::Result<prepared> Manager::prepare(std::stop_token stop, const std::string& engine) {
  std::error_code ec;
  // Checked first, so that without the node program nothing is joined or downloaded.
  if (!fs::exists(NodeBin, ec)) return base::Err("dravok was not found next to the client");
  set("preparing", "连接平台");
  const auto deadline = std::chrono::steady_clock::now() + kJoinLimit;
  JoinInfo info;
  auto joined = platform.Do(CallContext{.stop = stop, .limit = kJoinLimit}, "POST", "/v1/contribute", store.Key(),
                            static_cast<const JoinInfo*>(nullptr), &info);
  if (!joined) {
    if (joined.error().IsStatus(401))
      return base::Err("这台电脑上的账户密钥已经失效（账户可能已经合并到别的账户）。请用合并后账户的密钥重新登录。");
    return base::Err("向平台领取入网令牌失败：" + joined.error().error.message());
  }
  // The CA fetch gets what the join left over: after a join of 12 s it may take 18 s. The cast
  // rounds down, so less than 1 ms counts as nothing left.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left <= 0ms) return base::Err("platform CA: the join's time limit has passed");
  std::string pem = BASE_TRY(platform.CA(CallContext{.stop = stop, .limit = left}, info.ca_url));
  const fs::path ca = dir / "ca.pem";
  BASE_TRY(base::WriteFileAtomic(ca, pem, base::kModePublic));
  if (!info.join_token.empty()) BASE_TRY(base::WriteFileAtomic(dir / "join.token", info.join_token, base::kModePrivate));

  // A failed refresh is only logged, and preparation goes on with what the registry already holds.
  if (Registry) {
    if (auto r = Registry->Refresh(stop); !r) base::log::Warn("runtime registry not refreshed", {{"err", r.error()}});
  }
  auto progress = [this](const std::string& text) { set("preparing", text); };
  auto built = ensureRuntime(stop, fetcher_, Registry.get(), dir, "llamacpp", progress, engine, defaults_);
  if (!built) return base::Err("准备 GPU 引擎失败：" + built.error().message());
  auto ref = ensureRefModel(stop, fetcher_, dir, progress, defaults_);
  if (!ref) return base::Err("准备测速模型失败：" + ref.error().message());

  prepared p{.engine = engine, .engineDir = *built, .refModel = *ref, .ca = ca, .controller = info.controller};
  // Only names the folder when the registry lists a build for this system and engine; nothing is
  // fetched here. nodeArgsFor reads an empty sdDir as no such build.
  if (Registry && Registry->Lookup("sdcpp", kBuildOS, engine)) p.sdDir = dir / "sdcpp" / engine;
  return p;
}

std::vector<std::string> Manager::nodeArgsFor(const prepared& p, int port, const agentSpec& spec, const Config& cfg) {
  std::vector<std::string> a = {"serve", "-controller", p.controller, "-ca", p.ca.string(), "-relay", "auto",
                                "-key", spec.keyFile(dir).string()};
  std::string name = nodeName(cfg);
  // With two or more nodes each needs its own name, such as "labpc-gpu0" and "labpc-gpu1"; a
  // single node keeps the plain one.
  if (spec.Total >= 2) name += "-gpu" + std::to_string(spec.Index);
  a.insert(a.end(), {"-name", name, "-port", std::to_string(port), "-model-dir", (dir / "models").string(), "-engine",
                     p.engine + "=" + p.engineDir.string(), "-ref-model", p.refModel.string()});
  const std::string requests = (dir / "requests").string();
  const bool sd = !p.sdDir.empty();
  if (sd) a.insert(a.end(), {"-engine", "sd=sdcpp:" + p.sdDir.string(), "-install-requests", requests});
  InstallContext ctx = install_;
  ctx.registry = Registry.get();
  // An empty result leaves out the engine flags. The requests folder is added here only if the sd
  // branch has not already passed it, so the flag appears at most once.
  if (std::string specs = writeEngineSpecs(ctx); !specs.empty()) {
    a.insert(a.end(), {"-engine-specs", specs, "-engine-root", (dir / "engines").string()});
    if (!sd) a.insert(a.end(), {"-install-requests", requests});
  }
  if (!spec.Devices.empty()) a.insert(a.end(), {"-devices", devicesArg(spec.Devices)});
  std::error_code ec;
  // The file may be gone, since watchToken removes it; the node then starts without the flag.
  // Passing a path keeps the token itself off the command line.
  if (const fs::path token = spec.tokenFile(dir); fs::exists(token, ec))
    a.insert(a.end(), {"-join-token", "@" + token.string()});
  // A limit of 0 or less adds no flag, and the thread limit applies only to the "cpu" engine. A
  // share_vram_gib of 7.5 is passed as "7.5".
  if (cfg.consent) {
    const Consent& c = *cfg.consent;
    if (p.engine == "cpu" && c.cpu_threads > 0) a.insert(a.end(), {"-cpu-threads", std::to_string(c.cpu_threads)});
    if (c.share_vram_gib > 0) a.insert(a.end(), {"-share-vram-gib", plainDecimal(c.share_vram_gib)});
    if (c.share_search) a.push_back("-search");
    if (c.max_disk_gib > 0) a.insert(a.end(), {"-max-model-disk-gib", plainDecimal(c.max_disk_gib)});
  }
  return a;
}

void Manager::watchToken(const processPtr& pr, const fs::path& token) {
  // The timer holds only a weak pointer, so it does not keep the record alive. A node that exits
  // within 30 s leaves its token file in place for the next start.
  std::weak_ptr<process> weak = pr;
  clock_.AfterFunc(kTokenLife, [weak, token] {
    auto p = weak.lock();
    // A process whose record is gone was stopped or replaced: it did not outlive the 30 s.
    if (p && !p->exited()) removeFile(token);
  });
}

base::Status Manager::startNode(std::stop_token stop, const Config& cfg) {
  // Nodes outlive the client, so ones left by an earlier run are ended before new ones start.
  killStale();
  killStaleAgents();
  planned_ = plan();
  std::optional<prepared> p;
  {
    // prepared_ is guarded by mu_, so it is copied out and the lock released before the slower
    // start.
    std::lock_guard l(mu_);
    p = prepared_;
  }
  if (!p) return base::Err("start node: nothing is prepared");
  std::vector<std::string> argv = {NodeBin.string()};
  for (std::string& s : nodeArgsFor(*p, freePort(), planned_.front(), cfg)) argv.push_back(std::move(s));
  processPtr pr = BASE_TRY(Start(stop, argv, planned_.front().logFile(dir)));
  // Reached only after a successful start; on an error child_ keeps its old value and no pid file
  // is written.
  child_ = pr;
  refreshOwned();
  (void)base::WriteFileAtomic(planned_.front().pidFile(dir), std::to_string(pr->pid), base::kModePrivate);
  watchToken(pr, planned_.front().tokenFile(dir));
  return base::Ok();
}

void endProcess(const processPtr& pr) {
  if (pr->kill_tree) pr->kill_tree();
  // A process that has already ended makes waitExit return at once. The wait runs in real time,
  // even when the manager has a fake clock.
  if (!pr->waitExit(kStopWait) && pr->kill) pr->kill();
}

void Manager::stopChild() {
  // Agents are stopped even when there is no main node.
  stopAgents();
  if (!child_) return;
  processPtr pr = std::move(child_);
  child_.reset();
  endProcess(pr);
  // Removed only after the process was ended: if the client dies during the wait, killStale can
  // still find the node. A default agentSpec has Index 0, the main node.
  removeFile(agentSpec{}.pidFile(dir));
  refreshOwned();
}

void Manager::killStale() {
  const fs::path pid_file = agentSpec{}.pidFile(dir);
  std::error_code ec;
  if (!fs::exists(pid_file, ec)) return;
  // The system may have given the number to another program since, so only a process that isDravok
  // accepts is killed. The file goes either way.
  if (pid_t pid = readPid(pid_file); pid > 0 && isDravok(pid)) killTree(pid);
  removeFile(pid_file);
}

void Manager::killStaleAgents() {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    // Matching by file name also finds nodes that the current plan no longer contains:
    // "node-gpu3.pid" is handled even if there are now two GPUs.
    if (!name.starts_with("node-gpu") || !name.ends_with(".pid")) continue;
    if (pid_t pid = readPid(e.path()); pid > 0 && isDravok(pid)) killTree(pid);
    removeFile(e.path());
  }
}

// Reads node.log alone, so lines that openLog moved to "node.log.1" are not included.
std::string Manager::LogTail(size_t n) { return TailBytes(dir / "node.log", n); }

}  // namespace velmor
