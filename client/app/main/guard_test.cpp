/*
 * Tests who may talk to the client's local server: the guard judges the connecting user, the Host,
 * the Origin, the session cookie, the X-Ondrel header and the local API token. Requests go over
 * real loopback connections, many of them written raw so that headers a normal client would not
 * send can be tried. Stub handlers answer with fixed texts, which shows whether a request passed
 * the guard and where it arrived. The later tests replace the lookup of the peer's user, or
 * connect from a process of another user, to check the step made before a request is read.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <atomic>

#include "testing/kit/velmor_server.h"
#include "net/client.h"
#include "testing/kit/loopback.h"

namespace velmor {
namespace {

using testkit::RawRequest;
using testkit::RawResponse;
using testkit::ServerFixture;

// Name and value pairs, compared whole: a change to the server's policy text must be made here
// too.
const char* const kSixHeaders[][2] = {
    {"Content-Security-Policy",
     "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self' data: blob:; "
     "media-src 'self' blob:; base-uri 'none'; frame-ancestors 'none'; form-action 'none'"},
    {"X-Frame-Options", "DENY"},
    {"X-Velmor", "1"},
    {"Referrer-Policy", "no-referrer"},
    {"X-Content-Type-Options", "nosniff"},
    {"Cache-Control", "no-store"},
};

// A started server with the local API on and a fresh token, so that each test begins from a state
// in which the token is accepted.
class GuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each stub captures its own text, so a body of "chat handler" or "ollama router" proves which
    // route took the request without a model being run.
    auto answer = [](std::string text) {
      return [text](const net::Request&, net::ResponseWriter& w) { net::WriteText(w, 200, text); };
    };
    // The stubs are in place before the start, so no request can meet the real handlers.
    f.srv->routes.chat_completions = answer("chat handler");
    f.srv->routes.ollama_compat = answer("ollama router");
    f.Start();
    // The switch must be on as well as the token made; one without the other opens nothing.
    ASSERT_TRUE(f.store->Update([](Config& c) { c.local_api = true; }));
    auto [tok, st] = f.store->NewLocalToken();
    ASSERT_TRUE(st);
    token = tok;
  }
  ServerFixture f;
  std::string token;
};

// One table over the guard's steps: host forms, exact origin, free paths, cookie,
// X-Ondrel and the token paths. Every answer, refusals included, carries the six headers.
TEST_F(GuardTest, AdmitsAndRefusesByHostOriginCookieHeaderAndToken) {
  const std::string host = f.host;
  const std::string port = std::to_string(f.port);
  const std::string cookie = std::string(kSessionCookie) + "=" + f.srv->Session();
  // 48 zeros have the length and alphabet of a real session value, so a refusal rests on the value
  // and not on its form.
  const std::string wrong_cookie = std::string(kSessionCookie) + "=" + std::string(48, '0');
  struct Case {
    std::string name, method, path;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string body;  // prefix of the body; empty: not checked
  };
  // A refused row is meant to break one rule while what comes before it is right, so its text
  // names the step that refused. A second Origin spoils a right first one, and of two cookies with
  // the same name the first counts, even if the second is valid. Statuses 404 and 409 come from
  // behind the guard: the account view and the unknown path were admitted but have nothing to
  // give, and the share request was turned down by its own route.
  std::vector<Case> cases = {
      {"page on 127.0.0.1", "GET", "/", {{"Host", host}}, 200, "<!doctype html>"},
      {"page on localhost", "GET", "/", {{"Host", "localhost:" + port}}, 200, ""},
      {"page by HEAD", "HEAD", "/", {{"Host", host}}, 200, ""},
      {"localhost without port", "GET", "/", {{"Host", "localhost"}}, 403,
       "this address is for the client on this computer\n"},
      {"IPv6 loopback", "GET", "/", {{"Host", "[::1]:" + port}}, 403,
       "this address is for the client on this computer\n"},
      {"local network address", "GET", "/", {{"Host", "192.168.1.7:" + port}}, 403,
       "this address is for the client on this computer\n"},
      {"upper-case host", "GET", "/", {{"Host", "LOCALHOST:" + port}}, 403,
       "this address is for the client on this computer\n"},
      {"origin repeats host", "GET", "/", {{"Host", host}, {"Origin", "http://" + host}}, 200, ""},
      {"a second origin after the right one", "POST", "/api/quit",
       {{"Host", host}, {"Origin", "http://" + host}, {"Origin", "https://evil.example"}, {"Cookie", cookie},
        {"X-Ondrel", "1"}}, 403, "cross-site request refused\n"},
      {"origin names localhost, host 127.0.0.1", "GET", "/",
       {{"Host", host}, {"Origin", "http://localhost:" + port}}, 403, "cross-site request refused\n"},
      {"origin of another site", "POST", "/api/quit",
       {{"Host", host}, {"Origin", "https://evil.example"}, {"Cookie", cookie}, {"X-Ondrel", "1"}}, 403,
       "cross-site request refused\n"},
      {"chat page free", "GET", "/chat/", {{"Host", host}}, 200, ""},
      {"chat config free", "GET", "/chat/config.json", {{"Host", host}}, 200,
       "{\"gateway\":\"\",\"embedded\":true,\"verifiers\":{},\"quorum\":0}"},
      {"POST below /chat/ needs the cookie", "POST", "/chat/anything", {{"Host", host}}, 401,
       "no session: open the client's page again\n"},
      {"state without cookie", "GET", "/api/state", {{"Host", host}}, 401,
       "no session: open the client's page again\n"},
      {"state with a wrong cookie", "GET", "/api/state", {{"Host", host}, {"Cookie", wrong_cookie}}, 401, ""},
      {"state with the cookie", "GET", "/api/state", {{"Host", host}, {"Cookie", cookie}}, 200, "{\"version\""},
      {"cookie after another of the same name", "GET", "/api/state",
       {{"Host", host}, {"Cookie", wrong_cookie + "; " + cookie}}, 401, ""},
      {"POST with cookie, no X-Ondrel", "POST", "/api/share", {{"Host", host}, {"Cookie", cookie}}, 403,
       "missing X-Ondrel header\n"},
      {"POST with cookie and X-Ondrel", "POST", "/api/share",
       {{"Host", host}, {"Cookie", cookie}, {"X-Ondrel", "1"}}, 409, ""},
      {"token reaches the chat handler", "POST", "/v1/chat/completions",
       {{"Host", host}, {"Authorization", "Bearer " + token}}, 200, "chat handler"},
      {"token in x-api-key", "POST", "/v1/chat/completions", {{"Host", host}, {"X-Api-Key", token}}, 200,
       "chat handler"},
      {"wrong token", "POST", "/v1/chat/completions", {{"Host", host}, {"Authorization", "Bearer nope"}}, 401,
       "no session: open the client's page again\n"},
      {"token on an Ollama path", "POST", "/api/chat", {{"Host", host}, {"Authorization", "Bearer " + token}},
       200, "ollama router"},
      {"token on a page route", "GET", "/api/state", {{"Host", host}, {"Authorization", "Bearer " + token}}, 401,
       ""},
      {"token on the account view", "GET", "/v1/account", {{"Host", host}, {"Authorization", "Bearer " + token}},
       404, "{\"error\":{\"message\":\"not available here\"}}"},
      {"unknown path behind the cookie", "GET", "/nothing", {{"Host", host}, {"Cookie", cookie}}, 404, ""},
  };
  for (const Case& c : cases) {
    // POST rows carry a small JSON body, so a handler that is reached has something to read; the
    // others send none.
    RawResponse r = RawRequest(f.port, c.method, c.path, c.headers, c.method == "POST" ? "{}" : "");
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    // Texts are compared by their start, as pages and JSON answers go on after it; an empty text
    // leaves the body to the status alone.
    if (!c.body.empty()) {
      EXPECT_TRUE(r.body.starts_with(c.body)) << c.name << ": " << r.body;
    }
    // Checked for successes, route errors and refusals alike, since a header set only by the
    // handlers would be missing from the guard's own answers.
    for (const auto& h : kSixHeaders) {
      EXPECT_EQ(r.headers.Get(h[0]), h[1]) << c.name << " " << h[0];
    }
    // The closing line feed picks the rows that give the guard's plain text in full; refused rows
    // without an expected body are left out.
    if ((c.status == 403 || c.status == 401) && c.body.ends_with("\n")) {
      EXPECT_EQ(r.headers.Get("Content-Type"), "text/plain; charset=utf-8") << c.name;
    }
  }
}

// A refused request is answered from its head: the client sends no body at all here, and
// a server that waited for one would never answer.
TEST_F(GuardTest, RefusesFromTheHeadBeforeReadingTheBody) {
  const std::string host = f.host;
  const std::string cookie = std::string(kSessionCookie) + "=" + f.srv->Session();
  struct Case {
    std::string name, path;
    std::vector<std::pair<std::string, std::string>> headers;
    // The body size that goes with the head, from 1 MiB to 100 MiB (100u << 20 is 104857600
    // bytes), though no byte of it follows.
    size_t length;
    int status;
    std::string body;
  };
  // The first row has a valid cookie and X-Ondrel and the last a valid token, so only the Origin
  // and only the Host can be what refuses them.
  const std::vector<Case> cases = {
      {"cross-site upload", "/v1/audio/transcriptions",
       {{"Host", host}, {"Origin", "https://evil.example"}, {"Cookie", cookie}, {"X-Ondrel", "1"}}, 100u << 20, 403,
       "cross-site request refused\n"},
      {"chat without token or cookie", "/v1/chat/completions", {{"Host", host}}, 32u << 20, 401,
       "no session: open the client's page again\n"},
      {"Ollama path with a wrong token", "/api/chat", {{"Host", host}, {"Authorization", "Bearer nope"}}, 32u << 20,
       401, "no session: open the client's page again\n"},
      {"page route without X-Ondrel", "/api/share", {{"Host", host}, {"Cookie", cookie}}, 1u << 20, 403,
       "missing X-Ondrel header\n"},
      {"other host", "/v1/chat/completions", {{"Host", "evil.example"}, {"Authorization", "Bearer " + token}},
       32u << 20, 403, "this address is for the client on this computer\n"},
  };
  for (const Case& c : cases) {
    RawResponse r = testkit::RawHeadOnly(f.port, "POST", c.path, c.headers, c.length);
    EXPECT_EQ(r.status, c.status) << c.name;
    // Here the body must match whole, so the refusal is also known to have arrived complete.
    EXPECT_EQ(r.body, c.body) << c.name;
    EXPECT_EQ(r.headers.Get("X-Velmor"), "1") << c.name;
  }
  // Another user's program, even with the token: closed as it connects, unanswered.
  f.srv->peer_uid = [](std::string_view, std::string_view) { return base::Result<uid_t>(::geteuid() + 1); };
  // The lookup was replaced while the server runs; it counts for this request because the request
  // opens a connection of its own. The user it reports is one above the real one, hence a
  // different user.
  RawResponse r = testkit::RawHeadOnly(f.port, "POST", "/v1/chat/completions",
                                       {{"Host", host}, {"Authorization", "Bearer " + token}}, 32u << 20);
  // Status 0 with an empty body stands for a connection that ended without an answer, as opposed
  // to a 403.
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.body, "");
}

// Both pages are open without a cookie and hand it out, which is how a browser gets the session
// that the other routes ask for.
TEST_F(GuardTest, PagesSetTheSessionCookie) {
  for (std::string path : {"/", "/chat/"}) {
    RawResponse r = RawRequest(f.port, "GET", path, {{"Host", f.host}});
    ASSERT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.headers.Get("Content-Type"), "text/html; charset=utf-8");
    // The attributes are part of the check: HttpOnly keeps the value from scripts, SameSite=Strict
    // keeps browsers from sending it with requests from other sites, and Path=/ makes it count for
    // both pages and the API.
    EXPECT_EQ(r.headers.Get("Set-Cookie"),
              std::string(kSessionCookie) + "=" + f.srv->Session() + "; Path=/; HttpOnly; SameSite=Strict")
        << path;
  }
  // 48 lower-case hex digits spell 24 bytes; the wrong cookie in the table above relies on this
  // form.
  EXPECT_EQ(f.srv->Session().size(), 48u);
  EXPECT_EQ(f.srv->Session().find_first_not_of("0123456789abcdef"), std::string::npos);
}

// The guard's answer belongs to one request: on one kept-alive connection an admitted
// request, a refused one and an admitted one again each get their own; and a token
// renewed between two requests of the connection counts from the next one.
TEST_F(GuardTest, EachRequestOfAConnectionIsJudgedByItself) {
  net::Client client;  // keeps the connection between requests
  // An empty argument sends no Authorization header at all, unlike a wrong token. A failed
  // exchange gives -1, so it cannot pass for a refusal.
  auto chat = [&](std::string auth) {
    net::ClientRequest req{.method = "POST", .url = "http://" + f.host + "/v1/chat/completions", .body = "{}"};
    if (!auth.empty()) req.headers.Set("Authorization", "Bearer " + auth);
    auto r = client.Do(req);
    return r ? r->status : -1;
  };
  EXPECT_EQ(chat(token), 200);
  EXPECT_EQ(chat(""), 401);
  EXPECT_EQ(chat("nope"), 401);
  // The same token works again after two refusals, so a refusal neither closes the way for it nor
  // sticks to the connection.
  EXPECT_EQ(chat(token), 200);
  auto [renewed, st] = f.store->NewLocalToken();
  ASSERT_TRUE(st);
  // The variable still holds the old token, which must stop working as soon as a new one is made.
  EXPECT_EQ(chat(token), 401);
  EXPECT_EQ(chat(renewed), 200);
}

// With the local API switched off the token opens nothing.
TEST_F(GuardTest, TokenCountsOnlyWhileTheLocalAPIIsOn) {
  // The token stays as it is and only the switch changes; the request below is the one that gets
  // 200 in the table.
  ASSERT_TRUE(f.store->Update([](Config& c) { c.local_api = false; }));
  RawResponse r = RawRequest(f.port, "POST", "/v1/chat/completions",
                             {{"Host", f.host}, {"Authorization", "Bearer " + token}});
  EXPECT_EQ(r.status, 401);
}

// The peer's user is looked up once per connection, as it is accepted; a connection of
// another user is closed then, before anything is read from it (it may send nothing and
// would otherwise hold its slot), and one whose user cannot be told is refused with 403.
TEST(GuardPeer, OtherUsersAreRefusedAndTheLookupIsCachedPerConnection) {
  ServerFixture f;
  // Atomic, because the server may call the lookup on a thread of its own while the test reads the
  // count and changes the answers.
  std::atomic<int> lookups{0};
  std::atomic<uid_t> reported{f.srv->uid};
  std::atomic<bool> fail{false};
  // Set before the start, so the first connection is already counted. A failed lookup counts too,
  // since the counter moves before the failure is decided.
  f.srv->peer_uid = [&](std::string_view, std::string_view) -> base::Result<uid_t> {
    ++lookups;
    if (fail) return base::Err("no such socket");
    return reported.load();
  };
  f.Start();
  net::Client client;
  // The client keeps its connection, so three requests need one lookup; a count of 3 would mean a
  // lookup for each request.
  for (int i = 0; i < 3; ++i) {
    auto r = client.Do({.method = "GET", .url = "http://" + f.host + "/"});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
  EXPECT_EQ(lookups.load(), 1);

  // The kept connection was judged when it was accepted, so the new user applies to the
  // connections opened from here on.
  reported = f.srv->uid + 1;
  {
    // Nothing is sent, so a server that judged the user only on the first request would keep this
    // connection open.
    net::testing::RawConn silent(f.port);
    ASSERT_TRUE(silent.ok());
    EXPECT_TRUE(silent.WaitClosed()) << "another user's silent connection was kept";
    EXPECT_EQ(silent.received(), "");
  }
  RawResponse r = RawRequest(f.port, "GET", "/", {{"Host", f.host}});
  EXPECT_EQ(r.status, 0) << "another user's request was read";
  EXPECT_EQ(r.body, "");

  // From now on the lookup gives an error instead of a user. That is answered with a reason, while
  // a known other user is closed without a word.
  fail = true;
  r = RawRequest(f.port, "GET", "/", {{"Host", f.host}});
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, "this client belongs to another user of this computer\n");
  EXPECT_EQ(r.headers.Get("X-Velmor"), "1");
  // The page route normally sets the session cookie; a refusal must not hand it out.
  EXPECT_EQ(r.headers.Get("Set-Cookie"), "");
}

// The real lookup: a process of another user on this computer gets no cookie.
TEST(GuardPeer, RealPeerOfAnotherUid) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  ServerFixture f;
  f.Start();
  // The control: the same request from the test's own user succeeds, so the different result below
  // comes from the change of user.
  RawResponse own = RawRequest(f.port, "GET", "/", {{"Host", f.host}});
  EXPECT_EQ(own.status, 200);

  // The child reports through a pipe, because a failed expectation in the forked copy would not
  // reach the parent's test result.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // fork copies only the calling thread, so the child is a mere client and the server goes on in
  // the parent. The child leaves by _exit, which skips the destructors and exit handlers it has
  // inherited.
  if (pid == 0) {
    ::close(fds[0]);
    // The group changes first: once setuid has given up root, setgid would be refused. Exit code 3
    // tells the parent that the change of user failed.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    RawResponse r = RawRequest(f.port, "GET", "/", {{"Host", f.host}});
    std::string line = std::to_string(r.status) + " " + r.headers.Get("Set-Cookie") + "\n" + r.body;
    (void)!::write(fds[1], line.data(), line.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string got;
  char buf[512];
  // Reading ends when the last write end is closed, hence the parent closes its own beforehand.
  // Reading before waitpid also keeps the child from blocking on a full pipe.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Without a normal exit the text read proves nothing, since the child may have stopped before it
  // connected.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // The child writes status, space, cookie, line feed and body; "0 \n" therefore means no status,
  // no cookie and no body.
  EXPECT_EQ(got, "0 \n") << "another user's connection is closed unanswered";
}

}  // namespace
}  // namespace velmor
