// e2e_tool: drives this system's end-to-end code for interop tests with other
// implementations. Reads one JSON command per line on standard input and answers each
// with one JSON line on standard output; byte strings travel as base64 (envelopes in
// their own JSON form) or, for ML-KEM, as hex.
//
//   {"op":"generate","kem":32}                         -> {"pub":{"kem":32,"key":"..."}}
//   {"op":"open","model":m,"path":p,"envelope":{...},"chunks":["..."]}
//                                                      -> {"plaintext":"...","frames":"..."}
//   {"op":"seal","pub":{...},"ref":r,"model":m,"path":p,"plaintext":"..."}
//                                                      -> {"envelope":{...}}
//   {"op":"open_response","body":"..."}                -> {"plaintext":"..."}
//   {"op":"mlkem_keygen","seed":hex}                   -> {"ek":hex,"dk":hex}
//   {"op":"mlkem_encaps","ek":hex,"m":hex}             -> {"ct":hex,"ss":hex}
//   {"op":"mlkem_decaps","dk":hex,"ct":hex}            -> {"ss":hex}
//
// The tool keeps the last generated private key and the last sealed request's opener.
// Failures answer {"error":"..."}.
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/encoding.h"
#include "base/json.h"
#include "e2e/e2e.h"
#include "e2e/mlkem.h"

