/*
 * Starts a child engine process, waits until it answers its health probe, and ends it.
 * startLocalProc spawns the process, hands it to a detached waiter thread and then blocks in
 * waitHealthy. That wait and stopProc both learn of the exit from the shared done signal, which
 * the waiter closes. engineSocketDir provides a private folder for socket files, and
 * withoutAddress strips the process's address from errors.
 */
#include "client/local/proc.h"

#include <openssl/rand.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/encoding.h"
#include "base/files.h"
#include "base/strings.h"
#include "client/share/procs/procs.h"
#include "net/client.h"
#include "net/transport.h"

namespace velmor {

namespace fs = std::filesystem;

std::vector<std::string> withEngineEnv(std::vector<std::string> env) {
  return platform::WithPassiveOpenMP(std::move(env));
}

std::string newEngineKey() {
  std::array<uint8_t, 32> b{};
  // Without randomness no key would keep other users out: better to stop than to guess.
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) std::abort();
  return base::HexEncode(b);
}

int engineThreads(int logical) {
  // hardware_concurrency may itself report 0, which the max below lifts to 1. Halving rounds down:
  // 7 logical CPUs give 3 threads.
  if (logical <= 0) logical = static_cast<int>(std::thread::hardware_concurrency());
  return std::max(1, logical / 2);
}

base::Error withoutAddress(const base::Error& e, const localProc& p) {
  std::string m = e.message();
  // The client's errors begin "<method> <url>: ".
  if (size_t sp = m.find(' '); !p.base.empty() && sp != std::string::npos && m.compare(sp + 1, p.base.size(), p.base) == 0)
    if (size_t colon = m.find(": ", sp); colon != std::string::npos) m = "local engine" + m.substr(colon);
  // An empty base would match at every position and never finish, hence the npos start; the socket
  // loop below guards itself the same way.
  for (size_t at = p.base.empty() ? std::string::npos : m.find(p.base); at != std::string::npos; at = m.find(p.base, at))
    m.replace(at, p.base.size(), "the local engine");
  const std::string sock = p.socket.empty() ? std::string() : "unix:" + p.socket;
  for (size_t at = sock.empty() ? std::string::npos : m.find(sock); at != std::string::npos; at = m.find(sock, at))
    m.replace(at, sock.size(), "the local engine");
  return base::Error(std::move(m), e.kind());
}

base::Error canceledError() { return base::Error("context canceled", std::string(net::fail::kCanceled)); }

base::Status waitHealthy(std::stop_token stop, const localProc& p, std::string_view log_name,
                         const HealthWait& wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait.limit;
  net::Client client(net::ClientOptions{.connect_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(wait.probe),
                                        .timeout = std::chrono::duration_cast<std::chrono::milliseconds>(wait.probe),
                                        .max_idle_per_host = 1,
                                        .max_body = 1 << 16});
  for (;;) {
    // A failed probe or a status other than 200 only means "not ready yet", so its error is
    // dropped and the loop goes on.
    net::ClientRequest req{.method = "GET", .url = p.base + "/health", .stop = stop};
    req.unix_socket = p.socket;
    auto resp = client.Stream(req, [](const net::ClientResponse&) { return true; },
                              [](std::string_view) { return true; });
    if (resp && resp->status == 200) return base::Ok();
    if (stop.stop_requested()) return base::Err(canceledError());
    // Serves as the pause between probes too, and the process's exit cuts it short.
    if (p.done->WaitFor(wait.every, stop))
      return base::Err(base::StrCat("local engine exited while loading the model; see ", log_name));
    if (stop.stop_requested()) return base::Err(canceledError());
    // Checked after a probe and a pause, so even a zero limit gets one probe, and the wait can
    // overrun the limit by about one of each.
    if (std::chrono::steady_clock::now() >= deadline) return base::Err("local engine did not load the model in time");
  }
}

void stopProc(const localProc& p) {
  if (p.cmd && p.cmd->Pid() > 0 && !p.done->Closed()) {
    // The handle's own tree kill: it checks the start time, so a reused pid is spared.
    p.cmd->KillTree();
    p.done->WaitFor(std::chrono::seconds(5));
  }
  // Runs even if the process was never started or the wait above timed out.
  if (!p.socket.empty()) ::unlink(p.socket.c_str());
}

