// The receipt submitter: a durable, retrying delivery queue for signed receipts.
// Request handlers Submit one attestation each and return at once; one delivery task
// posts queued attestations to the ledger, at most eight at a time, retries refusals
// that may heal with a growing delay (2, 4, 8, 16, then 30 s), gives up after 40 tries
// or TTL, and keeps every undelivered attestation in a spool so a restart delivers
// what was owed.
//
//   receipt::Submitter sub;
//   sub.Client = receipt::HTTPPoster(ledger_client);
//   sub.URL = ledger_url;
//   sub.SpoolPath = spool_path;
//   sub.init();
//   sub.Submit(attestation);
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "base/time.h"
#include "receipt/receipt.h"
#include "receipt/spool/spool.h"

namespace net {
class Client;
}
namespace pki {
class HTTPClient;
}

namespace receipt {

// One delivery: POSTs body as "application/json" to url within timeout and returns
// the response status (the body is left unread), or a transport error.
using PostFunc = std::function<base::Result<int>(const std::string& url, const std::string& body,
                                                 base::Duration timeout, std::stop_token stop)>;

// Delivery through an HTTP client (mutual TLS with the ledger, or plain).
PostFunc HTTPPoster(std::shared_ptr<net::Client> client);
// Delivery over mutual TLS: the node's client accepts only a peer with a "ledger"
// certificate and offers "vm-ledger/1" and "http/1.1".
PostFunc HTTPPoster(std::shared_ptr<pki::HTTPClient> client);

class Submitter {
 public:
  // Settings, filled before first use.
  PostFunc Client;
  std::string URL;            // base address of the ledger
  base::Duration TTL{};       // 30 minutes when zero or negative
  int Max = 0;                // 20000 when zero or negative
  std::string SpoolPath;      // empty: the queue lives in memory only
  base::Clock* clock = nullptr;  // the system clock when unset

  static constexpr int kMaxTries = 40;
  static constexpr int kSlots = 8;

  Submitter() = default;
  // Stops the delivery task (an attempt in flight is cancelled) and closes the spool.
  ~Submitter();
  Submitter(const Submitter&) = delete;
  Submitter& operator=(const Submitter&) = delete;

  // Applies defaults, opens the spool and queues what it holds, starts the delivery
  // task. Runs once; Submit calls it too.
  void init();
  // Queues and spools one attestation and wakes the delivery task. Never waits for the
  // network.
  void Submit(const Attestation& a);
  // Submit for an attestation whose JSON is made already (Signer::Sign): it is spooled
  // and delivered as it is, without encoding it again.
  void Submit(SignedAttestation a);

  // For a receipt owed only once its reply is delivered: Hold spools the attestation as
  // pending (one append, written before it returns) without queueing it; Confirm, once
  // the reply's last bytes are out, makes it owed (its confirmation appended) and queues
  // it; Discard, when the reply did not get out, forgets it. A pending entry found at a
  // restart is dropped (see spool::Spool): without its confirmation nothing shows that
  // the reply was delivered.
  void Hold(SignedAttestation a);
  void Confirm(const std::string& request_id);
  void Discard(const std::string& request_id);
  // Attestations held and neither confirmed nor discarded yet.
  size_t Held() const;

  // The spool is flushed to disk in groups: a receipt spooled (or confirmed) is on disk
  // within this long, plus the time of one fsync.
  static constexpr auto kSyncBound = std::chrono::milliseconds(100);

  // Attestations waiting for delivery.
  size_t Queued() const;

  // Several deliveries at once: the statuses (or transport errors) of POSTing each body
  // to url, in their order.
  using BatchFunc = std::function<std::vector<base::Result<int>>(
      const std::string& url, const std::vector<const std::string*>& bodies, base::Duration timeout,
      std::stop_token stop)>;

