/*
 * Runs attestation passes against real verifier services and a real controller on loopback, with
 * GPU evidence from a test program and CPU reports from a fake kernel. The AttestorTest fixture
 * wires these into a NodeAttestor and records what is sent to the verifiers; a test adds the
 * addresses, calls Once and compares the controller's records, the public token lookup and the
 * recorded requests. Reply handling and the renewal schedule need no servers: they use plain
 * functions for the exchanges, and the schedule a fake clock.
 */
#include "dravok/node/attest/attestor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "attestation/claims.h"
#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "dravok/controller/core/controller.h"
#include "dravok/node/attest/fake_kernel.h"
#include "dravok/verifier/http.h"
#include "dravok/verifier/nvidia.h"
#include "dravok/verifier/snp.h"
#include "net/router.h"
#include "net/server.h"
#include "pki/x509gen.h"
#include "testing/attest/forge.h"

namespace node_attest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeKernel;

// A real verifier service on loopback with the SEV-SNP and NVIDIA appraisers trusting the
// forge's vendor keys.
struct LiveVerifier {
  // Members are destroyed in reverse order, so the server goes first and the service it was built
  // from last.
  verifier::VerifierService svc;
  std::shared_ptr<const net::Router> router;
  std::unique_ptr<net::Server> server;
  std::string url;

  // Without GPU support the verifier refuses NVIDIA evidence with a 422, which FailuresOfAPass
  // relies on.
  explicit LiveVerifier(std::string id, bool with_gpu = true) {
    svc.ID = std::move(id);
    svc.Key = *pki::GenerateKey();
    svc.MaxTTL = 1h;
    auto snp = std::make_shared<verifier::SNPAppraiser>();
    snp->Roots = pki::CertPool::FromPEM(attestforge::SNP().ark_pem + attestforge::SNP().ask_pem);
    svc.Appraisers.push_back(snp);
    if (with_gpu) {
      auto nv = std::make_shared<verifier::NVIDIAAppraiser>();
      nv->Keys["k1"] = attestforge::NVIDIAKey();
      nv->Issuers = {std::string(attestforge::kNVIDIAIssuer)};
      svc.Appraisers.push_back(nv);
    }
    router = svc.Handler();
    server = std::make_unique<net::Server>(net::ServerOptions{.header_timeout = 10s}, router->AsService());
    // Port 0 lets the system pick a free port, so several verifiers can run side by side;
    // ListenTCP returns the address it got.
    url = "http://" + *server->ListenTCP("127.0.0.1:0");
  }
  base::Bytes Public() const {
    auto p = pki::PublicHalf(svc.Key);
    return base::Bytes(p.begin(), p.end());
  }
};

// An address where nothing listens any more.
std::string DownAddress() {
  // Listening first makes the system hand out a port that was free; after the shutdown a
  // connection to it should fail.
  net::Server s(net::ServerOptions{}, net::Service{[](const net::Request&, net::ResponseWriter&) {}, {}});
  std::string addr = *s.ListenTCP("127.0.0.1:0");
  s.Shutdown(0ms);
  return "http://" + addr;
}

// The measurement the forge's SEV-SNP reports carry, as the controller lists it.
std::string ForgeMeasurement() { return base::HexEncode(attestforge::ValidSNPReport({}).measurement); }

// The real controller's trust registry on loopback (plain HTTP, no caller checks),
// trusting the given verifiers with a quorum of two and allowing the forge's image.
class LiveController {
 public:
  explicit LiveController(std::map<std::string, base::Bytes> verifiers, int quorum = 2) {
    c_ = controller::NewController({});
    c_->AttestVerifiers = std::move(verifiers);
    c_->AttestQuorum = quorum;
    c_->attest.measurements[ForgeMeasurement()] = controller::Measurement{.Name = "forge image", .Added = c_->Now()};
    router_ = c_->Handler();
    server_ = std::make_unique<net::Server>(net::ServerOptions{}, router_->AsService());
    url = "http://" + *server_->ListenTCP("127.0.0.1:0");
  }
  // Stops the server while the router and the controller behind it still exist.
  ~LiveController() { server_->Shutdown(0ms); }

