/*
 * Turns one served request into a receipt, encodes it as canonical JSON, and makes or checks an
 * Ed25519 signature over those bytes. The observing functions start from Base and then fill in
 * body hashes and token counts; a caller sets the optional members after that and before signing.
 * Signer::Sign is the one signing path, and both forms of Attest go through it. VerifyAttestation
 * encodes the receipt again, so it depends on Canonical giving the same bytes each time. For a
 * reply that arrives in pieces, StreamHash yields the hash that ObserveSealedHashed takes.
 */
#include "receipt/receipt.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/sha.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/digest.h"
#include "base/strings.h"

namespace receipt {

namespace {

using Pkey = std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)>;

// The shape Usage looks for; names match without regard to case.
struct UsageCounts {
  // Optional, so that a count of 0 is told apart from a missing one: a prompt count of 0 makes the
  // usage found, a missing one does not.
  std::optional<int64_t> prompt_tokens;
  std::optional<int64_t> completion_tokens;
  BASE_JSON_FIELDS(Field("prompt_tokens", &UsageCounts::prompt_tokens),
                   Field("completion_tokens", &UsageCounts::completion_tokens));
};
struct UsageAnswer {
  std::optional<UsageCounts> usage;
  BASE_JSON_FIELDS(Field("usage", &UsageAnswer::usage));
};

// Gives nothing when the text does not decode, has no usage or has no prompt count, so Usage can
// go on to an earlier event. A missing completion count is read as 0:
// {"usage":{"prompt_tokens":10}} gives 10, 0, true.
std::optional<TokenUsage> UsageOfObject(std::string_view text) {
  auto a = base::json::Decode<UsageAnswer>(text);
  if (!a || !a->usage || !a->usage->prompt_tokens) return std::nullopt;
  return TokenUsage{*a->usage->prompt_tokens, a->usage->completion_tokens.value_or(0), true};
}

// Invalid UTF-8 replaced by U+FFFD, byte for byte, as the JSON encoding writes it: the
// text signed is then the text a verifier decodes and encodes again.
void MakeValid(std::string& s) {
  // The scan only looks until it meets a bad sequence, so valid text is left untouched and not
  // rebuilt.
  for (size_t i = 0; i < s.size();) {
    if (static_cast<uint8_t>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    auto [r, n] = base::DecodeRune(s, i);
    if (r < 0) {
      // This call mends the whole string at once, and i no longer fits the new text, so the scan
      // ends here.
      s = base::ReplaceInvalidUTF8(s);
      return;
    }
    i += n;
  }
}

// The list names all the string members of Receipt. A new one must be added here, or its signed
// text could differ from the text a verifier decodes. Sign runs this again after Base, which
// changes nothing in text already valid.
void MakeValid(Receipt& r) {
  for (std::string* s : {&r.request_id, &r.request_hash, &r.response_hash, &r.model, &r.engine, &r.data_class,
                         &r.node_id, &r.gateway_id, &r.attestation, &r.proof_hash, &r.tenant})
    MakeValid(*s);
}

// The part that the observing functions share. Hashes, counts, attestation, proof_hash and tenant
// keep their defaults for the caller to fill in.
Receipt Base(std::string_view request_id, const base::Time& t, std::string_view model, std::string_view engine,
             std::string_view data_class, std::string_view node_id, std::string_view gateway_id) {
  Receipt r;
  r.request_id = request_id;
  r.model = model;
  r.engine = engine;
  r.data_class = data_class;
  r.node_id = node_id;
  r.gateway_id = gateway_id;
  // The canonical text includes the time, so one instant must be written one way: 10:00 at +05:30
  // becomes 04:30Z.
  r.time = t.UTC();
  MakeValid(r);
  return r;
}

}  // namespace

// The Field list of Receipt decides these bytes. Renaming or reordering its entries changes them,
// and signatures made earlier then no longer verify.
base::Result<std::string> Receipt::Canonical() const { return base::json::Encode(*this); }

std::string Hash(std::span<const uint8_t> data) {
  return base::HexEncode(base::Sha256(data));
}

namespace {

// Needs room for 64 bytes at sig. sig_len goes in as that room and comes back as the length
// written. Ed25519 in OpenSSL signs the whole message in one call, so there is no update step.
bool SignWith(EVP_MD_CTX* md, std::string_view msg, uint8_t* sig) {
  size_t sig_len = 64;
  return EVP_DigestSign(md, sig, &sig_len, reinterpret_cast<const uint8_t*>(msg.data()), msg.size()) == 1 &&
         sig_len == 64;
}

}  // namespace

// Copies of a Signer share one Key through a pointer to const. New fills in the key members before
// sharing it; after that only the idle list changes, under mu, which is why those two are mutable.
struct Signer::Key {
  Pkey pkey{nullptr, EVP_PKEY_free};
  base::Bytes public_key;
  std::string public_key_base64;

