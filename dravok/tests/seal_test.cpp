// Sealing and manifests as an operator runs them, with the sealed files opened by a
// raw-OpenSSL reader and the root's signatures checked by the openssl tool.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "artifact/dek.h"
#include "artifact/manifest.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/strings.h"
#include "dravok/tests/raw_open.h"
#include "dravok/tests/run.h"

namespace {

namespace fs = std::filesystem;
using runtest::Read;

constexpr size_t kChunk = 4u << 20;

// Fills n bytes that depend only on position and seed, so a failing case can be repeated exactly.
// Each byte is bits 11 to 18 of the product plus seed: with seed 9, byte 0 is 0 and byte 1 is
// (2654435761 + 9) >> 11 = 1296111, cut to 0xEF. The sequence repeats every 524288 bytes.
std::string Pattern(size_t n, int seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 2654435761u + seed) >> 11);
  return s;
}

// Builds only the end of a log line, from the level on; callers match it as a suffix so that
// whatever stands before it does not matter.
std::string ErrorLine(std::string_view cmd, std::string_view err) {
  return base::StrCat(" ERROR ", cmd, " err=\"", err, "\"\n");
}

// Gives each case a private folder already holding kek/, root/ and root.pub. Commands run with
// that folder as working folder, which is why the share lists and file names below are relative,
// while At gives the full path for the test's own reads and writes.
class SealTest : public testing::Test {
 protected:
  // The master-key shares, the offline root and its public key: made once per suite (the
  // cases only read them) and copied into each case's folder.
  static void SetUpTestSuite() {
    made_ = new runtest::Scratch();
    ASSERT_EQ(runtest::Dravok({"kek-init", "-out", "kek"}, made_->path()).status, 0);
    ASSERT_EQ(runtest::Dravok({"root-init", "-out", "root"}, made_->path()).status, 0);
    // pkeyutl is called with -pubin in CheckSignature, so it needs the bare public key rather than
    // the certificate.
    auto pub = runtest::Program({"openssl", "x509", "-in", "root/root.pem", "-pubkey", "-noout", "-out", "root.pub"},
                                made_->path());
    ASSERT_EQ(pub.status, 0) << pub.err;
  }
  static void TearDownTestSuite() {
    delete made_;
    made_ = nullptr;
  }
  void SetUp() override {
    std::error_code ec;
    fs::copy(made_->path(), dir_.path(), fs::copy_options::recursive, ec);
    ASSERT_FALSE(ec) << ec.message();
    // Catches a suite setup that stopped before its last step, which would otherwise show up later
    // as a puzzling signature failure.
    ASSERT_TRUE(fs::exists(At("root.pub")));
  }

  fs::path At(const std::string& name) const { return dir_ / name; }
  runtest::Run Run(const std::vector<std::string>& args) { return runtest::Dravok(args, dir_.path()); }
  void Put(const std::string& name, const std::string& content) {
    // The assertion leaves only Put, not the calling test: a failed write is recorded as a
    // failure, but the caller goes on.
    ASSERT_TRUE(base::WriteFileAtomic(At(name), content).has_value());
  }
  std::vector<uint8_t> MasterKey() const {
    std::vector<std::string> texts;
    // The same three shares as in kek_list_ but in another order, so opening the sealed file also
    // shows that the order of shares does not change the rebuilt key.
    for (int i : {2, 4, 5}) texts.push_back(Read(At(base::StrCat("kek/kek-share-", i, ".txt"))));
    auto key = artifact::Combine(texts).value();
    return {key.span().begin(), key.span().end()};
  }

