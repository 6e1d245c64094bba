// A money write that carries an Idempotency-Key is known by it when retried: the key
// is kept with the charged request IDs (72 h, saved with the change and taken back
// with it), next to a digest of the request it came with. A retry of a landed request
// changes nothing and is answered as the first one was; a retry while the first is not
// saved yet gets 409; the same key with a different request gets 422. Credits, deposits
// and payout requests all go through this one rule.
#pragma once

#include <string>
#include <string_view>

#include "base/time.h"
#include "dravok/controller/core/controller.h"
#include "net/http.h"

namespace controller {

class Undo;

class RetryKey {
 public:
  // kind names the route; request is the decoded request as the route will carry it
  // out (a retry must match it exactly).
  RetryKey(const net::Request& req, std::string_view kind, const std::string& tenant, std::string_view request);

  enum class Seen { fresh, landed, answered };
  // fresh: no key, or one not seen before (go on and mark it). landed: the route answers
  // as it did the first time. answered: refused here (too long, not saved yet, used with
  // another request, spool unreadable).
  Seen check(Controller& c, const Lock& held, net::ResponseWriter& w) const;
  // Keeps the key with the change; answer names what the first attempt made (a payout's
  // ID), found again by made().
  void mark(Undo& undo, base::Time at, const std::string& answer = "") const;
  // True when answer is what the landed first attempt made.
  bool made(Controller& c, const Lock& held, const std::string& answer) const;
  // After a landed save: moves the saved keys into the spool.
  void landed(Controller& c, const Lock& held) const;

 private:
  static bool known(Controller& c, const Lock& held, const std::string& id);
  std::string header_, key_, digest_;
};

}  // namespace controller