  // The node's current reference; empty when it is not attested.
  std::string Current(const std::string& node) {
    // The server may be handling requests at the same time, so the maps are read under the
    // controller's lock.
    controller::Lock held(c_->mu);
    auto it = c_->attest.attestCur.find(node);
    return it == c_->attest.attestCur.end() ? "" : it->second;
  }
  size_t Records() {
    controller::Lock held(c_->mu);
    // Counts references over all nodes, so zero means that no token at all was admitted.
    return c_->attest.attestRefs.size();
  }
  // The public lookup of a reference: the token the controller serves for it.
  attestation::Token Lookup(const std::string& ref, std::string* raw = nullptr) {
    net::Client plain(net::ClientOptions{.timeout = 30s});
    auto resp = plain.Do({.method = "GET", .url = url + "/v1/attest/token/" + ref});
    EXPECT_TRUE(resp) << resp.error().message();
    // EXPECT does not end the function, so this return keeps the lines below from reading a
    // response that is not there.
    if (!resp) return {};
    EXPECT_EQ(resp->status, 200) << resp->body;
    struct Reply {
      attestation::Token token;
      BASE_JSON_FIELDS(Field("token", &Reply::token));
    };
    auto r = base::json::Decode<Reply>(resp->body);
    EXPECT_TRUE(r) << resp->body;
    // The raw body lets a test check that a field is missing from the JSON text itself.
    if (raw) *raw = resp->body;
    return r ? r->token : attestation::Token{};
  }
  std::string url;

 private:
  std::unique_ptr<controller::Controller> c_;
  std::shared_ptr<net::Router> router_;
  std::unique_ptr<net::Server> server_;
};

struct SentRequest {
  std::string url;
  std::string body;
};

class AttestorTest : public ::testing::Test {
 protected:
  // FailuresOfAPass also calls this by hand between cases, so it has to rebuild whatever a case
  // may have changed.
  void SetUp() override {
    const char* dir = std::getenv("DV_TESTS_DIR");
    // Without the variable the program is looked up in "tests" under the working directory.
    const std::string program = std::string(dir ? dir : "tests") + "/fake-gpu-evidence";
    ASSERT_TRUE(fs::exists(program)) << program;
    std::string t = (fs::temp_directory_path() / "attestor-test-XXXXXX").string();
    // mkdtemp writes the final name over the X's in place, so it needs a writable buffer and not a
    // literal.
    folder_ = ::mkdtemp(t.data());
    const fs::path key_file = folder_ / "nvidia.pem";
    // The evidence program signs with the key that LiveVerifier lists as "k1"; with another key
    // the verifiers would have no match for its evidence.
    ASSERT_TRUE(base::WriteFileAtomic(key_file, attestforge::PrivatePEM(attestforge::NVIDIAKey().get())));
    ASSERT_TRUE(fs::create_directory(folder_ / "report"));
    const auto& snp = attestforge::SNP();
    kernel_ = std::make_unique<FakeKernel>(
        "sev_guest",
        attestforge::CertTable({{std::string(attestforge::snp::kVCEKGUID), pki::ParseCertPEM(snp.vcek_pem)->DER()},
                                {std::string(attestforge::snp::kASKGUID), pki::ParseCertPEM(snp.ask_pem)->DER()}}),
        FakeKernel::Report::kSNP);

    attestor_.NodeID = "node-abc";
    attestor_.Client = [this](const net::ClientRequest& r) { return client_.Do(r); };
    attestor_.Plain = [this](const net::ClientRequest& r) {
      {
        // The lock covers just the recording and is released before the exchange. Requests are
        // recorded before they go out, so one to a dead address counts too.
        std::lock_guard lock(mu_);
        sent_.push_back({r.url, r.body});
      }
      return plain_.Do(r);
    };
    attestor_.GPU = CommandGPUEvidence{base::StrCat(program, " -key ", key_file.string(), " -devices 2")};
    // std::ref hands over a reference to the kernel, not a copy, so the kernel must live as long
    // as this source is used.
    attestor_.CPU = TSMEvidence{(folder_ / "report").string(), std::ref(*kernel_)};
  }
  void TearDown() override {
    // The attestor's CPU source still refers to this kernel afterwards, so no pass may run until
    // SetUp has made a new one.
    kernel_.reset();
    fs::remove_all(folder_);
  }
  std::vector<SentRequest> Sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }
  // Builds the controller's view of the verifiers, id to public key. The same map serves to count
  // a token's valid signers.
  std::map<std::string, base::Bytes> Trusted(std::initializer_list<const LiveVerifier*> vs) {
    std::map<std::string, base::Bytes> out;
    for (auto* v : vs) out[v->svc.ID] = v->Public();
    return out;
  }

  fs::path folder_;
  std::unique_ptr<FakeKernel> kernel_;
  net::Client client_{net::ClientOptions{.timeout = 30s}};
  net::Client plain_{net::ClientOptions{.timeout = 30s}};
  NodeAttestor attestor_;
  std::mutex mu_;
  std::vector<SentRequest> sent_;
};

