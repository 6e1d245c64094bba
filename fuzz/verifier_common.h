// What the verifier's fuzz targets share: files of the verifier's genuine samples and of
// fuzz/data/, certificates of a PEM text, and a public key from its PEM.
#pragma once

#include <string>
#include <string_view>

#include "base/encoding.h"
#include "base/files.h"
#include "base/pem.h"
#include "pki/cert.h"
#include "fuzz/fuzz.h"

namespace fuzz {

inline std::string ReadData(std::string_view dir, std::string_view name) {
  auto got = base::ReadFile(std::string(dir) + "/" + std::string(name));
  if (!got) {
    std::fprintf(stderr, "%s\n", got.error().message().c_str());
    std::abort();
  }
  return *got;
}
inline std::string Sample(std::string_view name) { return ReadData(DV_VERIFIER_TESTDATA, name); }
inline std::string Data(std::string_view name) { return ReadData(DV_FUZZ_DATA, name); }

// The DER of the first PEM block.
inline base::Bytes FirstBlock(std::string_view pem) {
  size_t pos = 0;
  base::PemBlock b;
  FUZZ_CHECK(base::NextPemBlock(pem, pos, b));
  return b.data;
}

}  // namespace fuzz
