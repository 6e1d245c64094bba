#include "client/app/main/start.h"

#include <sys/stat.h>

#include <array>
#include <cstdlib>
#include <condition_variable>
#include <future>
#include <iostream>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/flags.h"
#include "base/log.h"
#include "client/app/account.h"
#include "client/app/endpoints.h"
#include "client/app/main/cli.h"
#include "client/app/main/server.h"
#include "client/app/platform.h"
#include "client/app/registry_store.h"
#include "client/app/tor.h"
#include "client/app/slots.h"
#include "client/app/store.h"
#include "client/app/update.h"
#include "client/share/gpus.h"
#include "client/share/manager.h"
#include "client/share/probe.h"
#include "client/local/engines.h"
#include "client/local/ollama.h"
#include "client/local/ollama_port.h"
#include "client/local/routing.h"
#include "net/client.h"
#include "net/server.h"
#include "net/url.h"
#include "platform/signals.h"
#include "platform/system.h"

namespace velmor {

namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 10> kCommands = {"models", "list",  "run",   "connect", "help",
                                                        "key",    "presets", "login", "share",   "service"};

// The route table is built after the port is claimed; requests that arrive before wait
// for it.
struct LateService {
  std::promise<net::Service> promise;
  std::shared_future<net::Service> ready = promise.get_future().share();