TEST_F(AttestorTest, FirstVerifierDownSecondSignsThirdCoSigns) {
  LiveVerifier v1("v1"), v2("v2"), v3("v3");
  const std::string down = DownAddress();
  LiveController ctl(Trusted({&v1, &v2, &v3}));
  attestor_.Controller = ctl.url;
  // The dead address is skipped, v2 signs first and without a proposal, and v3 co-signs v2's
  // claims. v1 is trusted but not asked, which shows that two of three are enough.
  attestor_.Verifiers = {down, v2.url, v3.url};
  auto got = attestor_.Once({});
  ASSERT_TRUE(got) << got.error().message();

  // The node ends attested and the public lookup serves the token it submitted.
  ASSERT_EQ(ctl.Current("node-abc"), got->ref);
  std::string raw;
  auto token = std::make_optional(ctl.Lookup(got->ref, &raw));
  EXPECT_EQ(raw.find("e2e_pub"), std::string::npos) << raw;
  ASSERT_EQ(token->sigs.size(), 2u);
  EXPECT_EQ(token->sigs[0].verifier, "v2");
  EXPECT_EQ(token->sigs[1].verifier, "v3");
  EXPECT_EQ(token->Signers(Trusted({&v1, &v2, &v3})), 2);
  // v2's signature does not count when v2 is not among the given verifiers, which leaves v3's.
  EXPECT_EQ(token->Signers(Trusted({&v1, &v3})), 1);
  const attestation::Claims& c = token->claims;
  EXPECT_EQ(c.node_id, "node-abc");
  EXPECT_EQ(c.nonce.size(), 32u);
  EXPECT_EQ(c.measurement, ForgeMeasurement());
  EXPECT_EQ(c.data_class, "confidential");
  EXPECT_TRUE(c.e2e_key.empty());
  EXPECT_EQ(c.gpu, "nvidia-cc");
  EXPECT_EQ(c.cpu, "sev-snp");
  ASSERT_TRUE(c.devices);
  EXPECT_EQ(c.devices->size(), 3u);  // two GPUs and the chip
  // The reference follows from the claims themselves, so the node's value can be checked against
  // the token that the lookup returned.
  EXPECT_EQ(got->ref, c.Ref());
  EXPECT_EQ(got->until, c.expires);

  // Every verifier was asked with the same evidence; only the third got a proposal.
  auto sent = Sent();
  // Two verifiers signed but three requests were recorded, as the one to the dead address is first
  // in the list.
  ASSERT_EQ(sent.size(), 3u);
  for (size_t i = 0; i < sent.size(); ++i) {
    auto req = base::json::Decode<verifier::AttestRequest>(sent[i].body);
    ASSERT_TRUE(req) << i;
    // The fixture leaves TTL at zero, so the one-hour default goes out.
    EXPECT_EQ(req->ttl_seconds, 3600);
    EXPECT_EQ(sent[i].body.find("e2e_key"), std::string::npos);
    ASSERT_EQ(req->evidence.size(), 2u);
    EXPECT_EQ(req->evidence[0].kind, "nvidia-gpu");
    EXPECT_EQ(req->evidence[1].kind, "sev-snp-report");
    EXPECT_EQ(req->proposed.has_value(), i == 2) << i;
  }
  auto third = base::json::Decode<verifier::AttestRequest>(sent[2].body);
  EXPECT_EQ(*base::json::Encode(*third->proposed), *base::json::Encode(c));
}

