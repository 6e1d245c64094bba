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
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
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

  // Attestations waiting for delivery.
  size_t Queued() const;

 private:
  struct Entry {
    Attestation attestation;
    base::Time first;
    int tries = 0;
    base::Time next;  // zero: due at once
    bool gone = false;  // left the queue (evicted or expired) while a delivery was under way
  };
  using Queue = std::list<std::shared_ptr<Entry>>;

  void run(std::stop_token stop);
  void flush(std::stop_token stop);
  // One delivery slot beside the delivery task: runs its share of each pass.
  void slot(std::stop_token stop);
  // True when the attestation is finished (delivered or refused for good), false to retry.
  bool send(const Entry& e, std::stop_token stop);
  void wake();

  std::once_flag once_;
  bool url_ok_ = false;
  std::string endpoint_;

  mutable std::mutex mu_;
  Queue queue_;
  std::unique_ptr<spool::Spool<Attestation>> spool_;

  // The slots live as long as the submitter, so a pass starts no threads.
  std::mutex pass_mu_;
  std::condition_variable_any pass_cv_;
  uint64_t pass_ = 0;          // numbers the passes; a slot joins each new one
  int pass_seats_ = 0;         // slots the current pass still takes
  int pass_busy_ = 0;          // slots at work on the current pass
  std::function<void()> pass_work_;
  std::vector<std::jthread> slots_;

  std::mutex wake_mu_;
  bool wake_pending_ = false;
  std::stop_source wake_src_;

  std::jthread task_;
};

// Whether url can address the ledger: an http or https URL with a host.
bool ValidLedgerURL(std::string_view url);

}  // namespace receipt
