/*
 * Turns an Idempotency-Key header into string IDs kept among the charged request IDs, so that a
 * retry can be told from a new request. The constructor builds the IDs, check() looks them up
 * before the route changes anything, mark() adds them to the route's Undo, and landed() spools
 * them once the save is done. Without the header, check() answers fresh and mark() and landed() do
 * nothing.
 */
#include "dravok/controller/accounts/retrykey.h"

#include "base/digest.h"
#include "base/encoding.h"
#include "base/strings.h"
#include "dravok/controller/accounts/undo.h"

namespace controller {

RetryKey::RetryKey(const net::Request& req, std::string_view kind, const std::string& tenant,
                   std::string_view request)
    : header_(req.headers.Get("Idempotency-Key")) {
  if (header_.empty()) return;
  // Kind and tenant are part of the ID, so the same header value on another route or tenant is a
  // different key.
  key_ = base::StrCat(kind, " ", tenant, " ", header_);
  const auto sum = base::Sha256(request);
  digest_ = key_ + " #" + base::HexEncode(std::span<const uint8_t>(sum.data(), 16));
}

bool RetryKey::known(Controller& c, const Lock& held, const std::string& id) {
  return c.chargedNew.contains(id) || c.chargedLocked(held).Get(id);
}

RetryKey::Seen RetryKey::check(Controller& c, const Lock& held, net::ResponseWriter& w) const {
  if (header_.empty()) return Seen::fresh;
  if (header_.size() > 200) {
    net::WriteError(w, 400, "Idempotency-Key longer than 200 bytes");
    return Seen::answered;
  }
  (void)c.chargedLocked(held);
  // With the kept IDs unreadable, a landed key would look fresh and its money would move twice.
  if (c.chargedBlind) {
    net::WriteError(w, 500, "charged requests unreadable");
    return Seen::answered;
  }
  if (!known(c, held, key_)) return Seen::fresh;
  if (c.chargedNew.contains(key_) && !c.chargedSaved.contains(key_)) {
    net::WriteError(w, 409, "the request with this Idempotency-Key is not saved yet; retry later");
    return Seen::answered;
  }
  // A key is kept with a marker saying its digest was kept too; a key without it was
  // saved by an earlier build, which kept no digest, and its retry is taken as landed.
  if (!known(c, held, digest_) && known(c, held, key_ + " #")) {
    net::WriteError(w, 422, "this Idempotency-Key was used with a different request");
    return Seen::answered;
  }
  return Seen::landed;
}

// For kind credit, tenant cred and header old this keeps "credit cred old", the same with " #",
// and the same with " #" and 32 hex digits.
void RetryKey::mark(Undo& undo, base::Time at, const std::string& answer) const {
  if (key_.empty()) return;
  undo.chargedKey(key_, at);
  undo.chargedKey(key_ + " #", at);
  undo.chargedKey(digest_, at);
  if (!answer.empty()) undo.chargedKey(key_ + " >" + answer, at);
}

bool RetryKey::made(Controller& c, const Lock& held, const std::string& answer) const {
  return !key_.empty() && known(c, held, key_ + " >" + answer);
}

void RetryKey::landed(Controller& c, const Lock& held) const {
  if (!key_.empty()) c.spoolChargedLocked(held);
}

}  // namespace controller
