// attest_tool: makes attestation tokens with test verifier keys for the chat page's tests.
// Reads one JSON command per line on standard input and answers each with one JSON line.
//
//   {"op":"sign","claims":{...},"seeds":{"v1":hex32,...},"e2e_pub":{...}}
//        -> {"token":{...},"canonical":base64,"ref":"..."}   (signatures in seeds' order)
//   {"op":"pubkey","seed":hex32}          -> {"key":hex}       (the verifier's public key)
//   {"op":"key_hash","pub":{...}}         -> {"hash":"..."}    (e2e::PublicKey::Hash)
//
// The claims pass through the claims' own decoder and encoder, so the token and its
// canonical bytes are exactly what a verifier would sign. Failures answer {"error":"..."}.
#include <openssl/evp.h>

#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "attestation/claims.h"
#include "base/encoding.h"
#include "base/json.h"
#include "e2e/e2e.h"

namespace {

using base::Bytes;
using json = nlohmann::ordered_json;

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

base::Result<Key> FromSeed(const std::string& seed_hex) {
  Bytes seed = BASE_TRY(base::HexDecode(seed_hex));
  if (seed.size() != 32) return base::Err("seed must be 32 bytes");
  Key k(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()), EVP_PKEY_free);
  if (!k) return base::Err("bad seed");
  return k;
}

base::Result<Bytes> Sign(EVP_PKEY* key, const Bytes& msg) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  Bytes sig(64);
  size_t n = sig.size();
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key) != 1 ||
      EVP_DigestSign(ctx.get(), sig.data(), &n, msg.data(), msg.size()) != 1)
    return base::Err("sign failed");
  return sig;
}

base::Result<json> Run(const json& cmd) {
  const std::string op = cmd.value("op", "");
  if (op == "pubkey") {
    Key k = BASE_TRY(FromSeed(cmd.value("seed", "")));
    Bytes pub(32);
    size_t n = pub.size();
    if (EVP_PKEY_get_raw_public_key(k.get(), pub.data(), &n) != 1) return base::Err("no public key");
    return json{{"key", base::HexEncode(pub)}};
  }
  if (op == "key_hash") {
    auto pub = BASE_TRY(base::json::Decode<e2e::PublicKey>(cmd.at("pub").dump()));
    return json{{"hash", pub.Hash()}};
  }
  if (op == "sign") {
    attestation::Token token;
    token.claims = BASE_TRY(base::json::Decode<attestation::Claims>(cmd.at("claims").dump()));
    if (cmd.contains("e2e_pub")) token.e2e_pub = BASE_TRY(base::json::Decode<e2e::PublicKey>(cmd.at("e2e_pub").dump()));
    const Bytes msg = token.claims.Canonical();
    if (msg.empty()) return base::Err("claims cannot be encoded");
    const json seeds = cmd.contains("seeds") ? cmd.at("seeds") : json::object();
    for (const auto& [id, seed] : seeds.items()) {
      Key k = BASE_TRY(FromSeed(seed.get<std::string>()));
      token.sigs.push_back({id, BASE_TRY(Sign(k.get(), msg))});
    }
    return json{{"token", json::parse(BASE_TRY(base::json::Encode(token)))},
                {"canonical", base::Base64Encode(msg)},
                {"ref", token.claims.Ref()}};
  }
  return base::Err("unknown op \"" + op + "\"");
}

}  // namespace

int main() {
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    json answer;
    try {
      auto r = Run(json::parse(line));
      answer = r ? *r : json{{"error", r.error().message()}};
    } catch (const std::exception& e) {
      answer = json{{"error", std::string("bad command: ") + e.what()}};
    }
    std::cout << answer.dump() << std::endl;
  }
  return 0;
}