  // Checks a printed manifest's signature with openssl against root.pem's key and
  // returns the body as signed.
  std::string CheckSignature(const nlohmann::json& manifest) {
    // The signature covers the decoded bytes, not the base64 text, so these exact bytes go to
    // openssl and back to the caller for comparison.
    const auto body = base::Base64Decode(manifest.at("body").get<std::string>()).value();
    const auto sig = base::Base64Decode(manifest.at("signature").get<std::string>()).value();
    EXPECT_EQ(sig.size(), 64u);
    Put("body.bin", std::string(base::AsString(body)));
    Put("sig.bin", std::string(base::AsString(sig)));
    // With -rawin openssl takes body.bin as the message itself rather than as a ready-made digest.
    // The same command runs twice, and only the content of body.bin changes in between.
    const std::vector<std::string> verify = {"openssl", "pkeyutl", "-verify",  "-pubin", "-inkey", "root.pub",
                                             "-rawin",  "-in",     "body.bin", "-sigfile", "sig.bin"};
    auto v = runtest::Program(verify, dir_.path());
    EXPECT_EQ(v.status, 0) << v.out << v.err;
    EXPECT_EQ(v.out, "Signature Verified Successfully\n");
    // One changed byte fails: the check above is not vacuous.
    std::string tampered(base::AsString(body));
    // Flips the lowest bit of the last byte: a body ending in '}' (0x7D) now ends in '|' (0x7C),
    // with its length unchanged.
    tampered.back() ^= 1;
    Put("body.bin", tampered);
    EXPECT_NE(runtest::Program(verify, dir_.path()).status, 0);
    return std::string(base::AsString(body));
  }

  // Untidy on purpose: spaces around names, an empty item in the middle and a trailing comma.
  // Sealing must still succeed with it, so the list parser has to trim names and skip blanks,
  // leaving shares 5, 2 and 4.
  const std::string kek_list_ = " kek/kek-share-5.txt,,kek/kek-share-2.txt , kek/kek-share-4.txt,";
  // Three shares, since two do not rebuild this root's key, as the last failure case below
  // expects.
  const std::string root_list_ = "root/root-share-3.txt,root/root-share-1.txt,root/root-share-4.txt";
  runtest::Scratch dir_;
  static runtest::Scratch* made_;
};

runtest::Scratch* SealTest::made_ = nullptr;

TEST_F(SealTest, RawOpenSSLOpensWhatSealWrote) {
  struct Case {
    size_t plain;
    int64_t sealed;
  };
  // The sealed size is 15 bytes once, plus the plain bytes, plus 16 for each started chunk of
  // kChunk, with one chunk even for empty input. So 0 gives 15 + 16 = 31, a full chunk of 4194304
  // gives 4194335, and one byte more opens a second chunk: 4194335 + 1 + 16 = 4194352.
  const Case cases[] = {
      {0, 31},
      {1000, 31 + 1000},
      {kChunk, 15 + kChunk + 16},
      {kChunk + 1, 15 + kChunk + 16 + 1 + 16},
  };
  ASSERT_TRUE(base::EnsureDir(At("out")).has_value());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plain);
    const std::string plain = Pattern(c.plain, static_cast<int>(c.plain));
    // The leading "./" in out is kept in the expected output below, so seal has to report the path
    // as it was given, not a tidied form.
    const std::string in = "m" + std::to_string(c.plain) + ".gguf", out = "./out/m" + std::to_string(c.plain) + ".owe";
    const std::string name = "org/model-" + std::to_string(c.plain);
    Put(in, plain);
    auto r = Run({"seal", "-in", in, "-out", out, "-model", name, "-kek-shares", kek_list_});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto f = nlohmann::json::parse(r.out);
    // Members sorted, two-space indent, one line feed at the end.
    EXPECT_EQ(r.out, base::StrCat("{\n  \"encrypted\": true,\n  \"file\": \"", out, "\",\n  \"name\": \"", name,
                                  "\",\n  \"plain_sha256\": \"", f.value("plain_sha256", ""), "\",\n  \"sha256\": \"",
                                  f.value("sha256", ""), "\",\n  \"size\": ", c.sealed, ",\n  \"wrapped_dek\": \"",
                                  f.value("wrapped_dek", ""), "\"\n}\n"));
    // The expected text above borrows its digests from the output itself, so it proves layout and
    // size only; these hashes, taken from the files on disk, prove the values.
    const auto plain_digest = artifact::HashFile(At(in)).value();
    const auto sealed_digest = artifact::HashFile(At(out)).value();
    EXPECT_EQ(f.value("plain_sha256", ""), plain_digest.sha256);
    EXPECT_EQ(f.value("sha256", ""), sealed_digest.sha256);
    EXPECT_EQ(sealed_digest.size, c.sealed);
    EXPECT_EQ(runtest::Mode(At(out)), 0644u);

    const auto wrapped = base::Base64Decode(f.value("wrapped_dek", "")).value();
    std::string opened, why;
    // The reader gets only what an outsider would have: the sealed bytes, the key from the shares,
    // and the wrapped key and name from the command. This is also what checks wrapped_dek, which
    // has no expected value of its own.
    ASSERT_TRUE(rawopen::Open(Read(At(out)), MasterKey(), wrapped, name, &opened, &why)) << why;
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both strings, megabytes long, on a
    // mismatch.
    EXPECT_TRUE(opened == plain) << opened.size() << " bytes opened";
    // The model name is bound into the sealing: one extra letter must make opening fail although
    // key and data are right.
    EXPECT_FALSE(rawopen::Open(Read(At(out)), MasterKey(), wrapped, name + "x", &opened, &why));
  }
}