namespace {

using base::Bytes;
using json = nlohmann::ordered_json;

json Error(const std::string& msg) { return json{{"error", msg}}; }

// Lives for the whole run, so one command can build on an earlier one: open needs a key from
// generate, and open_response needs an opener from seal. Both start empty, and the commands that
// need them answer with an error until they are set. The mlkem commands carry their own keys and
// leave this state alone.
struct Session {
  std::optional<e2e::PrivateKey> key;
  std::optional<e2e::ResponseOpener> opener;
};

// The presence test must come first, because indexing a const JSON object with an absent name is
// undefined. A missing member and one that is not a string give the same "missing" error.
base::Result<Bytes> B64(const json& j, const char* name) {
  if (!j.contains(name) || !j[name].is_string()) return base::Err(std::string("missing ") + name);
  return base::Base64Decode(j[name].get<std::string>());
}
base::Result<Bytes> Hex(const json& j, const char* name) {
  if (!j.contains(name) || !j[name].is_string()) return base::Err(std::string("missing ") + name);
  return base::HexDecode(j[name].get<std::string>());
}

// Failures leave in two ways: as a returned error, or as an exception from the JSON library when a
// required member is absent or a value has the wrong type. The caller has to handle both.
base::Result<json> Run(Session& s, const json& cmd) {
  const std::string op = cmd.value("op", "");
  if (op == "generate") {
    auto kp = BASE_TRY(e2e::GenerateKey(cmd.value("kem", uint16_t{0})));
    // Replaces any earlier key, after which envelopes sealed to the old public key can no longer
    // be opened in this session.
    s.key = kp.private_key;
    // The encoded text is parsed again so that the key is nested as a JSON object and not as a
    // quoted string.
    return json{{"pub", json::parse(BASE_TRY(base::json::Encode(kp.public_key)))}};
  }
  if (op == "open") {
    if (!s.key) return base::Err("no key");
    auto env = BASE_TRY(base::json::Decode<e2e::Envelope>(cmd.at("envelope").dump()));
    auto opened = BASE_TRY(s.key->OpenRequest(cmd.value("model", ""), cmd.value("path", ""), env));
    Bytes frames;
    const json& chunks = cmd.at("chunks");
    // Only the last chunk is sealed with the flag set: three chunks give false, false, true. An
    // empty array seals nothing and answers with empty frames.
    for (size_t i = 0; i < chunks.size(); ++i) {
      Bytes chunk = BASE_TRY(base::Base64Decode(chunks[i].get<std::string>()));
      Bytes f = BASE_TRY(opened.sealer.Seal(chunk, i + 1 == chunks.size()));
      frames.insert(frames.end(), f.begin(), f.end());
    }
    return json{{"plaintext", base::Base64Encode(opened.plaintext)}, {"frames", base::Base64Encode(frames)},
                {"enc_id", e2e::EncID(env)}};
  }
  if (op == "seal") {
    auto pub = BASE_TRY(base::json::Decode<e2e::PublicKey>(cmd.at("pub").dump()));
    Bytes pt = BASE_TRY(B64(cmd, "plaintext"));
    auto sealed = BASE_TRY(e2e::SealRequest(pub, cmd.value("ref", ""), cmd.value("model", ""),
                                            cmd.value("path", ""), pt));
    // Stored only once sealing has succeeded, so a failed seal leaves the previous opener in
    // place, while a successful one replaces it.
    s.opener.emplace(std::move(sealed.opener));
    return json{{"envelope", json::parse(BASE_TRY(base::json::Encode(sealed.envelope)))}};
  }
  if (op == "open_response") {
    if (!s.opener) return base::Err("no sealed request");
    Bytes body = BASE_TRY(B64(cmd, "body"));
    Bytes pt = BASE_TRY(s.opener->OpenAll(body));
    return json{{"plaintext", base::Base64Encode(pt)}};
  }
  namespace mk = e2e::mlkem;
  if (op == "mlkem_keygen") {
    // The seed has no length check here; FromSeed returns an empty optional for one it refuses.
    auto key = mk::DecapsKey::FromSeed(BASE_TRY(Hex(cmd, "seed")));
    if (!key) return base::Err("bad seed");
    Bytes ek(mk::kEncapsKeySize), dk(mk::kDecapsKeySize);
    key->EncapsKey(std::span<uint8_t, mk::kEncapsKeySize>(ek.data(), ek.size()));
    key->Encode(std::span<uint8_t, mk::kDecapsKeySize>(dk.data(), dk.size()));
    return json{{"ek", base::HexEncode(ek)}, {"dk", base::HexEncode(dk)}};
  }
  if (op == "mlkem_encaps") {
    Bytes ek = BASE_TRY(Hex(cmd, "ek")), m = BASE_TRY(Hex(cmd, "m"));
    // The message is viewed below as exactly 32 bytes, so its length must be settled first. The
    // length of ek is left to Encaps, which refuses a wrong one. Taking m from the command makes
    // the result repeatable for comparison with another implementation.
    if (m.size() != 32) return base::Err("bad message");
    Bytes ct(mk::kCiphertextSize), ss(32);
    if (!mk::Encaps(ek, std::span<const uint8_t, 32>(m.data(), 32),
                    std::span<uint8_t, mk::kCiphertextSize>(ct.data(), ct.size()), std::span<uint8_t, 32>(ss.data(), 32)))
      return base::Err("bad encapsulation key");
    return json{{"ct", base::HexEncode(ct)}, {"ss", base::HexEncode(ss)}};
  }
  if (op == "mlkem_decaps") {
    auto key = mk::DecapsKey::Parse(BASE_TRY(Hex(cmd, "dk")));
    if (!key) return base::Err("bad decapsulation key");
    Bytes ct = BASE_TRY(Hex(cmd, "ct")), ss(32);
    // A ciphertext of the right length that was altered does not end here: it answers with the
    // implicit-rejection secret, so the other side must compare ss to see the difference.
    if (!key->Decaps(ct, std::span<uint8_t, 32>(ss.data(), 32))) return base::Err("bad ciphertext");
    return json{{"ss", base::HexEncode(ss)}};
  }
  // A command without an op arrives here too and answers: unknown op "".
  return base::Err("unknown op \"" + op + "\"");
}

}  // namespace

int main() {
  Session session;
  std::string line;
  while (std::getline(std::cin, line)) {
    // Empty lines get no answer, so a driver that pairs answers with commands must not count them.
    if (line.empty()) continue;
    json answer;
    // Parsing is inside the try as well, so a malformed line costs one error answer and the
    // session goes on with its key and opener intact.
    try {
      auto r = Run(session, json::parse(line));
      answer = r ? *r : Error(r.error().message());
    } catch (const std::exception& e) {
      answer = Error(std::string("bad command: ") + e.what());
    }
    // The flush matters: a driver that waits on a pipe for this answer before sending its next
    // command would otherwise hang.
    std::cout << answer.dump() << std::endl;
  }
  return 0;
}
