// Keeping an identity current: renewal over mutual TLS before the certificate
// runs out, re-enrolment once it has expired, and the revocation long poll.
//
//   std::jthread keeper([&](std::stop_token st) {
//     pki::Maintain(*id, st, controller_url, ca_pem, 0s, join_token);
//   });
//
// The loops end promptly when their stop token fires, also in the middle of a wait.
// They read the time and wait on `clock` (tests pass a base::FakeClock); without
// one they read pki::Now() and wait in real time.
#pragma once

#include <stop_token>
#include <string_view>

#include "base/result.h"
#include "base/time.h"
#include "pki/identity.h"

namespace pki {

// Asks base_url + "/v1/renew" for a fresh certificate for the live one's key and
// role, and installs it (Identity::SetCert). "renew: <status>: <body>" when refused.
base::Status Renew(Identity& id, std::stop_token stop, std::string_view base_url);

// The lifetime the CA was asked for: not-after minus (not-before + 5 minutes),
// since the CA back-dates not-before by 5 minutes.
base::Duration CertLifetime(const Identity& id);
// True when less than a third of that lifetime remains at now.
bool NeedsRenewal(const Identity& id, base::Time now);
// Maintain's default check interval: the lifetime / 20, within 5 to 60 seconds.
base::Duration CheckInterval(base::Duration lifetime);

// Long-polls base_url + "/v1/revoked" and replaces the revoked set with every
// answer, until stop fires. Failures keep the last list and back off from 1 s to
// 30 s, doubling.
void WatchRevocations(Identity& id, std::stop_token stop, std::string_view base_url,
                      base::Clock* clock = nullptr);

// Runs WatchRevocations on a thread of its own and checks the certificate at once
// and then every interval (0 or less: CheckInterval of the lifetime), until stop
// fires: renews once NeedsRenewal says so; when renewal fails and the certificate
// has expired, enrols the same key and role again, without a token first, then
// with `token` when one is given.
void Maintain(Identity& id, std::stop_token stop, std::string_view base_url,
              std::string_view ca_pem, base::Duration interval, std::string_view token,
              base::Clock* clock = nullptr);

}  // namespace pki
