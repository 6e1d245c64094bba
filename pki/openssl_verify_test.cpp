// The chains we build, checked by an independent verifier: the `openssl verify`
// command-line program.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/files.h"
#include "pki/ca.h"
#include "pki/x509gen.h"
#include "testing/ca/testca.h"

extern char** environ;

namespace pki {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
namespace fs = std::filesystem;

// The status stays -1 when openssl could not be started or was ended by a signal, so it can't be
// mistaken for an exit code.
struct ProgramRun {
  int status = -1;
  std::string output;
};

// Runs openssl with an argument vector (no shell), capturing its output.
ProgramRun OpenSSL(const std::vector<std::string>& args, const fs::path& out_file) {
  std::vector<char*> argv;
  std::string prog = "openssl";
  argv.push_back(prog.data());
  // argv holds bare pointers into prog and copy, because posix_spawnp wants non-const strings and
  // args is const. Neither may change or go out of scope before the spawn.
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The child performs these actions in order: stdout is opened on the file, then stderr is
  // duplicated from it. Sharing one open file keeps the two from overwriting each other, and
  // O_TRUNC drops the output of an earlier run.
  posix_spawn_file_actions_addopen(&fa, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid;
  ProgramRun run;
  int rc = posix_spawnp(&pid, "openssl", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    run.output = "spawn failed";
    return run;
  }
  int st = 0;
  waitpid(pid, &st, 0);
  run.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  run.output = base::ReadFile(out_file).value_or("");
  return run;
}

class OpenSSLVerifyTest : public testing::Test {
 protected:
  // Writes text to a file in the CA's folder and returns its path.
  std::string Put(const testca::TestCA& ca, const std::string& name, const std::string& text) {
    fs::path p = ca.Folder() / name;
    EXPECT_TRUE(base::WriteFileAtomic(p, text, 0644));
    return p.string();
  }
  // Calls for one CA share openssl.out and so must not overlap; the text is already in the result
  // when the next run truncates the file.
  ProgramRun Verify(const testca::TestCA& ca, std::vector<std::string> args) {
    return OpenSSL(args, ca.Folder() / "openssl.out");
  }
  // A certificate signed by the holder of key/cert as if it were a CA.
  std::string SignedBy(const base::SecretBytes& key, const std::string& cert_pem, bool as_ca) {
    auto subject = GenerateKey();
    auto pub = PublicPkey(PublicHalf(*subject));
    std::string id = ID(PublicHalf(*subject));
    CertSpec spec;
    spec.subject_key = pub->get();
    spec.common_name = "node " + id;
    spec.uris = {IdentityURI("node", id)};
    // openssl judges the dates by the system clock; this window lies around the present, so the
    // dates do not decide a result.
    spec.not_before = base::Time::Now() - 5min;
    spec.not_after = base::Time::Now() + 1h;
    if (as_ca) {
      spec.basic_constraints = "CA:TRUE";
      spec.key_usage = "digitalSignature,keyCertSign";
    } else {
      spec.key_usage = "digitalSignature";
      spec.ext_key_usage = "serverAuth,clientAuth";
    }
    auto issuer = ParseCertPEM(cert_pem);
    // cert_pem may be a leaf with no right to sign. The certificate is made all the same, and
    // refusing it is left to openssl.
    auto cert = MakeCert(spec, key, &*issuer);
    EXPECT_TRUE(cert) << cert.error().message();
    return cert->PEM();
  }
  // With two tiers this is the intermediate's key, the one that goes with ca.CA().Cert.
  base::SecretBytes CAKey(const testca::TestCA& ca) {
    return base::SecretBytes::FromString(*base::ReadFile(ca.Folder() / "ca.key"));
  }
};

TEST_F(OpenSSLVerifyTest, AcceptsOneTierLeaves) {
  testca::TestCA ca;
  auto leaf = ca.Issue("node");
  std::string anchor = Put(ca, "anchor.pem", ca.AnchorPEM());
  std::string file = Put(ca, "leaf.pem", leaf.cert_pem);
  for (std::string purpose : {"sslserver", "sslclient"}) {
    // -purpose tests the key usages for one side of TLS, and a node certificate has to serve as
    // both.
    auto r = Verify(ca, {"verify", "-x509_strict", "-purpose", purpose, "-CAfile", anchor, file});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_THAT(r.output, HasSubstr(": OK"));
  }
}

TEST_F(OpenSSLVerifyTest, AcceptsLeafIntermediateRoot) {
  testca::TestCA ca(testca::Tiers::kTwo);
  auto leaf = ca.Issue("controller");
  auto certs = ParseCertsPEM(leaf.cert_pem);
  ASSERT_EQ(certs->size(), 2u);
  std::string root = Put(ca, "anchor.pem", ca.AnchorPEM());
  std::string inter = Put(ca, "inter.pem", certs->at(1).PEM());
  std::string file = Put(ca, "leaf.pem", certs->at(0).PEM());
  // -untrusted certificates may help to build the chain but count for nothing until they lead to
  // the root in -CAfile.
  auto r = Verify(ca, {"verify", "-x509_strict", "-purpose", "sslserver", "-CAfile", root,
                       "-untrusted", inter, file});
  EXPECT_EQ(r.status, 0) << r.output;
  r = Verify(ca, {"verify", "-x509_strict", "-CAfile", root, inter});
  EXPECT_EQ(r.status, 0) << r.output;
  // Without the intermediate the leaf does not chain.
  r = Verify(ca, {"verify", "-CAfile", root, file});
  EXPECT_NE(r.status, 0) << r.output;
}

TEST_F(OpenSSLVerifyTest, RefusesALeafPresentedAsACA) {
  for (auto tiers : {testca::Tiers::kOne, testca::Tiers::kTwo}) {
    testca::TestCA ca(tiers);
    auto leaf = ca.Issue("node");
    // The leaf's own key signs, so the signature matches and only the missing CA right can break
    // the chain.
    std::string below = SignedBy(leaf.key, leaf.cert_pem, false);
    std::string anchor = Put(ca, "anchor.pem", ca.AnchorPEM());
    std::string chain = Put(ca, "chain.pem", leaf.cert_pem);  // leaf (+ intermediate)
    std::string file = Put(ca, "below.pem", below);
    auto r = Verify(ca, {"verify", "-CAfile", anchor, "-untrusted", chain, file});
    EXPECT_NE(r.status, 0) << r.output;
    // A failed spawn gives a non-zero status too; the message shows that openssl refused, and why.
    EXPECT_THAT(r.output, HasSubstr("invalid CA certificate")) << r.output;
  }
}

TEST_F(OpenSSLVerifyTest, PathLengthLimits) {
  // One tier (path length 0) and an intermediate (path length 0) sign leaves
  // only: a CA below them cannot issue.
  for (auto tiers : {testca::Tiers::kOne, testca::Tiers::kTwo}) {
    testca::TestCA ca(tiers);
    base::SecretBytes key = CAKey(ca);
    auto sub_key = GenerateKey();
    auto pub = PublicPkey(PublicHalf(*sub_key));
    CertSpec spec;
    spec.subject_key = pub->get();
    spec.common_name = "sub";
    spec.not_before = base::Time::Now() - 5min;
    spec.not_after = base::Time::Now() + 1h;
    // No path length is set here, so the limit that is exceeded comes from the CA above.
    spec.basic_constraints = "CA:TRUE";
    spec.key_usage = "keyCertSign";
    auto sub = MakeCert(spec, key, &ca.CA().Cert);
    ASSERT_TRUE(sub);
    std::string leaf = SignedBy(*sub_key, sub->PEM(), false);

    std::string anchor = Put(ca, "anchor.pem", ca.AnchorPEM());
    // One tier gives leaf, sub, anchor: one CA below a limit of 0. Two tiers give leaf, sub, Cert,
    // anchor, so the intermediate must be supplied as well, or the chain would fail for want of an
    // issuer instead.
    std::string untrusted = ca.CA().TwoTier ? ca.CA().Cert.PEM() + sub->PEM() : sub->PEM();
    std::string chain = Put(ca, "chain.pem", untrusted);
    std::string file = Put(ca, "leaf.pem", leaf);
    auto r = Verify(ca, {"verify", "-CAfile", anchor, "-untrusted", chain, file});
    EXPECT_NE(r.status, 0) << r.output;
    EXPECT_THAT(r.output, HasSubstr("path length constraint exceeded")) << r.output;
  }
}

}  // namespace
}  // namespace pki
