/*
 * Drives encrypted requests through the node and checks what comes out. The HTTP tests seal a
 * request for a key installed in the endpoint, post it to a server running the metering proxy,
 * then compare the opened reply, the usage trailer, the status and what reached the fake ledger;
 * three tests call the token cap or the endpoint directly. Time comes from a fake clock, so key
 * overlap and expiry are stepped rather than waited for. A key must be installed before a request
 * sealed for it is posted, and a claim that no receipt exists is made after the exchange has
 * ended.
 */
#include "dravok/node/meter/e2e_serve.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include <nlohmann/json.hpp>

#include "dravok/node/meter/proxy.h"
#include "dravok/node/meter/submitters.h"
#include "dravok/node/meter/test_util.h"
#include "receipt/receipt.h"
#include "testing/ledger/fakeledger.h"

namespace node {
namespace {

using metertest::APIServer;
using metertest::eventually;
using metertest::FakeEngine;
using metertest::Scratch;
using nlohmann::json;

// Goes into the seal and into the X-Velmor-Model header, and the two must agree: the replay test
// shows that another model in the header makes the envelope undecryptable.
const std::string kModel = "tiny";
const std::string kPath = "/v1/chat/completions";
// The three-word prompt is what the usage checks rely on: it counts as 3 input tokens, as "four
// five" counts as 2 output tokens.
const std::string kChat = R"({"model":"tiny","messages":[{"role":"user","content":"one two three"}]})";

// The requester's and the node's view of one attested key: seal() uses the public half, install()
// hands over the private half, and both go by the same ref.
struct Key {
  e2e::KeyPair pair;
  std::string ref;
};

// Each call makes a fresh pair, so an envelope sealed for one test key cannot be opened with
// another.
Key newKey(std::string ref) { return Key{e2e::GenerateKey(0x0020).value(), std::move(ref)}; }

// A node taking encrypted requests: the endpoint on an injected clock, the fake engine
// echoing what it received, the fake ledger.
struct E2ENode {
  // Members are destroyed in reverse order, so the order here matters: the client and the server
  // go first, then the proxy, and the ledger, engine, clock and directory they use go after it.
  Scratch dir;
  // The endpoint keeps a reference to this clock, so it has to outlive the proxy that owns the
  // endpoint.
  base::FakeClock clock;
  std::unique_ptr<FakeEngine> engine;
  fakeledger::FakeLedger ledger;
  base::SecretBytes key;
  std::shared_ptr<meteringProxy> proxy;
  std::unique_ptr<APIServer> api;
  net::Client client{net::ClientOptions{.timeout = std::chrono::seconds(30)}};

  // By default the engine echoes the request it got inside its reply, which lets a test read the
  // decrypted body and headers from the opened answer. The ledger needs no start here, since it is
  // a member built before this body runs.
  explicit E2ENode(json script = json{{"echo", true}, {"content", "four five"}}) {
    engine = FakeEngine::Start(std::move(script)).value();
    key = wire::loadOrCreateKey(dir.path() / "node.key").value();
    proxy = newMeteringProxy(engine->URL(), key.span(), "llama", ledger.URL());
    // Set before startSubmitter(), and inside the scratch directory so that parallel tests share
    // no spool.
    proxy->spoolPath = receiptSpoolPath((dir.path() / "node.key").string());
    proxy->startSubmitter();
    // In place before the server starts, so no request can arrive at a proxy without an endpoint.
    proxy->e2e = std::make_shared<e2eEndpoint>(clock);
    // The second argument picks, request by request, whether the handler runs on the event loop or
    // on a worker. The lambda holds a share of the proxy, which therefore lives as long as the
    // server's callback.
    api = std::make_unique<APIServer>(proxy->AsHandler(), [p = proxy](const net::Request& h) { return p->runsInline(h); });
  }
  // Runs before the members are destroyed, so receipts still being made are waited for while the
  // ledger can take them.
  ~E2ENode() {
    proxy->waitReceipts();
    releaseSubmitters();
  }
  // Validity counts from the fake clock's present. A second call retires the first key at that
  // same instant, which the rotation test uses as its zero.
  void install(const Key& k, base::Duration valid = std::chrono::hours(1)) {
    proxy->e2e->SetKey(k.pair.private_key, k.ref, clock.Now() + valid);
  }

