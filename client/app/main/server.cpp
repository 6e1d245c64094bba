/*
 * Serves the client's pages and HTTP interfaces to one local user and passes a chosen set of /v1/
 * requests on to the platform. The constructor builds the proxy and the page secret. The owner
 * then fills the slots, and Handler turns them into the route table and returns the service's
 * hooks. A request is judged by Refusal from its head, goes through Guard to the router, and ends
 * in a slot, a small page handler or Proxy. Page hands out the secret as a cookie, which Refusal
 * and Proxy check on later requests. The handlers share the store, the sharing object and the
 * autostart entry.
 */
#include "client/app/main/server.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <any>
#include <array>
#include <optional>
#include <utility>
#include <stdexcept>

#include "base/encoding.h"
#include "base/log.h"
#include "base/strings.h"
#include "client/app/account.h"
#include "client/app/localapi.h"
#include "client/app/platform.h"
#include "client/app/main/diagnostics.h"
#include "client/app/pageapi.h"
#include "net/cookie.h"
#include "net/embed.h"
#include "net/request.h"
#include "net/server.h"
#include "net/url.h"
#include "platform/autostart.h"
#include "platform/peer.h"
#include "platform/system.h"

namespace velmor {

// The embedded pages: client/ui/ (the client page) with chat/ (the chat page) below it.
const net::EmbeddedFiles& UIFiles();

namespace {

// Everything not listed is refused by the browser, inline scripts and styles included, so a page
// that needs a new kind of source fails until it is added here. frame-ancestors keeps other sites
// from framing the pages.
constexpr std::string_view kCSP =
    "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self' data: blob:; "
    "media-src 'self' blob:; base-uri 'none'; frame-ancestors 'none'; form-action 'none'";

// This one list decides three things: which paths Refusal lets the local token open, which
// oversized bodies head_only answers early, and which routes Routes adds. The size must match the
// entries, as a missing one would leave an empty path in the list.
constexpr std::array<std::string_view, 7> kOllamaPaths = {"/api/chat", "/api/generate", "/api/tags", "/api/show",
                                                          "/api/ps",   "/api/version",  "/api/embed"};

// Matches whole segments, not bare prefixes: the root "/v1/models" covers "/v1/models" and
// "/v1/models/a", but not "/v1/models2", where the character after the root is no slash.
bool UnderAny(std::string_view path, std::initializer_list<std::string_view> roots) {
  for (std::string_view r : roots)
    if (path == r || (path.starts_with(r) && path.size() > r.size() && path[r.size()] == '/')) return true;
  return false;
}

bool IsOllamaPath(std::string_view path) {
  for (std::string_view p : kOllamaPaths)
    if (path == p) return true;
  return false;
}

// 24 random bytes become 48 hex digits. A failing generator throws, so the server is not
// constructed at all rather than running with a guessable secret.
std::string NewSession() {
  std::array<uint8_t, 24> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) throw std::runtime_error("no random bytes for the page secret");
  return base::HexEncode(b);
}

// A transport that asks the platform client for its chain on every request, so a chain
// swapped while the client runs is used from the next request on.
class TargetTransport : public net::Transport {
 public:
  explicit TargetTransport(std::shared_ptr<PlatformTarget> t) : t_(std::move(t)) {}
  base::Result<net::ClientResponse> Stream(const net::ClientRequest& req, const net::HeadCallback& on_head,
                                           const net::BodyCallback& on_body) override {
    // The local pointer keeps this chain alive until Stream returns, even when the target gets
    // another one meanwhile.
    auto tr = t_->Transport();
    if (!tr) return base::Err("no transport");
    return tr->Stream(req, on_head, on_body);
  }

