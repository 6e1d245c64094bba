/*
 * Runs sealModel and addRootManifest on real files and checks what they return, what they leave on
 * disk and how they refuse. The first fixture makes a temporary folder and a master key split into
 * shares; the second adds a root certificate and share files on top of it. Successful seals are
 * unwrapped and decrypted again with the fixture's own copy of the master key, and manifests are
 * verified against the root before their text is compared. Refusal tests check both the message
 * and that no output file or manifest member was left behind.
 */
#include "dravok/cli/seal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "artifact/dek.h"
#include "artifact/manifest.h"
#include "artifact/sealed.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/strings.h"
#include "pki/ca.h"

namespace cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The plaintext size of a full chunk, 4194304 bytes; the size cases below sit on either side of
// it.
constexpr uint32_t kChunk = 4u << 20;
// The fixed cost of a file with a single chunk, 31 bytes. Every further chunk adds another 16, so
// kChunk + 1 plain bytes give 31 + 4194304 + 1 + 16 = 4194352.
constexpr int64_t kOverhead = 15 + 16;  // header, and a tag per chunk

// Makes repeatable content, so a test can build the expected plaintext again instead of keeping
// it. Byte 1 is 7919 >> 3 = 989, which the cast cuts to 0xDD. The sequence repeats every 2048
// bytes, because only the low 11 bits of the product reach the result.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7919) >> 3);
  return s;
}

// Digests the file as it is on disk, independently of the values sealModel reports.
std::string Sha256(const fs::path& p) { return artifact::HashFile(p).value().sha256; }

// Gives each test its own folder and master key. Keeping kek_ beside its shares lets a test unwrap
// a data key directly, while sealModel sees only the shares.
class SealModelTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so the template has to be a writable string,
    // and dir_ is set only once the folder exists.
    std::string tmpl = (fs::temp_directory_path() / "sealmodel-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    kek_ = artifact::NewDEK().value();
    // Five shares with a threshold of three, so Quorum hands over just enough of them.
    kek_shares_ = artifact::Split(kek_.span(), 5, 3).value();
  }
  // gtest also calls this after a failed assertion, so the folder goes away whatever the test's
  // outcome.
  void TearDown() override { fs::remove_all(dir_); }

  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  // Uses EXPECT because a fatal ASSERT cannot be used in a function that returns a value.
  std::string Put(const std::string& name, const std::string& content) {
    EXPECT_TRUE(base::WriteFileAtomic(Path(name), content).has_value());
    return Path(name);
  }
  // Shares five, one and three: a set that is neither in order nor consecutive, so sealing must
  // not depend on either.
  std::vector<std::string> Quorum() const { return {kek_shares_[4], kek_shares_[0], kek_shares_[2]}; }

  // Opens a sealed file with the project's own reader (the raw-OpenSSL check lives with
  // the program tests).
  std::string Open(const Fields& f) {
    auto wrapped = base::Base64Decode(f.at("wrapped_dek").get<std::string>()).value();
    // The name field is passed as the model, so this opens only when the fields carry the same
    // name the key was wrapped for.
    auto dek = artifact::UnwrapDEK(kek_.span(), wrapped, f.at("name").get<std::string>()).value();
    const std::string sealed = base::ReadFile(f.at("file").get<std::string>()).value();
    artifact::MemoryReader r(base::AsBytes(sealed));
    base::Bytes plain;
    artifact::BytesWriter w(plain);
    EXPECT_TRUE(artifact::Decrypt(w, r, dek.span()).has_value());
    return std::string(base::AsString(plain));
  }

  fs::path dir_;
  base::SecretBytes kek_;
  std::vector<std::string> kek_shares_;
};

TEST_F(SealModelTest, FieldsDescribeTheSealedFileAndItsPlaintext) {
  struct Case {
    size_t plain;
    int64_t sealed;
  };
  const Case cases[] = {
      {0, kOverhead},                       // one empty chunk
      {1, kOverhead + 1},
      {kChunk, kOverhead + kChunk},         // exactly one full chunk
      {kChunk + 1, kOverhead + kChunk + 1 + 16},  // a second chunk of one byte
  };
  // Each size gets its own output name because sealModel refuses a path that already exists.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plain);
    const std::string in = Put("in-" + std::to_string(c.plain), Pattern(c.plain));
    const std::string out = Path("out-" + std::to_string(c.plain) + ".owe");
    auto f = sealModel(in, out, "llama-3-8b", Quorum());
    ASSERT_TRUE(f.has_value()) << f.error().message();
    std::vector<std::string> keys;
    // Comparing the whole list of names also catches a member that was added, which lookups by
    // name would miss.
    for (const auto& [k, v] : *f) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"encrypted", "file", "name", "plain_sha256", "sha256", "size",
                                               "wrapped_dek"}));
    EXPECT_EQ(f->at("name"), "llama-3-8b");
    EXPECT_EQ(f->at("file"), out);
    EXPECT_EQ(f->at("encrypted"), true);
    EXPECT_EQ(f->at("size"), c.sealed);
    EXPECT_EQ(static_cast<int64_t>(fs::file_size(out)), c.sealed);
    EXPECT_EQ(f->at("sha256"), Sha256(out));
    EXPECT_EQ(f->at("plain_sha256"), Sha256(in));
    EXPECT_EQ(base::Base64Decode(f->at("wrapped_dek").get<std::string>()).value().size(), 60u);
    EXPECT_EQ(fs::status(out).permissions() & fs::perms::mask, static_cast<fs::perms>(0644));
    // The full round trip: the returned fields and the master key are enough to get the input
    // back, the empty file included.
    EXPECT_EQ(Open(*f), Pattern(c.plain));
  }
}

