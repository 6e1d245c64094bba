#include "e2e/sha3.h"

#include <openssl/evp.h>

#include <cstdlib>

namespace e2e::internal {
namespace {

struct Algs {
  EVP_MD* sha3_256 = EVP_MD_fetch(nullptr, "SHA3-256", nullptr);
  EVP_MD* sha3_512 = EVP_MD_fetch(nullptr, "SHA3-512", nullptr);
  EVP_MD* shake128 = EVP_MD_fetch(nullptr, "SHAKE128", nullptr);
  EVP_MD* shake256 = EVP_MD_fetch(nullptr, "SHAKE256", nullptr);
};

const Algs& Get() {
  static const Algs algs;
  if (!algs.sha3_256 || !algs.sha3_512 || !algs.shake128 || !algs.shake256) std::abort();
  return algs;
}

// One context per thread, re-initialised for every hash, so hashing allocates nothing.
EVP_MD_CTX* Ctx() {
  struct Holder {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~Holder() { EVP_MD_CTX_free(ctx); }
  };
  thread_local Holder h;
  if (!h.ctx) std::abort();
  return h.ctx;
}

void Absorb(EVP_MD_CTX* ctx, const EVP_MD* md, Pieces in) {
  // These calls fail only when the library itself is broken.
  if (EVP_DigestInit_ex2(ctx, md, nullptr) != 1) std::abort();
  for (auto p : in) {
    if (!p.empty() && EVP_DigestUpdate(ctx, p.data(), p.size()) != 1) std::abort();
  }
}

// The state left after the output is read holds the output itself (and what the
// input was mixed into); starting the context again clears it, so a secret digest does
// not stay in the per-thread context until the next hash.
void Scrub(EVP_MD_CTX* ctx, const EVP_MD* md) {
  if (EVP_DigestInit_ex2(ctx, md, nullptr) != 1) std::abort();
}

void Digest(const EVP_MD* md, Pieces in, uint8_t* out) {
  EVP_MD_CTX* ctx = Ctx();
  Absorb(ctx, md, in);
  if (EVP_DigestFinal_ex(ctx, out, nullptr) != 1) std::abort();
  Scrub(ctx, md);
}

void Xof(const EVP_MD* md, Pieces in, uint8_t* out, size_t n) {
  EVP_MD_CTX* ctx = Ctx();
  Absorb(ctx, md, in);
  if (EVP_DigestFinalXOF(ctx, out, n) != 1) std::abort();
  Scrub(ctx, md);
}

}  // namespace

void Sha3_256(Pieces in, uint8_t out[32]) { Digest(Get().sha3_256, in, out); }
void Sha3_512(Pieces in, uint8_t out[64]) { Digest(Get().sha3_512, in, out); }
void Shake128(Pieces in, uint8_t* out, size_t n) { Xof(Get().shake128, in, out, n); }
void Shake256(Pieces in, uint8_t* out, size_t n) { Xof(Get().shake256, in, out, n); }

}  // namespace e2e::internal
