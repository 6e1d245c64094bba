/*
 * Turns a JSON bundle of one overall token and one token per GPU into an Appraisal. Appraise
 * decodes the bundle and hands the tokens to claims, which checks the signature before it parses
 * the payload, then the issuer and times, and returns the payload by claim name. FromParsed
 * converts payload values to JSONValue, so that Appraise can compare claims by kind and value and
 * print them in refusals. The first failed check ends the appraisal, with the failing token named
 * in the error.
 */
#include "dravok/verifier/nvidia.h"

#include <openssl/err.h>
#include <openssl/x509.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <set>

#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "dravok/verifier/crypto.h"

namespace verifier {

namespace {

using base::Err;

// Copies a parsed value recursively. BASE_TRY passes up an error from any depth, so one bad number
// deep inside an array refuses the whole payload.
base::Result<JSONValue> FromParsed(const base::json::Value& v) {
  using K = base::json::Value::Kind;
  JSONValue out;
  switch (v.kind()) {
    case K::kNull:
      break;
    case K::kBool:
      out = JSONValue(v.boolean());
      break;
    case K::kString:
      out = JSONValue(v.str());
      break;
    case K::kNumber: {
      std::string_view lit = v.number();
      double d = 0;
      auto [ptr, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), d);
      // from_chars gives the same code for both directions and leaves d untouched, so strtod has
      // to tell them apart: 1e400 becomes infinity and is refused, 1e-400 becomes 0 and is kept.
      if (ec == std::errc::result_out_of_range) {
        // Underflow reads as a tiny number or zero; overflow is refused.
        d = std::strtod(std::string(lit).c_str(), nullptr);
        if (std::isinf(d)) return Err("number out of range");
      } else if (ec != std::errc() || ptr != lit.data() + lit.size()) {
        return Err("bad number");
      }
      out = JSONValue(d);
      break;
    }
    case K::kArray:
      out.kind = JSONValue::Kind::kArray;
      for (const auto& item : v.items()) out.items.push_back(BASE_TRY(FromParsed(item)));
      break;
    case K::kObject:
      out.kind = JSONValue::Kind::kObject;
      for (const auto& m : v.items()) {
        JSONValue value = BASE_TRY(FromParsed(m));
        // A repeated name overwrites the value in place, so names stay unique: a:1, b:2, a:3 ends
        // as a:3, b:2. The comparison of objects relies on this.
        auto it = std::find_if(out.members.begin(), out.members.end(),
                               [&](const auto& p) { return p.first == m.key(); });
        if (it != out.members.end())
          it->second = std::move(value);
        else
          out.members.emplace_back(m.key(), std::move(value));
      }
      break;
  }
  return out;
}

struct NVIDIAEvidence {
  std::string overall;
  std::vector<std::string> devices;
  BASE_JSON_FIELDS(Field("overall", &NVIDIAEvidence::overall), Field("devices", &NVIDIAEvidence::devices));
};

// alg is only compared with the one accepted name and never selects an algorithm; kid only selects
// an entry of Keys.
struct JWTHeader {
  std::string alg;
  std::string kid;
  BASE_JSON_FIELDS(Field("alg", &JWTHeader::alg), Field("kid", &JWTHeader::kid));
};

using ClaimMap = std::map<std::string, JSONValue>;

// Null means the claim is absent; a claim that is JSON null gives a pointer to a kNull value. The
// pointer is into the map and lasts no longer than its entry.
const JSONValue* Find(const ClaimMap& m, const std::string& name) {
  auto it = m.find(name);
  return it == m.end() ? nullptr : &it->second;
}

// A JSON number as whole seconds since 1970, cut toward zero.
base::Time Seconds(double v) {
  constexpr double kLimit = 1e15;  // far beyond any date; keeps the cast defined
  // Clamping comes first because casting a double outside the int64_t range is undefined. 1e300
  // becomes 1e15, and 1893457200.9 becomes 1893457200, so a fraction never lengthens a token's
  // life.
  double t = std::trunc(std::clamp(v, -kLimit, kLimit));
  return base::Time::FromUnix(static_cast<int64_t>(t));
}

// An absent nonce, or one that is not a string, such as an array holding the right text, does not
// match.
bool NonceMatches(const ClaimMap& m, const std::string& want) {
  const JSONValue* v = Find(m, "eat_nonce");
  return v && v->kind == JSONValue::Kind::kString && v->string == want;
}

// Built on the first call and never freed, so the reference stays valid even during program exit.
// secboot is a boolean here, so a token with the text "true" does not meet it.
const std::map<std::string, JSONValue>& DefaultRequire() {
  static const auto* m = new std::map<std::string, JSONValue>{
      {"measres", JSONValue("success")}, {"dbgstat", JSONValue("disabled")}, {"secboot", JSONValue(true)}};
  return *m;
}

}  // namespace

