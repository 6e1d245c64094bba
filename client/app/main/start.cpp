#include "client/app/main/start.h"

#include <sys/stat.h>

#include <array>
#include <cstdlib>
#include <condition_variable>
#include <future>
#include <iostream>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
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

int Main(int argc, char** argv, const Defaults& defaults, std::ostream& out, std::ostream& err) {
  std::vector<std::string> args(argv, argv + argc);

  // 1. A first argument (other than -data and its value) naming a command runs the
  // command line.
  if (WantsCommandLine(args)) {
    CLIEnv env;
    env.defaults = defaults;
    // share status counts the node agents sharing would run, by the sharing manager's rule.
    env.agents = [](const MachineProfile& profile, const Config& cfg) {
      return static_cast<int>(groupsOf(profile, cfg.gpu_split).size());
    };
    return RunCommandLine(args, std::cin, out, err, env);
  }

  // 2. Window-mode flags.
  base::FlagSet fs("velmor", base::ErrorHandling::kContinueOnError);
  fs.SetOutput(err);
  std::string* gateway = fs.String(
      "gateway", "", "platform gateway address (saved; default " + defaults.gateway + ")");
  std::string* data =
      fs.String("data", "", "where the client keeps its settings, key and downloads (default: the user's config folder)");
  std::string* listen = fs.String("listen", JoinHostPort(defaults.listen_host, defaults.port),
                                  "address of the local web page (loopback only)");
  std::string* dravok = fs.String("dravok", "", "path of dravok (default: next to this program)");
  std::string* update_url = fs.String(
      "update-url", "",
      "where the signed release manifest is (default " + defaults.gateway + "/client/manifest.json)");
  bool* no_browser = fs.Bool("no-browser", false, "do not open the page in the browser");
  bool* version = fs.Bool("version", false, "print the version");
  bool* probe = fs.Bool("probe", false,
                        "print what this computer offers (GPUs, the engine that would be used, how much of the "
                        "GPU other programs use) and exit");
  if (auto st = fs.Parse(args); !st) return base::IsHelpRequested(st.error()) ? 0 : 2;

  // 3.
  if (*version) {
    out << "velmor " << defaults.version << "\n";
    return 0;
  }
  if (*probe) {
    out << probeHardware();
    return 0;
  }

  // 4. The page listens on IPv4 loopback only: the guard admits no other host.
  auto hp = net::SplitHostPort(*listen);
  if (!hp || (hp->first != "127.0.0.1" && hp->first != "localhost")) {
    err << "the page must listen on a loopback address (127.0.0.1:port)\n";
    return 2;
  }
  // The account key must not cross the network in clear text.
  if (!gateway->empty() && net::PlainToRemote(*gateway)) {
    err << "the gateway address must look like https://host\n";
    return 2;
  }

  // 5.
  fs::path dir;
  if (!data->empty()) {
    dir = AbsoluteFolder(*data);
  } else {
    auto d = DataFolder(defaults);
    if (!d) {
      err << "no config folder: " << d.error().message() << "\n";
      return 1;
    }
    dir = AbsoluteFolder(*d);
  }
  fs::path dravok_path = *dravok;
  if (dravok_path.empty()) {
    if (auto exe = platform::ExecutablePath(); exe) dravok_path = exe->parent_path() / "dravok";
  }

  // 6. Data folder and log; without them the log stays on standard error.
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (!ec && ::chmod(dir.c_str(), 0700) == 0) (void)base::log::OpenFile(dir / "client.log");

  // 7, 8.
  auto opened = OpenStore(dir, defaults.gateway, defaults);
  if (!opened) {
    err << opened.error().message() << "\n";
    return 1;
  }
  Store& store = **opened;
  if (!gateway->empty()) (void)store.Update([&](Config& c) { c.gateway = *gateway; });

  // 10. Single instance.
  LateService late;
  net::ServerOptions so;
  so.header_timeout = std::chrono::seconds(10);
  // Connections stay below the descriptor limit (followed as it changes), with room for
  // the calls to the platform and the files the client writes.
  so.FollowDescriptorLimit();
  so.idle_timeout = std::chrono::milliseconds(0);
  so.body_timeout = std::chrono::milliseconds(0);
  so.max_body_bytes = kMaxProxyBody;
  auto http = std::make_unique<net::Server>(so, late.AsService());
  std::string host = hp->first;
  std::string page = "http://" + *listen + "/";
  auto bound = http->ListenTCP(*listen);
  if (!bound) {
    net::Client probe_client(net::ClientOptions{.connect_timeout = std::chrono::seconds(3),
                                                .timeout = std::chrono::seconds(3),
                                                .max_body = 1 << 20});
    auto resp = probe_client.Do({.method = "GET", .url = page, .max_body = size_t(1) << 20});
    if (resp && !resp->headers.Get("X-Velmor").empty()) {
      if (!*no_browser) OpenBrowser(page);
      http->Shutdown(std::chrono::milliseconds(0));
      return 0;
    }
    if (fs.Given("listen")) {
      err << "cannot listen on " << *listen << ": " << bound.error().message() << "\n";
      return 1;
    }
    bool taken = false;
    for (int p = defaults.fallback_port_first; p <= defaults.fallback_port_last && !taken; ++p) {
      std::string addr = JoinHostPort(host, p);
      if (auto b = http->ListenTCP(addr); b) {
        taken = true;
        page = "http://" + addr + "/";
        hp->second = static_cast<uint16_t>(p);
      }
    }
    if (!taken) {
      err << "cannot listen on " << *listen << ": " << bound.error().message() << "\n";
      return 1;
    }
    base::log::Warn("the usual port is taken by another program; using another", {{"page", page}});
  }

  // 11. Wiring: the endpoint list, the platform client over the Tor switch over the
  // failover over one shared HTTP client, the sharing manager, the local server.
  Config cfg = store.Get();
  auto endpoints = OpenEndpoints(dir, {defaults.gateway});
  endpoints->SetPrimary(cfg.gateway);
  const net::ClientOptions client_options{.ca_file = defaults.extra_ca_file};
  auto direct = std::make_shared<net::Client>(client_options);
  auto failover = std::make_shared<Failover>(direct, endpoints);
  auto tor = std::make_shared<TorSwitch>(store, failover, defaults, client_options);
  std::string base = cfg.gateway;
  while (!base.empty() && base.back() == '/') base.pop_back();
  Platform platform(base, tor);
  // Sharing manager: joins, runs dravok serve under the consent and idle rules.
  std::shared_ptr<Manager> sharing = NewManager(store, platform, dir, dravok_path, defaults);
  // Engine build registry: sources from VELMOR_REGISTRY_URLS and the gateway addresses;
  // fetched through the Tor switch straight over the plain client (no failover).
  std::vector<std::string> registry_gateways{cfg.gateway};
  for (const std::string& u : endpoints->URLs()) registry_gateways.push_back(u);
  const char* registry_env = std::getenv("VELMOR_REGISTRY_URLS");
  std::shared_ptr<RegistryStore> registry = NewRegistryStore(
      RegistrySources(registry_env ? registry_env : "", registry_gateways, defaults), defaults.release_keys, dir,
      defaults);
  if (registry) {
    registry->Client = std::make_shared<TorSwitch>(store, direct, defaults, client_options);
    registry->useClasses = [](const Registry& r) { useClasses(r.builds, r.gpu_classes); };
  }
  sharing->Registry = registry;
  Server server(store, std::make_shared<PlatformClientTarget>(store, platform), sharing, defaults.version, defaults);
  AccountPages pages{store, platform, endpoints, [sharing] { sharing->Stop(); }, server.chat_search};
  BindAccountPages(server.routes, pages);
  // Self-updater: manifests and downloads go through the Tor switch over the failover.
  fs::path exe_dir;
  if (auto exe = platform::ExecutablePath(); exe) exe_dir = exe->parent_path();
  std::unique_ptr<Updater> updater =
      NewUpdater(*update_url, defaults.release_keys, defaults.version, exe_dir, dir / "update", defaults);
  if (updater) {
    Updater* up = updater.get();
    up->Endpoints = endpoints;
    up->Client = tor;
    up->fetch.Client = tor;
    up->Auto = [&store] { return store.Get().AutoUpdate(); };
    server.routes.update_check = [up](const net::Request& req, net::ResponseWriter& w) {
      HandleUpdateCheck(*up, req, w);
    };
    server.routes.update_apply = [up](const net::Request& req, net::ResponseWriter& w) {
      HandleUpdateApply(*up, req, w);
    };
    server.routes.update_view = [up] { return base::json::Encode(up->View()).value_or("{}"); };
  }
  server.routes.autoupdate = [&store](const net::Request& req, net::ResponseWriter& w) {
    HandleAutoUpdate(store, req, w);
  };
  server.routes.tor = [&store](const net::Request& req, net::ResponseWriter& w) {
    if (req.method == "POST") HandleTorPost(store, req, w);
    else HandleTorGet(store, req, w);
  };
  // Hardware facts: the machine profile (30 s cache) and the probe beside the local runners.
  server.local = std::make_shared<HardwareLocal>(server.local);
  // Local inference: the llama.cpp runner and the speech runner, and the speech route.
  auto local_runner = std::make_shared<LocalRunner>(dir);
  local_runner->OllamaDir = defaultOllamaDir();
  auto local_asr = std::make_shared<LocalASR>(dir);
  server.local = std::make_shared<LocalEngines>(local_runner, local_asr, server.local);
  server.routes.transcriptions = [local_asr](const net::Request& req, net::ResponseWriter& w) {
    v1Audio(local_asr.get(), req, w);
  };
  // Presets and the OpenAI-style model list and chat, routed to a local model or the platform.
  auto presets = std::make_shared<PresetStore>(dir / "presets.json");
  ModelRouter model_router(store, server.platform, local_runner, presets);
  BindModelRoutes(server.routes, model_router);
  // Anthropic- and Ollama-style routes, and the Ollama port whose watcher start-up runs.
  BindCompatRoutes(server.routes, model_router, defaults.version);
  auto ollama_port = std::make_shared<OllamaPort>(store, model_router, defaults.version);
  ollama_port->peer_uid = server.peer_uid;
  ollama_port->uid = server.uid;
  server.routes.ollama = [p = ollama_port.get()](const net::Request& req, net::ResponseWriter& w) {
    p->ollamaAPI(req, w);
  };
  server.local = std::make_shared<OllamaWatching>(ollama_port, server.local);

  late.promise.set_value(server.Handler(std::to_string(hp->second)));
  base::log::Info("velmor", {{"version", defaults.version}, {"page", page}, {"gateway", cfg.gateway},
                             {"data", dir.string()}});
  std::stop_token signals = platform::StopOnSignals();
  std::stop_source run;
  std::jthread updates;
  if (updater)
    updates = std::jthread([up = updater.get(), tok = run.get_token()] { up->Run(tok, std::chrono::hours(6)); });
  std::jthread ollama([&server, tok = run.get_token()] { server.local->WatchOllama(tok); });
  sharing->Apply();

  // 12. A Linux desktop program started from a terminal also says where its page is.
  out << "velmor: the page is at " << page << std::endl;
  if (!*no_browser) OpenBrowser(page);

  // 13. Wait for a signal, a serving failure or the page's quit call.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  auto wake = [&] {
    std::lock_guard l(mu);
    done = true;
    cv.notify_all();
  };
  std::stop_callback on_signal(signals, wake);
  std::stop_callback on_quit(server.QuitToken(), wake);
  std::stop_callback on_run(run.get_token(), wake);
  {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return done; });
  }

  // 14. Shutdown.
  sharing->Stop();
  server.local->StopLocal();
  server.local->StopASR();
  http->Shutdown(std::chrono::seconds(5));
  run.request_stop();
  ollama.join();
  if (updates.joinable()) updates.join();
  base::log::Info("velmor stopped");
  return 0;
}

}  // namespace velmor
