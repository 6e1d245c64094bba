// A tenant's own keys through the gateway: listing, naming, adding up to ten active
// keys, disabling one (never the last active own key) and signing out all others.
#include <algorithm>

#include "base/json.h"
#include "base/log.h"
#include "dravok/controller/accounts/common.h"
#include "dravok/controller/accounts/undo.h"
#include "dravok/controller/core/api.h"
#include "dravok/controller/core/controller.h"

namespace controller {
namespace {

// One row of the key list. It has neither the key nor its hash, so listing cannot hand a key out
// again. An active key that was never used shows no disabled and no last_used member.
struct OwnKey {
  std::string ID;
  std::string Note;
  bool Disabled = false;
  bool Delegated = false;
  std::optional<base::Time> Created;
  std::optional<base::Time> LastUsed;
  BASE_JSON_FIELDS(Field("id", &OwnKey::ID), Field("note", &OwnKey::Note, OmitEmpty),
                   Field("disabled", &OwnKey::Disabled, OmitEmpty), Field("delegated", &OwnKey::Delegated, OmitEmpty),
                   Field("created", &OwnKey::Created, OmitEmpty), Field("last_used", &OwnKey::LastUsed, OmitEmpty));
};

struct NoteBody {
  std::string Note;
  BASE_JSON_FIELDS(Field("note", &NoteBody::Note));
};

struct KeepBody {
  std::string Keep;
  BASE_JSON_FIELDS(Field("keep", &KeepBody::Keep));
};

struct Revoked {
  std::vector<std::string> IDs;
  BASE_JSON_FIELDS(Field("revoked", &Revoked::IDs));
};

// Disabled keys do not count: with 9 active own keys one more is made, with 10 addTenantKey
// answers 409.
constexpr int kMaxActiveOwnKeys = 10;

int ActiveCount(const std::vector<APIKey>& keys) {
  return static_cast<int>(std::count_if(keys.begin(), keys.end(), [](const APIKey& k) { return !k.Disabled; }));
}

}  // namespace

void Controller::listTenantKeys(const net::Request& req, net::ResponseWriter& w) {
  const std::string tenant = req.PathValue("tenant");
  std::vector<OwnKey> out;
  {
    Lock held(mu);
    for (const APIKey& k : books.tenantKeysLocked(held, tenant)) {
      OwnKey v{.ID = k.ID, .Note = k.Note, .Disabled = k.Disabled, .Delegated = k.delegated(), .Created = k.Created};
      // The last use is kept apart from the key record, in a map that recordUsage writes. A key
      // without an entry there keeps LastUsed empty.
      if (auto it = books.keyLastUsed.find(k.ID); it != books.keyLastUsed.end()) v.LastUsed = it->second;
      out.push_back(std::move(v));
    }
  }
  writeJSONResp(w, out);
}

void Controller::renameTenantKey(const net::Request& req, net::ResponseWriter& w) {
  NoteBody body;
  if (!base::json::DecodeFirstInto(CappedBody(req), body)) return net::WriteError(w, 400, "bad request");
  auto note = cleanNote(body.Note);
  if (!note) return net::WriteError(w, 400, "note too long");
  const std::string tenant = req.PathValue("tenant");
  const std::string id = req.PathValue("id");
  Lock held(mu);
  auto it = books.apiKeys.find(id);
  // Another tenant's key gets the same answer as an unknown ID, so the caller cannot tell that it
  // exists. Delegated keys are refused here too.
  if (it == books.apiKeys.end() || it->second.Tenant != tenant || it->second.delegated()) {
    return net::WriteError(w, 404, "no such key");
  }
  Undo undo(*this, held);
  // Must come before the note changes: the copy taken here is what a failed save puts back.
  undo.apiKey(id);
  it->second.Note = *note;
  if (!undo.save(req.stop)) return net::WriteError(w, 500, "could not persist");
  net::WriteNoContent(w);
}

void Controller::revokeOtherTenantKeys(const net::Request& req, net::ResponseWriter& w) {
  KeepBody body;
  if (!base::json::DecodeFirstInto(CappedBody(req), body) || body.Keep.empty()) {
    return net::WriteError(w, 400, "send JSON {\"keep\": key id}");
  }
  const std::string tenant = req.PathValue("tenant");
  Revoked out;
  {
    Lock held(mu);
    auto it = books.apiKeys.find(body.Keep);
    // The kept key must be an active own key. The loop below skips it, so the account still has at
    // least one active key afterwards.
    if (it == books.apiKeys.end() || it->second.Tenant != tenant || it->second.delegated() || it->second.Disabled) {
      return net::WriteError(w, 404, "no such active key");
    }
    Undo undo(*this, held);
    for (const APIKey& k : books.ownKeysLocked(held, tenant)) {
      // With A, B and C active, D disabled and A kept, B and C are disabled and reported, while D
      // is passed over as this call did not revoke it. When nothing is left to disable, the save
      // is skipped and the list of revoked IDs is empty.
      if (k.Disabled || k.ID == body.Keep) continue;
      undo.apiKey(k.ID);
      books.apiKeys.at(k.ID).Disabled = true;
      out.IDs.push_back(k.ID);
    }
    // Taken back on a failed save, so that a retry disables the same keys and saves.
    if (!out.IDs.empty() && !undo.save(req.stop)) return net::WriteError(w, 500, "could not persist");
  }
  base::log::Info("account signed out its other keys",
                  {{"tenant", tenant}, {"kept", body.Keep}, {"revoked", out.IDs.size()}});
  writeJSONResp(w, out);
}

void Controller::addTenantKey(const net::Request& req, net::ResponseWriter& w) {
  // The body is optional: one that is missing or unreadable leaves the note empty.
  NoteBody body;
  if (!base::json::DecodeFirstInto(CappedBody(req), body)) body = NoteBody{};
  auto note = cleanNote(body.Note);
  if (!note) return net::WriteError(w, 400, "note too long");
  const std::string tenant = req.PathValue("tenant");
  SignupResponse out;
  {
    Lock held(mu);
    const std::vector<APIKey> own = books.ownKeysLocked(held, tenant);
    const int active = ActiveCount(own);
    // This also guards the search below: past this point own holds an active key, so last never
    // equals rend.
    if (active == 0) return net::WriteError(w, 404, "no such account");
    if (const std::string into = books.mergedIntoLocked(held, tenant); !into.empty()) {
      return net::WriteError(w, 409, "account merged into " + into);
    }
    if (active >= kMaxActiveOwnKeys) return net::WriteError(w, 409, "too many keys; disable one first");
    // The new key takes the data class and rate of the last active own key.
    const auto last = std::find_if(own.rbegin(), own.rend(), [](const APIKey& k) { return !k.Disabled; });
    Undo undo(*this, held);
    auto made = newAPIKeyLocked(held, tenant, last->Class, last->RPM, *note);
    if (!made) return net::WriteError(w, 500, "could not make a key");
    // The ID is known only once the key is made. addedKey notes it as absent before the change, so
    // a failed save removes it; apiKey would copy a key already in the books and restore would
    // leave it there.
    undo.addedKey(made->second.ID);
    if (!undo.save(req.stop)) return net::WriteError(w, 500, "could not persist");
    // Filled only after the save has succeeded, so the caller never receives a key that was taken
    // back.
    out = SignupResponse{.Account = tenant,
                         .KeyID = made->second.ID,
                         .APIKey = made->first,
                         .KeyHash = made->second.Hash,
                         .Class = made->second.Class,
                         .RPM = made->second.RPM};
  }
  base::log::Info("api key added by its account", {{"tenant", tenant}, {"key", out.KeyID}});
  writeJSONResp(w, out);
}

void Controller::disableTenantKey(const net::Request& req, net::ResponseWriter& w) {
  const std::string tenant = req.PathValue("tenant");
  const std::string id = req.PathValue("id");
  {
    Lock held(mu);
    auto it = books.apiKeys.find(id);
    if (it == books.apiKeys.end() || it->second.Tenant != tenant) return net::WriteError(w, 404, "no such key");
    // Only disabling an active own key can lower the count, so other keys skip this check. That
    // lets a retry through: with A and B active, disabling B may fail to save and leave B disabled
    // in memory; the second call finds one active key, but B is already disabled, so it goes on to
    // save again.
    if (!it->second.Disabled && !it->second.delegated() && ActiveCount(books.ownKeysLocked(held, tenant)) <= 1) {
      return net::WriteError(w, 409, "this is the account's last active key");
    }
    // As on the operator's route, the disable holds in memory when the save fails.
    it->second.Disabled = true;
    if (auto st = saveLocked(held); !st) {
      base::log::Error("saving controller state failed", {{"err", st.error()}});
      return net::WriteError(w, 500, "could not persist");
    }
  }
  base::log::Info("api key disabled by its account", {{"tenant", tenant}, {"key", id}});
  net::WriteNoContent(w);
}

}  // namespace controller
