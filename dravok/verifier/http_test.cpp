/*
 * Drives the verifier's routes with stub appraisers and a fake clock, so that time limits can be
 * hit to the second. Most requests go from Harness straight into the router and come back in a
 * recorder; the last test runs a real server and client to cover what lies outside the handlers,
 * such as the body cap. The limiter is tested both through the route and on its own. Co-signing is
 * tested with proposals built by hand and with claims that a first verifier really signed.
 */
#include "dravok/verifier/http.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "base/json.h"
#include "net/client.h"
#include "net/recorder.h"
#include "net/router.h"
#include "net/server.h"
#include "pki/x509gen.h"

namespace verifier {
namespace {

using namespace std::chrono_literals;

// The fake clock starts here and moves only by Advance, so issue and expiry times can be compared
// exactly.
const base::Time kStart = base::Time::FromUnix(1800000000);

// Vouches for a fixed GPU or CPU side; the blob "block" waits until the request's
// deadline fires, "refuse" is refused.
class StubAppraiser : public Appraiser {
 public:
  StubAppraiser(std::string kind, Appraisal a) : kind_(std::move(kind)), a_(std::move(a)) {}
  base::Result<Appraisal> Appraise(std::stop_token ctx, const Evidence& e, std::string_view,
                                   base::Time) const override {
    const std::string_view blob = base::AsString(e.Blob);
    if (blob == "refuse") return base::Err("refused by the stub");
    if (blob == "block") {
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock lock(mu);
      // The predicate is never true and nobody notifies, so the wait ends only when a stop is
      // requested on ctx. The stop-token overload exists only on condition_variable_any.
      cv.wait(lock, ctx, [] { return false; });
      return base::Err("deadline passed");
    }
    return a_;
  }
  std::string Kind() const override { return kind_; }

 private:
  std::string kind_;
  Appraisal a_;
};

// A service with one GPU and one CPU appraiser and a fresh key. The GPU devices are listed b
// before a, so tests don't depend on sorted input. A max_ttl of zero means no cap, as the lifetime
// test shows.
VerifierService Service(std::string id, base::Duration max_ttl = 1h) {
  VerifierService svc;
  svc.ID = std::move(id);
  svc.Key = *pki::GenerateKey();
  svc.MaxTTL = max_ttl;
  svc.Appraisers = {
      std::make_shared<StubAppraiser>("nvidia-gpu", Appraisal{.GPU = "nvidia-cc", .Devices = {"nvgpu:b", "nvgpu:a"}}),
      std::make_shared<StubAppraiser>("sev-snp-report",
                                      Appraisal{.CPU = "sev-snp", .Devices = {"snp:c"}, .Measurement = "m"}),
  };
  return svc;
}

std::vector<wireEvidence> Wire(std::initializer_list<std::pair<const char*, const char*>> items) {
  std::vector<wireEvidence> out;
  for (auto [kind, blob] : items) out.push_back({kind, base::ToBytes(blob)});
  return out;
}
// One item for each stub appraiser in Service, enough for a successful appraisal.
const std::vector<wireEvidence> kEvidence = Wire({{"nvidia-gpu", "g"}, {"sev-snp-report", "c"}});

// Leaves proposed unset, so the request takes the Attest path; set it to have the same evidence
// co-signed.
AttestRequest Fresh(int64_t ttl_seconds = 3600, std::string e2e_key = "") {
  return AttestRequest{.node_id = "node-1", .nonce = "n-1", .evidence = kEvidence, .ttl_seconds = ttl_seconds,
                       .e2e_key = std::move(e2e_key)};
}

// Member order matters: the router's closures point at svc and clock, so both are declared, and
// thus built, before it. A copied or moved Harness would carry a router that still points into the
// old one.
struct Harness {
  base::FakeClock clock{kStart};
  VerifierService svc;
  std::shared_ptr<const net::Router> router;
  explicit Harness(VerifierService s) : svc(std::move(s)), router(svc.Handler(clock)) {}

