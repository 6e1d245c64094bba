// Usage charging: each reported request is charged once, by its request ID, at the
// price list's prices, raised for confidential and secret requests a validly attested
// node served, and handed to the owner's earnings.
//
// A batch's new request IDs are kept with the batch's state save (the state file's
// "charged" member) and only then written to the charged-request spool and synced, so
// that a crash never keeps an ID without its charge, nor a charge without its ID.
#include <cmath>
#include <set>
#include <vector>

#include "base/json.h"
#include "base/log.h"
#include "dravok/controller/accounts/common.h"
#include "dravok/controller/core/api.h"
#include "dravok/controller/core/controller.h"
#include "receipt/classes.h"

namespace controller {
namespace {

constexpr size_t kMaxBatch = 10000;

// The most one served request can count or cost. A record past them is a fault of its
// reporter: it is refused, so that no account, key or earning figure can become
// non-finite or wrap.
constexpr int64_t kMaxRecordTokens = 1'000'000'000'000;
constexpr int64_t kMaxRecordImages = 1'000'000;
constexpr double kMaxRecordVideoSeconds = 1e7;
constexpr double kMaxRecordCredits = 1e9;

struct Charged {
  int64_t count = 0;
  std::vector<std::string> refused;  // request IDs of records past the bounds, not charged
  BASE_JSON_FIELDS(Field("charged", &Charged::count), Field("refused", &Charged::refused, OmitEmpty));
};

bool countsInBounds(const Usage& u) {
  return u.InputTokens <= kMaxRecordTokens && u.OutputTokens <= kMaxRecordTokens && u.Images <= kMaxRecordImages &&
         std::isfinite(u.VideoSeconds) && u.VideoSeconds <= kMaxRecordVideoSeconds && std::isfinite(u.Fixed);
}

}  // namespace

std::string usageNote(const Usage& u) {
  std::vector<std::string> parts;
  if (u.InputTokens > 0 || u.OutputTokens > 0) {
    parts.push_back(Sprintf("%lld in, %lld out tokens", static_cast<long long>(u.InputTokens),
                            static_cast<long long>(u.OutputTokens)));
  }
  if (u.Images > 0) parts.push_back(Sprintf("%lld images", static_cast<long long>(u.Images)));
  if (u.VideoSeconds > 0) parts.push_back(Sprintf("%.1fs video", u.VideoSeconds));
  std::string note;
  for (const auto& p : parts) note += (note.empty() ? "" : ", ") + p;
  return note;
}

std::pair<std::string, double> Controller::paidClassLocked(const Lock& held, base::Time now, const Usage& u) const {
  assertHeld(held);
  const std::string& cls = u.DataClass;
  if (cls != "confidential" && cls != "secret") return {"", 1};
  const base::Time t = u.At && !u.At->IsZero() ? *u.At : now;
  const auto want = receipt::ClassRank(cls);
  bool valid = false;
  if (auto it = attest.attestRefs.find(u.Attestation); !u.Attestation.empty() && it != attest.attestRefs.end()) {
    const AttestRecord& rec = it->second;
    const auto have = receipt::ClassRank(rec.Claims.data_class);
    valid = rec.Claims.node_id == u.NodeID && rec.validAt(t) && have && want && *have >= *want;
  }
  if (valid) {
    auto price = ClassPrice.find(cls);
    if (price != ClassPrice.end() && price->second > 0) return {cls, price->second};
    return {cls, cls == "secret" ? 2.0 : 1.5};
  }
  const auto base = receipt::ClassRank(baseClearanceLocked(held, u.NodeID));
  if (!base || !want || *base < *want) {
    base::log::Warn("confidential request served without a valid attestation; billed as ordinary",
                    {{"request", u.RequestID}, {"node", u.NodeID}, {"class", cls}, {"ref", u.Attestation}});
  }
  return {"", 1};
}

void Controller::spoolChargedLocked(const Lock& held) {
  if (chargedNew.empty()) return;
  auto& sp = chargedLocked(held);
  bool ok = true;
  // Only IDs whose charges are in a state on disk: the others wait for their save.
  std::vector<std::string> moved;
  for (const auto& [id, at] : chargedNew) {
    if (!chargedSaved.contains(id)) continue;
    moved.push_back(id);
    if (auto st = sp.Set(id, at); !st) {
      ok = false;
      base::log::Error("charged-requests spool write failed", {{"err", st.error()}});
    } else if (chargedOrderOf == &sp) {
      chargedOrder.emplace_back(at, id);
    }
  }
  if (ok) {
    if (auto st = sp.Sync(); !st) {
      ok = false;
      base::log::Error("charged-requests spool write failed", {{"err", st.error()}});
    }
  }
  // Until the spool holds them on disk the IDs stay in the state file.
  if (!ok) return;
  if (durableHook) durableHook("spool");
  for (const auto& id : moved) {
    // The next state names the newest ID the spool file holds, so a spool put back older
    // than the state is found at start (a spool in memory only has no file to name).
    const base::Time at = chargedNew.at(id);
    if (!chargedPath.empty() && (!chargedLast || at >= chargedLast->At)) chargedLast = ChargedMark{id, at};
    chargedNew.erase(id);
    chargedSaved.erase(id);
  }
}

void Controller::recordUsage(const net::Request& req, net::ResponseWriter& w) {
  std::vector<Usage> batch;
  if (!base::json::DecodeFirstInto(CappedBody(req, kUsageCap), batch) || batch.size() > kMaxBatch) {
    return net::WriteError(w, 400, "bad request");
  }
  const std::string by = CallerID(req);
  Lock held(mu);
  if (!Prices) return net::WriteNoContent(w);
  if (!saveWaiters.empty()) {
    // A charge is not made on top of a change that waits for its save and may yet be
    // taken back (a credit): that one could then no longer be taken back alone.
    std::set<std::string> touched;
    for (const Usage& u : batch) {
      if (ValidTenant(u.Tenant)) touched.insert("account:" + books.canonicalLocked(held, u.Tenant));
      if (auto o = books.owners.find(u.NodeID); o != books.owners.end()) touched.insert("account:" + o->second);
    }
    if (!awaitRecordsLocked(held, touched, req.stop)) return net::WriteError(w, 503, "accounts busy; retry the batch");
  }
  const base::Time now = Now().UTC();
  auto& sp = chargedLocked(held);
  if (chargedBlind) return net::WriteError(w, 500, "charged requests unreadable");
  Charged out;
  for (const Usage& u : batch) {
    if (u.RequestID.empty() || !ValidTenant(u.Tenant) || u.InputTokens < 0 || u.OutputTokens < 0 || u.Images < 0 ||
        u.VideoSeconds < 0) {
      continue;
    }
    if (!countsInBounds(u)) {
      out.refused.push_back(u.RequestID);
      continue;
    }
    if (chargedNew.contains(u.RequestID) || sp.Get(u.RequestID)) continue;
    if (u.Fixed < 0 || u.Fixed > kMaxRecordCredits) {
      chargedNew[u.RequestID] = now;  // marked, never charged
      out.refused.push_back(u.RequestID);
      continue;
    }
    const auto [cls, mult] = paidClassLocked(held, now, u);
    const ModelPrice& p = Prices->of(u.Model);
    const double cost =
        u.Prepaid ? round6(u.Fixed)
                  : round6(((p.InPerM * static_cast<double>(u.InputTokens) / 1e6 +
                             p.OutPerM * static_cast<double>(u.OutputTokens) / 1e6) +
                            p.PerImage * static_cast<double>(u.Images) + p.PerVideoSecond * u.VideoSeconds + u.Fixed) *
                           mult);
    if (!std::isfinite(cost) || cost > kMaxRecordCredits) {
      base::log::Warn("usage record past any real request refused",
                      {{"request", u.RequestID}, {"tenant", u.Tenant}, {"model", u.Model}});
      out.refused.push_back(u.RequestID);
      continue;
    }
    chargedNew[u.RequestID] = now;  // charged from here on
    const std::string tenant = books.canonicalLocked(held, u.Tenant);
    std::string key;
    if (auto k = books.apiKeys.find(u.KeyID); !u.KeyID.empty() && k != books.apiKeys.end() && k->second.Tenant == tenant) {
      key = u.KeyID;
      books.keyLastUsed[key] = now;
    }
    ++out.count;
    if (u.Prepaid) {
      earnLocked(held, now, cls, cost, u);
      continue;
    }
    Account& acct = accountLocked(held, tenant);
    acct.spend(cost);
    acct.Spent = round6(acct.Spent + cost);
    if (!key.empty()) books.keySpent[key] = round6(books.keySpent[key] + cost);
    acct.log(AccountEntry{.At = now,
                          .Kind = "usage",
                          .Credits = -cost,
                          .Model = u.Model,
                          .Request = u.RequestID,
                          .Note = usageNote(u),
                          .By = by});
    earnLocked(held, now, cls, cost, u);
    quota.addTokensLocked(held, tenant, addSat(u.InputTokens, u.OutputTokens), now);
  }
  // No rollback here: the IDs stay charged in memory, so a retry of the batch charges
  // nothing twice; it saves and then answers.
  if (auto st = saveLocked(held); !st) {
    base::log::Error("saving controller state failed", {{"err", st.error()}});
    return net::WriteError(w, 500, "could not persist");
  }
  spoolChargedLocked(held);
  writeJSONResp(w, out);
}

}  // namespace controller
