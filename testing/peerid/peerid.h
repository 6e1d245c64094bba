// The identity of a stand-in outside peer (gateway, ledger), kept in a folder of its
// own so that each run of the program is the same peer:
//
//   DIR/key         the Ed25519 key (0600, made on the first enrolment)
//   DIR/cert.pem    the certificate, leaf and chain (0600)
//   DIR/root.pem    the trust anchor given at enrolment
//   DIR/controller  the controller's URL
//
//   auto id = peerid::Enroll("gateway", "gw", url, "root/root.pem", token);
//   auto again = peerid::Load("gateway", "gw");   // later runs
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "pki/identity.h"

namespace peerid {

struct Kept {
  std::shared_ptr<pki::Identity> id;
  std::string controller;
  std::string root_pem;
};

// Enrols the folder's key (made when missing) for role at the controller, trusting the
// anchor at ca_path, and keeps the certificate, anchor and URL in the folder.
base::Result<Kept> Enroll(std::string_view role, const std::filesystem::path& dir, const std::string& controller,
                          const std::filesystem::path& ca_path, std::string_view token);

// The identity kept in the folder: renewed over mutual TLS when a third of its life is
// left, enrolled again (the controller knows the key, so no token) once it has run out.
base::Result<Kept> Load(std::string_view role, const std::filesystem::path& dir);

}  // namespace peerid
