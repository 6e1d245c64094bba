/*
 * Encodes a manifest as JSON, signs those bytes and carries the same bytes beside the signature,
 * so that verifying needs no second encoding. HashFile and CheckFile then tie a file on disk to a
 * manifest. CheckFile trusts the fields it is called on, so a manifest from outside should come
 * through Signed::Verify first.
 */
#include "artifact/manifest.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <span>

#include "base/strings.h"
#include "pki/ca.h"
#include "pki/cert.h"

namespace artifact {

base::Result<Signed> Sign(const Manifest& manifest, const pki::CA& ca) {
  std::string body = BASE_TRY_WRAP("model manifest", base::json::Encode(manifest));
  base::Bytes sig = BASE_TRY_WRAP("model manifest", ca.Sign(base::AsBytes(body)));
  return Signed{base::ToBytes(body), std::move(sig)};
}

base::Result<Signed> SignWithRoot(const Manifest& manifest, const std::vector<std::string>& root_shares,
                                  std::string_view root_pem) {
  // Encoded once: the bytes given to the root key are the ones stored in the result.
  std::string body = BASE_TRY_WRAP("model manifest", base::json::Encode(manifest));
  base::Bytes sig = BASE_TRY(pki::RootSign(root_shares, root_pem, base::AsBytes(body)));
  return Signed{base::ToBytes(body), std::move(sig)};
}

base::Result<Manifest> Signed::Verify(std::string_view trust_pem) const {
  // The signature is checked over the raw body before any decoding, so a body that fails it is not
  // parsed.
  if (auto st = pki::VerifyCASigned(trust_pem, body, signature); !st)
    return base::Err(st.error().Wrap("model manifest"));
  return base::json::Decode<Manifest>(base::AsString(body));
}

base::Result<FileDigest> HashFile(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Err(base::StrCat("open ", path.string(), ": ", std::strerror(errno)));
  // Closes the descriptor on each return below. It holds a pointer to fd, which is declared
  // earlier and so outlives it.
  std::unique_ptr<int, void (*)(int*)> closer(&fd, [](int* p) { ::close(*p); });
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) return base::Err("sha256: init failed");
  // One pass front to back: ask the kernel to read ahead, in reads of 4 MiB.
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  // 4,194,304 bytes, on the heap because that is too much for a stack; plain new leaves them
  // unset, as read fills them.
  std::unique_ptr<uint8_t[]> storage(new uint8_t[size_t{4} << 20]);
  std::span<uint8_t> buf(storage.get(), size_t{4} << 20);
  int64_t total = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      // A signal arriving before any data is no failure, so the read is repeated.
      if (errno == EINTR) continue;
      return base::Err(base::StrCat("read ", path.string(), ": ", std::strerror(errno)));
    }
    if (n == 0) break;
    EVP_DigestUpdate(md.get(), buf.data(), static_cast<size_t>(n));
    total += n;
  }
  uint8_t digest[32];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.get(), digest, &len);
  return FileDigest{base::HexEncode({digest, len}), total};
}

base::Status Manifest::CheckFile(const std::filesystem::path& path) const {
  FileDigest d = BASE_TRY(HashFile(path));
  // Both must match; the size alone would accept a changed file of equal length.
  if (d.size == size && d.sha256 == sha256) return base::Ok();
  // Sixteen hex digits stand for the first 8 bytes of the digest; a shorter string is returned
  // whole.
  auto first16 = [](const std::string& s) { return s.substr(0, 16); };
  return base::Err(base::StrCat(path.string(), " does not match the signed manifest of ", model, " (sha256 ",
                                first16(d.sha256), "\u2026, want ", first16(sha256),
                                "\u2026): refusing to load"));
}

}  // namespace artifact