 private:
  std::shared_ptr<PlatformTarget> t_;
};

// Returns a copy of the handler, or a 501 answer for an empty slot. Routes calls it while building
// the table, so a slot filled after that is not seen by its route.
net::Handler Slot(const net::Handler& h) {
  if (h) return h;
  return [](const net::Request&, net::ResponseWriter& w) { writeError(w, 501, "not implemented"); };
}

// The guard's answer to a request's head, kept in the request for its handler.
struct GuardVerdict {
  // Empty means the head was judged and passed. That differs from a request carrying no verdict,
  // which Guard must still judge itself.
  std::optional<std::pair<int, std::string_view>> refusal;
};

struct OK {
  bool ok = true;
  BASE_JSON_FIELDS(Field("ok", &OK::ok));
};

// The config route sends a default-constructed value, so the chat page gets these defaults: no
// gateway, embedded true, no verifiers and a quorum of 0.
struct ChatConfig {
  std::string gateway;
  bool embedded = true;
  std::map<std::string, std::string> verifiers;
  int quorum = 0;
  BASE_JSON_FIELDS(Field("gateway", &ChatConfig::gateway), Field("embedded", &ChatConfig::embedded),
                   Field("verifiers", &ChatConfig::verifiers), Field("quorum", &ChatConfig::quorum));
};

// What the page shows of the client's state, filled anew by State on each call. The account key
// itself is not among the fields, only whether there is one.
struct StateView {
  std::string version, gateway, account;
  bool signed_in = false;
  // Stays empty until an answer to the consent page has been stored; consent_default gives the
  // page values to start from.
  std::optional<velmor::Consent> consent;
  bool consent_current = false;
  int consent_version = kConsentVersion;
  velmor::Consent consent_default;
  ShareStatus share;
  std::vector<GPU> gpus;
  bool autostart = false;
  // JSON text put into the reply as it stands, so whoever fills it must supply one complete JSON
  // value.
  base::json::Raw update;
  bool autostart_ok = true;
  bool auto_update = true;
  BASE_JSON_FIELDS(Field("version", &StateView::version), Field("gateway", &StateView::gateway),
                   Field("account", &StateView::account), Field("signed_in", &StateView::signed_in),
                   Field("consent", &StateView::consent), Field("consent_current", &StateView::consent_current),
                   Field("consent_version", &StateView::consent_version),
                   Field("consent_default", &StateView::consent_default), Field("share", &StateView::share),
                   Field("gpus", &StateView::gpus), Field("autostart", &StateView::autostart),
                   Field("update", &StateView::update), Field("autostart_ok", &StateView::autostart_ok),
                   Field("auto_update", &StateView::auto_update));
};

// Serves both as the request body of the share route and as its reply.
struct ShareBody {
  bool share = false;
  BASE_JSON_FIELDS(Field("share", &ShareBody::share));
};

struct OnBody {
  bool on = false;
  BASE_JSON_FIELDS(Field("on", &OnBody::on));
};

struct AutostartReply {
  bool autostart = false;
  BASE_JSON_FIELDS(Field("autostart", &AutostartReply::autostart));
};

struct UninstallBody {
  std::string confirm;
  bool delete_data = false;
  BASE_JSON_FIELDS(Field("confirm", &UninstallBody::confirm), Field("delete_data", &UninstallBody::delete_data));
};

// The two autostart fields are left out when empty or false, so with no autostart entry present
// the reply holds only ok.
struct UninstallReply {
  bool ok = true;
  std::string autostart_error;
  bool autostart_removed = false;
  BASE_JSON_FIELDS(Field("ok", &UninstallReply::ok),
                   Field("autostart_error", &UninstallReply::autostart_error, OmitEmpty),
                   Field("autostart_removed", &UninstallReply::autostart_removed, OmitEmpty));
};

// The reply after clearing the data folder: the same with the removed and failed names.
struct UninstallDataReply {
  bool ok = true;
  std::string autostart_error;
  bool autostart_removed = false;
  // Names as clearFolder reports them; an empty list is written as null, not as an empty array.
  std::vector<std::string> removed, failed;
  BASE_JSON_FIELDS(Field("ok", &UninstallDataReply::ok),
                   Field("autostart_error", &UninstallDataReply::autostart_error, OmitEmpty),
                   Field("autostart_removed", &UninstallDataReply::autostart_removed, OmitEmpty),
                   Field("removed", &UninstallDataReply::removed, base::json::NullIfEmpty),
                   Field("failed", &UninstallDataReply::failed, base::json::NullIfEmpty));
};

}  // namespace

// The merge test must come before the list, because the "/v1/account" root below would let it
// through. "/v1/account/MERGE" and "/v1/account/merge/x" are refused here, while
// "/v1/account/mergers" has an "r" at index 17 and goes on to the list.
bool ForwardableForPage(std::string_view path) {
  // The merge is never forwarded, in any case and with any suffix a framework may drop
  // ("merge.json"), as itself or as a folder.
  if (path.size() >= 17 && base::EqualFold(path.substr(0, 17), "/v1/account/merge") &&
      (path.size() == 17 || path[17] == '/' || path[17] == '.'))
    return false;
  return UnderAny(path, {"/v1/models", "/v1/chat/completions", "/v1/completions", "/v1/images/generations",
                         "/v1/videos", "/v1/account", "/v1/contributions"});
}

