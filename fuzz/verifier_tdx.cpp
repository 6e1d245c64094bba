// TDX quotes (the verifier): an input starting with "{" is an evidence blob; any other is
// a raw quote, split by parseTDXQuote (every part inside the quote, of its fixed size),
// its PCK chain read, and then appraised. Roots are the genuine Intel SGX root and the
// forge's (fuzz/data/); the TCB status hook is left out.
#include "base/json.h"
#include "dravok/verifier/appraiser.h"
#include "dravok/verifier/tdx.h"
#include "fuzz/verifier_common.h"

namespace {

const base::Time kAt = base::Time::FromUnix(1704067200);  // 2024-01-01: inside every chain

struct Blob {
  base::Bytes quote;
  BASE_JSON_FIELDS(Field("quote", &Blob::quote));
};

struct Setup {
  verifier::TDXAppraiser appraiser;
  std::string binding = verifier::BoundNonce("n-1", verifier::GPUDigest({}), "");
  Setup() {
    appraiser.Roots = pki::CertPool::FromPEM(fuzz::Data("tdx-forged-root.pem") + fuzz::Sample("tdx-sgx-root-ca.pem"));
    FUZZ_CHECK(appraiser.Roots.Size() == 2);
    appraiser.AllowNoCollateral = true;
    appraiser.Reference = "ref-fuzz";
  }
};

const Setup& S() {
  static const Setup s;
  return s;
}

bool Inside(std::span<const uint8_t> part, std::span<const uint8_t> whole) {
  return part.empty() || (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Setup& s = S();
  std::span<const uint8_t> input(data, size);
  std::string blob;
  if (size > 0 && data[0] == '{') {
    blob = fuzz::Text(data, size);
  } else {
    if (auto q = verifier::parseTDXQuote(input)) {
      FUZZ_CHECK(q->header.size() == 48 && q->body.size() == 584 && q->signature.size() == 64);
      FUZZ_CHECK(q->attestation_key.size() == 64 && q->qe_report.size() == 384 && q->qe_report_signature.size() == 64);
      for (auto part : {q->header, q->body, q->signature, q->attestation_key, q->qe_report, q->qe_report_signature,
                        q->qe_auth_data})
        FUZZ_CHECK(Inside(part, input));
      FUZZ_CHECK(Inside(base::AsBytes(q->pck_chain), input));
      if (auto certs = verifier::parsePEMs(q->pck_chain)) {
        for (const auto& c : *certs) {
          auto f = verifier::pckFields(c);
          if (f.present) FUZZ_CHECK(!f.ppid.empty() && !f.fmspc.empty());
        }
      }
    }
    auto encoded = base::json::Encode(Blob{base::Bytes(data, data + size)});
    FUZZ_CHECK(encoded.has_value());
    blob = *encoded;
  }
  verifier::Evidence item{std::string(verifier::kKindTDX), base::ToBytes(blob)};
  auto got = s.appraiser.Appraise({}, item, s.binding, kAt);
  if (got) {
    FUZZ_CHECK(got->CPU == "tdx");
    FUZZ_CHECK(got->Reference == "ref-fuzz");
  } else {
    FUZZ_CHECK(!got.error().message().empty());
  }
  return 0;
}
