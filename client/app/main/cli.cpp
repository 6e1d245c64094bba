/*
 * Splits the program's arguments into a data folder and a command, opens the store in that folder
 * and hands both to RunCommand, whose result becomes the exit code. Separately, it finds a client
 * already serving on a loopback port and talks to it over HTTP. runningClient does the finding,
 * with a quick TCP probe and then a GET of the page, and collects the cookies that come back.
 * callClient needs its result, because every request goes to that base address with those cookies.
 */
#include "client/app/main/cli.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <istream>
#include <nlohmann/json.hpp>
#include <ostream>
#include <set>

#include "base/flags.h"
#include "base/json.h"
#include "base/json_dynamic.h"
#include "base/strings.h"
#include "client/app/endpoints.h"
#include "client/app/main/commands.h"
#include "client/app/main/server.h"
#include "client/app/main/start.h"
#include "client/app/platform.h"
#include "client/app/tor.h"
#include "client/local/models.h"
#include "client/local/presets.h"
#include "client/local/routing.h"
#include "client/local/runner.h"
#include "net/client.h"
#include "net/url.h"
#include "net/writer.h"
#include "platform/signals.h"
#include "platform/system.h"

namespace velmor {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string_view kCLIUsage =
    "用法：velmor <命令>\n"
    "\n"
    "  velmor models                 列出网络现在提供的模型\n"
    "  velmor run [模型] [提问...]    在终端里聊天（不写模型就是 auto，由汐桥替你选）；带上提问就回答一次后退出，也可以从管道读入\n"
    "  velmor presets                列出本机保存的预设（在客户端账户页里新建）\n"
    "  velmor connect <软件>          告诉你怎样把软件接到汐桥：claude、openwebui、continue、cursor、python\n"
    "  velmor login                  登录（没有桌面的服务器：echo 你的API密钥 | velmor login）\n"
    "  velmor share status|on|off    查看、同意并开始、停止共享本机的 GPU（服务器用：velmor share on --yes --always）\n"
    "  velmor service install        登录桌面后自动启动客户端（XDG 自启动项）；service uninstall 取消\n"
    "  velmor key                    显示这台电脑登录用的 API 密钥（小心，别贴到公开的地方）\n"
    "  velmor                        （不带命令）打开客户端的页面\n"
    "\n"
    "加 -data <目录> 可以指定客户端的数据目录。需要先在客户端里登录；账户页里开着“经 Tor 访问”时，这里也走 Tor。\n";

namespace {

// Caps the reply both when looking for a client and when calling one.
constexpr size_t kMaxClientReply = size_t(1) << 20;

// WantsCommandLine knows commands by this list alone: a word left out of it does not count as a
// command there, even if RunCommand would accept it.
constexpr std::string_view kCommands[] = {"models", "list",    "run",   "connect", "help",
                                          "key",    "presets", "login", "share",   "service"};

bool IsCommand(std::string_view w) { return std::ranges::find(kCommands, w) != std::end(kCommands); }

// On Windows the program attaches to the console it was started from; on Linux the
// standard streams are already there.
void attachConsole() {}

// Whether a TCP connection to 127.0.0.1:port opens within limit.
bool ProbeTCP(int port, std::chrono::milliseconds limit) {
  if (port <= 0 || port > 65535) return false;
  // The socket is non-blocking so that connect returns at once and the poll below can hold the
  // wait to the limit.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  if (rc == 0) {
    ok = true;
  } else if (errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    // A result of 0 means the limit passed and -1 that poll failed; both count as not open.
    if (::poll(&p, 1, static_cast<int>(limit.count())) == 1) {
      int soerr = 0;
      socklen_t len = sizeof soerr;
      // Being writable only says the attempt has ended. A refused connection ends up here too, and
      // SO_ERROR is what tells it from an open one.
      ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) == 0 && soerr == 0;
    }
  }
  ::close(fd);
  return ok;
}

}  // namespace

bool WantsCommandLine(const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "-data") {
      // Steps over the folder's name, so {"-data", "run"} is no command, while {"-data", "/tmp/v",
      // "run"} is one.
      ++i;
      continue;
    }
    return IsCommand(args[i]);
  }
  return false;
}

base::Result<CLIArgs> cliDataDir(const std::vector<std::string>& args, const CLIEnv& env) {
  CLIArgs out;
  std::optional<fs::path> dir;
  for (size_t i = 0; i < args.size(); ++i) {
    // For {"-data", "a", "-data", "b", "models"} dir ends as b and rest as {"models"}. The bounds
    // test keeps args[i + 1] inside the vector when "-data" comes last.
    if (args[i] == "-data" && i + 1 < args.size()) {
      dir = args[i + 1];
      ++i;
      continue;
    }
    out.rest.push_back(args[i]);
  }
  if (dir) {
    out.dir = AbsoluteFolder(*dir);
    return out;
  }
  auto base = env.config_dir ? env.config_dir() : platform::ConfigDir();
  if (!base) return std::unexpected(base.error());
  out.dir = AbsoluteFolder(*base / env.defaults.folder_name);
  return out;
}