// The account and contributions roots are left out, so a program holding only the local token
// cannot reach them through Proxy.
bool ForwardableForToken(std::string_view path) {
  return UnderAny(path, {"/v1/models", "/v1/chat/completions", "/v1/completions", "/v1/images/generations",
                         "/v1/videos", "/v1/audio/transcriptions"});
}

std::optional<net::Target> CheckedTarget(std::string_view target, std::string_view path) {
  // The gateway, or a server in front of it, may read a path otherwise than we do (a
  // fragment, dot segments, ";" parameters, escapes decoded twice, "\\" for "/", a
  // dropped trailing dot or suffix): only the one reading every reader agrees on goes out,
  // holding nothing but the characters of names and IDs, and only when it is the path
  // the router matched.
  auto t = net::ParseTarget(target);
  // The parse result is tested first because the other two checks read it. Comparing the decoded
  // path with the router's ensures that the path whose route was chosen is also the one sent out.
  if (!t || !net::IDSegments(*t) || t->DecodedPath() != path) return std::nullopt;
  return std::move(*t);
}

std::string PlatformClientTarget::Base() const { return platform_.Base(); }
std::shared_ptr<net::Transport> PlatformClientTarget::Transport() const { return platform_.Transport(); }

void BindAccountPages(RouteSlots& slots, const AccountPages& pages) {
  using M = void (AccountPages::*)(const net::Request&, net::ResponseWriter&) const;
  // The returned handler copies the member pointer, since m ends with this call, but refers to the
  // caller's pages object itself and not to a copy.
  auto bind = [&pages](M m) {
    return [&pages, m](const net::Request& req, net::ResponseWriter& w) { (pages.*m)(req, w); };
  };
  slots.signup = bind(&AccountPages::Signup);
  slots.signin = bind(&AccountPages::Signin);
  slots.recover = bind(&AccountPages::Recover);
  slots.recovery_code = bind(&AccountPages::RecoveryCode);
  slots.signout = bind(&AccountPages::Signout);
  slots.account_merge = bind(&AccountPages::Merge);
  slots.key_reveal = bind(&AccountPages::RevealKey);
  slots.chat_search = bind(&AccountPages::ChatSearch);
  slots.gateway = bind(&AccountPages::Gateway);
}

// --- start at logon ---------------------------------------------------------

static base::Result<std::filesystem::path> AutostartFolder(const Autostart& a) {
  if (!a.dir.empty()) return a.dir;
  return platform::AutostartDir();
}

// An unknown folder or a failed lookup counts as off, so State and the report show false instead
// of failing.
bool Autostart::Enabled() const {
  auto dir = AutostartFolder(*this);
  if (!dir) return false;
  auto on = platform::AutostartEnabled(*dir, name);
  // Two questions in one: whether the lookup worked, and whether it found the entry turned on.
  return on && *on;
}

// Builds the whole command line before writing the entry, so a failure to find the folder or the
// program leaves the present entry untouched.
base::Status Autostart::Enable() const {
  auto dir = BASE_TRY_WRAP("add autostart entry", AutostartFolder(*this));
  std::string program = exe;
  if (program.empty()) program = BASE_TRY_WRAP("add autostart entry", platform::ExecutablePath()).string();
  // With exe "/opt/v" and args {"-x"}, the entry runs "/opt/v -no-browser -x".
  std::vector<std::string> argv = {program, "-no-browser"};
  argv.insert(argv.end(), args.begin(), args.end());
  BASE_TRY_WRAP("add autostart entry", platform::EnableAutostart(dir, name, argv));
  return base::Ok();
}

// Checks first, so that turning off what is already off succeeds without touching the folder's
// files.
base::Status Autostart::Disable() const {
  if (!Enabled()) return base::Ok();
  auto dir = BASE_TRY_WRAP("delete autostart entry", AutostartFolder(*this));
  BASE_TRY_WRAP("delete autostart entry", platform::DisableAutostart(dir, name));
  return base::Ok();
}

// --- the server -------------------------------------------------------------