  // Calls the router directly, so limits that the server enforces, such as the largest body, don't
  // apply here. The default remote address gives repeated calls the same bucket.
  net::ResponseRecorder Send(std::string method, std::string path, std::string body,
                             std::string remote = "127.0.0.1:40000") {
    net::Request req;
    req.method = std::move(method);
    req.path = path;
    req.target = path;
    req.body = std::move(body);
    req.remote_addr = std::move(remote);
    net::ResponseRecorder rec;
    router->Serve(req, rec);
    return rec;
  }
  net::ResponseRecorder Post(const AttestRequest& r, std::string remote = "127.0.0.1:40000") {
    return Send("POST", "/v1/attest", *base::json::Encode(r), std::move(remote));
  }
};

// On an undecodable body this records a failure and returns empty claims, so the caller's later
// checks fail too instead of crashing.
AttestResponse Reply(const net::ResponseRecorder& rec) {
  auto got = base::json::Decode<AttestResponse>(rec.body);
  EXPECT_TRUE(got) << rec.body;
  return got ? *got : AttestResponse{};
}

TEST(VerifierLimiterTest, BurstThenOneEveryTenSeconds) {
  Harness h(Service("v1"));
  // The clock stands still, so nothing refills during the burst. The changing ports show that the
  // bucket belongs to the host.
  for (int i = 0; i < 20; ++i) ASSERT_EQ(h.Post(Fresh(), "127.0.0.1:" + std::to_string(40000 + i)).status(), 200) << i;
  // Another source port of the same host shares the bucket; another host has its own.
  auto refused = h.Post(Fresh(), "127.0.0.1:49999");
  EXPECT_EQ(refused.status(), 429);
  EXPECT_EQ(refused.body, "slow down\n");
  EXPECT_EQ(h.Post(Fresh(), "127.0.0.2:40000").status(), 200);
  EXPECT_EQ(h.Post(Fresh(), "[::1]:40000").status(), 200);
  // The info route is not limited.
  EXPECT_EQ(h.Send("GET", "/v1/info", "").status(), 200);
  // Ten seconds are a sixth of a minute, worth 6 / 6 = 1 token: one request passes and the next is
  // refused.
  h.clock.Advance(10s);
  EXPECT_EQ(h.Post(Fresh()).status(), 200);
  EXPECT_EQ(h.Post(Fresh()).status(), 429);
}

TEST(VerifierLimiterTest, NineSecondsAreNotEnough) {
  verifierLimiter lim;
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(lim.allow("a", kStart));
  // Nine seconds earn 0.9 of a token, and less than a whole one admits nobody.
  EXPECT_FALSE(lim.allow("a", kStart + 9s));
  // A minute refills six tokens, and never more than twenty.
  verifierLimiter fresh;
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(fresh.allow("b", kStart));
  int admitted = 0;
  while (fresh.allow("b", kStart + 60s)) ++admitted;
  // The loop calls with one fixed time, so just the first call refills, and it ends once the six
  // tokens are spent.
  EXPECT_EQ(admitted, 6);
  verifierLimiter idle;
  ASSERT_TRUE(idle.allow("c", kStart));
  admitted = 0;
  while (idle.allow("c", kStart + 24h)) ++admitted;
  // A day would earn 24 * 60 * 6 = 8640 tokens, but the bucket stops at its burst size of 20.
  EXPECT_EQ(admitted, 20);
}

TEST(VerifierLimiterTest, ResetPastTenThousandBuckets) {
  verifierLimiter lim;
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(lim.allow("victim", kStart));
  ASSERT_FALSE(lim.allow("victim", kStart));
  // With "victim" this makes 10,000 buckets. The limiter clears its map only when it holds more
  // than that, so the spent bucket must still be there.
  for (int i = 0; i < 9999; ++i) ASSERT_TRUE(lim.allow("c" + std::to_string(i), kStart));
  EXPECT_FALSE(lim.allow("victim", kStart));   // 10,000 buckets: kept
  ASSERT_TRUE(lim.allow("one-more", kStart));  // 10,001 now
  // The next lookup empties the map first: the throttled client starts afresh.
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(lim.allow("victim", kStart)) << i;
  EXPECT_FALSE(lim.allow("victim", kStart));
}

TEST(VerifierLimiterTest, ClientIP) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"127.0.0.1:5000", "127.0.0.1"},
      {"[::1]:5000", "[::1]"},
      {"relay-stream", "relay-stream"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(clientIP(c.in), c.want) << c.in;
}

// Separates two kinds of refusal: 400 for a body that doesn't decode or has a wrong number of
// items, and 422 for a well-formed request whose appraisal fails. Unknown keys and other letter
// cases in keys are accepted.
TEST(VerifierHTTPTest, RequestShapes) {
  // Gives n - 1 GPU items and one CPU item, so n must be at least 1; at 0 the unsigned subtraction
  // would wrap.
  auto items = [](size_t n) {
    std::vector<wireEvidence> v(n - 1, wireEvidence{"nvidia-gpu", base::ToBytes("g")});
    v.push_back({"sev-snp-report", base::ToBytes("c")});
    return v;
  };
  struct Case {
    std::string name, body;
    int status;
    std::string want_body;
  } cases[] = {
      {"eight items", *base::json::Encode(AttestRequest{.node_id = "n", .nonce = "x", .evidence = items(8)}), 200, ""},
      {"nine items", *base::json::Encode(AttestRequest{.node_id = "n", .nonce = "x", .evidence = items(9)}), 400,
       "bad request\n"},
      {"no items", R"({"node_id":"n","nonce":"x","evidence":[]})", 400, "bad request\n"},
      {"evidence missing", R"({"node_id":"n","nonce":"x"})", 400, "bad request\n"},
      {"not JSON", "{", 400, "bad request\n"},
      {"wrong type", R"({"node_id":"n","nonce":"x","evidence":[{"kind":"nvidia-gpu","blob":"!!"}]})", 400,
       "bad request\n"},
      {"keys in any case",
       R"({"NODE_ID":"n","Nonce":"x","Evidence":[{"Kind":"nvidia-gpu","BLOB":"Zw=="},{"kind":"sev-snp-report","blob":"Yw=="}],"extra":1})",
       200, ""},
      {"refused item", *base::json::Encode(AttestRequest{.node_id = "n", .nonce = "x",
                                                         .evidence = Wire({{"nvidia-gpu", "refuse"}})}),
       422, "nvidia-gpu: refused by the stub\n"},
      {"unknown kind", *base::json::Encode(AttestRequest{.node_id = "n", .nonce = "x",
                                                         .evidence = Wire({{"tpm-quote", "q"}})}),
       422, "evidence kind \"tpm-quote\" not supported\n"},
      {"no node", *base::json::Encode(AttestRequest{.nonce = "x", .evidence = kEvidence}), 422,
       "node and nonce required\n"},
  };
  for (const auto& c : cases) {
    // A new harness per row keeps the rows from sharing a bucket.
    Harness h(Service("v1"));
    auto rec = h.Send("POST", "/v1/attest", c.body);
    EXPECT_EQ(rec.status(), c.status) << c.name << ": " << rec.body;
    // An empty want_body means the body isn't compared, as in the rows that succeed.
    if (!c.want_body.empty()) {
      EXPECT_EQ(rec.body, c.want_body) << c.name;
    }
    if (c.status == 200) {
      EXPECT_EQ(rec.headers().Get("Content-Type"), "application/json") << c.name;
      EXPECT_EQ(Reply(rec).claims.node_id, "n") << c.name;
    }
  }
}

// Zero and negative requests become one hour, and then the service's cap applies: 7200 s under a
// one-hour cap gives one hour, 1800 s stays 30 minutes. With a cap of zero, 7200 s is granted in
// full.
TEST(VerifierHTTPTest, RequestedLifetimeUnderMaxTTL) {
  struct Case {
    int64_t ttl_seconds;
    base::Duration max_ttl, want;
  } cases[] = {
      {0, 1h, 1h}, {-5, 1h, 1h}, {7200, 1h, 1h}, {1800, 1h, 30min}, {7200, 0s, 2h}, {-5, 0s, 1h},
  };
  for (const auto& c : cases) {
    Harness h(Service("v1", c.max_ttl));
    auto rec = h.Post(Fresh(c.ttl_seconds));
    ASSERT_EQ(rec.status(), 200) << rec.body;
    AttestResponse r = Reply(rec);
    EXPECT_EQ(r.claims.issued, kStart) << c.ttl_seconds;
    EXPECT_EQ(r.claims.expires - r.claims.issued, c.want) << c.ttl_seconds;
    EXPECT_EQ(r.claims.data_class, "confidential");
    EXPECT_EQ(r.sig.verifier, "v1");
    // Checked over claims decoded from the reply, so it also shows that the JSON round trip keeps
    // their canonical form.
    EXPECT_TRUE(pki::VerifyEd25519(pki::PublicHalf(h.svc.Key), r.claims.Canonical(), r.sig.signature));
  }
}

// Most rows change one field of a valid proposal. The limits are tested on both sides: 60 s passes
// and 61 s is refused. For the expiry, v2 asks for 3660 s, its cap cuts that to 3600 s, and the
// gap of 60 s is still allowed.
TEST(VerifierHTTPTest, CoSignTolerances) {
  // The proposal is built by hand as the first verifier would sign it at kStart.
  auto proposal = [](auto change) {
    attestation::Claims c{.node_id = "node-1",
                          .nonce = "n-1",
                          .measurement = "m",
                          .gpu = "nvidia-cc",
                          .cpu = "sev-snp",
                          .devices = std::vector<std::string>{"nvgpu:b", "nvgpu:a", "snp:c"},
                          .data_class = "confidential",
                          .issued = kStart,
                          .expires = kStart + 1h};
    change(c);
    return c;
  };
  // The refusals come from different stages. Bad times are caught before the evidence is
  // appraised, a missing nonce is refused by Attest itself, and changed claims fail the comparison
  // after it. The "secret" row differs because without an e2e_key the verifier's own result is
  // "confidential".
  struct Case {
    std::string name;
    attestation::Claims proposed;
    std::string want;  // empty: co-signed
  } cases[] = {
      {"as signed", proposal([](auto&) {}), ""},
      {"issued 60 s ahead", proposal([](auto& c) { c.issued = kStart + 60s; }), ""},
      {"issued 60 s behind", proposal([](auto& c) { c.issued = kStart - 60s; }), ""},
      {"issued 61 s ahead", proposal([](auto& c) { c.issued = kStart + 61s; }),
       "proposed issue time is not near this verifier's clock"},
      {"issued 61 s behind", proposal([](auto& c) { c.issued = kStart - 61s; }),
       "proposed issue time is not near this verifier's clock"},
      {"expiry 60 s past the cap", proposal([](auto& c) { c.expires = kStart + 1h + 60s; }), ""},
      {"expiry 61 s past the cap", proposal([](auto& c) { c.expires = kStart + 1h + 61s; }),
       "proposed expiry is later than this verifier allows"},
      {"ninety minutes", proposal([](auto& c) { c.expires = kStart + 90min; }),
       "proposed expiry is later than this verifier allows"},
      {"already expired", proposal([](auto& c) { c.expires = kStart; }), "proposed claims already expired"},
      {"devices reordered",
       proposal([](auto& c) { c.devices = std::vector<std::string>{"snp:c", "nvgpu:a", "nvgpu:b"}; }), ""},
      {"device missing", proposal([](auto& c) { c.devices = std::vector<std::string>{"snp:c", "nvgpu:a"}; }),
       "this verifier's appraisal differs from the proposed claims"},
      {"secret without e2e_key", proposal([](auto& c) { c.data_class = "secret"; }),
       "this verifier's appraisal differs from the proposed claims"},
      {"other measurement", proposal([](auto& c) { c.measurement = "m2"; }),
       "this verifier's appraisal differs from the proposed claims"},
      {"other GPU", proposal([](auto& c) { c.gpu = "other-cc"; }),
       "this verifier's appraisal differs from the proposed claims"},
      {"no nonce", proposal([](auto& c) { c.nonce = ""; }), "node and nonce required"},
  };
  for (const auto& c : cases) {
    Harness h(Service("v2"));
    // The outer node, nonce and ttl are decoys. Were the 5 s used, v2's own expiry would fall
    // almost an hour before the proposed one, and good proposals would be refused.
    AttestRequest req{.node_id = "ignored", .nonce = "ignored", .evidence = kEvidence, .ttl_seconds = 5,
                      .proposed = c.proposed};
    auto rec = h.Post(req);
    if (!c.want.empty()) {
      EXPECT_EQ(rec.status(), 422) << c.name;
      EXPECT_EQ(rec.body, c.want + "\n") << c.name;
      continue;
    }
    ASSERT_EQ(rec.status(), 200) << c.name << ": " << rec.body;
    AttestResponse r = Reply(rec);
    // The proposal comes back as received, signed in its canonical (sorted) form.
    EXPECT_EQ(*base::json::Encode(r.claims), *base::json::Encode(c.proposed)) << c.name;
    EXPECT_EQ(r.sig.verifier, "v2");
    // Verified with v2's key over the claims as proposed, not over claims that v2 issued itself.
    EXPECT_TRUE(pki::VerifyEd25519(pki::PublicHalf(h.svc.Key), c.proposed.Canonical(), r.sig.signature)) << c.name;
  }
}

// Runs the whole exchange: v1 signs fresh claims, v2 co-signs them, and both signatures go into
// one token. It runs without and with an e2e_key, since the key changes the data class from
// "confidential" to "secret".
TEST(VerifierHTTPTest, TwoVerifiersFormAQuorum) {
  for (const std::string& e2e_key : std::vector<std::string>{"", std::string(64, 'a')}) {
    Harness first(Service("v1")), second(Service("v2"));
    // Within the 60 s tolerance. For v2 the claims have 3600 - 30 = 3570 s left, under its
    // one-hour cap, so the expiries agree.
    second.clock.Advance(30s);  // clocks a little apart
    auto signed_rec = first.Post(Fresh(3600, e2e_key));
    ASSERT_EQ(signed_rec.status(), 200) << signed_rec.body;
    AttestResponse a = Reply(signed_rec);
    EXPECT_EQ(a.claims.data_class, e2e_key.empty() ? "confidential" : "secret");
    EXPECT_EQ(a.claims.e2e_key, e2e_key);
    AttestRequest co = Fresh();
    // The claims travel on as decoded from v1's reply, the way a node would pass them along.
    co.proposed = a.claims;
    auto co_rec = second.Post(co);
    ASSERT_EQ(co_rec.status(), 200) << co_rec.body;
    AttestResponse b = Reply(co_rec);

    attestation::Token token{a.claims, {a.sig, b.sig}, std::nullopt};
    auto pub = [](const VerifierService& s) {
      auto p = pki::PublicHalf(s.Key);
      return base::Bytes(p.begin(), p.end());
    };
    std::map<std::string, base::Bytes> trusted{{"v1", pub(first.svc)}, {"v2", pub(second.svc)}};
    // Both signatures cover a.claims, so both count. With v2 gone from the trusted map, its
    // signature stays in the token but no longer counts.
    EXPECT_EQ(token.Signers(trusted), 2);
    trusted.erase("v2");
    EXPECT_EQ(token.Signers(trusted), 1);
  }
}

TEST(VerifierHTTPTest, DeadlineEndsTheAppraisal) {
  Harness h(Service("v1"));
  AttestRequest req = Fresh();
  req.evidence = Wire({{"nvidia-gpu", "block"}, {"sev-snp-report", "c"}});
  net::ResponseRecorder rec;
  // Post doesn't return until the stub is released, so it needs its own thread while this one
  // moves the clock.
  std::thread t([&] { rec = h.Post(req); });
  // The handler must have set its timer before the clock moves; otherwise its 20 s would start
  // from the advanced time and the two steps below would not reach the deadline.
  h.clock.WaitForTimers(1);
  h.clock.Advance(19s);
  // 19 s + 1 s reach kAttestDeadline exactly, which stops the token that the stub waits on.
  h.clock.Advance(1s);
  // The join comes before rec is read, since the other thread writes it.
  t.join();
  EXPECT_EQ(rec.status(), 422);
  EXPECT_EQ(rec.body, "nvidia-gpu: deadline passed\n");
}

// Goes over real TCP to check the routing answers: 405 for a known path with the wrong method, and
// 404 for an unknown path, including one that merely extends a known one.
TEST(VerifierHTTPTest, InfoAndRoutesOverTheServer) {
  Harness h(Service("v-info"));
  // Declared after h, so it is destroyed first, while the router, service and clock it uses still
  // exist.
  net::Server srv(net::ServerOptions{.header_timeout = 10s}, h.router->AsService());
  // Port 0 lets the system pick a free one; the returned address tells which.
  auto addr = srv.ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(addr) << addr.error().message();
  const std::string base = "http://" + *addr;
  net::Client client;

  auto info = client.Do({.method = "GET", .url = base + "/v1/info"});
  ASSERT_TRUE(info);
  EXPECT_EQ(info->status, 200);
  auto pub = pki::PublicHalf(h.svc.Key);
  EXPECT_EQ(info->body, "{\"id\":\"v-info\",\"public_key\":\"" + base::Base64Encode(pub) + "\"}\n");

  struct Case {
    std::string method, path, body;
    int status;
  } cases[] = {
      {"POST", "/v1/info", "", 405},
      {"GET", "/v1/attest", "", 405},
      {"GET", "/v1/attest/x", "", 404},
      {"GET", "/", "", 404},
      // Past the body cap the server answers before the handler sees anything.
      {"POST", "/v1/attest", std::string(kMaxAttestBody + 1, ' '), 413},
      {"POST", "/v1/attest", *base::json::Encode(Fresh()), 200},
  };
  for (const auto& c : cases) {
    auto r = client.Do({.method = c.method, .url = base + c.path, .body = c.body});
    ASSERT_TRUE(r) << c.method << " " << c.path;
    EXPECT_EQ(r->status, c.status) << c.method << " " << c.path << ": " << r->body;
  }
  srv.Shutdown(1s);
}

}  // namespace
}  // namespace verifier
