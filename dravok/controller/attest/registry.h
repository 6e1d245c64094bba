// In-memory records of the attestation registry that the controller holds; the
// attestation code fills them in.
#pragma once

namespace controller {

struct attestNonce {};
struct unattestedMark {};

}  // namespace controller