TEST_F(AttestorTest, FailuresOfAPass) {
  // The servers are shared by the cases; just the fixture's own state is rebuilt for each.
  LiveVerifier cpu_only("cpu-only", false), good("good");
  LiveController ctl(Trusted({&cpu_only, &good}));  // quorum 2
  // want_prefix serves where the rest of the message depends on the system or the port. Where the
  // only live verifier refuses, the dead address fails first and the refusal second; the message
  // must quote the refusal, as Once keeps the last error.
  struct Case {
    std::string name;
    std::function<void()> setup;
    std::string want_prefix, want_exact;
  } cases[] = {
      {"all verifiers down", [&] { attestor_.Verifiers = {DownAddress(), DownAddress()}; }, "no verifier signed: ", ""},
      {"the only verifier refuses",
       [&] { attestor_.Verifiers = {DownAddress(), cpu_only.url}; }, "",
       "no verifier signed: 422 Unprocessable Entity: evidence kind \"nvidia-gpu\" not supported"},
      {"controller refuses", [&] { attestor_.Verifiers = {good.url}; }, "",
       "controller: 403 Forbidden: 1 of 2 verifier signatures"},
      {"controller down",
       [&] {
         attestor_.Verifiers = {good.url};
         attestor_.Controller = DownAddress();
       },
       "nonce: ", ""},
      {"gpu command fails",
       [&] {
         attestor_.Verifiers = {good.url};
         // The command's exit status and its error output must both reach the message.
         attestor_.GPU = CommandGPUEvidence{"echo no GPU >&2; exit 4"};
       },
       "", "gpu evidence: exit status 4: no GPU"},
      {"no report folder",
       [&] {
         attestor_.Verifiers = {good.url};
         // The nonce and GPU steps have succeeded by then, so the error must name the CPU step.
         attestor_.CPU = TSMEvidence{(folder_ / "missing").string(), {}};
       },
       "cpu evidence: tsm: mkdir ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();  // a fresh kernel, report folder and attestor for each case
    SetUp();
    attestor_.Controller = ctl.url;
    // Runs after the common settings, so that a case can replace the controller's address.
    c.setup();
    std::vector<std::string> keys;
    // Each case asks for a key, so an empty `keys` at the end shows that OnKey was not called, and
    // not merely that no key was wanted.
    attestor_.E2EKEM = e2e::kKemX25519;
    attestor_.OnKey = [&](const e2e::PrivateKey&, const e2e::PublicKey& pub, const std::string&, base::Time) {
      keys.push_back(pub.Hash());
    };
    auto got = attestor_.Once({});
    ASSERT_FALSE(got);
    if (!c.want_exact.empty()) {
      EXPECT_EQ(got.error().message(), c.want_exact);
    }
    if (!c.want_prefix.empty()) {
      EXPECT_TRUE(base::HasPrefix(got.error().message(), c.want_prefix)) << got.error().message();
    }
    // The controller is shared, so zero here also covers the cases before this one.
    EXPECT_EQ(ctl.Records(), 0u);  // nothing admitted
    EXPECT_TRUE(keys.empty());      // a failed pass discards its key
  }
}

TEST_F(AttestorTest, EndToEndKeyPerPassAfterAcceptance) {
  LiveVerifier v1("v1"), v2("v2");
  LiveController ctl(Trusted({&v1, &v2}));
  attestor_.Controller = ctl.url;
  attestor_.Verifiers = {v1.url + "/", v2.url + "//"};
  attestor_.E2EKEM = e2e::kKemX25519;
  struct Installed {
    e2e::PublicKey pub;
    std::string ref;
    base::Time until;
    std::string current_then;  // the controller's current reference when the key came
  };
  std::vector<Installed> installed;
  attestor_.OnKey = [&](const e2e::PrivateKey& priv, const e2e::PublicKey& pub, const std::string& ref,
                        base::Time until) {
    EXPECT_EQ(priv.kem(), e2e::kKemX25519);
    // Reads the controller's reference inside the callback. Read after Once returned, it could not
    // show that the admission came before the key.
    installed.push_back({pub, ref, until, ctl.Current("node-abc")});
  };
  for (int pass = 1; pass <= 2; ++pass) {
    SCOPED_TRACE(pass);
    auto got = attestor_.Once({});
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_EQ(installed.size(), static_cast<size_t>(pass));
    const Installed& k = installed.back();
    EXPECT_EQ(k.current_then, got->ref);  // only after the controller admitted it
    EXPECT_EQ(k.ref, got->ref);
    EXPECT_EQ(k.until, got->until);
    auto token = std::make_optional(ctl.Lookup(got->ref));
    ASSERT_TRUE(token->e2e_pub);
    EXPECT_EQ(token->e2e_pub->kem, e2e::kKemX25519);
    EXPECT_EQ(token->e2e_pub->key, k.pub.key);
    // The claims carry the key's hash and the token the key itself; the two have to belong
    // together.
    EXPECT_EQ(token->claims.e2e_key, k.pub.Hash());
    // The same evidence without a key gives "confidential" in the first test; the end-to-end key
    // raises the class.
    EXPECT_EQ(token->claims.data_class, "secret");
    EXPECT_EQ(token->Signers(Trusted({&v1, &v2})), 2);
  }
  // Each pass must make a key of its own, also when the attestor object is the same.
  EXPECT_NE(installed[0].pub.key, installed[1].pub.key);

  // Trailing slashes are dropped: both verifiers were called at /v1/attest.
  auto sent = Sent();
  // Two passes with two verifiers each; entries 0 and 1 belong to the first pass.
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0].url, v1.url + "/v1/attest");
  EXPECT_EQ(sent[1].url, v2.url + "/v1/attest");
  auto req = base::json::Decode<verifier::AttestRequest>(sent[0].body);
  EXPECT_EQ(req->e2e_key, installed[0].pub.Hash());
}

