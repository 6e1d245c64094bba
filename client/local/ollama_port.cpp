/*
 * Opens and closes a second listener on the Ollama port, giving way to a real Ollama on the same
 * computer. syncOllamaPort compares the stored setting with what DetectOllama finds, then opens,
 * keeps or closes the port; WatchOllama repeats this at intervals, and ollamaAPI runs it when the
 * user changes the setting. Requests pass guardOllamaPort, which checks the peer's user, the Host
 * and the Origin, before they reach the mux filled by ollamaMux. sync_mu_ lets one pass run at a
 * time, while mu_ covers the server and its address.
 */
#include "client/local/ollama_port.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/strings.h"
#include "client/app/pageapi.h"
#include "client/local/ollama.h"
#include "net/client.h"
#include "platform/peer.h"

namespace velmor {

namespace fs = std::filesystem;

namespace {

// Enough to recognise an answer; it also bounds what an unknown program on the port can make the
// probe hold.
constexpr size_t kProbeBody = 4096;
const char* const kRunningMsg = "这台电脑上的 Ollama 正在运行，11434 端口是它的。";
const char* const kBusyMsg = "11434 端口已被别的程序占用。";
const char* const kCannotOpenMsg = "无法打开 11434 端口";

// HOME wins when set and not empty; otherwise the effective user's password entry is used. With
// neither, the result is empty and the caller skips the home path.
std::string homeDir() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (const passwd* pw = ::getpwuid(::geteuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "";
}

bool exists(const std::string& p) {
  // The error_code form does not throw on a path that cannot be examined; such a path counts as
  // absent.
  std::error_code ec;
  return !p.empty() && fs::exists(p, ec);
}

std::string onPath(std::string_view name) {
  const char* path = std::getenv("PATH");
  if (!path) return "";
  for (const std::string& dir : base::Split(path, ':')) {
    // An empty PATH entry means the current directory to a shell; here it is skipped, so the
    // result does not depend on where the program was started.
    if (dir.empty()) continue;
    fs::path p = fs::path(dir) / name;
    std::error_code ec;
    // A directory of that name, or a file without execute permission, does not end the search.
    if (fs::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0) return p.string();
  }
  return "";
}

// A TCP connection to addr, waited for until it is made, refused or stop fires.
bool connects(std::stop_token stop, std::string_view addr) {
  auto hp = net::SplitHostPort(addr);
  if (!hp) return false;
  sockaddr_storage ss{};
  socklen_t len = 0;
  std::string host = hp->first;
  // inet_pton reads only numeric addresses, so the one name accepted here is translated by hand;
  // any other name gives false.
  if (host == "localhost") host = "127.0.0.1";
  if (auto* v4 = reinterpret_cast<sockaddr_in*>(&ss); ::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(hp->second);
    len = sizeof(sockaddr_in);
  } else if (auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss); ::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(hp->second);
    len = sizeof(sockaddr_in6);
  } else {
    return false;
  }
  // Non-blocking, so that connect returns at once and the wait below can watch stop.
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0) {
    ok = true;
  } else if (errno == EINPROGRESS) {
    while (!stop.stop_requested()) {
      // Waits in slices of 100 ms, so a stop request is noticed within about that time even if the
      // peer stays silent.
      pollfd p{fd, POLLOUT, 0};
      int r = ::poll(&p, 1, 100);
      if (r < 0 && errno != EINTR) break;
      if (r > 0) {
        // The socket also becomes writable when the connection fails, so only SO_ERROR tells
        // whether it was made.
        int err = 0;
        socklen_t l = sizeof(err);
        ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &l) == 0 && err == 0;
        break;
      }
    }
  }
  ::close(fd);
  return ok;
}

bool looksLikeOllama(const net::ClientResponse& head, std::string_view body) {
  if (body.find("Ollama is running") != std::string_view::npos) return true;
  // guardOllamaPort puts this header on its answers. Without the check, our own listener would
  // pass for Ollama, as its /api/version also returns a version string.
  if (head.headers.Has("X-Velmor")) return false;
  auto v = base::json::Decode<nlohmann::json>(body);
  if (!v || !v->is_object()) return false;
  auto it = v->find("version");
  return it != v->end() && it->is_string() && !it->get<std::string>().empty();
}

bool addrInUse(const base::Error& e) {
  // The error is told apart by its text, so this works only while the message contains the
  // system's wording for EADDRINUSE.
  return e.message().find(std::strerror(EADDRINUSE)) != std::string::npos;
}

}  // namespace

