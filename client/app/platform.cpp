/*
 * Makes the client's account calls to the platform over the transport it is given and turns the
 * replies into results or a CallError. The account methods fill a small request struct, name a
 * path and key, and check that the decoded reply holds what the caller needs. DoRaw attaches the
 * key and body, caps the reply and turns any status outside 200 to 299 into an error with the
 * platform's own text. CA builds its request itself and sends no key. The base address is shared
 * under a mutex, and DoRaw and CA each copy it once per call, so a SetBase meanwhile affects later
 * calls only.
 */
#include "client/app/platform.h"

#include <algorithm>

#include "base/strings.h"
#include "net/url.h"
#include "net/writer.h"

namespace velmor {

namespace {

constexpr size_t kMaxCA = 1 << 20;

// The refusal's text: error.message of a JSON object (or error itself when it is
// text), else the whole body trimmed.
std::string RefusalMessage(std::string_view body) {
  // {"error":{"message":"no credit"}} and {"error":"no credit"} both give "no credit". An error
  // object without a usable message, such as {"error":{"code":5}}, falls through, and the caller
  // gets the whole body as text.
  if (auto v = base::json::Parse(body); v && v->kind() == base::json::Value::Kind::kObject) {
    if (const auto* e = v->Find("error")) {
      if (e->kind() == base::json::Value::Kind::kObject) {
        if (const auto* m = e->Find("message"); m && m->kind() == base::json::Value::Kind::kString && !m->str().empty())
          return m->str();
      } else if (e->kind() == base::json::Value::Kind::kString && !e->str().empty()) {
        return e->str();
      }
    }
  }
  return std::string(base::TrimSpace(body));
}

// An error with no platform status in it, which GatewayStatus therefore maps to 502.
CallError Failure(std::string message) { return CallError{base::Error(std::move(message)), std::nullopt}; }

// A text member that may hold any JSON value; "" unless it is text.
std::string TextOf(const base::json::Raw& raw) {
  if (raw.empty()) return "";
  auto v = base::json::Parse(raw.bytes);
  if (!v || v->kind() != base::json::Value::Kind::kString) return "";
  return v->str();
}

struct SignupRequest {
  std::string invite_code;
  std::string account;
  BASE_JSON_FIELDS(Field("invite_code", &SignupRequest::invite_code), Field("account", &SignupRequest::account));
};
struct ClaimRequest {
  std::string account;
  BASE_JSON_FIELDS(Field("account", &ClaimRequest::account));
};
struct RecoverRequest {
  std::string account;
  std::string code;
  BASE_JSON_FIELDS(Field("account", &RecoverRequest::account), Field("code", &RecoverRequest::code));
};
struct MergeRequest {
  std::string from_key;
  BASE_JSON_FIELDS(Field("from_key", &MergeRequest::from_key));
};
// One shape for the sign-up, claim and recovery replies; members a reply lacks stay empty. The
// revoked keys are kept as raw JSON because only their number is used.
struct KeyReply {
  std::string key;
  std::string api_key;
  std::string recovery_code;
  std::vector<base::json::Raw> revoked_keys;
  BASE_JSON_FIELDS(Field("key", &KeyReply::key), Field("api_key", &KeyReply::api_key),
                   Field("recovery_code", &KeyReply::recovery_code),
                   Field("revoked_keys", &KeyReply::revoked_keys));
};
struct CodeReply {
  std::string recovery_code;
  BASE_JSON_FIELDS(Field("recovery_code", &CodeReply::recovery_code));
};
// Held raw so that a tenant that is not text does not have to fail the decoding; TextOf turns it
// into "".
struct AccountReply {
  base::json::Raw tenant;
  BASE_JSON_FIELDS(Field("tenant", &AccountReply::tenant));
};

constexpr std::string_view kNoKey = "the platform's reply carries no key";

}  // namespace

// Passes on the platform's own error status, so 404 stays 404. Anything else becomes 502, be it a
// call that got no reply or a status such as 302.
int GatewayStatus(const CallError& e) {
  if (e.api && e.api->Status >= 400 && e.api->Status <= 599) return e.api->Status;
  return 502;
}

Platform::Platform(std::string base, std::shared_ptr<net::Transport> transport)
    : transport_(std::move(transport)) {
  SetBase(base);
}

// Returns a copy, as a reference would be read after the lock is released.
std::string Platform::Base() const {
  std::lock_guard l(mu_);
  return base_;
}

void Platform::SetBase(std::string_view base) {
  while (base.ends_with('/')) base.remove_suffix(1);
  std::lock_guard l(mu_);
  base_ = std::string(base);
}

net::ClientRequest Platform::NewRequest(const CallContext& ctx, std::string_view method, std::string url) const {
  net::ClientRequest req;
  req.method = std::string(method);
  req.url = std::move(url);
  req.stop = ctx.stop;
  // The caller's limit can only shorten the wait; zero or a negative limit means kPlatformTimeout.
  req.timeout = ctx.limit.count() > 0 ? std::min(ctx.limit, kPlatformTimeout) : kPlatformTimeout;
  // An account call that changes something (sign-up, recovery, merge) must not be
  // replayed by the HTTP client after a lost reply.
  req.no_replay = method != "GET";
  return req;
}

CallResult<std::string> Platform::DoRaw(const CallContext& ctx, std::string_view method, std::string_view path,
                                        std::string_view key, const std::optional<std::string>& json_body) const {
  const std::string base = Base();
  net::ClientRequest req = NewRequest(ctx, method, base + std::string(path));
  if (!key.empty()) {
    // An onion host is reached only through Tor, which carries the key encrypted.
    auto u = net::ParseURL(req.url);
    const bool onion = u && base::HasSuffix(u->host, ".onion");
    // The check comes before the header is set and the request is sent, so a refused call puts
    // nothing on the network.
    if (net::PlainToRemote(req.url) && !onion)
      return std::unexpected(Failure(base::StrCat("refusing to send the API key over plain http to ", base,
                                                  " (only loopback addresses may use http)")));
    req.headers.Set("Authorization", base::StrCat("Bearer ", key));
  }
  if (json_body) {
    req.headers.Set("Content-Type", "application/json");
    req.body = *json_body;
  }
  // A failure here means there is no complete reply to judge, so the error carries no APIError,
  // unlike a refusal further down.
  auto reply = net::ReadCapped(*transport_, req, kMaxPlatformReply);
  if (!reply) {
    return std::unexpected(CallError{reply.error().Wrap(base::StrCat("cannot reach the platform at ", base)),
                                     std::nullopt});
  }
  if (reply->status >= 200 && reply->status <= 299) return std::move(reply->body);
  std::string message = RefusalMessage(reply->body);
  if (message.size() > kMaxRefusalMessage) message.resize(kMaxRefusalMessage);
  return std::unexpected(CallError{base::Error(message), APIError{reply->status, message}});
}

CallResult<NewKey> Platform::Signup(const CallContext& ctx, std::string_view invite_code,
                                    std::string_view account) const {
  SignupRequest body{std::string(invite_code), std::string(account)};
  KeyReply reply;
  if (auto st = Do(ctx, "POST", "/v1/signup", "", &body, &reply); !st) return std::unexpected(st.error());
  // Sign-up takes the key under either name and prefers "key" when both are there; Claim and
  // Recover read "api_key" only.
  std::string key = reply.key.empty() ? reply.api_key : reply.key;
  if (key.empty()) return std::unexpected(Failure(std::string(kNoKey)));
  return NewKey{std::move(key), reply.recovery_code, 0};
}

// The trial key authorizes the call as the bearer key, while the body carries just the account
// name.
CallResult<NewKey> Platform::Claim(const CallContext& ctx, std::string_view trial_key,
                                   std::string_view account) const {
  ClaimRequest body{std::string(account)};
  KeyReply reply;
  if (auto st = Do(ctx, "POST", "/v1/trial/claim", trial_key, &body, &reply); !st) return std::unexpected(st.error());
  if (reply.api_key.empty()) return std::unexpected(Failure(std::string(kNoKey)));
  return NewKey{reply.api_key, reply.recovery_code, 0};
}

CallResult<NewKey> Platform::Recover(const CallContext& ctx, std::string_view account, std::string_view code) const {
  RecoverRequest body{std::string(account), std::string(code)};
  KeyReply reply;
  if (auto st = Do(ctx, "POST", "/v1/recover", "", &body, &reply); !st) return std::unexpected(st.error());
  if (reply.api_key.empty()) return std::unexpected(Failure(std::string(kNoKey)));
  // The last member is the number of keys the recovery revoked; Signup and Claim set it to 0.
  return NewKey{reply.api_key, reply.recovery_code, reply.revoked_keys.size()};
}

CallResult<std::string> Platform::NewRecoveryCode(const CallContext& ctx, std::string_view key) const {
  CodeReply reply;
  // The template arguments are spelled out because a null body gives the compiler no type to
  // deduce; int merely fills the place.
  if (auto st = Do<int, CodeReply>(ctx, "POST", "/v1/keys/recovery-code", key, nullptr, &reply); !st)
    return std::unexpected(st.error());
  if (reply.recovery_code.empty()) return std::unexpected(Failure("the platform's reply carries no recovery code"));
  return reply.recovery_code;
}

// The two keys travel differently: the target's authorizes the call and the other goes in the
// body, so swapping them would reverse the merge. A success reply that names no target account is
// treated as a failure.
CallResult<MergeResult> Platform::Merge(const CallContext& ctx, std::string_view target_key,
                                        std::string_view from_key) const {
  MergeRequest body{std::string(from_key)};
  MergeResult reply;
  if (auto st = Do(ctx, "POST", "/v1/account/merge", target_key, &body, &reply); !st)
    return std::unexpected(st.error());
  if (reply.to.empty()) return std::unexpected(Failure("the platform's reply names no account"));
  return reply;
}

// A reply whose tenant is absent or not text gives an empty string rather than an error, so
// callers must be ready for "".
CallResult<std::string> Platform::Account(const CallContext& ctx, std::string_view key) const {
  AccountReply reply;
  if (auto st = Do<int, AccountReply>(ctx, "GET", "/v1/account", key, nullptr, &reply); !st)
    return std::unexpected(st.error());
  return TextOf(reply.tenant);
}

base::Result<std::string> Platform::CA(const CallContext& ctx, std::string_view path) const {
  // The path comes from the gateway: anything but a plain absolute path could point the
  // request at another host ("//host", "scheme://", "user@").
  const bool plain = path.starts_with('/') && !path.starts_with("//") &&
                     path.find('@') == std::string_view::npos && path.find('\\') == std::string_view::npos &&
                     std::none_of(path.begin(), path.end(), [](unsigned char c) { return c <= 0x20 || c == 0x7f; });
  if (!plain) return base::Err(base::StrCat("platform CA: the path ", base::GoQuote(path), " is not allowed"));
  const std::string base = Base();
  net::ClientRequest req = NewRequest(ctx, "GET", base + std::string(path));
  auto reply = net::ReadCapped(*transport_, req, kMaxCA);
  if (!reply) return std::unexpected(reply.error().Wrap("platform CA"));
  if (reply->status != 200)
    return base::Err(base::StrCat("platform CA: ", reply->status, " ", net::StatusText(reply->status)));
  // Looks for the PEM marker only, which is enough to turn down an HTML page sent with status 200;
  // the certificate itself is not parsed here.
  if (reply->body.find("BEGIN CERTIFICATE") == std::string::npos) return base::Err("platform CA: not a certificate");
  return std::move(reply->body);
}

}  // namespace velmor
