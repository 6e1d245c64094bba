/*
 * Turns one node's evidence into signed claims. Attest puts the items in order, has appraiser()
 * find the judge for each, folds the answers into one GPU and one CPU appraisal, and signs only
 * once both sides, the measurements, the expiry and the device list have passed. The first failure
 * ends the call with an error, so partial claims are not returned.
 */
#include "dravok/verifier/service.h"

#include "base/log.h"
#include "base/strings.h"
#include "pki/x509gen.h"

namespace verifier {

// Null entries are skipped. The pointer is borrowed from Appraisers, so it must not outlive the
// service's hold on the entry.
const Appraiser* VerifierService::appraiser(std::string_view kind) const {
  for (const auto& a : Appraisers)
    if (a && a->Kind() == kind) return a.get();
  return nullptr;
}

base::Result<AttestResponse> VerifierService::Attest(std::stop_token ctx, std::string_view node_id,
                                                     std::string_view nonce, std::string_view e2e_key,
                                                     const std::vector<Evidence>& evidence,
                                                     base::Time now, base::Duration ttl) const {
  if (node_id.empty() || nonce.empty()) return base::Err("node and nonce required");
  base::Duration lifetime = ttl;
  if (MaxTTL > base::Duration::zero() && MaxTTL < lifetime) lifetime = MaxTTL;

  // GPU items first, each group in request order.
  std::vector<const Evidence*> ordered;
  // GPUDigest takes whole items, hence the copies; `ordered` only points into the caller's
  // `evidence`.
  std::vector<Evidence> gpu_items;
  for (const auto& e : evidence)
    if (e.Kind == kKindNVIDIA) {
      ordered.push_back(&e);
      gpu_items.push_back(e);
    }
  for (const auto& e : evidence)
    if (e.Kind != kKindNVIDIA) ordered.push_back(&e);
  // The digest spans every GPU item, so CPU evidence bound to it fits only these blobs in this
  // order.
  const std::string bound = BoundNonce(nonce, GPUDigest(gpu_items), e2e_key);

  std::optional<Appraisal> gpu, cpu;
  for (const Evidence* e : ordered) {
    const Appraiser* a = appraiser(e->Kind);
    if (!a) return base::Err(base::StrCat("evidence kind ", base::GoQuote(e->Kind), " not supported"));
    std::string_view binding = e->Kind == kKindNVIDIA ? nonce : std::string_view(bound);
    auto got = a->Appraise(ctx, *e, binding, now);
    if (!got) return base::Err(got.error().Wrap(e->Kind));
    // The filled field picks the side, not the item's kind, and a later item replaces an earlier
    // one whole.
    if (!got->GPU.empty())
      gpu = std::move(*got);
    else if (!got->CPU.empty())
      cpu = std::move(*got);
    else
      return base::Err(base::StrCat(e->Kind, ": appraisal vouches for nothing"));
  }
  if (!gpu || !cpu) return base::Err("need both GPU and CPU evidence");
  if (cpu->Measurement.empty() || (!gpu->Measurement.empty() && gpu->Measurement != cpu->Measurement))
    return base::Err("measurements missing or disagree");

  base::Time expires = now + lifetime;
  // A zero NotAfter sets no limit.
  for (const Appraisal* a : {&*gpu, &*cpu})
    if (!a->NotAfter.IsZero() && a->NotAfter < expires) expires = a->NotAfter;
  // Also refuses a zero or negative ttl.
  if (!(expires > now)) return base::Err("evidence already expired");

  std::vector<std::string> devices = gpu->Devices;
  devices.insert(devices.end(), cpu->Devices.begin(), cpu->Devices.end());
  if (devices.empty()) return base::Err("no hardware identifiers proved");

  AttestResponse out;
  attestation::Claims& c = out.claims;
  c.node_id = std::string(node_id);
  c.nonce = std::string(nonce);
  c.measurement = cpu->Measurement;
  c.gpu = gpu->GPU;
  c.cpu = cpu->CPU;
  c.devices = std::move(devices);
  c.data_class = e2e_key.empty() ? "confidential" : "secret";
  c.e2e_key = std::string(e2e_key);
  c.issued = now.UTC();
  c.expires = expires.UTC();
  // The signature covers these bytes, so every claim must be set before this point.
  base::Bytes canonical = c.Canonical();
  if (canonical.empty()) return base::Err("claims cannot be encoded");
  out.sig.verifier = ID;
  out.sig.signature = BASE_TRY_WRAP("sign claims", pki::SignEd25519(Key, canonical));
  return out;
}

}  // namespace verifier