std::string OllamaState::Blocked() const {
  // The order matters: a running Ollama also makes the port busy, and checking port_busy first
  // would blame another program. An empty result means that nothing stands in the way.
  if (running) return kRunningMsg;
  if (installed)
    return "这台电脑上装了 Ollama（" + where +
           "）。为了不和它冲突，不会占用 11434 端口；本机接口的 Ollama 兼容仍可用在客户端自己的端口上。";
  if (port_busy) return kBusyMsg;
  return "";
}

std::vector<std::string> ollamaInstallPaths() {
  std::vector<std::string> out;
  if (std::string home = homeDir(); !home.empty()) out.push_back((fs::path(home) / ".ollama").string());
  out.push_back("/usr/share/ollama/.ollama");
  return out;
}

// The first value says whether something accepts connections at addr, the second whether it
// answers like Ollama. A port that cannot be connected to skips the HTTP requests.
std::pair<bool, bool> probeAddr(std::stop_token stop, std::string_view addr) {
  if (!connects(stop, addr)) return {false, false};
  net::Client client;
  // One deadline covers both requests: if the first takes 200 ms, the second gets the limit less
  // those 200 ms.
  const auto deadline = std::chrono::steady_clock::now() + kOllamaProbeLimit;
  for (std::string_view path : {"/api/version", "/"}) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    net::ClientRequest r{.method = "GET", .url = "http://" + std::string(addr) + std::string(path)};
    r.stop = stop;
    r.timeout = left;
    std::optional<net::ClientResponse> head;
    std::string body;
    auto resp = client.Stream(
        r,
        [&](const net::ClientResponse& h) {
          head = h;
          return true;
        },
        [&](std::string_view piece) {
          // Keeps the body within the cap whatever the piece size: with 4000 bytes held, a piece
          // of 200 adds 96, and returning false then ends the transfer.
          body.append(piece.substr(0, kProbeBody - body.size()));
          return body.size() < kProbeBody;
        });
    if (!head) continue;  // no answer: the next request
    // Judged by the head and whatever body arrived, so an answer cut off at the cap can still be
    // recognised.
    if (looksLikeOllama(*head, body)) return {true, true};
  }
  return {true, false};
}

std::pair<bool, bool> probeOllamaPort(std::stop_token stop) { return probeAddr(std::move(stop), kOllamaAddr); }

OllamaState DetectOllama(std::stop_token stop, const OllamaProbe& probe) {
  OllamaState st;
  for (const std::string& p : ollamaInstallPaths()) {
    if (exists(p)) {
      st.installed = true;
      st.where = p;
      break;
    }
  }
  // PATH is searched only when no data directory was found; the first hit is what the user is told
  // as the place of the installation.
  if (!st.installed) {
    if (std::string p = onPath("ollama"); !p.empty()) {
      st.installed = true;
      st.where = p;
    }
  }
  // The port is probed even when an installation was found, because a running Ollama gets a
  // different message from one merely installed.
  auto [busy, running] = probe ? probe(stop) : probeOllamaPort(stop);
  st.port_busy = busy;
  st.running = running;
  return st;
}

// The user of a connection to the Ollama port, found once per connection.
struct ollamaPeerSeen {
  // Kept in the connection's std::any, either by the accept hook or by the first check that can
  // tell the user.
  uid_t uid;
};

// Returns the reason for refusing a request, or nullopt to let it through. It runs on the head
// alone, so it can be used before the body is read.
std::optional<std::string_view> ollamaPortRefusal(const std::function<std::string()>& port, const PeerUID& peer_uid,
                                                  uid_t uid, const net::Request& req) {
  // The port asks for no token, so only this user's programs may spend the account.
  std::optional<uid_t> who;
  if (req.connection)
    if (const auto* seen = std::any_cast<ollamaPeerSeen>(req.connection.get())) who = seen->uid;
  if (!who) {
    // Without a lookup function the peer counts as this user. A failed lookup is not stored, so
    // the next request on the connection tries again, and the present one is refused.
    if (auto got = peer_uid ? peer_uid(req.local_addr, req.remote_addr) : base::Result<uid_t>(uid); got) {
      who = *got;
      if (req.connection) *req.connection = ollamaPeerSeen{*got};
    }
  }
  if (!who || *who != uid) return "this address is for programs on this computer";
  auto hp = net::SplitHostPort(req.headers.Get("Host"));
  const std::string want = port();
  // The Host must name this machine and the listener's own port: on port 11434, "localhost:11434"
  // passes, while another name or port is refused. This stops a web page whose host name was made
  // to resolve to this computer. An unknown port refuses everything.
  if (!hp || want.empty() || std::to_string(hp->second) != want ||
      (hp->first != "127.0.0.1" && hp->first != "localhost"))
    return "this address is for programs on this computer";
  // Any Origin at all (an empty one, or a second after it, included).
  if (req.headers.Has("Origin")) return "web pages may not use this address";
  return std::nullopt;
}

