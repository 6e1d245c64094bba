// Binds the route slots of credit accounts, usage charging, earnings, deposits,
// payouts, API keys, invites and signup, tenant keys, delegated keys, recovery codes,
// trial claims and account merges.
#include "dravok/controller/core/controller.h"

namespace controller {

// Finds the handler for a slot name. A name that is neither in the table nor a payout decision
// gives nullptr.
net::Handler Controller::accountsHandler(std::string_view slot) {
  using Method = void (Controller::*)(const net::Request&, net::ResponseWriter&);
  // The table holds member pointers and no object, so one static copy serves every Controller. A
  // new route needs a line here and a method with exactly this signature. Names must be unique, as
  // the loop below stops at the first match.
  static const std::pair<std::string_view, Method> kSlots[] = {
      {"accountCredit", &Controller::creditAccount},
      {"account", &Controller::getAccount},
      {"accounts", &Controller::listAccounts},
      {"balances", &Controller::listBalances},
      {"usage", &Controller::recordUsage},
      {"nodeToken", &Controller::nodeToken},
      {"contributions", &Controller::contributions},
      {"deposit", &Controller::lockDeposit},
      {"depositWithdraw", &Controller::withdrawDeposit},
      {"payoutRequest", &Controller::requestPayout},
      {"payoutCancel", &Controller::cancelPayout},
      {"tenantPayouts", &Controller::listTenantPayouts},
      {"kyc", &Controller::setKYC},
      {"payouts", &Controller::listPayouts},
      {"accountMerge", &Controller::mergeAccounts},
      {"apiKeyCreate", &Controller::issueAPIKey},
      {"apiKeyDisable", &Controller::disableAPIKey},
      {"apiKeys", &Controller::listAPIKeys},
      {"inviteCreate", &Controller::issueInvite},
      {"invites", &Controller::listInvites},
      {"inviteDelete", &Controller::revokeInvite},
      {"signup", &Controller::signup},
      {"tenantApiKeys", &Controller::listTenantKeys},
      {"tenantApiKeyNote", &Controller::renameTenantKey},
      {"tenantApiKeyRevokeOthers", &Controller::revokeOtherTenantKeys},
      {"tenantApiKeyCreate", &Controller::addTenantKey},
      {"tenantApiKeyDisable", &Controller::disableTenantKey},
      {"grantCreate", &Controller::makeGrant},
      {"grants", &Controller::listGrants},
      {"grantRevoke", &Controller::revokeGrant},
      {"recover", &Controller::recoverAccount},
      {"recoverySet", &Controller::issueRecovery},
      {"claim", &Controller::claimTrial},
  };
  for (const auto& [name, method] : kSlots) {
    if (name == slot) {
      // The handler keeps a plain pointer to this Controller, so it must not be called after the
      // Controller is gone.
      return [this, method](const net::Request& req, net::ResponseWriter& w) { (this->*method)(req, w); };
    }
  }
  // The rest of the slot name after the slash goes to decidePayout, which returns the handler:
  // "payoutDecision/x" passes "x". The slash is part of the prefix, so a bare "payoutDecision"
  // doesn't match and ends in nullptr.
  constexpr std::string_view kDecision = "payoutDecision/";
  if (slot.starts_with(kDecision)) return decidePayout(std::string(slot.substr(kDecision.size())));
  return nullptr;
}

}  // namespace controller