int RunCLI(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err,
           const CLIEnv& env) {
  auto parsed = cliDataDir(args, env);
  if (!parsed) {
    err << "no config folder: " << parsed.error().message() << "\n";
    return 1;
  }
  // Returns before the store is opened, and guarantees that rest[0] exists further down.
  if (parsed->rest.empty()) {
    out << kCLIUsage;
    return 0;
  }
  auto store = OpenStore(parsed->dir, env.defaults.gateway, env.defaults);
  if (!store) {
    err << store.error().message() << "\n";
    return 1;
  }
  const std::string cmd = parsed->rest[0];
  std::vector<std::string> rest(parsed->rest.begin() + 1, parsed->rest.end());
  int code = RunCommand(**store, parsed->dir, in, out, err, env, cmd, rest);
  out.flush();
  err.flush();
  return code;
}

// Entry from start-up.
int RunCommandLine(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err,
                   const CLIEnv& env) {
  attachConsole();
  return RunCLI(args, in, out, err, env);
}

void cookieBag::Take(const std::vector<std::string>& values) {
  for (const std::string& v : values) {
    std::string_view pair = v;
    // Attributes after the first ';' are dropped: "a=1; Path=/" is kept as "a=1". Without a ';',
    // find gives npos and substr keeps the whole value.
    pair = pair.substr(0, pair.find(';'));
    pair = base::TrimSpace(pair);
    size_t eq = pair.find('=');
    // A value with no '=' or with an empty name is skipped. Names are not compared, so a cookie
    // set twice is sent twice.
    if (eq == std::string_view::npos || eq == 0) continue;
    pairs_.emplace_back(pair);
  }
}

std::string cookieBag::Header() const { return base::Join(pairs_, "; "); }

std::optional<RunningClient> runningClient(const Defaults& defaults) {
  // The usual port goes first and is left out of the fallback range below, so it is not tried
  // twice.
  std::vector<int> ports{defaults.port};
  for (int p = defaults.fallback_port_first; p <= defaults.fallback_port_last; ++p)
    if (p != defaults.port) ports.push_back(p);
  for (int port : ports) {
    // A port where nothing accepts costs at most about 300 ms here, where the HTTP client's own
    // timeout is 10 s.
    if (!ProbeTCP(port, 300ms)) continue;
    RunningClient rc;
    rc.base = "http://127.0.0.1:" + std::to_string(port);
    rc.client = std::make_shared<net::Client>(net::ClientOptions{.timeout = 10s, .max_body = kMaxClientReply});
    // Only the headers matter, so the body's pieces are accepted and dropped.
    auto r = rc.client->Stream({.method = "GET", .url = rc.base + "/"},
                               [](const net::ClientResponse&) { return true; },
                               [](std::string_view) { return true; });
    if (!r) continue;
    // Another program may be listening on this port; without the header the search moves on to the
    // next one.
    if (r->headers.Get("X-Velmor").empty()) continue;
    rc.cookies.Take(r->headers.Values("Set-Cookie"));
    if (rc.cookies.size() == 0) continue;
    return rc;
  }
  return std::nullopt;
}

base::Result<std::string> callClient(const RunningClient& rc, std::string_view method, std::string_view path,
                                     const std::optional<std::string>& body) {
  net::ClientRequest req;
  req.method = std::string(method);
  req.url = rc.base + std::string(path);
  if (body) {
    req.headers.Set("Content-Type", "application/json");
    req.body = *body;
  }
  req.headers.Set("X-Ondrel", "1");
  if (std::string c = rc.cookies.Header(); !c.empty()) req.headers.Set("Cookie", c);
  auto got = net::ReadCapped(*rc.client, req, kMaxClientReply);
  if (!got) return std::unexpected(got.error());
  const int status = got->status;
  const std::string& reply = got->body;
  if (status >= 200 && status <= 299) return reply;
  // Each level's kind is checked before the next lookup. A reply {"error":{"message":"busy"}}
  // fails with "busy"; one that is not JSON, has another shape or holds an empty message falls
  // through to the status line below.
  if (auto v = base::json::Parse(reply); v && v->kind() == base::json::Value::Kind::kObject) {
    if (const auto* e = v->Find("error"); e && e->kind() == base::json::Value::Kind::kObject) {
      if (const auto* m = e->Find("message"); m && m->kind() == base::json::Value::Kind::kString && !m->str().empty())
        return base::Err(m->str());
    }
  }
  return base::Err(std::to_string(status) + " " + std::string(net::StatusText(status)) + ": " + std::string(base::TrimSpace(reply)));
}

}  // namespace velmor