net::Handler guardOllamaPort(std::function<std::string()> port, net::Handler next, PeerUID peer_uid, uid_t uid) {
  return [port = std::move(port), next = std::move(next), peer_uid = std::move(peer_uid), uid](
             const net::Request& req, net::ResponseWriter& w) {
    // Set before the check, so refusals carry the header too and a probe does not mistake them for
    // Ollama's.
    w.header().Set("X-Velmor", "1");
    w.header().Set("Cache-Control", "no-store");
    if (auto refused = ollamaPortRefusal(port, peer_uid, uid, req)) return net::WriteError(w, 403, *refused);
    next(req, w);
  };
}

// peer_uid and uid are copied into the handlers each time the port opens; changing them later does
// not affect a listener already open.
OllamaPort::OllamaPort(Store& store, ModelRouter& router, std::string version, base::Clock& clock)
    : peer_uid(&platform::LoopbackPeerUID),
      uid(::geteuid()),
      store_(store),
      router_(router),
      version_(std::move(version)),
      clock_(clock) {}

// The server's handlers hold a pointer to the router, so the listener has to be gone before this
// object and the router are.
OllamaPort::~OllamaPort() { close(); }

OllamaState OllamaPort::detectOllama(std::stop_token stop) {
  if (ollamaDetect) return ollamaDetect(std::move(stop));
  return DetectOllama(std::move(stop), nullptr);
}

bool OllamaPort::open() {
  std::lock_guard l(mu_);
  return srv_ != nullptr;
}

std::string OllamaPort::Addr() {
  std::lock_guard l(mu_);
  return srv_ ? addr_ : "";
}

void OllamaPort::close() {
  std::unique_ptr<net::Server> srv;
  {
    // The server is taken out under the lock but shut down after it is released, so open() and
    // Addr() need not wait for the shutdown. A second call finds nothing to do.
    std::lock_guard l(mu_);
    srv = std::move(srv_);
    addr_.clear();
  }
  // At once: the listener and every connection, streams too.
  if (srv) srv->Shutdown(std::chrono::milliseconds(0));
}

// With the setting off, the next pass takes the early exit in syncOllamaPort instead of trying to
// open the port again.
void OllamaPort::turnOff() {
  (void)store_.Update([](Config& c) { c.ollama_port = false; });
}

