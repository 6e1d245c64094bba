// The key ceremonies as an operator runs them: the built dravok writing real folders,
// checked with the openssl tool where an outside verifier can speak.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "artifact/dek.h"
#include "base/files.h"
#include "base/strings.h"
#include "dravok/tests/run.h"
#include "pki/ca.h"
#include "pki/cert.h"
#include "pki/x509gen.h"
#include "re2/re2.h"

namespace {

namespace fs = std::filesystem;
using runtest::Dravok;
using runtest::Mode;
using runtest::Read;

// Every file under a folder with its bytes, to show a refused run changed nothing.
std::map<std::string, std::string> Snapshot(const fs::path& dir) {
  std::map<std::string, std::string> files;
  // Links are followed and a dangling one is no regular file, so it does not appear in the map;
  // nor do empty folders.
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) files[e.path().string()] = Read(e.path());
  return files;
}

// Begins with the space after whatever the log puts in front, so callers match it as the end of
// the output. err goes between the quotes as it is, without escaping.
std::string ErrorLine(std::string_view cmd, std::string_view err) {
  return base::StrCat(" ERROR ", cmd, " err=\"", err, "\"\n");
}

// Runs the built program in a scratch folder of its own for each test. Relative paths in the
// arguments resolve there, so a name such as "root/root.pem" can be given to a command and,
// through At, be read back by the test.
class CeremonyTest : public testing::Test {
 protected:
  fs::path At(const std::string& name) const { return dir_ / name; }
  runtest::Run Run(const std::vector<std::string>& args) { return Dravok(args, dir_.path()); }
  // The share files of a ceremony folder, by index from 1.
  std::string Share(const std::string& folder, std::string_view kind, int i) const {
    // The path is relative, so it fits both a command's argument and At.
    return base::StrCat(folder, "/", kind, "-share-", i, ".txt");
  }
  // A root made by root-init into folder (5 shares, any 3).
  void MakeRoot(const std::string& folder) {
    auto r = Run({"root-init", "-out", folder});
    // A failed ASSERT leaves only this helper; the calling test goes on.
    ASSERT_EQ(r.status, 0) << r.err;
  }
  // Keeps the order of idx, so a test can hand in shares out of order: {5, 3} gives
  // "root/root-share-5.txt,root/root-share-3.txt".
  std::string Shares(const std::string& folder, std::vector<int> idx) const {
    std::vector<std::string> names;
    for (int i : idx) names.push_back(Share(folder, "root", i));
    return base::Join(names, ",");
  }

  runtest::Scratch dir_;
};