TEST_F(SealModelTest, TheWrappedKeyIsBoundToTheModelName) {
  const std::string in = Put("in", "weights");
  auto f = sealModel(in, Path("a.owe"), "model-a", Quorum());
  ASSERT_TRUE(f.has_value()) << f.error().message();
  auto wrapped = base::Base64Decode(f->at("wrapped_dek").get<std::string>()).value();
  // The control for the failure below: the same key and bytes open under the right name, so only
  // the name can be the cause.
  EXPECT_TRUE(artifact::UnwrapDEK(kek_.span(), wrapped, "model-a").has_value());
  auto other = artifact::UnwrapDEK(kek_.span(), wrapped, "model-b");
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().message(), "wrapped key does not open for model \"model-b\"");
}

TEST_F(SealModelTest, SealingTwiceUsesFreshKeysAndNonces) {
  const std::string in = Put("in", Pattern(100000));
  auto a = sealModel(in, Path("a.owe"), "m", Quorum());
  auto b = sealModel(in, Path("b.owe"), "m", Quorum());
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_NE(a->at("sha256"), b->at("sha256"));
  EXPECT_NE(a->at("wrapped_dek"), b->at("wrapped_dek"));
  EXPECT_EQ(a->at("plain_sha256"), b->at("plain_sha256"));
  EXPECT_EQ(a->at("size"), b->at("size"));
  const std::string sa = base::ReadFile(Path("a.owe")).value(), sb = base::ReadFile(Path("b.owe")).value();
  ASSERT_EQ(sa.size(), sb.size());
  size_t same = 0;
  // Two unrelated random bytes agree once in 256, so about 390 matches are expected in these
  // 100031-byte files, while the limit is 100031 / 64 = 1562. A repeated key and nonce would make
  // nearly all bytes match.
  for (size_t i = 4 + 4; i < sa.size(); ++i) same += sa[i] == sb[i];
  EXPECT_LT(same, sa.size() / 64);  // nonce prefix and every chunk differ, not just a byte here and there
}

