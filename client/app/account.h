// The page's account routes: sign-up (invite code or trial key), recovery, a new
// recovery code, sign-in, merge into another account, sign-out, the gateway address,
// revealing the key, and the chat page's web search. The local server routes them, all
// behind its guard:
//
//   velmor::AccountPages pages{store, platform, endpoints, [&] { manager.Stop(); },
//                              defaults.chat_service};
//   router.Handle("POST", "/api/signup", [&](auto& r, auto& w) { pages.Signup(r, w); });
//
//   POST /api/signup          Signup          POST /api/account/merge  Merge
//   POST /api/recover         Recover         POST /api/signout        Signout
//   POST /api/recovery-code   RecoveryCode    POST /api/gateway        Gateway
//   POST /api/signin          Signin          POST /api/key/reveal     RevealKey
//   GET  /api/chat/search     ChatSearch
//
// The account key lives only in api.key: every route reads it anew, and a failed call
// changes neither the key nor the settings.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "client/app/endpoints.h"
#include "client/app/platform.h"
#include "client/app/store.h"
#include "net/request.h"
#include "net/writer.h"

namespace velmor {

// The prefix of the platform's API keys: an invite code that starts with it is a trial key.
std::string_view TrialKeyPrefix();

struct AccountPages {
  Store& store;
  Platform& platform;
  // The gateway address list (may be null: no failover list to follow the gateway).
  std::shared_ptr<Endpoints> endpoints;
  // Stops the sharing children (may be empty).
  std::function<void()> stop_sharing;
  // The hosted chat service's base address (https).
  std::string chat_search;

  void Signup(const net::Request& req, net::ResponseWriter& w) const;
  void Recover(const net::Request& req, net::ResponseWriter& w) const;
  void RecoveryCode(const net::Request& req, net::ResponseWriter& w) const;
  void Signin(const net::Request& req, net::ResponseWriter& w) const;
  void Merge(const net::Request& req, net::ResponseWriter& w) const;
  void Signout(const net::Request& req, net::ResponseWriter& w) const;
  void Gateway(const net::Request& req, net::ResponseWriter& w) const;
  void RevealKey(const net::Request& req, net::ResponseWriter& w) const;
  void ChatSearch(const net::Request& req, net::ResponseWriter& w) const;
};

// Whether a gateway address may be set: https with a host, or http with a loopback host
// (anything else would carry the account key in clear text).
bool GatewayAddressOK(std::string_view address);


}  // namespace velmor