// Returns an empty string when the port's state matches the setting, otherwise the reason the port
// was closed or could not be opened. In the latter case the setting has been turned off as well.
std::string OllamaPort::syncOllamaPort(std::stop_token stop) {
  // Serialised, so a pass never finds the port the previous one just opened busy.
  std::lock_guard sync(sync_mu_);
  if (!store_.Get().ollama_port) {
    close();
    return "";
  }
  if (open()) {
    OllamaState st = detectOllama(stop);
    // While our listener is up, a busy port is no sign of another program, so only a found
    // installation makes it give way.
    if (!st.installed) return "";
    // The setting goes off first: whoever sees the port closed also sees it off.
    turnOff();
    close();
    if (st.running) return kRunningMsg;
    // The port was busy because of the listener just closed, which must not count as a conflict.
    st.port_busy = false;
    return st.Blocked();
  }
  OllamaState st = detectOllama(stop);
  if (std::string msg = st.Blocked(); !msg.empty()) {
    turnOff();
    return msg;
  }
  const std::string listen = ollamaListen.empty() ? std::string(kOllamaAddr) : ollamaListen;
  auto mux = std::make_shared<net::Router>();
  ollamaMux(*mux, router_, version_);
  // The wording must not contain "Ollama is running", since looksLikeOllama accepts that phrase
  // before it looks at the header.
  mux->Handle("GET", "/", [](const net::Request&, net::ResponseWriter& w) {
    net::WriteText(w, 200, "Velmor is running (Ollama-compatible API)");
  });
  // The guard needs the listener's port number: known from the address unless it is 0.
  auto port = std::make_shared<std::pair<std::mutex, std::string>>();
  if (auto hp = net::SplitHostPort(listen); hp && hp->second != 0) port->second = std::to_string(hp->second);
  net::Service svc;
  std::function<std::string()> port_number = [port] {
    std::lock_guard l(port->first);
    return port->second;
  };
  svc.handler = guardOllamaPort(
      port_number, [mux](const net::Request& req, net::ResponseWriter& w) { mux->Serve(req, w); }, peer_uid, uid);
  svc.body_limit = [mux](const net::Request& head) { return mux->BodyLimit(head); };
  // Another user's connection is closed as it comes, as the page port does, before it can
  // hold a connection open; one whose user cannot be told yet gets the request's 403.
  svc.accept = [peer_uid = peer_uid, uid = uid](const std::string& local, const std::string& remote,
                                                std::any& connection) {
    auto who = peer_uid ? peer_uid(local, remote) : base::Result<uid_t>(uid);
    if (!who) return true;
    connection = ollamaPeerSeen{*who};
    return *who == uid;
  };
  // Refusals are answered from the head, before the body is read; a body over the limit
  // gets the interface's own 400.
  svc.head_only = [port_number, peer_uid = peer_uid, uid = uid](const net::Request& head) {
    // The guard repeats this check in the handler and writes the 403; here it only decides that
    // the body need not be awaited.
    if (ollamaPortRefusal(port_number, peer_uid, uid, head)) return true;
    return head.too_large && head.method == "POST" && head.path != "/";
  };
  net::ServerOptions opts;
  opts.header_timeout = std::chrono::seconds(10);
  opts.idle_timeout = std::chrono::milliseconds(0);
  opts.body_timeout = std::chrono::milliseconds(0);
  auto srv = std::make_unique<net::Server>(opts, std::move(svc));
  auto bound = srv->ListenTCP(listen);
  if (!bound) {
    turnOff();
    // Another program can take the port between the probe and the bind, so a busy port is reported
    // here too.
    return addrInUse(bound.error()) ? kBusyMsg : kCannotOpenMsg;
  }
  // Replaces the requested number with the one really bound, which is what makes port 0 usable
  // with the Host check.
  if (auto hp = net::SplitHostPort(*bound)) {
    std::lock_guard l(port->first);
    port->second = std::to_string(hp->second);
  }
  // Set together and only after a successful bind, so open() and Addr() do not show a listener
  // that failed.
  std::lock_guard l(mu_);
  srv_ = std::move(srv);
  addr_ = *bound;
  return "";
}

void OllamaPort::WatchOllama(std::stop_token stop) {
  while (!stop.stop_requested()) {
    // The first pass runs at once, so a setting saved earlier opens the port without waiting an
    // interval. The message is dropped here; a conflict still shows in the setting being turned
    // off.
    syncOllamaPort(stop);
    if (!clock_.SleepFor(kOllamaWatchEvery, stop)) break;
  }
  close();
}

void OllamaPort::ollamaAPI(const net::Request& req, net::ResponseWriter& w) {
  struct OnBody {
    bool on = false;
    BASE_JSON_FIELDS(Field("on", &OnBody::on));
  };
  // A function rather than a value, so that after a POST it is evaluated once the sync has settled
  // the setting.
  auto state = [&] {
    OllamaState st = detectOllama(req.stop);
    return nlohmann::json{{"on", store_.Get().ollama_port},
                          {"open", open()},
                          {"detected", nlohmann::json::parse(base::json::Encode(st).value_or("{}"))},
                          {"blocked", st.Blocked()},
                          {"why_off", ""}};
  };
  if (req.method != "POST") return writeJSON(w, 200, state());
  OnBody in;
  if (!readJSON(w, req, in)) return;
  (void)store_.Update([&](Config& c) { c.ollama_port = in.on; });
  // Run in the request itself, so the answer tells whether the port really opened. When it did
  // not, the sync has already taken back the setting stored above, and the client gets the reason
  // with a 409.
  std::string msg = syncOllamaPort(req.stop);
  if (in.on && !msg.empty()) return writeError(w, 409, msg);
  writeJSON(w, 200, state());
}

}  // namespace velmor