// The input is read in one pass: a pipe, whose bytes can be read only once, seals to a
// file whose plain_sha256 is the digest of exactly what was sealed.
TEST_F(SealModelTest, PlainDigestComesFromTheBytesThatWereSealed) {
  const std::string fifo = Path("pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // More than one chunk, so the reader has to carry on across a chunk boundary while the pipe
  // delivers smaller pieces.
  const std::string data = Pattern(kChunk + 12345);
  // The writer needs its own thread: opening a pipe for writing blocks until a reader opens it,
  // and that reader is the sealModel call below.
  std::jthread feeder([&] {
    int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    for (size_t off = 0; off < data.size();) {
      // A write may take fewer bytes than offered, so the offset moves by what was really taken.
      ssize_t n = ::write(fd, data.data() + off, std::min<size_t>(65536, data.size() - off));
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    ::close(fd);
  });
  auto f = sealModel(fifo, Path("p.owe"), "piped", Quorum());
  feeder.join();
  ASSERT_TRUE(f.has_value()) << f.error().message();
  // The expected digest comes from an ordinary file with the same data, since the pipe is already
  // drained.
  EXPECT_EQ(f->at("plain_sha256"), artifact::HashFile(Put("copy", data)).value().sha256);
  EXPECT_EQ(Open(*f), data);
}

TEST_F(SealModelTest, RefusalsLeaveFilesAsTheyWere) {
  const std::string in = Put("in", "plain weights");
  const std::string existing = Put("existing.owe", "an earlier sealed file");
  struct Case {
    std::string name;
    std::string in, out;
    std::vector<std::string> shares;
    std::string error;     // exact message, or empty
    std::string contains;  // else part of it
  };
  const Case cases[] = {
      {"output exists", in, existing, Quorum(), existing + ": file exists", ""},
      {"one share", in, Path("new1.owe"), {kek_shares_[0]}, "need at least 2 shares", ""},
      {"repeated share", in, Path("new2.owe"), {kek_shares_[1], kek_shares_[1]}, "duplicate share", ""},
      {"malformed share", in, Path("new3.owe"), {kek_shares_[0], "2-zz"}, "share 2 is malformed", ""},
      {"missing input", Path("absent"), Path("new4.owe"), Quorum(), "", Path("absent")},
      {"input is a folder", dir_.string(), Path("new5.owe"), Quorum(), "", "Is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Looked up before the call, because it decides what must hold afterwards: an existing file
    // keeps its content, and a new path stays absent.
    const bool existed = fs::exists(c.out);
    auto f = sealModel(c.in, c.out, "m", c.shares);
    ASSERT_FALSE(f.has_value());
    if (!c.error.empty()) {
      EXPECT_EQ(f.error().message(), c.error);
    } else {
      EXPECT_NE(f.error().message().find(c.contains), std::string::npos) << f.error().message();
    }
    if (existed) {
      EXPECT_EQ(base::ReadFile(c.out).value(), "an earlier sealed file");
    } else {
      // Holds for bad shares and for unreadable input alike, so a failed seal leaves no partial
      // file to be mistaken for a model.
      EXPECT_FALSE(fs::exists(c.out));
    }
  }
}

// Adds a three-of-five root key. Its shares lie in files because addRootManifest takes a
// comma-separated list of paths, unlike sealModel, which takes the share texts.
class SealRootManifestTest : public SealModelTest {
 protected:
  void SetUp() override {
    SealModelTest::SetUp();
    auto root = pki::NewRoot(5, 3, 24h).value();
    root_pem_ = Put("root.pem", root.pem);
    // Each file ends in a newline, so the share reader has to cope with one.
    for (size_t i = 0; i < root.shares.size(); ++i)
      share_files_.push_back(Put("root-share-" + std::to_string(i + 1) + ".txt", root.shares[i] + "\n"));
    quorum_ = base::StrCat(share_files_[1], ",", share_files_[3], ",", share_files_[4]);
  }

  // The body as carried, after its signature has verified against the root.
  std::string VerifiedBody(const Fields& f) {
    const auto& m = f.at("manifest");
    artifact::Signed s{base::Base64Decode(m.at("body").get<std::string>()).value(),
                       base::Base64Decode(m.at("signature").get<std::string>()).value()};
    // Checks the signature over the decoded bytes, and those same bytes are what the caller then
    // compares.
    auto checked = s.Verify(base::ReadFile(root_pem_).value());
    EXPECT_TRUE(checked.has_value()) << (checked ? "" : checked.error().message());
    return std::string(base::AsString(s.body));
  }

  std::string root_pem_;
  std::vector<std::string> share_files_;
  std::string quorum_;
};

TEST_F(SealRootManifestTest, SignsWhatTheFieldsSay) {
  Fields sealed = sealModel(Put("in", "weights"), Path("m.owe"), "qwen-7b", Quorum()).value();
  ASSERT_TRUE(addRootManifest(sealed, root_pem_, quorum_).has_value());
  // Compared as exact text because the signature covers bytes: the member order is fixed and is
  // not alphabetical, and name appears as model.
  EXPECT_EQ(VerifiedBody(sealed), base::StrCat(R"({"model":"qwen-7b","sha256":")", sealed.at("sha256").get<std::string>(),
                                               R"(","size":)", sealed.at("size").get<int64_t>(),
                                               R"(,"encrypted":true,"plain_sha256":")",
                                               sealed.at("plain_sha256").get<std::string>(), R"("})"));

  // A plain file's manifest carries neither encrypted nor plain_sha256.
  Fields plain{{"name", "tiny"}, {"sha256", std::string(64, 'a')}, {"size", 12}, {"encrypted", false},
               {"plain_sha256", std::string(64, 'b')}};
  ASSERT_TRUE(addRootManifest(plain, root_pem_, quorum_).has_value());
  EXPECT_EQ(VerifiedBody(plain), base::StrCat(R"({"model":"tiny","sha256":")", std::string(64, 'a'), R"(","size":12})"));
}

TEST_F(SealRootManifestTest, RefusesWithoutNameOrQuorum) {
  // A valid certificate whose key the fixture's shares do not belong to.
  const std::string other_root = Put("other.pem", pki::NewRoot(3, 2, 24h).value().pem);
  struct Case {
    std::string name;
    Fields fields;
    std::string root, shares;
    std::string error;
  };
  const Fields no_name{{"sha256", std::string(64, 'a')}, {"size", 1}};
  const Fields empty_name{{"name", ""}, {"sha256", std::string(64, 'a')}, {"size", 1}};
  const Fields named{{"name", "m"}, {"sha256", std::string(64, 'a')}, {"size", 1}};
  const Case cases[] = {
      {"absent name", no_name, root_pem_, quorum_, "a root-signed manifest needs the model name (-model)"},
      {"empty name", empty_name, root_pem_, quorum_, "a root-signed manifest needs the model name (-model)"},
      {"two shares", named, root_pem_, base::StrCat(share_files_[0], ",", share_files_[1]),
       "the 2 shares given do not rebuild this root's key"},
      {"another root", named, other_root, quorum_, "the 3 shares given do not rebuild this root's key"},
      {"no shares", named, root_pem_, " , ", "no key shares given"},
  };
  // Copied because addRootManifest changes the fields it is given and the table is const.
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    auto st = addRootManifest(c.fields, c.root, c.shares);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), c.error);
    // A refused signing must not leave a manifest member that would be printed with the other
    // fields.
    EXPECT_FALSE(c.fields.contains("manifest"));
  }
}

}  // namespace
}  // namespace cli
