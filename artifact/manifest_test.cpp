/*
 * Covers the JSON form of a manifest, signing under a one-tier and a two-tier CA, and the check of
 * a file against its manifest. Each test works in its own temporary directory, which the fixture
 * creates before and removes after it.
 */
#include "artifact/manifest.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/files.h"
#include "pki/ca.h"
#include "pki/cert.h"

namespace artifact {
namespace {

namespace fs = std::filesystem;

class ManifestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep parallel runs apart.
    dir_ = fs::temp_directory_path() / ("artifact_manifest_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an aborted run with the same process id may have left.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(ManifestTest, EncodingLeavesOutEmptyOptionals) {
  Manifest plain{"m", "ab", 3, false, ""};
  // The exact text matters, field order included, because these are the bytes that get signed.
  EXPECT_EQ(*base::json::Encode(plain), R"({"model":"m","sha256":"ab","size":3})");
  Manifest sealed{"m", "ab", 3, true, "cd"};
  EXPECT_EQ(*base::json::Encode(sealed), R"({"model":"m","sha256":"ab","size":3,"encrypted":true,"plain_sha256":"cd"})");
}

TEST_F(ManifestTest, OneTierSignAndVerify) {
  auto ca = pki::LoadOrCreateCA(dir_ / "ca");
  ASSERT_TRUE(ca.has_value()) << ca.error().message();
  // A second directory yields a second CA, whose certificate must not verify the first one's
  // signatures.
  auto other = pki::LoadOrCreateCA(dir_ / "other");
  ASSERT_TRUE(other.has_value());
  // The short digests are fine here: signing encodes the fields without checking their form.
  Manifest m{"llama", "00ff", 42, true, "11ee"};
  auto s = Sign(m, *ca);
  ASSERT_TRUE(s.has_value()) << s.error().message();
  auto back = s->Verify(ca->PEM);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(back->model, "llama");
  EXPECT_EQ(back->size, 42);
  EXPECT_TRUE(back->encrypted);
  EXPECT_EQ(back->plain_sha256, "11ee");

  auto foreign = s->Verify(other->PEM);
  ASSERT_FALSE(foreign.has_value());
  EXPECT_TRUE(foreign.error().message().starts_with("model manifest: ")) << foreign.error().message();

  // The signature covers the body bytes as carried; any change to them is refused,
  // even one that decodes to the same manifest.
  Signed spaced = *s;
  // Trailing white space is still valid JSON, so only the signature can refuse this body.
  spaced.body.push_back(' ');
  EXPECT_FALSE(spaced.Verify(ca->PEM).has_value());
}

TEST_F(ManifestTest, TwoTierOnlyRootSignedVerifies) {
  // Three shares, of which two rebuild the root key.
  auto root = pki::NewRoot(3, 2, std::chrono::hours(24 * 365));
  ASSERT_TRUE(root.has_value()) << root.error().message();
  auto inter = pki::NewIntermediate(root->shares, root->pem, std::chrono::hours(24 * 30));
  ASSERT_TRUE(inter.has_value()) << inter.error().message();
  auto cert = pki::ParseCertPEM(inter->pem);
  ASSERT_TRUE(cert.has_value());
  pki::CA ca(*cert, std::move(inter->key), root->pem, inter->pem, true);

  Manifest m{"qwen", "aa", 1, false, ""};
  // Signing with the intermediate key succeeds; it is verification against the root certificate
  // that fails, since Verify checks with the root's key and does not follow a chain down to the
  // intermediate.
  auto by_inter = Sign(m, ca);
  ASSERT_TRUE(by_inter.has_value());
  auto r = by_inter->Verify(root->pem);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().starts_with("model manifest: "));

  // Shares 0 and 2 meet the threshold of two without being neighbours.
  auto by_root = SignWithRoot(m, {root->shares[0], root->shares[2]}, root->pem);
  ASSERT_TRUE(by_root.has_value()) << by_root.error().message();
  auto ok = by_root->Verify(root->pem);
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(ok->model, "qwen");
}

TEST_F(ManifestTest, HashAndCheckFile) {
  fs::path f = dir_ / "model.gguf";
  ASSERT_TRUE(base::WriteFileAtomic(f, "abc").has_value());
  auto d = HashFile(f);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->sha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(d->size, 3);

  Manifest m{"tiny", d->sha256, 3, false, ""};
  EXPECT_TRUE(m.CheckFile(f).has_value());

  // Right digest, one byte missing: the size differs.
  ASSERT_TRUE(base::WriteFileAtomic(f, "ab").has_value());
  // "ab" differs from the manifest in digest as well as in size, and the message shows only the
  // shortened digests, not the sizes.
  auto bad = m.CheckFile(f);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(),
            f.string() +
                " does not match the signed manifest of tiny (sha256 fb8e20fc2e4c3f24\u2026, want "
                "ba7816bf8f01cfea\u2026): refusing to load");

  // A file that cannot be opened is an error from HashFile, which CheckFile hands on unchanged.
  EXPECT_FALSE(HashFile(dir_ / "missing").has_value());
  EXPECT_FALSE(m.CheckFile(dir_ / "missing").has_value());
}

}  // namespace
}  // namespace artifact