Server::Server(Store& store_, std::shared_ptr<PlatformTarget> platform_, std::shared_ptr<Sharing> contrib_,
               std::string version_, const Defaults& defaults)
    : store(store_),
      platform(std::move(platform_)),
      contrib(std::move(contrib_)),
      version(std::move(version_)),
      local(std::make_shared<NoLocalInference>()),
      chat_search(defaults.chat_service),
      own_folders(&ownFolders),
      peer_uid(&platform::LoopbackPeerUID),
      uid(::geteuid()),
      defaults_(defaults),
      session_(NewSession()) {
  autostart.name = defaults.autostart_name;
  net::ReverseProxyOptions o;
  // The parameter platform_ has been moved from by now; the member platform holds the target. The
  // same goes for the other moved parameters in this body.
  o.transport = std::make_shared<TargetTransport>(platform);
  // Turns the checked target into the outgoing request. It reads the base address once per request
  // and uses that same copy for both the checks and the final URL, so a gateway changed meanwhile
  // cannot slip in between.
  o.rewrite = [this](const net::Request&, net::ClientRequest& up) -> base::Status {
    std::string base = platform->Base();
    while (!base.empty() && base.back() == '/') base.pop_back();
    auto u = net::ParseURL(base);
    if (!u || u->host.empty()) return base::Err("bad gateway address");
    // The account key never travels in clear text to another computer.
    if (net::PlainToRemote(base)) return base::Err("the gateway address must look like https://host");
    // The proxy has no address of its own: up.url holds the target Proxy checked.
    up.url = base + up.url;
    // The body is here whole: the gateway is not asked to wait for it ("Expect:
    // 100-continue" is for a client that has not sent it yet).
    for (std::string_view h : {"Cookie", "Origin", "Referer", "X-Ondrel", "X-Api-Key", "Forwarded",
                               "X-Forwarded-For", "X-Forwarded-Host", "X-Forwarded-Proto", "Authorization", "Expect"})
      up.headers.Del(h);
    // Set only after the caller's own Authorization was deleted above: that one may hold the local
    // token, which must stay on this computer. Without a saved key the request goes out with no
    // Authorization at all.
    if (std::string key = platform->Key(); !key.empty()) up.headers.Set("Authorization", "Bearer " + key);
    return base::Ok();
  };
  o.on_error = [](const net::Request&, net::ResponseWriter& w, const base::Error& e) {
    writeError(w, 502, "cannot reach the platform: " + e.message());
  };
  proxy_ = std::make_unique<net::ReverseProxy>(std::move(o));
}

// The atomic exchange lets exactly one caller see false and fire, even when the quit route, an
// uninstall and another thread arrive together.
bool Server::Quit() {
  if (quit_fired_.exchange(true)) return false;
  quit_.request_stop();
  return true;
}

std::vector<std::string> Server::Folders() const { return own_folders ? own_folders() : std::vector<std::string>{}; }

// The lengths are compared first because CRYPTO_memcmp reads session_.size() bytes from both
// sides. Its running time does not depend on where the first difference is, so timing tells
// nothing about the secret.
bool Server::HasSession(const net::Request& req) const {
  auto v = net::CookieValue(req, kSessionCookie);
  return v && v->size() == session_.size() && CRYPTO_memcmp(v->data(), session_.data(), session_.size()) == 0;
}

namespace {
// The local user owning the peer's socket, as seen once per connection.
struct PeerSeen {
  uid_t uid;
};
}  // namespace

// Uses the user noted on the connection when there is one, and otherwise looks the peer up and
// notes it. A failed lookup refuses this request but is not noted, so the next request on the
// connection tries again.
bool Server::PeerAllowed(const net::Request& req) const {
  // The pointer form of any_cast gives null for an empty or different content instead of throwing.
  if (req.connection)
    if (const auto* seen = std::any_cast<PeerSeen>(req.connection.get())) return seen->uid == uid;
  auto who = peer_uid(req.local_addr, req.remote_addr);
  if (!who) {
    base::log::Warn("cannot tell who is calling", {{"remote", req.remote_addr}, {"err", who.error()}});
    return false;
  }
  if (req.connection) *req.connection = PeerSeen{*who};
  return *who == uid;
}

void Server::Guard(const net::Request& req, net::ResponseWriter& w) const {
  // Set before the verdict is looked at, so refusals carry these headers as well as normal
  // answers.
  net::Headers& h = w.header();
  h.Set("Content-Security-Policy", kCSP);
  h.Set("X-Frame-Options", "DENY");
  h.Set("X-Velmor", "1");
  h.Set("Referrer-Policy", "no-referrer");
  h.Set("X-Content-Type-Options", "nosniff");
  h.Set("Cache-Control", "no-store");

  // The server asks the guard about the head before reading the body; that answer stands.
  std::optional<std::pair<int, std::string_view>> refused;
  if (const auto* v = std::any_cast<GuardVerdict>(&req.peer)) {
    refused = v->refusal;
    // Cleared once read, so the handlers behind the router do not find the guard's verdict there.
    req.peer.reset();
  } else {
    // Reached when head_only left no verdict in the request; the same rules then apply here.
    refused = Refusal(req);
  }
  if (refused) return net::WriteError(w, refused->first, refused->second);
  router_.Serve(req, w);
}