  // Setting up a signing context fetches the algorithm from the provider under the
  // library's locks, and an Ed25519 context signs again and again: contexts set up once
  // wait here between signatures (as many as were ever in use at once), and go with the
  // key.
  static constexpr size_t kMaxIdle = 64;
  mutable std::mutex mu;
  mutable std::vector<MdCtx> idle;

  // Hands the caller sole ownership of a context, so no two threads sign with the same one. The
  // lock is let go before a new context is set up, so slow set-up does not hold up other threads.
  // Returns null if set-up fails.
  MdCtx Take() const {
    {
      std::lock_guard l(mu);
      if (!idle.empty()) {
        MdCtx md = std::move(idle.back());
        idle.pop_back();
        return md;
      }
    }
    MdCtx md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // The digest arguments are null because Ed25519 does its own hashing; OpenSSL refuses a digest
    // named here.
    if (md && EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) md.reset();
    return md;
  }
  // Once 64 contexts are waiting, a further one is freed when md goes out of scope.
  void Give(MdCtx md) const {
    std::lock_guard l(mu);
    if (idle.size() < kMaxIdle) idle.push_back(std::move(md));
  }
};

base::Result<Signer> Signer::New(std::span<const uint8_t> private_key) {
  if (private_key.size() < 64) return base::Err("attest: node key must be 64 bytes");
  // The key carries its public half (bytes 32 to 63), as Ed25519 signing uses it: hand
  // both to OpenSSL so it does not derive the public key again.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PRIV_KEY, const_cast<uint8_t*>(private_key.data()), 32),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<uint8_t*>(private_key.data() + 32), 32),
      OSSL_PARAM_construct_end(),
  };
  using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, void (*)(EVP_PKEY_CTX*)>;
  PkeyCtx pctx(EVP_PKEY_CTX_new_from_name(nullptr, "ED25519", nullptr), EVP_PKEY_CTX_free);
  // EVP_PKEY_fromdata allocates the key and leaves it to the caller to free; the Key made below
  // takes it over.
  EVP_PKEY* raw_key = nullptr;
  if (!pctx || EVP_PKEY_fromdata_init(pctx.get()) != 1 ||
      EVP_PKEY_fromdata(pctx.get(), &raw_key, EVP_PKEY_KEYPAIR, params) != 1 || !raw_key)
    return base::Err("attest: ed25519 key set-up failed");
  auto key = std::make_shared<Key>();
  key->pkey.reset(raw_key);
  key->public_key.assign(private_key.begin() + 32, private_key.begin() + 64);
  // Encoded once here, since Sign puts the same text into each JSON body.
  key->public_key_base64 = base::Base64Encode(key->public_key);
  Signer s;
  s.key_ = std::move(key);
  return s;
}

