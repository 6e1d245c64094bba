/*
 * Carries out the operator's commands against the controller: flags are parsed and checked, one
 * request goes out through operatorCall, operatorGet or operatorDo, and the reply is decoded and
 * laid out as text. The structs are the JSON records, with Body and DecodeReply converting between
 * them and the wire text. Flag checks come before the request, because the request helpers may
 * create a key file and enrol. Several commands either change something or list it depending on
 * whether a flag is empty, which is why an explicitly empty value is refused. Results leave
 * through PrintResult and side remarks through Note on standard error.
 */
#include "dravok/cli/operator_commands.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <stop_token>
#include <vector>

#include "base/files.h"
#include "base/flags.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/time.h"
#include "dravok/cli/commands.h"
#include "dravok/cli/operator.h"
#include "dravok/wire/catalog.h"
#include "net/url.h"

namespace cli {
namespace {

using namespace std::chrono_literals;

// ---- the records sent and read ----

struct TokenRequest {
  // TokenCommand fills this record by position, so the member order is part of its contract:
  // swapping two of the neighbouring strings would still compile and send the values under each
  // other's names. The role and ttl are sent even when empty or zero; the other three are dropped
  // when empty.
  std::string role;
  base::Duration ttl{0};
  std::string bind_id, note, trust;
  BASE_JSON_FIELDS(Field("role", &TokenRequest::role), Field("ttl", &TokenRequest::ttl),
                   Field("bind_id", &TokenRequest::bind_id, OmitEmpty), Field("note", &TokenRequest::note, OmitEmpty),
                   Field("trust", &TokenRequest::trust, OmitEmpty));
};
struct TokenResponse {
  std::string token;
  BASE_JSON_FIELDS(Field("token", &TokenResponse::token));
};
struct TrustBody {
  std::string trust;
  BASE_JSON_FIELDS(Field("trust", &TrustBody::trust));
};
struct InviteRequest {
  // Filled by position in InviteCommand, so keep the member order. The numbers have no OmitEmpty:
  // an rpm of 0 means no limit and has to reach the controller as an explicit 0 instead of
  // vanishing from the body.
  double credits = 0;
  int64_t uses = 0;
  base::Duration ttl{0};
  int64_t rpm = 0;
  std::string note;
  BASE_JSON_FIELDS(Field("credits", &InviteRequest::credits), Field("uses", &InviteRequest::uses),
                   Field("ttl", &InviteRequest::ttl), Field("rpm", &InviteRequest::rpm),
                   Field("note", &InviteRequest::note, OmitEmpty));
};
struct InviteResponse {
  std::string code, id;
  base::Time expires;
  BASE_JSON_FIELDS(Field("code", &InviteResponse::code), Field("id", &InviteResponse::id),
                   Field("expires", &InviteResponse::expires));
};
struct Limits {
  // Used both as the body that sets a tenant's limits and as the record read back. Zeros are left
  // out when sending, so {60, 0, 0} becomes {"rpm":60} and three zeros become {}, the form that
  // asks for the override to be removed.
  int64_t rpm = 0, tpm = 0, tpd = 0;
  BASE_JSON_FIELDS(Field("rpm", &Limits::rpm, OmitEmpty), Field("tpm", &Limits::tpm, OmitEmpty),
                   Field("tpd", &Limits::tpd, OmitEmpty));
};
struct LimitsView {
  Limits defaults;
  // Ordered maps, so the listing comes out sorted by tenant name whatever order the reply had.
  std::map<std::string, Limits> tenants;
  std::map<std::string, int64_t> tokens_today;
  BASE_JSON_FIELDS(Field("defaults", &LimitsView::defaults), Field("tenants", &LimitsView::tenants),
                   Field("tokens_today", &LimitsView::tokens_today));
};
struct RevokeRequest {
  // The reason has no OmitEmpty, so a revocation without one still sends "reason" as an empty
  // string.
  std::string id, reason;
  BASE_JSON_FIELDS(Field("id", &RevokeRequest::id), Field("reason", &RevokeRequest::reason));
};
struct APIKeyRequest {
  // The member is spelled klass because class is a C++ keyword; the field table gives it the JSON
  // name "class".
  std::string tenant, klass;
  int64_t rpm = 0;
  std::string note;
  BASE_JSON_FIELDS(Field("tenant", &APIKeyRequest::tenant), Field("class", &APIKeyRequest::klass),
                   Field("rpm", &APIKeyRequest::rpm), Field("note", &APIKeyRequest::note, OmitEmpty));
};
struct APIKeyIssued {
  std::string id, key;
  BASE_JSON_FIELDS(Field("id", &APIKeyIssued::id), Field("key", &APIKeyIssued::key));
};
struct Quarantine {
  std::string reason;
  BASE_JSON_FIELDS(Field("reason", &Quarantine::reason));
};
struct AuditSummary {
  std::string node, name, trust;
  int64_t samples = 0;
  double mean = 0;
  int64_t likelihood_samples = 0;
  double likelihood_mean = 0;
  // Presence is what counts: a quarantine with an empty reason is still a quarantine, and
  // AuditsCommand tests the optional, not the text.
  std::optional<Quarantine> quarantined;
  int64_t clean = 0;
  double check_rate = 0;
  BASE_JSON_FIELDS(Field("node", &AuditSummary::node), Field("name", &AuditSummary::name),
                   Field("trust", &AuditSummary::trust), Field("samples", &AuditSummary::samples),
                   Field("mean", &AuditSummary::mean), Field("likelihood_samples", &AuditSummary::likelihood_samples),
                   Field("likelihood_mean", &AuditSummary::likelihood_mean),
                   Field("quarantined", &AuditSummary::quarantined), Field("clean", &AuditSummary::clean),
                   Field("check_rate", &AuditSummary::check_rate));
};
struct CreditRequest {
  double credits = 0;
  std::string source, note;
  BASE_JSON_FIELDS(Field("credits", &CreditRequest::credits), Field("source", &CreditRequest::source),
                   Field("note", &CreditRequest::note, OmitEmpty));
};
struct LogEntry {
  base::Time at;
  std::string kind;
  double credits = 0;
  std::string model, request, note, by;
  BASE_JSON_FIELDS(Field("at", &LogEntry::at), Field("kind", &LogEntry::kind), Field("credits", &LogEntry::credits),
                   Field("model", &LogEntry::model), Field("request", &LogEntry::request),
                   Field("note", &LogEntry::note), Field("by", &LogEntry::by));
};
struct Earning {
  std::string node, day;
  double credits = 0;
  int64_t requests = 0;
  base::Time release;
  bool frozen = false;
  double verified = 0;
  int64_t verified_requests = 0;
  double disputed = 0;
  int64_t disputed_requests = 0;
  BASE_JSON_FIELDS(Field("node", &Earning::node), Field("day", &Earning::day), Field("credits", &Earning::credits),
                   Field("requests", &Earning::requests), Field("release", &Earning::release),
                   Field("frozen", &Earning::frozen), Field("verified", &Earning::verified),
                   Field("verified_requests", &Earning::verified_requests), Field("disputed", &Earning::disputed),
                   Field("disputed_requests", &Earning::disputed_requests));
};
struct Deposit {
  double gift = 0, purchased = 0, earned = 0;
  // Can be missing, or present as the zero time; CreditsCommand treats both as no withdrawal being
  // due.
  std::optional<base::Time> unlock;
  BASE_JSON_FIELDS(Field("gift", &Deposit::gift), Field("purchased", &Deposit::purchased),
                   Field("earned", &Deposit::earned), Field("unlock", &Deposit::unlock));
};
struct Account {
  std::string tenant;
  double gift = 0, purchased = 0, earned = 0, owed = 0, spent = 0;
  std::vector<LogEntry> log;
  std::vector<Earning> pending_earnings;
  Deposit deposit;
  BASE_JSON_FIELDS(Field("tenant", &Account::tenant), Field("gift", &Account::gift),
                   Field("purchased", &Account::purchased), Field("earned", &Account::earned),
                   Field("owed", &Account::owed), Field("spent", &Account::spent), Field("log", &Account::log),
                   Field("pending_earnings", &Account::pending_earnings), Field("deposit", &Account::deposit));
};
struct Balances {
  bool billing = false;
  std::map<std::string, double> balances;
  BASE_JSON_FIELDS(Field("billing", &Balances::billing), Field("balances", &Balances::balances));
};
struct Payout {
  std::string id, tenant;
  double credits = 0, net_usd = 0;
  std::string channel, destination, status;
  base::Time eligible;
  BASE_JSON_FIELDS(Field("id", &Payout::id), Field("tenant", &Payout::tenant), Field("credits", &Payout::credits),
                   Field("net_usd", &Payout::net_usd), Field("channel", &Payout::channel),
                   Field("destination", &Payout::destination), Field("status", &Payout::status),
                   Field("eligible", &Payout::eligible));
};
struct DecideRequest {
  // One body shape serves approve, reject and paid. Empty members are dropped, so an approval
  // without a note or reference is sent as {}.
  std::string note, ref;
  BASE_JSON_FIELDS(Field("note", &DecideRequest::note, OmitEmpty), Field("ref", &DecideRequest::ref, OmitEmpty));
};
struct SetKYC {
  std::string status, note;
  BASE_JSON_FIELDS(Field("status", &SetKYC::status), Field("note", &SetKYC::note, OmitEmpty));
};
struct KYCReply {
  std::string tenant, kyc;
  BASE_JSON_FIELDS(Field("tenant", &KYCReply::tenant), Field("kyc", &KYCReply::kyc));
};
struct ScaleView {
  std::string model;
  int64_t floor = 0, max = 0, replicas = 0, serving = 0, draining = 0, target = 0, slots = 0;
  double load = 0, utilization = 0;
  std::string reason;
  BASE_JSON_FIELDS(Field("model", &ScaleView::model), Field("floor", &ScaleView::floor), Field("max", &ScaleView::max),
                   Field("replicas", &ScaleView::replicas), Field("serving", &ScaleView::serving),
                   Field("draining", &ScaleView::draining), Field("target", &ScaleView::target),
                   Field("slots", &ScaleView::slots), Field("load", &ScaleView::load),
                   Field("utilization", &ScaleView::utilization), Field("reason", &ScaleView::reason));
};
struct ScaleEvent {
  base::Time at;
  std::string model;
  int64_t from = 0, to = 0;
  std::string reason;
  BASE_JSON_FIELDS(Field("at", &ScaleEvent::at), Field("model", &ScaleEvent::model), Field("from", &ScaleEvent::from),
                   Field("to", &ScaleEvent::to), Field("reason", &ScaleEvent::reason));
};
struct WaitingReplica {
  std::string model, node, reason;
  BASE_JSON_FIELDS(Field("model", &WaitingReplica::model), Field("node", &WaitingReplica::node),
                   Field("reason", &WaitingReplica::reason));
};
struct NodeLiveness {
  std::string id, name, probe, model, endpoint;
  bool up = false;
  int64_t last_report_secs = 0;
  BASE_JSON_FIELDS(Field("id", &NodeLiveness::id), Field("name", &NodeLiveness::name), Field("up", &NodeLiveness::up),
                   Field("last_report_secs", &NodeLiveness::last_report_secs), Field("probe", &NodeLiveness::probe),
                   Field("model", &NodeLiveness::model), Field("endpoint", &NodeLiveness::endpoint));
};
struct ScalingView {
  std::vector<ScaleView> models;
  int64_t gateways_reporting = 0;
  std::vector<ScaleEvent> events;
  std::vector<WaitingReplica> waiting;
  std::vector<NodeLiveness> nodes;
  BASE_JSON_FIELDS(Field("models", &ScalingView::models), Field("gateways_reporting", &ScalingView::gateways_reporting),
                   Field("events", &ScalingView::events), Field("waiting", &ScalingView::waiting),
                   Field("nodes", &ScalingView::nodes));
};
struct MachineRoom {
  std::string machine;
  std::vector<std::string> nodes;
  // Sizes are in MiB and MachinesCommand divides by 1024 for display. A total of zero or less
  // marks a machine without GPU memory.
  double total_mib = 0, placed_mib = 0, free_mib = 0;
  BASE_JSON_FIELDS(Field("machine", &MachineRoom::machine), Field("nodes", &MachineRoom::nodes),
                   Field("total_mib", &MachineRoom::total_mib), Field("placed_mib", &MachineRoom::placed_mib),
                   Field("free_mib", &MachineRoom::free_mib));
};

// ---- printing as Go's fmt does: widths count characters, not bytes ----

size_t Runes(std::string_view s) {
  // DecodeRune's second value is the number of bytes the character takes, and the loop steps by it
  // while n goes up by one. "né" is three bytes but counts as 2, which keeps columns with accented
  // names aligned.
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) i += base::DecodeRune(s, i).second;
  return n;
}

// %<width>s, left-justified for a negative width.
std::string S(std::string_view s, int width) {
  const size_t w = static_cast<size_t>(width < 0 ? -width : width);
  const size_t n = Runes(s);
  // Text at or over the width is returned whole, so a long value pushes its row out of line but
  // loses nothing. With S("ab", -5) the result is "ab" and three spaces, with S("ab", 5) three
  // spaces and "ab".
  if (n >= w) return std::string(s);
  std::string pad(w - n, ' ');
  return width < 0 ? std::string(s) + pad : pad + std::string(s);
}

// The default width of 0 adds no padding; a positive width aligns the number to the right, as in
// D(7, 2) giving " 7".
std::string D(int64_t v, int width = 0) { return S(base::StrCat(v), width); }

// %<width>.<prec>f
std::string F(double v, int prec, int width = 0) {
  // Large enough for the biggest double in %f form: a sign, 309 integer digits, the point and the
  // 4 decimals that are the highest precision used here make 315 characters. A much higher
  // precision would need a larger buffer, as snprintf cuts the text to fit.
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.*f", prec, v);
  return S(buf, width);
}

// Meant for clock and calendar fields, which are not negative; a negative value would also count
// as below 10 and get the zero put before its sign.
std::string Pad2(int v) { return v < 10 ? base::StrCat("0", v) : base::StrCat(v); }

// "15:04:05" in the time's own offset.
std::string TimeOfDay(const base::Time& t) {
  const base::CivilTime c = t.Civil();
  return base::StrCat(Pad2(c.hour), ":", Pad2(c.minute), ":", Pad2(c.second));
}

// "2006-01-02 15:04:05" in the time's own offset.
std::string DateTime(const base::Time& t) {
  const base::CivilTime c = t.Civil();
  std::string year = base::StrCat(c.year);
  // Pads on the left to four digits, so the year 987 becomes "0987"; a year of five digits is kept
  // as it is.
  if (year.size() < 4) year.insert(0, 4 - year.size(), '0');
  return base::StrCat(year, "-", Pad2(c.month), "-", Pad2(c.day), " ", TimeOfDay(t));
}

void Note(std::string_view line) {
  // The newline is joined on first so that the line goes out in a single write. Standard error is
  // used to keep remarks out of the result, which lets a caller capture a token or a key by
  // itself.
  std::string text(line);
  text.push_back('\n');
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// Go's round to six decimals, halves away from zero.
double Round6(double x) { return std::round(x * 1e6) / 1e6; }

// T is a record with a field table or a vector of such records. A reply that does not decode comes
// back as an error, which BASE_TRY at the call sites turns into the command's failure.
template <class T>
base::Result<T> DecodeReply(const std::string& text) {
  return base::json::Decode<T>(text);
}

// Encoding can fail, and the callers unwrap the result before making the request, so a body that
// cannot be written as JSON ends the command with nothing sent.
template <class T>
base::Result<std::string> Body(const T& v) {
  return base::json::Encode(v);
}

// The JSON text without the white space between its tokens.
std::string CompactJSON(std::string_view text) {
  // A small scanner with two flags: in_string says whether white space is content, escaped whether
  // the next character is taken literally. It checks no syntax, so the caller decodes the text
  // first. The input { "a b" : 1 } becomes {"a b":1}.
  std::string out;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      out.push_back(c);
      // The escape lasts for one character. In "x\" y" the backslash keeps the quote after it from
      // ending the string, so the space before y survives; in "x\\" the second backslash uses up
      // the escape and the final quote does end it.
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    // These four characters are the white space JSON allows between tokens, and they are reached
    // here only outside strings.
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (c == '"') in_string = true;
    out.push_back(c);
  }
  return out;
}

// A default-constructed token has no stop source behind it, so stop is never requested through it
// and these commands run until the request succeeds or fails.
const std::stop_token kNoStop{};

// A required flag left empty ends the command with a usage naming it, before a key file
// is made or anything is sent: an empty ID would otherwise reach the server as an empty
// path segment and come back as a misleading "404 page not found".
void Need(base::FlagSet& flags, const std::string& value, std::string_view problem) {
  // The commands go on to use the value straight after this call, so they count on UsageOf ending
  // the process and not returning.
  if (value.empty()) UsageOf(flags, problem);
}
// Called right after Parse in each command. The flag's default is empty, so leaving -ca out and
// giving it as "" are both caught here, before the other checks.
void NeedCA(base::FlagSet& flags, const OperatorFlags& op) {
  Need(flags, *op.ca, "-ca is required: the controller's trust anchor (root.pem under a two-tier CA, else ca.pem)");
}
// A flag whose value names something (an ID, an account, a file) given as "": an empty
// value would otherwise read as the flag left out and the command would do something
// else (list instead of decide), so it ends with the usage naming the flag.
void NeedValues(base::FlagSet& flags, std::initializer_list<std::string_view> names) {
  // Given tells an explicit "" from a flag left out: dravok token without -bind passes, with -bind
  // "" it is refused. A name that the flag set does not define is skipped, so the strings passed
  // here must match the definitions exactly.
  for (std::string_view name : names) {
    const base::Flag* f = flags.Lookup(name);
    if (f != nullptr && flags.Given(name) && f->value->String().empty())
      UsageOf(flags, base::StrCat("-", name, " needs a value"));
  }
}

}  // namespace