struct NonceOnly {
  std::string nonce;
  BASE_JSON_FIELDS(Field("nonce", &NonceOnly::nonce));
};

TEST(AttestDoTest, Replies) {
  // Two blanks and 510 x's fill the 512 bytes, so the cut falls just before TAIL. Trimming before
  // cutting would let "TA" into the message.
  const std::string long_text = "  " + std::string(510, 'x') + "TAIL";
  struct Case {
    std::string name;
    base::Result<net::ClientResponse> reply;
    // "*" accepts any error text. The 204 reply gets past the status check and fails later,
    // because an empty body is not JSON.
    std::string want_err;  // empty: decoded
  } cases[] = {
      {"ok", net::ClientResponse{.status = 200, .body = "{\"Nonce\":\"abc\",\"expires\":\"x\"}\n"}, ""},
      {"no content", net::ClientResponse{.status = 204, .body = ""}, "*"},
      {"refused", net::ClientResponse{.status = 403, .body = "\n  not cleared \n"}, "403 Forbidden: not cleared"},
      {"refusal cut at 512 bytes", net::ClientResponse{.status = 500, .body = long_text},
       "500 Internal Server Error: " + std::string(510, 'x')},
      {"unknown status", net::ClientResponse{.status = 599, .body = "odd"}, "599 Status: odd"},
      {"not JSON", net::ClientResponse{.status = 200, .body = "<html>"}, "*"},
      {"transport", base::Err("POST x: could not connect"), "POST x: could not connect"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RequestFunc fn = [&](const net::ClientRequest& r) -> base::Result<net::ClientResponse> {
      // attestGet sets no limit of its own, so this shows that attestDo adds it.
      EXPECT_EQ(r.max_body, std::optional<size_t>(kMaxReplyBody));
      return c.reply;
    };
    NonceOnly dest;
    auto st = attestGet({}, fn, "http://c/v1/x", dest);
    if (c.want_err.empty()) {
      ASSERT_TRUE(st) << st.error().message();
      // The reply spells the field "Nonce" and has an extra "expires", so decoding must ignore
      // case and skip unknown fields.
      EXPECT_EQ(dest.nonce, "abc");
    } else if (c.want_err == "*") {
      EXPECT_FALSE(st);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.want_err);
    }
  }
}