// Checks run from the connection inwards: the peer's user, the Host, the Origin, then the token or
// the session. The first failure decides the status, and an empty result means the request may
// pass.
std::optional<std::pair<int, std::string_view>> Server::Refusal(const net::Request& req) const {
  if (!PeerAllowed(req)) return std::pair{403, "this client belongs to another user of this computer"};
  // A foreign site whose name resolves to this computer still sends its own name as Host and is
  // turned away here, before its request reaches a route.
  std::string host = req.headers.Get("Host");
  auto hp = net::SplitHostPort(host);
  bool host_ok = hp && !host.starts_with('[') && (hp->first == "127.0.0.1" || hp->first == "localhost");
  if (!host_ok) return std::pair{403, "this address is for the client on this computer"};
  // One Origin, naming this very host (a second one could name another site).
  if (req.headers.Has("Origin") &&
      (req.headers.Values("Origin").size() != 1 || req.headers.Get("Origin") != "http://" + host))
    return std::pair{403, "cross-site request refused"};
  const std::string& path = req.path;
  // The local token counts on these paths only; on an /api/ page route it opens nothing, and the
  // session is needed. A /v1/ request without a valid token can still pass as a page request.
  bool token_path = path.starts_with("/v1/") || IsOllamaPath(path);
  if (!(token_path && LocalAuthed(store, req))) {
    bool get = req.method == "GET" || req.method == "HEAD";
    // These must load without the cookie, because the answer to "/" or "/chat/" is what sets it.
    // They get no further check, so nothing private may be served under them.
    bool free_path = path == "/" || path == "/dom.js" || path == "/app.js" || path == "/entry.js" || path == "/tabs.js" ||
                     path == "/style.css" || path == "/logo.svg" ||
                     (get && path.starts_with("/chat/"));
    if (!free_path) {
      if (!HasSession(req)) return std::pair{401, "no session: open the client's page again"};
      // Another site's page cannot add a header of its own to a request without the browser asking
      // this server first, so its presence shows the call came from the client's page. GET and
      // HEAD go without it and therefore must not change anything.
      if (!get && req.headers.Get("X-Ondrel").empty()) return std::pair{403, "missing X-Ondrel header"};
    }
  }
  return std::nullopt;
}

// The hooks returned here capture this, so the server must outlive the service. Routes copies most
// slots now, while chat_inline, model_local and update_view are read at each request.
net::Service Server::Handler(std::string port) {
  port_ = std::move(port);
  Routes();
  net::Service svc;
  svc.handler = [this](const net::Request& req, net::ResponseWriter& w) { Guard(req, w); };
  svc.body_limit = [this](const net::Request& head) { return router_.BodyLimit(head); };
  // Another user's connection is closed as it comes, before it is read or can hold a slot
  // for long; one whose user cannot be told yet gets the request-time check and its 403.
  svc.accept = [this](const std::string& local, const std::string& remote, std::any& connection) {
    auto who = peer_uid(local, remote);
    // Nothing is noted on the connection in this case, which is what makes PeerAllowed look the
    // user up again.
    if (!who) return true;
    connection = PeerSeen{*who};
    return *who == uid;
  };
  // A refused request is answered from its head, before its body takes any memory; a body
  // over the limit of a compatible interface gets that interface's own 400.
  svc.head_only = [this](const net::Request& head) {
    auto refused = Refusal(head);
    head.peer = GuardVerdict{refused};
    if (refused) return true;
    const std::string& p = head.path;
    // Only these paths reach their handler with an oversized body unread; the handler then has to
    // notice the size itself.
    return head.too_large && head.method == "POST" &&
           (p == "/v1/messages" || p == "/v1/chat/completions" || IsOllamaPath(p));
  };
  // A chat for the running local engine's model goes on on the event loop.
  svc.run_inline = [this](const net::Request& head) {
    return head.method == "POST" && head.path == "/v1/chat/completions" && routes.chat_inline &&
           routes.chat_inline(head);
  };
  return svc;
}

