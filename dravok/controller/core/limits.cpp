// Tenant limits: per-tenant overrides beside the defaults, each tenant's token count of
// the current UTC day, and the per-minute exchange through which several gateways hold
// one limit together.
#include <re2/re2.h>

#include "base/log.h"
#include "dravok/controller/core/api.h"
#include "dravok/controller/core/controller.h"
#include "dravok/controller/core/ledger.h"
#include "dravok/controller/core/limits.h"
#include "dravok/wire/tables.h"
#include "pki/http.h"

namespace controller {

namespace {

constexpr size_t kSetCap = 4096;
constexpr size_t kReportCap = size_t{4} << 20;
constexpr size_t kMaxReportTenants = 100000;
// The gateways' minutes follow the clock: a table not reported again for longer than
// this is of a minute that is over for every gateway.
constexpr auto kMinuteTableLife = std::chrono::minutes(2);
// A platform runs a handful of gateways; instance IDs beyond this many push the oldest
// report out.
constexpr size_t kMaxGateways = 64;

struct SetLimits {
  int64_t RPM = 0;
  int64_t TPM = 0;
  int64_t TPD = 0;
  BASE_JSON_FIELDS(Field("rpm", &SetLimits::RPM), Field("tpm", &SetLimits::TPM), Field("tpd", &SetLimits::TPD));
};

struct LimitsView {
  TenantLimits Defaults;
  std::map<std::string, TenantLimits> Tenants;
  std::map<std::string, int64_t> TokensToday;
  BASE_JSON_FIELDS(Field("defaults", &LimitsView::Defaults), Field("tenants", &LimitsView::Tenants),
                   Field("tokens_today", &LimitsView::TokensToday));
};

struct MinuteReport {
  int64_t Minute = 0;
  std::map<std::string, minuteUse> Tenants;
  BASE_JSON_FIELDS(Field("minute", &MinuteReport::Minute), Field("tenants", &MinuteReport::Tenants, OmitEmpty));
};

struct MinuteOthers {
  std::map<std::string, minuteUse> Others;
  BASE_JSON_FIELDS(Field("others", &MinuteOthers::Others));
};

}  // namespace

std::string dayOf(base::Time t) { return base::FormatDate(t); }

TenantLimits Controller::limitsOfLocked(const Lock& held, const std::string& tenant) const {
  assertHeld(held);
  TenantLimits out{.RPM = 0, .TPM = DefaultLimits.TPM, .TPD = DefaultLimits.TPD};
  if (auto it = quota.limits.find(tenant); it != quota.limits.end()) {
    if (it->second.RPM > 0) out.RPM = it->second.RPM;
    if (it->second.TPM > 0) out.TPM = it->second.TPM;
    if (it->second.TPD > 0) out.TPD = it->second.TPD;
  }
  return out;
}

void TenantQuota::addTokensLocked(const Lock& held, const std::string& tenant, int64_t tokens, base::Time t) {
  assertHeld(held);
  if (tokens < 1) return;
  const std::string day = dayOf(t);
  auto& rec = tokDay[tenant];
  if (rec.Day == day) {
    rec.Tokens = addSat(rec.Tokens, tokens);
  } else {
    rec = dayTokens{day, tokens};
  }
}

std::map<std::string, int64_t> TenantQuota::tokensTodayLocked(const Lock& held, base::Time t) const {
  assertHeld(held);
  const std::string day = dayOf(t);
  std::map<std::string, int64_t> out;
  for (const auto& [tenant, rec] : tokDay) {
    if (rec.Day == day) out[tenant] = rec.Tokens;
  }
  return out;
}

void Controller::setLimits(const net::Request& req, net::ResponseWriter& w) {
  std::string_view body = req.body;
  if (body.size() > kSetCap) body = body.substr(0, kSetCap);
  const std::string tenant = req.PathValue("tenant");
  SetLimits set;
  auto st = base::json::DecodeFirstInto(body, set);
  if (!st || !re2::RE2::FullMatch(tenant, wire::AccountNamePattern()) || set.RPM < 0 || set.RPM > 1'000'000 ||
      set.TPM < 0 || set.TPM > 1'000'000'000'000 || set.TPD < 0 || set.TPD > 10'000'000'000'000) {
    return net::WriteError(w, 400, "need rpm, tpm, tpd >= 0 for a tenant");
  }
  std::string by;
  if (auto peer = pki::PeerFromState(req)) by = peer->ID;

  Lock held(mu);
  if (set.RPM == 0 && set.TPM == 0 && set.TPD == 0) {
    quota.limits.erase(tenant);
  } else {
    quota.limits[tenant] = TenantLimits{static_cast<int>(set.RPM), set.TPM, set.TPD};
  }
  if (auto saved = saveLocked(held); !saved) {
    base::log::Error("saving controller state failed", {{"err", saved.error()}});
    return net::WriteError(w, 500, "could not persist");
  }
  base::log::Info("tenant limits set",
                  {{"tenant", tenant}, {"limits", base::json::Encode(set).value_or("")}, {"by", by}});
  writeJSONResp(w, limitsOfLocked(held, tenant));
}

void Controller::listLimits(const net::Request&, net::ResponseWriter& w) {
  LimitsView view;
  {
    Lock held(mu);
    view.Defaults = DefaultLimits;
    view.Tenants = quota.limits;
    view.TokensToday = quota.tokensTodayLocked(held, Now());
  }
  writeJSONResp(w, view);
}

void Controller::exchangeMinute(const net::Request& req, net::ResponseWriter& w) {
  std::string_view body = req.body;
  if (body.size() > kReportCap) body = body.substr(0, kReportCap);
  MinuteReport report;
  if (!base::json::DecodeFirstInto(body, report) || report.Tenants.size() > kMaxReportTenants) {
    return net::WriteError(w, 400, "bad request");
  }
  std::string gateway;
  if (auto peer = pki::PeerFromState(req)) gateway = peer->ID;
  if (gateway.empty()) gateway = req.headers.Get("X-Gateway-Instance");

  auto mine = std::make_shared<std::map<std::string, minuteUse>>();
  for (auto& [tenant, use] : report.Tenants) {
    // A negative count would lower what the other gateways see.
    if (use.Req < 0 || use.Tok < 0) continue;
    if (use.Minute == report.Minute && (use.Req > 0 || use.Tok > 0)) mine->emplace(tenant, use);
  }
  std::vector<std::shared_ptr<const std::map<std::string, minuteUse>>> others;
  {
    Lock held(mu);
    const base::Time now = Now();
    // A table not reported again for a while belongs to a minute every live gateway has
    // left (or to a gateway that is gone): it can never count again.
    std::erase_if(quota.gwUse, [&](const auto& kv) { return kv.first != gateway && now - kv.second.At > kMinuteTableLife; });
    if (!quota.gwUse.contains(gateway) && quota.gwUse.size() >= kMaxGateways) {
      auto oldest = std::min_element(quota.gwUse.begin(), quota.gwUse.end(),
                                     [](const auto& a, const auto& b) { return a.second.Seq < b.second.Seq; });
      base::log::Warn("too many gateways report minute use; the oldest report is forgotten",
                      {{"gateway", oldest->first}, {"new", gateway}, {"held", quota.gwUse.size()}});
      quota.gwUse.erase(oldest);
    }
    quota.gwUse[gateway] = gwTable{.Minute = report.Minute, .Use = mine, .At = now, .Seq = ++quota.gwSeq};
    for (const auto& [gw, table] : quota.gwUse) {
      if (gw != gateway && table.Minute == report.Minute && !table.Use->empty()) others.push_back(table.Use);
    }
  }
  // Every entry of a table carries its report's minute, so the tables of that minute are
  // summed whole, without mu.
  MinuteOthers reply;
  for (const auto& table : others) {
    for (const auto& [tenant, use] : *table) {
      auto& sum = reply.Others[tenant];
      sum.Minute = report.Minute;
      sum.Req = addSat(sum.Req, use.Req);
      sum.Tok = addSat(sum.Tok, use.Tok);
    }
  }
  writeJSONResp(w, reply);
}

}  // namespace controller