// The loop on a fake clock with stand-ins for every exchange: the wait after each pass.
TEST(AttestorLoopTest, Schedule) {
  // A third of ninety seconds is 30 s and thus below the floor, so a short-lived token is renewed
  // no sooner than a failed pass is retried.
  struct Case {
    std::string name;
    std::optional<base::Duration> left;  // the token's time left; nullopt: the pass fails
    base::Duration want_wait;
  } cases[] = {
      {"three hours left", 3h, 1h},
      {"two minutes left", 2min, 60s},
      {"ninety seconds", 90s, 60s},
      {"failure", std::nullopt, 60s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::FakeClock clock;
    const base::Time start = clock.Now();
    // The loop's thread appends the start times while the test's thread reads them.
    std::mutex mu;
    std::vector<base::Time> pass_starts;  // the clock when each pass asked for its nonce
    auto starts = [&] {
      std::lock_guard lock(mu);
      return pass_starts;
    };
    NodeAttestor a;
    a.NodeID = "n";
    a.Controller = "http://controller.invalid";
    a.Verifiers = {"http://verifier.invalid"};
    a.clock = &clock;
    a.GPU = [](std::stop_token, std::string_view) -> base::Result<verifier::Evidence> {
      return verifier::Evidence{"nvidia-gpu", base::ToBytes("{}")};
    };
    a.CPU = [](const std::array<uint8_t, 64>&) -> base::Result<verifier::Evidence> {
      return verifier::Evidence{"sev-snp-report", base::ToBytes("{}")};
    };
    a.Client = [&](const net::ClientRequest& r) -> base::Result<net::ClientResponse> {
      // The nonce request is the one GET of a pass, so it marks where a pass starts.
      if (r.method == "GET") {
        std::lock_guard lock(mu);
        pass_starts.push_back(clock.Now());
        return net::ClientResponse{.status = 200, .body = R"({"nonce":"x"})"};
      }
      // Fails at the last step, after the evidence and the signature, so the wait is tested for a
      // pass that got that far.
      if (!c.left) return net::ClientResponse{.status = 409, .body = "nonce expired"};
      // The fake clock stands still during a pass, so the loop sees exactly `left` when it works
      // out the wait.
      return net::ClientResponse{
          .status = 200, .body = "{\"ref\":\"r\",\"until\":\"" + base::FormatRFC3339Nano(clock.Now() + *c.left) + "\"}"};
    };
    a.Plain = [](const net::ClientRequest&) -> base::Result<net::ClientResponse> {
      // Just enough to decode: Once copies the claims and the signature into the token and leaves
      // checking them to the controller.
      return net::ClientResponse{.status = 200, .body = R"({"claims":{"node_id":"n"},"sig":{"verifier":"v"}})"};
    };
    // Declared last and so destroyed first: the thread is stopped and joined before the attestor,
    // clock and mutex it uses go away.
    std::jthread loop([&](std::stop_token st) { a.Loop(st); });
    // Once the loop sleeps its first pass is over, and the clock can move without changing that
    // pass's times.
    clock.WaitForSleepers(1);
    EXPECT_EQ(starts(), std::vector<base::Time>{start});
    // A wait shorter than wanted would start the next pass at the first step, a longer
    // one not at all.
    clock.Advance(c.want_wait - 1ns);
    clock.Advance(1ns);
    // Lets the second pass run to its own wait before its start time is read.
    clock.WaitForSleepers(1);
    EXPECT_EQ(starts(), (std::vector<base::Time>{start, start + c.want_wait}));
    // The sleep takes the stop token, so the loop can end without the clock being advanced again.
    loop.request_stop();
  }
}

}  // namespace
}  // namespace node_attest