// Called once from Handler. The table's lambdas capture this, which is why the class forbids
// copying.
void Server::Routes() {
  net::Router& r = router_;
  r.EnableHeadForGet();
  using Req = const net::Request&;
  using W = net::ResponseWriter&;
  auto bind = [this](void (Server::*m)(Req, W)) { return [this, m](Req q, W w) { (this->*m)(q, w); }; };
  const net::RouteOptions big{.max_body = kMaxProxyBody};

  r.Handle("GET", "/", [this](Req q, W w) { Page(q, w, false); });
  r.Handle("GET", "/chat/", [this](Req q, W w) { Page(q, w, true); });
  r.Handle("GET", "/chat/config.json", [](Req, W w) { writeJSON(w, 200, ChatConfig{}); });
  // Each lambda copies f, a view of a string literal, so it stays valid after the loop.
  // "/chat/app.js" is served from the embedded name "chat/app.js".
  for (std::string_view f : {"app.js", "shell.js", "send.js", "app.css", "e2e.js", "mint.js", "tlog.js", "pow.js",
                             "render.js", "draw.js", "stream.js", "route.js", "store.js", "secret.js"})
    r.Handle("GET", "/chat/" + std::string(f),
             [f](Req q, W w) { net::ServeEmbedded(q, w, UIFiles(), "chat/" + std::string(f)); });
  // Both pages show the one logo and load the one file of shared helpers.
  for (std::string_view f : {"logo.svg", "dom.js"})
    r.Handle("GET", "/chat/" + std::string(f), [f](Req q, W w) { net::ServeEmbedded(q, w, UIFiles(), f); });
  for (std::string_view f : {"dom.js", "app.js", "entry.js", "tabs.js", "stores.js", "style.css", "logo.svg"})
    r.Handle("GET", "/" + std::string(f), [f](Req q, W w) { net::ServeEmbedded(q, w, UIFiles(), f); });

  r.Handle("GET", "/api/state", bind(&Server::State));
  // Account flows.
  r.Handle("POST", "/api/signup", Slot(routes.signup));
  r.Handle("POST", "/api/signin", Slot(routes.signin));
  r.Handle("POST", "/api/recover", Slot(routes.recover));
  r.Handle("POST", "/api/recovery-code", Slot(routes.recovery_code));
  r.Handle("POST", "/api/signout", Slot(routes.signout));
  r.Handle("POST", "/api/account/merge", Slot(routes.account_merge));
  r.Handle("POST", "/api/key/reveal", Slot(routes.key_reveal));
  r.Handle("GET", "/api/chat/search", Slot(routes.chat_search));
  r.Handle("POST", "/api/gateway", Slot(routes.gateway));

  r.Handle("POST", "/api/consent", bind(&Server::Consent));
  r.Handle("POST", "/api/share", bind(&Server::Share));
  r.Handle("GET", "/api/log", bind(&Server::Log));
  r.Handle("GET", "/api/diagnostics", bind(&Server::Diagnostics));

  // Updater: without one, a check finds nothing and there is nothing to install.
  r.Handle("POST", "/api/update/check",
           routes.update_check ? routes.update_check : [](Req, W w) { net::WriteJSONText(w, "{}"); });
  r.Handle("POST", "/api/update/apply", routes.update_apply ? routes.update_apply : [](Req, W w) {
    writeError(w, 404, "this build has no updates");
  });
  r.Handle("POST", "/api/autoupdate", Slot(routes.autoupdate));

  r.Handle("GET", "/api/ollama", Slot(routes.ollama));
  r.Handle("POST", "/api/ollama", Slot(routes.ollama));
  // The compatible routes read one byte past their limit, so that they answer a larger
  // body in their own dialect.
  const net::RouteOptions compat{.max_body = kMaxProxyBody + 1};
  for (std::string_view p : kOllamaPaths) r.Handle(net::Router::kAnyMethod, p, Slot(routes.ollama_compat), compat);
  r.Handle("GET", "/api/tor", Slot(routes.tor));
  r.Handle("POST", "/api/tor", Slot(routes.tor));
  r.Handle("GET", "/api/localapi", [this](Req q, W w) { HandleLocalAPIGet(store, port_, q, w); });
  r.Handle("POST", "/api/localapi", [this](Req q, W w) { HandleLocalAPIPost(store, port_, q, w); });
  r.Handle("POST", "/api/autostart", bind(&Server::AutostartRoute));
  r.Handle("POST", "/api/uninstall", bind(&Server::Uninstall));
  r.Handle("POST", "/api/quit", bind(&Server::QuitRoute));
  r.Handle("GET", "/api/machine", bind(&Server::Machine));
  r.Handle("GET", "/api/presets", Slot(routes.presets));
  r.Handle("POST", "/api/presets", Slot(routes.presets));
  r.Handle("DELETE", "/api/presets/{name}", Slot(routes.preset_delete));

  r.Handle("GET", "/v1/models", Slot(routes.models));
  // model_local returns whether it has answered. On false, or with no such slot, the model is
  // looked up on the platform instead, so the slot must write nothing before returning false.
  r.Handle("GET", "/v1/models/{id}", [this](Req q, W w) {
    if (!routes.model_local || !routes.model_local(q, w)) Proxy(q, w);
  });
  r.Handle("POST", "/v1/embeddings", routes.embeddings ? routes.embeddings : [this](Req q, W w) { Proxy(q, w); },
           {.max_body = kMaxProxyBody + 1});
  // One byte more than the chat route takes, so it can answer a larger body itself.
  r.Handle("POST", "/v1/chat/completions", Slot(routes.chat_completions), {.max_body = kMaxProxyBody + 1});
  r.Handle("POST", "/v1/messages", Slot(routes.messages), compat);
  // The speech route reads one byte past its upload limit, so that its own handler
  // answers an upload that is too large.
  r.Handle("POST", "/v1/audio/transcriptions", Slot(routes.transcriptions), {.max_body = kMaxAudioBody + 1});
  // Takes every method, because Proxy decides by path what may leave; an unknown path under /v1/
  // gets its 404 there.
  r.HandlePrefix(net::Router::kAnyMethod, "/v1/", [this](Req q, W w) { Proxy(q, w); }, big);
}