// Asks the controller for a join token and prints the bare token with a newline, ready to be
// captured by a script. The lifetime and the trust level are sent as typed; this side does not
// check them against the ranges in the help text.
base::Status TokenCommand(std::span<const std::string> args) {
  base::FlagSet flags("token", base::ErrorHandling::kExitOnError);
  OperatorFlags op;
  DefineOperatorFlags(flags, op, JoinHelp::kStandard);
  std::string* role = flags.String("role", "node", "role the token admits");
  base::Duration* ttl = flags.Duration("ttl", 1h, "how long the token stays usable (max 7 days)");
  std::string* bind = flags.String("bind", "", "identity ID the token is limited to (from dravok id)");
  std::string* note = flags.String("note", "", "what the token is for, for the audit log");
  std::string* trust = flags.String("trust", "volunteer",
                                    "trust level of the node that enrolls with it: volunteer (public data only), "
                                    "partner (internal), owned (internal; confidential with -owned-confidential)");
  BASE_TRY(flags.Parse(args));
  NeedCA(flags, op);
  // Only these two are refused when given as "". An empty -note or -trust passes and is then left
  // out of the body by OmitEmpty.
  NeedValues(flags, {"role", "bind"});

  const std::string body = BASE_TRY(Body(TokenRequest{*role, *ttl, *bind, *note, *trust}));
  std::string reply;
  BASE_TRY(operatorCall(kNoStop, op, "/v1/tokens", body, &reply));
  const auto resp = BASE_TRY(DecodeReply<TokenResponse>(reply));
  return PrintResult(resp.token + "\n");
}