  // The opener belongs to this one envelope and opens the reply to it, so the two travel together.
  struct Sent {
    std::string envelope;
    e2e::ResponseOpener opener;
  };
  // Needs no node, so a test can seal for a key that was not installed. Sealing the same plaintext
  // twice gives two envelopes with different replay IDs.
  static Sent seal(const Key& k, const std::string& plaintext = kChat, const std::string& path = kPath) {
    auto s = e2e::SealRequest(k.pair.public_key, k.ref, kModel, path, base::AsBytes(plaintext)).value();
    return Sent{base::json::Encode(s.envelope).value(), std::move(s.opener)};
  }
  base::Result<net::ClientResponse> post(const std::string& body, std::vector<std::pair<std::string, std::string>> h,
                                         std::string method = "POST") {
    net::ClientRequest r{.method = method, .url = api->URL() + "/v1/e2e", .body = body};
    // Defaults first, then the caller's headers through Set, so a test can replace the model or
    // path, or blank one with an empty value.
    r.headers.Set("X-Velmor-Model", kModel);
    r.headers.Set("X-Velmor-Path", kPath);
    for (auto& [k, v] : h) r.headers.Set(k, v);
    return client.Do(r);
  }
  // The order of the waits matters: an exchange may still be making its receipt when the queue is
  // empty, so receipts are waited for first, then the queue, and the posts are read last.
  std::vector<receipt::Attestation> receipts() {
    proxy->waitReceipts();
    EXPECT_TRUE(eventually([&] { return proxy->sub->Queued() == 0; }));
    std::vector<receipt::Attestation> out;
    for (const auto& p : ledger.Posts()) out.push_back(base::json::Decode<receipt::Attestation>(p.body).value());
    return out;
  }
};

// The request ID is what makes an exchange earn a receipt. X-Attestation need not name the key in
// use: the whole-reply case below sends "ref-a" with a key called "ref-cut" and is served.
const std::vector<std::pair<std::string, std::string>> kGateway = {
    {"X-Request-ID", "e2e-1"}, {"X-Request-Time", "2025-06-01T12:00:00Z"}, {"X-Data-Class", "secret"},
    {"X-Gateway-ID", "gw"},    {"X-Tenant", "acme"},                       {"X-Attestation", "ref-a"}};

// A failed open comes back as text, so the comparison that follows fails with the reason in its
// message.
std::string opened(E2ENode::Sent& s, const std::string& body) {
  auto plain = s.opener.OpenAll(base::AsBytes(body));
  if (!plain) return "open failed: " + plain.error().message();
  return std::string(plain->begin(), plain->end());
}

TEST(E2EEndpoint, ServesSealsAndReceipts) {
  E2ENode n;
  Key k = newKey("ref-a");
  n.install(k);
  auto s = E2ENode::seal(k);
  auto resp = n.post(s.envelope, kGateway);
  ASSERT_TRUE(resp) << resp.error().message();
  ASSERT_EQ(resp->status, 200) << resp->body;
  EXPECT_EQ(resp->headers.Get("Content-Type"), "application/velmor-e2e");
  EXPECT_EQ(resp->trailers.Get("X-Velmor-Usage"), "3,2");
  json reply = json::parse(opened(s, resp->body));
  EXPECT_EQ(reply["choices"][0]["message"]["content"], "four five");
  // The engine got the plaintext as sealed, with only the JSON content type of ours.
  EXPECT_EQ(reply["received"]["body"], kChat);
  EXPECT_EQ(reply["received"]["headers"]["Content-Type"], "application/json");
  // The gateway's headers stop at the node; the tenant appears in the receipt below but does not
  // reach the engine.
  EXPECT_FALSE(reply["received"]["headers"].contains("X-Tenant"));

  // Receipts are posted in the background, so the test waits for the first to arrive before it
  // counts them.
  n.ledger.WaitPosts(1);
  auto rs = n.receipts();
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_TRUE(receipt::VerifyAttestation(rs[0]));
  const receipt::Receipt& r = rs[0].receipt;
  EXPECT_EQ(r.request_id, "e2e-1");
  EXPECT_EQ(r.model, kModel);
  EXPECT_EQ(r.engine, "llama");
  EXPECT_EQ(r.data_class, "secret");
  EXPECT_EQ(r.tenant, "acme");
  EXPECT_EQ(r.attestation, "ref-a");
  // The hashes cover the bytes that crossed the wire.
  EXPECT_EQ(r.request_hash, receipt::Hash(s.envelope));
  // The response hash is over the sealed frames as received, not over the opened reply, so it can
  // be checked without the key.
  EXPECT_EQ(r.response_hash, receipt::Hash(resp->body));
  EXPECT_EQ(r.input_tokens, 3);
  EXPECT_EQ(r.output_tokens, 2);
}

// Repeats the trailer check with an independent HTTP client, so a mistake shared by the project's
// own client and server would show.
TEST(E2EEndpoint, UsageTrailerAsTheCurlProgramReadsIt) {
  E2ENode n;
  Key k = newKey("ref-curl");
  n.install(k);
  auto s = E2ENode::seal(k);
  const auto file = n.dir.path() / "envelope.json";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // curl reads it. A file also spares the JSON from shell quoting.
  std::ofstream(file) << s.envelope;
  // Headers and trailers go to standard output, the body is dropped, and errors join the same
  // output for the failure message. The time limit keeps a missing end of body from hanging the
  // test.
  std::string cmd = "curl -s -S --max-time 20 -D - -o /dev/null -H 'X-Velmor-Model: " + kModel +
                    "' -H 'X-Velmor-Path: " + kPath + "' --data-binary @" + file.string() + " " + n.api->URL() +
                    "/v1/e2e 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[512];
  while (size_t got = fread(buf, 1, sizeof buf, p)) out.append(buf, got);
  EXPECT_EQ(pclose(p), 0) << out;
  // Headers first, then the trailer curl prints after the body.
  size_t head_end = out.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos) << out;
  EXPECT_NE(out.find("Trailer: X-Velmor-Usage"), std::string::npos) << out;
  // The search starts at the end of the header block, so a usage value sent as an ordinary header
  // would not pass.
  EXPECT_NE(out.find("X-Velmor-Usage: 3,2", head_end), std::string::npos) << out;
}

TEST(E2EEndpoint, StreamedReplyInFrames) {
  // A streamed answer of many pieces: frames of at most 16 KiB, the usage in the trailer.
  E2ENode n(json{{"content", std::string(200, 'w')}, {"repeat", 2000}});
  Key k = newKey("ref-s");
  n.install(k);
  // The wish to stream stands inside the sealed body, so the node learns of it after decrypting.
  auto s = E2ENode::seal(k, R"({"model":"tiny","stream":true,"messages":[{"role":"user","content":"a b"}]})");
  auto resp = n.post(s.envelope, {});
  ASSERT_TRUE(resp) << resp.error().message();
  ASSERT_EQ(resp->status, 200);
  // Two words in the prompt, and 2000 repeats of the content counted as one token each.
  EXPECT_EQ(resp->trailers.Get("X-Velmor-Usage"), "2,2000");
  std::string plain = opened(s, resp->body);
  EXPECT_TRUE(plain.ends_with("data: [DONE]\n\n")) << plain.substr(plain.size() - 200);
  // Frame lengths: each head is a flag byte and a 4-byte length.
  size_t frames = 0;
  for (size_t i = 0; i + 5 <= resp->body.size(); ++frames) {
    const auto* b = reinterpret_cast<const uint8_t*>(resp->body.data() + i);
    // The length is big-endian and follows the flag byte: 00 00 40 10 reads as 16400, the largest
    // value the next check allows (16384 + 16). Reading through uint8_t keeps bytes of 0x80 and
    // above from turning negative.
    size_t len = (size_t{b[1]} << 24) | (size_t{b[2]} << 16) | (size_t{b[3]} << 8) | b[4];
    EXPECT_LE(len, 16384u + 16u);
    i += 5 + len;
  }
  // More than two frames shows that the reply was split and not sealed in one piece.
  EXPECT_GT(frames, 2u);
  // Without a request ID there is no receipt, and the reply is the same.
  EXPECT_TRUE(n.receipts().empty());
}

TEST(E2EEndpoint, KeyRotationOverlap) {
  E2ENode n;
  Key k1 = newKey("ref-1"), k2 = newKey("ref-2");
  n.install(k1);
  // Both keys are installed at the same fake instant, so the first one's 120 s of overlap start at
  // `start` below.
  n.install(k2);
  struct Case {
    // Seconds from the common start, one either side of the 120 s overlap. Both keys are valid for
    // an hour, so the 409 at 121 s comes from the overlap alone.
    int after_seconds;
    const Key* key;
    int status;
  } cases[] = {{119, &k1, 200}, {119, &k2, 200}, {121, &k1, 409}, {121, &k2, 200}};
  base::Time start = n.clock.Now();
  for (const Case& c : cases) {
    n.clock.Set(start + std::chrono::seconds(c.after_seconds));
    // A new envelope per case; sending one twice would give 409 as a replay and hide what the case
    // tests.
    auto s = E2ENode::seal(*c.key);
    auto resp = n.post(s.envelope, {});
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->status, c.status) << c.key->ref << " at " << c.after_seconds << " s";
    if (c.status == 409) {
      EXPECT_EQ(resp->body, "unknown or expired attestation reference\n");
    }
  }
  // A key opens nothing once its attestation's validity has ended.
  n.clock.Set(start + std::chrono::hours(1));
  // The clock stands exactly at the key's `until`, so this pins the end as exclusive: the key is
  // refused from that very instant.
  auto late = n.post(E2ENode::seal(k2).envelope, {});
  ASSERT_TRUE(late);
  EXPECT_EQ(late->status, 409);
}