TEST_F(SealTest, RootSignedManifestDescribesTheSealedFile) {
  Put("m.gguf", Pattern(123457, 9));
  auto r = Run({"seal", "-in", "m.gguf", "-out", "m.owe", "-model", "qwen2-7b", "-kek-shares", kek_list_, "-root",
                "root/root.pem", "-root-shares", root_list_});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto f = nlohmann::json::parse(r.out);
  // Must stop the test here, since f is const and indexing a missing member of a const json object
  // is undefined.
  ASSERT_TRUE(f.contains("manifest"));
  EXPECT_TRUE(r.out.find("\n  \"manifest\": {\n    \"body\": \"") != std::string::npos) << r.out;
  const std::string body = CheckSignature(f.at("manifest"));
  // Compared as text, not as parsed JSON, because the signature covers bytes: member order and the
  // absence of spaces are part of the format. The -1 default makes a missing size fail the
  // comparison instead of throwing.
  EXPECT_EQ(body, base::StrCat(R"({"model":"qwen2-7b","sha256":")", f.value("sha256", ""), R"(","size":)",
                               f.value("size", int64_t{-1}), R"(,"encrypted":true,"plain_sha256":")",
                               f.value("plain_sha256", ""), R"("})"));
  EXPECT_EQ(f.value("sha256", ""), artifact::HashFile(At("m.owe")).value().sha256);
  // The project's own verifier accepts it against the root, as a node would.
  artifact::Signed s{base::Base64Decode(f["manifest"].value("body", "")).value(),
                     base::Base64Decode(f["manifest"].value("signature", "")).value()};
  auto m = s.Verify(Read(At("root/root.pem")));
  ASSERT_TRUE(m.has_value()) << m.error().message();
  // The signed digest and size are those of the sealed file, so m.owe is the file to check, not
  // m.gguf.
  EXPECT_TRUE(m->CheckFile(At("m.owe")).has_value());
}

TEST_F(SealTest, ManifestPrintsDigestAndOptionallyTheRootsSignature) {
  const std::string data = Pattern(5000, 3);
  Put("plain.gguf", data);
  const auto digest = artifact::HashFile(At("plain.gguf")).value();

  auto alone = Run({"manifest", "-in", "plain.gguf"});
  ASSERT_EQ(alone.status, 0) << alone.err;
  // Unlike seal, this command prints compact JSON on a single line; without the root flags no
  // model name is needed.
  EXPECT_EQ(alone.out, base::StrCat(R"({"sha256":")", digest.sha256, R"(","size":5000})", "\n"));

  auto signed_run =
      Run({"manifest", "-in", "plain.gguf", "-model", "tiny", "-root", "root/root.pem", "-root-shares", root_list_});
  ASSERT_EQ(signed_run.status, 0) << signed_run.err;
  EXPECT_EQ(std::count(signed_run.out.begin(), signed_run.out.end(), '\n'), 1);
  const auto f = nlohmann::json::parse(signed_run.out);
  // items() walks the members in sorted order whatever the printed order was, so this checks which
  // members exist; the prefix check below covers the printed text.
  std::vector<std::string> keys;
  for (const auto& [k, v] : f.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"manifest", "sha256", "size"}));
  EXPECT_TRUE(base::HasPrefix(signed_run.out, R"({"manifest":{"body":")")) << signed_run.out;
  // A plain file's body ends after size: "encrypted" and "plain_sha256" appear only in the
  // manifest of a sealed file.
  EXPECT_EQ(CheckSignature(f.at("manifest")),
            base::StrCat(R"({"model":"tiny","sha256":")", digest.sha256, R"(","size":5000})"));
}

