/*
 * Turns the controller's signed relay list into a selector that is kept current. fetchRelays
 * unpacks the reply and hands its parts to verifyRelayList; autoRelay ranks the relays, blocks
 * until one is reachable, then leaves a thread repeating both steps on the same selector. A failed
 * fetch and a ranking without answers both show up as an empty list: at first that means another
 * try, later an update that keeps the old list.
 */
#include "dravok/node/link/relays.h"

#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "dravok/wire/relays.h"
#include "net/client.h"
#include "net/writer.h"
#include "pki/cert.h"
#include "pki/identity.h"

namespace node {

namespace {

using namespace std::chrono_literals;

constexpr size_t kListLimit = 1 << 20;
constexpr base::Duration kRetry = 5s;
constexpr base::Duration kRefresh = 120s;

// Avoids a double slash in the joined URL: "host//" becomes "host", and a string of slashes
// becomes empty.
std::string trimSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

base::Result<std::vector<relay::RelayInfo>> verifyRelayList(const base::Bytes& body, const base::Bytes& signature,
                                                            const base::Bytes& chain, const std::string& ca_pem,
                                                            base::Time now) {
  const std::string signer(chain.begin(), chain.end());
  // The signature covers the raw bytes of body, so it is checked before they are parsed.
  if (auto st = pki::VerifyChainSigned(ca_pem, signer, body, signature); !st)
    return std::unexpected(st.error().Wrap("relay list"));
  auto list = BASE_TRY(base::json::Decode<wire::RelayList>(std::string_view(
      reinterpret_cast<const char*>(body.data()), body.size())));
  // Expires is itself part of the signed body, so it counts only after the check above. At exactly
  // that time the list is still accepted.
  if (now > list.Expires) return base::Err("relay list expired");
  return list.Relays;
}

base::Result<std::vector<relay::RelayInfo>> fetchRelays(std::stop_token stop, const wire::RequestFunc& controller,
                                                        std::string_view address, const std::string& ca_pem,
                                                        base::Time now) {
  net::ClientRequest req;
  req.method = "GET";
  req.url = trimSlashes(address) + "/v1/relays";
  req.stop = stop;
  req.max_body = kListLimit;
  auto resp = BASE_TRY(controller(req));
  if (resp.status != 200)
    return base::Err(base::StrCat("relay list: ", resp.status, " ", net::StatusText(resp.status)));
  auto signed_list = BASE_TRY(base::json::Decode<wire::SignedRelayList>(resp.body));
  return verifyRelayList(signed_list.Body, signed_list.Signature, signed_list.Chain, ca_pem, now);
}

relayChoice autoRelay(std::stop_token ctx, const std::string& controller, const relayLinks& links,
                      autoRelayOptions opts) {
  base::Clock& clock = opts.clock != nullptr ? *opts.clock : base::SystemClock();
  auto rank = opts.rank ? opts.rank : [](std::stop_token st, const pki::Identity& id,
                                         const std::vector<relay::RelayInfo>& relays) {
    return relay::Rank(std::move(st), id, relays);
  };
  // One fetch and rank; an empty list when the list is unavailable or nothing answers.
  // The list's expiry is judged on the time the certificate checks use (pki::Now).
  auto fetchAndRank = [links, controller, rank](std::stop_token st) -> std::vector<relay::RelayInfo> {
    auto relays = fetchRelays(st, links.controller, controller, links.caPEM, pki::Now());
    if (!relays) {
      base::log::Warn("relay list unavailable", {{"err", relays.error()}});
      return {};
    }
    return rank(st, *links.id, *relays);
  };

  std::vector<relay::RelayInfo> ranked = fetchAndRank(ctx);
  while (ranked.empty() && !ctx.stop_requested()) {
    base::log::Info("no reachable relay yet; waiting");
    if (!clock.SleepFor(kRetry, ctx)) break;
    ranked = fetchAndRank(ctx);
  }
  relayChoice out;
  // Read now, because the next line moves the list away.
  const size_t reachable = ranked.size();
  out.selector = std::make_shared<relay::Ranked>(std::move(ranked), 3);
  out.selector->OnSwitch = opts.onSwitch;
  // A wait that was stopped may leave the list empty, so this must come before Current() is asked
  // for. The caller then gets a selector but no running refresh.
  if (ctx.stop_requested()) return out;
  base::log::Info("relays ranked", {{"nearest", out.selector->Current().Addr}, {"reachable", reachable}});
  // The thread outlives this call, so fetchAndRank owns copies of the links, address and rank
  // function. The clock is held by reference and must outlive the thread.
  out.refresh = std::jthread([sel = out.selector, fetchAndRank, ctx, &clock](std::stop_token own) {
    // SleepFor takes one token, but either the caller's ctx or the jthread's own stop must end the
    // loop, so both feed this source. A stop_callback built after the request runs at once, so an
    // early stop is not lost.
    std::stop_source both;
    std::stop_callback a(ctx, [&] { both.request_stop(); });
    std::stop_callback b(own, [&] { both.request_stop(); });
    const std::stop_token st = both.get_token();
    while (clock.SleepFor(kRefresh, st)) sel->Update(fetchAndRank(st));
  });
  return out;
}

}  // namespace node
