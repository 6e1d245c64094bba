// Routing through a local Tor SOCKS5 proxy: the switch transport that follows the
// settings on every request, the proxy check, and the page's switch (GET and POST
// /api/tor).
//
//   auto sw = std::make_shared<velmor::TorSwitch>(store, failover, defaults, opts);
//   velmor::Platform platform(gateway, sw);
//
// With tor on, nothing is ever sent directly: a missing proxy fails the request.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "client/app/store.h"
#include "client/common/defaults.h"
#include "net/client.h"
#include "net/request.h"
#include "net/transport.h"
#include "net/writer.h"

namespace velmor {

inline constexpr std::string_view kDefaultTorSocks = "127.0.0.1:9050";

// The text of the error a failed connection to the proxy wraps.
inline constexpr std::string_view kTorMissing =
    "没有找到 Tor（已开启“经 Tor 访问”，所以这次请求没有发出，也不会改走直连）。请先启动 Tor，或在账户页关掉“经 Tor 访问”";
// The kind of that error (base::Error::Is).
inline constexpr std::string_view kTorMissingKind = "tor-missing";

// The note shown after switching Tor on.
inline constexpr std::string_view kTorOnNote = "已找到 Tor 代理。第一次请求要先在 Tor 里建立线路，可能多等几秒到几十秒。";

class TorSwitch : public net::Transport {
 public:
  // direct: the transport while Tor is off. proxy_options: the options every proxied
  // client starts from (a test CA, for example); the proxy and connect limit are set here.
  TorSwitch(const Store& store, std::shared_ptr<net::Transport> direct, Defaults defaults,
            net::ClientOptions proxy_options = {});

  base::Result<net::ClientResponse> Do(const net::ClientRequest& req) override;
  base::Result<net::ClientResponse> Stream(const net::ClientRequest& req, const net::HeadCallback& on_head,
                                           const net::BodyCallback& on_body) override;

  // The cached client that connects through the proxy at socks ("host:port").
  std::shared_ptr<net::Client> viaTor(std::string_view socks);
  // The onion host for a request: /v1/ on the default gateway's host, /api/ on the
  // default chat service's host; none otherwise.
  std::optional<std::string> onionFor(std::string_view url) const;

 private:
  template <class Send>
  base::Result<net::ClientResponse> Run(const net::ClientRequest& req, const Send& send);

  const Store& store_;
  std::shared_ptr<net::Transport> direct_;
  Defaults defaults_;
  net::ClientOptions proxy_options_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<net::Client>, std::less<>> socks_;
};

// How long the page's switch waits for the proxy to answer.
inline constexpr std::chrono::milliseconds kTorCheckLimit = std::chrono::seconds(6);

// Whether a SOCKS5 proxy answers at addr: connects (failure: the Tor-missing error),
// sends the greeting and reads the first byte of the answer, all within limit.
base::Status torCheck(std::string_view addr, std::chrono::milliseconds limit = kTorCheckLimit);

// The view GET and POST /api/tor answer with.
struct TorView {
  bool on = false;
  std::string socks;
  std::string note;
  BASE_JSON_FIELDS(Field("on", &TorView::on), Field("socks", &TorView::socks), Field("note", &TorView::note));
};

// GET /api/tor.
void HandleTorGet(const Store& store, const net::Request& req, net::ResponseWriter& w);
// POST /api/tor: body {"on": bool, "socks": "127.0.0.1:9050"}.
void HandleTorPost(Store& store, const net::Request& req, net::ResponseWriter& w);

}  // namespace velmor
