/*
 * Tests the evidence sources end to end, using forged reports, certificates and keys in place of
 * real hardware. For CPU evidence, FakeKernel is hooked in through OnEntry and fills the fresh
 * entry, and the result is decoded and given to the matching appraiser with the same binding
 * string. The certificate table walk and the GUID byte order are also tested directly, including
 * damaged and unterminated tables. GPU tests run a helper program through the shell and check its
 * output, its error text and how it is killed. Temporary folders keep the cases apart and show
 * whether an entry was left behind.
 */
#include "dravok/node/attest/sources.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "dravok/verifier/nvidia.h"
#include "dravok/verifier/snp.h"
#include "dravok/verifier/tdx.h"
#include "pki/cert.h"
#include "dravok/node/attest/fake_kernel.h"
#include "testing/attest/forge.h"

namespace node_attest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeKernel;

struct TempFolder {
  fs::path path;
  TempFolder() {
    // mkdtemp replaces the X characters in place, so the template must be a modifiable string that
    // lives through the call.
    std::string t = (fs::temp_directory_path() / "tsm-test-XXXXXX").string();
    path = ::mkdtemp(t.data());
  }
  ~TempFolder() { fs::remove_all(path); }
  // Lists direct children only, in no fixed order; the tests just check that the list is empty.
  std::vector<fs::path> Entries() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(path)) out.push_back(e.path());
    return out;
  }
};

// Tables hold DER while the expected values are PEM, so a match also proves that the PEM text is
// rebuilt byte for byte, line breaks included.
base::Bytes DER(const std::string& pem) { return pki::ParseCertPEM(pem)->DER(); }

// The binding given here must be the one later passed to Appraise, or the report data will not
// match.
std::array<uint8_t, 64> Data(std::string_view binding) { return verifier::ReportDataFor(binding); }

verifier::SNPAppraiser SNPAppraiser() {
  verifier::SNPAppraiser a;
  // The pool holds the ASK beside the ARK, as the case whose payload carries no ASK is also
  // expected to pass appraisal.
  a.Roots = pki::CertPool::FromPEM(attestforge::SNP().ark_pem + attestforge::SNP().ask_pem);
  return a;
}

