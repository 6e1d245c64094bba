// Records of the controller core: join tokens, enrolments, relays, tenant limits,
// reconciliation and the last instance report of each node.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "base/json.h"
#include "base/time.h"
#include "dravok/wire/envelope.h"

namespace controller {

// The last accepted instance report of a node and when it arrived.
struct instanceState {
  wire::Instance Instance;
  base::Time seen;
};

// A one-time join token, kept under the SHA-256 of its text.
struct joinToken {
  std::string Role;
  base::Time Expires;
  std::string BindID;
  std::string Note;
  std::string Issuer;
  std::string Trust;
  std::string UsedBy;
  std::string Owner;
  std::optional<base::Time> UsedAt;  // absent until used

  friend bool operator==(const joinToken&, const joinToken&) = default;
  BASE_JSON_FIELDS(Field("role", &joinToken::Role), Field("expires", &joinToken::Expires),
                   Field("bind_id", &joinToken::BindID, OmitEmpty), Field("note", &joinToken::Note, OmitEmpty),
                   Field("issuer", &joinToken::Issuer), Field("trust", &joinToken::Trust, OmitEmpty),
                   Field("used_by", &joinToken::UsedBy, OmitEmpty), Field("owner", &joinToken::Owner, OmitEmpty),
                   Field("used_at", &joinToken::UsedAt, OmitEmpty));
};

// An admitted identity: the role of its latest certificate and when it was issued.
struct enrollment {
  std::string Role;
  base::Time Last;

  friend bool operator==(const enrollment&, const enrollment&) = default;
  BASE_JSON_FIELDS(Field("role", &enrollment::Role), Field("last", &enrollment::Last));
};

struct relayEntry {
  std::string Addr;
  base::Time Seen;
};

// A tenant's limits; 0 leaves the default in force.
struct TenantLimits {
  int RPM = 0;
  int64_t TPM = 0;
  int64_t TPD = 0;

  friend bool operator==(const TenantLimits&, const TenantLimits&) = default;
  BASE_JSON_FIELDS(Field("rpm", &TenantLimits::RPM, OmitEmpty), Field("tpm", &TenantLimits::TPM, OmitEmpty),
                   Field("tpd", &TenantLimits::TPD, OmitEmpty));
};

// A tenant's token count of one UTC day.
struct dayTokens {
  std::string Day;
  int64_t Tokens = 0;

  friend bool operator==(const dayTokens&, const dayTokens&) = default;
  BASE_JSON_FIELDS(Field("day", &dayTokens::Day), Field("tokens", &dayTokens::Tokens));
};

// a + b held at the limits of int64_t: counts reported from outside never wrap.
inline int64_t addSat(int64_t a, int64_t b) {
  int64_t r = 0;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? INT64_MAX : INT64_MIN;
  return r;
}

// A gateway's use counts of one tenant in one minute.
struct minuteUse {
  int64_t Minute = 0;
  int64_t Req = 0;
  int64_t Tok = 0;
  BASE_JSON_FIELDS(Field("minute", &minuteUse::Minute), Field("req", &minuteUse::Req), Field("tok", &minuteUse::Tok));
};

// One gateway's latest minute report: the tenants it used in that minute, kept apart
// from mu's other state so that the exchange sums the tables after unlocking.
struct gwTable {
  int64_t Minute = 0;
  std::shared_ptr<const std::map<std::string, minuteUse>> Use;
  base::Time At;    // when it was reported, by the controller's clock
  uint64_t Seq = 0;  // report order: the lowest is the oldest
};

// A charged request whose earning waits for the ledger's receipt.
struct earnRec {
  std::string Node;
  std::string Day;
  double Credits = 0;
  int64_t In = 0;
  int64_t Out = 0;
  base::Time At;

  friend bool operator==(const earnRec&, const earnRec&) = default;
  BASE_JSON_FIELDS(Field("node", &earnRec::Node), Field("day", &earnRec::Day), Field("credits", &earnRec::Credits),
                   Field("in", &earnRec::In), Field("out", &earnRec::Out), Field("at", &earnRec::At));
};

// A ledger record seen before its usage report.
struct ledgerSeen {
  std::string Node;
  int64_t In = 0;
  int64_t Out = 0;
  bool Dispute = false;
  base::Time At;

  friend bool operator==(const ledgerSeen&, const ledgerSeen&) = default;
  BASE_JSON_FIELDS(Field("node", &ledgerSeen::Node), Field("in", &ledgerSeen::In), Field("out", &ledgerSeen::Out),
                   Field("dispute", &ledgerSeen::Dispute, OmitEmpty), Field("at", &ledgerSeen::At));
};

}  // namespace controller
