/*
 * Exercises the node's key file, the signed envelope and the two HTTP calls to the controller,
 * from disk to wire. A record goes through seal, which signs its JSON together with a time, and
 * open checks signature and age before it fills the record. Signing and checking times are passed
 * in as fixed values or by a fake clock, so no result depends on the wall clock. The HTTP tests
 * talk to a real loopback server: each case first sets the reply, then makes the call, then reads
 * what the server recorded.
 */
#include "dravok/wire/envelope.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

#include "base/files.h"
#include "base/json.h"
#include "net/client.h"
#include "net/http.h"
#include "net/server.h"
#include "pki/cert.h"
#include "pki/x509gen.h"

namespace wire {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// 2026-01-02T03:04:05.5Z. The half second matters in the age tests: if sealing cut the fraction,
// an envelope signed exactly 120 s earlier would look 120.5 s old and be refused.
const base::Time kNow = base::Time::FromUnix(1767323045, 500000000);

// The fixed seed gives the same key on each call, so a test can compare identities and signatures
// without storing a key.
base::SecretBytes TestKey() {
  std::vector<uint8_t> seed(32, 7);
  return *pki::KeyFromSeed(seed);
}

class TempDir {
 public:
  TempDir() {
    // A writable array, because mkdtemp puts the chosen name over the six X characters in place.
    char tmpl[] = "/tmp/wire-test-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Loads files of several sizes, then lets a missing file be created and loads it again.
TEST(KeyFile, SizesAndCreation) {
  TempDir dir;
  struct Case {
    size_t size;
    bool ok;
  };
  for (const Case& c : {Case{63, false}, Case{64, true}, Case{65, false}, Case{0, false}}) {
    // The size in the name gives each case its own file, so none sees what an earlier one wrote.
    fs::path p = dir.path() / ("key-" + std::to_string(c.size));
    std::string content(c.size, 'k');  // a 64-byte file of any content is a key
    ASSERT_TRUE(base::WriteFileAtomic(p, content));
    // The empty file is the telling case: it counts as a bad key, not as a missing one, so no new
    // key may be written over it.
    auto key = loadOrCreateKey(p);
    if (c.ok) {
      ASSERT_TRUE(key) << key.error().message();
      EXPECT_EQ(std::string(base::AsString(key->span())), content);
    } else {
      ASSERT_FALSE(key) << c.size;
      EXPECT_EQ(key.error().message(), p.string() + ": not an ed25519 private key");
      EXPECT_EQ(*base::ReadFile(p), content) << "a refused file is left alone";
    }
  }

  fs::path fresh = dir.path() / "node.key";
  auto made = loadOrCreateKey(fresh);
  ASSERT_TRUE(made) << made.error().message();
  // Checked only for the created key. The loaded one above is 64 times the letter k and is
  // accepted on its length alone.
  EXPECT_TRUE(pki::KeyConsistent(*made));
  struct stat st {};
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  // The mask keeps the nine permission bits and drops the file type, so the key must be readable
  // and writable by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 64);
  // A node's identity comes from its key, so a second call that made a new key would turn it into
  // another node.
  auto again = loadOrCreateKey(fresh);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->Equals(made->span())) << "the stored key is read back, not replaced";
}

// Only a missing file may lead to a new key. Other read failures must come back as errors with the
// path untouched.
TEST(KeyFile, UnreadableFileIsAnErrorAndStays) {
  TempDir dir;
  // A folder where the key should be: reading fails for a reason other than absence
  // (this also holds for root, which ignores permission bits).
  fs::path p = dir.path() / "node.key";
  fs::create_directory(p);
  auto key = loadOrCreateKey(p);
  ASSERT_FALSE(key);
  EXPECT_TRUE(fs::is_directory(p));
  // Also shows that no temporary file was left inside the folder.
  EXPECT_TRUE(fs::is_empty(p));

  // A missing folder: the new key cannot be written.
  EXPECT_FALSE(loadOrCreateKey(dir.path() / "missing" / "node.key"));
}

// The window reaches 120 s to both sides of now and includes its ends, so clocks that run ahead
// are tolerated as far as those that lag.
TEST(Envelope, AgeWindow) {
  auto key = TestKey();
  struct Case {
    std::string name;
    // Negative values put the signing time in the future.
    base::Duration signed_before;  // now minus signing time
    std::string error;             // empty: opens
  };
  // The age is compared exactly and rounded to whole seconds only for the message. 120.4 s is
  // refused although it prints as 2m0s, and 120.5 s prints as 2m1s.
  const Case cases[] = {
      {"fresh", 0s, ""},
      {"at the window", 120s, ""},
      {"just inside ahead", -120s, ""},
      {"one second too old", 121s, "envelope signed 2m1s ago, outside the 2m0s window"},
      {"half a second too old rounds up", 120500ms, "envelope signed 2m1s ago, outside the 2m0s window"},
      {"a moment too old rounds down", 120400ms, "envelope signed 2m0s ago, outside the 2m0s window"},
      {"too far ahead", -121s, "envelope signed -2m1s ago, outside the 2m0s window"},
      {"an hour old", 1h, "envelope signed 1h0m0s ago, outside the 2m0s window"},
  };
  for (const auto& c : cases) {
    auto env = seal(key, FailureReport{"m", "boom"}, kNow - c.signed_before);
    ASSERT_TRUE(env);
    // With a null record open checks signature and age and returns the signer's ID without
    // decoding the body.
    auto id = open(kNow, 120s, nullptr, *env);
    if (c.error.empty()) {
      ASSERT_TRUE(id) << c.name << ": " << id.error().message();
      EXPECT_EQ(*id, pki::ID(pki::PublicHalf(key))) << c.name;
    } else {
      ASSERT_FALSE(id) << c.name;
      EXPECT_EQ(id.error().message(), c.error) << c.name;
    }
  }
}

// Decodes an envelope from its JSON the way the controller receives it.
Envelope Received(const Envelope& env) {
  // Going through text drops whatever the envelope held only in memory, so a later open depends on
  // the JSON alone.
  auto text = base::json::Encode(env);
  EXPECT_TRUE(text);
  auto back = base::json::Decode<Envelope>(*text);
  EXPECT_TRUE(back) << back.error().message();
  return *back;
}

// The receiver rebuilds the signed bytes from the body and the time it received, so both must come
// out of the JSON exactly as they went in.
TEST(Envelope, SignedBodyAndTimeSurviveTheWire) {
  auto key = TestKey();
  // The last bench value is 0 and is missing from the expected body, while gpu stays although it
  // is false.
  Instance inst{.Model = "m", .Endpoint = "http://127.0.0.1:18101", .Engine = "cpu", .Bench = ModelBench{10, 2.5, 0}};
  // A whole second, a single nanosecond, a fraction with trailing zeros and a time with an offset
  // of one hour: each could be spelled differently after decoding, which would break the
  // signature.
  for (base::Time t : {base::Time::FromUnix(1767323045), base::Time::FromUnix(1767323045, 1),
                       base::Time::FromUnix(1767323045, 120000000),
                       base::Time::FromUnix(1767323045, 0).In(3600)}) {
    auto env = seal(key, inst, t);
    ASSERT_TRUE(env);
    Envelope got = Received(*env);
    EXPECT_EQ(got.Body.bytes, R"({"model":"m","endpoint":"http://127.0.0.1:18101","engine":"cpu","gpu":false,)"
                              R"("bench":{"prefill_tok_s":10,"decode_tok_s":2.5}})");
    Instance out;
    auto id = open(t, 120s, &out, got);
    ASSERT_TRUE(id) << base::FormatRFC3339Nano(t) << ": " << id.error().message();
    EXPECT_EQ(out, inst);
  }
  // A whole second is written without a fraction, in UTC.
  auto env = seal(key, inst, base::Time::FromUnix(1767323045).In(7200));
  // The signed bytes begin with the time and a line break, 20 + 1 = 21 characters. The two-hour
  // offset must not show in them.
  EXPECT_EQ(signedBytes(env->Body.bytes, env->Signed).substr(0, 21), "2026-01-02T03:04:05Z\n");
  EXPECT_NE(base::json::Encode(*env)->find(R"("signed":"2026-01-02T03:04:05Z")"), std::string::npos);
}

TEST(Envelope, TamperingBreaksTheSignature) {
  auto key = TestKey();
  auto env = *seal(key, FailureReport{"m", "line 1\nline 2"}, kNow);
  struct Case {
    std::string name;
    void (*edit)(Envelope&);
  };
  // The first two edits keep the meaning of the JSON and change only its bytes, which shows that
  // the signature covers the text and not the decoded values.
  const Case cases[] = {
      {"members reordered", [](Envelope& e) { e.Body.bytes = R"({"reason":"line 1\nline 2","model":"m"})"; }},
      {"spaces added", [](Envelope& e) { e.Body.bytes = R"({"model": "m", "reason": "line 1\nline 2"})"; }},
      {"other time", [](Envelope& e) { e.Signed = e.Signed + 1ns; }},
      {"short key", [](Envelope& e) { e.PublicKey.pop_back(); }},
      {"other key", [](Envelope& e) { e.PublicKey[0] ^= 1; }},
      {"short signature", [](Envelope& e) { e.Signature.resize(63); }},
  };
  // The untouched envelope must open first, or the refusals below would prove nothing about the
  // edits.
  ASSERT_TRUE(open(kNow, 120s, nullptr, env));
  for (const auto& c : cases) {
    // Each edit works on its own copy, so changes don't add up.
    Envelope e = env;
    c.edit(e);
    auto id = open(kNow, 120s, nullptr, e);
    ASSERT_FALSE(id) << c.name;
    // Keys and signatures of the wrong length give the same error as a failed check. The time
    // moved by 1 ns is well inside the window, so its refusal comes from the signature too.
    EXPECT_EQ(id.error().message(), "envelope signature invalid") << c.name;
  }
}

// The signature is valid here, so what fails is the step after it: fitting the body into the
// record asked for.
TEST(Envelope, BodyDecodingError) {
  auto key = TestKey();
  // Carries a number under the key where FailureReport holds text.
  struct Other {
    int model = 5;
    std::string extra = "x";
    BASE_JSON_FIELDS(Field("model", &Other::model), Field("extra", &Other::extra));
  };
  auto env = *seal(key, Other{}, kNow);
  FailureReport out;
  auto id = open(kNow, 120s, &out, env);
  ASSERT_FALSE(id);
  EXPECT_NE(id.error().message().find("cannot unmarshal number"), std::string::npos) << id.error().message();

  // Members the record lacks are ignored.
  struct Extra {
    std::string model = "m";
    std::string extra = "x";
    BASE_JSON_FIELDS(Field("model", &Extra::model), Field("extra", &Extra::extra));
  };
  auto env2 = *seal(key, Extra{}, kNow);
  ASSERT_TRUE(open(kNow, 120s, &out, env2));
  EXPECT_EQ(out.Model, "m");
}

// A loopback controller whose replies the test sets per route.
class Controller {
 public:
  // Handlers run on the server's threads while the test sets replies and reads records, so both
  // sides take mu_. Port 0 lets the system pick a free port, and the URL is built from the address
  // ListenTCP reports.
  Controller() {
    router_.Handle("POST", "/v1/nodes/{id}/failures", [this](const net::Request& req, net::ResponseWriter& w) {
      std::lock_guard l(mu_);
      last_body_ = req.body;
      last_type_ = req.headers.Get("Content-Type");
      Reply(w);
    });
    router_.Handle("GET", "/v1/nodes/{id}/assignment", [this](const net::Request& req, net::ResponseWriter& w) {
      std::lock_guard l(mu_);
      last_node_ = req.PathValue("id");
      last_body_ = req.body;
      Reply(w);
    });
    server_ = std::make_unique<net::Server>(net::ServerOptions{}, router_.AsService());
    url_ = "http://" + *server_->ListenTCP("127.0.0.1:0");
  }
  // The handlers use this object. Without the shutdown here, mu_ and the recorded texts, declared
  // after server_, would be destroyed before it.
  ~Controller() { server_->Shutdown(1s); }