TEST(TSMEvidenceTest, ReportsFromTheKernel) {
  const auto& snp = attestforge::SNP();
  const std::string vcek_guid(attestforge::snp::kVCEKGUID), ask_guid(attestforge::snp::kASKGUID),
      ark_guid(attestforge::snp::kARKGUID);
  // An empty want_err means success, and only then are want_kind and want_ask compared. The
  // unknown provider still needs a report to yield, because outblob is read before the provider is
  // judged; its expected message has no blanks, which shows that the name is trimmed before it is
  // quoted.
  struct Case {
    std::string name, provider;
    base::Bytes aux;
    FakeKernel::Report report;
    std::string want_kind, want_err, want_ask;
  } cases[] = {
      {"SEV-SNP with VCEK and ARK", "sev_guest",
       attestforge::CertTable({{vcek_guid, DER(snp.vcek_pem)}, {ark_guid, DER(snp.ark_pem)}}),
       FakeKernel::Report::kSNP, "sev-snp-report", "", ""},
      {"SEV-SNP with the ASK", "sev_guest\n",
       attestforge::CertTable({{ask_guid, DER(snp.ask_pem)}, {vcek_guid, DER(snp.vcek_pem)}}),
       FakeKernel::Report::kSNP, "sev-snp-report", "", snp.ask_pem},
      {"TDX with a line feed", "tdx_guest\n", {}, FakeKernel::Report::kTDX, "tdx-quote", "", ""},
      {"unknown provider", "  sgx_guest\n", {}, FakeKernel::Report::kTDX, "",
       "tsm: provider \"sgx_guest\" is not supported", ""},
      {"no certificates", "sev_guest", {}, FakeKernel::Report::kSNP, "",
       "snp: the host did not provide the VCEK certificate", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder folder;
    // Declared after folder, so its destructor joins the feeder thread before the folder is
    // deleted.
    FakeKernel kernel(c.provider, c.aux, c.report);
    // std::function needs a copyable target and FakeKernel owns a thread, so it is passed by
    // reference. This also lets kernel.entry() below see the path that the call recorded.
    TSMEvidence source{folder.path.string(), std::ref(kernel)};
    auto got = source(Data("bind"));
    // The entry was a fresh "velmor-" folder and is gone, whatever the outcome.
    const std::string name = kernel.entry().filename().string();
    // The length is 7 characters of prefix plus 12 hex digits from 6 random bytes, 19 in all; the
    // digit search starts at index 7, just past the prefix.
    EXPECT_TRUE(name.size() == 19 && base::HasPrefix(name, "velmor-") &&
                name.find_first_not_of("0123456789abcdef", 7) == std::string::npos)
        << name;
    EXPECT_TRUE(folder.Entries().empty());
    if (!c.want_err.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.want_err);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->Kind, c.want_kind);
    const std::string_view blob = base::AsString(got->Blob);
    if (c.want_kind == "sev-snp-report") {
      auto payload = base::json::Decode<SNPEvidence>(blob, {.strict = true});
      ASSERT_TRUE(payload) << blob;
      EXPECT_EQ(payload->vcek, snp.vcek_pem);
      EXPECT_EQ(payload->ask, c.want_ask);
      // The decoded value cannot tell a missing field from an empty one, so the raw JSON is
      // searched: the key must be absent exactly when no ASK is expected.
      EXPECT_EQ(blob.find("\"ask\"") == std::string_view::npos, c.want_ask.empty()) << blob;
      // The time is counted from the forged chain's start rather than read from the clock, so the
      // outcome does not depend on the day of the run.
      auto appraisal = SNPAppraiser().Appraise({}, *got, "bind", attestforge::ChainStart() + 24h);
      EXPECT_TRUE(appraisal) << appraisal.error().message();
    } else {
      verifier::TDXAppraiser a;
      a.Roots = pki::CertPool::FromPEM(attestforge::TDX().root_pem);
      // The payload holds the quote alone, so the appraiser has to accept evidence without
      // collateral.
      a.AllowNoCollateral = true;
      auto appraisal = a.Appraise({}, *got, "bind", attestforge::ChainStart() + 24h);
      EXPECT_TRUE(appraisal) << appraisal.error().message();
    }
  }
}

TEST(TSMEvidenceTest, NoReportFolder) {
  TempFolder folder;
  // Two levels are missing and mkdir makes only the last one, so the call fails with ENOENT before
  // any entry exists.
  const fs::path missing = folder.path / "tsm" / "report";
  bool hook_called = false;
  TSMEvidence source{missing.string(), [&](const fs::path&) { hook_called = true; }};
  auto got = source(Data("bind"));
  ASSERT_FALSE(got);
  // The random digits stand in the middle of the message, so its two ends are checked separately.
  EXPECT_TRUE(base::HasPrefix(got.error().message(), "tsm: mkdir " + missing.string() + "/velmor-"))
      << got.error().message();
  EXPECT_TRUE(base::HasSuffix(got.error().message(),
                              ": no such file or directory (is this a confidential VM with configfs-tsm?)"))
      << got.error().message();
  EXPECT_FALSE(hook_called);
  EXPECT_TRUE(folder.Entries().empty());
}

TEST(TSMEvidenceTest, NoOutblob) {
  TempFolder folder;
  // With no hook nothing creates outblob. The call makes inblob itself and fails on the next open,
  // which leaves a folder with a file in it; rmdir refuses that, so this also covers the
  // remove_all fallback.
  TSMEvidence source{folder.path.string(), {}};
  auto got = source(Data("bind"));
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::HasPrefix(got.error().message(), "tsm: open ")) << got.error().message();
  EXPECT_TRUE(base::HasSuffix(got.error().message(), "/outblob: no such file or directory")) << got.error().message();
  EXPECT_TRUE(folder.Entries().empty());
}

