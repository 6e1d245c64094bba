// The master key and model data keys: rebuilding the master key from key shares,
// releasing a sealed model's data key to the owned node that runs it, the signed
// manifest of an assignment, and the catalog's manifest check.
#include <cinttypes>

#include "artifact/dek.h"
#include "base/encoding.h"
#include "base/log.h"
#include "base/strings.h"
#include "dravok/controller/core/catalog.h"
#include "dravok/controller/core/clearance.h"
#include "dravok/controller/core/controller.h"
#include "pki/ca.h"

namespace controller {

namespace {

// Bytes past this are cut off, not refused: a request whose JSON object does not end within the
// first 4096 bytes fails to decode and gets a 400.
constexpr size_t kKeyRequestCap = 4096;

bool SameManifest(const artifact::Manifest& a, const artifact::Manifest& b) {
  return a.model == b.model && a.sha256 == b.sha256 && a.size == b.size && a.encrypted == b.encrypted &&
         a.plain_sha256 == b.plain_sha256;
}

}  // namespace

// Signing and the catalog check both build their manifest here, so a field added to the manifest
// must be filled here and compared in SameManifest.
artifact::Manifest manifestOf(const wire::CatalogModel& m) {
  return artifact::Manifest{
      .model = m.Name, .sha256 = m.SHA256, .size = m.Size, .encrypted = m.Encrypted, .plain_sha256 = m.PlainSHA256};
}

std::string describeManifest(const artifact::Manifest& m) {
  return base::StrCat("{Model:", m.model, " SHA256:", m.sha256, " Size:", m.size,
                      " Encrypted:", m.encrypted ? "true" : "false", " PlainSHA256:", m.plain_sha256, "}");
}

// Stops at the first entry that fails. With one tier a hash and a size are enough, because
// manifestLocked signs on demand; with two tiers the entry must bring its own root-signed
// manifest. Entries of kind "comfyui" are exempt from both.
base::Status checkCatalogManifests(const std::vector<wire::CatalogModel>& catalog, const pki::CA& ca) {
  for (const auto& m : catalog) {
    if (m.Kind == "comfyui") continue;
    if (m.SHA256.empty() || m.Size == 0) {
      return base::Err(base::StrCat("model ", m.Name, " has no sha256/size; with mTLS every model needs them (run: ",
                                    "dravok manifest -in ", m.File, ")"));
    }
    if (!ca.TwoTier) continue;
    if (!m.Manifest) {
      return base::Err(base::StrCat("model ", m.Name,
                                    " has no root-signed manifest; with a two-tier CA every model needs one (run: "
                                    "dravok manifest -in ",
                                    m.File, " -model ", m.Name, " -root root.pem -root-shares ...)"));
    }
    auto got = m.Manifest->Verify(ca.PEM);
    if (!got) return base::Err(got.error().Wrap("model " + m.Name));
    // A valid signature shows just that the root signed something. A manifest signed for size 10
    // must not pass for an entry that now says 11, or for another model.
    if (!SameManifest(*got, manifestOf(m))) {
      return base::Err(base::StrCat("model ", m.Name, ": root-signed manifest ", describeManifest(*got),
                                    " does not match the catalog entry"));
    }
  }
  return base::Ok();
}

// Too few shares can still combine into a key, only a wrong one, so the result is proved by
// unwrapping the data key of every encrypted entry. The held key is replaced after all of them
// pass; a failure leaves it as it was. A catalog without encrypted entries proves nothing, and any
// shares that combine are accepted.
base::Status Controller::SetKEK(const std::vector<std::string>& shares) {
  auto key = artifact::Combine(shares);
  if (!key) return base::Err(key.error());
  std::vector<wire::CatalogModel> catalog;
  {
    // Copied so that the mutex is not held while the keys are unwrapped.
    Lock held(mu);
    catalog = Catalog;
  }
  int proved = 0;
  for (const auto& m : catalog) {
    if (!m.Encrypted) continue;
    auto dek = artifact::UnwrapDEK(key->span(), m.WrappedDEK, m.Name);
    if (!dek) {
      key->Wipe();
      return base::Err(dek.error().Wrap(base::StrCat("the ", shares.size(),
                                                     " key shares given do not rebuild the master key (model ",
                                                     m.Name, ")")));
    }
    dek->Wipe();
    ++proved;
  }
  {
    Lock held(mu);
    kek = std::move(*key);
  }
  base::log::Info("master key rebuilt from shares", {{"shares", shares.size()}, {"encrypted_models", proved}});
  return base::Ok();
}

// The checks run in a fixed order, and the first that fails is logged and sent as the 403's text.
// The mutex stays held to the end, so trust, assignment and catalog cannot change between the
// checks and the release.
void Controller::releaseKey(const net::Request& req, net::ResponseWriter& w) {
  std::string_view body = req.body;
  if (body.size() > kKeyRequestCap) body = body.substr(0, kKeyRequestCap);
  struct Ask {
    std::string Model;
    BASE_JSON_FIELDS(Field("model", &Ask::Model));
  } ask;
  if (!base::json::DecodeFirstInto(body, ask)) return net::WriteError(w, 400, "bad request");
  const std::string node = req.PathValue("id");

  Lock held(mu);
  // Stays empty for a node without a trust entry, which the "owned" check below then refuses.
  std::string level;
  if (auto it = idents.trust.find(node); it != idents.trust.end()) level = it->second;
  auto refuse = [&](std::string_view why) {
    base::log::Warn("model key refused", {{"model", ask.Model}, {"node", node}, {"trust", level}, {"why", why}});
    net::WriteError(w, 403, why);
  };
  // Without a CA no caller is checked: anyone could claim any node's ID.
  if (!CA) return refuse("data keys are released only over mutual TLS");
  const wire::CatalogModel* entry = nullptr;
  // No early exit: if a name occurs twice the later entry counts, as in manifestLocked.
  for (const auto& m : Catalog) {
    if (m.Name == ask.Model) entry = &m;
  }
  if (!entry || !entry->Encrypted) return refuse("not an encrypted model");
  if (kek.empty()) return refuse("the controller holds no master key");
  if (auto it = placement.assigned.find(node); it == placement.assigned.end() || it->second.Model != entry->Name) {
    return refuse("model not assigned to this node");
  }
  const std::string cleared = clearanceLocked(held, node);
  const int need = classRank(entry->Class.empty() ? "public" : entry->Class);
  const int have = classRank(cleared);
  // Trust is asked for apart from clearance because an attestation can raise a partner node's
  // clearance. A class outside the ladder ranks below zero; without the test on need, a rank of -1
  // would let any cleared node pass.
  if (level != "owned" || need < 0 || have < 0 || have < need) return refuse("node not cleared for this model's key");
  auto dek = artifact::UnwrapDEK(kek.span(), entry->WrappedDEK, entry->Name);
  if (!dek) return refuse("key does not unwrap");

  base::log::Info("model key released", {{"model", entry->Name}, {"node", node}});
  // Base64 holds no character that JSON must escape, so the reply can be joined by hand. The
  // encoded text, the key and the reply are each wiped after their last use.
  std::string encoded = base::Base64Encode(dek->span());
  std::string reply = "{\"dek\":\"" + encoded + "\"}\n";
  base::WipeString(encoded);
  dek->Wipe();
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  w.Write(reply);
  base::WipeString(reply);
}

// Gives nothing without a CA, for an unknown model, for an entry without a hash, or when encoding
// or signing fails. With two tiers the stored manifest goes out as it is, and may be absent.
std::optional<artifact::Signed> Controller::manifestLocked(const Lock& held, const std::string& model) {
  assertHeld(held);
  if (!CA) return std::nullopt;
  const wire::CatalogModel* entry = nullptr;
  for (const auto& m : Catalog) {
    if (m.Name == model) entry = &m;
  }
  if (!entry) return std::nullopt;
  if (CA->TwoTier) return entry->Manifest;
  if (entry->SHA256.empty()) return std::nullopt;
  const artifact::Manifest want = manifestOf(*entry);
  auto body = base::json::Encode(want);
  if (!body) return std::nullopt;
  // A kept signature is reused while both the CA object and the encoded fields are the same. A
  // size changed from 10 to 11 changes the encoding, so the entry is signed anew.
  if (auto it = manifests.find(model); it != manifests.end() && it->second.ca == CA.get() &&
                                       it->second.body_of == *body) {
    return it->second.sig;
  }
  auto sig = artifact::Sign(want, *CA);
  if (!sig) {
    base::log::Error("manifest not signed", {{"model", model}, {"err", sig.error()}});
    return std::nullopt;
  }
  // Replaces the model's former signature. A failed signing returns earlier and is not remembered,
  // so the next call tries again.
  manifests[model] = signedManifest{CA.get(), *body, *sig};
  return *sig;
}

}  // namespace controller
