/*
 * Obtains a peer identity from a controller and keeps it on disk for later runs. Enroll creates
 * the folder and key, gets a certificate and saves it; Load rebuilds the identity from those files
 * and replaces the certificate when it is due. Both return the first error they meet through
 * BASE_TRY.
 */
#include "testing/peerid/peerid.h"

#include <system_error>

#include "base/files.h"
#include "base/strings.h"
#include "dravok/wire/envelope.h"
#include "pki/enroll.h"
#include "pki/renew.h"

namespace peerid {
namespace fs = std::filesystem;

namespace {

std::string CertPEM(const pki::Identity& id) {
  std::string pem;
  for (const auto& c : id.Cert()->Certs()) pem += c.PEM();
  return pem;
}

// The key is not written here, since loadOrCreateKey keeps it. The newline added to the controller
// URL is trimmed again in Load.
base::Status Save(const fs::path& dir, const Kept& k) {
  BASE_TRY(base::WriteFileAtomic(dir / "cert.pem", CertPEM(*k.id), base::kModePrivate));
  BASE_TRY(base::WriteFileAtomic(dir / "root.pem", k.root_pem, base::kModePublic));
  return base::WriteFileAtomic(dir / "controller", k.controller + "\n", base::kModePrivate);
}

}  // namespace

base::Result<Kept> Enroll(std::string_view role, const fs::path& dir, const std::string& controller,
                          const fs::path& ca_path, std::string_view token) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return base::Err(base::StrCat("create ", dir.string(), ": ", ec.message()));
  fs::permissions(dir, fs::perms::owner_all, ec);
  Kept k;
  k.controller = controller;
  k.root_pem = BASE_TRY(base::ReadFile(ca_path));
  const base::SecretBytes key = BASE_TRY(wire::loadOrCreateKey(dir / "key"));
  k.id = BASE_TRY(pki::Enroll({}, controller, k.root_pem, role, key, base::TrimSpace(token)));
  // Saved only after the controller has accepted the key. A refused enrolment leaves the key but
  // writes no cert.pem, so a retry uses the same key.
  BASE_TRY(Save(dir, k));
  return k;
}

base::Result<Kept> Load(std::string_view role, const fs::path& dir) {
  if (!fs::exists(dir / "cert.pem"))
    return base::Err(base::StrCat(dir.string(), " holds no ", role, " identity: enrol first"));
  Kept k;
  k.root_pem = BASE_TRY(base::ReadFile(dir / "root.pem"));
  k.controller = std::string(base::TrimSpace(BASE_TRY(base::ReadFile(dir / "controller"))));
  const base::SecretBytes key = BASE_TRY(wire::loadOrCreateKey(dir / "key"));
  k.id = BASE_TRY(pki::NewIdentity(key, BASE_TRY(base::ReadFile(dir / "cert.pem")), k.root_pem));
  // A certificate not yet due returns here without touching the network or rewriting files.
  if (!pki::NeedsRenewal(*k.id, pki::Now())) return k;
  // Renewal is tried only while the identity's own chain still passes its peer check; otherwise
  // the short circuit goes straight to enrolment.
  if (!k.id->CheckPeer(k.id->Cert()->Certs(), pki::Usage::kAny) || !pki::Renew(*k.id, {}, k.controller)) {
    // Run out (or refused): the controller still knows the key.
    k.id = BASE_TRY(pki::Enroll({}, k.controller, k.root_pem, role, key, ""));
  }
  BASE_TRY(Save(dir, k));
  return k;
}

}  // namespace peerid