TEST(E2EEndpoint, Refusals) {
  E2ENode n;
  Key k = newKey("ref-r");
  n.install(k);
  Key stranger = newKey("ref-unknown");
  // One envelope serves several cases and the last request, which works because these refusals
  // come before its replay ID is recorded.
  auto good = E2ENode::seal(k);
  struct Case {
    std::string name, method, body;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string text;
  } cases[] = {
      {"method", "GET", "", {}, 405, "POST only"},
      {"inner path", "POST", good.envelope, {{"X-Velmor-Path", "/v1/images/generations"}}, 400,
       "path not allowed for encrypted requests"},
      {"no inner path", "POST", good.envelope, {{"X-Velmor-Path", ""}}, 400, "path not allowed for encrypted requests"},
      {"too large", "POST", std::string(kE2EBodyLimit + 1, ' '), {}, 413, "request too large"},
      {"not an envelope", "POST", "[1,2]", {}, 400, "bad envelope"},
      {"unknown reference", "POST", E2ENode::seal(stranger).envelope, {}, 409,
       "unknown or expired attestation reference"},
      {"model not served", "POST", good.envelope, {{"X-Velmor-Model", "tiny-plain"}}, 404,
       "model tiny-plain is not served here"},
  };
  // With a model set, the node answers 404 for another one. The other cases send this model by
  // default and so get past that check.
  n.proxy->model = kModel;
  for (const Case& c : cases) {
    auto resp = n.post(c.body, c.headers, c.method);
    ASSERT_TRUE(resp) << c.name;
    EXPECT_EQ(resp->status, c.status) << c.name;
    EXPECT_EQ(resp->body, c.text + "\n") << c.name;
  }
  // A node whose class stands below "secret" refuses before the endpoint looks.
  n.proxy->maxClass = "confidential";
  // No X-Data-Class is sent, yet the refusal names "secret": an encrypted request without a class
  // is held to that one.
  auto resp = n.post(good.envelope, {});
  EXPECT_EQ(resp->status, 403);
  EXPECT_EQ(resp->body, "this node is not cleared for data class secret\n");
  // No refusal spent the envelope: sent on as it is, it is served.
  n.proxy->maxClass = "";
  // Had an earlier refusal recorded the ID, this would be a 409 replay.
  resp = n.post(good.envelope, {});
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status, 200) << resp->body;
}

