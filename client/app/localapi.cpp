/*
 * Checks the token a request presents against the store's, and lets the page read or change the
 * switch behind it. Both handlers answer through MakeLocalAPIView, so a POST reply shows the state
 * after its changes. The setting is saved before a token is made, and a failure at either step
 * ends the request with a 500.
 */
#include "client/app/localapi.h"

#include <openssl/crypto.h>

#include "base/strings.h"
#include "client/app/pageapi.h"

namespace velmor {

bool LocalAuthed(const Store& store, const net::Request& req) {
  if (!store.LocalAPIOn()) return false;
  const std::string token = store.LocalToken();
  // Without this, an empty token would equal a request that presents nothing.
  if (token.empty()) return false;
  std::string presented;
  const std::string auth = req.headers.Get("Authorization");
  // The scheme's name is case-insensitive (RFC 9110): "bearer" is as good as "Bearer".
  if (auth.size() >= 7 && base::EqualFold(std::string_view(auth).substr(0, 7), "Bearer ")) presented = auth.substr(7);
  else presented = req.headers.Get("x-api-key");
  // CRYPTO_memcmp reads token.size() bytes from both buffers, so the lengths must agree first.
  if (presented.size() != token.size()) return false;
  return CRYPTO_memcmp(presented.data(), token.data(), token.size()) == 0;
}

LocalAPIView MakeLocalAPIView(const Store& store, std::string_view port) {
  LocalAPIView v;
  v.on = store.Get().local_api;
  v.base = base::StrCat("http://127.0.0.1:", port, "/v1");
  if (v.on) v.token = store.LocalToken();
  return v;
}

void HandleLocalAPIGet(const Store& store, std::string_view port, const net::Request&, net::ResponseWriter& w) {
  writeJSON(w, 200, MakeLocalAPIView(store, port));
}

namespace {
struct LocalAPIRequest {
  bool on = false;
  bool renew = false;
  BASE_JSON_FIELDS(Field("on", &LocalAPIRequest::on), Field("renew", &LocalAPIRequest::renew));
};
}  // namespace

void HandleLocalAPIPost(Store& store, std::string_view port, const net::Request& req, net::ResponseWriter& w) {
  LocalAPIRequest body;
  if (!readJSON(w, req, body)) return;
  if (auto st = store.Update([&](Config& c) { c.local_api = body.on; }); !st) {
    writeError(w, 500, "could not save the setting: " + st.error().message());
    return;
  }
  // With on false, renew is ignored and the stored token stays.
  if (body.on && (body.renew || store.LocalToken().empty())) {
    if (auto [token, st] = store.NewLocalToken(); !st) {
      writeError(w, 500, "could not make a token: " + st.error().message());
      return;
    }
  }
  writeJSON(w, 200, MakeLocalAPIView(store, port));
}

}  // namespace velmor
