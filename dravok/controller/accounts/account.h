// Tenants' credit accounts and the records of the credit economy: the account with its
// in-memory entry log, journal sink and money rules, held and released earnings,
// deposits, usage reports and the price list, API keys, payouts and their channels, and
// the quarantine record of a node caught by spot checks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/time.h"

namespace controller {

// Rounds to the nearest millionth, halves away from zero.
double round6(double x);

// Amounts count in millionths of a credit held in doubles. A sum of two such amounts
// rounds back to the exact millionth only while the errors of its terms, of the addition
// and of round6's product stay under half a millionth: below 2^31 credits. One request
// moves at most kMaxAmount, and a credit may not take an account past kMaxHolding.
inline constexpr double kMaxAmount = 1e9;
inline constexpr double kMaxHolding = 2e9;
// A positive amount a request may move (after round6).
inline bool AmountInBounds(double x) { return x > 0 && x <= kMaxAmount; }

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

  // Every amount is taken to the micro-credit (round6) first, and every part stays at
  // six decimals, so later rounding neither creates nor destroys credits.
  // Takes x from gift, then purchased, then earned; what they cannot cover is owed.
  void spend(double x);
  // Repays debt first, then adds the rest to the part of the kind ("gift", "purchase",
  // "earned").
  void credit(std::string_view kind, double x);
  // round6(gift + purchased + earned - owed); negative when the debt is larger.
  double Balance() const;
  // round6(max(0, earned - owed)): what payouts may take.
  double Payable() const;
  // round6 of the credits (and of the verified parts) of the held earnings.
  double PendingTotal() const;
  double PendingVerifiedTotal() const;
  // Moves x from gift, purchased and earned, in that order, into the deposit; the caller
  // makes sure the balance covers x.
  void lock(double x);
  // Returns the whole deposit to the parts it came from and clears it (the unlock time
  // too); debt is not repaid. Returns the total returned.
  double unlockAll();

  BASE_JSON_FIELDS(Field("tenant", &Account::Tenant), Field("gift", &Account::Gift),
                   Field("purchased", &Account::Purchased), Field("earned", &Account::Earned),
                   Field("owed", &Account::Owed, OmitEmpty), Field("spent", &Account::Spent),
                   Field("log", &Account::Log, OmitEmpty), Field("pending_earnings", &Account::Pending, OmitEmpty),
                   Field("deposit", &Account::Deposit, OmitEmpty), Field("kyc", &Account::KYC, OmitEmpty),
                   Field("payout_hold", &Account::PayoutHold, OmitEmpty),
                   Field("paid_out", &Account::PaidOut, OmitEmpty), Field("claimed_by", &Account::ClaimedBy, OmitEmpty),
                   Field("merged_into", &Account::MergedInto, OmitEmpty));
};

// Released totals of one node.
struct NodeEarnings {
  int64_t Requests = 0;
  double Credits = 0;
  double Forfeit = 0;
  double Unverified = 0;
  int64_t UnverifiedRequests = 0;
  double Disputed = 0;

  friend bool operator==(const NodeEarnings&, const NodeEarnings&) = default;
  BASE_JSON_FIELDS(Field("requests", &NodeEarnings::Requests), Field("credits", &NodeEarnings::Credits),
                   Field("forfeit", &NodeEarnings::Forfeit, OmitEmpty),
                   Field("unverified", &NodeEarnings::Unverified, OmitEmpty),
                   Field("unverified_requests", &NodeEarnings::UnverifiedRequests, OmitEmpty),
                   Field("disputed", &NodeEarnings::Disputed, OmitEmpty));
};

// One node's earned credits and requests on one UTC day: the basis of the fraud penalty.
struct NodeDay {
  std::string Day;
  double Credits = 0;
  int64_t Requests = 0;

  friend bool operator==(const NodeDay&, const NodeDay&) = default;
  BASE_JSON_FIELDS(Field("day", &NodeDay::Day), Field("credits", &NodeDay::Credits),
                   Field("requests", &NodeDay::Requests));
};

// One request a gateway reports as served.
struct Usage {
  std::string RequestID;
  std::string Tenant;
  std::string Model;
  int64_t InputTokens = 0;
  int64_t OutputTokens = 0;
  int64_t Images = 0;
  double VideoSeconds = 0;
  double Fixed = 0;
  bool Prepaid = false;
  std::string NodeID;
  std::string KeyID;
  std::string DataClass;
  std::string Attestation;
  std::optional<base::Time> At;  // absent: now

