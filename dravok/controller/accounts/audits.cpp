// Spot-check audits: the gateway's reports fill fixed windows per node and kind; two
// failing windows in a row quarantine the node, passing ones build the clean record
// that lowers its check rate. An operator confirms the fraud, which fines the owner.
#include <algorithm>
#include <cmath>

#include "base/json.h"
#include "base/json_dynamic.h"
#include "base/log.h"
#include "dravok/controller/core/api.h"
#include "dravok/controller/accounts/undo.h"
#include "dravok/controller/core/controller.h"
#include "pki/identity.h"

namespace controller {
namespace {

// Judges nodes by comparing the mean of a filled window of reports with a fixed threshold, and
// serves the findings to operators. Reports enter through recordAudit, which keys its state by
// node and kind ("n1|similarity"), so the two kinds build up suspicion independently while sharing
// one clean count per node. checkRateLocked turns suspicion, trust and clean count into a rate,
// auditSummary lists the figures, and confirmFraud acts on a quarantine that recordAudit has made.
// The maps live in books under the controller's mutex; quarantines and clean counts are saved,
// while open windows and suspicions exist in memory alone.
constexpr size_t kReportCap = 4096;

struct AuditReport {
  std::string Node;
  std::string Reference;
  std::string Model;
  // Read for similarity reports, where it has to lie in 0..1; a likelihood report carries its
  // value in Delta, within -50..50.
  double Similarity = 0;
  std::string RequestID;
  std::string Kind;
  double Delta = 0;
  BASE_JSON_FIELDS(Field("node", &AuditReport::Node), Field("reference", &AuditReport::Reference),
                   Field("model", &AuditReport::Model), Field("similarity", &AuditReport::Similarity),
                   Field("request_id", &AuditReport::RequestID), Field("kind", &AuditReport::Kind, OmitEmpty),
                   Field("delta", &AuditReport::Delta, OmitEmpty));
};

// One row of the operator's list. Samples and Mean cover similarity and are written even when
// zero; the likelihood pair is left out when empty.
struct AuditSummary {
  std::string Node;
  std::string Name;
  std::string Trust;
  std::string Owner;
  int Samples = 0;
  bool Suspect = false;
  double Mean = 0;
  int LikelihoodSamples = 0;
  double LikelihoodMean = 0;
  std::optional<quarantine> Quarantined;
  int Clean = 0;
  double CheckRate = 0;
  BASE_JSON_FIELDS(Field("node", &AuditSummary::Node), Field("name", &AuditSummary::Name),
                   Field("trust", &AuditSummary::Trust), Field("owner", &AuditSummary::Owner, OmitEmpty),
                   Field("samples", &AuditSummary::Samples), Field("suspect", &AuditSummary::Suspect, OmitEmpty),
                   Field("mean", &AuditSummary::Mean),
                   Field("likelihood_samples", &AuditSummary::LikelihoodSamples, OmitEmpty),
                   Field("likelihood_mean", &AuditSummary::LikelihoodMean, OmitEmpty),
                   Field("quarantined", &AuditSummary::Quarantined, OmitEmpty), Field("clean", &AuditSummary::Clean),
                   Field("check_rate", &AuditSummary::CheckRate));
};

// Similarity also holds the delta of likelihood results, so one mean serves both kinds as long as
// a vector holds a single kind. Returning 0 for an empty vector avoids dividing zero by zero.
double Mean(const std::vector<auditResult>& rs) {
  if (rs.empty()) return 0;
  double sum = 0;
  for (const auto& r : rs) sum += r.Similarity;
  return sum / static_cast<double>(rs.size());
}

std::string Two(double x) { return Sprintf("%.2f", x); }

std::string StoredTrust(const std::map<std::string, std::string>& trust, const std::string& node) {
  auto it = trust.find(node);
  return it == trust.end() ? "" : it->second;
}

}  // namespace

// Either kind is enough. A quarantined node counts as suspected only if its other kind has a
// failing window pending, because the quarantine consumes the suspicion that led to it.
bool Books::suspectedLocked(const Lock& held, const std::string& node) const {
  assertHeld(held);
  return suspects.contains(node + "|similarity") || suspects.contains(node + "|likelihood");
}

// The order of the tests is the rule: owned nodes stay at 0 even when suspected, and suspicion
// overrides the partner rate. For the rest the clean count decides, and reaching SettledAfter
// exactly is enough: with a limit of 2000, 1999 still gets the New rate and 2000 the Settled one.
double Controller::checkRateLocked(const Lock& held, const std::string& node) const {
  const std::string level = StoredTrust(idents.trust, node);
  if (level == "owned") return 0;
  if (books.suspectedLocked(held, node)) return CheckRates.New;
  if (level == "partner") return CheckRates.Partner;
  auto c = books.clean.find(node);
  const int count = c == books.clean.end() ? 0 : c->second;
  return count < CheckRates.SettledAfter ? CheckRates.New : CheckRates.Settled;
}

// Gives the node a fresh start in both kinds, whichever one caused the quarantine; otherwise a
// leftover suspicion would let a single failing window quarantine it again. Returns false and
// changes nothing if the node is not quarantined. The change is made in memory and not saved here.
bool Controller::liftQuarantineLocked(const Lock& held, const std::string& node) {
  assertHeld(held);
  auto q = books.quarantined.find(node);
  if (q == books.quarantined.end()) return false;
  base::log::Warn("quarantine lifted by operator", {{"node", node}, {"was", q->second.Reason}});
  books.quarantined.erase(q);
  books.clean.erase(node);
  for (const char* kind : {"|similarity", "|likelihood"}) {
    books.audits.erase(node + kind);
    books.suspects.erase(node + kind);
  }
  return true;
}

void Controller::recordAudit(const net::Request& req, net::ResponseWriter& w) {
  std::string_view body = req.body;
  // Longer bodies are cut rather than refused outright, so a report has to be complete within the
  // first 4096 bytes to decode.
  if (body.size() > kReportCap) body = body.substr(0, kReportCap);
  AuditReport rep;
  if (!base::json::DecodeFirstInto(body, rep)) return net::WriteError(w, 400, "bad report");
  const bool likelihood = rep.Kind == "likelihood";
  const std::string kind = likelihood ? "likelihood" : "similarity";
  const double value = likelihood ? rep.Delta : rep.Similarity;
  const double threshold = likelihood ? LikelihoodThreshold : AuditThreshold;
  const bool in_range = likelihood ? (value >= -50 && value <= 50) : (value >= 0 && value <= 1);
  // An unknown kind was mapped to similarity above, so comparing it with the reported text is what
  // refuses it. An empty kind is accepted as similarity.
  if (!in_range || (!rep.Kind.empty() && rep.Kind != kind)) return net::WriteError(w, 400, "bad report");

  Lock held(mu);
  if (StoredTrust(idents.trust, rep.Reference) != "owned") return net::WriteError(w, 400, "reference is not an owned node");
  if (!idents.nodes.contains(rep.Node) || rep.Node == rep.Reference) return net::WriteError(w, 400, "unknown node");

  const std::string key = rep.Node + "|" + kind;
  auto& window = books.audits[key].Results;
  window.push_back(auditResult{value, kind, rep.RequestID, Now()});
  // At least 1, so that a zero or negative AuditWindow cannot make an empty window count as full.
  const size_t cap = static_cast<size_t>(std::max(AuditWindow, 1));
  // Matters mainly for quarantined nodes, whose windows are not consumed: 25 further reports with
  // a cap of 20 leave the newest 20.
  if (window.size() > cap) window.erase(window.begin(), window.end() - static_cast<std::ptrdiff_t>(cap));
  const double mean = Mean(window);
  base::log::Info("spot check", {{"node", rep.Node},
                                 {"model", rep.Model},
                                 {"kind", kind},
                                 {"value", Two(value)},
                                 {"window_mean", Two(mean)},
                                 {"samples", window.size()}});
  // A quarantined node's results are still collected, but they neither add to its evidence nor
  // earn it clean checks.
  if (books.quarantined.contains(rep.Node) || window.size() < cap) return net::WriteNoContent(w);

  // Windows do not overlap: the full one is taken out and the next report starts an empty one. The
  // erase invalidates the window reference, so the mean has to be computed before it.
  std::vector<auditResult> judged = std::move(window);
  books.audits.erase(key);
  // A mean equal to the threshold passes. The whole window then counts as clean, 20 checks for a
  // window of 20, and only a suspicion of the same kind is cleared.
  if (mean >= threshold) {
    books.clean[rep.Node] += static_cast<int>(judged.size());
    saveLogged(held);
    if (books.suspects.erase(key) > 0) {
      base::log::Info("suspicion cleared by a passing window",
                      {{"node", rep.Node}, {"kind", kind}, {"window_mean", Two(mean)}});
    }
    return net::WriteNoContent(w);
  }
  // A failing window of either kind wipes the clean record, even on a first suspicion.
  books.clean[rep.Node] = 0;
  auto sus = books.suspects.find(key);
  if (sus == books.suspects.end()) {
    books.suspects[key] = suspicion{std::move(judged)};
    base::log::Warn("node suspected; confirming with a fresh window",
                    {{"node", rep.Node}, {"kind", kind}, {"window_mean", Two(mean)}});
    // The reset clean count must survive a restart, or the node would come back with
    // its old, lower check rate.
    saveLogged(held);
    return net::WriteNoContent(w);
  }
  // Moved out before the erase destroys the entry. The earlier window goes first, so the evidence
  // runs in the order of arrival and holds one kind.
  std::vector<auditResult> evidence = std::move(sus->second.Window);
  books.suspects.erase(sus);
  evidence.insert(evidence.end(), judged.begin(), judged.end());
  // The mean here spans both windows: 20 checks at -1 and 20 at -2 give -1.50 over 40. It has to
  // be formatted before the evidence is moved into the quarantine.
  const std::string reason = Sprintf("spot checks (%s): two windows in a row below %.2f, mean %.2f over %zu checks",
                                   kind.c_str(), threshold, Mean(evidence), evidence.size());
  books.quarantined[rep.Node] = quarantine{.Reason = reason, .At = Now(), .Evidence = std::move(evidence)};
  base::log::Warn("node quarantined", {{"node", rep.Node}, {"reason", reason}});
  releaseLocked(held, rep.Node, "quarantined: " + reason, Release::kPolicy);
  saveLogged(held);
  net::WriteNoContent(w);
}

void Controller::auditSummary(const net::Request& req, net::ResponseWriter& w) {
  (void)req;
  std::vector<AuditSummary> out;
  {
    // Rows are copied under the lock; sorting and writing the response happen after it is
    // released.
    Lock held(mu);
    for (const auto& [id, d] : idents.nodes) {
      AuditSummary s{.Node = id, .Name = d.Node, .Trust = StoredTrust(idents.trust, id)};
      if (auto o = books.owners.find(id); o != books.owners.end()) s.Owner = o->second;
      if (auto a = books.audits.find(id + "|similarity"); a != books.audits.end()) {
        s.Samples = static_cast<int>(a->second.Results.size());
        s.Mean = Mean(a->second.Results);
      }
      if (auto a = books.audits.find(id + "|likelihood"); a != books.audits.end()) {
        s.LikelihoodSamples = static_cast<int>(a->second.Results.size());
        s.LikelihoodMean = Mean(a->second.Results);
      }
      s.Suspect = books.suspectedLocked(held, id);
      if (auto c = books.clean.find(id); c != books.clean.end()) s.Clean = c->second;
      s.CheckRate = checkRateLocked(held, id);
      if (auto q = books.quarantined.find(id); q != books.quarantined.end()) {
        // The evidence replaces the figures of its own kind, while the other kind keeps showing
        // its open window. The first entry's kind stands for the whole evidence.
        s.Quarantined = q->second;
        const auto& ev = q->second.Evidence;
        if (!ev.empty() && ev.front().Kind == "likelihood") {
          s.LikelihoodSamples = static_cast<int>(ev.size());
          s.LikelihoodMean = Mean(ev);
        } else {
          s.Samples = static_cast<int>(ev.size());
          s.Mean = Mean(ev);
        }
      }
      out.push_back(std::move(s));
    }
  }
  // Samples counts similarity checks, so a node with likelihood results alone falls in the last
  // group unless it is quarantined. Within a group the lowest similarity mean comes first.
  auto group = [](const AuditSummary& s) { return s.Quarantined ? 0 : s.Samples > 0 ? 1 : 2; };
  std::stable_sort(out.begin(), out.end(), [&](const AuditSummary& a, const AuditSummary& b) {
    if (group(a) != group(b)) return group(a) < group(b);
    return a.Mean < b.Mean;
  });
  if (out.empty()) return net::WriteJSONText(w, "null");
  writeJSONResp(w, out);
}

void Controller::confirmFraud(const net::Request& req, net::ResponseWriter& w) {
  auto peer = pki::PeerFromState(req);
  const std::string by = peer ? peer->ID : "";
  const std::string node = req.PathValue("id");
  Lock held(mu);
  if (!books.quarantined.contains(node)) return net::WriteError(w, 404, "node is not quarantined");
  // The penalty is not taken on top of a change to the owner's account that waits for
  // its save (that one could then no longer be taken back alone); it is answered once
  // saved, and taken back with the quarantine's marks when its save fails.
  const auto owner = books.owners.find(node);
  // Empty for a node without an owner; the confirmation then goes ahead with no account to wait
  // for or restore.
  const std::string tenant = owner == books.owners.end() ? "" : owner->second;
  if (!tenant.empty() && !awaitRecordsLocked(held, {"account:" + tenant}, req.stop)) {
    return net::WriteError(w, 503, "accounts busy; retry");
  }
  Undo undo(*this, held);
  // Quarantine and account are registered before confirmLocked changes them, so that a failed save
  // can put back both.
  undo.quarantine(node);
  if (!tenant.empty()) undo.account(tenant);
  if (!confirmLocked(held, node, by, Now().UTC())) return net::WriteError(w, 404, "node is not quarantined");
  if (auto st = undo.save(req.stop); !st) {
    base::log::Error("fraud confirmation not saved", {{"node", node}, {"err", st.error()}});
    return net::WriteError(w, 500, "could not persist");
  }
  base::log::Warn("fraud confirmed by operator",
                  {{"node", node}, {"by", by}, {"evidence", books.quarantined[node].Evidence.size()}});
  net::WriteNoContent(w);
}

}  // namespace controller
