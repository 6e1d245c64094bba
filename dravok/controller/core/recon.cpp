// Ledger reconciliation: a background reader of the receipt ledger's records and
// disputes that marks each held earning's request as verified (a receipt from the same
// node with the same counts) or disputed, remembers receipts that arrive before their
// usage report, and forgets all of it after 72 hours.
#include <algorithm>
#include <chrono>
#include <string>

#include "base/log.h"
#include "base/log_repeat.h"
#include "base/strings.h"
#include "dravok/controller/core/controller.h"
#include "dravok/controller/core/ledger.h"
#include "net/writer.h"
#include "pki/http.h"
#include "pki/identity.h"

namespace controller {

namespace {

constexpr size_t kMaxAhead = 200000;
constexpr auto kReconKeep = kChargedKeep;
constexpr auto kFetchTimeout = std::chrono::seconds(10);
constexpr auto kLedgerClientTimeout = std::chrono::seconds(15);

std::string Pair(int64_t a, int64_t b) { return base::StrCat(a, "/", b); }

// A ledger that stays unreadable is reported once, then again when the error changes or
// after a quiet spell that doubles each time (1 minute up to 1 hour), and once more when it
// is read again: a pass every few seconds would otherwise log hundreds of lines an hour.
class FailureLog {
 public:
  void Failed(const base::Error& err, base::Time now) { log_.Failed(err, now); }
  void Read() { log_.Succeeded(); }

 private:
  base::log::RepeatedFailure log_{"ledger not read; earnings stay held", "ledger read again",
                                  std::chrono::minutes(1), std::chrono::hours(1), "failed_passes"};
};

}  // namespace

LedgerFetch fetchLedger(std::stop_token stop, std::string address, LedgerSend send) {
  return [stop = std::move(stop), address = std::move(address), send = std::move(send)](
             uint64_t from, int64_t dfrom) -> base::Result<ledgerPage> {
    net::ClientRequest req;
    req.url = base::StrCat(address, "/v1/records?from=", from, "&dfrom=", dfrom, "&limit=", kLedgerPageLimit);
    req.stop = stop;
    req.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kFetchTimeout);
    req.max_body = kLedgerPageBytes;
    auto resp = send(req);
    if (!resp) return base::Err(resp.error());
    if (resp->status != 200) {
      return base::Err(base::StrCat("ledger: ", resp->status, " ", net::StatusText(resp->status)));
    }
    ledgerPage page;
    BASE_TRY(base::json::DecodeFirstInto(resp->body, page));
    return page;
  };
}

LedgerFetch Controller::ledgerFetch(std::stop_token stop) const {
  if (tlsID) {
    auto client = std::make_shared<pki::HTTPClient>(tlsID->ClientConfig(pki::ExpectRole("ledger")),
                                                    std::chrono::milliseconds(kLedgerClientTimeout));
    return fetchLedger(std::move(stop), LedgerURL,
                       [client](const net::ClientRequest& req) { return client->Do(req); });
  }
  auto client = std::make_shared<net::Client>();
  return fetchLedger(std::move(stop), LedgerURL, [client](const net::ClientRequest& req) { return client->Do(req); });
}

ReconcileResult Controller::ReconcileOnce(const LedgerFetch& fetch) {
  ReconcileResult out;
  bool started_over = false;
  for (int i = 0; i < kLedgerPagesPerPass; ++i) {
    uint64_t from;
    int64_t dfrom;
    {
      Lock held(mu);
      from = ledgerNext;
      dfrom = ledgerDNext;
    }
    auto page = fetch(from, dfrom);
    if (!page) {
      out.status = base::Err(page.error());
      return out;
    }
    // A page that contradicts itself is refused whole; the pass ends with one error.
    if (page->DSize < 0 || page->DNext < 0) {
      out.status = base::Err(base::StrCat("ledger: inconsistent page (next ", page->Next, " of size ", page->Size,
                                          ", dnext ", page->DNext, " of dsize ", page->DSize, ")"));
      return out;
    }
    Lock held(mu);
    if (page->Size < from || page->DSize < dfrom) {
      // Once per pass: a ledger that is behind again right after is read on the next pass.
      if (started_over) {
        out.status = base::Err("ledger: behind the reconciliation cursor again after starting over");
        return out;
      }
      started_over = true;
      base::log::Warn("ledger is behind the reconciliation cursor; starting over",
                      {{"cursor", from}, {"ledger_size", page->Size}});
      if (ledgerNext != 0 || ledgerDNext != 0) out.changed = true;  // the state file must learn it
      ledgerNext = 0;
      ledgerDNext = 0;
      continue;
    }
    if (page->Next > page->Size || page->DNext > page->DSize) {
      out.status = base::Err(base::StrCat("ledger: inconsistent page (next ", page->Next, " of size ", page->Size,
                                          ", dnext ", page->DNext, " of dsize ", page->DSize, ")"));
      return out;
    }
    // A settle is not made on top of a change to an account that waits for its save (it
    // could then no longer be taken back alone): the page waits for those saves, or is
    // read again on the next pass.
    std::set<std::string> touched;
    for (const auto& r : page->Records) {
      if (auto rec = earnReq.find(r.RequestID); rec != earnReq.end()) {
        if (auto o = books.owners.find(rec->second.Node); o != books.owners.end()) touched.insert("account:" + o->second);
      }
    }
    for (const auto& d : page->Disputes) {
      if (auto rec = earnReq.find(d.RequestID); rec != earnReq.end()) {
        if (auto o = books.owners.find(rec->second.Node); o != books.owners.end()) touched.insert("account:" + o->second);
      }
    }
    if (!touched.empty() && !awaitRecordsLocked(held, touched, {})) {
      out.status = base::Err("ledger: accounts busy with changes waiting for their save; read again next pass");
      return out;
    }
    if (ledgerNext != from || ledgerDNext != dfrom) {
      out.status = base::Err("ledger: the cursor moved while this pass waited; read again next pass");
      return out;
    }
    const base::Time now = Now();
    for (const auto& r : page->Records) {
      ledgerSeenLocked(held, r.RequestID, r.NodeID, r.InputTokens, r.OutputTokens, false, now);
    }
    for (const auto& d : page->Disputes) ledgerSeenLocked(held, d.RequestID, d.NodeID, 0, 0, true, now);
    ledgerNext = page->Next;
    ledgerDNext = page->DNext;
    ledgerSynced = now;
    if (page->Records.empty() && page->Disputes.empty()) return out;
    out.changed = true;
  }
  return out;
}