// A caller that closes its half of the connection before the engine answers has left:
// no answer (never an empty success), no receipt.
TEST(E2EEndpoint, CallerThatClosesItsHalfEarlyGetsNoSuccess) {
  using metertest::InProcessEngine;
  for (const bool on_loop : {false, true}) {
    SCOPED_TRACE(on_loop ? "event loop" : "worker");
    Scratch dir;
    base::FakeClock clock;
    // With hold set the engine keeps its answer back, so the exchange cannot end by being
    // answered.
    InProcessEngine engine({.events = 3, .hold = true});
    fakeledger::FakeLedger ledger;
    auto key = wire::loadOrCreateKey(dir.path() / "node.key").value();
    auto proxy = newMeteringProxy(engine.URL(), key.span(), "llama", ledger.URL());
    proxy->spoolPath = receiptSpoolPath((dir.path() / "node.key").string());
    proxy->startSubmitter();
    proxy->e2e = std::make_shared<e2eEndpoint>(clock);
    Key k = newKey("ref-half");
    proxy->e2e->SetKey(k.pair.private_key, k.ref, clock.Now() + std::chrono::hours(1));
    auto sealed = E2ENode::seal(k);
    {
      std::function<bool(const net::Request&)> run_inline;
      // Left empty, the function makes the server use a worker.
      if (on_loop) run_inline = [&proxy](const net::Request& h) { return proxy->runsInline(h); };
      APIServer api(proxy->AsHandler(), run_inline);
      std::string req = "POST /v1/e2e HTTP/1.1\r\nHost: node\r\nX-Velmor-Model: " + kModel +
                        "\r\nX-Velmor-Path: " + kPath + "\r\n";
      for (auto& [h, v] : kGateway) req += h + ": " + v + "\r\n";
      req += "Content-Length: " + std::to_string(sealed.envelope.size()) + "\r\n\r\n" + sealed.envelope;
      // The condition is met once the engine has the request, so the caller leaves with an engine
      // request open and not before one was made.
      const std::string answer = metertest::halfClosedExchange(api.URL(), req, [&] { return engine.received() >= 1; });
      // Nothing at all or an error status passes; a 2xx status line does not.
      EXPECT_FALSE(answer.starts_with("HTTP/1.1 2")) << answer;
      // The engine is still holding its answer, so its exchange ends because the proxy gave it up.
      ASSERT_TRUE(engine.waitEnded(1));
    }
    // The server is gone by now, so no handler can add a receipt after these checks.
    proxy->waitReceipts();
    EXPECT_EQ(proxy->sub->Queued(), 0u);
    EXPECT_TRUE(ledger.Posts().empty());
    // Must come after the block above: run_inline refers to this variable while the server lives.
    proxy.reset();
    releaseSubmitters();
  }
}