  // The reply stays in force for both routes until the next call.
  void Answer(int status, std::string body) {
    std::lock_guard l(mu_);
    status_ = status;
    body_ = std::move(body);
  }
  const std::string& url() const { return url_; }
  // Returns a copy made under the lock, since a reference could be read while a handler writes.
  std::string last_body() {
    std::lock_guard l(mu_);
    return last_body_;
  }
  std::string last_type() {
    std::lock_guard l(mu_);
    return last_type_;
  }
  std::string last_node() {
    std::lock_guard l(mu_);
    return last_node_;
  }

 private:
  // The caller must hold mu_. Locking again here would deadlock, as std::mutex is not recursive.
  void Reply(net::ResponseWriter& w) {
    if (status_ == 204) return net::WriteNoContent(w);
    w.WriteHeader(status_);
    w.Write(body_);
  }
  net::Router router_;
  std::unique_ptr<net::Server> server_;
  std::string url_;
  std::mutex mu_;
  int status_ = 204;
  std::string body_, last_body_, last_type_, last_node_;
};

// Keeps a reference to the client, which must outlive the returned function.
RequestFunc Sender(net::Client& client) {
  return [&client](const net::ClientRequest& req) { return client.Do(req); };
}

TEST(NodeCalls, Post) {
  Controller ctl;
  net::Client client;
  auto key = TestKey();
  base::FakeClock clock(kNow);
  const std::string url = ctl.url() + "/v1/nodes/abc/failures";
  struct Case {
    int status;
    std::string body;
    std::string error;
  };
  // Any status from 200 to 299 is success, whatever the body. A 302 is reported and not followed.
  // Errors name the URL and the status but leave out the reply's text, as the case with the secret
  // detail shows.
  const Case cases[] = {
      {204, "", ""},
      {200, "{}", ""},
      {299, "", ""},
      {302, "", url + ": 302 Found"},
      {409, "no such assignment\n", url + ": 409 Conflict"},
      {403, "secret detail\n", url + ": 403 Forbidden"},
      {500, "database on fire\n", url + ": 500 Internal Server Error"},
  };
  for (const auto& c : cases) {
    ctl.Answer(c.status, c.body);
    // The clock stands at kNow, so the envelope that arrives has age 0 when it is opened below.
    auto st = post({}, Sender(client), key, url, FailureReport{"m", "no gpu"}, clock);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << c.status << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st) << c.status;
      EXPECT_EQ(st.error().message(), c.error);
    }
    // What arrived is an envelope the controller opens.
    EXPECT_EQ(ctl.last_type(), "application/json");
    auto env = base::json::Decode<Envelope>(ctl.last_body());
    ASSERT_TRUE(env) << ctl.last_body();
    FailureReport got;
    ASSERT_TRUE(open(kNow, 120s, &got, *env));
    EXPECT_EQ(got, (FailureReport{"m", "no gpu"}));
  }

