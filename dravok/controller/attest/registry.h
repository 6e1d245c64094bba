// Records of the attestation registry that the controller holds; the attestation code
// fills them in.
#pragma once

#include <optional>
#include <string>

#include "attestation/claims.h"
#include "base/time.h"

namespace controller {

struct attestNonce {};
struct unattestedMark {};

// One admitted attestation. Clearance reads its reference and the data class of its
// claims; the window [Since, Until) is when it is in force.
struct AttestRecord {
  std::string Ref;
  attestation::Claims Claims;
  base::Time Since;
  base::Time Until;
  std::string Revoked;

  bool validAt(base::Time t) const { return !Since.IsZero() && Since <= t && t < Until; }
};

}  // namespace controller