// Works on a copy, so r stays as it was; the receipt returned is the one signed, and its text can
// differ from r where r held invalid UTF-8.
base::Result<SignedAttestation> Signer::Sign(const Receipt& r) const {
  SignedAttestation out;
  Attestation& a = out.attestation;
  a.receipt = r;
  // The caller sets tenant and attestation after Observe: their text is made valid too.
  MakeValid(a.receipt);
  // Encoding comes before a context is taken, so a receipt that cannot be encoded fails without
  // using one.
  std::string msg = BASE_TRY_WRAP("attest", a.receipt.Canonical());
  a.signature.resize(64);
  MdCtx md = key_->Take();
  if (!md) return base::Err("attest: ed25519 key set-up failed");
  if (!SignWith(md.get(), msg, a.signature.data())) {
    // A context that would not sign again is dropped; a fresh one decides.
    ERR_clear_error();
    md.reset(EVP_MD_CTX_new());
    if (!md || EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, key_->pkey.get()) != 1)
      return base::Err("attest: ed25519 key set-up failed");
    if (!SignWith(md.get(), msg, a.signature.data())) return base::Err("attest: ed25519 signing failed");
  }
  // Only a context that has just signed goes back to the idle list; on the error returns above, md
  // frees it.
  key_->Give(std::move(md));
  a.public_key = key_->public_key;
  // What base::json::Encode(a) writes: the receipt member is the canonical text, the
  // byte strings padded standard base64.
  const std::string sig64 = base::Base64Encode(a.signature);
  // The fixed text around the three parts is 11 + 15 + 15 + 2 = 43 bytes, so 48 is enough for the
  // appends to fit without growing the string.
  out.json.reserve(msg.size() + key_->public_key_base64.size() + sig64.size() + 48);
  // Nothing needs escaping: msg is JSON already and base64 has no character that JSON escapes.
  // Names and order must follow the Field list of Attestation.
  out.json.append("{\"receipt\":").append(msg);
  out.json.append(",\"public_key\":\"").append(key_->public_key_base64);
  out.json.append("\",\"signature\":\"").append(sig64).append("\"}");
  return out;
}

base::Result<Attestation> Signer::Attest(const Receipt& r) const {
  SignedAttestation s = BASE_TRY(Sign(r));
  return std::move(s.attestation);
}

// Sets the key up anew on each call and drops it afterwards.
base::Result<Attestation> Attest(std::span<const uint8_t> private_key, const Receipt& r) {
  Signer s = BASE_TRY(Signer::New(private_key));
  return s.Attest(r);
}

base::Status VerifyAttestation(const Attestation& a) {
  // The sizes are checked first because the OpenSSL calls below are told to read exactly 32 and 64
  // bytes.
  if (a.public_key.size() != 32 || a.signature.size() != 64) return base::Err("attestation: bad key or signature size");
  std::string msg = BASE_TRY_WRAP("attestation", a.receipt.Canonical());
  Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, a.public_key.data(), 32), EVP_PKEY_free);
  MdCtx md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!key || !md || EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, key.get()) != 1)
    return base::Err("attestation: bad public key");
  // Only 1 means a match; OpenSSL reports a mismatch or an error with other values, some of them
  // negative.
  if (EVP_DigestVerify(md.get(), a.signature.data(), 64, reinterpret_cast<const uint8_t*>(msg.data()),
                       msg.size()) != 1)
    return base::Err("attestation: signature does not verify");
  return base::Ok();
}

// Once ok is false it stays false. Update then does nothing, and HexDigest is where the failure
// takes effect.
struct StreamHash::State {
  MdCtx md{EVP_MD_CTX_new(), EVP_MD_CTX_free};
  bool ok = false;
};

StreamHash::StreamHash() : state_(std::make_unique<State>()) {
  state_->ok = state_->md && EVP_DigestInit_ex(state_->md.get(), base::Sha256Algorithm(), nullptr) == 1;
}

// Defined here because unique_ptr needs the complete State to delete it.
StreamHash::~StreamHash() = default;

// A non-empty digest_ marks the hash as ended, since the hex text of a digest is never empty.
void StreamHash::Update(std::string_view piece) {
  if (!digest_.empty() || !state_->ok || piece.empty()) return;
  if (EVP_DigestUpdate(state_->md.get(), piece.data(), piece.size()) != 1) state_->ok = false;
}

