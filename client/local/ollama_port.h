// The Ollama port: with the ollama_port setting on, the client answers Ollama's fixed
// address (127.0.0.1:11434) with its Ollama-style router, as long as no Ollama is
// installed or running there and the port is free. A watcher looks again every minute
// and gives the port back (switching the setting off) when an Ollama shows up. The
// port's guard serves only programs of this user on this computer, never a web page.
//
//   OllamaPort port(store, modelRouter, "0.3.5");
//   std::jthread watch([&](std::stop_token st) { port.WatchOllama(st); });
//   slots.ollama = [&](auto& req, auto& w) { port.ollamaAPI(req, w); };
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/json_dynamic.h"
#include "base/result.h"
#include "base/time.h"
#include "client/app/slots.h"
#include "client/app/store.h"
#include "client/local/routing.h"
#include "net/router.h"
#include "net/server.h"

namespace velmor {

inline constexpr std::string_view kOllamaAddr = "127.0.0.1:11434";
inline constexpr base::Duration kOllamaWatchEvery = std::chrono::seconds(60);
inline constexpr std::chrono::milliseconds kOllamaProbeLimit = std::chrono::seconds(2);

// What one detection found.
struct OllamaState {
  bool installed = false;
  bool running = false;
  bool port_busy = false;
  std::string where;  // the path that showed the installation
  BASE_JSON_FIELDS(Field("installed", &OllamaState::installed), Field("running", &OllamaState::running),
                   Field("port_busy", &OllamaState::port_busy), Field("where", &OllamaState::where, OmitEmpty));

  // The message telling why the port may not be taken; "" when nothing stands in the way.
  std::string Blocked() const;
};

// (port busy, running).
using OllamaProbe = std::function<std::pair<bool, bool>(std::stop_token)>;

// Where an installed Ollama leaves traces: the user's ~/.ollama, then the packaged
// service's /usr/share/ollama/.ollama.
std::vector<std::string> ollamaInstallPaths();
// The first existing candidate path, else "ollama" on the executable search path; then
// the probe (probeOllamaPort when none is given).
OllamaState DetectOllama(std::stop_token stop, const OllamaProbe& probe);
std::pair<bool, bool> probeOllamaPort(std::stop_token stop);
// Whether something listens at addr, and whether it answers like an Ollama (2 s for
// both requests).
std::pair<bool, bool> probeAddr(std::stop_token stop, std::string_view addr);

// The user owning a loopback peer.
using PeerUID = std::function<base::Result<uid_t>(std::string_view local, std::string_view remote)>;

// The guard of the port: X-Velmor and no-store on every answer; only a peer of uid, a
// Host of 127.0.0.1 or localhost with the port's number and no Origin get through.
// port() tells the listener's port number.
net::Handler guardOllamaPort(std::function<std::string()> port, net::Handler next, PeerUID peer_uid, uid_t uid);
// The guard's refusal of a request, decided from its head alone; none when it may pass.
std::optional<std::string_view> ollamaPortRefusal(const std::function<std::string()>& port, const PeerUID& peer_uid,
                                                  uid_t uid, const net::Request& req);

class OllamaPort {
 public:
  OllamaPort(Store& store, ModelRouter& router, std::string version, base::Clock& clock = base::SystemClock());
  ~OllamaPort();
  OllamaPort(const OllamaPort&) = delete;
  OllamaPort& operator=(const OllamaPort&) = delete;

  // Set before use.
  std::function<OllamaState(std::stop_token)> ollamaDetect;  // empty: DetectOllama with the built-in probe
  std::string ollamaListen;                                  // empty: 127.0.0.1:11434
  PeerUID peer_uid;                                          // default: the kernel's answer
  uid_t uid;                                                 // the client's own user

  // Synchronises at once and then every minute until stop; closes the port at the end.
  void WatchOllama(std::stop_token stop);
  // Brings the port in line with the setting and a fresh detection; the message tells
  // why the port was not opened or was given back ("" when nothing stands in the way).
  // Synchronisations run one at a time.
  std::string syncOllamaPort(std::stop_token stop);
  OllamaState detectOllama(std::stop_token stop);
  bool open();
  void close();
  // The bound address of the open port ("" when closed).
  std::string Addr();

  // GET and POST /api/ollama.
  void ollamaAPI(const net::Request& req, net::ResponseWriter& w);

 private:
  void turnOff();

  Store& store_;
  ModelRouter& router_;
  std::string version_;
  base::Clock& clock_;
  std::mutex sync_mu_;  // one synchronisation at a time
  std::mutex mu_;       // over srv_ and addr_
  std::unique_ptr<net::Server> srv_;  // holds the port's router in its service
  std::string addr_;
};

// Local inference with the Ollama port's watcher: everything else goes to inner.
class OllamaWatching : public LocalInference {
 public:
  OllamaWatching(std::shared_ptr<OllamaPort> port, std::shared_ptr<LocalInference> inner)
      : port_(std::move(port)), inner_(std::move(inner)) {}
  void StopLocal() override { inner_->StopLocal(); }
  void StopASR() override { inner_->StopASR(); }
  std::string MachineProfileJSON() override { return inner_->MachineProfileJSON(); }
  void WatchOllama(std::stop_token stop) override { port_->WatchOllama(std::move(stop)); }
  std::string Probe() override { return inner_->Probe(); }

 private:
  std::shared_ptr<OllamaPort> port_;
  std::shared_ptr<LocalInference> inner_;
};

}  // namespace velmor