// Sets a node's trust level. The level is sent unchecked, so an unknown word is for the controller
// to refuse, and that refusal becomes this command's error.
base::Status TrustCommand(std::span<const std::string> args) {
  base::FlagSet flags("trust", base::ErrorHandling::kExitOnError);
  OperatorFlags op;
  DefineOperatorFlags(flags, op, JoinHelp::kStandard);
  std::string* id = flags.String("id", "", "node ID");
  std::string* level = flags.String("level", "", "volunteer, partner or owned");
  BASE_TRY(flags.Parse(args));
  NeedCA(flags, op);
  // Comes before the Need calls so that an explicit -id "" is answered with "needs a value", while
  // a flag left out gets the longer text saying what to put there.
  NeedValues(flags, {"id", "level"});
  Need(flags, *id, "-id is required: the node ID (from dravok id)");
  Need(flags, *level, "-level is required: volunteer, partner or owned");

  const std::string body = BASE_TRY(Body(TrustBody{*level}));
  // PathSegment keeps the ID within one segment: an ID typed as "a/b" goes out as "a%2Fb" and
  // cannot address a different route. No reply is asked for, so the body of a success is not kept.
  BASE_TRY(operatorCall(kNoStop, op, base::StrCat("/v1/nodes/", PathSegment(*id), "/trust"), body, nullptr));
  // Built from the flags, not from a reply; it is reached only after the controller answered with
  // a 2xx status.
  return PrintResult(base::StrCat("trust of ", *id, " is now ", *level, "\n"));
}

