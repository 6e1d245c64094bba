// The JSON client for the platform gateway's account calls.
//
//   velmor::Platform p(store.Get().gateway, chain);     // chain: Tor switch over failover
//   auto key = p.Signup({.limit = 30s}, "inv-1", "alice");
//   if (!key) return velmor::GatewayStatus(key.error());
//
// Every call goes to Base() followed by the path, with at most 30 s per call.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "net/client.h"
#include "net/transport.h"

namespace velmor {

using namespace std::chrono_literals;

// The longest a platform call may take, and the most of a reply body it reads.
inline constexpr std::chrono::milliseconds kPlatformTimeout = 30s;
inline constexpr size_t kMaxPlatformReply = 8 * 1024 * 1024;
// A refusal's message is cut to this many bytes.
inline constexpr size_t kMaxRefusalMessage = 300;

// What bounds one call: the caller's stop token and an optional time limit (the
// shorter of it and kPlatformTimeout applies).
struct CallContext {
  std::stop_token stop;
  std::chrono::milliseconds limit{0};
};

// A refusal by the gateway.
struct APIError {
  int Status = 0;
  std::string Message;  // at most 300 bytes
};

// A failed call: a refusal (api set; the text is its Message) or any other failure
// (the transport's error wrapped, its kind kept).
struct CallError {
  base::Error error;
  std::optional<APIError> api;

  const std::string& text() const { return api ? api->Message : error.message(); }
  bool IsStatus(int status) const { return api && api->Status == status; }
};

template <class T>
using CallResult = std::expected<T, CallError>;
using CallStatus = std::expected<void, CallError>;

// The status an account route answers a failed call with: a refusal's status when it
// lies in 400..599, else 502.
int GatewayStatus(const CallError& e);

// The gateway's reply to a merge.
struct MergeResult {
  std::string to;
  double earned = 0;
  double purchased = 0;
  long long nodes = 0;
  long long keys_disabled = 0;
  double gift_left_behind = 0;
  BASE_JSON_FIELDS(Field("to", &MergeResult::to), Field("earned", &MergeResult::earned),
                   Field("purchased", &MergeResult::purchased), Field("nodes", &MergeResult::nodes),
                   Field("keys_disabled", &MergeResult::keys_disabled),
                   Field("gift_left_behind", &MergeResult::gift_left_behind));
};

// A new key and its recovery code.
struct NewKey {
  std::string key;
  std::string recovery_code;
  size_t retired = 0;  // Recover only: keys the recovery retired
};

class Platform {
 public:
  Platform(std::string base, std::shared_ptr<net::Transport> transport);

  // The gateway's address without a trailing "/"; replaced whole under a lock.
  std::string Base() const;
  void SetBase(std::string_view base);
  const std::shared_ptr<net::Transport>& Transport() const { return transport_; }

  // Sends method to Base() + path with the key as bearer (none when empty) and the JSON
  // body when given; a 2xx reply's body is returned (at most 8 MiB), any other status is
  // a refusal. A key is never sent in clear text to a host that is not loopback.
  CallResult<std::string> DoRaw(const CallContext& ctx, std::string_view method, std::string_view path,
                                std::string_view key, const std::optional<std::string>& json_body) const;

  // do with a request value and a reply destination.
  template <class Req, class Reply>
  CallStatus Do(const CallContext& ctx, std::string_view method, std::string_view path, std::string_view key,
                const Req* req, Reply* reply) const;

  CallResult<NewKey> Signup(const CallContext& ctx, std::string_view invite_code, std::string_view account) const;
  CallResult<NewKey> Claim(const CallContext& ctx, std::string_view trial_key, std::string_view account) const;
  CallResult<NewKey> Recover(const CallContext& ctx, std::string_view account, std::string_view code) const;
  CallResult<std::string> NewRecoveryCode(const CallContext& ctx, std::string_view key) const;
  CallResult<MergeResult> Merge(const CallContext& ctx, std::string_view target_key, std::string_view from_key) const;
  // GET /v1/account: the reply's tenant ("" when it is not text).
  CallResult<std::string> Account(const CallContext& ctx, std::string_view key) const;
  // The CA certificate(s) at Base() followed by path; path must begin with exactly one
  // "/" so it cannot name another host.
  base::Result<std::string> CA(const CallContext& ctx, std::string_view path) const;

 private:
  net::ClientRequest NewRequest(const CallContext& ctx, std::string_view method, std::string url) const;

  mutable std::mutex mu_;
  std::string base_;
  std::shared_ptr<net::Transport> transport_;
};

// Encodes req (nullptr: no body) and decodes a success reply into reply (nullptr: ignored).
template <class Req, class Reply>
CallStatus Platform::Do(const CallContext& ctx, std::string_view method, std::string_view path,
                        std::string_view key, const Req* req, Reply* reply) const {
  std::optional<std::string> body;
  if (req) {
    auto text = base::json::Encode(*req);
    if (!text) return std::unexpected(CallError{text.error(), std::nullopt});
    body = std::move(*text);
  }
  auto got = DoRaw(ctx, method, path, key, body);
  if (!got) return std::unexpected(std::move(got).error());
  if (reply) {
    if (auto st = base::json::DecodeInto(*got, *reply); !st) return std::unexpected(CallError{st.error(), std::nullopt});
  }
  return {};
}

}  // namespace velmor