 private:
  struct Entry;
  using Queue = std::list<std::shared_ptr<Entry>>;
  struct Entry {
    std::string id;    // the receipt's request ID, its spool key
    std::string body;  // the attestation's JSON, as posted
    std::optional<base::Error> unencodable;  // why there is no body
    base::Time first;
    int tries = 0;
    base::Time next;    // zero: due at once
    bool gone = false;  // left the queue (evicted, expired or finished)
    bool sending = false;  // in a delivery now: a full queue evicts it only if that fails
    Queue::iterator at;  // its place in the queue while not gone
  };

  void enqueue(std::shared_ptr<Entry> e);
  // Drops the oldest entry not in a delivery now, with the warning; its ID, for the
  // spool, or empty when every entry is being delivered.
  std::string evictOldestLocked();
  void run(std::stop_token stop);
  void flush(std::stop_token stop);
  // One delivery slot beside the delivery task: joins passes when called to one.
  void slot(std::stop_token stop);
  // Delivers entries of the pass until none is left, then leaves it (the last one out
  // closes it). Called with mu_ held and the caller counted in busy_.
  void deliverLocked(std::unique_lock<std::mutex>& l);
  // True when the attestation is finished (delivered or refused for good), false to retry.
  bool send(const Entry& e, std::stop_token stop);
  // The same for the outcome of a delivery made.
  bool judge(const Entry& e, base::Result<int> status);
  // Delivers the pass's entries in batches through batch_, with mu_ held (let go while
  // the batch is out).
  void deliverBatchesLocked(std::unique_lock<std::mutex>& l, const std::stop_token& stop);
  // Takes a finished entry out of the queue (its ID added to `delivered`) or schedules
  // its retry; an entry gone meanwhile is left alone.
  void settleLocked(Entry& e, bool finished, std::vector<std::string>& delivered);
  // Stages the spool's "del" lines of `delivered` with mu_ let go, and empties it.
  void stageDeletesLocked(std::unique_lock<std::mutex>& l, std::vector<std::string>& delivered);
  void wake();

  std::once_flag once_;
  bool url_ok_ = false;
  BatchFunc batch_;  // set by init when Client can deliver several at once
  std::string endpoint_;

  mutable std::mutex mu_;
  Queue queue_;
  std::unique_ptr<spool::Spool<Attestation>> spool_;

  // The pass under way, under mu_. A pass starts with the entries due at its start;
  // attestations submitted while it runs (up to a tick after its start) join it, so
  // under steady load deliveries go on without a new pass, and so without waking the
  // delivery task, for each. The slots live as long as the submitter, so a pass starts
  // no threads.
  std::deque<std::shared_ptr<Entry>> ready_;  // entries of the pass not taken yet
  std::vector<std::string> dropped_;  // refused deliveries dropped for a full queue, to unspool
  bool pass_open_ = false;
  base::Time pass_until_;   // new attestations join the pass until then
  std::stop_token pass_stop_;
  int busy_ = 0;     // taking part in the pass, the delivery task included
  int helping_ = 0;  // slots among them
  int seats_ = 0;    // slots called to the pass that have not joined it yet
  std::condition_variable_any seat_cv_;  // seats_ grew
  std::condition_variable done_cv_;      // busy_ fell to zero
  std::condition_variable gather_cv_;    // a batch's worth joined the pass
  std::vector<std::jthread> slots_;

  std::mutex wake_mu_;
  bool wake_pending_ = false;
  std::stop_source wake_src_;

  // Attestations held, by request ID, until confirmed or discarded. Under a lock of
  // their own: every reply takes it twice, and the delivery task never does.
  mutable std::mutex held_mu_;
  std::unordered_map<std::string, std::shared_ptr<Entry>> held_;
  // Flushes the spool to disk every kSyncBound when it was written to.
  void syncLoop(std::stop_token stop);
  std::jthread syncer_;

  std::jthread task_;
};

// Whether url can address the ledger: an http or https URL with a host.
bool ValidLedgerURL(std::string_view url);

}  // namespace receipt