// Gives out the session cookie with either page. Scripts cannot read it, and the browser does not
// attach it to requests started by other sites.
void Server::Page(const net::Request& req, net::ResponseWriter& w, bool chat) const {
  const net::EmbeddedFile* f = UIFiles().Find(chat ? "chat/index.html" : "index.html");
  if (!f) return net::WriteError(w, 500, "page missing");
  net::Cookie c{.name = std::string(kSessionCookie),
                .value = session_,
                .path = "/",
                .http_only = true,
                .same_site = net::SameSite::kStrict};
  (void)net::SetCookie(w, c);
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(200);
  // A HEAD request gets the same headers and cookie, but no body.
  if (req.method != "HEAD") w.Write(f->data);
}

// Works from one copy of the configuration, so its fields agree with each other even when another
// request changes the store meanwhile. Sharing, GPUs and autostart are asked afresh.
void Server::State(const net::Request&, net::ResponseWriter& w) {
  Config c = store.Get();
  StateView v;
  v.version = version;
  v.gateway = c.gateway;
  v.account = c.account;
  v.signed_in = !store.Key().empty();
  v.consent = c.consent;
  v.consent_current = c.ConsentCurrent();
  v.consent_default = DefaultConsent();
  v.share = contrib->Status();
  v.gpus = contrib->GPUs();
  v.autostart = autostart.Enabled();
  // Without an updater this must still be valid JSON, since it goes into the reply as raw text;
  // hence an empty object and not an empty string.
  v.update.bytes = routes.update_view ? routes.update_view() : std::string("{}");
  v.auto_update = c.AutoUpdate();
  writeJSON(w, 200, v);
}

void Server::Consent(const net::Request& req, net::ResponseWriter& w) {
  // The full name is needed, because plain Consent means this method inside the class.
  velmor::Consent c;
  if (!readJSON(w, req, c)) return;
  // Both ends are allowed: idle_minutes 1440 is accepted and 1441 gets a 400. Nothing is stored
  // when one number is out of range.
  if (c.share_vram_gib < 0 || c.share_vram_gib > 1024 || c.max_disk_gib < 0 || c.max_disk_gib > 100000 ||
      c.idle_minutes < 0 || c.idle_minutes > 1440 || c.cpu_threads < 0 || c.cpu_threads > 1024)
    return writeError(w, 400, "a number is out of range");
  // Zero minutes would make "only when idle" mean nothing, so it becomes 5. Without idle_only a
  // zero is kept.
  if (c.idle_only && c.idle_minutes == 0) c.idle_minutes = 5;
  // Version and time are stamped here, over whatever the page sent for them.
  c.version = kConsentVersion;
  c.at = base::Time::Now();
  // The answer is saved before sharing is told to apply it; when saving fails, Apply is not called
  // and the caller gets a 500.
  if (auto st = store.Update([&](Config& cfg) { cfg.consent = c; }); !st)
    return writeError(w, 500, st.error().message());
  contrib->Apply();
  writeJSON(w, 200, OK{});
}

void Server::Share(const net::Request& req, net::ResponseWriter& w) {
  ShareBody b;
  if (!readJSON(w, req, b)) return;
  if (!store.Get().ConsentCurrent()) return writeError(w, 409, "answer the consent page first");
  (void)store.Update([&](Config& cfg) {
    // Tested again inside the update, because the consent checked above came from an earlier copy,
    // and assigning through an empty optional is undefined.
    if (cfg.consent) cfg.consent->share = b.share;
  });
  contrib->Apply();
  writeJSON(w, 200, b);
}