// Creates an invite code. The code alone is the result; its expiry and the way to redeem it go to
// standard error through Note.
base::Status InviteCommand(std::span<const std::string> args) {
  base::FlagSet flags("invite", base::ErrorHandling::kExitOnError);
  OperatorFlags op;
  DefineOperatorFlags(flags, op, JoinHelp::kStandard);
  double* credits = flags.Float64("credits", 1000, "trial credits for each account made with the code");
  int64_t* uses = flags.Int("uses", 1, "how many accounts the code can make");
  // 168 hours is 7 days. The limit of 90 days in the help text is not checked here.
  base::Duration* ttl = flags.Duration("ttl", 168h, "how long the code is valid (at most 90 days)");
  int64_t* rpm = flags.Int("rpm", 60, "requests per minute for the accounts' keys (0: no limit)");
  std::string* note = flags.String("note", "", "who it is for");
  BASE_TRY(flags.Parse(args));
  NeedCA(flags, op);

  const std::string body = BASE_TRY(Body(InviteRequest{*credits, *uses, *ttl, *rpm, *note}));
  std::string reply;
  BASE_TRY(operatorCall(kNoStop, op, "/v1/invites", body, &reply));
  const auto resp = BASE_TRY(DecodeReply<InviteResponse>(reply));
  // Printed before the remark, and checked: if the code cannot be written, the command fails
  // without going on to explain how to redeem it.
  BASE_TRY(PrintResult(resp.code + "\n"));
  Note(base::StrCat("valid until ", base::FormatRFC3339(resp.expires),
                    " ; redeem at the gateway: POST /v1/signup {\"invite_code\":\u2026, \"account\":\u2026}"));
  return base::Ok();
}

// Sets one tenant's limits when -tenant is given and otherwise lists the defaults, the overrides
// and today's token counts.
base::Status LimitsCommand(std::span<const std::string> args) {
  base::FlagSet flags("limits", base::ErrorHandling::kExitOnError);
  OperatorFlags op;
  DefineOperatorFlags(flags, op, JoinHelp::kStandard);
  std::string* tenant = flags.String("tenant", "", "set this tenant's limits; empty: list them");
  int64_t* rpm = flags.Int("rpm", 0, "requests per minute (0: the key's own)");
  int64_t* tpm = flags.Int("tpm", 0, "tokens per minute (0: the default)");
  int64_t* tpd =
      flags.Int("tpd", 0, "tokens per day, UTC (0: the default); all three at 0 removes the override");
  BASE_TRY(flags.Parse(args));
  NeedCA(flags, op);
  // Without this, -tenant "" (say, from an unset shell variable) together with -rpm 60 would fall
  // through to the listing and set nothing.
  NeedValues(flags, {"tenant"});

  if (!tenant->empty()) {
    // A limit not named on the command line has the value 0 and is left out of the body just like
    // an explicit 0: -tpm 500 alone sends {"tpm":500}. Whoever wants to keep an existing rpm has
    // to repeat it.
    const std::string body = BASE_TRY(Body(Limits{*rpm, *tpm, *tpd}));
    std::string reply;
    BASE_TRY(operatorCall(kNoStop, op, base::StrCat("/v1/tenants/", PathSegment(*tenant), "/limits"), body, &reply));
    // The line printed below shows the limits from the controller's answer, not the ones typed.
    const auto got = BASE_TRY(DecodeReply<Limits>(reply));
    return PrintResult(
        base::StrCat(*tenant, ": rpm ", got.rpm, ", tpm ", got.tpm, ", tpd ", got.tpd, " (0: none)\n"));
  }
  std::string reply;
  BASE_TRY(operatorGet(kNoStop, op, "/v1/limits", &reply));
  const auto view = BASE_TRY(DecodeReply<LimitsView>(reply));
  std::string out = base::StrCat("defaults: tpm ", view.defaults.tpm, ", tpd ", view.defaults.tpd, "\n");
  for (const auto& [name, l] : view.tenants)
    out += base::StrCat("  ", S(name, -20), " rpm ", l.rpm, ", tpm ", l.tpm, ", tpd ", l.tpd, "\n");
  // The name is padded to 14 here and to 20 in the rows above because "today " takes the other 6
  // columns, so the numbers of both blocks start at a common indent.
  for (const auto& [name, n] : view.tokens_today) out += base::StrCat("  today ", S(name, -14), " ", n, " tokens\n");
  return PrintResult(out);
}

