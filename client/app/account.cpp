/*
 * Answers the page's account requests, turning most of them into a call to the platform and
 * storing the outcome when it succeeds. Signup, Recover, Signin and Merge share one path: read and
 * trim the body, call the platform under a time limit, put the key in the store, then record the
 * account name and reply. The key goes first because a failure there ends the request with a 500,
 * so no name is recorded for a key that was not kept. The handlers are const; what one leaves for
 * the next lies in the store, the platform client and the endpoint list.
 */
#include "client/app/account.h"

#include "base/strings.h"
#include "client/app/pageapi.h"
#include "dravok/wire/tables.h"
#include "net/url.h"

namespace velmor {

namespace {

// In bytes (1,048,576); ChatSearch gives it to net::ReadCapped, since the reply is held in memory
// before it is passed on.
constexpr size_t kMaxSearchReply = 1 << 20;
constexpr size_t kMaxSearchQuery = 200;  // code points

// Ties the call to the page's request through its stop token as well as to the limit. Merge's
// second look builds its own context instead.
CallContext Limit(const net::Request& req, std::chrono::milliseconds limit) { return CallContext{req.stop, limit}; }

void FailWith(net::ResponseWriter& w, const CallError& e) { writeError(w, GatewayStatus(e), e.text()); }

// Goes through Store::Update and touches one member, leaving the rest of Config as it is. Signout
// passes an empty name to clear it.
void SaveAccount(Store& store, std::string_view account) {
  (void)store.Update([&](Config& c) { c.account = std::string(account); });
}

// Counts code points; a stray byte counts as one.
size_t CodePoints(std::string_view s) {
  size_t n = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx, so masking with 0xC0 gives 0x80 and they are
  // skipped. "é" is C3 A9: C3 masks to C0 and counts, A9 masks to 80 and does not, which makes
  // one.
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

struct SignupBody {
  std::string invite_code;
  std::string account;
  BASE_JSON_FIELDS(Field("invite_code", &SignupBody::invite_code), Field("account", &SignupBody::account));
};
struct SignupReply {
  std::string account;
  std::string recovery_code;
  BASE_JSON_FIELDS(Field("account", &SignupReply::account), Field("recovery_code", &SignupReply::recovery_code));
};
struct RecoverBody {
  std::string account;
  std::string code;
  BASE_JSON_FIELDS(Field("account", &RecoverBody::account), Field("code", &RecoverBody::code));
};
// Filled by position in Recover: account and recovery_code are both strings, so swapping them
// would still compile.
struct RecoverReply {
  std::string account;
  std::string recovery_code;
  size_t retired = 0;
  BASE_JSON_FIELDS(Field("account", &RecoverReply::account), Field("recovery_code", &RecoverReply::recovery_code),
                   Field("retired", &RecoverReply::retired));
};
struct CodeReply {
  std::string recovery_code;
  BASE_JSON_FIELDS(Field("recovery_code", &CodeReply::recovery_code));
};
struct SigninBody {
  std::string api_key;
  BASE_JSON_FIELDS(Field("api_key", &SigninBody::api_key));
};
struct AccountReply {
  std::string account;
  BASE_JSON_FIELDS(Field("account", &AccountReply::account));
};
struct MergeBody {
  std::string target_key;
  BASE_JSON_FIELDS(Field("target_key", &MergeBody::target_key));
};
// Merge fills this by position. Neighbouring fields share a type, so a change of order here must
// be made there too; the compiler would not notice earned and purchased changing places.
struct MergeReply {
  std::string account;
  double earned = 0;
  double purchased = 0;
  long long nodes = 0;
  long long keys_disabled = 0;
  double gift_left_behind = 0;
  BASE_JSON_FIELDS(Field("account", &MergeReply::account), Field("earned", &MergeReply::earned),
                   Field("purchased", &MergeReply::purchased), Field("nodes", &MergeReply::nodes),
                   Field("keys_disabled", &MergeReply::keys_disabled),
                   Field("gift_left_behind", &MergeReply::gift_left_behind));
};
struct OkReply {
  bool ok = true;
  BASE_JSON_FIELDS(Field("ok", &OkReply::ok));
};
struct GatewayBody {
  std::string gateway;
  BASE_JSON_FIELDS(Field("gateway", &GatewayBody::gateway));
};
struct KeyReply {
  std::string api_key;
  BASE_JSON_FIELDS(Field("api_key", &KeyReply::api_key));
};

}  // namespace

std::string_view TrialKeyPrefix() { return wire::kAPIKeyPrefix; }

bool GatewayAddressOK(std::string_view address) {
  auto u = net::ParseURL(address);
  if (!u || u->host.empty()) return false;
  // Taken from the text as written, so the comparisons below need the scheme in lower case.
  const std::string_view scheme = address.substr(0, address.find(':'));
  if (scheme == "https") return true;
  return scheme == "http" && !net::PlainToRemote(address);
}

void AccountPages::Signup(const net::Request& req, net::ResponseWriter& w) const {
  SignupBody body;
  if (!readJSON(w, req, body)) return;
  const std::string code = std::string(base::TrimSpace(body.invite_code)), account = std::string(base::TrimSpace(body.account));
  if (code.empty() || account.empty()) {
    writeError(w, 400, "an invite code and an account name are needed");
    return;
  }
  const auto ctx = Limit(req, 30s);
  const std::string_view prefix = TrialKeyPrefix();
  // One input field serves two platform calls: a code that begins with the key prefix is claimed
  // as a trial key, any other is used as an invite. Both results carry a key and a recovery code,
  // so the rest is shared.
  auto got = code.size() >= prefix.size() && code.starts_with(prefix) ? platform.Claim(ctx, code, account)
                                                                      : platform.Signup(ctx, code, account);
  if (!got) return FailWith(w, got.error());
  if (auto st = store.SetKey(got->key); !st) {
    writeError(w, 500, "could not keep the key: " + st.error().message());
    return;
  }
  SaveAccount(store, account);
  writeJSON(w, 200, SignupReply{account, got->recovery_code});
}

void AccountPages::Recover(const net::Request& req, net::ResponseWriter& w) const {
  RecoverBody body;
  if (!readJSON(w, req, body)) return;
  const std::string account = std::string(base::TrimSpace(body.account)), code = std::string(base::TrimSpace(body.code));
  if (account.empty() || code.empty()) {
    writeError(w, 400, "an account name and a recovery code are needed");
    return;
  }
  auto got = platform.Recover(Limit(req, 30s), account, code);
  if (!got) {
    // A 401 here means the name and code were refused, not that the page is signed out, so it gets
    // its own wording; other errors keep the platform's text.
    if (got.error().IsStatus(401)) return writeError(w, 401, "账户名或找回码不对");
    return FailWith(w, got.error());
  }
  if (auto st = store.SetKey(got->key); !st) {
    writeError(w, 500, "could not keep the key: " + st.error().message());
    return;
  }
  SaveAccount(store, account);
  writeJSON(w, 200, RecoverReply{account, got->recovery_code, got->retired});
}

void AccountPages::RecoveryCode(const net::Request& req, net::ResponseWriter& w) const {
  // Reads the key once and uses that copy for the whole request. An empty key means signed out,
  // and the platform is not called.
  const std::string key = store.Key();
  if (key.empty()) return writeError(w, 401, "not signed in");
  auto got = platform.NewRecoveryCode(Limit(req, 20s), key);
  if (!got) return FailWith(w, got.error());
  writeJSON(w, 200, CodeReply{*got});
}

void AccountPages::Signin(const net::Request& req, net::ResponseWriter& w) const {
  SigninBody body;
  if (!readJSON(w, req, body)) return;
  const std::string key = std::string(base::TrimSpace(body.api_key));
  // The platform must name the account before the key is stored, so a refused key leaves the one
  // already held in place.
  auto got = platform.Account(Limit(req, 20s), key);
  if (!got) {
    // Both statuses mean the key itself was refused, and the page sees a single 401 for them.
    if (got.error().IsStatus(401) || got.error().IsStatus(403))
      return writeError(w, 401, "the platform does not accept this key");
    return FailWith(w, got.error());
  }
  if (auto st = store.SetKey(key); !st) return writeError(w, 500, st.error().message());
  SaveAccount(store, *got);
  writeJSON(w, 200, AccountReply{*got});
}

// Merges the signed-in account into the one that target_key opens, then signs in with that key.
// The stored key is the source and stays in place until the merge is known to have happened.
void AccountPages::Merge(const net::Request& req, net::ResponseWriter& w) const {
  const std::string key = store.Key();
  if (key.empty()) return writeError(w, 401, "sign in first");
  MergeBody body;
  if (!readJSON(w, req, body)) return;
  const std::string target = std::string(base::TrimSpace(body.target_key));
  if (target.empty()) return writeError(w, 400, "the key of the account to merge into is needed");
  if (target == key) return writeError(w, 400, "that is this account's own key");

  MergeResult result;
  auto got = platform.Merge(Limit(req, 30s), target, key);
  if (got) {
    result = std::move(*got);
  } else {
    const CallError& e = got.error();
    if (e.IsStatus(404)) return writeError(w, 404, "平台还没有开放账户合并");
    // An answer below 500 is a definite refusal and is reported at once: a 409 ends here. A 502,
    // or an error with no platform answer (e.api is null), leaves the outcome open and goes on to
    // the check.
    if (e.api && e.api->Status < 500) return FailWith(w, e);
    // The reply may have been lost after the merge went through: when the old key is
    // retired and the target key names an account, the merge is done. The check has its
    // own limit, so a page that gave up does not cut it short.
    const CallContext check{std::stop_token(), 20s};
    bool done = false;
    if (auto old = platform.Account(check, key); !old && old.error().IsStatus(401)) {
      // Both answers are needed: a 401 for the old key alone does not show where the account went,
      // and a working target key alone does not show that anything was merged.
      if (auto now = platform.Account(check, target); now && !now->empty()) {
        // The amounts went with the lost reply, so the page gets zeros for them; only the account
        // name is known.
        result = MergeResult{};
        result.to = *now;
        done = true;
      }
    }
    if (!done) return FailWith(w, e);
  }
  // The merge cannot be taken back at this point, so the error says that it happened and how to
  // get in.
  if (auto st = store.SetKey(target); !st) {
    writeError(w, 500,
               "merged, but the new key could not be kept (" + st.error().message() +
                   "): sign in again with the target account's key");
    return;
  }
  SaveAccount(store, result.to);
  writeJSON(w, 200,
            MergeReply{result.to, result.earned, result.purchased, result.nodes, result.keys_disabled,
                       result.gift_left_behind});
}

void AccountPages::Signout(const net::Request&, net::ResponseWriter& w) const {
  // Sharing ends while the key is still stored; the callback may be empty, hence the test.
  if (stop_sharing) stop_sharing();
  (void)store.SetKey("");
  SaveAccount(store, "");
  writeJSON(w, 200, OkReply{});
}

void AccountPages::Gateway(const net::Request& req, net::ResponseWriter& w) const {
  GatewayBody body;
  if (!readJSON(w, req, body)) return;
  std::string gateway = std::string(base::TrimSpace(body.gateway));
  while (gateway.ends_with('/')) gateway.pop_back();
  if (!GatewayAddressOK(gateway)) return writeError(w, 400, "the gateway address must look like https://host");
  // Sharing is stopped before the address changes, and only once the new address has passed the
  // check; a rejected address disturbs nothing.
  if (stop_sharing) stop_sharing();
  (void)store.Update([&](Config& c) { c.gateway = gateway; });
  platform.SetBase(gateway);
  // The failover list must follow the new gateway: Endpoints::order gives no alternatives for a
  // host that is neither listed nor primary.
  if (endpoints) endpoints->SetPrimary(gateway);
  writeJSON(w, 200, GatewayBody{gateway});
}

void AccountPages::RevealKey(const net::Request&, net::ResponseWriter& w) const {
  const std::string key = store.Key();
  if (key.empty()) return writeError(w, 401, "not signed in");
  writeJSON(w, 200, KeyReply{key});
}

void AccountPages::ChatSearch(const net::Request& req, net::ResponseWriter& w) const {
  const std::string key = store.Key();
  if (key.empty()) return writeError(w, 401, "sign in first");
  std::string q;
  // The first "q" decides, even if it is blank; later ones are ignored.
  for (const auto& [name, value] : req.query)
    if (name == "q") {
      q = std::string(base::TrimSpace(value));
      break;
    }
  if (q.empty() || CodePoints(q) > kMaxSearchQuery) return writeError(w, 400, "搜索内容为空或太长");

  // Without trailing slashes the base joins cleanly with the path, which begins with one.
  std::string_view base = chat_search;
  while (base.ends_with('/')) base.remove_suffix(1);
  net::ClientRequest out;
  out.method = "GET";
  out.url = base::StrCat(base, "/api/search?q=", net::QueryEscape(q));
  out.stop = req.stop;
  out.timeout = 25s;
  auto u = net::ParseURL(out.url);
  if (!u) return writeError(w, 500, u.error().message());
  // Checked before the Authorization header is set. Plain http passes for a host that is not
  // remote and for .onion names, where the Tor network itself encrypts the connection.
  if (net::PlainToRemote(out.url) && !base::HasSuffix(u->host, ".onion"))
    return writeError(w, 500, "refusing to send the API key over plain http to " + std::string(base));
  out.headers.Set("Authorization", "Bearer " + key);

  auto r = net::ReadCapped(*platform.Transport(), out, kMaxSearchReply);
  if (!r) return writeError(w, 502, "搜索暂时不可用");
  w.header().Set("Content-Type", "application/json");
  // The service's status and body pass through as they came, error statuses included; only the
  // content type is set here.
  w.WriteHeader(r->status);
  w.Write(r->body);
}

}  // namespace velmor
