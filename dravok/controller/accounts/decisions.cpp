// Payout decisions (approve, reject, paid), the payout log beside the state file, and
// the operator's payout list as JSON or CSV.
#include <algorithm>
#include <charconv>

#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "dravok/controller/accounts/common.h"
#include "dravok/controller/accounts/undo.h"
#include "dravok/controller/core/api.h"
#include "dravok/controller/core/controller.h"

namespace controller {
namespace {

// Moves a payout through its states: approving takes it from requested to approved, or straight to
// paid when its channel reports the payment as done, and a separate call marks an approved one
// paid. Each decision checks the state under the lock, changes the payout and its account, queues
// a log line and then saves, answering 500 if the save fails. The listing copies the matching
// payouts under the same lock and formats them after releasing it.
struct DecideRequest {
  std::string Note;
  std::string Ref;
  BASE_JSON_FIELDS(Field("note", &DecideRequest::Note, OmitEmpty), Field("ref", &DecideRequest::Ref, OmitEmpty));
};

// Shortest plain decimal that reads back to the same value; "0" for zero.
std::string Number(double x) {
  // Fixed notation needs 309 digits for the largest double and more than 300 decimals for the
  // smallest, so 400 characters hold any finite value.
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed);
  if (ec != std::errc()) return "0";
  std::string s(buf, end);
  return s == "-0" ? "0" : s;
}

std::string TimeText(const std::optional<base::Time>& t) { return t ? base::FormatRFC3339(t->UTC()) : ""; }

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Quotes a field only when a comma, quote, line break or leading white space would make it
// ambiguous, and doubles the quotes inside: say "hi" is written as "say ""hi""".
void AppendField(std::string& row, std::string_view field) {
  const bool quote = field.find_first_of(",\"\r\n") != std::string_view::npos || (!field.empty() && IsSpace(field[0]));
  if (!quote) {
    row += field;
    return;
  }
  row.push_back('"');
  for (char c : field) {
    if (c == '"') row.push_back('"');
    row.push_back(c);
  }
  row.push_back('"');
}

}  // namespace

std::string csvSafe(std::string_view text) {
  if (!text.empty() && std::string_view("=+-@\t\r").find(text[0]) != std::string_view::npos) {
    return "'" + std::string(text);
  }
  return std::string(text);
}

std::string Controller::payoutLogPath() const {
  return StatePath.empty() ? std::string() : StatePath + ".payouts.jsonl";
}

// Queues the payout as one JSON line, so the caller must have set its fields already. Without a
// state path there is no log and nothing is queued.
void Controller::payoutLogLocked(const Lock& held, const ::controller::Payout& p) {
  assertHeld(held);
  if (StatePath.empty()) return;
  auto body = base::json::Encode(p);
  if (!body || body->size() < 2) {
    base::log::Error("payout log write failed", {{"err", body ? std::string("empty payout") : body.error().message()}});
    return;
  }
  std::string line = "{\"at\":";
  base::json::AppendQuoted(line, base::FormatRFC3339Nano(Now().UTC()));
  line += ",";
  // Copying from index 1 skips the object's own opening brace and so joins it to the time: {"x":1}
  // becomes {"at":"...","x":1}.
  line.append(*body, 1);
  line.push_back('\n');
  payoutQueue.push_back(QueuedLine{std::move(line), changeTag});
}

// Settles the held credits as paid out. The journal entry carries 0 credits because the amount
// comes out of PayoutHold and not out of the balance. p.By must be set before the call, since the
// entry copies it.
void Controller::finishPayoutLocked(const Lock& held, ::controller::Payout& p, Account& acct, const std::string& ref,
                                    base::Time t) {
  // The floor at zero keeps a rounding difference from leaving a negative hold: 2 held less
  // 2.000001 paid gives 0.
  acct.PayoutHold = round6(std::max(0.0, acct.PayoutHold - p.Credits));
  acct.PaidOut = round6(acct.PaidOut + p.Credits);
  p.Status = "paid";
  p.Paid = t;
  p.Ref = ref;
  acct.log(AccountEntry{.At = t,
                        .Kind = "payout",
                        .Credits = 0,
                        .Note = Sprintf("payout %s paid: %.4f credits via %s, ref %s", p.ID.c_str(), p.Credits,
                                        p.Channel.c_str(), ref.c_str()),
                        .By = p.By});
  // Comes last so that the logged copy shows the paid status, time and reference.
  payoutLogLocked(held, p);
}

