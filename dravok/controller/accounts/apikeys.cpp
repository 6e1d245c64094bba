// API keys: making a key (only its hash is kept), the operator's issue and disable
// routes and the key listing gateways read; the key queries of one tenant and the small
// text helpers the key and code routes share.
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <vector>

#include "base/encoding.h"
#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "dravok/controller/accounts/common.h"
#include "dravok/controller/accounts/undo.h"
#include "dravok/controller/core/api.h"
#include "dravok/controller/core/controller.h"
#include "dravok/wire/keys.h"
#include "receipt/classes.h"
#include "receipt/receipt.h"

namespace controller {
namespace {

// Body of the issue route. Decoding checks only the shape: issueAPIKey tests tenant, class and rpm
// itself, so a new field needs its own check there.
struct APIKeyRequest {
  std::string Tenant;
  std::string Class;
  int RPM = 0;
  std::string Note;
  BASE_JSON_FIELDS(Field("tenant", &APIKeyRequest::Tenant), Field("class", &APIKeyRequest::Class),
                   Field("rpm", &APIKeyRequest::RPM), Field("note", &APIKeyRequest::Note, OmitEmpty));
};

// The reply that hands over the key text. The stored APIKey holds just the hash, so a client that
// loses this reply cannot read the key back from the list route.
struct APIKeyIssued {
  std::string ID;
  std::string Key;
  BASE_JSON_FIELDS(Field("id", &APIKeyIssued::ID), Field("key", &APIKeyIssued::Key));
};

// Counted in raw bytes: 32 become 64 hex digits after the prefix.
constexpr size_t kKeyBytes = 32;
// Counted in hex digits of the hash, four bits each.
constexpr size_t kIDLength = 12;

// A key text and its record, not stored.
base::Result<std::pair<std::string, APIKey>> makeKey(const std::string& tenant, const std::string& cls, int rpm,
                                                     const std::string& note, base::Time now) {
  auto text = randomCode(wire::kAPIKeyPrefix, kKeyBytes);
  if (!text) return std::unexpected(base::Error("api key: " + text.error().message()));
  APIKey rec;
  // The hash covers the whole text, prefix included, so a presented key has to be hashed exactly
  // as it was issued.
  rec.Hash = HashAPIKey(*text);
  // Taken from the hash and not from the text, so the id can be listed and logged without giving
  // away part of the key.
  rec.ID = rec.Hash.substr(0, kIDLength);
  rec.Tenant = tenant;
  rec.Class = cls;
  rec.RPM = rpm;
  rec.Note = note;
  rec.Created = now.UTC();
  return std::pair{std::move(*text), std::move(rec)};
}

}  // namespace

std::string HashAPIKey(std::string_view text) { return receipt::Hash(text); }

// The result is the prefix and 2 * n lowercase hex digits; n counts random bytes, not characters.
base::Result<std::string> randomCode(std::string_view prefix, size_t n) {
  std::vector<uint8_t> raw(n);
  // RAND_bytes returns 1 on success only; after any other result the buffer may not be random and
  // must not become a key.
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) return base::Err("random source failed");
  std::string text = base::StrCat(prefix, base::HexEncode(raw));
  // OPENSSL_cleanse rather than memset, which a compiler may drop for a buffer that is about to be
  // freed.
  OPENSSL_cleanse(raw.data(), raw.size());
  return text;
}

size_t codePoints(std::string_view text) {
  size_t n = 0;
  // i moves on by the width of the decoded character and n by one, so the three bytes e4 b8 ad
  // count once. The loop ends only if that width is never 0.
  for (size_t i = 0; i < text.size(); ++n) i += base::DecodeRune(text, i).second;
  return n;
}

base::Result<std::string> cleanNote(std::string_view note) {
  std::string_view clean = base::TrimSpace(note);
  // Measured after trimming and in code points: 100 Chinese characters are 300 bytes and still
  // fit.
  if (codePoints(clean) > 100) return base::Err("note too long");
  return std::string(clean);
}

// Changes memory only. The caller holds the lock, and has to save the state before it hands out
// the key.
base::Result<std::pair<std::string, APIKey>> Controller::newAPIKeyLocked(const Lock& held, const std::string& tenant,
                                                                         const std::string& cls, int rpm,
                                                                         const std::string& note) {
  assertHeld(held);
  for (;;) {
    auto made = makeKey(tenant, cls, rpm, note, Now());
    if (!made) return made;
    // Ids are 48 bits of the hash: a collision is rare, but it would replace another
    // tenant's record.
    if (books.apiKeys.contains(made->second.ID)) continue;
    // The record is copied in, so the returned pair still carries both the text and the record.
    books.apiKeys[made->second.ID] = made->second;
    return made;
  }
}

// Walks all the keys and returns copies: changing one of them does not change the books.
std::vector<APIKey> Books::tenantKeysLocked(const Lock& held, const std::string& tenant) const {
  assertHeld(held);
  std::vector<APIKey> out;
  // The map is ordered by id.
  for (const auto& [id, key] : apiKeys) {
    if (key.Tenant == tenant) out.push_back(key);
  }
  return out;
}