TEST(E2EEndpoint, ReplayIsRefusedEvenAfterAFailedDecrypt) {
  E2ENode n;
  Key k = newKey("ref-p");
  n.install(k);
  auto s = E2ENode::seal(k);
  // The model travels in the clear: another one makes the envelope undecryptable...
  auto wrong = n.post(s.envelope, {{"X-Velmor-Model", "other"}});
  // The proxy's model is left unset here; otherwise "other" would get the 404 of the refusals test
  // and not reach decryption.
  EXPECT_EQ(wrong->status, 400);
  EXPECT_EQ(wrong->body, "cannot decrypt\n");
  // ...and spends it all the same.
  auto again = n.post(s.envelope, {});
  // The right model this time, and still refused: the ID is recorded on admission, before the
  // decrypt is tried.
  EXPECT_EQ(again->status, 409);
  EXPECT_EQ(again->body, "replayed request\n");
}

TEST(E2EEndpoint, EngineFailures) {
  struct Case {
    json script;
    bool stop_engine;
    int status;
    std::string text;
  } cases[] = {
      {json{{"chat_status", 500}}, false, 502, "engine returned 500\n"},
      {json::object(), true, 503, "engine unavailable\n"},
  };
  for (Case& c : cases) {
    E2ENode n(c.script);
    Key k = newKey("ref-f");
    n.install(k);
    // The proxy already has the engine's URL, so its connection finds nobody there. That gives
    // 503, while an engine that answers with an error gives 502.
    if (c.stop_engine) n.engine.reset();
    // Sent with a request ID, so a served request would have earned a receipt and the empty list
    // below means something.
    auto resp = n.post(E2ENode::seal(k).envelope, kGateway);
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->status, c.status);
    EXPECT_EQ(resp->body, c.text);
    EXPECT_TRUE(n.receipts().empty());
  }
}

TEST(E2EEndpoint, TokenCapReachesTheEngine) {
  E2ENode n;
  Key k = newKey("ref-c");
  n.install(k);
  auto s = E2ENode::seal(k, R"({"model":"tiny","max_tokens":1000,"messages":[]})");
  auto resp = n.post(s.envelope, {{"X-Velmor-Max-Tokens", "256"}});
  ASSERT_EQ(resp->status, 200);
  json reply = json::parse(opened(s, resp->body));
  // Capping re-encodes the body with its keys sorted, unlike the uncapped request in the first
  // test, which arrives byte for byte.
  EXPECT_EQ(reply["received"]["body"], R"({"max_tokens":256,"messages":[],"model":"tiny"})");
}

