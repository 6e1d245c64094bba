// Credit accounts: the operator's credit route, one account, the account list and the
// balances gateways read; account lookup and creation, merge redirection, and the API
// key reads the accounts code needs.
#include <algorithm>
#include <re2/re2.h>

#include "base/json.h"
#include "base/log.h"
#include "dravok/controller/accounts/common.h"
#include "dravok/controller/accounts/retrykey.h"
#include "dravok/controller/accounts/undo.h"
#include "dravok/controller/core/api.h"
#include "dravok/controller/core/controller.h"
#include "dravok/wire/tables.h"
#include "pki/identity.h"

namespace controller {
namespace {

// Keeps the accounts in books and answers the routes that credit, show and list them, all under
// the controller lock mu. A credit is decoded, rounded and checked first; under the lock it passes
// the merge, retry and holding checks, and only then changes the account inside an Undo that a
// failed save takes back. The reading routes copy what they need under the lock and encode the
// reply after it is released. Methods that take a Lock expect mu to be held by the caller, and a
// pointer or reference they return is good only while it stays held.
struct CreditRequest {
  double Credits = 0;
  std::string Source;
  std::string Note;
  BASE_JSON_FIELDS(Field("credits", &CreditRequest::Credits), Field("source", &CreditRequest::Source),
                   Field("note", &CreditRequest::Note, OmitEmpty));
};

// Fields marked OmitEmpty vanish from the JSON at zero, so a missing owed or nodes means none,
// while payable is printed even when it is 0.
struct AccountRow {
  std::string Tenant;
  double Balance = 0;
  double Gift = 0, Purchased = 0, Earned = 0, Owed = 0, Spent = 0, Pending = 0, Deposit = 0, PayoutHold = 0,
         PaidOut = 0, Payable = 0;
  std::string KYC;
  int Nodes = 0;
  bool Quarantine = false;
  BASE_JSON_FIELDS(Field("tenant", &AccountRow::Tenant), Field("balance", &AccountRow::Balance),
                   Field("gift", &AccountRow::Gift), Field("purchased", &AccountRow::Purchased),
                   Field("earned", &AccountRow::Earned), Field("owed", &AccountRow::Owed, OmitEmpty),
                   Field("spent", &AccountRow::Spent), Field("pending", &AccountRow::Pending, OmitEmpty),
                   Field("deposit", &AccountRow::Deposit, OmitEmpty),
                   Field("payout_hold", &AccountRow::PayoutHold, OmitEmpty),
                   Field("paid_out", &AccountRow::PaidOut, OmitEmpty), Field("payable", &AccountRow::Payable),
                   Field("kyc", &AccountRow::KYC, OmitEmpty), Field("nodes", &AccountRow::Nodes, OmitEmpty),
                   Field("quarantined", &AccountRow::Quarantine, OmitEmpty));
};

struct Balances {
  bool Billing = false;
  // The type is fully qualified because the member has the same name.
  std::optional<::controller::Prices> Prices;
  std::map<std::string, double> Balance;
  std::map<std::string, double> KeyRooms;
  std::string Day;
  std::map<std::string, int64_t> TokensToday;
  BASE_JSON_FIELDS(Field("billing", &Balances::Billing), Field("prices", &Balances::Prices, OmitEmpty),
                   Field("balances", &Balances::Balance, OmitEmpty), Field("key_rooms", &Balances::KeyRooms, OmitEmpty),
                   Field("day", &Balances::Day, OmitEmpty), Field("tokens_today", &Balances::TokensToday, OmitEmpty));
};

}  // namespace

// Empty when the request carries no peer identity; the credit entry then has an empty By.
std::string CallerID(const net::Request& req) {
  auto peer = pki::PeerFromState(req);
  return peer ? peer->ID : std::string();
}

// The whole name has to match, not just a part of it.
bool ValidTenant(std::string_view name) { return RE2::FullMatch(name, wire::AccountNamePattern()); }

// The audit test is on the prefix, so every name that begins that way counts, not one fixed name.
bool SystemTenant(std::string_view name) { return name.starts_with("audit") || name == kPoolTenant; }

// A zero or negative EarnHold means the default of 168 hours, not "no hold".
Duration Controller::earnHold() const {
  return EarnHold > Duration::zero() ? EarnHold : Duration(std::chrono::hours(24 * 7));
}

// Creates the account on first use, so code that only looks should use find instead, as the GET
// routes do.
Account& Controller::accountLocked(const Lock& held, const std::string& tenant) {
  assertHeld(held);
  auto it = books.accounts.find(tenant);
  if (it != books.accounts.end()) return it->second;
  Account acct;
  acct.Tenant = tenant;
  acct.sink = journalSink(tenant);
  return books.accounts.emplace(tenant, std::move(acct)).first->second;
}

double Books::spendableLocked(const Lock& held, const std::string& name) const {
  // Usage under a merged-away name is charged to the account it went into: that one's
  // balance is what the name can spend, not the money left behind.
  auto it = accounts.find(canonicalLocked(held, name));
  // May be negative: 2 earned with 5 owed gives -3. A name without an account can spend 0.
  return it == accounts.end() ? 0 : it->second.Balance();
}

std::string Books::canonicalLocked(const Lock& held, const std::string& name) const {
  assertHeld(held);
  std::string cur = name;
  // The bound ends the walk even if merges form a loop; a longer chain yields the name reached
  // after eight steps.
  for (int i = 0; i < 8; ++i) {
    auto it = accounts.find(cur);
    // A name without an account ends the walk too, so the result need not have an account.
    if (it == accounts.end() || it->second.MergedInto.empty()) break;
    cur = it->second.MergedInto;
  }
  return cur;
}

// An API key is enough for a tenant to exist before any account is made, and a disabled key counts
// as well.
bool Books::tenantExistsLocked(const Lock& held, const std::string& name) const {
  assertHeld(held);
  if (accounts.contains(name)) return true;
  return std::any_of(apiKeys.begin(), apiKeys.end(), [&](const auto& k) { return k.second.Tenant == name; });
}

// Looks one step ahead only, unlike canonicalLocked. Empty stands both for "not merged" and for
// "no such account".
std::string Books::mergedIntoLocked(const Lock& held, const std::string& name) const {
  assertHeld(held);
  auto it = accounts.find(name);
  return it == accounts.end() ? "" : it->second.MergedInto;
}

// On true the 409 has already been written, so the caller must return without writing anything
// else.
bool Controller::refuseMergedLocked(const Lock& held, const std::string& tenant, net::ResponseWriter& w) const {
  const std::string into = books.mergedIntoLocked(held, tenant);
  if (into.empty()) return false;
  net::WriteError(w, 409, "account merged into " + into);
  return true;
}

std::map<std::string, double> Books::keyRoomsLocked(const Lock& held) const {
  assertHeld(held);
  std::map<std::string, double> rooms;
  for (const auto& [id, key] : apiKeys) {
    // A key left out here has no entry at all, which differs from an entry of 0, a budget used up.
    if (!key.Grant || key.Grant->Budget <= 0 || key.Disabled) continue;
    auto spent = keySpent.find(id);
    // Not held at zero: a budget of 10 with 12.5 spent gives -2.5.
    rooms[id] = round6(key.Grant->Budget - (spent == keySpent.end() ? 0 : spent->second));
  }
  return rooms;
}

const quarantine* Books::quarantineOfLocked(const Lock& held, const std::string& node) const {
  assertHeld(held);
  auto it = quarantined.find(node);
  return it == quarantined.end() ? nullptr : &it->second;
}

bool Books::ownsQuarantinedLocked(const Lock& held, const std::string& tenant) const {
  for (const auto& [node, owner] : owners) {
    if (owner == tenant && quarantineOfLocked(held, node)) return true;
  }
  return false;
}

void Controller::creditAccount(const net::Request& req, net::ResponseWriter& w) {
  const std::string tenant = req.PathValue("tenant");
  CreditRequest cr;
  // An overlong body fails here as well as malformed JSON.
  if (!base::json::DecodeFirstInto(CappedBody(req), cr)) return net::WriteError(w, 400, "bad request");
  // Amounts count in micro-credits: less than half of one is no credit at all.
  cr.Credits = round6(cr.Credits);
  // Checked after rounding, so 0.00000049 has become 0 and is refused. Account::credit also knows
  // the source "earned", but this route does not accept it.
  if (!ValidTenant(tenant) || !AmountInBounds(cr.Credits) ||
      (cr.Source != "gift" && cr.Source != "purchase")) {
    return net::WriteError(w, 400, "need a tenant, credits > 0 and source gift or purchase");
  }
  // Built from the rounded amount, so 0.1234567 and 0.123457 give the same text.
  const RetryKey key(req, "credit", tenant, base::StrCat(Sprintf("%.6f", cr.Credits), " ", cr.Source, " ", cr.Note));
  const std::string by = CallerID(req);
  Account copy;
  base::Status saved;
  {
    Lock held(mu);
    // Money for a merged-away name would sit where nothing spends it: the operator
    // credits the account it went into, knowingly.
    if (refuseMergedLocked(held, tenant, w)) return;
    // Comes before the holding check and any change: a repeat of a landed credit must neither add
    // money again nor be refused because the first one filled the account.
    if (const auto seen = key.check(*this, held, w); seen == RetryKey::Seen::answered) {
      return;
    } else if (seen == RetryKey::Seen::landed) {
      // Landed before: answered as the first time was (with the account as it is now).
      if (auto it = books.accounts.find(tenant); it != books.accounts.end()) copy = it->second;
      // Set by hand in case the account is no longer there; the reply then still names the tenant.
      copy.Tenant = tenant;
      copy.sink = nullptr;
      return writeJSONResp(w, copy);
    }
    // Gift and purchased count together, with the full credit added even if part of it will repay
    // debt. Earned credits are not in the sum.
    if (auto it = books.accounts.find(tenant);
        it != books.accounts.end() && it->second.Gift + it->second.Purchased + cr.Credits > kMaxHolding) {
      return net::WriteError(w, 400, "the account would hold more credits than are counted exactly");
    }
    Undo undo(*this, held);
    // Has to precede accountLocked, which may create the account, so that undoing also covers an
    // account that was not there before.
    undo.account(tenant);
    Account& acct = accountLocked(held, tenant);
    acct.credit(cr.Source, cr.Credits);
    // Records the full amount even when debt absorbs it: 5 credited against 8 owed leaves 3 owed
    // and nothing purchased, but the entry says 5.
    acct.log(AccountEntry{.At = Now().UTC(), .Kind = cr.Source, .Credits = cr.Credits, .Note = cr.Note, .By = by});
    key.mark(undo, Now().UTC());
    // Taken before the save, so the reply shows the account as this credit left it.
    copy = acct;
    saved = undo.save(req.stop);
    if (saved) key.landed(*this, held);
  }
  if (!saved) return net::WriteError(w, 500, "could not persist");
  base::log::Info("account credited", {{"tenant", tenant}, {"credits", cr.Credits}, {"source", cr.Source}, {"by", by}});
  copy.sink = nullptr;
  writeJSONResp(w, copy);
}

void Controller::getAccount(const net::Request& req, net::ResponseWriter& w) {
  const std::string tenant = req.PathValue("tenant");
  std::optional<Account> copy;
  {
    Lock held(mu);
    // Reading can change the books: a release of earnings is saved here, and the answer does not
    // depend on how that save went.
    if (releaseEarningsLocked(held, Now().UTC())) (void)saveLocked(held);
    // A change whose save is being written may yet be taken back: answer once it is.
    awaitSaveLocked(held);
    if (auto it = books.accounts.find(tenant); it != books.accounts.end()) copy = it->second;
  }
  if (!copy) return net::WriteError(w, 404, "no such account");
  copy->sink = nullptr;
  writeJSONResp(w, *copy);
}

void Controller::listAccounts(const net::Request& req, net::ResponseWriter& w) {
  (void)req;
  std::vector<AccountRow> rows;
  {
    Lock held(mu);
    // Gathered in one pass over the owners, which spares a scan of all nodes for each account.
    std::map<std::string, int> counts;
    std::map<std::string, bool> suspect;
    for (const auto& [node, owner] : books.owners) {
      ++counts[owner];
      if (books.quarantineOfLocked(held, node)) suspect[owner] = true;
    }
    rows.reserve(books.accounts.size());
    for (const auto& [tenant, a] : books.accounts) {
      // For a merged-away tenant the balance is that of the account it went into, while the other
      // figures are its own, so they need not add up and balances must not be summed over rows.
      rows.push_back(AccountRow{.Tenant = tenant,
                                .Balance = books.spendableLocked(held, tenant),
                                .Gift = a.Gift,
                                .Purchased = a.Purchased,
                                .Earned = a.Earned,
                                .Owed = a.Owed,
                                .Spent = a.Spent,
                                .Pending = a.PendingTotal(),
                                .Deposit = a.Deposit.Total(),
                                .PayoutHold = a.PayoutHold,
                                .PaidOut = a.PaidOut,
                                .Payable = a.Payable(),
                                .KYC = a.KYC,
                                .Nodes = counts[tenant],
                                .Quarantine = suspect[tenant]});
    }
  }
  std::sort(rows.begin(), rows.end(), [](const AccountRow& a, const AccountRow& b) { return a.Tenant < b.Tenant; });
  writeJSONResp(w, rows);
}

void Controller::listBalances(const net::Request& req, net::ResponseWriter& w) {
  (void)req;
  Balances out;
  {
    Lock held(mu);
    // As for one account: only balances that are on disk, or never will be taken back.
    awaitSaveLocked(held);
    // One reading of the clock serves both the day and the token counts, so they cannot fall on
    // different sides of midnight.
    const base::Time now = Now().UTC();
    if (Prices) {
      out.Billing = true;
      out.Prices = *Prices;
    }
    // A merged-away name keeps its own entry, carrying the balance of the account it went into.
    for (const auto& [tenant, a] : books.accounts) out.Balance[tenant] = books.spendableLocked(held, tenant);
    out.KeyRooms = books.keyRoomsLocked(held);
    out.Day = base::FormatDate(now);
    out.TokensToday = quota.tokensTodayLocked(held, now);
  }
  writeJSONResp(w, out);
}

}  // namespace controller