  net::Service AsService() {
    net::Service s;
    s.handler = [this](const net::Request& req, net::ResponseWriter& w) { ready.get().handler(req, w); };
    s.body_limit = [this](const net::Request& head) -> size_t {
      if (ready.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return kMaxProxyBody;
      return ready.get().body_limit(head);
    };
    s.run_inline = [this](const net::Request& head) {
      if (ready.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return false;
      const net::Service& svc = ready.get();
      return svc.run_inline && svc.run_inline(head);
    };
    s.head_only = [this](const net::Request& head) {
      if (ready.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return false;
      const net::Service& svc = ready.get();
      return svc.head_only && svc.head_only(head);
    };
    s.accept = [this](const std::string& local, const std::string& remote, std::any& connection) {
      if (ready.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return true;
      const net::Service& svc = ready.get();
      return !svc.accept || svc.accept(local, remote, connection);
    };
    return s;
  }
};

std::string JoinHostPort(std::string_view host, int port) {
  std::string h(host);
  if (h.find(':') != std::string::npos) h = "[" + h + "]";
  return h + ":" + std::to_string(port);
}

void OpenBrowser(const std::string& url) { (void)platform::OpenURL(url); }

}  // namespace

fs::path AbsoluteFolder(const fs::path& dir) {
  std::error_code ec;
  fs::path abs = fs::absolute(dir, ec);
  return ec ? dir : abs.lexically_normal();
}

base::Result<fs::path> DataFolder(const Defaults& defaults) {
  auto base = BASE_TRY(platform::ConfigDir());
  return base / defaults.folder_name;
}

bool IsCommandName(std::string_view word) {
  for (std::string_view c : kCommands)
    if (c == word) return true;
  return false;
}

namespace {

// The exit status when the start-up ends at a step; nothing when it goes on.
using Exit = std::optional<int>;

// A first argument (other than -data and its value) naming a command runs the command line.
int RunCommands(const std::vector<std::string>& args, const Defaults& defaults, std::ostream& out,
                std::ostream& err) {
  CLIEnv env;
  env.defaults = defaults;
  // share status counts the node agents sharing would run, by the sharing manager's rule.
  env.agents = [](const MachineProfile& profile, const Config& cfg) {
    return static_cast<int>(groupsOf(profile, cfg.gpu_split).size());
  };
  return RunCommandLine(args, std::cin, out, err, env);
}

// The window-mode flags, as the flag set holds them.
struct WindowFlags {
  std::string* gateway;
  std::string* data;
  std::string* listen;
  std::string* dravok;
  std::string* update_url;
  bool* no_browser;
  bool* version;
  bool* probe;
};

WindowFlags DefineWindowFlags(base::FlagSet& fs, const Defaults& defaults) {
  WindowFlags f{};
  f.gateway = fs.String("gateway", "", "platform gateway address (saved; default " + defaults.gateway + ")");
  f.data =
      fs.String("data", "", "where the client keeps its settings, key and downloads (default: the user's config folder)");
  f.listen = fs.String("listen", JoinHostPort(defaults.listen_host, defaults.port),
                       "address of the local web page (loopback only)");
  f.dravok = fs.String("dravok", "", "path of dravok (default: next to this program)");
  f.update_url = fs.String(
      "update-url", "",
      "where the signed release manifest is (default " + defaults.gateway + "/client/manifest.json)");
  f.no_browser = fs.Bool("no-browser", false, "do not open the page in the browser");
  f.version = fs.Bool("version", false, "print the version");
  f.probe = fs.Bool("probe", false,
                    "print what this computer offers (GPUs, the engine that would be used, how much of the "
                    "GPU other programs use) and exit");
  return f;
}

// -version and -probe print their text and end the program.
Exit PrintVersionOrProbe(const WindowFlags& f, const Defaults& defaults, std::ostream& out) {
  if (*f.version) {
    out << "velmor " << defaults.version << "\n";
    return 0;
  }
  if (*f.probe) {
    out << probeHardware();
    return 0;
  }
  return std::nullopt;
}

// The page's host and port. The page listens on IPv4 loopback only: the guard admits no
// other host. The account key must not cross the network in clear text.
Exit CheckAddresses(const WindowFlags& f, std::pair<std::string, uint16_t>& page_addr, std::ostream& err) {
  auto hp = net::SplitHostPort(*f.listen);
  if (!hp || (hp->first != "127.0.0.1" && hp->first != "localhost")) {
    err << "the page must listen on a loopback address (127.0.0.1:port)\n";
    return 2;
  }
  if (!f.gateway->empty() && net::PlainToRemote(*f.gateway)) {
    err << "the gateway address must look like https://host\n";
    return 2;
  }
  page_addr = std::move(*hp);
  return std::nullopt;
}

// The data folder (from -data, else the user's config folder) and dravok's path (from
// -dravok, else beside this program).
Exit FindFolders(const WindowFlags& f, const Defaults& defaults, fs::path& dir, fs::path& dravok_path,
                 std::ostream& err) {
  if (!f.data->empty()) {
    dir = AbsoluteFolder(*f.data);
  } else {
    auto d = DataFolder(defaults);
    if (!d) {
      err << "no config folder: " << d.error().message() << "\n";
      return 1;
    }
    dir = AbsoluteFolder(*d);
  }
  dravok_path = *f.dravok;
  if (dravok_path.empty()) {
    if (auto exe = platform::ExecutablePath(); exe) dravok_path = exe->parent_path() / "dravok";
  }
  return std::nullopt;
}

// The data folder made owner-only and the log opened in it; without them the log stays
// on standard error.
void OpenDataFolderAndLog(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (!ec && ::chmod(dir.c_str(), 0700) == 0) (void)base::log::OpenFile(dir / "client.log");
}

// The local page's server: its handler comes later (LateService).
std::unique_ptr<net::Server> NewPageServer(LateService& late) {
  net::ServerOptions so;
  so.header_timeout = std::chrono::seconds(10);
  // Connections stay below the descriptor limit (followed as it changes), with room for
  // the calls to the platform and the files the client writes.
  so.FollowDescriptorLimit();
  so.idle_timeout = std::chrono::milliseconds(0);
  so.body_timeout = std::chrono::milliseconds(0);
  so.max_body_bytes = kMaxProxyBody;
  return std::make_unique<net::Server>(so, late.AsService());
}

// Single instance: the page's port is claimed, or a velmor already serving there is
// shown (and this one ends with 0); with the default address taken by another program,
// the first free fallback port is used. page and page_addr follow the port taken.
Exit ClaimPagePort(net::Server& http, const WindowFlags& f, bool listen_given, const Defaults& defaults,
                   std::pair<std::string, uint16_t>& page_addr, std::string& page, std::ostream& err) {
  const std::string host = page_addr.first;
  page = "http://" + *f.listen + "/";
  auto bound = http.ListenTCP(*f.listen);
  if (bound) return std::nullopt;
  net::Client probe_client(net::ClientOptions{.connect_timeout = std::chrono::seconds(3),
                                              .timeout = std::chrono::seconds(3),
                                              .max_body = 1 << 20});
  auto resp = probe_client.Do({.method = "GET", .url = page, .max_body = size_t(1) << 20});
  if (resp && !resp->headers.Get("X-Velmor").empty()) {
    if (!*f.no_browser) OpenBrowser(page);
    http.Shutdown(std::chrono::milliseconds(0));
    return 0;
  }
  if (listen_given) {
    err << "cannot listen on " << *f.listen << ": " << bound.error().message() << "\n";
    return 1;
  }
  bool taken = false;
  for (int p = defaults.fallback_port_first; p <= defaults.fallback_port_last && !taken; ++p) {
    std::string addr = JoinHostPort(host, p);
    if (auto b = http.ListenTCP(addr); b) {
      taken = true;
      page = "http://" + addr + "/";
      page_addr.second = static_cast<uint16_t>(p);
    }
  }
  if (!taken) {
    err << "cannot listen on " << *f.listen << ": " << bound.error().message() << "\n";
    return 1;
  }
  base::log::Warn("the usual port is taken by another program; using another", {{"page", page}});
  return std::nullopt;
}

// The client's parts around the local server, in the order they are made (and so
// destroyed in reverse).
struct Parts {
  Config cfg;
  std::shared_ptr<Endpoints> endpoints;
  net::ClientOptions client_options;
  std::shared_ptr<net::Client> direct;
  std::shared_ptr<Failover> failover;
  std::shared_ptr<TorSwitch> tor;
  std::unique_ptr<Platform> platform;
  std::shared_ptr<Manager> sharing;
  std::shared_ptr<RegistryStore> registry;
  std::unique_ptr<Server> server;
  std::unique_ptr<AccountPages> pages;
  std::unique_ptr<Updater> updater;
  std::shared_ptr<LocalRunner> local_runner;
  std::shared_ptr<LocalASR> local_asr;
  std::shared_ptr<PresetStore> presets;
  std::unique_ptr<ModelRouter> model_router;
  std::shared_ptr<OllamaPort> ollama_port;
};

// The endpoint list and the platform client over the Tor switch over the failover over
// one shared HTTP client.
void WirePlatform(Parts& p, Store& store, const fs::path& dir, const Defaults& defaults) {
  p.cfg = store.Get();
  p.endpoints = OpenEndpoints(dir, {defaults.gateway});
  p.endpoints->SetPrimary(p.cfg.gateway);
  p.client_options = net::ClientOptions{.ca_file = defaults.extra_ca_file};
  p.direct = std::make_shared<net::Client>(p.client_options);
  p.failover = std::make_shared<Failover>(p.direct, p.endpoints);
  p.tor = std::make_shared<TorSwitch>(store, p.failover, defaults, p.client_options);
  std::string base = p.cfg.gateway;
  while (!base.empty() && base.back() == '/') base.pop_back();
  p.platform = std::make_unique<Platform>(base, p.tor);
}

// The sharing manager (joins, runs dravok serve under the consent and idle rules) and
// the engine build registry: sources from VELMOR_REGISTRY_URLS and the gateway
// addresses, fetched through the Tor switch straight over the plain client (no failover).
void WireSharing(Parts& p, Store& store, const fs::path& dir, const fs::path& dravok_path, const Defaults& defaults) {
  p.sharing = NewManager(store, *p.platform, dir, dravok_path, defaults);
  std::vector<std::string> registry_gateways{p.cfg.gateway};
  for (const std::string& u : p.endpoints->URLs()) registry_gateways.push_back(u);
  const char* registry_env = std::getenv("VELMOR_REGISTRY_URLS");
  p.registry = NewRegistryStore(RegistrySources(registry_env ? registry_env : "", registry_gateways, defaults),
                                defaults.release_keys, dir, defaults);
  if (p.registry) {
    p.registry->Client = std::make_shared<TorSwitch>(store, p.direct, defaults, p.client_options);
    p.registry->useClasses = [](const Registry& r) { useClasses(r.builds, r.gpu_classes); };
  }
  p.sharing->Registry = p.registry;
}

// The local server and the account pages bound into it.
void WireServer(Parts& p, Store& store, const Defaults& defaults) {
  p.server = std::make_unique<Server>(store, std::make_shared<PlatformClientTarget>(store, *p.platform), p.sharing,
                                      defaults.version, defaults);
  p.pages = std::make_unique<AccountPages>(AccountPages{
      store, *p.platform, p.endpoints, [sharing = p.sharing] { sharing->Stop(); }, p.server->chat_search});
  BindAccountPages(p.server->routes, *p.pages);
}

// The self-updater (manifests and downloads through the Tor switch over the failover)
// and its routes, the automatic-update switch and the Tor switch.
void WireUpdaterAndSwitches(Parts& p, Store& store, const std::string& update_url, const fs::path& dir,
                            const Defaults& defaults) {
  fs::path exe_dir;
  if (auto exe = platform::ExecutablePath(); exe) exe_dir = exe->parent_path();
  p.updater = NewUpdater(update_url, defaults.release_keys, defaults.version, exe_dir, dir / "update", defaults);
  RouteSlots& routes = p.server->routes;
  if (p.updater) {
    Updater* up = p.updater.get();
    up->Endpoints = p.endpoints;
    up->Client = p.tor;
    up->fetch.Client = p.tor;
    up->Auto = [&store] { return store.Get().AutoUpdate(); };
    routes.update_check = [up](const net::Request& req, net::ResponseWriter& w) { HandleUpdateCheck(*up, req, w); };
    routes.update_apply = [up](const net::Request& req, net::ResponseWriter& w) { HandleUpdateApply(*up, req, w); };
    routes.update_view = [up] { return base::json::Encode(up->View()).value_or("{}"); };
  }
  routes.autoupdate = [&store](const net::Request& req, net::ResponseWriter& w) { HandleAutoUpdate(store, req, w); };
  routes.tor = [&store](const net::Request& req, net::ResponseWriter& w) {
    if (req.method == "POST") HandleTorPost(store, req, w);
    else HandleTorGet(store, req, w);
  };
}

// Hardware facts (the machine profile with a 30 s cache, the probe), the llama.cpp and
// speech runners with the speech route, presets, the OpenAI-, Anthropic- and
// Ollama-style routes (to a local model or the platform) and the Ollama port, whose
// watcher the start-up runs.
void WireLocalInference(Parts& p, Store& store, const fs::path& dir, const Defaults& defaults) {
  Server& server = *p.server;
  server.local = std::make_shared<HardwareLocal>(server.local);
  p.local_runner = std::make_shared<LocalRunner>(dir);
  p.local_runner->OllamaDir = defaultOllamaDir();
  p.local_asr = std::make_shared<LocalASR>(dir);
  server.local = std::make_shared<LocalEngines>(p.local_runner, p.local_asr, server.local);
  server.routes.transcriptions = [local_asr = p.local_asr](const net::Request& req, net::ResponseWriter& w) {
    v1Audio(local_asr.get(), req, w);
  };
  p.presets = std::make_shared<PresetStore>(dir / "presets.json");
  p.model_router = std::make_unique<ModelRouter>(store, server.platform, p.local_runner, p.presets);
  BindModelRoutes(server.routes, *p.model_router);
  BindCompatRoutes(server.routes, *p.model_router, defaults.version);
  p.ollama_port = std::make_shared<OllamaPort>(store, *p.model_router, defaults.version);
  p.ollama_port->peer_uid = server.peer_uid;
  p.ollama_port->uid = server.uid;
  server.routes.ollama = [port = p.ollama_port.get()](const net::Request& req, net::ResponseWriter& w) {
    port->ollamaAPI(req, w);
  };
  server.local = std::make_shared<OllamaWatching>(p.ollama_port, server.local);
}

// Waits for a signal, a serving failure or the page's quit call.
void WaitForTheEnd(std::stop_token signals, std::stop_token quit, std::stop_token run) {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  auto wake = [&] {
    std::lock_guard l(mu);
    done = true;
    cv.notify_all();
  };
  std::stop_callback on_signal(signals, wake);
  std::stop_callback on_quit(quit, wake);
  std::stop_callback on_run(run, wake);
  std::unique_lock l(mu);
  cv.wait(l, [&] { return done; });
}

// Serves the page until the end, then stops sharing, the local engines, the server and
// the background tasks.
int Serve(Parts& p, LateService& late, net::Server& http, uint16_t port, const std::string& page, const fs::path& dir,
          bool no_browser, const Defaults& defaults, std::ostream& out) {
  Server& server = *p.server;
  late.promise.set_value(server.Handler(std::to_string(port)));
  base::log::Info("velmor", {{"version", defaults.version}, {"page", page}, {"gateway", p.cfg.gateway},
                             {"data", dir.string()}});
  std::stop_token signals = platform::StopOnSignals();
  std::stop_source run;
  std::jthread updates;
  if (p.updater)
    updates = std::jthread([up = p.updater.get(), tok = run.get_token()] { up->Run(tok, std::chrono::hours(6)); });
  std::jthread ollama([&server, tok = run.get_token()] { server.local->WatchOllama(tok); });
  p.sharing->Apply();

  // A Linux desktop program started from a terminal also says where its page is.
  out << "velmor: the page is at " << page << std::endl;
  if (!no_browser) OpenBrowser(page);

  WaitForTheEnd(signals, server.QuitToken(), run.get_token());

  p.sharing->Stop();
  server.local->StopLocal();
  server.local->StopASR();
  http.Shutdown(std::chrono::seconds(5));
  run.request_stop();
  ollama.join();
  if (updates.joinable()) updates.join();
  base::log::Info("velmor stopped");
  return 0;
}

}  // namespace

int Main(int argc, char** argv, const Defaults& defaults, std::ostream& out, std::ostream& err) {
  std::vector<std::string> args(argv, argv + argc);
  if (WantsCommandLine(args)) return RunCommands(args, defaults, out, err);

  base::FlagSet fs("velmor", base::ErrorHandling::kContinueOnError);
  fs.SetOutput(err);
  const WindowFlags f = DefineWindowFlags(fs, defaults);
  if (auto st = fs.Parse(args); !st) return base::IsHelpRequested(st.error()) ? 0 : 2;
  if (Exit e = PrintVersionOrProbe(f, defaults, out)) return *e;
  std::pair<std::string, uint16_t> page_addr;
  if (Exit e = CheckAddresses(f, page_addr, err)) return *e;
  fs::path dir, dravok_path;
  if (Exit e = FindFolders(f, defaults, dir, dravok_path, err)) return *e;
  OpenDataFolderAndLog(dir);

  auto opened = OpenStore(dir, defaults.gateway, defaults);
  if (!opened) {
    err << opened.error().message() << "\n";
    return 1;
  }
  Store& store = **opened;
  if (!f.gateway->empty()) (void)store.Update([&](Config& c) { c.gateway = *f.gateway; });

  LateService late;
  std::unique_ptr<net::Server> http = NewPageServer(late);
  std::string page;
  if (Exit e = ClaimPagePort(*http, f, fs.Given("listen"), defaults, page_addr, page, err)) return *e;

  Parts parts;
  WirePlatform(parts, store, dir, defaults);
  WireSharing(parts, store, dir, dravok_path, defaults);
  WireServer(parts, store, defaults);
  WireUpdaterAndSwitches(parts, store, *f.update_url, dir, defaults);
  WireLocalInference(parts, store, dir, defaults);
  return Serve(parts, late, *http, page_addr.second, page, dir, *f.no_browser, defaults, out);
}

}  // namespace velmor