TEST(SNPCertTableTest, Tables) {
  const auto& snp = attestforge::SNP();
  const std::string vcek_guid(attestforge::snp::kVCEKGUID), ask_guid(attestforge::snp::kASKGUID),
      ark_guid(attestforge::snp::kARKGUID);
  const base::Bytes vcek = DER(snp.vcek_pem), ask = DER(snp.ask_pem), ark = DER(snp.ark_pem);
  auto damaged_skip = [&] {
    // The ARK entry (skipped) reaches one byte past the end of the table.
    base::Bytes t = attestforge::CertTable({{ark_guid, ark}, {vcek_guid, vcek}});
    // Bytes 16 to 19 of the first entry are its offset, lowest byte first.
    const uint32_t offset = t[16] | t[17] << 8 | t[18] << 16 | static_cast<uint32_t>(t[19]) << 24;
    // Chosen so that offset plus length is the table size plus one: with 1000 bytes and an offset
    // of 72, the length is 929 and the end is 1001. The VCEK entry after it stays intact, so the
    // error can only come from the ARK entry.
    const uint32_t length = static_cast<uint32_t>(t.size()) + 1 - offset;
    for (int i = 0; i < 4; ++i) t[20 + i] = static_cast<uint8_t>(length >> (8 * i));
    return t;
  };
  // The table walk does not parse certificates, so filler bytes will do. Twenty bytes give 28
  // base64 characters, which fit on one PEM line, and they are too few to be taken for another
  // 24-byte entry.
  const base::Bytes short_cert(20, 0xab);
  // In the repeated GUID case the first VCEK entry holds the ASK's bytes, so the expected PEM
  // appears only if the second entry replaces it.
  struct Case {
    std::string name;
    base::Bytes table;
    std::string want_vcek, want_ask, want_err;
  } cases[] = {
      {"VCEK, ARK and terminator", attestforge::CertTable({{vcek_guid, vcek}, {ark_guid, ark}}), snp.vcek_pem, "",
       ""},
      {"ASK and VCEK", attestforge::CertTable({{ask_guid, ask}, {vcek_guid, vcek}}), snp.vcek_pem, snp.ask_pem, ""},
      // Without a terminator the walk ends where less than a whole entry is left.
      {"no terminator", attestforge::CertTable({{vcek_guid, short_cert}}, false),
       "-----BEGIN CERTIFICATE-----\n" + base::Base64Encode(short_cert) + "\n-----END CERTIFICATE-----\n", "", ""},
      {"skipped entry one byte too long", damaged_skip(), "", "", "snp: certificate table is damaged"},
      {"empty blob", {}, "", "", "snp: the host did not provide the VCEK certificate"},
      {"ASK alone", attestforge::CertTable({{ask_guid, ask}}), "", "",
       "snp: the host did not provide the VCEK certificate"},
      {"repeated GUID: the later wins", attestforge::CertTable({{vcek_guid, ask}, {vcek_guid, vcek}}), snp.vcek_pem,
       "", ""},
  };
  for (const auto& c : cases) {
    auto got = snpCertsFromTable(c.table);
    if (!c.want_err.empty()) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), c.want_err) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(got->first, c.want_vcek) << c.name;
    EXPECT_EQ(got->second, c.want_ask) << c.name;
  }
}

TEST(SNPCertTableTest, GUIDInTextOrder) {
  base::Bytes t = attestforge::CertTable({{std::string(attestforge::snp::kVCEKGUID), base::Bytes{1}}});
  // The table opens with its first entry, whose first 16 bytes are the GUID in raw order.
  std::span<const uint8_t, 16> raw(t.data(), 16);
  EXPECT_EQ(base::HexEncode(guidBytes(raw)), "63da758de6644564adc5f4b93be8accd");
  // Each input byte equals its index, so the output spells out the permutation itself: three
  // groups reversed, the last eight bytes unchanged.
  const std::array<uint8_t, 16> seq{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  EXPECT_EQ(base::HexEncode(guidBytes(seq)), "030201000504070608090a0b0c0d0e0f");
}

// The fake GPU evidence program signs with the forge's NVIDIA key, handed over in a file.
class GPUEvidenceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without the variable the program is looked up relative to the working directory.
    const char* dir = std::getenv("DV_TESTS_DIR");
    program_ = std::string(dir ? dir : "tests") + "/fake-gpu-evidence";
    // A fatal failure in SetUp keeps the test body from running, so a missing program is reported
    // here by its path.
    ASSERT_TRUE(fs::exists(program_)) << program_;
    key_file_ = folder_.path / "nvidia.pem";
    ASSERT_TRUE(base::WriteFileAtomic(key_file_, attestforge::PrivatePEM(attestforge::NVIDIAKey().get())));
  }
  std::string Command(std::string_view mode) const {
    // The whole string is parsed by sh. The device count of 2 is what Modes expects after
    // appraisal.
    return base::StrCat(program_, " -key ", key_file_.string(), " -devices 2 -mode ", mode);
  }
  TempFolder folder_;
  std::string program_;
  fs::path key_file_;
};

