// A fake receipt ledger for tests of receipt delivery and ledger reconciliation.
//
// POST /v1/attestations takes one attestation: scripted statuses are answered first, in
// order; after the script the ledger answers by its own rules (400 for a body that does
// not decode or a signature that does not verify, 403 for a TLS peer that is not a node,
// 409 for a request ID already recorded, 200 after recording it). GET /v1/records pages
// through the records and disputes; GET /v1/nodes/{id}/key returns a node's public key
// as seen in its attestations.
//
//   testca::TestCA ca;
//   fakeledger::FakeLedger ledger(ca);      // TLS with a "ledger" certificate
//   ledger.Script({503, 503});              // two refusals, then normal service
//   ... deliver to ledger.URL() ...
//   ledger.WaitReceived(3);
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/time.h"
#include "receipt/receipt.h"

namespace testca {
class TestCA;
}
namespace pki {
class Identity;
}
namespace net {
class Server;
class Router;
}

namespace fakeledger {

struct Record {
  uint64_t index = 0;
  std::string request_id;
  std::string node_id;
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  base::Time time;
  BASE_JSON_FIELDS(Field("index", &Record::index), Field("request_id", &Record::request_id),
                   Field("node_id", &Record::node_id), Field("input_tokens", &Record::input_tokens),
                   Field("output_tokens", &Record::output_tokens), Field("time", &Record::time));
};

struct Dispute {
  int64_t index = 0;
  std::string request_id;
  std::string node_id;
  BASE_JSON_FIELDS(Field("index", &Dispute::index), Field("request_id", &Dispute::request_id),
                   Field("node_id", &Dispute::node_id));
};

struct Page {
  std::vector<Record> records;
  uint64_t next = 0;
  std::vector<Dispute> disputes;
  int64_t dnext = 0;
  uint64_t size = 0;
  int64_t dsize = 0;
  BASE_JSON_FIELDS(Field("records", &Page::records), Field("next", &Page::next),
                   Field("disputes", &Page::disputes), Field("dnext", &Page::dnext), Field("size", &Page::size),
                   Field("dsize", &Page::dsize));
};

// One POST as the ledger saw it.
struct Received {
  std::string body;
  std::string content_type;
  std::string peer_role;  // from the client certificate; empty without TLS
  std::string peer_id;
  int status = 0;         // what the ledger answered
  std::string remote;     // the caller's address and port: one per connection
};

class FakeLedger {
 public:
  // HTTPS on 127.0.0.1 with a certificate of ca for the role (a real ledger's is
  // "ledger"; another role lets a test check that clients refuse it); client
  // certificates required.
  explicit FakeLedger(const testca::TestCA& ca, std::string_view role = "ledger");
  // HTTPS at listen (e.g. "127.0.0.1:0") with the given identity, which may have enrolled
  // with a controller; client certificates required.
  FakeLedger(std::shared_ptr<pki::Identity> identity, std::string_view listen);
  // Plain HTTP on 127.0.0.1.
  FakeLedger();
  ~FakeLedger();
  FakeLedger(const FakeLedger&) = delete;
  FakeLedger& operator=(const FakeLedger&) = delete;

  // "https://127.0.0.1:<port>" or "http://...".
  const std::string& URL() const { return url_; }

  // Statuses answered to the next POSTs, before the ledger's own rules apply again.
  void Script(std::vector<int> statuses);
  // A dispute the ledger raises for a request.
  void AddDispute(const std::string& request_id, const std::string& node_id);
  // A record put in directly, as if a receipt with these counts had been delivered.
  void AddRecord(const std::string& request_id, const std::string& node_id, int64_t input_tokens,
                 int64_t output_tokens);
  // Loses data: keeps only the first `records` records and `disputes` disputes, so the
  // ledger's sizes may fall below a reader's cursors.
  void Truncate(size_t records, size_t disputes);
  // Statuses answered to the next GET /v1/records, before pages are served again.
  void ScriptGet(std::vector<int> statuses);
  // GET /v1/records requests answered so far (scripted ones included).
  size_t Gets() const;

  std::vector<Received> Posts() const;
  std::vector<Record> Records() const;
  // Blocks until n POSTs have been answered.
  void WaitPosts(size_t n) const;
  // The ALPN ids the latest TLS client offered.
  std::vector<std::string> OfferedALPN() const;

  struct State;

 private:
  void Route(net::Router& r);
  std::shared_ptr<State> state_;
  std::unique_ptr<net::Router> router_;
  std::unique_ptr<net::Server> server_;
  std::string url_;
};

}  // namespace fakeledger
