// The receipt ledger's pages as the controller reads them for reconciliation, and the
// reader that fetches them.
#pragma once

#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/time.h"
#include "net/client.h"

namespace controller {

// A receipt the ledger holds.
struct ledgerRecord {
  uint64_t Index = 0;
  std::string RequestID;
  std::string NodeID;
  int64_t InputTokens = 0;
  int64_t OutputTokens = 0;
  base::Time Time;

  BASE_JSON_FIELDS(Field("index", &ledgerRecord::Index), Field("request_id", &ledgerRecord::RequestID),
                   Field("node_id", &ledgerRecord::NodeID), Field("input_tokens", &ledgerRecord::InputTokens),
                   Field("output_tokens", &ledgerRecord::OutputTokens), Field("time", &ledgerRecord::Time));
};

// A request the ledger disputes.
struct ledgerDispute {
  int64_t Index = 0;
  std::string RequestID;
  std::string NodeID;

  BASE_JSON_FIELDS(Field("index", &ledgerDispute::Index), Field("request_id", &ledgerDispute::RequestID),
                   Field("node_id", &ledgerDispute::NodeID));
};

// One reply of GET /v1/records.
struct ledgerPage {
  std::vector<ledgerRecord> Records;
  uint64_t Next = 0;
  std::vector<ledgerDispute> Disputes;
  int64_t DNext = 0;
  uint64_t Size = 0;
  int64_t DSize = 0;

  BASE_JSON_FIELDS(Field("records", &ledgerPage::Records), Field("next", &ledgerPage::Next),
                   Field("disputes", &ledgerPage::Disputes), Field("dnext", &ledgerPage::DNext),
                   Field("size", &ledgerPage::Size), Field("dsize", &ledgerPage::DSize));
};

// Reads the page from the record cursor and the dispute cursor.
using LedgerFetch = std::function<base::Result<ledgerPage>(uint64_t from, int64_t dfrom)>;
// Sends one request (a net or pki client's Do).
using LedgerSend = std::function<base::Result<net::ClientResponse>(const net::ClientRequest&)>;

// What one reconciliation pass did: whether it changed anything, and the error that
// ended it early.
struct ReconcileResult {
  bool changed = false;
  base::Status status;
};

// Pages per pass, records per page, and the most of a page's body that is read.
inline constexpr int kLedgerPagesPerPass = 1000;
inline constexpr int kLedgerPageLimit = 2000;
inline constexpr size_t kLedgerPageBytes = size_t{64} << 20;

// GET <base>/v1/records?from=..&dfrom=..&limit=2000 within 10 s through send; status 200
// decodes the page, any other status is the error "ledger: <code> <reason>". The
// request stops when stop is requested.
LedgerFetch fetchLedger(std::stop_token stop, std::string address, LedgerSend send);

// The UTC calendar day of t, YYYY-MM-DD.
std::string dayOf(base::Time t);

}  // namespace controller