// Builds the handler for one verb. Any verb other than "paid" and "reject" is handled as an
// approval.
net::Handler Controller::decidePayout(std::string verb) {
  return [this, verb](const net::Request& req, net::ResponseWriter& w) {
    DecideRequest dr;
    // A body that does not decode counts as an empty one, so approving and rejecting work without
    // a body, while "paid" is still refused for its missing reference.
    if (!base::json::DecodeFirstInto(CappedBody(req), dr)) dr = DecideRequest{};
    const std::string by = CallerID(req);
    const std::string id = req.PathValue("id");
    Lock held(mu);
    auto it = books.payouts.find(id);
    if (it == books.payouts.end()) return net::WriteError(w, 404, "no such payout");
    ::controller::Payout& p = it->second;
    const base::Time now = Now().UTC();
    // The account and the payout are registered here, ahead of the first change to either.
    Undo undo(*this, held);
    undo.account(p.Tenant);
    undo.payout(id);
    if (verb == "paid") {
      if (p.Status != "approved") return net::WriteError(w, 409, "approve it first (status: " + p.Status + ")");
      const std::string ref(base::TrimSpace(dr.Ref));
      if (ref.empty()) return net::WriteError(w, 400, "need the payment's reference");
      finishPayoutLocked(held, p, accountLocked(held, p.Tenant), ref, now);
    } else if (verb == "reject") {
      if (!p.open()) return net::WriteError(w, 409, "already " + p.Status);
      returnPayoutLocked(held, p, "rejected", by, dr.Note, now);
    } else {
      if (p.Status != "requested") return net::WriteError(w, 409, "already " + p.Status);
      if (now < p.Eligible) return net::WriteError(w, 409, "cooling down until " + base::FormatRFC3339(p.Eligible.UTC()));
      // A tenant without an account is checked as an empty account of that name, so the same block
      // rules apply to it.
      const Account none{.Tenant = p.Tenant};
      auto a = books.accounts.find(p.Tenant);
      if (auto why = payoutBlockLocked(held, a == books.accounts.end() ? none : a->second); !why.empty()) {
        return net::WriteError(w, 409, "not payable now: " + why);
      }
      auto ch = channel(held, p.Channel);
      if (!ch) return net::WriteError(w, 409, "the channel is closed");
      // The channel runs before any field is set, so when it refuses, the status is still
      // "requested" and the approval can be tried again.
      auto done = ch->Execute(p);
      if (!done) return net::WriteError(w, 502, "the channel refused: " + done.error().message());
      p.Status = "approved";
      p.Decided = now;
      p.By = by;
      p.Note = dr.Note;
      // By is already set here, as finishPayoutLocked needs. A channel that is not done leaves the
      // payout approved until the "paid" call brings a reference.
      if (done->done) {
        finishPayoutLocked(held, p, accountLocked(held, p.Tenant), done->ref, now);
      } else {
        payoutLogLocked(held, p);
      }
    }
    if (!undo.save(req.stop)) return net::WriteError(w, 500, "could not persist");
    const ::controller::Payout& after = books.payouts.at(id);
    base::log::Info("payout " + verb, {{"id", id}, {"tenant", after.Tenant}, {"status", after.Status}, {"by", by}});
    writeJSONResp(w, after);
  };
}

void Controller::listPayouts(const net::Request& req, net::ResponseWriter& w) {
  const std::string status = req.QueryValue("status");
  const std::string tenant = req.QueryValue("tenant");
  const std::string format = req.QueryValue("format");
  std::vector<::controller::Payout> list;
  {
    Lock held(mu);
    for (const auto& [id, p] : books.payouts) {
      if ((status.empty() || p.Status == status) && (tenant.empty() || p.Tenant == tenant)) list.push_back(p);
    }
  }
  // The stable sort keeps payouts requested at the same instant in the order the map gave them.
  std::stable_sort(list.begin(), list.end(), [](const ::controller::Payout& a, const ::controller::Payout& b) {
    return a.Requested < b.Requested;
  });
  if (format != "csv") {
    // An empty JSON listing is the literal null, not an empty array; the CSV form still sends its
    // header row.
    if (list.empty()) return net::WriteJSONText(w, "null");
    return writeJSONResp(w, list);
  }
  // The column names must stay in the order in which the loop below appends the fields.
  std::string out = "id,tenant,credits,fee_credits,net_usd,channel,destination,status,requested,decided,paid,by,ref,note\n";
  for (const auto& p : list) {
    std::string row;
    AppendField(row, p.ID);
    // csvSafe runs before the quoting, so the apostrophe ends up inside the quotes: =1,2 is
    // written as "'=1,2".
    for (const std::string& f : {p.Tenant, Number(p.Credits), Number(p.Fee), Number(p.NetUSD), p.Channel,
                                 csvSafe(p.Destination), p.Status, base::FormatRFC3339(p.Requested.UTC()),
                                 TimeText(p.Decided), TimeText(p.Paid), p.By, csvSafe(p.Ref), csvSafe(p.Note)}) {
      row.push_back(',');
      AppendField(row, f);
    }
    out += row;
    out.push_back('\n');
  }
  w.header().Set("Content-Type", "text/csv; charset=utf-8");
  w.WriteHeader(200);
  w.Write(out);
}

}  // namespace controller