// The context can be finished only once, so the first call stores the text and later calls return
// it.
std::string StreamHash::HexDigest() {
  if (!digest_.empty()) return digest_;
  uint8_t d[SHA256_DIGEST_LENGTH];
  unsigned int n = 0;
  // OpenSSL failing here means it could not allocate a context: no digest can be
  // trusted then, so the process stops rather than sign a wrong hash.
  if (!state_->ok || EVP_DigestFinal_ex(state_->md.get(), d, &n) != 1 || n != sizeof d) std::abort();
  digest_ = base::HexEncode(d);
  return digest_;
}

// A body that starts with an opening brace is read as one object only: if it does not decode, the
// result is not found and no lines are searched.
TokenUsage Usage(std::string_view body) {
  std::string_view trimmed = base::TrimSpace(body);
  if (trimmed.starts_with('{')) return UsageOfObject(trimmed).value_or(TokenUsage{});
  // The last event that carries usage counts: reading from the end finds it after one
  // decode in the usual stream, whose usage event comes last.
  size_t end = body.size();
  // Bytes from end onwards are done. With "a\nb", end is 3, the line feed is at 1 and the line is
  // "b"; then end is 1, no line feed is left, the line is "a" and end becomes 0.
  while (end > 0) {
    size_t nl = end == 0 ? std::string_view::npos : body.rfind('\n', end - 1);
    size_t start = nl == std::string_view::npos ? 0 : nl + 1;
    // Trimming also takes off the CR of a CRLF line end.
    std::string_view line = base::TrimSpace(body.substr(start, end - start));
    end = nl == std::string_view::npos ? 0 : nl;
    if (!line.starts_with("data:")) continue;
    std::string_view data = base::TrimSpace(line.substr(5));
    // Passes over markers such as [DONE] without a decode.
    if (!data.starts_with('{')) continue;
    if (auto u = UsageOfObject(data)) return *u;
  }
  return TokenUsage{};
}

Receipt Observe(std::string_view request_id, const base::Time& request_time, std::string_view model,
                std::string_view engine, std::string_view data_class, std::string_view node_id,
                std::string_view gateway_id, std::string_view request_body, std::string_view response_body) {
  return Observe(request_id, request_time, model, engine, data_class, node_id, gateway_id, request_body,
                 response_body, Usage(response_body));
}

Receipt Observe(std::string_view request_id, const base::Time& request_time, std::string_view model,
                std::string_view engine, std::string_view data_class, std::string_view node_id,
                std::string_view gateway_id, std::string_view request_body, std::string_view response_body,
                const TokenUsage& usage) {
  Receipt r = Base(request_id, request_time, model, engine, data_class, node_id, gateway_id);
  r.request_hash = Hash(request_body);
  r.response_hash = Hash(response_body);
  // Without this the counts stay 0, so a receipt does not tell unknown counts from counts of zero.
  if (usage.found) {
    r.input_tokens = usage.input;
    r.output_tokens = usage.output;
  }
  return r;
}

Receipt ObserveSealed(std::string_view request_id, const base::Time& request_time, std::string_view model,
                      std::string_view engine, std::string_view data_class, std::string_view node_id,
                      std::string_view gateway_id, std::string_view sealed_request, std::string_view sealed_response,
                      int64_t input_tokens, int64_t output_tokens) {
  Receipt r = Base(request_id, request_time, model, engine, data_class, node_id, gateway_id);
  r.request_hash = Hash(sealed_request);
  r.response_hash = Hash(sealed_response);
  r.input_tokens = input_tokens;
  r.output_tokens = output_tokens;
  return r;
}

Receipt ObserveSealedHashed(std::string_view request_id, const base::Time& request_time, std::string_view model,
                            std::string_view engine, std::string_view data_class, std::string_view node_id,
                            std::string_view gateway_id, std::string_view sealed_request,
                            std::string_view sealed_response_hash, int64_t input_tokens, int64_t output_tokens) {
  Receipt r = Base(request_id, request_time, model, engine, data_class, node_id, gateway_id);
  r.request_hash = Hash(sealed_request);
  // Stored as given, so the caller must pass finished hex text, such as HexDigest returns, and not
  // raw digest bytes.
  r.response_hash = sealed_response_hash;
  r.input_tokens = input_tokens;
  r.output_tokens = output_tokens;
  return r;
}

}  // namespace receipt
