#include "base/digest.h"

#include <openssl/evp.h>

#include <cstdlib>

namespace base {

namespace {

const EVP_MD* Md() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

}  // namespace

const evp_md_st* Sha256Algorithm() { return Md(); }

Sha256Digest Sha256(std::span<const uint8_t> data) {
  struct Ctx {
    EVP_MD_CTX* p = EVP_MD_CTX_new();
    ~Ctx() { EVP_MD_CTX_free(p); }
  };
  thread_local Ctx ctx;
  Sha256Digest out{};
  unsigned int n = 0;
  // These fail only when OpenSSL cannot allocate or is broken: no hash can be trusted
  // then, so the process stops rather than go on with a wrong one.
  if (!ctx.p || !Md() || EVP_DigestInit_ex(ctx.p, Md(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.p, data.data(), data.size()) != 1 || EVP_DigestFinal_ex(ctx.p, out.data(), &n) != 1 ||
      n != out.size())
    std::abort();
  return out;
}

}  // namespace base
