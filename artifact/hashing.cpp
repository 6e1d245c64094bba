/*
 * Passes reads through to another reader and runs SHA-256 over what comes back. The constructor
 * cannot return an error, so a failed set-up leaves md_ null and Read and Sum report it. The inner
 * reader is held by reference and must outlive this object.
 */
#include "artifact/hashing.h"

#include <openssl/evp.h>

#include <memory>

#include "base/encoding.h"

namespace artifact {

HashingReader::HashingReader(Reader& inner) : inner_(inner), md_(EVP_MD_CTX_new()) {
  if (md_ != nullptr && EVP_DigestInit_ex(md_, EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(md_);
    md_ = nullptr;
  }
}

HashingReader::~HashingReader() { EVP_MD_CTX_free(md_); }

base::Result<size_t> HashingReader::Read(std::span<uint8_t> buf) {
  if (md_ == nullptr) return base::Err("sha256: init failed");
  // A failed inner read returns here, before the digest and the count change, so both still
  // describe the earlier bytes.
  size_t n = BASE_TRY(inner_.Read(buf));
  // Checked before hashing, which would otherwise run past the end of buf.
  if (n > buf.size()) return base::Err("reader returned more bytes than asked for");
  if (n > 0 && EVP_DigestUpdate(md_, buf.data(), n) != 1) return base::Err("sha256: update failed");
  total_ += static_cast<int64_t>(n);
  return n;
}

base::Result<FileDigest> HashingReader::Sum() const {
  if (md_ == nullptr) return base::Err("sha256: init failed");
  // Finish a copy, so reading may go on and Sum may be asked again.
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> copy(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!copy || EVP_MD_CTX_copy_ex(copy.get(), md_) != 1 || EVP_DigestFinal_ex(copy.get(), digest, &len) != 1)
    return base::Err("sha256: final failed");
  return FileDigest{base::HexEncode({digest, len}), total_};
}

}  // namespace artifact