TEST(E2EEndpoint, CapAnswer) {
  // Odd spacing and unsorted keys, so "unchanged" is tested as the same bytes and not as equal
  // JSON.
  const std::string odd = "{ \"max_tokens\" : 1000 ,\"model\":\"m\" }";
  // A limit of zero or less counts as none and gets the cap. Fractions are judged by their whole
  // part: 256.9 stays under a cap of 256, 257.5 becomes 256. A header must be a number to its last
  // character, so "12abc" caps nothing, nor does 99999999999999999999, which does not fit 64 bits.
  struct Case {
    // When max_completion_tokens is present it is the limit that gets capped, and max_tokens keeps
    // its 5. A string there is left alone, whereas a string in max_tokens is replaced by the cap.
    // Re-encoding sorts nested keys too and escapes angle brackets.
    std::string plaintext, header, want;
  } cases[] = {
      {R"({"max_tokens":1000})", "256", R"({"max_tokens":256})"},
      {R"({"max_tokens":100})", "256", R"({"max_tokens":100})"},
      {R"({"model":"m"})", "256", R"({"max_tokens":256,"model":"m"})"},
      {R"({"max_tokens":"many"})", "256", R"({"max_tokens":256})"},
      {R"({"max_tokens":0})", "256", R"({"max_tokens":256})"},
      {R"({"max_tokens":-5})", "256", R"({"max_tokens":256})"},
      {R"({"max_tokens":256.9})", "256", R"({"max_tokens":256.9})"},
      {R"({"max_tokens":257.5})", "256", R"({"max_tokens":256})"},
      {R"({"max_tokens":1e300})", "256", R"({"max_tokens":256})"},
      {R"({"max_completion_tokens":1000,"max_tokens":5})", "256", R"({"max_completion_tokens":256,"max_tokens":5})"},
      {R"({"max_completion_tokens":0,"max_tokens":5})", "256", R"({"max_completion_tokens":256,"max_tokens":5})"},
      {R"({"max_completion_tokens":"x","max_tokens":5})", "256", R"({"max_completion_tokens":"x","max_tokens":5})"},
      {R"({"max_completion_tokens":20,"max_tokens":5})", "256", R"({"max_completion_tokens":20,"max_tokens":5})"},
      {R"({"z":1,"a":{"y":"<b>","b":2}})", "10", R"({"a":{"b":2,"y":"\u003cb\u003e"},"max_tokens":10,"z":1})"},
      {"+12", "+12", "+12"},
      {odd, "", odd},
      {odd, "0", odd},
      {odd, "-1", odd},
      {odd, "12abc", odd},
      {odd, "99999999999999999999", odd},
      {"[1,2]", "256", "[1,2]"},
      {"not json", "256", "not json"},
  };
  for (const Case& c : cases) EXPECT_EQ(capAnswer(c.plaintext, c.header), c.want) << c.plaintext << " / " << c.header;
}

