// The relay list the controller signs and nodes and gateways verify.
#pragma once

#include <vector>

#include "base/encoding.h"
#include "base/json.h"
#include "base/time.h"
#include "relay/selector.h"

namespace wire {

// The signed content: the relays announced recently, in ascending order of ID.
struct RelayList {
  base::Time Issued;
  base::Time Expires;  // 10 minutes after Issued
  std::vector<relay::RelayInfo> Relays;

  BASE_JSON_FIELDS(Field("issued", &RelayList::Issued), Field("expires", &RelayList::Expires),
                   Field("relays", &RelayList::Relays, NullIfEmpty));
};

// The reply: the JSON of a RelayList exactly as signed, the signature by the key that
// issues certificates, and that authority's chain (empty under one tier).
struct SignedRelayList {
  base::Bytes Body;
  base::Bytes Signature;
  base::Bytes Chain;

  BASE_JSON_FIELDS(Field("body", &SignedRelayList::Body), Field("signature", &SignedRelayList::Signature),
                   Field("chain", &SignedRelayList::Chain, OmitEmpty));
};

}  // namespace wire
