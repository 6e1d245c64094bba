#include "dravok/controller/accounts/account.h"

#include <cstdarg>
#include <cstdio>

namespace controller {

std::string Sprintf(const char* format, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  return buf;
}

void Account::log(const AccountEntry& e) {
  if (sink) sink(e);
  Log.push_back(e);
  if (Log.size() > kLogKeep) Log.erase(Log.begin(), Log.end() - static_cast<std::ptrdiff_t>(kLogKeep));
}

namespace {
// The JSON form of a deposit: every member omitted when zero.
struct DepositJSON {
  double Gift = 0;
  double Purchased = 0;
  double Earned = 0;
  std::optional<base::Time> Unlock;
  BASE_JSON_FIELDS(Field("gift", &DepositJSON::Gift, OmitEmpty), Field("purchased", &DepositJSON::Purchased, OmitEmpty),
                   Field("earned", &DepositJSON::Earned, OmitEmpty), Field("unlock", &DepositJSON::Unlock, OmitEmpty));
};
}  // namespace

}  // namespace controller

namespace base::json {

Status Adapter<controller::Deposit>::Encode(Writer& w, const controller::Deposit& d) {
  controller::DepositJSON j{d.Gift, d.Purchased, d.Earned, std::nullopt};
  if (!d.Unlock.IsZero()) j.Unlock = d.Unlock;
  return EncodeTo(w, j);
}

Status Adapter<controller::Deposit>::Decode(const Value& v, controller::Deposit& out, DecodeContext& ctx) {
  controller::DepositJSON j{out.Gift, out.Purchased, out.Earned, std::nullopt};
  if (!out.Unlock.IsZero()) j.Unlock = out.Unlock;
  BASE_TRY(DecodeFrom(v, j, ctx));
  out = controller::Deposit{j.Gift, j.Purchased, j.Earned, j.Unlock.value_or(base::Time())};
  return Ok();
}

}  // namespace base::json