void Controller::ReconcileLoop(std::stop_token stop, Duration interval) {
  if (LedgerURL.empty()) return;
  const LedgerFetch fetch = ledgerFetch(stop);
  FailureLog failures;
  do {
    ReconcileResult r = ReconcileOnce(fetch);
    if (r.status) {
      failures.Read();
    } else {
      failures.Failed(r.status.error(), Clock->Now());
    }
    if (r.changed) {
      Lock held(mu);
      if (auto st = saveLocked(held); !st) base::log::Error("saving controller state failed", {{"err", st.error()}});
    }
  } while (!stop.stop_requested() && Clock->SleepFor(interval, stop));
}

void Controller::ledgerSeenLocked(const Lock& held, const std::string& request, const std::string& node, int64_t in,
                                  int64_t out, bool dispute, base::Time at) {
  assertHeld(held);
  const ledgerSeen seen{.Node = node, .In = in, .Out = out, .Dispute = dispute, .At = at};
  if (auto it = earnReq.find(request); it != earnReq.end()) {
    const earnRec rec = it->second;
    earnReq.erase(it);
    settleReqLocked(held, request, rec, seen);
    return;
  }
  if (!books.owners.contains(node) && !dispute) return;  // nodes without an owner earn nothing
  if (auto it = ahead.find(request); it != ahead.end()) {
    // A dispute replaces an earlier record; a record never replaces what is there.
    if (dispute) it->second = seen;
    return;
  }
  if (ahead.size() >= kMaxAhead) return;
  ahead.emplace(request, seen);
}

void Controller::settleReqLocked(const Lock& held, const std::string& request, const earnRec& rec,
                                 const ledgerSeen& seen) {
  assertHeld(held);
  auto owner = books.owners.find(rec.Node);
  if (owner == books.owners.end()) return;
  auto acct = books.accounts.find(owner->second);
  if (acct == books.accounts.end()) return;
  Earning* earning = nullptr;
  for (auto& e : acct->second.Pending) {
    if (e.Node == rec.Node && e.Day == rec.Day) earning = &e;
  }
  if (!earning) return;
  if (!seen.Dispute && seen.Node == rec.Node && seen.In == rec.In && seen.Out == rec.Out) {
    earning->Verified = round6(earning->Verified + rec.Credits);
    earning->VerifiedRequests++;
    return;
  }
  earning->Disputed = round6(earning->Disputed + rec.Credits);
  earning->DisputedRequests++;
  base::log::Warn("earning disputed", {{"request", request},
                                       {"node", rec.Node},
                                       {"ledger_node", seen.Node},
                                       {"dispute", seen.Dispute},
                                       {"usage_in_out", Pair(rec.In, rec.Out)},
                                       {"receipt_in_out", Pair(seen.In, seen.Out)}});
}

void Controller::orderChargedLocked(const Lock& held) {
  assertHeld(held);
  auto& sp = chargedLocked(held);
  // The spool holds three days of request IDs; walking all of them on every step would
  // cost more under mu the longer the controller runs. The order is built once per spool
  // (at load) and kept as IDs are added; it is rebuilt only when the spool is new or
  // holds IDs it does not know.
  if (chargedOrderOf == &sp && chargedOrder.size() >= sp.Len()) return;
  chargedOrder.clear();
  sp.Range([&](const std::string& id, const base::Time& at) {
    chargedOrder.emplace_back(at, id);
    return true;
  });
  std::stable_sort(chargedOrder.begin(), chargedOrder.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  chargedOrderOf = &sp;
}

void Controller::pruneReconLocked(const Lock& held, base::Time now) {
  assertHeld(held);
  const base::Time cutoff = now - kReconKeep;
  auto& sp = chargedLocked(held);
  orderChargedLocked(held);
  while (!chargedOrder.empty() && chargedOrder.front().first < cutoff) {
    if (auto st = sp.Delete(chargedOrder.front().second); !st) {
      base::log::Error("charged-requests spool write failed", {{"err", st.error()}});
      break;
    }
    chargedOrder.pop_front();
  }
  std::erase_if(ahead, [&](const auto& kv) { return kv.second.At < cutoff; });
  std::erase_if(earnReq, [&](const auto& kv) { return kv.second.At < cutoff; });
}

}  // namespace controller