bool operator==(const JSONValue& a, const JSONValue& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case JSONValue::Kind::kNull:
      return true;
    case JSONValue::Kind::kBool:
      return a.boolean == b.boolean;
    case JSONValue::Kind::kNumber:
      return a.number == b.number;
    case JSONValue::Kind::kString:
      return a.string == b.string;
    case JSONValue::Kind::kArray:
      return a.items == b.items;
    case JSONValue::Kind::kObject: {
      // With equal sizes and unique names, finding each member of a in b is enough; the order of
      // members does not matter.
      if (a.members.size() != b.members.size()) return false;
      for (const auto& [k, v] : a.members) {
        auto it = std::find_if(b.members.begin(), b.members.end(), [&](const auto& p) { return p.first == k; });
        if (it == b.members.end() || !(it->second == v)) return false;
      }
      return true;
    }
  }
  return false;
}

// Meant for messages, not for comparison: the boolean true and the text "true" both print as true.
std::string JSONValue::Plain() const {
  switch (kind) {
    case Kind::kNull:
      return "<nil>";
    case Kind::kBool:
      return boolean ? "true" : "false";
    case Kind::kNumber:
      return base::GoFormatFloat(number);
    case Kind::kString:
      return string;
    case Kind::kArray: {
      std::string out = "[";
      for (size_t i = 0; i < items.size(); i++) out += (i ? " " : "") + items[i].Plain();
      return out + "]";
    }
    case Kind::kObject: {
      // Sorts a copy, so the text does not depend on the order in which members arrived.
      auto sorted = members;
      std::sort(sorted.begin(), sorted.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
      std::string out = "map[";
      for (size_t i = 0; i < sorted.size(); i++)
        out += (i ? " " : "") + sorted[i].first + ":" + sorted[i].second.Plain();
      return out + "]";
    }
  }
  return "";
}

base::Result<PublicKey> ParseSPKI(std::span<const uint8_t> der) {
  const unsigned char* p = der.data();
  EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
  // A failed parse leaves entries in OpenSSL's per-thread error queue, where a later caller could
  // take them for its own.
  ERR_clear_error();
  if (!key) return Err("bad public key");
  // Ownership passes to the shared pointer before the length check, so the early return below
  // frees the key.
  PublicKey out(key, EVP_PKEY_free);
  // d2i_PUBKEY moved p past the bytes it read; stopping short of the end means trailing data.
  if (p != der.data() + der.size()) return Err("bad public key");
  return out;
}

base::Result<std::map<std::string, JSONValue>> NVIDIAAppraiser::claims(std::string_view token,
                                                                       base::Time now) const {
  std::vector<std::string_view> parts;
  // Splits at each dot and keeps empty parts: "a..c" gives three parts, "a.b" two.
  for (size_t start = 0;;) {
    size_t dot = token.find('.', start);
    parts.push_back(token.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() != 3) return Err("not a JWT");
  auto header_bytes = base::Base64URLDecode(parts[0]);
  auto payload_bytes = base::Base64URLDecode(parts[1]);
  auto sig = base::Base64URLDecode(parts[2]);
  if (!header_bytes || !payload_bytes || !sig) return Err("bad encoding");

  // The header must be read before the signature is checked, since it names the key.
  auto header = base::json::Decode<JWTHeader>(base::AsString(*header_bytes));
  if (!header || header->alg != "ES384") return Err("algorithm must be ES384");
  // A null entry or a key on another curve is refused just like an unknown kid.
  auto key = Keys.find(header->kid);
  if (key == Keys.end() || !key->second || CurveOf(key->second.get()) != "secp384r1")
    return Err("unknown signing key");
  // The signature is r and s as 48 bytes each, not DER.
  if (sig->size() != 96) return Err("bad signature length");
  // The signature covers the encoded text with its dot, not the decoded bytes: parts of 3 and 2
  // characters give 3 + 1 + 2 = 6.
  std::string_view signed_part = token.substr(0, parts[0].size() + 1 + parts[1].size());
  base::Bytes digest = Digest(Hasher::kSHA384, base::AsBytes(signed_part));
  if (!VerifyECDSA(key->second.get(), digest, std::span(*sig).subspan(0, 48), std::span(*sig).subspan(48, 48)))
    return Err("signature is not valid");

  auto parsed = base::json::Parse(base::AsString(*payload_bytes));
  if (!parsed || parsed->kind() != base::json::Value::Kind::kObject) return Err("bad payload");
  auto payload = FromParsed(*parsed);
  if (!payload) return Err("bad payload");
  ClaimMap out;
  for (auto& [k, v] : payload->members) out[k] = std::move(v);

  // A missing or non-text iss counts as the empty string, which passes only if Issuers lists it.
  const JSONValue* iss = Find(out, "iss");
  std::string issuer = iss && iss->kind == JSONValue::Kind::kString ? iss->string : "";
  if (std::find(Issuers.begin(), Issuers.end(), issuer) == Issuers.end())
    return Err(base::StrCat("issuer ", base::GoQuote(issuer), " is not accepted"));
  // exp is mandatory, and a token whose exp equals now has already expired.
  const JSONValue* exp = Find(out, "exp");
  if (!exp || exp->kind != JSONValue::Kind::kNumber || !(now < Seconds(exp->number)))
    return Err("token expired or without expiry");
  // iat is optional and ignored unless a number; up to and including 60 seconds ahead is
  // tolerated.
  const JSONValue* iat = Find(out, "iat");
  if (iat && iat->kind == JSONValue::Kind::kNumber && Seconds(iat->number) - now > std::chrono::seconds(60))
    return Err("token issued in the future");
  return out;
}

base::Result<Appraisal> NVIDIAAppraiser::Appraise(std::stop_token, const Evidence& evidence,
                                                  std::string_view nonce, base::Time now) const {
  auto ev = base::json::Decode<NVIDIAEvidence>(base::AsString(evidence.Blob));
  if (!ev || ev->overall.empty() || ev->devices.empty()) return Err("nvidia: bad evidence");
  const size_t n = ev->devices.size();
  // The count is checked before any token, so an oversized bundle costs no signature checks.
  if (n > static_cast<size_t>(maxDevices()))
    return Err(base::StrCat("nvidia: ", n, " devices, at most ", maxDevices(), " accepted"));
  const std::string gpu_nonce = GPUNonceFor(nonce);

  auto overall = claims(ev->overall, now);
  if (!overall) return Err(overall.error().Wrap("nvidia: overall token"));
  if (!NonceMatches(*overall, gpu_nonce)) return Err("nvidia: token nonce does not match");
  const JSONValue* result = Find(*overall, "x-nvidia-overall-att-result");
  if (!result || !(*result == JSONValue(true))) return Err("nvidia: overall attestation result is not success");

  // A Require that is set replaces the defaults entirely, even when it is an empty map.
  const auto& require = Require ? *Require : DefaultRequire();
  // The latest possible end; the exp of each device token can only bring it forward.
  base::Time expiry = now + validFor();
  Appraisal out;
  std::set<std::string> seen;
  for (size_t i = 0; i < n; i++) {
    auto c = claims(ev->devices[i], now);
    if (!c) return Err(c.error().Wrap(base::StrCat("nvidia: device ", i, " token")));
    if (!NonceMatches(*c, gpu_nonce)) return Err(base::StrCat("nvidia: device ", i, " token nonce does not match"));
    for (const auto& [name, want] : require) {
      const JSONValue* got = Find(*c, name);
      if (!got || !(*got == want))
        return Err(base::StrCat("nvidia: device ", i, " claim ", name, " is ", got ? got->Plain() : "<nil>",
                                ", want ", want.Plain()));
    }
    // A repeated ueid is refused, so one GPU's token cannot be counted as two devices.
    const JSONValue* ueid = Find(*c, "ueid");
    if (!ueid || ueid->kind != JSONValue::Kind::kString || ueid->string.empty() || !seen.insert(ueid->string).second)
      return Err(base::StrCat("nvidia: device ", i, " has no unique device id"));
    out.Devices.push_back("nvgpu:" + ueid->string);
    // exp was checked to be a number by claims.
    base::Time exp = Seconds(Find(*c, "exp")->number);
    if (exp < expiry) expiry = exp;
  }
  // The count is compared only when submods is a non-empty object; otherwise it is ignored.
  const JSONValue* submods = Find(*overall, "submods");
  if (submods && submods->kind == JSONValue::Kind::kObject && !submods->members.empty() &&
      submods->members.size() != n)
    return Err("nvidia: overall token covers a different number of devices");

  out.GPU = "nvidia-cc";
  out.NotAfter = expiry;
  out.Reference = Reference;
  return out;
}

}  // namespace verifier