// Revokes an identity by its ID. JoinHelp::kRevoke changes only the help text of -join-token;
// enrolment works as in the other commands.
base::Status RevokeCommand(std::span<const std::string> args) {
  base::FlagSet flags("revoke", base::ErrorHandling::kExitOnError);
  OperatorFlags op;
  DefineOperatorFlags(flags, op, JoinHelp::kRevoke);
  std::string* id = flags.String("id", "", "identity ID to revoke");
  std::string* reason = flags.String("reason", "", "why, for the audit log");
  BASE_TRY(flags.Parse(args));
  NeedCA(flags, op);
  NeedValues(flags, {"id"});
  Need(flags, *id, "-id is required: the identity ID to revoke");

  const std::string body = BASE_TRY(Body(RevokeRequest{*id, *reason}));
  // The ID travels in the body here, not in the path, so it needs no PathSegment.
  BASE_TRY(operatorCall(kNoStop, op, "/v1/revoke", body, nullptr));
  return PrintResult(base::StrCat("revoked ", *id, "\n"));
}

// Issues an API key for a tenant or, with -disable, switches an existing one off. The key goes to
// the result and its ID to standard error; that ID is what -disable takes later.
base::Status APIKeyCommand(std::span<const std::string> args) {
  base::FlagSet flags("apikey", base::ErrorHandling::kExitOnError);
  OperatorFlags op;
  DefineOperatorFlags(flags, op, JoinHelp::kStandard);
  std::string* tenant = flags.String("tenant", "", "tenant the key belongs to");
  std::string* klass =
      flags.String("class", "internal", "the tenant's data-class floor: public, internal, confidential or secret");
  int64_t* rpm = flags.Int("rpm", 60, "requests per minute (0: no limit)");
  std::string* note = flags.String("note", "", "what the key is for, for the audit log");
  std::string* disable = flags.String("disable", "", "disable the key with this ID instead of issuing one");
  BASE_TRY(flags.Parse(args));
  NeedCA(flags, op);
  NeedValues(flags, {"tenant", "class", "disable"});
  // Disabling goes by the key's ID alone, so a tenant is required only when a key is to be issued.
  if (disable->empty()) Need(flags, *tenant, "-tenant is required (or -disable ID)");

  // A -disable value decides the mode: -tenant, -class, -rpm and -note are then not used.
  if (!disable->empty()) {
    // The body is an explicit empty object because nullopt would be sent as the JSON null.
    BASE_TRY(operatorCall(kNoStop, op, base::StrCat("/v1/apikeys/", PathSegment(*disable), "/disable"),
                          std::string("{}"), nullptr));
    return PrintResult(base::StrCat("disabled ", *disable, "\n"));
  }
  const std::string body = BASE_TRY(Body(APIKeyRequest{*tenant, *klass, *rpm, *note}));
  std::string reply;
  BASE_TRY(operatorCall(kNoStop, op, "/v1/apikeys", body, &reply));
  const auto issued = BASE_TRY(DecodeReply<APIKeyIssued>(reply));
  // Written and flushed before the key, so on a terminal the remark stands above the key it
  // describes.
  Note(base::StrCat("key ", issued.id, " for tenant ", *tenant, " (shown once; only its hash is stored)"));
  return PrintResult(issued.key + "\n");
}

// Prints the audit state of the nodes, or confirms the fraud of one quarantined node. With
// -confirm given, -json has no effect, because that branch returns before anything is listed.
base::Status AuditsCommand(std::span<const std::string> args) {
  base::FlagSet flags("audits", base::ErrorHandling::kExitOnError);
  OperatorFlags op;
  DefineOperatorFlags(flags, op, JoinHelp::kStandard);
  bool* as_json = flags.Bool("json", false, "print the controller's full report as JSON (input of tarnel settle -audits)");
  std::string* confirm =
      flags.String("confirm", "", "confirm the fraud of this quarantined node ID, after reviewing its evidence");
  BASE_TRY(flags.Parse(args));
  NeedCA(flags, op);
  NeedValues(flags, {"confirm"});

  if (!confirm->empty()) {
    BASE_TRY(operatorCall(kNoStop, op, base::StrCat("/v1/nodes/", PathSegment(*confirm), "/quarantine/confirm"),
                          std::string("{}"), nullptr));
    return PrintResult(base::StrCat("fraud confirmed for ", *confirm, "\n"));
  }
  std::string reply;
  BASE_TRY(operatorGet(kNoStop, op, "/v1/audits", &reply));
  if (*as_json) {
    // Works on the raw reply, not on decoded AuditSummary records, so fields which that struct
    // does not declare stay in the output.
    std::string text = BASE_TRY(base::json::Indent(reply, "", "  "));
    text.push_back('\n');
    return PrintResult(text);
  }
  const auto list = BASE_TRY(DecodeReply<std::vector<AuditSummary>>(reply));
  std::string out;
  for (const auto& a : list) {
    const std::string state = a.quarantined ? "QUARANTINED: " + a.quarantined->reason : std::string("ok");
    // Fixed widths line the rows up: a mean of 0.5 prints as " 0.50", and a check rate of 0.05 is
    // multiplied by 100 and prints as "  5%". The node ID is cut to 12 characters, so use -json to
    // get the whole ID that -confirm expects.
    out += base::StrCat(S(a.name, -12), " ", S(a.trust, -9), " ", base::FirstChars(a.node, 12), "  similarity ",
                        D(a.samples, 2), " checks mean ", F(a.mean, 2, 5), " | likelihood ", D(a.likelihood_samples, 2),
                        " checks mean ", F(a.likelihood_mean, 2, 5), " | clean ", D(a.clean, 4), ", checked ",
                        F(a.check_rate * 100, 0, 3), "%  ", state, "\n");
  }
  return PrintResult(out);
}

