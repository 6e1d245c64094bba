/*
 * Carries out the money rules of a tenant's account and reads the price list. Spending drains the
 * gift, purchased and earned parts in turn and books any shortfall as debt; credits pay that debt
 * down before they add to a part. Locking moves credits from the parts into the deposit, and
 * unlocking moves them back. Stored amounts go through round6 at each step so the parts stay on
 * whole millionths. None of the balance methods writes a log entry, so the caller records the
 * event through log.
 */
#include "dravok/controller/accounts/account.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>

#include "base/files.h"
#include "base/strings.h"

namespace controller {

std::string Sprintf(const char* format, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  return buf;
}

// NaN and infinities fail the comparison and are returned unchanged.
double round6(double x) {
  // Past 2^53 millionths a double holds no finer digit, and x * 1e6 could overflow.
  if (!(std::fabs(x) < 9e9)) return x;
  return std::round(x * 1e6) / 1e6;
}

double Deposit::Total() const { return round6((Gift + Purchased) + Earned); }

void Account::log(const AccountEntry& e) {
  if (sink) sink(e);
  Log.push_back(e);
  if (Log.size() > kLogKeep) Log.erase(Log.begin(), Log.end() - static_cast<std::ptrdiff_t>(kLogKeep));
}

// With parts 2, 3 and 1, spending 7 empties all three and adds 1 to Owed.
void Account::spend(double x) {
  double left = round6(x);
  for (double* part : {&Gift, &Purchased, &Earned}) {
    const double take = std::min(*part, left);
    *part = round6(*part - take);
    left -= take;
  }
  // A subtraction residue far below a millionth can land here; round6 then leaves Owed as it was.
  if (left > 0) Owed = round6(Owed + left);
}

void Account::credit(std::string_view kind, double x) {
  x = round6(x);
  // With 3 owed, a gift of 5 repays 3 and adds 2 to Gift.
  const double repaid = std::min(Owed, x);
  Owed = round6(Owed - repaid);
  const double rest = round6(x - repaid);
  if (kind == "gift") {
    Gift = round6(Gift + rest);
  } else if (kind == "purchase") {
    Purchased = round6(Purchased + rest);
  } else if (kind == "earned") {
    Earned = round6(Earned + rest);
  }
}

double Account::Balance() const { return round6(Gift + Purchased + Earned - Owed); }

double Account::Payable() const { return round6(std::max(0.0, Earned - Owed)); }

double Account::PendingTotal() const {
  double sum = 0;
  for (const auto& e : Pending) sum += e.Credits;
  return round6(sum);
}

double Account::PendingVerifiedTotal() const {
  double sum = 0;
  for (const auto& e : Pending) sum += e.Verified;
  return round6(sum);
}

void Account::lock(double x) {
  double left = round6(x);
  std::pair<double*, double*> pairs[] = {
      {&Gift, &Deposit.Gift}, {&Purchased, &Deposit.Purchased}, {&Earned, &Deposit.Earned}};
  for (auto [part, locked] : pairs) {
    const double take = std::min(*part, left);
    // Skips parts with nothing to give and, once x is used up, the remaining ones.
    if (take <= 0) continue;
    *part = round6(*part - take);
    *locked = round6(*locked + take);
    left -= take;
  }
}

double Account::unlockAll() {
  const double total = round6(Deposit.Gift + Deposit.Purchased + Deposit.Earned);
  Gift = round6(Deposit.Gift + Gift);
  Purchased = round6(Deposit.Purchased + Purchased);
  Earned = round6(Deposit.Earned + Earned);
  // The member Deposit hides the type of the same name here, hence the qualified name. The total
  // had to be taken before this reset.
  Deposit = controller::Deposit{};
  return total;
}

base::Status manualChannel::Validate(std::string_view destination) const {
  std::string_view d = base::TrimSpace(destination);
  // The length 3 is needed because the set ends in a NUL, where a plain C string would stop.
  if (d.empty() || d.size() > 200 || d.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
    return base::Err("destination: 1 to 200 characters, one line");
  }
  return base::Ok();
}

// Price lists are small; a larger file is not one.
constexpr size_t kMaxPricesBytes = size_t{16} << 20;

base::Result<std::shared_ptr<const Prices>> LoadPrices(const std::filesystem::path& path) {
  std::string text = BASE_TRY(base::ReadFile(path, kMaxPricesBytes));
  auto prices = std::make_shared<Prices>();
  BASE_TRY(base::json::DecodeInto(text, *prices));
  return std::shared_ptr<const Prices>(std::move(prices));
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
  // Starts from the present values, so members the decoder leaves untouched keep them.
  controller::DepositJSON j{out.Gift, out.Purchased, out.Earned, std::nullopt};
  if (!out.Unlock.IsZero()) j.Unlock = out.Unlock;
  BASE_TRY(DecodeFrom(v, j, ctx));
  out = controller::Deposit{j.Gift, j.Purchased, j.Earned, j.Unlock.value_or(base::Time())};
  return Ok();
}

}  // namespace base::json
