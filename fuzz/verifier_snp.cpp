// SEV-SNP report appraisal (the verifier): an input starting with "{" is an evidence blob;
// any other is a raw report sent with the genuine sample's VCEK and ASK. Roots are the
// genuine AMD ARK and the forge's (fuzz/data/), so forged seeds reach every check. An
// accepted report vouches for the CPU TEE with a measurement.
#include "base/json.h"
#include "dravok/verifier/appraiser.h"
#include "dravok/verifier/snp.h"
#include "fuzz/verifier_common.h"

namespace {

const base::Time kAt = base::Time::FromUnix(1704067200);  // 2024-01-01: inside every chain

struct Blob {
  base::Bytes report;
  std::string vcek;
  std::string ask;
  BASE_JSON_FIELDS(Field("report", &Blob::report), Field("vcek", &Blob::vcek), Field("ask", &Blob::ask, OmitEmpty));
};

struct Setup {
  verifier::SNPAppraiser appraiser;
  std::string vcek_pem, ask_pem;
  std::string binding = verifier::BoundNonce("n-1", verifier::GPUDigest({}), "");
  Setup() {
    std::string roots = fuzz::Data("snp-forged-ark.pem");
    auto certs = pki::ParseCertsPEM(fuzz::Sample("snp-ask-ark-milan.pem"));
    FUZZ_CHECK(certs.has_value());
    for (const auto& c : *certs) {
      if (c.CommonName() == "ARK-Milan") roots += c.PEM();
      else ask_pem = c.PEM();
    }
    std::string der = fuzz::Sample("snp-vcek-milan.der");
    auto vcek = pki::ParseCertDER(base::AsBytes(der));
    FUZZ_CHECK(vcek.has_value());
    vcek_pem = vcek->PEM();
    appraiser.Roots = pki::CertPool::FromPEM(roots);
    FUZZ_CHECK(appraiser.Roots.Size() == 2);
    appraiser.Reference = "ref-fuzz";
  }
};

const Setup& S() {
  static const Setup s;
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Setup& s = S();
  std::string_view text = fuzz::Text(data, size);
  std::string blob;
  if (text.starts_with('{')) {
    blob = text;
    if (auto b = base::json::Decode<Blob>(text)) {
      if (auto vcek = verifier::parseOnePEM(b->vcek)) {
        for (std::string_view oid : {"1.3.6.1.4.1.3704.1.3.1", "1.3.6.1.4.1.3704.1.3.2", "1.3.6.1.4.1.3704.1.3.3",
                                     "1.3.6.1.4.1.3704.1.3.8"})
          (void)verifier::extInt(*vcek, oid);
      }
    }
  } else {
    auto encoded = base::json::Encode(Blob{base::Bytes(data, data + size), s.vcek_pem, s.ask_pem});
    FUZZ_CHECK(encoded.has_value());
    blob = *encoded;
  }
  verifier::Evidence item{std::string(verifier::kKindSNP), base::ToBytes(blob)};
  auto got = s.appraiser.Appraise({}, item, s.binding, kAt);
  if (got) {
    FUZZ_CHECK(got->CPU == "sev-snp");
    FUZZ_CHECK(!got->Measurement.empty());
    FUZZ_CHECK(got->Reference == "ref-fuzz");
  } else {
    FUZZ_CHECK(!got.error().message().empty());
  }
  return 0;
}