std::vector<APIKey> Books::ownKeysLocked(const Lock& held, const std::string& tenant) const {
  std::vector<APIKey> out = tenantKeysLocked(held, tenant);
  // Disabled own keys stay in the result, so a caller that needs an active key must test Disabled
  // itself. The id order survives the erase.
  std::erase_if(out, [](const APIKey& k) { return k.delegated(); });
  return out;
}

void Controller::issueAPIKey(const net::Request& req, net::ResponseWriter& w) {
  APIKeyRequest kr;
  if (!base::json::DecodeFirstInto(CappedBody(req), kr)) return net::WriteError(w, 400, "bad request");
  if (!ValidTenant(kr.Tenant)) return net::WriteError(w, 400, "tenant: lowercase letters, digits, . _ -");
  // Class names match exactly: "Public" and the empty string are refused.
  if (!receipt::ClassRank(kr.Class)) {
    return net::WriteError(w, 400, "class must be public, internal, confidential or secret");
  }
  // Both ends are allowed: 0 and 100000 pass, -1 and 100001 do not.
  if (kr.RPM < 0 || kr.RPM > 100000) return net::WriteError(w, 400, "rpm out of range");
  // The key is made and hashed before the lock is taken.
  auto made = makeKey(kr.Tenant, kr.Class, kr.RPM, kr.Note, Now());
  if (!made) return net::WriteError(w, 500, "could not make a key");
  const std::string by = CallerID(req);
  {
    Lock held(mu);
    // Tested under the same lock as the insert, so the books cannot change between the two.
    if (const std::string into = books.mergedIntoLocked(held, kr.Tenant); !into.empty()) {
      return net::WriteError(w, 409, "account merged into " + into);
    }
    // The id could not be compared with the books until the lock was held. On a clash a whole new
    // key is made, since the id follows from the text.
    while (books.apiKeys.contains(made->second.ID)) {
      made = makeKey(kr.Tenant, kr.Class, kr.RPM, kr.Note, Now());
      if (!made) return net::WriteError(w, 500, "could not make a key");
    }
    Undo undo(*this, held);
    undo.addedKey(made->second.ID);
    books.apiKeys[made->second.ID] = made->second;
    // The text is sent only after a successful save; on failure the client gets a 500 and no key.
    if (!undo.save(req.stop)) return net::WriteError(w, 500, "could not persist key");
  }
  // Refers to the local pair and not to the map entry, so it may be read after the lock is
  // released.
  const APIKey& rec = made->second;
  base::log::Info("api key issued",
                  {{"id", rec.ID}, {"tenant", rec.Tenant}, {"class", rec.Class}, {"rpm", rec.RPM}, {"by", by}});
  writeJSONResp(w, APIKeyIssued{rec.ID, made->first});
}

// Repeating the call is harmless: a key that is already disabled is set again, saved again and
// answered with 204.
void Controller::disableAPIKey(const net::Request& req, net::ResponseWriter& w) {
  const std::string id = req.PathValue("id");
  const std::string by = CallerID(req);
  std::string tenant;
  {
    Lock held(mu);
    auto it = books.apiKeys.find(id);
    if (it == books.apiKeys.end()) return net::WriteError(w, 404, "no such key");
    // The disable holds in memory even when the save fails: a key taken away must not
    // serve again. The caller hears of the failure, and a retry saves.
    it->second.Disabled = true;
    // Copied out because the iterator must not be used once the lock is gone, and the log line
    // comes after that.
    tenant = it->second.Tenant;
    if (auto st = saveLocked(held); !st) {
      base::log::Error("saving controller state failed", {{"err", st.error()}});
      return net::WriteError(w, 500, "could not persist");
    }
  }
  base::log::Warn("api key disabled", {{"id", id}, {"tenant", tenant}, {"by", by}});
  net::WriteNoContent(w);
}

void Controller::listAPIKeys(const net::Request& req, net::ResponseWriter& w) {
  (void)req;
  std::vector<APIKey> out;
  {
    Lock held(mu);
    out.reserve(books.apiKeys.size());
    for (const auto& [id, key] : books.apiKeys) {
      // Works on a copy, so the limits filled in below reach the reply and not the stored record.
      APIKey k = key;
      const TenantLimits lim = limitsOfLocked(held, k.Tenant);
      // A tenant limit above 0 replaces the key's own rpm: with a limit of 50, a key stored with 0
      // is listed with 50. With a limit of 0, a key stored with 7 keeps 7. TPM and TPD are taken
      // from the tenant's limits in either case.
      if (lim.RPM > 0) k.RPM = static_cast<int>(lim.RPM);
      k.TPM = lim.TPM;
      k.TPD = lim.TPD;
      out.push_back(std::move(k));
    }
  }
  // Sorts the copies, so the lock need not be held.
  std::sort(out.begin(), out.end(), [](const APIKey& a, const APIKey& b) { return a.ID < b.ID; });
  writeJSONResp(w, out);
}

}  // namespace controller
