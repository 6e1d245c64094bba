/*
 * Tests the JSON form of a statement and then the client's Append, mostly against a fake log in
 * the same process. Tests of normal appends let the fake judge the token and body, while tests of
 * odd replies queue a scripted answer before the call. Failures are checked through the returned
 * error and, where it matters, through what the fake has stored.
 */
#include "tlog/tlog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "net/client.h"
#include "pki/identity.h"
#include "testing/ca/testca.h"
#include "testing/tlog/faketlog.h"

namespace tlog {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;

TEST(StatementTest, EmptyMembersAreLeftOutButTypeAndTimeStay) {
  // The empty name, data and note vanish, while the empty time is still written.
  EXPECT_EQ(*base::json::Encode(Statement{.type = "measurement-allow"}),
            R"({"type":"measurement-allow","time":""})");
  EXPECT_EQ(*base::json::Encode(Statement{"t", "n", "d", "x", "2025-01-01T00:00:00Z"}),
            R"({"type":"t","name":"n","data":"d","note":"x","time":"2025-01-01T00:00:00Z"})");
}

TEST(AppendTest, PostsTheStatementWithTheBearerToken) {
  faketlog::FakeLog log({.token = "s3cret"});
  // The second base URL ends in two slashes; both must reach "/append", which shows that all
  // trailing slashes are removed.
  for (const std::string& base : {log.URL(), log.URL() + "//"}) {
    auto index = Append({}, nullptr, base, "s3cret", {.type = "measurement-allow", .data = "abc"});
    ASSERT_TRUE(index) << index.error().message();
  }
  EXPECT_THAT(log.Entries(), ElementsAre(R"({"type":"measurement-allow","data":"abc","time":""})",
                                         R"({"type":"measurement-allow","data":"abc","time":""})"));
  auto seen = log.Requests();
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& s : seen) {
    EXPECT_EQ(s.method, "POST");
    EXPECT_EQ(s.target, "/append");
    EXPECT_EQ(s.authorization, "Bearer s3cret");
    EXPECT_EQ(s.content_type, "application/json");
  }
  // The second append got the next index.
  auto third = Append({}, nullptr, log.URL(), "s3cret", {.type = "x"});
  ASSERT_TRUE(third);
  // The loop above stored entries 0 and 1, so this one is 2.
  EXPECT_EQ(*third, 2);
}

TEST(AppendTest, ReadsTheIndexWithoutRegardToCase) {
  faketlog::FakeLog log;
  struct Case {
    std::string body;
    int64_t index;
  };
  const Case cases[] = {{R"({"index": 7})", 7}, {R"({"Index": 7})", 7}, {R"({"INDEX":12,"x":1})", 12}};
  for (const auto& c : cases) {
    // One scripted answer serves one append, so it is queued anew for each case.
    log.Then({.status = 200, .body = c.body});
    auto index = Append({}, nullptr, log.URL(), "log-token", {.type = "t"});
    ASSERT_TRUE(index) << c.body;
    EXPECT_EQ(*index, c.index) << c.body;
  }
  // A 200 status alone is not success; the body must also decode.
  log.Then({.status = 200, .body = "not json"});
  EXPECT_FALSE(Append({}, nullptr, log.URL(), "log-token", {.type = "t"}));
}

TEST(AppendTest, RefusalQuotesAtMost256BytesOfTheBodyTrimmed) {
  faketlog::FakeLog log;
  // The body has 302 bytes. Its first 256 are two spaces and 254 letters, and trimming leaves the
  // 254 letters expected below.
  log.Then({.status = 401, .body = "  " + std::string(300, 'z')});
  auto r = Append({}, nullptr, log.URL(), "log-token", {.type = "t"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "tlog: append: 401 Unauthorized " + std::string(254, 'z'));

  // The fake's own refusal of a wrong token.
  auto wrong = Append({}, nullptr, log.URL(), "other", {.type = "t"});
  ASSERT_FALSE(wrong);
  // The script is used up by now, so this refusal comes from the fake's own token check.
  EXPECT_EQ(wrong.error().message(), "tlog: append: 401 Unauthorized unauthorized");
  // Neither the scripted answer nor the wrong token may leave an entry.
  EXPECT_THAT(log.Entries(), IsEmpty());
}

TEST(AppendTest, TransportFailureIsReturned) {
  std::string url;
  {
    // The fake is destroyed at the end of this scope, so url names a port where it no longer
    // listens.
    faketlog::FakeLog gone;
    url = gone.URL();
  }
  auto r = Append({}, nullptr, url, "log-token", {.type = "t"});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr(url + "/append"));
}

TEST(AppendTest, NeverSendsTheTokenInTheClearToAnotherHost) {
  // The last three are clear-text http to that host as curl reads them.
  for (const char* url : {"http://192.0.2.7:8080", "http://log.invalid/", "http:/192.0.2.7:8080",
                          "http:///192.0.2.7:8080", "192.0.2.7:8080"}) {
    // The refusal comes from the check on the URL, before any connection, so these hosts need not
    // exist. The two-second limit keeps the test short should a request go out after all.
    auto r = Append({}, nullptr, url, "s3cret", {.type = "t"}, std::chrono::seconds(2));
    ASSERT_FALSE(r) << url;
    EXPECT_THAT(r.error().message(), HasSubstr("refusing to send the bearer token over plain http"))
        << url;
  }
}

TEST(AppendTest, WorksOverTLSWithTheCallersClient) {
  // One test CA issues both identities, the server's and the client's.
  testca::TestCA ca;
  auto server_id = ca.NewIdentity("ledger");
  auto client_id = ca.NewIdentity("operator");
  auto ctx = server_id->ServerConfig(pki::ClientCerts::kRequested).NewContext();
  ASSERT_TRUE(ctx);
  faketlog::FakeLog log({.token = "t", .tls = *ctx});
  net::ClientOptions opts;
  // The expected role matches the name that the server's identity was created with.
  auto config = client_id->ClientConfig(pki::ExpectRole("ledger"));
  // The lambda holds its own copy of config and applies it to the context that the client passes
  // in.
  opts.tls.configure = [config](SSL_CTX* c) { return config.Apply(c); };
  opts.tls.own_peer_check = true;
  net::Client client(opts);
  // The client is passed explicitly, because the default one lacks this TLS setup.
  auto index = Append({}, &client, log.URL(), "t", {.type = "t"}, std::chrono::seconds(10));
  ASSERT_TRUE(index) << index.error().message();
  EXPECT_EQ(*index, 0);
}

}  // namespace
}  // namespace tlog
