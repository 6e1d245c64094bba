// PEM blocks ("-----BEGIN TYPE-----" ... "-----END TYPE-----") read as Go's pem.Decode
// does: RFC 1421 header lines skipped, white space in the body ignored, the body base64.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/encoding.h"

namespace base {

struct PemBlock {
  std::string type;  // the text after "BEGIN "
  Bytes data;        // the decoded body
};

// Finds the next well-formed block at or after pos and moves pos past it; a block whose
// body does not decode is skipped. Returns false when none is left.
bool NextPemBlock(std::string_view text, size_t& pos, PemBlock& out);

}  // namespace base