// Has three modes, tried in this order: a non-zero -add credits the tenant, -tenant alone shows
// that account in detail, and neither lists the balances of all accounts in the reply.
base::Status CreditsCommand(std::span<const std::string> args) {
  base::FlagSet flags("credits", base::ErrorHandling::kExitOnError);
  OperatorFlags op;
  DefineOperatorFlags(flags, op, JoinHelp::kStandard);
  std::string* tenant =
      flags.String("tenant", "", "show (or with -add, credit) this tenant's account; empty: every balance");
  double* add = flags.Float64("add", 0, "credits to add to -tenant");
  std::string* source = flags.String(
      "source", "gift", "where added credits come from: gift or purchase (purchased credits are never paid out)");
  std::string* note = flags.String("note", "", "note on the entry (e.g. an invoice number)");
  BASE_TRY(flags.Parse(args));
  NeedCA(flags, op);
  // Zero stands for the flag left out, so any other amount, a negative one included, counts as a
  // credit to send and needs an account. Without the check, -add 50 alone would have no account to
  // put in the path.
  if (*add != 0) Need(flags, *tenant, "-add needs -tenant: the account to credit");
  NeedValues(flags, {"tenant", "source"});

  // What is owed is taken off the three kinds of credit: gift 10, purchased 5, earned 2 and owed 3
  // give 14, and the result can be negative. Spent credits and the deposit are not part of the
  // sum.
  auto balance = [](const Account& a) { return a.gift + a.purchased + a.earned - a.owed; };
  auto head = [&](const Account& a) {
    return base::StrCat(a.tenant, ": balance ", F(balance(a), 2), " (gift ", F(a.gift, 2), ", purchased ",
                        F(a.purchased, 2), ", earned ", F(a.earned, 2), ", owed ", F(a.owed, 2), ")");
  };

  if (*add != 0) {
    const std::string body = BASE_TRY(Body(CreditRequest{*add, *source, *note}));
    std::string reply;
    BASE_TRY(operatorCall(kNoStop, op, base::StrCat("/v1/accounts/", PathSegment(*tenant), "/credit"), body, &reply));
    // The controller answers a credit with the account, so the line shows the balance it reports
    // and not one worked out here.
    const auto a = BASE_TRY(DecodeReply<Account>(reply));
    return PrintResult(head(a) + "\n");
  }
  if (!tenant->empty()) {
    std::string reply;
    BASE_TRY(operatorGet(kNoStop, op, base::StrCat("/v1/accounts/", PathSegment(*tenant)), &reply));
    const auto a = BASE_TRY(DecodeReply<Account>(reply));
    std::string out = base::StrCat(head(a), ", spent ", F(a.spent, 2), "\n");
    const Deposit& d = a.deposit;
    // Rounding clears the noise of adding doubles: 0.1 + 0.2 gives 0.30000000000000004 and becomes
    // 0.3. It matters for the test below too, since a leftover such as 0.0000001 rounds to 0 and
    // prints no deposit line.
    const double total = Round6((d.gift + d.purchased) + d.earned);
    if (total > 0) {
      const std::string due =
          d.unlock && !d.unlock->IsZero() ? ", withdrawal due " + base::FormatRFC3339(*d.unlock) : std::string();
      out += base::StrCat("  deposit ", F(total, 4), " (gift ", F(d.gift, 4), ", purchased ", F(d.purchased, 4),
                          ", earned ", F(d.earned, 4), ")", due, "\n");
    }
    // Earnings that are still held, one line per record. They are listed apart from the balance
    // above, which uses only the account's own earned figure.
    for (const auto& e : a.pending_earnings) {
      out += base::StrCat("  held: node ", base::FirstChars(e.node, 12), " ", e.day, ": ", F(e.credits, 4),
                          " credits, ", e.requests, " requests; matched by the ledger: ", F(e.verified, 4), " (",
                          e.verified_requests, "), disputed: ", F(e.disputed, 4), " (", e.disputed_requests,
                          "); release ", base::FormatRFC3339(e.release), e.frozen ? " FROZEN" : "", "\n");
    }
    // Shows the last 20 entries in the order received: with 25 entries it starts at index 5 and
    // ends at 24. The comparison comes first because the subtraction is unsigned and would wrap to
    // a huge index for a shorter log.
    const size_t first = a.log.size() > 20 ? a.log.size() - 20 : 0;
    for (size_t i = first; i < a.log.size(); ++i) {
      const LogEntry& e = a.log[i];
      out += base::StrCat("  ", DateTime(e.at), " ", S(e.kind, -8), " ", F(e.credits, 4, 10), " ", e.model, " ",
                          e.note, "\n");
    }
    return PrintResult(out);
  }
  std::string reply;
  BASE_TRY(operatorGet(kNoStop, op, "/v1/balances", &reply));
  const auto b = BASE_TRY(DecodeReply<Balances>(reply));
  std::string out = base::StrCat("billing: ", b.billing, "\n");
  // The names come sorted from the map. Amounts are aligned right in 12 columns so that the
  // decimal points fall under one another.
  for (const auto& [name, v] : b.balances) out += base::StrCat("  ", S(name, -20), " ", F(v, 2, 12), "\n");
  return PrintResult(out);
}

