// Tenants' credit accounts and the records the controller core reads of them: the
// account with its in-memory entry log and journal sink, held earnings, deposits, and
// the quarantine record of a node caught by spot checks. The accounts code adds the
// money rules and routes.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/time.h"

namespace controller {

// Rounds to the nearest millionth, halves away from zero.
double round6(double x);

// printf-style formatting of a short text (notes, refusals, reasons; at most 511 bytes).
[[gnu::format(printf, 1, 2)]] std::string Sprintf(const char* format, ...);

// One account event; written to the account journal and kept in the account's log.
struct AccountEntry {
  base::Time At;
  std::string Kind;  // "usage", "gift", "purchase", "earned", ...
  double Credits = 0;
  std::string Model;
  std::string Request;
  std::string Note;
  std::string By;

  friend bool operator==(const AccountEntry&, const AccountEntry&) = default;
  BASE_JSON_FIELDS(Field("at", &AccountEntry::At), Field("kind", &AccountEntry::Kind),
                   Field("credits", &AccountEntry::Credits), Field("model", &AccountEntry::Model, OmitEmpty),
                   Field("request", &AccountEntry::Request, OmitEmpty), Field("note", &AccountEntry::Note, OmitEmpty),
                   Field("by", &AccountEntry::By, OmitEmpty));
};

// The held earnings of one node on one UTC day.
struct Earning {
  std::string Node;
  std::string Day;  // YYYY-MM-DD
  double Credits = 0;
  int64_t Requests = 0;
  base::Time Release;
  bool Frozen = false;
  double Verified = 0;
  int64_t VerifiedRequests = 0;
  double Disputed = 0;
  int64_t DisputedRequests = 0;

  friend bool operator==(const Earning&, const Earning&) = default;
  BASE_JSON_FIELDS(Field("node", &Earning::Node), Field("day", &Earning::Day), Field("credits", &Earning::Credits),
                   Field("requests", &Earning::Requests), Field("release", &Earning::Release),
                   Field("frozen", &Earning::Frozen, OmitEmpty), Field("verified", &Earning::Verified, OmitEmpty),
                   Field("verified_requests", &Earning::VerifiedRequests, OmitEmpty),
                   Field("disputed", &Earning::Disputed, OmitEmpty),
                   Field("disputed_requests", &Earning::DisputedRequests, OmitEmpty));
};

// Credits locked as a deposit, by the part they came from.
struct Deposit {
  double Gift = 0;
  double Purchased = 0;
  double Earned = 0;
  base::Time Unlock;  // zero while no withdrawal was asked for

  bool IsZero() const { return Gift == 0 && Purchased == 0 && Earned == 0 && Unlock.IsZero(); }
  // The figure every deposit requirement compares with: round6((gift + purchased) + earned).
  double Total() const;
  friend bool operator==(const Deposit&, const Deposit&) = default;
};

// One tenant's credit account.
struct Account {
  std::string Tenant;
  double Gift = 0;
  double Purchased = 0;
  double Earned = 0;
  double Owed = 0;
  double Spent = 0;
  std::vector<AccountEntry> Log;  // newest entries, at most kLogKeep, oldest first; memory only
  std::vector<Earning> Pending;
  controller::Deposit Deposit;
  std::string KYC;
  double PayoutHold = 0;
  double PaidOut = 0;
  std::string ClaimedBy;
  std::string MergedInto;
  // Hands each new entry to the account journal; not saved.
  std::function<void(const AccountEntry&)> sink;

  static constexpr size_t kLogKeep = 200;

  // Records an entry: the sink first, then the in-memory log, which keeps the newest
  // kLogKeep entries.
  void log(const AccountEntry& e);

  BASE_JSON_FIELDS(Field("tenant", &Account::Tenant), Field("gift", &Account::Gift),
                   Field("purchased", &Account::Purchased), Field("earned", &Account::Earned),
                   Field("owed", &Account::Owed, OmitEmpty), Field("spent", &Account::Spent),
                   Field("log", &Account::Log, OmitEmpty), Field("pending_earnings", &Account::Pending, OmitEmpty),
                   Field("deposit", &Account::Deposit, OmitEmpty), Field("kyc", &Account::KYC, OmitEmpty),
                   Field("payout_hold", &Account::PayoutHold, OmitEmpty),
                   Field("paid_out", &Account::PaidOut, OmitEmpty), Field("claimed_by", &Account::ClaimedBy, OmitEmpty),
                   Field("merged_into", &Account::MergedInto, OmitEmpty));
};

// A node quarantined by spot checks.
struct auditResult {
  double Similarity = 0;
  std::string Kind;  // "similarity" or "likelihood"
  std::string RequestID;
  base::Time At;

  friend bool operator==(const auditResult&, const auditResult&) = default;
  BASE_JSON_FIELDS(Field("similarity", &auditResult::Similarity), Field("kind", &auditResult::Kind, OmitEmpty),
                   Field("request_id", &auditResult::RequestID), Field("at", &auditResult::At));
};

struct quarantine {
  std::string Reason;
  base::Time At;
  std::vector<auditResult> Evidence;  // the two failing windows, the earlier first
  bool Confirmed = false;
  std::string ConfirmedBy;
  std::optional<base::Time> ConfirmedAt;  // the last confirmation (UTC)
  bool Slashed = false;                   // the owner has been fined; set once

  friend bool operator==(const quarantine&, const quarantine&) = default;
  BASE_JSON_FIELDS(Field("reason", &quarantine::Reason), Field("at", &quarantine::At),
                   Field("evidence", &quarantine::Evidence), Field("confirmed", &quarantine::Confirmed, OmitEmpty),
                   Field("confirmed_by", &quarantine::ConfirmedBy, OmitEmpty),
                   Field("confirmed_at", &quarantine::ConfirmedAt, OmitEmpty),
                   Field("slashed", &quarantine::Slashed, OmitEmpty));
};

// Spot-check rates published in the routing table.
struct CheckRates {
  double New = 0.2;
  double Settled = 0.05;
  double Partner = 0.01;
  int SettledAfter = 2000;
};

// Settings and in-memory state the accounts code fills in; declared here so that the
// controller can hold them.
struct PayoutPolicy {};
struct Prices {};
struct payoutChannel {};
// The results of one node and kind since its last judged window (memory only).
struct auditWindow {
  std::vector<auditResult> Results;
};
// The failing window that made a node suspected in one kind (memory only).
struct suspicion {
  std::vector<auditResult> Window;
};

}  // namespace controller

namespace base::json {
// Deposit is left out of an account when all of it is zero, which the codec's
// omit-empty cannot tell for a record.
template <>
struct Adapter<controller::Deposit> {
  static Status Encode(Writer& w, const controller::Deposit& d);
  static Status Decode(const Value& v, controller::Deposit& out, DecodeContext& ctx);
  static bool IsEmpty(const controller::Deposit& d) { return d.IsZero(); }
};
}  // namespace base::json