void Server::Log(const net::Request&, net::ResponseWriter& w) {
  // The text is redacted before it leaves, as users tend to copy a log to others.
  std::string text = redact(contrib->LogTail(65536), Folders());
  w.header().Set("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(200);
  w.Write(text);
}

void Server::Machine(const net::Request&, net::ResponseWriter& w) {
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  // The local engine gives finished JSON text, so it is written as it is and not encoded a second
  // time.
  w.Write(local->MachineProfileJSON());
  w.Write("\n");
}

void Server::QuitRoute(const net::Request&, net::ResponseWriter& w) {
  writeJSON(w, 200, OK{});
  // The reply is pushed out before the quit token fires, so the page has its answer before the
  // shutdown begins.
  w.Flush();
  Quit();
}

// Gathers the same sources as State at one moment and leaves the wording to BuildReport. Only the
// presence of a key is passed on, not the key; the folders go along for the redaction.
std::string Server::Report() {
  ReportInput in;
  in.now = base::Time::Now().Local();
  in.version = version;
  in.config = store.Get();
  in.signed_in = !store.Key().empty();
  in.share = contrib->Status();
  in.gpus = contrib->GPUs();
  in.autostart = autostart.Enabled();
  in.dir = contrib->Dir();
  in.folders = Folders();
  return BuildReport(in);
}

void Server::Diagnostics(const net::Request&, net::ResponseWriter& w) {
  std::string text = Report();
  w.header().Set("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(200);
  w.Write(text);
}

void Server::AutostartRoute(const net::Request& req, net::ResponseWriter& w) {
  OnBody b;
  if (!readJSON(w, req, b)) return;
  auto st = b.on ? autostart.Enable() : autostart.Disable();
  if (!st) return writeError(w, 500, st.error().message());
  // Reads the entry back instead of echoing the request, so the page shows what is really in
  // place.
  writeJSON(w, 200, AutostartReply{autostart.Enabled()});
}

// Stops sharing and removes the autostart entry in either case. Only with delete_data does it also
// empty the key, clear the folder and quit; otherwise the client goes on running.
void Server::Uninstall(const net::Request& req, net::ResponseWriter& w) {
  UninstallBody b;
  if (!readJSON(w, req, b)) return;
  if (b.confirm != "清除") return writeError(w, 400, "type 清除 to confirm");
  std::filesystem::path dir = contrib->Dir();
  // A root folder is its own parent, as with "/", and an empty path names no folder. Both are
  // refused before anything has been stopped or removed, so the client is left as it was.
  if (b.delete_data && (dir.empty() || dir.parent_path() == dir))
    return writeError(w, 500, "this client has no folder of its own to clear");
  // Sharing stops before the folder is cleared, so that it does not work in a folder being
  // emptied.
  contrib->Stop();
  UninstallReply reply;
  if (autostart.Enabled()) {
    // A failure here does not end the uninstall; it is told in the reply, and the remaining steps
    // still run.
    if (auto st = autostart.Disable(); !st) reply.autostart_error = st.error().message();
    else reply.autostart_removed = true;
  }
  if (!b.delete_data) return writeJSON(w, 200, reply);
  (void)store.SetKey("");
  Cleared c = clearFolder(dir);
  writeJSON(w, 200,
            UninstallDataReply{true, reply.autostart_error, reply.autostart_removed, c.removed, c.failed});
  // As in QuitRoute, the lists of removed and failed names must be sent before the client shuts
  // down.
  w.Flush();
  Quit();
}

// The path must pass the page list first; a caller without the cookie must pass the token list as
// well. Both refusals say the same 404, so a token holder is not told which paths exist for the
// page.
void Server::Proxy(const net::Request& req, net::ResponseWriter& w) const {
  // Read once; what goes out is rebuilt from that reading, which the checks below saw.
  auto t = CheckedTarget(req.target, req.path);
  if (!t) return writeError(w, 404, "not available here");
  const std::string path = t->DecodedPath();
  if (!ForwardableForPage(path)) return writeError(w, 404, "not available here");
  if (!HasSession(req) && !ForwardableForToken(path)) return writeError(w, 404, "not available here");
  // Answered here, so a client that is not signed in sends nothing to the gateway.
  if (platform->Key().empty()) return writeError(w, 401, "sign in first");
  // Hands over the rebuilt target without an address; the rewrite set up in the constructor puts
  // the gateway's base in front of it and adds the key.
  proxy_->Serve(req, w, t->String());
}

}  // namespace velmor