// Has three modes, tried in this order: -kyc sets an account's real-name status, then -approve,
// -reject or -paid decides a payout, and otherwise payouts are listed. The early returns keep one
// run to one of these.
base::Status PayoutsCommand(std::span<const std::string> args) {
  base::FlagSet flags("payouts", base::ErrorHandling::kExitOnError);
  OperatorFlags op;
  DefineOperatorFlags(flags, op, JoinHelp::kStandard);
  std::string* status =
      flags.String("status", "", "list only this status (requested, approved, paid, rejected, cancelled)");
  bool* csv = flags.Bool("csv", false, "print the list as CSV (an export)");
  std::string* approve =
      flags.String("approve", "", "approve this payout ID (after its cooldown; the account is checked again)");
  std::string* reject = flags.String("reject", "", "reject this payout ID; the credits return to the account");
  std::string* paid = flags.String("paid", "", "record that this approved payout ID was paid; needs -ref");
  std::string* ref = flags.String("ref", "", "the payment's reference (bank transfer number, invoice)");
  std::string* note = flags.String("note", "", "note on the decision");
  std::string* kyc =
      flags.String("kyc", "", "set the real-name status of -tenant: none, pending, verified or rejected");
  std::string* tenant = flags.String("tenant", "", "with -kyc: the account");
  BASE_TRY(flags.Parse(args));
  NeedCA(flags, op);
  // The status is not in this list because an empty one is a valid request: it asks for payouts of
  // any status, the same as leaving the flag out.
  NeedValues(flags, {"approve", "reject", "paid", "ref", "kyc", "tenant"});
  // -kyc names an account; without one there is nothing to set.
  if (!kyc->empty()) Need(flags, *tenant, "-kyc needs -tenant: the account whose status is set");
  // The reference matters only when the payment will really be recorded; with -kyc present that
  // branch runs first and -paid is not used.
  if (kyc->empty() && !paid->empty()) Need(flags, *ref, "-paid needs -ref: the payment's reference");

  if (!kyc->empty()) {
    const std::string body = BASE_TRY(Body(SetKYC{*kyc, *note}));
    std::string reply;
    BASE_TRY(operatorCall(kNoStop, op, base::StrCat("/v1/accounts/", PathSegment(*tenant), "/kyc"), body, &reply));
    const auto got = BASE_TRY(DecodeReply<KYCReply>(reply));
    // The status is quoted, so an empty or odd value in the reply stays visible.
    return PrintResult(base::StrCat(got.tenant, ": kyc ", base::GoQuote(got.kyc), "\n"));
  }
  if (!approve->empty() || !reject->empty() || !paid->empty()) {
    // Starts from approve and lets -paid, then -reject, replace it. The word chosen here is also
    // the last segment of the path: -reject p7 posts to /v1/payouts/p7/reject.
    std::string decision = "approve", id = *approve;
    if (!paid->empty()) {
      decision = "paid";
      id = *paid;
    } else if (!reject->empty()) {
      decision = "reject";
      id = *reject;
    }
    const std::string body = BASE_TRY(Body(DecideRequest{*note, *ref}));
    std::string reply;
    BASE_TRY(operatorCall(kNoStop, op, base::StrCat("/v1/payouts/", PathSegment(id), "/", decision), body, &reply));
    const auto p = BASE_TRY(DecodeReply<Payout>(reply));
    return PrintResult(base::StrCat(p.id, ": ", p.status, ", ", F(p.credits, 4), " credits to ", p.destination, " (",
                                    p.channel, ")\n"));
  }
  // Escaping keeps a status with "&" or "=" in it from adding a parameter of its own. With no
  // status the path ends in "status=".
  std::string path = "/v1/payouts?status=" + net::QueryEscape(*status);
  if (*csv) path += "&format=csv";
  std::string reply;
  BASE_TRY(operatorGet(kNoStop, op, path, &reply));
  // Has to return before the decoding below, since a CSV reply is not JSON; it is passed on byte
  // for byte.
  if (*csv) return PrintResult(reply);
  const auto list = BASE_TRY(DecodeReply<std::vector<Payout>>(reply));
  // Columns as wide as their widest value (at least the usual widths), the free text
  // (channel and destination) last, so the rows line up whatever they hold.
  int id_w = 18, status_w = 10, tenant_w = 12;
  // A first pass finds the widths, the second prints. A tenant name of 15 characters widens its
  // column from 12 to 15, while shorter ones leave it alone. Runes is used and not size() because
  // S pads by characters as well.
  for (const auto& p : list) {
    id_w = std::max(id_w, static_cast<int>(Runes(p.id)));
    status_w = std::max(status_w, static_cast<int>(Runes(p.status)));
    tenant_w = std::max(tenant_w, static_cast<int>(Runes(p.tenant)));
  }
  std::string out;
  for (const auto& p : list) {
    // The widths are negated so that S aligns the text columns to the left; the two amounts keep a
    // positive width and align to the right.
    out += base::StrCat(S(p.id, -id_w), " ", S(p.status, -status_w), " ", S(p.tenant, -tenant_w), " ",
                        F(p.credits, 4, 12),
                        " credits ", F(p.net_usd, 2, 10), " USD net  eligible ", DateTime(p.eligible), "  -> ",
                        p.channel, ": ", p.destination, "\n");
  }
  return PrintResult(out);
}