// A sealed reply that does not reach the caller whole earns no receipt, judged once the
// engine's answer and the handler have both ended.
TEST(E2EEndpoint, IncompleteExchangesEarnNoReceipt) {
  using metertest::InProcessEngine;
  // The two incomplete cases break the reply from opposite ends, and the whole one shows that the
  // same setup does earn a receipt.
  struct Case {
    std::string name;
    InProcessEngine::Script script;
    size_t caller_reads;  // SIZE_MAX: reads all
    bool complete;
  } cases[] = {
      {"caller leaves mid-reply", {.events = 4000}, 100000, false},
      {"engine cuts its reply", {.events = 400, .cut = true}, SIZE_MAX, false},
      {"whole reply", {.events = 400}, SIZE_MAX, true},
  };
  // Both ways a server runs the proxy: on a worker, and on its event loop.
  for (const bool on_loop : {false, true})
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + (on_loop ? " (event loop)" : " (worker)"));
    Scratch dir;
    base::FakeClock clock;
    InProcessEngine engine(c.script);
    fakeledger::FakeLedger ledger;
    auto key = wire::loadOrCreateKey(dir.path() / "node.key").value();
    auto proxy = newMeteringProxy(engine.URL(), key.span(), "llama", ledger.URL());
    proxy->spoolPath = receiptSpoolPath((dir.path() / "node.key").string());
    proxy->startSubmitter();
    proxy->e2e = std::make_shared<e2eEndpoint>(clock);
    Key k = newKey("ref-cut");
    proxy->e2e->SetKey(k.pair.private_key, k.ref, clock.Now() + std::chrono::hours(1));
    auto sealed = E2ENode::seal(k, R"({"model":"tiny","stream":true,"messages":[]})");
    // Counts handler returns, so the test can tell when the proxy has finished even if the caller
    // left long before.
    metertest::ReturnCounter handler;
    std::string got;
    {
      std::function<bool(const net::Request&)> run_inline;
      if (on_loop) run_inline = [&proxy](const net::Request& h) { return proxy->runsInline(h); };
      APIServer api(handler.wrap(proxy->AsHandler()), run_inline);
      net::ClientRequest r{.method = "POST", .url = api.URL() + "/v1/e2e", .body = sealed.envelope};
      r.headers.Set("X-Velmor-Model", kModel);
      r.headers.Set("X-Velmor-Path", kPath);
      for (auto& [h, v] : kGateway) r.headers.Set(h, v);
      // `got` collects the sealed bytes as they arrive, so it holds the partial reply even when
      // the result is an error.
      auto res = metertest::streamUntil(r, c.caller_reads, got);
      EXPECT_EQ(res.has_value(), c.complete) << (res ? "" : res.error().message());
      ASSERT_TRUE(engine.waitEnded(1));
      // Without these two waits, an empty ledger could mean that the receipt had not been made
      // yet.
      ASSERT_TRUE(handler.waitReturned(1));
    }
    proxy->waitReceipts();
    if (c.complete) {
      // The opened frames equal the engine's own bytes, so sealing neither lost nor added
      // anything.
      EXPECT_EQ(opened(sealed, got), engine.whole());
      ledger.WaitPosts(1);
      // The queue has to drain before the count, or a second receipt still waiting would go
      // unnoticed.
      EXPECT_TRUE(eventually([&] { return proxy->sub->Queued() == 0; }));
      ASSERT_EQ(ledger.Posts().size(), 1u);
      auto a = base::json::Decode<receipt::Attestation>(ledger.Posts()[0].body).value();
      EXPECT_EQ(a.receipt.response_hash, receipt::Hash(got));
      // One token per engine event, 400 in this script.
      EXPECT_EQ(a.receipt.output_tokens, 400);
    } else {
      // Without the final frame the requester cannot take the reply for a whole one.
      EXPECT_FALSE(sealed.opener.OpenAll(base::AsBytes(got)));
      EXPECT_EQ(proxy->sub->Queued(), 0u);
      EXPECT_TRUE(ledger.Posts().empty());
    }
    proxy.reset();
    releaseSubmitters();
  }
}

TEST(E2EEndpoint, ReplayMemoryLastsAsLongAsTheKey) {
  base::FakeClock clock;
  // The default cap of 2,097,152 IDs is far above the 20,001 used here, so no refusal comes from a
  // full memory.
  e2eEndpoint ep(clock);
  Key k = newKey("ref-m");
  ep.SetKey(k.pair.private_key, k.ref, clock.Now() + std::chrono::hours(3));
  ASSERT_TRUE(ep.admit("ref-m", "target").key);
  for (int i = 0; i < 20000; ++i) ASSERT_TRUE(ep.admit("ref-m", "id" + std::to_string(i)).key);
  // Well past an hour the key still opens the envelope, so its ID must still be known.
  clock.Advance(std::chrono::minutes(150));
  auto again = ep.admit("ref-m", "target");
  EXPECT_FALSE(again.key);
  EXPECT_TRUE(again.replay);
  EXPECT_FALSE(again.full);
  // "target" plus 20,000 others; the refused repeat added nothing.
  EXPECT_EQ(ep.remembered(), 20001u);
  // Once the key's validity has ended, the next admissions let its IDs go: a few hundred
  // of them empty the memory of 20,001 spent IDs.
  clock.Advance(std::chrono::minutes(31));
  // 150 + 31 = 181 minutes, one past the first key's three hours.
  Key k2 = newKey("ref-n");
  ep.SetKey(k2.pair.private_key, k2.ref, clock.Now() + std::chrono::hours(1));
  // To empty 20,001 spent IDs in 400 calls, admissions must let go of about 50 on average, more
  // than the one each adds.
  for (int i = 0; i < 400; ++i) ASSERT_TRUE(ep.admit("ref-n", "fresh" + std::to_string(i)).key);
  EXPECT_EQ(ep.remembered(), 400u);
  // Replaced moments ago and so still within the 120 s overlap, but its validity has ended, and
  // the earlier end counts.
  EXPECT_FALSE(ep.admit("ref-m", "other").key);  // the old key is gone
  // A spent ID, let go with its key, is not a replay under the new one; a new one is.
  EXPECT_TRUE(ep.admit("ref-n", "target").key);
  EXPECT_TRUE(ep.admit("ref-n", "fresh7").replay);
}