TEST_F(CeremonyTest, BadShareCountsMakeNoFolderAndNoFile) {
  struct Case {
    std::vector<std::string> args;
  };
  // Cases that leave out a count use its default of 5 shares or threshold 3. 4294967301 is 2^32 +
  // 5: cut to 32 bits it would be 5, and a threshold of 2 would then pass.
  const Case cases[] = {
      {{"root-init", "-threshold", "1"}},
      {{"root-init", "-shares", "2", "-threshold", "3"}},
      {{"root-init", "-shares", "256"}},
      {{"root-init", "-shares", "4294967301", "-threshold", "2"}},  // not narrowed into range
      {{"kek-init", "-threshold", "1"}},
      {{"kek-init", "-shares", "2", "-threshold", "3"}},
      {{"kek-init", "-shares", "256"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(base::Join(c.args, " "));
    std::vector<std::string> args = c.args;
    // Two levels, neither of which exists, so that the check on "made" below also shows that no
    // parent folder was left behind.
    args.insert(args.end(), {"-out", "made/here"});
    auto r = Run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(base::HasSuffix(r.err, ErrorLine(c.args[0], "need 2 <= threshold <= shares <= 255"))) << r.err;
    EXPECT_FALSE(fs::exists(At("made")));
  }
}

TEST_F(CeremonyTest, SharesAreWrittenOnePerFileOwnerOnly) {
  struct Case {
    std::string cmd, kind, out, stdout_line;
  };
  // Both output folders lie in parents that do not exist yet, so the command must create the whole
  // path.
  const Case cases[] = {
      {"root-init", "root", "deep/er/root",
       "root CA created; its key was split into 5 shares (any 3 use it) and never stored. Give root.pem to every "
       "component as its -ca.\n"},
      {"kek-init", "kek", "vault/kek",
       "master key split into 5 shares, any 3 rebuild it; written to vault/kek. The key itself was never stored.\n"},
  };
  // A share is its index, a dash and 64 hex digits, which are 32 bytes: as long as the secret it
  // helps to rebuild.
  const RE2 share_text("([1-5])-[0-9a-f]{64}\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd);
    auto r = Run({c.cmd, "-shares", "5", "-threshold", "3", "-out", c.out});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.stdout_line);
    EXPECT_EQ(Mode(At(c.out)), 0700u);
    // The parent made on the way must be as closed as the folder itself.
    EXPECT_EQ(Mode(At(fs::path(c.out).parent_path())), 0700u);
    std::vector<std::string> texts;
    for (int i = 1; i <= 5; ++i) {
      const fs::path p = At(Share(c.out, c.kind, i));
      EXPECT_EQ(Mode(p), 0600u) << p;
      std::string index;
      const std::string text = Read(p);
      ASSERT_TRUE(RE2::FullMatch(text, share_text, &index)) << text;
      EXPECT_EQ(index, std::to_string(i));
      texts.push_back(text);
    }
    EXPECT_FALSE(fs::exists(At(Share(c.out, c.kind, 6))));
    // Any three rebuild one secret; two rebuild something else.
    auto a = artifact::Combine({texts[0], texts[1], texts[2]});
    // Shares 5, 3 and 4 have only share 3 in common with the first set and come out of order, so
    // equal results speak for any three.
    auto b = artifact::Combine({texts[4], texts[2], texts[3]});
    // Combine succeeds with too few shares and gives a wrong value. Success therefore proves no
    // quorum; a caller must compare the result with something known, such as the public key in the
    // root certificate.
    auto two = artifact::Combine({texts[0], texts[1]});
    ASSERT_TRUE(a && b && two);
    EXPECT_EQ(a->size(), 32u);
    EXPECT_TRUE(a->Equals(b->span()));
    EXPECT_FALSE(a->Equals(two->span()));
    if (c.kind == "root") {
      const std::string pem = Read(At(c.out + "/root.pem"));
      // The certificate is handed to every component and holds no secret, so it alone in the
      // folder is readable by others.
      EXPECT_EQ(Mode(At(c.out + "/root.pem")), 0644u);
      EXPECT_TRUE(base::HasPrefix(pem, "-----BEGIN CERTIFICATE-----\n")) << pem;
      auto certs = pki::ParseCertsPEM(pem);
      ASSERT_TRUE(certs.has_value());
      ASSERT_EQ(certs->size(), 1u);
      // The shares hold the seed of the key the certificate names.
      auto key = pki::KeyFromSeed(a->span());
      ASSERT_TRUE(key.has_value());
      EXPECT_EQ(base::Bytes(pki::PublicHalf(*key).begin(), pki::PublicHalf(*key).end()), certs->at(0).PublicKey());
    } else {
      size_t n = 0;
      for (const auto& e : fs::directory_iterator(At(c.out))) n += e.is_regular_file();
      // Exactly the five shares: a sixth file could be the key itself, which the command says was
      // never stored.
      EXPECT_EQ(n, 5u);
    }
  }
}

// A second ceremony into a folder that holds shares would leave the keepers with shares
// of a key that no longer exists: it is refused before anything is written.
TEST_F(CeremonyTest, AUsedFolderIsRefusedAndKeptByteForByte) {
  struct Case {
    std::string name;
    std::vector<std::string> first, second;
    std::string refused;  // the file named in the refusal
  };
  // An empty last field means that the second run must succeed. The refusal names the first file
  // found in the way: root.pem for a root, even where its shares exist too, and share 1 for a kek.
  const Case cases[] = {
      {"root again", {"root-init", "-out", "r1"}, {"root-init", "-out", "r1"}, "r1/root.pem"},
      {"root, more shares", {"root-init", "-out", "r2"}, {"root-init", "-shares", "7", "-out", "r2"}, "r2/root.pem"},
      {"kek again", {"kek-init", "-out", "k1"}, {"kek-init", "-out", "k1"}, "k1/kek-share-1.txt"},
      {"kek, fewer shares", {"kek-init", "-out", "k2"}, {"kek-init", "-shares", "3", "-threshold", "2", "-out", "k2"},
       "k2/kek-share-1.txt"},
      {"kek over root folder", {"root-init", "-out", "m"}, {"kek-init", "-out", "m"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto first = Run(c.first);
    ASSERT_EQ(first.status, 0) << first.err;
    // Takes the last argument as the folder, so each first command must end with its -out value.
    const fs::path folder = At(c.first.back());
    const auto before = Snapshot(folder);
    auto second = Run(c.second);
    if (c.refused.empty()) {
      // Share files of another kind have other names and stay as they were.
      EXPECT_EQ(second.status, 0) << second.err;
      // Only the earlier files are compared, as the folder now holds the new kek shares as well.
      for (const auto& [path, bytes] : before) EXPECT_EQ(Read(path), bytes) << path;
      continue;
    }
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.out, "");
    EXPECT_TRUE(base::HasSuffix(second.err, ErrorLine(c.second[0], c.refused + ": file exists"))) << second.err;
    // Comparing whole maps catches an added file as well as a changed or removed one.
    EXPECT_EQ(Snapshot(folder), before);
  }
}

TEST_F(CeremonyTest, OneLeftoverShareRefusesTheWholeSet) {
  ASSERT_TRUE(base::EnsureDir(At("k")).has_value());
  // Only share 4 is in the way. A command that wrote shares in turn until it met an existing file
  // would leave 1 to 3 behind, and the snapshot below would show them.
  ASSERT_TRUE(base::WriteFileAtomic(At("k/kek-share-4.txt"), "4-00\n").has_value());
  ASSERT_TRUE(base::WriteFileAtomic(At("k/notes.txt"), "keepers: a, b, c\n").has_value());
  // Share 9 lies outside a set of 5 and inside a set of 9. In both runs share 4 is the one named,
  // as the lower index is met first.
  fs::create_symlink("nowhere", At("k/kek-share-9.txt"));
  for (auto shares : {"5", "9"}) {
    SCOPED_TRACE(shares);
    auto r = Run({"kek-init", "-shares", shares, "-out", "k"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(base::HasSuffix(r.err, ErrorLine("kek-init", "k/kek-share-4.txt: file exists"))) << r.err;
    EXPECT_EQ(Snapshot(At("k")), (std::map<std::string, std::string>{{At("k/kek-share-4.txt").string(), "4-00\n"},
                                                                      {At("k/notes.txt").string(), "keepers: a, b, c\n"}}));
  }
  // A dangling link counts as a file: creating through it would write somewhere else.
  ASSERT_TRUE(base::EnsureDir(At("k4")).has_value());
  // Share 5 is the last of the default set, and the link is the only thing in the folder, so the
  // refusal can come from nothing else. A plain existence test follows links and would report this
  // name as free.
  fs::create_symlink("nowhere", At("k4/root-share-5.txt"));
  auto r = Run({"root-init", "-out", "k4"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(base::HasSuffix(r.err, ErrorLine("root-init", "k4/root-share-5.txt: file exists"))) << r.err;
  // root.pem has no file in its way, so its absence shows that all names are checked before the
  // first write.
  EXPECT_FALSE(fs::exists(At("k4/root.pem")));
}

TEST_F(CeremonyTest, AnyQuorumIssuesAnIntermediateThatOpenSSLAccepts) {
  MakeRoot("root");
  struct Case {
    std::vector<int> shares;
    std::string ttl;  // empty: the default
    std::string valid;
  };
  // The quorums differ in members, order and size: exactly three, out of order, and all five. The
  // last two also give a lifetime, which the output shows in full form, so 90m comes back as
  // 1h30m0s.
  const Case cases[] = {
      {{1, 2, 3}, "", "720h0m0s"},
      {{5, 3, 1}, "", "720h0m0s"},
      {{4, 2, 5}, "48h", "48h0m0s"},
      {{2, 4, 1, 5, 3}, "90m", "1h30m0s"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A folder for each case, tls1 to tls4, so that no run finds the files of the one before.
    const std::string out = "tls" + std::to_string(++n);
    SCOPED_TRACE(out);
    std::vector<std::string> args = {"intermediate", "-root", "root/root.pem", "-root-shares",
                                     Shares("root", c.shares), "-out", out};
    if (!c.ttl.empty()) args.insert(args.end(), {"-ttl", c.ttl});
    auto r = Run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, base::StrCat("intermediate CA for the controller written to ", out, ", valid ", c.valid,
                                  "; issue the next one before then.\n"));
    EXPECT_EQ(Mode(At(out)), 0700u);
    // Here root.pem is owner-only too, unlike the copy that root-init writes as 0644.
    for (auto f : {"root.pem", "ca.pem", "ca.key"}) EXPECT_EQ(Mode(At(out) / f), 0600u) << f;
    EXPECT_EQ(Read(At(out + "/root.pem")), Read(At("root/root.pem")));
    EXPECT_EQ(Read(At(out + "/ca.key")).size(), 64u);

    // Runs inside the output folder with its own root.pem as the only anchor, so the folder must
    // be enough by itself.
    auto v = runtest::Program({"openssl", "verify", "-x509_strict", "-CAfile", "root.pem", "ca.pem"}, At(out));
    EXPECT_EQ(v.status, 0) << v.out << v.err;
    EXPECT_EQ(v.out, "ca.pem: OK\n");

    // The folder loads as the controller's two-tier CA, and its leaves chain to the root.
    auto ca = pki::LoadOrCreateCA(At(out));
    ASSERT_TRUE(ca.has_value()) << ca.error().message();
    EXPECT_TRUE(ca->TwoTier);
    auto key = pki::GenerateKey();
    ASSERT_TRUE(key.has_value());
    // Issue gets only the public half; the node's private key stays with the test.
    auto leaf = ca->Issue(pki::PublicHalf(*key), "node", std::chrono::hours(1));
    ASSERT_TRUE(leaf.has_value()) << leaf.error().message();
    auto certs = pki::ParseCertsPEM(*leaf);
    ASSERT_TRUE(certs.has_value());
    // Writes just the first certificate, the leaf, so that the checks below decide themselves
    // whether the intermediate is supplied.
    ASSERT_TRUE(base::WriteFileAtomic(At(out + "/leaf.pem"), certs->at(0).PEM()).has_value());
    // A certificate given as -untrusted may link the chain but cannot end it, so the leaf must
    // still lead up to root.pem.
    v = runtest::Program(
        {"openssl", "verify", "-x509_strict", "-CAfile", "root.pem", "-untrusted", "ca.pem", "leaf.pem"}, At(out));
    EXPECT_EQ(v.status, 0) << v.out << v.err;
    EXPECT_EQ(v.out, "leaf.pem: OK\n");
    // Without the intermediate it does not chain: the check above is not vacuous.
    v = runtest::Program({"openssl", "verify", "-x509_strict", "-CAfile", "root.pem", "leaf.pem"}, At(out));
    EXPECT_NE(v.status, 0);
  }
}

TEST_F(CeremonyTest, IntermediateRefusalsWriteNothing) {
  MakeRoot("root");
  // A second root whose shares are valid in themselves but belong to another key.
  MakeRoot("other");
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string err;
  };
  // Two shares do combine, but into a seed that does not match root.pem, hence a message other
  // than the one for a single share, which cannot be combined. Three shares of the other root fail
  // in the same way as two of the right one. 87601h is one hour more than ten years of 365 days.
  // The list " , " has entries, but they are blank and count as none.
  const Case cases[] = {
      {"two shares", {"-root-shares", Shares("root", {4, 2})}, "the 2 shares given do not rebuild this root's key"},
      {"one share", {"-root-shares", Shares("root", {3})}, "need at least 2 shares"},
      {"a file named twice",
       {"-root-shares", base::StrCat(Share("root", "root", 1), ",", Share("root", "root", 2), ",",
                                     Share("root", "root", 1))},
       "duplicate share"},
      {"another root's shares", {"-root-shares", Shares("other", {1, 2, 3})},
       "the 3 shares given do not rebuild this root's key"},
      {"outlives the root", {"-root-shares", Shares("root", {1, 2, 3}), "-ttl", "87601h"},
       "intermediate would outlive the root"},
      {"no shares", {"-root-shares", " , "}, "no key shares given"},
      {"missing share file", {"-root-shares", Shares("root", {1, 2}) + ",root/root-share-8.txt"},
       "open root/root-share-8.txt: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"intermediate", "-root", "root/root.pem", "-out", "tls/new"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = Run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(base::HasSuffix(r.err, ErrorLine("intermediate", c.err))) << r.err;
    // Looks for the parent of tls/new, so a refused run must not have created even that.
    EXPECT_FALSE(fs::exists(At("tls")));
  }
  // Without -out there is no folder to write to.
  auto r = Run({"intermediate", "-root", "root/root.pem", "-root-shares", Shares("root", {1, 2, 3})});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // Checks only that the command itself reports the error, not how it words it.
  EXPECT_NE(r.err.find(" ERROR intermediate err="), std::string::npos) << r.err;
}

TEST_F(CeremonyTest, IntermediateReplacesTheControllersLastOne) {
  MakeRoot("root");
  const std::vector<std::string> args = {"intermediate", "-root", "root/root.pem", "-root-shares",
                                         Shares("root", {1, 3, 5}), "-out", "tls"};
  ASSERT_EQ(Run(args).status, 0);
  const std::string first_key = Read(At("tls/ca.key"));
  // The same arguments into the same folder succeed here, while root-init and kek-init refuse a
  // used folder: an intermediate expires and has to be renewed in place, and the root's shares can
  // issue another.
  ASSERT_EQ(Run(args).status, 0);
  // A renewal makes a fresh key instead of certifying the old one again.
  EXPECT_NE(Read(At("tls/ca.key")), first_key);
  auto ca = pki::LoadOrCreateCA(At("tls"));
  EXPECT_TRUE(ca.has_value()) << ca.error().message();
}

}  // namespace
