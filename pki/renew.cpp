/*
 * Renews an identity's certificate and follows the controller's revocation list, in two loops that
 * share one Identity and one clock. Maintain runs the certificate loop on the caller's thread and
 * WatchRevocations on a second one, and both end on the same stop token. Results reach the rest of
 * the program only through the Identity: SetCert, SetRevoked and Contacted. A failed attempt is
 * logged and leaves the certificate or list in place for the next round.
 */
#include "pki/renew.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <utility>

#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "net/http.h"
#include "pki/enroll.h"
#include "pki/http.h"

namespace pki {

using base::Err;
using namespace std::chrono_literals;

namespace {

constexpr size_t kRefusalExcerpt = 512;
constexpr size_t kMaxRevocationList = 4194304;
constexpr base::Duration kBackoffStart = 1s;
constexpr base::Duration kBackoffMax = 30s;
// Longer than the controller holds a poll.
constexpr std::chrono::milliseconds kPollTimeout = 50s;

// pki's time with real waits: what the loops use when given no clock.
class PkiClock final : public base::Clock {
 public:
  base::Time Now() override { return pki::Now(); }
  bool SleepFor(base::Duration d, std::stop_token stop) override {
    return base::SystemClock().SleepFor(d, std::move(stop));
  }
  base::Timer AfterFunc(base::Duration d, std::function<void()> fn) override {
    return base::SystemClock().AfterFunc(d, std::move(fn));
  }
};

base::Clock& ClockOr(base::Clock* clock) {
  static PkiClock pki_clock;
  return clock ? *clock : pki_clock;
}

std::string Excerpt(std::string_view body) {
  return std::string(base::TrimSpace(body.substr(0, kRefusalExcerpt)));
}

std::string StatusLine(int status) { return base::StrCat(status, " ", net::StatusText(status)); }

// The live certificate's PEM, leaf first.
std::string CertPEM(const Identity& id) {
  std::string pem;
  for (const auto& c : id.Cert()->Certs()) pem += c.PEM();
  return pem;
}

struct Poll {
  int64_t count;
  base::Status status;
};

// One revocation poll: "?after=" from the second poll on. Failures return `after`.
Poll PollRevocations(HTTPClient& client, Identity& id, const std::stop_token& stop,
                     std::string_view base_url, int64_t after) {
  net::ClientRequest req;
  req.url = JoinURL(base_url, "/v1/revoked");
  // -1 means no list has been fetched yet; 0 is a real count and does send "?after=0".
  if (after >= 0) req.url += base::StrCat("?after=", after);
  req.stop = stop;
  req.max_body = kMaxRevocationList;
  auto resp = client.Do(req);
  if (!resp) return {after, std::unexpected(resp.error())};
  if (resp->status != 200)
    return {after, Err(base::StrCat("revocation list: ", StatusLine(resp->status)))};
  auto list = base::json::Decode<RevocationList>(resp->body);
  if (!list) return {after, std::unexpected(list.error())};
  // Reached only when status and body are good, so a failed poll leaves the revoked set and the
  // contact time alone.
  id.SetRevoked(list->revoked);
  id.Contacted();
  return {list->count, base::Ok()};
}

// Enrols the identity's key and role again and installs the new certificate.
base::Status Reenroll(Identity& id, const std::stop_token& stop, std::string_view base_url,
                      std::string_view ca_pem, std::string_view token) {
  const std::string role = id.Self().Role;
  // The key must stay the same: SetCert refuses a certificate for a different one.
  auto fresh = Enroll(stop, base_url, ca_pem, role, id.Key(), "");
  if (!fresh && !token.empty()) fresh = Enroll(stop, base_url, ca_pem, role, id.Key(), token);
  if (!fresh) return std::unexpected(fresh.error());
  return id.SetCert(CertPEM(**fresh));
}

void CheckOnce(Identity& id, const std::stop_token& stop, std::string_view base_url,
               std::string_view ca_pem, std::string_view token, base::Clock& clock) {
  // Read once, so that the due check and the expiry check below judge the same moment however long
  // the request takes.
  base::Time now = clock.Now();
  if (!NeedsRenewal(id, now)) return;
  base::Status st = Renew(id, stop, base_url);
  // An expired certificate no longer opens mutual TLS with the controller.
  if (!st && !stop.stop_requested() && now > id.Cert()->Leaf().NotAfter())
    st = Reenroll(id, stop, base_url, ca_pem, token);
  // A stop can make the request fail; leaving here keeps a shutdown from being logged as a failed
  // renewal.
  if (stop.stop_requested()) return;
  auto cert = id.Cert();
  std::string expires = base::FormatRFC3339(cert->Leaf().NotAfter().UTC());
  if (!st) {
    base::log::Warn("certificate renewal failed; will retry",
                    {{"err", st.error()}, {"expires", expires}});
    return;
  }
  base::log::Info("certificate renewed",
                  {{"role", id.Self().Role}, {"id", id.Self().ID}, {"expires", expires}});
}

}  // namespace

base::Status Renew(Identity& id, std::stop_token stop, std::string_view base_url) {
  // Each renewal has its own client, so its connections close when it returns.
  auto client = id.HTTPClient(ExpectRole("controller"));
  net::ClientRequest req;
  req.method = "POST";
  req.url = JoinURL(base_url, "/v1/renew");
  req.stop = std::move(stop);
  auto resp = BASE_TRY(client->Do(req));
  if (resp.status != 200)
    return Err(base::StrCat("renew: ", StatusLine(resp.status), ": ", Excerpt(resp.body)));
  auto answer = BASE_TRY(base::json::Decode<EnrollResponse>(resp.body));
  // The controller has answered, so contact counts even if SetCert then refuses the certificate.
  id.Contacted();
  return id.SetCert(base::AsString(answer.cert_pem));
}

base::Duration CertLifetime(const Identity& id) {
  const Certificate& leaf = id.Cert()->Leaf();
  return leaf.NotAfter() - (leaf.NotBefore() + 5min);
}

bool NeedsRenewal(const Identity& id, base::Time now) {
  // The comparison is strict. Past the not-after the remainder is negative, so an expired
  // certificate is due as well.
  return id.Cert()->Leaf().NotAfter() - now < CertLifetime(id) / 3;
}

base::Duration CheckInterval(base::Duration lifetime) {
  // Lifetimes below 100 s meet the lower bound and those above 20 min the upper one; 4 min gives
  // 12 s.
  return std::clamp<base::Duration>(lifetime / 20, 5s, 60s);
}

void WatchRevocations(Identity& id, std::stop_token stop, std::string_view base_url,
                      base::Clock* clock) {
  base::Clock& clk = ClockOr(clock);
  HTTPClient client(id.ClientConfig(ExpectRole("controller")), kPollTimeout);
  int64_t count = -1;
  base::Duration backoff = kBackoffStart;
  while (!stop.stop_requested()) {
    Poll poll = PollRevocations(client, id, stop, base_url, count);
    if (!poll.status) {
      if (stop.stop_requested()) return;
      base::log::Warn("revocation list not refreshed; keeping the last one",
                      {{"err", poll.status.error()}, {"retry_in", backoff}});
      // The wait uses the current value and doubles it afterwards: 1, 2, 4, 8, 16, then 32 cut to
      // 30 s. A success goes straight to the next poll, since the controller does the holding.
      if (!clk.SleepFor(backoff, stop)) return;
      backoff = std::min(backoff * 2, kBackoffMax);
      continue;
    }
    // The first answer only sets the baseline, and a poll that returns the same count is no news.
    if (count >= 0 && count < poll.count)
      base::log::Info("revocation list updated", {{"revoked", poll.count}});
    count = poll.count;
    backoff = kBackoffStart;
  }
}

void Maintain(Identity& id, std::stop_token stop, std::string_view base_url,
              std::string_view ca_pem, base::Duration interval, std::string_view token,
              base::Clock* clock) {
  base::Clock& clk = ClockOr(clock);
  // Worked out once at the start; a later certificate with another lifetime does not change it.
  if (interval <= base::Duration::zero()) interval = CheckInterval(CertLifetime(id));
  // The thread gets its own copy of the URL and of stop. id and clk are references, which hold
  // because the jthread is joined before Maintain returns. The lambda takes no token of its own,
  // so that join relies on stop having fired, which is also what ends the loop below.
  std::jthread watcher([&id, stop, url = std::string(base_url), &clk] {
    WatchRevocations(id, stop, url, &clk);
  });
  do {
    CheckOnce(id, stop, base_url, ca_pem, token, clk);
  } while (clk.SleepFor(interval, stop));
}

}  // namespace pki
