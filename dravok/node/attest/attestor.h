// The node attestor: fetches a nonce from the controller, gathers GPU and CPU evidence
// bound to it (and to a fresh end-to-end key when asked), has every verifier sign or
// co-sign the claims, submits the token and renews it before it ends.
//
//   node_attest::NodeAttestor a{.NodeID = id, .Controller = url, .Verifiers = {v1, v2},
//                               .Client = controller_do, .Plain = plain_do,
//                               .GPU = node_attest::CommandGPUEvidence{cmd},
//                               .CPU = node_attest::TSMEvidence{}};
//   std::jthread t([&](std::stop_token st) { a.Loop(st); });
#pragma once

#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/time.h"
#include "dravok/node/attest/sources.h"
#include "e2e/e2e.h"
#include "net/client.h"

namespace node_attest {

// One HTTP exchange: the node hands in its controller client or a plain client.
using RequestFunc = std::function<base::Result<net::ClientResponse>(const net::ClientRequest&)>;

// Largest reply body the attestor decodes, and how much of a refusal it quotes.
inline constexpr size_t kMaxReplyBody = 4 << 20;
inline constexpr size_t kMaxRefusalText = 512;
// Waits of the renewal loop.
inline constexpr base::Duration kRetryAfter = std::chrono::seconds(60);
inline constexpr base::Duration kDefaultTTL = std::chrono::hours(1);

struct Attested {
  std::string ref;
  base::Time until;
  BASE_JSON_FIELDS(Field("ref", &Attested::ref), Field("until", &Attested::until));
};

struct NodeAttestor {
  std::string NodeID;
  std::string Controller;              // base address, used as given
  std::vector<std::string> Verifiers;  // base addresses in the order asked
  RequestFunc Client;                  // to the controller
  RequestFunc Plain;                   // to the verifiers
  GPUEvidence GPU;
  CPUEvidence CPU;
  base::Duration TTL{};  // zero or negative: one hour
  uint16_t E2EKEM = 0;   // 0: no end-to-end key
  // Gets each pass's new end-to-end key once the controller accepted its token.
  std::function<void(const e2e::PrivateKey&, const e2e::PublicKey&, const std::string& ref, base::Time until)>
      OnKey;
  base::Clock* clock = &base::SystemClock();  // times the loop's waits

  // One attestation pass: the token's reference and end time.
  base::Result<Attested> Once(std::stop_token ctx) const;
  // Passes until ctx stops: after a success a third of the time left (at least 60 s),
  // after a failure 60 s.
  void Loop(std::stop_token ctx) const;
};

// Sends the request and returns the body of a reply below 300; other replies fail with
// "<status line>: <first 512 bytes of the body, trimmed>".
base::Result<std::string> attestDo(const RequestFunc& client, net::ClientRequest req);

template <class T>
base::Status attestGet(std::stop_token ctx, const RequestFunc& client, std::string url, T& dest) {
  std::string body = BASE_TRY(attestDo(client, net::ClientRequest{.method = "GET", .url = std::move(url), .stop = ctx}));
  return base::json::DecodeInto(body, dest);
}

template <class B, class T>
base::Status attestPost(std::stop_token ctx, const RequestFunc& client, std::string url, const B& body, T& dest) {
  net::ClientRequest req{.method = "POST", .url = std::move(url), .body = BASE_TRY(base::json::Encode(body)), .stop = ctx};
  req.headers.Set("Content-Type", "application/json");
  std::string reply = BASE_TRY(attestDo(client, std::move(req)));
  return base::json::DecodeInto(reply, dest);
}

}  // namespace node_attest
