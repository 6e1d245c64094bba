#include "dravok/cli/controller.h"

#include <arpa/inet.h>
#include <signal.h>
#include <unistd.h>

#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "base/flags.h"
#include "base/log.h"
#include "base/secret.h"
#include "base/strings.h"
#include "dravok/cli/ceremony.h"
#include "dravok/cli/periodic.h"
#include "dravok/controller/accounts/account.h"
#include "dravok/controller/attest/publish.h"
#include "dravok/controller/core/catalog.h"
#include "dravok/controller/core/controller.h"
#include "dravok/controller/sched/place.h"
#include "dravok/scaling/profiles.h"
#include "dravok/scaling/scaling.h"
#include "net/router.h"
#include "net/server.h"
#include "pki/ca.h"
#include "platform/signals.h"

namespace cli {

namespace {

using namespace std::chrono_literals;

constexpr base::Duration kHousekeeping = 5s;
constexpr base::Duration kReconcile = 5s;

// Writes a line to standard error for the refusals that are not log records.
int PlainLine(std::string_view text, int status) {
  std::fflush(stdout);
  std::string line = base::StrCat(text, "\n");
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  return status;
}

int StepFailed(std::string_view step, const base::Error& err) {
  base::log::Error(step, {{"err", err}});
  return 1;
}

// The verifier list "id=hex,id=hex": a later entry with the same id replaces the
// earlier. On a bad entry the untrimmed entry is returned in `bad`.
bool ParseVerifiers(std::string_view text, std::map<std::string, base::Bytes>& out, std::string& bad) {
  for (const std::string& raw : base::Split(text, ',')) {
    std::string_view entry = base::TrimSpace(raw);
    const size_t eq = entry.find('=');
    std::string_view id = eq == std::string_view::npos ? std::string_view() : entry.substr(0, eq);
    std::string_view hex = eq == std::string_view::npos ? std::string_view() : entry.substr(eq + 1);
    auto key = base::HexDecode(hex);
    if (id.empty() || !key || key->size() != 32) {
      bad = raw;
      return false;
    }
    out[std::string(id)] = std::move(*key);
  }
  return true;
}

// Two verifier IDs with one key would let one verifier's signature count twice towards a
// quorum. Returns the two IDs of the first repeated key.
std::optional<std::pair<std::string, std::string>> RepeatedVerifierKey(const std::map<std::string, base::Bytes>& v) {
  std::map<base::Bytes, std::string> seen;
  for (const auto& [id, key] : v) {
    auto [at, fresh] = seen.emplace(key, id);
    if (!fresh) return std::pair{at->second, id};
  }
  return std::nullopt;
}

// A number flag and the range it must lie in: [lo, hi], or (lo, hi] with lo_open.
struct NumberFlag {
  std::string_view name;
  double value;
  double lo;
  bool lo_open;
  double hi;
};

// The first flag whose value is not a finite number in its range, as the line that refuses
// the start.
std::optional<std::string> BadNumberFlag(std::span<const NumberFlag> flags) {
  for (const NumberFlag& f : flags) {
    const bool ok = std::isfinite(f.value) && (f.lo_open ? f.value > f.lo : f.value >= f.lo) && f.value <= f.hi;
    if (ok) continue;
    const std::string lo = base::StrCat(f.lo_open ? "(" : "[", base::GoFormatFloat(f.lo));
    const std::string range = std::isinf(f.hi) ? base::StrCat(f.lo_open ? "> " : ">= ", base::GoFormatFloat(f.lo))
                                               : base::StrCat("in ", lo, ", ", base::GoFormatFloat(f.hi), "]");
    return base::StrCat("-", f.name, ": ", base::GoFormatFloat(f.value), " is not a finite number ", range);
  }
  return std::nullopt;
}

// A count flag and the range [lo, hi] it must lie in.
struct CountFlag {
  std::string_view name;
  int64_t value;
  int64_t lo, hi;
};

std::optional<std::string> BadCountFlag(std::span<const CountFlag> flags) {
  for (const CountFlag& f : flags) {
    if (f.value >= f.lo && f.value <= f.hi) continue;
    return base::StrCat("-", f.name, ": ", f.value, " is not a whole number in [", f.lo, ", ", f.hi, "]");
  }
  return std::nullopt;
}

// A duration flag and the range it must lie in: [lo, hi], or (lo, hi] with lo_open.
struct DurationFlag {
  std::string_view name;
  base::Duration value;
  base::Duration lo;
  bool lo_open;
  base::Duration hi;
};

std::optional<std::string> BadDurationFlag(std::span<const DurationFlag> flags) {
  for (const DurationFlag& f : flags) {
    if ((f.lo_open ? f.value > f.lo : f.value >= f.lo) && f.value <= f.hi) continue;
    return base::StrCat("-", f.name, ": ", base::FormatDuration(f.value), " is not a duration in ",
                        f.lo_open ? "(" : "[", base::FormatDuration(f.lo), ", ", base::FormatDuration(f.hi), "]");
  }
  return std::nullopt;
}

std::vector<std::string> SplitChannels(std::string_view text) {
  std::vector<std::string> out;
  for (const std::string& item : base::Split(text, ',')) {
    std::string_view t = base::TrimSpace(item);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

std::string TrimTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// Never returns: the server's threads serve until the process is killed.
// Serves until SIGINT or SIGTERM, says which one came, then ends as that signal ends a
// process (the state on disk is already as its last write left it).
[[noreturn]] void ServeUntilSignal() {
  std::stop_token stop = platform::StopOnSignals();
  std::mutex mu;
  std::condition_variable_any cv;
  {
    std::unique_lock l(mu);
    cv.wait(l, stop, [] { return false; });
  }
  const int sig = platform::StopSignal();
  base::log::Info("controller stopping on a signal", {{"signal", platform::SignalName(sig)}});
  // The watcher has put the default handling back: this ends the process as the signal would.
  ::raise(sig);
  std::_Exit(128 + sig);
}

}  // namespace

net::ServerOptions ControllerServerOptions() {
  net::ServerOptions o;
  // A connection that has sent no request, or is sending a body, keeps the server's
  // header, idle and body-rate limits; a long poll waits inside its handler, where none
  // of them runs.
  o.header_timeout = 5s;
  // Connections stay below the descriptor limit, with room for the state, journal and
  // spool files and the outgoing calls; the limit is followed when it is raised or
  // lowered while the controller runs (prlimit).
  o.FollowDescriptorLimit();
  return o;
}

bool LoopbackListen(std::string_view listen) {
  auto hp = net::SplitHostPort(listen);
  if (!hp) return false;
  const std::string& host = hp->first;
  if (host.empty()) return false;
  if (base::EqualFold(host, "localhost")) return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

namespace {

// The flags, as the flag set holds them (secret values are wiped in place once used).
struct ControllerFlags {
  // Where it listens, what it keeps and how it admits.
  std::string* listen;
  std::string* catalog_path;
  std::string* state_path;
  bool* accept_side_loss;
  std::string* tls_dir;
  std::string* join_tokens;
  base::Duration* cert_ttl;
  base::Duration* startup_grace;
  bool* owned_confidential;
  std::string* redundancy;
  // Spot checks, the ledger and the owners' deposits.
  double* check_new;
  double* check_settled;
  double* check_partner;
  int64_t* settled_after;
  std::string* ledger_url;
  double* min_deposit;
  // Attestation and the transparency log.
  std::string* attest_verifiers;
  int64_t* attest_quorum;
  base::Duration* attest_ttl;
  std::string* tlog_url;
  std::string* tlog_token;
  double* min_tee_deposit;
  double* confidential_price;
  double* secret_price;
  base::Duration* confidential_hold;
  // Earnings, limits, payouts and prices.
  double* penalty;
  double* node_share;
  base::Duration* earn_hold;
  int64_t* default_tpm;
  int64_t* default_tpd;
  std::string* payout_channels;
  bool* account_merge;
  double* payout_min;
  base::Duration* payout_cooldown;
  double* payout_daily_cap;
  double* payout_fee;
  bool* payout_no_kyc;
  std::string* prices_path;
  // Autoscaling and the master key.
  double* scale_high;
  double* scale_low;
  base::Duration* scale_up_after;
  base::Duration* scale_down_after;
  base::Duration* scale_cooldown;
  base::Duration* scale_drain;
  std::string* kek_shares;
};

// The exit code when the start-up ends at a step; nothing when it goes on.
using Exit = std::optional<int>;

// The flags are defined in the order the usage lists them; each group below continues
// where the one before ended.
void DefineStoreFlags(base::FlagSet& fs, ControllerFlags& f) {
  f.listen = fs.String("listen", "127.0.0.1:18000", "listen address");
  f.catalog_path = fs.String("catalog", "catalog.json", "model catalog");
  f.state_path = fs.String("state", "", "file that keeps nodes and assignments across restarts");
  f.accept_side_loss = fs.Bool(
      "accept-side-file-loss", false,
      "start even when a file beside the state (account journal, payout log, charged-request spool) is missing or "
      "holds less than the state records, accepting what is lost (after a restore without them)");
  f.tls_dir = fs.String("tls-dir", "", "directory for the CA (created on first run); enables mTLS");
  f.join_tokens = base::SecretVar(
      fs, "join-tokens", "role=token pairs, comma-separated, e.g. node=abc,gateway=def,ledger=ghi,operator=jkl");
  f.cert_ttl = fs.Duration("cert-ttl", 24h, "lifetime of issued certificates; components renew at two thirds");
  f.startup_grace = fs.Duration(
      "startup-grace", 3min,
      "how long an assigned engine may take to come up before the model is placed elsewhere (raise for large "
      "models or pipelines over slow links)");
  f.owned_confidential = fs.Bool("owned-confidential", false, "let owned (non-TEE) nodes handle confidential data");
  f.redundancy = fs.String(
      "redundancy", "",
      "profiles file from `ovik profiles`: add replicas for models with an availability target, settings by "
      "online node count (empty: off)");
}

void DefineCheckFlags(base::FlagSet& fs, ControllerFlags& f) {
  f.check_new = fs.Float64(
      "check-new", 0.2, "fraction of requests spot-checked on volunteers without a settled record, and on suspects");
  f.check_settled =
      fs.Float64("check-settled", 0.05, "fraction spot-checked on volunteers with a settled clean record");
  f.check_partner = fs.Float64("check-partner", 0.01, "fraction spot-checked on partner nodes");
  f.settled_after = fs.Int("settled-after", 2000, "clean spot checks in a row before a volunteer gets -check-settled");
  fs.Func("role-gate",
          "what to do with a node that reports its measured roles but not the one a model needs: shadow (default: "
          "place it, log it), enforce (do not place it), off",
          [](std::string_view v) { return controller::setRoleGate(v); });
  f.ledger_url = fs.String(
      "ledger-url", "",
      "the receipt ledger: given to nodes in their assignments (their receipts go there) and read here to "
      "reconcile contributors' earnings");
  f.min_deposit =
      fs.Float64("min-deposit", 0, "credits an account must lock as a deposit before it may add nodes (0: none)");
}

void DefineAttestFlags(base::FlagSet& fs, ControllerFlags& f) {
  f.attest_verifiers = fs.String(
      "attest-verifiers", "",
      "independent attestation verifiers, id=hex-ed25519-public-key entries separated by commas; with "
      "-attest-quorum, a token they sign gives a node the tee trust level");
  f.attest_quorum =
      fs.Int("attest-quorum", 0, "how many of the -attest-verifiers must sign a token (0: attestation off)");
  f.attest_ttl = fs.Duration("attest-ttl", 1h, "longest lifetime of an attestation token");
  f.tlog_url = fs.String(
      "tlog", "",
      "publish every allowed or revoked software image to this transparency log (tlog/); an image is not "
      "allowed unless the log takes it");
  f.tlog_token = base::SecretVar(fs, "tlog-token", "the log's operator token (or $TLOG_ADMIN_TOKEN)");
  f.min_tee_deposit = fs.Float64(
      "min-tee-deposit", 0, "credits the owner must have locked before a node may be attested (0: none)");
  f.confidential_price = fs.Float64(
      "confidential-price", 1.5,
      "multiplier on the price, and on what the node's owner earns, for confidential requests served under a "
      "valid attestation");
  f.secret_price = fs.Float64("secret-price", 2, "the same for secret requests");
  f.confidential_hold = fs.Duration(
      "confidential-hold", 336h, "how long earnings from confidential and secret requests are held");
}

void DefineMoneyFlags(base::FlagSet& fs, ControllerFlags& f) {
  f.penalty = fs.Float64("penalty", 3, "times the forfeited earnings taken (deposit first) when fraud is confirmed");
  f.node_share = fs.Float64(
      "node-share", 0.7, "share of a request's cost that goes to the account owning the node that served it");
  f.earn_hold = fs.Duration(
      "earn-hold", 168h,
      "how long a node's earnings are held (spot checks can still catch it) before they can be spent");
  f.default_tpm = fs.Int("default-tpm", 0, "tokens per minute for every tenant without its own limit (0: none)");
  f.default_tpd = fs.Int("default-tpd", 0, "tokens per day (UTC) for every tenant without its own limit (0: none)");
  f.payout_channels = fs.String(
      "payout-channels", "",
      "comma-separated payout channels open to requests (each is paid by an operator by hand; empty: payouts are "
      "closed)");
  f.account_merge = fs.Bool(
      "account-merge", false,
      "open merging of accounts (moves payable earnings between accounts; off until legal review)");
  f.payout_min = fs.Float64("payout-min", 0, "smallest payout request in credits (0: 1)");
  f.payout_cooldown = fs.Duration("payout-cooldown", 0s, "wait between a payout request and its approval (0: 24h)");
  f.payout_daily_cap = fs.Float64(
      "payout-daily-cap", 0, "most credits one account may ask to have paid out per 24 hours (0: no cap)");
  f.payout_fee = fs.Float64("payout-fee", 0, "share of a payout kept as the service fee (0 to 0.5)");
  f.payout_no_kyc = fs.Bool("payout-no-kyc", false, "pay out accounts that an operator has not verified (pilots only)");
  f.prices_path = fs.String(
      "prices", "",
      "price list (JSON, credits per model; see accounts): turns billing on, so every tenant needs credits; "
      "empty: no billing");
}

void DefineScalingFlags(base::FlagSet& fs, ControllerFlags& f) {
  f.scale_high = fs.Float64(
      "scale-high", 0.8,
      "autoscaling: utilization above which a model gets another replica (models with max_replicas)");
  f.scale_low = fs.Float64("scale-low", 0.3, "autoscaling: utilization below which a model may lose a replica");
  f.scale_up_after =
      fs.Duration("scale-up-after", 30s, "autoscaling: how long the load must stay high before a replica is added");
  f.scale_down_after = fs.Duration(
      "scale-down-after", 5min, "autoscaling: how long the load must stay low before a replica is drained");
  f.scale_cooldown = fs.Duration("scale-cooldown", 1min, "autoscaling: least time between two changes of one model");
  f.scale_drain = fs.Duration(
      "scale-drain", 20s, "autoscaling: how long a draining replica stays assigned after leaving the routing table");
  f.kek_shares = fs.String(
      "kek-shares", "",
      "comma-separated files holding a quorum of master-key shares (needed for encrypted models)");
}

ControllerFlags DefineFlags(base::FlagSet& fs) {
  ControllerFlags f{};
  DefineStoreFlags(fs, f);
  DefineCheckFlags(fs, f);
  DefineAttestFlags(fs, f);
  DefineMoneyFlags(fs, f);
  DefineScalingFlags(fs, f);
  return f;
}

// Money settings and rates: a share above 1 or a non-finite figure would make credits
// or switch a check off. Amounts stay within what one money request may move; a
// multiplier of earnings or prices beyond 100 is a typing error whose products could
// overflow to infinity.
std::optional<std::string> BadMoneyFlag(const ControllerFlags& f) {
  constexpr double kMaxCredits = 1e12;
  constexpr double kMaxFactor = 100;
  const NumberFlag numbers[] = {
      {"node-share", *f.node_share, 0, true, 1},
      {"min-deposit", *f.min_deposit, 0, false, kMaxCredits},
      {"min-tee-deposit", *f.min_tee_deposit, 0, false, kMaxCredits},
      {"confidential-price", *f.confidential_price, 0, false, kMaxFactor},
      {"secret-price", *f.secret_price, 0, false, kMaxFactor},
      {"penalty", *f.penalty, 0, false, kMaxFactor},
      {"payout-min", *f.payout_min, 0, false, kMaxCredits},
      {"payout-daily-cap", *f.payout_daily_cap, 0, false, kMaxCredits},
      {"payout-fee", *f.payout_fee, 0, false, 0.5},
      {"check-new", *f.check_new, 0, false, 1},
      {"check-settled", *f.check_settled, 0, false, 1},
      {"check-partner", *f.check_partner, 0, false, 1},
  };
  return BadNumberFlag(numbers);
}

// Counts: a negative quorum would accept tokens nobody signed, one past int's range
// would wrap; token limits as the limits route bounds them.
std::optional<std::string> BadCount(const ControllerFlags& f) {
  const CountFlag counts[] = {
      {"settled-after", *f.settled_after, 0, 1'000'000'000},
      {"attest-quorum", *f.attest_quorum, 0, 1000},
      {"default-tpm", *f.default_tpm, 0, 1'000'000'000'000},
      {"default-tpd", *f.default_tpd, 0, 10'000'000'000'000},
  };
  return BadCountFlag(counts);
}

// Durations: a lifetime or a grace needs to be above zero (a certificate issued with
// -cert-ttl -1h is expired when it is given out); a hold or a wait may be zero (its
// default then, where it has one) but not negative; none above ten years.
std::optional<std::string> BadDuration(const ControllerFlags& f) {
  using std::chrono::hours;
  const base::Duration zero{0};
  const base::Duration decade = hours(24 * 3650);
  const DurationFlag durations[] = {
      {"cert-ttl", *f.cert_ttl, zero, true, decade},
      {"startup-grace", *f.startup_grace, zero, true, decade},
      {"attest-ttl", *f.attest_ttl, zero, true, decade},
      {"confidential-hold", *f.confidential_hold, zero, false, decade},
      {"earn-hold", *f.earn_hold, zero, false, decade},
      {"payout-cooldown", *f.payout_cooldown, zero, false, decade},
      {"scale-up-after", *f.scale_up_after, zero, false, decade},
      {"scale-down-after", *f.scale_down_after, zero, false, decade},
      {"scale-cooldown", *f.scale_cooldown, zero, false, decade},
      {"scale-drain", *f.scale_drain, zero, false, decade},
  };
  return BadDurationFlag(durations);
}

// The first flag value out of its range refuses the start with a plain line and 2.
Exit RefuseBadFlagValues(const ControllerFlags& f) {
  if (auto bad = BadMoneyFlag(f)) return PlainLine(*bad, 2);
  if (auto bad = BadCount(f)) return PlainLine(*bad, 2);
  if (auto bad = BadDuration(f)) return PlainLine(*bad, 2);
  return std::nullopt;
}

// The autoscaling marks; the three settings without a flag keep their defaults.
Exit SetAutoscaling(controller::Controller& c, const ControllerFlags& f) {
  scaling::ScalePolicy scale;
  scale.High = *f.scale_high;
  scale.Low = *f.scale_low;
  scale.UpAfter = *f.scale_up_after;
  scale.DownAfter = *f.scale_down_after;
  scale.Cooldown = *f.scale_cooldown;
  scale.DrainGrace = *f.scale_drain;
  if (auto st = scaling::CheckMarks(scale); !st) return StepFailed("autoscaling marks", st.error());
  c.Scale = scale;
  return std::nullopt;
}

// Certificate lifetime, confidential data on owned nodes and the redundancy profiles.
Exit SetCertificatesAndRedundancy(controller::Controller& c, const ControllerFlags& f) {
  c.CertTTL = *f.cert_ttl;
  c.OwnedConfidential = *f.owned_confidential;
  if (!f.redundancy->empty()) {
    auto profiles = scaling::LoadProfiles(*f.redundancy);
    if (!profiles) return StepFailed("redundancy", profiles.error());
    c.Redundancy = std::make_shared<const scaling::Profiles>(std::move(*profiles));
  }
  return std::nullopt;
}

// Spot-check rates, the start-up grace, earnings, deposits and attestation settings.
void SetChecksAndEarnings(controller::Controller& c, const ControllerFlags& f) {
  c.CheckRates.New = *f.check_new;
  c.CheckRates.Settled = *f.check_settled;
  c.CheckRates.Partner = *f.check_partner;
  c.CheckRates.SettledAfter = static_cast<int>(*f.settled_after);
  c.StartupGrace = *f.startup_grace;
  c.NodeShare = *f.node_share;
  c.EarnHold = *f.earn_hold;
  c.LedgerURL = TrimTrailingSlashes(*f.ledger_url);
  c.MinDeposit = *f.min_deposit;
  c.Penalty = *f.penalty;
  c.AttestQuorum = static_cast<int>(*f.attest_quorum);
  c.AttestMaxTTL = *f.attest_ttl;
  c.MinTEEDeposit = *f.min_tee_deposit;
  c.ClassPrice = {{"confidential", *f.confidential_price}, {"secret", *f.secret_price}};
  c.ClassHold = {{"confidential", *f.confidential_hold}, {"secret", *f.confidential_hold}};
}

// The attestation verifiers' keys: each entry well formed, no key under two IDs.
Exit SetVerifiers(controller::Controller& c, const ControllerFlags& f) {
  if (f.attest_verifiers->empty()) return std::nullopt;
  std::string bad;
  if (!ParseVerifiers(*f.attest_verifiers, c.AttestVerifiers, bad)) {
    return PlainLine(base::StrCat("-attest-verifiers: ", base::GoQuote(bad), " is not id=hex-ed25519-public-key"),
                     2);
  }
  if (auto twice = RepeatedVerifierKey(c.AttestVerifiers)) {
    return PlainLine(base::StrCat("-attest-verifiers: ", twice->first, " and ", twice->second,
                                  " have the same key (one verifier would count twice)"),
                     2);
  }
  return std::nullopt;
}

// The transparency-log hook. The token goes into the hook's wiped buffer; neither copy
// reaches a log or an error.
void SetPublisher(controller::Controller& c, const ControllerFlags& f) {
  if (!f.tlog_url->empty()) {
    std::string token = *f.tlog_token;
    if (token.empty()) {
      if (const char* env = std::getenv("TLOG_ADMIN_TOKEN")) token = env;
    }
    c.Publish = controller::TLogPublisher(*f.tlog_url, std::move(token));
  }
  base::WipeString(*f.tlog_token);
}

Exit CheckQuorum(const controller::Controller& c, const ControllerFlags& f) {
  if (static_cast<int64_t>(c.AttestVerifiers.size()) < *f.attest_quorum) {
    return PlainLine("-attest-quorum is larger than the number of -attest-verifiers", 2);
  }
  return std::nullopt;
}

// Default tenant limits, the payout rules and account merging.
void SetLimitsAndPayouts(controller::Controller& c, const ControllerFlags& f) {
  c.DefaultLimits = controller::TenantLimits{.RPM = 0, .TPM = *f.default_tpm, .TPD = *f.default_tpd};
  for (std::string& ch : SplitChannels(*f.payout_channels)) c.Payout.Channels.push_back(std::move(ch));
  c.Payout.Min = *f.payout_min;
  c.Payout.Cooldown = *f.payout_cooldown;
  c.Payout.DailyCap = *f.payout_daily_cap;
  c.Payout.Fee = *f.payout_fee;
  c.Payout.NoKYC = *f.payout_no_kyc;
  c.AccountMerge = *f.account_merge;
  c.AcceptSideFileLoss = *f.accept_side_loss;
}

Exit LoadPriceList(controller::Controller& c, const ControllerFlags& f) {
  if (f.prices_path->empty()) return std::nullopt;
  auto prices = controller::LoadPrices(*f.prices_path);
  if (!prices) return StepFailed("prices", prices.error());
  c.Prices = std::move(*prices);
  return std::nullopt;
}

// Data keys are released by the DEK route only to callers proven by mutual TLS, so a
// master key without a CA could only serve them in clear text.
Exit LoadMasterKey(controller::Controller& c, const ControllerFlags& f) {
  if (f.kek_shares->empty()) return std::nullopt;
  if (f.tls_dir->empty()) {
    return StepFailed("master key",
                      base::Error("-kek-shares needs -tls-dir: data keys are released only over mutual TLS"));
  }
  auto shares = readShares(*f.kek_shares);
  if (!shares) return StepFailed("master key", shares.error());
  ShareWiper wipe(*shares);
  if (auto st = c.SetKEK(*shares); !st) return StepFailed("master key", st.error());
  return std::nullopt;
}

// Before the TLS set-up, which copies the revoked identities into its own.
Exit LoadSavedState(controller::Controller& c, const ControllerFlags& f) {
  if (f.state_path->empty()) return std::nullopt;
  if (auto st = c.LoadState(*f.state_path); !st) return StepFailed("state", st.error());
  return std::nullopt;
}

// With a TLS folder: the CA, the controller's own certificate and the static join
// tokens, then the catalog's manifests checked against the CA. The server context, or
// null for plain HTTP; the join tokens are wiped either way.
Exit EnableTLS(controller::Controller& c, const ControllerFlags& f, std::shared_ptr<SSL_CTX>& tls) {
  if (!f.tls_dir->empty()) {
    auto ctx = c.enableTLS(*f.tls_dir, *f.join_tokens);
    base::WipeString(*f.join_tokens);
    if (!ctx) return StepFailed("tls", ctx.error());
    tls = std::move(*ctx);
    if (auto st = controller::checkCatalogManifests(c.Catalog, *c.CA); !st) return StepFailed("catalog", st.error());
  }
  base::WipeString(*f.join_tokens);
  return std::nullopt;
}

void LogListening(const std::string& listen, size_t models, bool mtls) {
  base::log::Info("controller listening", {{"addr", listen}, {"models", models}, {"mtls", mtls}});
  if (!mtls && !LoopbackListen(listen)) {
    base::log::Warn("plain HTTP beyond loopback: the API answers every caller without checks; use -tls-dir",
                    {{"addr", listen}});
  }
}

// Serves the API with the reconciliation and housekeeping loops beside it, for the life
// of the process; returns only when the address cannot be bound.
int Serve(controller::Controller& c, const std::string& listen, const std::shared_ptr<SSL_CTX>& tls, size_t models) {
  std::shared_ptr<net::Router> router = c.Handler();
  net::Server server(ControllerServerOptions(), router->AsService());
  std::jthread reconcile([&c](std::stop_token stop) { c.ReconcileLoop(stop, kReconcile); });
  Periodic housekeeping(*c.Clock, kHousekeeping, [&c] { c.Reap(); });
  const bool mtls = tls != nullptr;
  LogListening(listen, models, mtls);
  auto bound = mtls ? server.ListenTLS(listen, tls.get()) : server.ListenTCP(listen);
  if (!bound) return StepFailed("controller", bound.error());
  ServeUntilSignal();
}

}  // namespace

int ControllerCommand(std::span<const std::string> args) {
  base::FlagSet fs("controller", base::ErrorHandling::kExitOnError);
  const ControllerFlags f = DefineFlags(fs);
  if (!fs.Parse(args)) return 2;  // with kExitOnError the process has already ended
  if (Exit e = RefuseBadFlagValues(f)) return *e;

  // A file-size limit reached is a failed write, answered as a full disk is, not the
  // end of the process.
  ::signal(SIGXFSZ, SIG_IGN);

  // The catalog: read, decoded, each entry checked, then territories and scaling.
  auto catalog = controller::LoadCatalog(*f.catalog_path);
  if (!catalog) return StepFailed("catalog", catalog.error());
  const size_t models = catalog->size();
  std::unique_ptr<controller::Controller> c = controller::NewController(std::move(*catalog));
  c->CatalogPath = *f.catalog_path;

  if (Exit e = SetAutoscaling(*c, f)) return *e;
  if (Exit e = SetCertificatesAndRedundancy(*c, f)) return *e;
  SetChecksAndEarnings(*c, f);
  if (Exit e = SetVerifiers(*c, f)) return *e;
  SetPublisher(*c, f);
  if (Exit e = CheckQuorum(*c, f)) return *e;
  SetLimitsAndPayouts(*c, f);
  if (Exit e = LoadPriceList(*c, f)) return *e;
  if (Exit e = LoadMasterKey(*c, f)) return *e;
  if (Exit e = LoadSavedState(*c, f)) return *e;
  std::shared_ptr<SSL_CTX> tls;
  if (Exit e = EnableTLS(*c, f, tls)) return *e;
  return Serve(*c, *f.listen, tls, models);
}

}  // namespace cli
