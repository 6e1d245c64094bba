// Trust levels, clearance for data classes, the reasons a node may not hold a model,
// and territory exclusions.
#include <algorithm>
#include <array>
#include <cctype>
#include <unordered_map>

#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "dravok/controller/core/controller.h"
#include "pki/http.h"
#include "pki/identity.h"

namespace controller {

namespace {

// The position in this array is the rank that classRank returns, and clearances are compared by
// that number, so the order must run from least to most restricted.
constexpr std::array<std::string_view, 4> kClasses = {"public", "internal", "confidential", "secret"};

constexpr std::array<std::string_view, 27> kEU = {"AT", "BE", "BG", "HR", "CY", "CZ", "DK", "EE", "FI",
                                                  "FR", "DE", "GR", "HU", "IE", "IT", "LV", "LT", "LU",
                                                  "MT", "NL", "PL", "PT", "RO", "SK", "SI", "ES", "SE"};

// Checks the shape only, so "ZZ" passes. Lower case fails, which is why callers run normCountry
// first.
bool TwoLetters(std::string_view s) {
  return s.size() == 2 && s[0] >= 'A' && s[0] <= 'Z' && s[1] >= 'A' && s[1] <= 'Z';
}

// An empty runtime counts as built in, so a model that names none skips the repeatability check in
// whyNotLocked.
bool BuiltinRuntime(std::string_view r) { return r.empty() || r == "llama.cpp" || r == "sd.cpp" || r == "comfyui"; }

// The class a trust level sees without attestation.
std::string_view BaseClearance(std::string_view level, bool owned_confidential) {
  // Only "owned" depends on the flag. A volunteer, an unknown level and the empty level of a node
  // without a trust entry all fall through to "public".
  if (level == "owned") return owned_confidential ? "confidential" : "internal";
  if (level == "partner") return "internal";
  return "public";
}

}  // namespace

// Returns 0 for "public" up to 3 for "secret", and -1 for anything else, the empty string
// included. Callers must test for -1 before they trust a comparison.
int classRank(std::string_view data_class) {
  for (size_t i = 0; i < kClasses.size(); ++i) {
    if (kClasses[i] == data_class) return static_cast<int>(i);
  }
  return -1;
}

std::string normCountry(std::string_view country) {
  std::string s(base::TrimSpace(country));
  // The cast to unsigned char is needed because toupper is undefined for negative char values,
  // which non-ASCII bytes can produce.
  for (char& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // Both spellings end up as one code, so " uk " and "GB" compare equal.
  if (s == "UK") s = "GB";
  return s;
}

bool territoryExcluded(std::string_view country, const std::vector<std::string>& excluded) {
  // This comes before the country check, so a node with a blank or malformed country is turned
  // away only when the model excludes something.
  if (excluded.empty()) return false;
  const std::string c = normCountry(country);
  // A country that cannot be read might be an excluded one, so it counts as excluded.
  if (!TwoLetters(c)) return true;
  const bool in_eu = std::find(kEU.begin(), kEU.end(), c) != kEU.end();
  for (const auto& t : excluded) {
    const std::string n = normCountry(t);
    // "EU" stands for its members: with {"EU"} excluded, "de" becomes "DE", is found in kEU and is
    // excluded, while "CH" is not.
    if (n == c || (n == "EU" && in_eu)) return true;
  }
  return false;
}

base::Status validateTerritories(const std::vector<wire::CatalogModel>& catalog) {
  for (const auto& m : catalog) {
    for (const auto& t : m.ExcludedTerritories) {
      const std::string n = normCountry(t);
      // "EU" already has the shape of a country code but is named for clarity of the rule; "DEU"
      // and an empty entry are refused.
      if (n != "EU" && !TwoLetters(n)) {
        std::string quoted;
        base::json::AppendQuoted(quoted, t);
        return base::Err("model " + m.Name + ": excluded territory " + quoted + " is not an ISO country code or EU");
      }
    }
  }
  return base::Ok();
}

std::string Controller::baseClearanceLocked(const Lock& held, const std::string& node) const {
  (void)held;
  auto it = idents.trust.find(node);
  return std::string(BaseClearance(it == idents.trust.end() ? std::string_view() : it->second, OwnedConfidential));
}

std::string Controller::clearanceLocked(const Lock& held, const std::string& node) const {
  std::string base = baseClearanceLocked(held, node);
  if (auto rec = attest.attestOfLocked(held, node, Now())) {
    // Attestation can raise the clearance but never lower it. A partner starts at "internal" (1):
    // an attested "confidential" (2) wins, an attested "public" (0) leaves it at "internal", and
    // an unknown class (-1) is ignored.
    const int attested = classRank(rec->Claims.data_class);
    if (attested >= 0 && attested > classRank(base)) return rec->Claims.data_class;
  }
  return base;
}

std::string Controller::effectiveTrustLocked(const Lock& held, const std::string& node) const {
  // A current attestation hides the stored level here. whyNotLocked reads the stored level
  // instead, so an attested volunteer still meets the volunteer rules there.
  if (attest.attestOfLocked(held, node, Now())) return "tee";
  auto it = idents.trust.find(node);
  return it == idents.trust.end() ? "" : it->second;
}

std::string Controller::attestRefNowLocked(const Lock& held, const std::string& node) const {
  if (auto rec = attest.attestOfLocked(held, node, Now())) return rec->Ref;
  return "";
}

// Returns an empty string when the node may hold the model, otherwise the first reason found. The
// text ends up in release messages, so it has to read well after a prefix.
std::string Controller::whyNotLocked(const Lock& held, const std::string& node,
                                     const wire::CatalogModel& model) const {
  const std::string cls = model.Class.empty() ? "public" : model.Class;
  const int need = classRank(cls);
  // clearanceLocked's answer, with the one lookup of the trust level the rest reads too.
  auto it = idents.trust.find(node);
  const std::string_view level = it == idents.trust.end() ? std::string_view() : std::string_view(it->second);
  int have = classRank(BaseClearance(level, OwnedConfidential));
  if (const AttestRecord* rec = attest.attestOfLocked(held, node, Now())) {
    const int attested = classRank(rec->Claims.data_class);
    if (attested >= 0 && attested > have) have = attested;
  }
  // A class missing from kClasses gives need = -1 and refuses every node, so a misspelt class
  // closes the model instead of opening it.
  if (need < 0 || have < 0 || need > have) return "not cleared for " + cls;
  // Tests the stored level, so attestation does not open encrypted models to partner or volunteer
  // nodes.
  if (model.Encrypted && level != "owned") return "encrypted models stay on owned nodes";
  if (!model.VolunteerOK && level == "volunteer") {
    if (!BuiltinRuntime(model.Runtime)) {
      bool exact = false;
      if (auto d = idents.nodes.find(node); d != idents.nodes.end()) {
        for (const auto& e : d->second.Engines) {
          // The node itself must list this runtime as "exact". A node without an entry, or with
          // the engine listed otherwise, leaves the flag false and is refused.
          if (e.ID == model.Runtime && e.Determinism == "exact") exact = true;
        }
      }
      if (!exact) {
        return "this engine's answers are not repeatable, so spot checks cannot vouch for them and volunteer "
               "nodes do not get it";
      }
    }
    // Decided by Kind, whatever the runtime, so a built-in or exact engine does not get round it.
    if (model.Kind == "comfyui" || model.Kind == "sdcpp") {
      return "image and video output is not spot-checked, so volunteer nodes do not get it";
    }
  }
  return "";
}

std::string Controller::whyNotHolderLocked(const Lock& held, const std::string& node,
                                           const wire::CatalogModel& model) const {
  if (std::string why = whyNotLocked(held, node, model); !why.empty()) return why;
  // An empty node list means no restriction by name.
  if (!model.Nodes.empty() && std::find(model.Nodes.begin(), model.Nodes.end(), node) == model.Nodes.end()) {
    return "not among the model's nodes";
  }
  if (model.ExcludedTerritories.empty()) return "";  // no territory is excluded: no lookup
  if (auto d = idents.nodes.find(node); d != idents.nodes.end() && territoryExcluded(d->second.Country, model.ExcludedTerritories)) {
    return "the model excludes the node's territory";
  }
  return "";
}

bool Controller::releaseRefusedHoldersLocked(const Lock& held) {
  assertHeld(held);
  // A release replans and may change other assignments: walk a snapshot and look at each
  // as it is now.
  std::vector<std::pair<std::string, std::string>> snapshot;  // node, model
  snapshot.reserve(placement.assigned.size());
  for (const auto& [id, a] : placement.assigned) snapshot.emplace_back(id, a.Model);
  // The catalog entry of each name: the first of that name. Releases leave the catalog
  // as it is.
  std::unordered_map<std::string_view, const wire::CatalogModel*> entries;
  // The keys are views of the catalog's own names and the values point at its elements, so both
  // hold only while Catalog is unchanged.
  entries.reserve(Catalog.size());
  for (const auto& m : Catalog) entries.emplace(m.Name, &m);
  bool released = false;
  for (const auto& [id, model] : snapshot) {
    auto a = placement.assigned.find(id);
    // An earlier release in this loop may have removed this assignment or given the node another
    // model, which makes the snapshot pair stale.
    if (a == placement.assigned.end() || a->second.Model != model) continue;
    auto entry = entries.find(model);
    // An assignment whose model has left the catalog is not touched here.
    if (entry == entries.end()) continue;
    if (std::string why = whyNotHolderLocked(held, id, *entry->second); !why.empty()) {
      releaseLocked(held, id, "catalog entry refuses the node: " + why, Release::kPolicy);
      released = true;
    }
  }
  return released;
}

// Adds to busy the candidates that must not be picked for the model. It asks whyNotLocked only, so
// the model's node list and territories play no part here.
void Controller::excludeUnclearedLocked(const Lock& held, const Live& candidates, std::set<std::string>& busy,
                                        const wire::CatalogModel& model) const {
  assertHeld(held);
  for (const auto& [id, d] : candidates) {
    if (busy.contains(id)) continue;  // already out; its reason does not matter
    // A node known only from the state may have stopped long ago: it waits until it reports.
    if (placement.unheard.contains(id) || books.quarantined.contains(id) || !whyNotLocked(held, id, model).empty()) busy.insert(id);
  }
}

void Controller::setTrust(const net::Request& req, net::ResponseWriter& w) {
  constexpr size_t kCap = 4096;
  std::string_view body = req.body;
  // Only the first 4096 bytes reach the decoder.
  if (body.size() > kCap) body = body.substr(0, kCap);
  struct Body {
    std::string Trust;
    BASE_JSON_FIELDS(Field("trust", &Body::Trust));
  } b;
  auto st = base::json::DecodeFirstInto(body, b);
  // Checked before the lock is taken, so a refused request changes nothing. The match is exact:
  // "Owned" and "tee" both get a 400.
  if (!st || (b.Trust != "volunteer" && b.Trust != "partner" && b.Trust != "owned")) {
    return net::WriteError(w, 400, "trust must be volunteer, partner or owned");
  }
  const std::string id = req.PathValue("id");
  std::string by;
  if (auto peer = pki::PeerFromState(req)) by = peer->ID;

  Lock held(mu);
  std::string old;
  // The old level is copied before the assignment below overwrites it, as the log line needs it.
  if (auto it = idents.trust.find(id); it != idents.trust.end()) old = it->second;
  idents.trust[id] = b.Trust;

  liftQuarantineLocked(held, id);

  if (auto a = placement.assigned.find(id); a != placement.assigned.end()) {
    const wire::CatalogModel* entry = nullptr;
    for (const auto& m : Catalog) {
      if (m.Name == a->second.Model) entry = &m;
    }
    if (entry) {
      // Must follow the write to idents.trust, since whyNotLocked reads the level from there. An
      // unattested node moved from "owned" to "volunteer" drops to "public" (0) and loses an
      // "internal" (1) model.
      if (std::string why = whyNotLocked(held, id, *entry); !why.empty()) {
        releaseLocked(held, id, "trust set to " + b.Trust + "; " + why, Release::kPolicy);
      }
    }
  }
  // Comes after the release, so that the saved state holds the new level and its consequences
  // together.
  saveLogged(held);
  base::log::Info("node trust set", {{"node", id},
                                     {"from", old},
                                     {"to", b.Trust},
                                     {"clearance", clearanceLocked(held, id)},
                                     {"by", by}});
  net::WriteNoContent(w);
}

}  // namespace controller