TEST(E2EEndpoint, ReplayMemoryFullRefusesWithoutForgetting) {
  base::FakeClock clock;
  // A cap of 100 that the two keys' 40 and 60 IDs fill exactly.
  e2eEndpoint ep(clock, 100);
  Key old_key = newKey("ref-old"), cur = newKey("ref-cur");
  // 40 IDs under a key that ends in 10 minutes, 60 under one valid for an hour.
  ep.SetKey(old_key.pair.private_key, old_key.ref, clock.Now() + std::chrono::minutes(10));
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(ep.admit("ref-old", "old" + std::to_string(i)).key);
  // Replacing the key does not clear its IDs; they stay until that key's own validity ends.
  ep.SetKey(cur.pair.private_key, cur.ref, clock.Now() + std::chrono::hours(1));
  for (int i = 0; i < 60; ++i) ASSERT_TRUE(ep.admit("ref-cur", "cur" + std::to_string(i)).key);
  struct Case {
    const char* id;
    bool key, replay, full;
  } full_cases[] = {
      {"new-1", false, false, true},  // no room: refused, nothing forgotten
      {"cur5", false, true, false},   // a remembered ID is still a replay
      {"old5", false, true, false},
  };
  // A known ID is reported as a replay even when the memory is full. "old5" is sent under the new
  // key and still recognised, as both keys share one memory.
  for (const Case& c : full_cases) {
    auto a = ep.admit("ref-cur", c.id);
    EXPECT_EQ(a.key.has_value(), c.key) << c.id;
    EXPECT_EQ(a.replay, c.replay) << c.id;
    EXPECT_EQ(a.full, c.full) << c.id;
  }
  EXPECT_EQ(ep.remembered(), 100u);
  // When the first key's validity ends its 40 IDs make room for 40 more, no more.
  clock.Advance(std::chrono::minutes(11));
  // At 11 minutes the 40 old IDs are spent while the 60 current ones are not, so the total returns
  // to 100.
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(ep.admit("ref-cur", "new" + std::to_string(i)).key) << i;
  auto over = ep.admit("ref-cur", "new-40");
  EXPECT_TRUE(over.full);
  // Making room took none of the IDs whose key is still valid.
  EXPECT_TRUE(ep.admit("ref-cur", "cur0").replay);
  EXPECT_EQ(ep.remembered(), 100u);
}

TEST(E2EEndpoint, FullReplayMemoryAnswers503) {
  E2ENode n;
  // Replaced before install(), which puts the key into whichever endpoint the proxy holds at that
  // time.
  n.proxy->e2e = std::make_shared<e2eEndpoint>(n.clock, 1);
  Key k = newKey("ref-f");
  n.install(k);
  // Two seals of the same chat: the second is refused for lack of room, not as a replay.
  auto first = E2ENode::seal(k), second = E2ENode::seal(k);
  auto ok = n.post(first.envelope, {});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  auto refused = n.post(second.envelope, {});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(refused->headers.Get("Retry-After"), "60");
  EXPECT_NE(refused->body.find("too many encrypted requests"), std::string::npos) << refused->body;
  // The memory is still full, yet the answer is 409 and not 503, so a repeated envelope is not
  // told to try again later.
  auto replay = n.post(first.envelope, {});
  ASSERT_TRUE(replay);
  EXPECT_EQ(replay->status, 409);
}

}  // namespace
}  // namespace node