  BASE_JSON_FIELDS(Field("request_id", &Usage::RequestID), Field("tenant", &Usage::Tenant),
                   Field("model", &Usage::Model), Field("input_tokens", &Usage::InputTokens, OmitEmpty),
                   Field("output_tokens", &Usage::OutputTokens, OmitEmpty), Field("images", &Usage::Images, OmitEmpty),
                   Field("video_seconds", &Usage::VideoSeconds, OmitEmpty), Field("fixed", &Usage::Fixed, OmitEmpty),
                   Field("prepaid", &Usage::Prepaid, OmitEmpty), Field("node_id", &Usage::NodeID, OmitEmpty),
                   Field("key_id", &Usage::KeyID, OmitEmpty), Field("data_class", &Usage::DataClass, OmitEmpty),
                   Field("attestation", &Usage::Attestation, OmitEmpty), Field("at", &Usage::At, OmitEmpty));
};

// Credits per million tokens, per image and per second of video.
struct ModelPrice {
  double InPerM = 0;
  double OutPerM = 0;
  double PerImage = 0;
  double PerVideoSecond = 0;

  friend bool operator==(const ModelPrice&, const ModelPrice&) = default;
  BASE_JSON_FIELDS(Field("in_per_m", &ModelPrice::InPerM, OmitEmpty), Field("out_per_m", &ModelPrice::OutPerM, OmitEmpty),
                   Field("per_image", &ModelPrice::PerImage, OmitEmpty),
                   Field("per_video_second", &ModelPrice::PerVideoSecond, OmitEmpty));
};

// The price list; loaded means billing is on.
struct Prices {
  double CreditUSD = 0;  // US dollars per credit
  ModelPrice Default;
  std::map<std::string, ModelPrice> Models;  // a listed model takes all its prices from here

  const ModelPrice& of(const std::string& model) const {
    auto it = Models.find(model);
    return it == Models.end() ? Default : it->second;
  }
  friend bool operator==(const Prices&, const Prices&) = default;
  BASE_JSON_FIELDS(Field("credit_usd", &Prices::CreditUSD), Field("default", &Prices::Default),
                   Field("models", &Prices::Models, OmitEmpty));
};

// Reads the price-list file whole and decodes it.
base::Result<std::shared_ptr<const Prices>> LoadPrices(const std::filesystem::path& path);

// The delegation a key carries.
struct KeyGrant {
  std::string App;
  double Budget = 0;  // 0: no budget
  std::optional<base::Time> Expires;
  base::Time Created;

  friend bool operator==(const KeyGrant&, const KeyGrant&) = default;
  BASE_JSON_FIELDS(Field("app", &KeyGrant::App), Field("budget", &KeyGrant::Budget),
                   Field("expires", &KeyGrant::Expires, OmitEmpty), Field("created", &KeyGrant::Created));
};

// One API key: only its hash is kept.
struct APIKey {
  std::string ID;    // the first 12 characters of Hash
  std::string Hash;  // lower-case hex SHA-256 of the key text
  std::string Tenant;
  std::string Class;
  int RPM = 0;
  int64_t TPM = 0;  // filled only in the listing
  int64_t TPD = 0;  // filled only in the listing
  bool Disabled = false;
  std::string Note;
  std::optional<base::Time> Created;
  std::optional<KeyGrant> Grant;

  bool delegated() const { return Grant.has_value(); }
  friend bool operator==(const APIKey&, const APIKey&) = default;
  BASE_JSON_FIELDS(Field("id", &APIKey::ID), Field("hash", &APIKey::Hash), Field("tenant", &APIKey::Tenant),
                   Field("class", &APIKey::Class), Field("rpm", &APIKey::RPM), Field("tpm", &APIKey::TPM, OmitEmpty),
                   Field("tpd", &APIKey::TPD, OmitEmpty), Field("disabled", &APIKey::Disabled, OmitEmpty),
                   Field("note", &APIKey::Note, OmitEmpty), Field("created", &APIKey::Created, OmitEmpty),
                   Field("grant", &APIKey::Grant, OmitEmpty));
};

// One invite code, stored under the hash of its text (the text itself is never kept).
struct invite {
  double Credits = 0;  // gift credits for each account it makes
  int Uses = 0;        // how many accounts it can make
  int Used = 0;
  base::Time Expires;  // valid up to and including this instant
  int RPM = 0;         // of each new account's first key
  std::string Note;
  std::string Issuer;                // identity ID of the issuing operator
  std::vector<std::string> Tenants;  // the accounts made with it, in order
  base::Time Created;
  bool Revoked = false;

  friend bool operator==(const invite&, const invite&) = default;
  BASE_JSON_FIELDS(Field("credits", &invite::Credits), Field("uses", &invite::Uses), Field("used", &invite::Used),
                   Field("expires", &invite::Expires), Field("rpm", &invite::RPM),
                   Field("note", &invite::Note, OmitEmpty), Field("issuer", &invite::Issuer),
                   Field("tenants", &invite::Tenants, OmitEmpty), Field("created", &invite::Created),
                   Field("revoked", &invite::Revoked, OmitEmpty));
};