TEST_F(GPUEvidenceTest, Modes) {
  const std::string gpu_nonce = verifier::GPUNonceFor("n-1");
  // Commands go to the shell, so plain shell snippets serve as well as the helper program. In
  // "echo oops >&2; exit 3" the line feed after oops is trimmed, giving "exit status 3: oops";
  // "true" succeeds but prints nothing, and empty text is not JSON.
  struct Case {
    std::string name, command, want_err;
  } cases[] = {
      {"evidence alone", Command("json"), ""},
      {"blank lines around", Command("blank"), ""},
      {"progress line first", Command("progress"), "command did not print JSON"},
      {"exit 1 with a reason", Command("fail"), "exit status 1: nvidia: no GPU in confidential-computing mode"},
      {"shell exit status", "echo oops >&2; exit 3", "exit status 3: oops"},
      {"silent", "true", "command did not print JSON"},
      {"two JSON texts", "echo '{}'; echo '{}'", "command did not print JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A default stop_token can never be stopped, so only the command's own end or the 60-second
    // limit applies.
    auto got = CommandGPUEvidence{c.command}({}, gpu_nonce);
    if (!c.want_err.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.want_err);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->Kind, "nvidia-gpu");
    const std::string_view blob = base::AsString(got->Blob);
    ASSERT_FALSE(blob.empty());
    // A brace at both ends shows that surrounding blank lines were trimmed from the blob.
    EXPECT_EQ(blob.front(), '{');
    EXPECT_EQ(blob.back(), '}');
    // The tokens carry the nonce the command was given.
    verifier::NVIDIAAppraiser a;
    a.Keys["k1"] = attestforge::NVIDIAKey();
    a.Issuers = {std::string(attestforge::kNVIDIAIssuer)};
    // The appraiser gets the original "n-1", not the derived GPU nonce that the command received.
    auto appraisal = a.Appraise({}, *got, "n-1", base::Time::Now());
    ASSERT_TRUE(appraisal) << appraisal.error().message();
    EXPECT_EQ(appraisal->Devices.size(), 2u);
  }
}

TEST_F(GPUEvidenceTest, NonceOverridesTheInheritedValue) {
  // The child would inherit this value, so the test fails unless the nonce set for the command
  // takes its place.
  ASSERT_EQ(::setenv("VELMOR_GPU_NONCE", "inherited", 1), 0);
  const std::string gpu_nonce = verifier::GPUNonceFor("n-2");
  auto got = CommandGPUEvidence{Command("nonce")}({}, gpu_nonce);
  ::unsetenv("VELMOR_GPU_NONCE");
  // The variable is already unset here, because a failed ASSERT returns at once and would
  // otherwise leave it for later tests.
  ASSERT_TRUE(got) << got.error().message();
  // The blob is a bare JSON string with its quotes: any JSON text is accepted, not just an object.
  EXPECT_EQ(base::AsString(got->Blob), "\"" + gpu_nonce + "\"");
}

TEST_F(GPUEvidenceTest, KilledPastTheLimitOrWhenStopped) {
  // The program and the shell around it are killed as a tree.
  CommandGPUEvidence slow{Command("sleep"), 200ms};
  auto got = slow({}, verifier::GPUNonceFor("n"));
  ASSERT_FALSE(got);
  // Nothing follows the last colon because the command wrote nothing to standard error.
  EXPECT_EQ(got.error().message(), "signal: killed: ");

  std::stop_source stop;
  // Stopping before the call makes the kill happen as soon as the callback is registered, so the
  // test does not wait for the default limit.
  stop.request_stop();
  auto stopped = CommandGPUEvidence{Command("sleep")}(stop.get_token(), verifier::GPUNonceFor("n"));
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message(), "signal: killed: ");
}

}  // namespace
}  // namespace node_attest
