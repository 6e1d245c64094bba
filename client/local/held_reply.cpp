/*
 * Holds back a program's head until its first body piece or a good end, so that begun_ decides
 * whether a failure is cut or answered with a status.
 */
#include "client/local/held_reply.h"

#include "base/strings.h"
#include "client/app/pageapi.h"

namespace velmor {

heldReply::heldReply(net::ResponseWriter& w, SendHead send_head) : w_(w), send_head_(std::move(send_head)) {}

void heldReply::Head(const net::ClientResponse& head) { head_ = head; }

net::ResponseWriter& heldReply::Body() {
  begin();
  return w_;
}

void heldReply::End(const base::Result<net::ClientResponse>& r, int status, std::string_view what) {
  if (r) return begin();
  if (begun_) return w_.Abort();  // the reply broke off after it began
  writeError(w_, status, base::StrCat(what, r.error().message()));
}

void heldReply::begin() {
  // Without a head begun_ stays false, and a failure can still be answered.
  if (begun_ || !head_) return;
  begun_ = true;
  send_head_(*head_, w_);
}

}  // namespace velmor