// Reads the scaling report in one request and prints it in blocks: models, recent events, replicas
// still waiting and nodes. The last two get a heading only when they have rows.
base::Status ScalingCommand(std::span<const std::string> args) {
  base::FlagSet flags("scaling", base::ErrorHandling::kExitOnError);
  OperatorFlags op;
  DefineOperatorFlags(flags, op, JoinHelp::kStandard);
  BASE_TRY(flags.Parse(args));
  NeedCA(flags, op);

  std::string reply;
  BASE_TRY(operatorGet(kNoStop, op, "/v1/scaling", &reply));
  const auto v = BASE_TRY(DecodeReply<ScalingView>(reply));
  std::string out = base::StrCat(v.gateways_reporting, " gateways reporting demand\n");
  for (const auto& m : v.models) {
    // Utilization is a fraction and is shown as a percentage without decimals, so 0.75 prints as
    // 75%. The slots figure is per replica, hence "each".
    out += base::StrCat("  ", S(m.model, -24), " replicas ", m.replicas, " (serving ", m.serving, ", draining ",
                        m.draining, ") target ", m.target, ", floor ", m.floor, " max ", m.max, "; load ",
                        F(m.load, 1), " over ", m.slots, " slots each = ", F(m.utilization * 100, 0), "%  ", m.reason,
                        "\n");
  }
  // Events show the time of day without the date, in the offset the timestamp itself carries.
  for (const auto& e : v.events)
    out += base::StrCat("  ", TimeOfDay(e.at), " ", e.model, " ", e.from, " -> ", e.to, ": ", e.reason, "\n");
  if (!v.waiting.empty()) out += "waiting replicas:\n";
  for (const auto& w : v.waiting) out += base::StrCat("  ", S(w.model, -24), " not on ", w.node, ": ", w.reason, "\n");
  // Every node the controller knows, up or silent: what the lines above leave out.
  if (!v.nodes.empty()) out += "nodes:\n";
  for (const auto& n : v.nodes) {
    // Three cases come from two fields: no model at all, a model without an endpoint, which is
    // assigned but not serving yet, and a model with an endpoint, which is serving there.
    std::string serves = "no model";
    if (!n.model.empty()) serves = n.endpoint.empty() ? "given " + n.model + ", not serving yet"
                                                      : "serving " + n.model + " at " + n.endpoint;
    // The spaces after "up" bring it to the six characters of "SILENT" so that the rest of the row
    // lines up. An ID shorter than 12 bytes is taken whole, as substr stops at the end of the
    // text.
    out += base::StrCat("  ", S(n.name, -12), " ", n.id.substr(0, 12), "  ", n.up ? "up    " : "SILENT",
                        " last report ", n.last_report_secs, "s ago; probe ", n.probe, "; ", serves, "\n");
  }
  return PrintResult(out);
}

// Lists the GPU memory of the machines: the total, the part placed and the part free, followed by
// the nodes that run on them.
base::Status MachinesCommand(std::span<const std::string> args) {
  base::FlagSet flags("machines", base::ErrorHandling::kExitOnError);
  OperatorFlags op;
  DefineOperatorFlags(flags, op, JoinHelp::kStandard);
  BASE_TRY(flags.Parse(args));
  NeedCA(flags, op);

  std::string reply;
  BASE_TRY(operatorGet(kNoStop, op, "/v1/machines", &reply));
  const auto rooms = BASE_TRY(DecodeReply<std::vector<MachineRoom>>(reply));
  std::string out;
  for (const auto& r : rooms) {
    // Machines without GPU memory get a phrase in place of three zeros. The phrase is 24
    // characters and the 31 spaces make it 55, the width of the three figures with their labels in
    // the row below, so the node names start in the same column. Change one of the two rows and
    // the other has to follow.
    if (r.total_mib <= 0) {
      out += base::StrCat(S(r.machine, -16), " CPU only, no GPU memory" + std::string(31, ' '),
                          base::Join(r.nodes, ", "), "\n");
      continue;
    }
    // MiB to GiB with one decimal in 6 columns: 24576 MiB prints as "  24.0".
    out += base::StrCat(S(r.machine, -16), " total ", F(r.total_mib / 1024, 1, 6), " GiB  placed ",
                        F(r.placed_mib / 1024, 1, 6), " GiB  free ", F(r.free_mib / 1024, 1, 6), " GiB  ",
                        base::Join(r.nodes, ", "), "\n");
  }
  return PrintResult(out);
}

// Adds or replaces one catalog entry from a JSON file. The file is read and decoded before the
// request, so a missing or malformed file fails without enrolling.
base::Status CatalogPutCommand(std::span<const std::string> args) {
  base::FlagSet flags("catalog-put", base::ErrorHandling::kExitOnError);
  OperatorFlags op;
  DefineOperatorFlags(flags, op, JoinHelp::kStandard);
  std::string* file = flags.String("file", "", "JSON file with one catalog entry: added, or replaces the entry of that name");
  BASE_TRY(flags.Parse(args));
  NeedCA(flags, op);
  NeedValues(flags, {"file"});
  Need(flags, *file, "-file is required: a JSON file with one catalog entry");

  const std::string text = BASE_TRY(base::ReadFile(*file));
  // Decoded to check the shape and to learn the name for the path; the decoded record itself is
  // not what gets sent.
  const auto entry = BASE_TRY(base::json::Decode<wire::CatalogModel>(text));
  // An empty name would make the path end at /v1/catalog/ with no entry named, so it is refused
  // here.
  if (entry.Name.empty()) return base::Err("the entry has no name");
  // The body is the file's own text with white space removed, not a fresh encoding of entry, so
  // key order and the spelling of numbers stay as written. operatorDo is called directly because
  // operatorCall can only POST.
  BASE_TRY(operatorDo(kNoStop, "PUT", op, base::StrCat("/v1/catalog/", PathSegment(entry.Name)), CompactJSON(text),
                      nullptr));
  return PrintResult(base::StrCat("catalog entry saved: ", entry.Name, "\n"));
}

// Removes a catalog entry by name, without asking for confirmation. The help text warns that the
// entry's assignments go with it.
base::Status CatalogDeleteCommand(std::span<const std::string> args) {
  base::FlagSet flags("catalog-delete", base::ErrorHandling::kExitOnError);
  OperatorFlags op;
  DefineOperatorFlags(flags, op, JoinHelp::kStandard);
  std::string* name = flags.String("name", "", "catalog entry to remove (its assignments are dropped)");
  BASE_TRY(flags.Parse(args));
  NeedCA(flags, op);
  NeedValues(flags, {"name"});
  Need(flags, *name, "-name is required: the catalog entry to remove");

  // A DELETE has nothing to say in its body, and nullopt makes operatorDo send the JSON null. A
  // status outside 2xx returns here as an error, so the line below is printed only after a
  // success.
  BASE_TRY(operatorDo(kNoStop, "DELETE", op, base::StrCat("/v1/catalog/", PathSegment(*name)), std::nullopt, nullptr));
  return PrintResult(base::StrCat("catalog entry removed: ", *name, "\n"));
}

}  // namespace cli