// An account's current recovery code: only its hash.
struct recoveryRecord {
  std::string Hash;  // HashAPIKey of the code text
  base::Time Created;

  friend bool operator==(const recoveryRecord&, const recoveryRecord&) = default;
  BASE_JSON_FIELDS(Field("hash", &recoveryRecord::Hash), Field("created", &recoveryRecord::Created));
};

// A delegated key as its tenant sees it.
struct GrantView {
  std::string ID;
  std::string App;
  double Budget = 0;
  double Spent = 0;
  std::optional<base::Time> Expires;
  base::Time Created;
  bool Disabled = false;

  BASE_JSON_FIELDS(Field("id", &GrantView::ID), Field("app", &GrantView::App), Field("budget", &GrantView::Budget),
                   Field("spent", &GrantView::Spent), Field("expires", &GrantView::Expires, OmitEmpty),
                   Field("created", &GrantView::Created), Field("disabled", &GrantView::Disabled, OmitEmpty));
};

// What an account merge moved.
struct MergeResult {
  std::string From;
  std::string To;
  double Earned = 0;
  double Purchased = 0;
  double Owed = 0;
  double Pending = 0;
  int Nodes = 0;
  int Keys = 0;
  std::vector<std::string> KeyIDs;
  double Forfeit = 0;  // the source's gift credits, which stay behind

  BASE_JSON_FIELDS(Field("from", &MergeResult::From), Field("to", &MergeResult::To),
                   Field("earned", &MergeResult::Earned), Field("purchased", &MergeResult::Purchased),
                   Field("owed", &MergeResult::Owed, OmitEmpty), Field("pending", &MergeResult::Pending, OmitEmpty),
                   Field("nodes", &MergeResult::Nodes, OmitEmpty), Field("keys", &MergeResult::Keys, OmitEmpty),
                   Field("key_ids", &MergeResult::KeyIDs, OmitEmpty),
                   Field("gift_left_behind", &MergeResult::Forfeit, OmitEmpty));
};

// Why a merge was refused: the reply's status and text.
struct mergeRefusal {
  int status = 0;
  std::string msg;
};

// One payout request and its fate.
struct Payout {
  std::string ID;  // "po-" and 12 lower-case hex digits
  std::string Tenant;
  double Credits = 0;
  double Fee = 0;
  double NetUSD = 0;
  std::string Channel;
  std::string Destination;
  std::string Status;  // requested, approved, paid, rejected, cancelled
  base::Time Requested;
  base::Time Eligible;
  std::optional<base::Time> Decided;
  std::optional<base::Time> Paid;
  std::string By;
  std::string Ref;
  std::string Note;

  // Requested and approved payouts hold their credits.
  bool open() const { return Status == "requested" || Status == "approved"; }
  friend bool operator==(const Payout&, const Payout&) = default;
  BASE_JSON_FIELDS(Field("id", &Payout::ID), Field("tenant", &Payout::Tenant), Field("credits", &Payout::Credits),
                   Field("fee", &Payout::Fee, OmitEmpty), Field("net_usd", &Payout::NetUSD, OmitEmpty),
                   Field("channel", &Payout::Channel), Field("destination", &Payout::Destination),
                   Field("status", &Payout::Status), Field("requested", &Payout::Requested),
                   Field("eligible", &Payout::Eligible), Field("decided", &Payout::Decided, OmitEmpty),
                   Field("paid", &Payout::Paid, OmitEmpty), Field("by", &Payout::By, OmitEmpty),
                   Field("ref", &Payout::Ref, OmitEmpty), Field("note", &Payout::Note, OmitEmpty));
};

// The payout settings.
struct PayoutPolicy {
  std::vector<std::string> Channels;  // the open channels, in order
  double Min = 0;                     // not above 0: 1 credit
  base::Duration Cooldown{0};         // not above 0: 24 hours
  double DailyCap = 0;                // not above 0: no cap
  double Fee = 0;                     // share kept as a fee, applied clamped to 0..0.5
  bool NoKYC = false;
};

// A way of paying out.
class PayoutChannel {
 public:
  struct Done {
    std::string ref;
    bool done = false;  // the payment is complete
  };
  virtual ~PayoutChannel() = default;
  // Called on approval with a copy of the payout; an error refuses the approval.
  virtual base::Result<Done> Execute(const Payout& p) = 0;
  virtual std::string Name() const = 0;
  // Called on request; the error's text is the refusal.
  virtual base::Status Validate(std::string_view destination) const = 0;
};

// A channel an operator pays by hand: Execute leaves the payment to be recorded later.
class manualChannel : public PayoutChannel {
 public:
  explicit manualChannel(std::string name) : name(std::move(name)) {}
  base::Result<Done> Execute(const Payout&) override { return Done{}; }
  std::string Name() const override { return name; }
  base::Status Validate(std::string_view destination) const override;

  std::string name;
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
