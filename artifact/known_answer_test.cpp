// Sealed files and wrapped data keys made by an independent implementation
// (testing/js/owe_vectors.mjs, on Node's own AES-256-GCM) must open here to the same
// plaintext and data key, and sealing or wrapping the same input with the same nonces
// must give the same bytes.
#include <openssl/sha.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "artifact/dek.h"
#include "artifact/sealed.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/json.h"

namespace artifact {
namespace {

namespace fs = std::filesystem;

// One sealed file from the vectors. Sizes are in bytes and nonce_prefix is hex for seven bytes. An
// empty file field means that only the digest of the sealed bytes is kept.
struct SealedCase {
  std::string name;
  int64_t chunk_size = 0, plain_size = 0, sealed_size = 0;
  std::string nonce_prefix, sealed_sha256, file;
  BASE_JSON_FIELDS(Field("name", &SealedCase::name), Field("chunk_size", &SealedCase::chunk_size),
                   Field("plain_size", &SealedCase::plain_size), Field("nonce_prefix", &SealedCase::nonce_prefix),
                   Field("sealed_size", &SealedCase::sealed_size),
                   Field("sealed_sha256", &SealedCase::sealed_sha256), Field("file", &SealedCase::file));
};
// Keys and wrapped are hex; the nonce has no field of its own because it is the first 12 bytes of
// wrapped.
struct WrapCase {
  std::string model, master_key, data_key, wrapped;
  BASE_JSON_FIELDS(Field("model", &WrapCase::model), Field("master_key", &WrapCase::master_key),
                   Field("data_key", &WrapCase::data_key), Field("wrapped", &WrapCase::wrapped));
};
struct Vectors {
  std::string key;
  std::vector<SealedCase> files;
  std::vector<WrapCase> wrapped;
  BASE_JSON_FIELDS(Field("key", &Vectors::key), Field("files", &Vectors::files),
                   Field("wrapped", &Vectors::wrapped));
};

// Without DV_SOURCE_DIR the path is relative to the working directory, so the test must then run
// from the source root.
fs::path Dir() {
  const char* src = std::getenv("DV_SOURCE_DIR");
  return fs::path(src ? src : ".") / "artifact/testdata/owe";
}

// A function that returns a value cannot use ASSERT, so a failure is recorded and an empty set
// returned; the callers' checks for emptiness then end the test.
Vectors Load() {
  auto text = base::ReadFile(Dir() / "vectors.json");
  EXPECT_TRUE(text.has_value()) << Dir();
  auto v = base::json::Decode<Vectors>(text.value_or("{}"));
  EXPECT_TRUE(v.has_value()) << v.error().message();
  return v.value_or(Vectors{});
}

// Must follow the same formula as the generator of the vectors, or the digests will not match. It
// starts 7, 138, 13, 144 and repeats after 256 bytes.
base::Bytes Plain(size_t n) {
  base::Bytes p(n);
  for (size_t j = 0; j < n; ++j) p[j] = static_cast<uint8_t>((j * 131 + 7) % 256);
  return p;
}

std::string Sha256Hex(const base::Bytes& b) {
  uint8_t d[SHA256_DIGEST_LENGTH];
  SHA256(b.data(), b.size(), d);
  return base::HexEncode(d);
}

// Bad hex is recorded as a failure and the test goes on with no bytes.
base::Bytes Hex(const std::string& s) {
  auto b = base::HexDecode(s);
  EXPECT_TRUE(b.has_value()) << s;
  return b.value_or(base::Bytes{});
}

TEST(KnownAnswerTest, SealedFilesBothWays) {
  Vectors v = Load();
  ASSERT_FALSE(v.files.empty());
  const base::Bytes key = Hex(v.key);
  for (const auto& c : v.files) {
    SCOPED_TRACE(c.name);
    const base::Bytes plain = Plain(static_cast<size_t>(c.plain_size));
    const base::Bytes prefix = Hex(c.nonce_prefix);
    // EncryptChunked copies seven bytes from a bare pointer, so a shorter prefix would be read
    // past its end.
    ASSERT_EQ(prefix.size(), 7u);

    // Sealing here gives their bytes.
    base::Bytes sealed;
    BytesWriter w(sealed);
    MemoryReader r(plain);
    // Giving the prefix makes sealing deterministic, which is what allows a comparison by digest.
    ASSERT_TRUE(detail::EncryptChunked(w, r, key, static_cast<uint32_t>(c.chunk_size), prefix.data()).has_value());
    EXPECT_EQ(sealed.size(), static_cast<size_t>(c.sealed_size));
    EXPECT_EQ(Sha256Hex(sealed), c.sealed_sha256);

    // Their file opens here. Files kept only as a digest are the bytes just checked.
    base::Bytes theirs = sealed;
    if (!c.file.empty()) {
      auto text = base::ReadFile(Dir() / c.file);
      ASSERT_TRUE(text.has_value()) << c.file;
      theirs = base::ToBytes(*text);
      EXPECT_EQ(theirs, sealed);
    }
    base::Bytes opened;
    BytesWriter ow(opened);
    MemoryReader tr(theirs);
    auto st = Decrypt(ow, tr, key);
    ASSERT_TRUE(st.has_value()) << st.error().message();
    // Compared inside EXPECT_TRUE so that a mismatch prints the two sizes rather than the whole
    // contents.
    EXPECT_TRUE(opened == plain) << "opened " << opened.size() << " bytes, want " << plain.size();
  }
}

TEST(KnownAnswerTest, WrappedDataKeysBothWays) {
  Vectors v = Load();
  ASSERT_FALSE(v.wrapped.empty());
  for (const auto& c : v.wrapped) {
    SCOPED_TRACE(c.model);
    const base::Bytes master = Hex(c.master_key), dek = Hex(c.data_key), wrapped = Hex(c.wrapped);
    // 12 + 32 + 16 bytes. This has to hold before the 12-byte span is taken from the front below.
    ASSERT_EQ(wrapped.size(), 60u);
    auto opened = UnwrapDEK(master, wrapped, c.model);
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    EXPECT_EQ(base::Bytes(opened->span().begin(), opened->span().end()), dek);
    // Reusing the nonce found in the vector makes the output repeatable, so the whole result can
    // be compared, tag included.
    auto again = detail::WrapDEKWithNonce(master, dek, c.model, std::span<const uint8_t, 12>(wrapped.data(), 12));
    ASSERT_TRUE(again.has_value()) << again.error().message();
    // The comparison is of text, so the vectors must use the lower-case digits that HexEncode
    // gives.
    EXPECT_EQ(base::HexEncode(*again), c.wrapped);
  }
}

}  // namespace
}  // namespace artifact