  // A transport error comes back as the client reported it.
  auto st = post({}, Sender(client), key, "http://127.0.0.1:1/v1/nodes", FailureReport{}, clock);
  ASSERT_FALSE(st);
  // Only errors made from a status carry the URL prefix; here no reply came at all.
  EXPECT_FALSE(st.error().message().starts_with("http://127.0.0.1:1/v1/nodes: ")) << st.error().message();
}

TEST(NodeCalls, FetchAssignment) {
  Controller ctl;
  net::Client client;
  struct Case {
    std::string name;
    int status;
    std::string body;
    // The result each reply must lead to; kError stands for a failure that is neither of the two
    // special ones.
    enum { kNone, kAssignment, kRevoked, kUnknown, kError } want;
    std::string error;
  };
  // The two special errors need both the right status and the right words: spaces around the text
  // are cut, letter case counts, and the same words under 500 or 410 mean nothing special. With
  // 600 leading spaces the words lie beyond the 512 bytes that are looked at.
  const Case cases[] = {
      {"no assignment", 204, "", Case::kNone, ""},
      {"assignment", 200, R"({"model":"m","file":"m.gguf","engine":"cpu","gpu":false,"extra":1})", Case::kAssignment,
       ""},
      {"not json", 200, "<html>", Case::kError, ""},
      {"wrong type", 200, R"({"model":7})", Case::kError, ""},
      {"empty 200", 200, "", Case::kError, ""},
      {"revoked", 403, "identity revoked\n", Case::kRevoked, ""},
      {"revoked with spaces", 403, "  identity revoked \r\n", Case::kRevoked, ""},
      {"other words", 403, "Identity revoked\n", Case::kError, "assignment: 403 Forbidden"},
      {"other refusal", 403, "role gateway may not call this\n", Case::kError, "assignment: 403 Forbidden"},
      {"revoked beyond 512 bytes", 403, std::string(600, ' ') + "identity revoked", Case::kError,
       "assignment: 403 Forbidden"},
      {"server error", 500, "identity revoked", Case::kError, "assignment: 500 Internal Server Error"},
      {"not found", 404, "", Case::kError, "assignment: 404 Not Found"},
      {"unknown node", 404, "unknown node\n", Case::kUnknown, ""},
      {"unknown node from another status", 410, "unknown node\n", Case::kError, "assignment: 410 Gone"},
      {"a 404 page", 404, "404 page not found\n", Case::kError, "assignment: 404 Not Found"},
  };
  for (const auto& c : cases) {
    ctl.Answer(c.status, c.body);
    auto got = fetchAssignment({}, Sender(client), ctl.url(), "node-1");
    EXPECT_EQ(ctl.last_node(), "node-1");
    EXPECT_EQ(ctl.last_body(), "");
    switch (c.want) {
      case Case::kNone:
        ASSERT_TRUE(got) << c.name << ": " << got.error().message();
        // Success with an empty optional means that the node has nothing to run, which callers
        // must keep apart from an error.
        EXPECT_FALSE(got->has_value()) << c.name;
        break;
      case Case::kAssignment:
        ASSERT_TRUE(got) << c.name << ": " << got.error().message();
        ASSERT_TRUE(got->has_value()) << c.name;
        EXPECT_EQ((*got)->Model, "m");
        EXPECT_EQ((*got)->File, "m.gguf");
        break;
      case Case::kRevoked:
        ASSERT_FALSE(got) << c.name;
        EXPECT_TRUE(IsIdentityRevoked(got.error())) << c.name;
        EXPECT_EQ(got.error().message(), "this node's identity has been revoked");
        break;
      case Case::kUnknown:
        ASSERT_FALSE(got) << c.name;
        EXPECT_TRUE(IsUnknownNode(got.error())) << c.name;
        EXPECT_EQ(got.error().message(), "the controller does not know this node");
        break;
      case Case::kError:
        ASSERT_FALSE(got) << c.name;
        EXPECT_FALSE(IsIdentityRevoked(got.error())) << c.name;
        EXPECT_FALSE(IsUnknownNode(got.error())) << c.name;
        // Cases without a text are replies that fail to decode; only the kind of failure is fixed
        // for them.
        if (!c.error.empty()) {
          EXPECT_EQ(got.error().message(), c.error) << c.name;
        }
        break;
    }
  }
  auto down = fetchAssignment({}, Sender(client), "http://127.0.0.1:1", "n");
  ASSERT_FALSE(down);
  EXPECT_FALSE(down.error().message().starts_with("assignment: "));
}

}  // namespace
}  // namespace wire