base::Result<fs::path> engineSocketDir(const fs::path& data) {
  // A socket's path must fit sun_path (108 bytes with its end): "<dir>/e-<pid>-<n>.sock".
  constexpr size_t kRoom = sizeof(sockaddr_un{}.sun_path) - 1 - 32;
  auto check = [](const fs::path& dir) -> base::Result<fs::path> {
    // lstat does not follow links, so a symlink fails the S_ISDIR test even when it points to a
    // suitable folder.
    struct stat st{};
    if (::lstat(dir.c_str(), &st) != 0)
      return base::Err(base::StrCat("engine sockets: ", dir.string(), ": ", std::strerror(errno)));
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
      return base::Err(
          base::StrCat("engine sockets: ", dir.string(), " is not a folder of this user closed to others"));
    return dir;
  };
  fs::path dir = data / "sockets";
  if (dir.string().size() <= kRoom) {
    // An existing entry is accepted here and judged by check. Only the last level is created, so
    // data must already exist.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
      return base::Err(base::StrCat("engine sockets: ", dir.string(), ": ", std::strerror(errno)));
    return check(dir);
  }
  static std::mutex mu;
  static fs::path made;
  std::lock_guard l(mu);
  // One temporary folder serves the whole process; it is checked again on each call, and replaced
  // if it has since been removed.
  if (!made.empty() && check(made)) return made;
  std::string tmpl = (fs::temp_directory_path() / "velmor-engines-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return base::Err(base::StrCat("engine sockets: ", std::strerror(errno)));
  made = tmpl;
  return check(made);
}

base::Result<std::shared_ptr<localProc>> startLocalProc(std::stop_token stop, const LaunchSpec& spec,
                                                        base::Clock& clock) {
  platform::SpawnOptions o;
  o.argv.push_back(spec.program.string());
  o.argv.insert(o.argv.end(), spec.args.begin(), spec.args.end());
  o.dir = spec.program.parent_path();
  o.env_mode = platform::SpawnOptions::EnvMode::kInherit;
  o.env = withEngineEnv(spec.env);
  std::string key;
  if (!spec.key_env.empty()) {
    key = newEngineKey();
    o.env.push_back(base::StrCat(spec.key_env, "=", key));
  }
  std::string header = base::StrCat("\n=== ", base::FormatRFC3339(clock.Now()), " start ", spec.log_title,
                                    spec.socket.empty() ? base::StrCat(" on port ", spec.port)
                                                        : base::StrCat(" on ", spec.socket.filename().string()),
                                    "\n");
  // A socket file left by an engine that did not end cleanly would make the bind fail.
  if (!spec.socket.empty()) ::unlink(spec.socket.c_str());
  // If the header can't be written, the sinks keep their defaults and the start goes ahead without
  // this log.
  if (base::AppendFile(spec.log, header, base::kModePublic)) {
    o.stdout_sink = platform::Sink::File(spec.log);
    o.stderr_sink = platform::Sink::File(spec.log);
  }
  auto started = spawnEngine(std::move(o));
  if (!started) return base::Err(base::StrCat(spec.start_error, ": ", started.error().message()));
  auto p = std::make_shared<localProc>();
  p->cmd = std::make_shared<platform::Process>(std::move(*started));
  (void)attachEngine(p->cmd.get());
  p->model = spec.model;
  p->embed = spec.embed;
  p->port = spec.port;
  p->key = std::move(key);
  p->socket = spec.socket.string();
  // On a socket the host name only completes the URL; waitHealthy passes the socket path
  // separately.
  p->base = p->socket.empty() ? "http://127.0.0.1:" + std::to_string(spec.port) : "http://localhost";
  // Holds the process handle and the signal, not p, so both outlive a localProc that is dropped
  // early.
  std::thread([cmd = p->cmd, done = p->done] {
    cmd->Wait();
    done->Close();
  }).detach();
  // Cancellation, early exit and timeout all end here, and stopProc clears up the process and its
  // socket file.
  if (auto st = waitHealthy(stop, *p, spec.log.filename().string(), spec.wait); !st) {
    stopProc(*p);
    return base::Err(st.error());
  }
  return p;
}

}  // namespace velmor
