// The client's local web server: the guard every request passes, the route table, the
// two embedded pages, the small page handlers and the proxy to the platform gateway.
//
//   velmor::Server srv(store, platform, sharing, "0.3.5", defaults);
//   srv.routes.signin = ...;                       // handlers of the other client parts
//   net::Service svc = srv.Handler("18650");       // the guard around the route table
#pragma once

#include <sys/types.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "client/app/slots.h"
#include "client/app/store.h"
#include "client/common/defaults.h"
#include "net/proxy.h"
#include "net/router.h"
#include "net/target.h"

namespace velmor {

// Largest request body the platform proxy forwards (and the compatible interfaces take).
inline constexpr size_t kMaxProxyBody = 32u << 20;

// The page cookie's name.
inline constexpr std::string_view kSessionCookie = "ondrel_session";

// Start at logon: an XDG autostart entry running the program with "-no-browser".
struct Autostart {
  std::string exe;                 // program path; empty: the running program
  std::vector<std::string> args;   // extra arguments after "-no-browser"
  std::filesystem::path dir;       // the autostart folder; empty: the user's
  std::string name = "Velmor";     // the entry's name

  bool Enabled() const;
  base::Status Enable() const;
  // Removes the entry when it is there; an absent one is success.
  base::Status Disable() const;
};

class Server {
 public:
  Server(Store& store, std::shared_ptr<PlatformTarget> platform, std::shared_ptr<Sharing> contrib,
         std::string version, const Defaults& defaults = BuiltInDefaults());
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  Store& store;
  std::shared_ptr<PlatformTarget> platform;
  std::shared_ptr<Sharing> contrib;
  std::string version;
  std::shared_ptr<LocalInference> local;
  RouteSlots routes;
  Autostart autostart;
  std::string chat_search;
  // The user's folders the redaction replaces by "~" (home and configuration folder).
  std::function<std::vector<std::string>()> own_folders;
  // The user owning a loopback peer (tests replace it); the server's own user is uid.
  std::function<base::Result<uid_t>(std::string_view local, std::string_view remote)> peer_uid;
  uid_t uid;

  // Stores the port and returns the guard wrapped around the route table. Call once,
  // after the slots are bound and before serving.
  net::Service Handler(std::string port);

  // Fires the quit notification; true only the first time.
  bool Quit();
  // Fires when the quit notification does.
  std::stop_token QuitToken() const { return quit_.get_token(); }

  // The page secret (48 lower-case hex digits), for tests and the command line.
  const std::string& Session() const { return session_; }

  // The diagnostics report (redacted).
  std::string Report();

 private:
  void Guard(const net::Request& req, net::ResponseWriter& w) const;
  // The guard's refusal of a request, decided from its head: status and message.
  std::optional<std::pair<int, std::string_view>> Refusal(const net::Request& req) const;
  void Routes();
  bool HasSession(const net::Request& req) const;
  bool PeerAllowed(const net::Request& req) const;

  void Page(const net::Request& req, net::ResponseWriter& w, bool chat) const;
  void State(const net::Request& req, net::ResponseWriter& w);
  void Consent(const net::Request& req, net::ResponseWriter& w);
  void Share(const net::Request& req, net::ResponseWriter& w);
  void Log(const net::Request& req, net::ResponseWriter& w);
  void Machine(const net::Request& req, net::ResponseWriter& w);
  void QuitRoute(const net::Request& req, net::ResponseWriter& w);
  void Diagnostics(const net::Request& req, net::ResponseWriter& w);
  void AutostartRoute(const net::Request& req, net::ResponseWriter& w);
  void Uninstall(const net::Request& req, net::ResponseWriter& w);
  void Proxy(const net::Request& req, net::ResponseWriter& w) const;
  std::vector<std::string> Folders() const;

  Defaults defaults_;
  std::string session_;
  std::string port_;
  std::unique_ptr<net::ReverseProxy> proxy_;
  net::Router router_;
  std::stop_source quit_;
  std::atomic<bool> quit_fired_{false};
};

class Platform;

// The platform client as the proxy sees it: its current base address (which the page's
// gateway route replaces), the saved key and its transport chain.
class PlatformClientTarget : public PlatformTarget {
 public:
  PlatformClientTarget(Store& store, Platform& platform) : store_(store), platform_(platform) {}
  std::string Base() const override;
  std::string Key() const override { return store_.Key(); }
  std::shared_ptr<net::Transport> Transport() const override;

 private:
  Store& store_;
  Platform& platform_;
};

// Binds the account routes of pages (which must outlive the server's serving) into slots.
struct AccountPages;
void BindAccountPages(RouteSlots& slots, const AccountPages& pages);

// Whether the proxy forwards the path: for page requests (cookie) and for callers with
// the local token only.
bool ForwardableForPage(std::string_view path);
bool ForwardableForToken(std::string_view path);
// The target a platform request goes out as, read once: its canonical form (no "#", dot
// or empty segments, encoded separators; net/target.h) whose every segment keeps the ID
// segment rule, and whose decoded path is the path the router matched; nothing otherwise.
// The outgoing request is built from it, never from the target as received.
std::optional<net::Target> CheckedTarget(std::string_view target, std::string_view path);

}  // namespace velmor
