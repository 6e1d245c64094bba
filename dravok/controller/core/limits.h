// Tenant limits: each tenant's own limits, the day's token counts and the gateways'
// latest per-minute use reports.
//
// One member of the Controller (`quota`), guarded by its one mutex; every Locked method
// takes the caller's lock on that mutex as proof. The defaults for tenants without their
// own limits are the Controller's setting DefaultLimits, so the limits in force
// (limitsOfLocked) stay on the Controller.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "base/time.h"
#include "dravok/controller/core/lock.h"
#include "dravok/controller/core/records.h"

namespace controller {

struct TenantQuota {
  explicit TenantQuota(const std::mutex& mu) : mu_(&mu) {}
  TenantQuota(const TenantQuota&) = delete;
  TenantQuota& operator=(const TenantQuota&) = delete;

  std::map<std::string, TenantLimits> limits;  // saved
  std::map<std::string, dayTokens> tokDay;     // saved
  std::map<std::string, gwTable> gwUse;        // gateway -> its latest report
  uint64_t gwSeq = 0;

  // Adds the tokens to the tenant's count of t's day (a new day starts again at them).
  void addTokensLocked(const Lock& held, const std::string& tenant, int64_t tokens, base::Time t);
  // Every tenant's token count of t's day.
  std::map<std::string, int64_t> tokensTodayLocked(const Lock& held, base::Time t) const;

  void assertHeld(const Lock& held) const { AssertHeld(held, *mu_); }

 private:
  const std::mutex* mu_;
};

}  // namespace controller