TEST_F(SealTest, FailuresPrintNothingAndKeepFiles) {
  Put("m.gguf", "weights");
  Put("taken.owe", "sealed earlier");
  struct Case {
    std::string name;
    std::vector<std::string> args;
    // When this is empty, err_part is used instead.
    std::string err;       // the whole error text, or
    std::string err_part;  // a part of it
  };
  // The rows also pin which complaint comes first: seal without flags reports the missing shares,
  // not the missing input. In "open : " nothing stands before the colon because the path is empty.
  // Each seal row that names an output uses a different one, so no row can trip over a file left
  // by another.
  const Case cases[] = {
      {"seal without flags", {"seal"}, "no key shares given", ""},
      {"seal without -in", {"seal", "-out", "a.owe", "-model", "m", "-kek-shares", kek_list_}, "", "open : "},
      {"seal over an existing file",
       {"seal", "-in", "m.gguf", "-out", "taken.owe", "-model", "m", "-kek-shares", kek_list_},
       "taken.owe: file exists", ""},
      {"seal with one master-key share", {"seal", "-in", "m.gguf", "-out", "b.owe", "-kek-shares", "kek/kek-share-1.txt"},
       "need at least 2 shares", ""},
      {"seal, root without a name",
       {"seal", "-in", "m.gguf", "-out", "c.owe", "-kek-shares", kek_list_, "-root", "root/root.pem", "-root-shares",
        root_list_},
       "a root-signed manifest needs the model name (-model)", ""},
      {"seal, root without shares",
       {"seal", "-in", "m.gguf", "-out", "d.owe", "-model", "m", "-kek-shares", kek_list_, "-root", "root/root.pem"},
       "no key shares given", ""},
      {"manifest without flags", {"manifest"}, "", "open : "},
      {"manifest, root without a name",
       {"manifest", "-in", "m.gguf", "-root", "root/root.pem", "-root-shares", root_list_},
       "a root-signed manifest needs the model name (-model)", ""},
      {"manifest, two root shares",
       {"manifest", "-in", "m.gguf", "-model", "m", "-root", "root/root.pem", "-root-shares",
        "root/root-share-1.txt,root/root-share-2.txt"},
       "the 2 shares given do not rebuild this root's key", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Run(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // These errors come from running the command, so a usage text would mean that flag parsing had
    // rejected the call instead.
    EXPECT_EQ(r.err.find("usage"), std::string::npos) << r.err;
    if (!c.err.empty()) {
      // Matching the end of the output also shows that nothing is printed after the error line.
      EXPECT_TRUE(base::HasSuffix(r.err, ErrorLine(c.args[0], c.err))) << r.err;
    } else {
      // The message is left open after the given part, so the reason for the failed open is not
      // tied to exact words.
      EXPECT_NE(r.err.find(base::StrCat(" ERROR ", c.args[0], " err=\"", c.err_part)), std::string::npos) << r.err;
    }
  }
  // Refusing to overwrite must also leave the old content as it was, not just return an error.
  EXPECT_EQ(Read(At("taken.owe")), "sealed earlier");
  EXPECT_FALSE(fs::exists(At("a.owe")));
  EXPECT_FALSE(fs::exists(At("b.owe")));  // share errors come before any file is touched
}

}  // namespace
