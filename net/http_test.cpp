/*
 * Exercises the router and the reply helpers in memory, with no server or socket. MakeRequest
 * builds a request from a method and a target, the router or a helper writes its answer into a
 * ResponseRecorder, and the test compares status, body and headers. Routing cases are rows of one
 * table, run against the routes of TableRouter, whose handlers echo their name and path values to
 * show which route was chosen. The remaining tests cover body limits, JSON replies, header names
 * and query parsing.
 */
#include "net/http.h"

#include <gtest/gtest.h>

namespace net {
namespace {

// The path is cut from r.target because the target parameter has already been moved from. It is
// not decoded; only the query is removed.
Request MakeRequest(std::string method, std::string target) {
  Request r;
  r.method = std::move(method);
  r.target = std::move(target);
  r.path = r.target.substr(0, r.target.find('?'));
  return r;
}

// Each route answers with its own name and the path values it saw.
Router TableRouter(bool head) {
  Router r;
  r.EnableHeadForGet(head);
  auto named = [](std::string name) {
    // The name is captured by value, since the handler outlives the call to named that created it.
    return [name](const Request& req, ResponseWriter& w) {
      std::string out = name;
      // Values appear in pattern order, as in "account tenant=acme".
      for (const auto& [k, v] : req.path_params) out += " " + k + "=" + v;
      w.Write(out);
    };
  };
  r.Handle("GET", "/v1/accounts/{tenant}", named("account"));
  r.Handle("GET", "/v1/accounts", named("accounts"));
  r.Handle("POST", "/v1/accounts/{tenant}/credit", named("credit"));
  r.Handle("GET", "/v1/nodes/{id}/key", named("key"));
  r.Handle("POST", "/v1/nodes/{id}/trust", named("trust"));
  r.Handle("POST", "/v1/nodes", named("nodes"));
  // Overlaps with the two {name} routes below but has another method, so GET and PUT on
  // "/v1/catalog/digests" should reach different handlers.
  r.Handle("GET", "/v1/catalog/digests", named("digests"));
  r.Handle("PUT", "/v1/catalog/{name}", named("catalog-put"));
  r.Handle("DELETE", "/v1/catalog/{name}", named("catalog-delete"));
  // This route and the next both match "/v1/a/b/c". The less specific one is registered first, so
  // picking the first match would give the wrong answer.
  r.Handle("GET", "/v1/a/{x}/c", named("wild-first"));
  r.Handle("GET", "/v1/a/b/{y}", named("literal-first"));
  return r;
}

TEST(RouterTest, Table) {
  struct Case {
    // Whether the router lets GET routes answer HEAD requests.
    bool head;
    std::string method, target;
    int status;
    std::string body;   // prefix of the body
    std::string allow;  // expected Allow header on 405
  } cases[] = {
      {false, "GET", "/v1/accounts/acme", 200, "account tenant=acme", ""},
      {false, "GET", "/v1/accounts", 200, "accounts", ""},
      {false, "GET", "/v1/accounts/", 404, "404 page not found\n", ""},  // empty segment
      {false, "POST", "/v1/accounts//credit", 404, "404 page not found\n", ""},
      {false, "POST", "/v1/accounts/t1/credit", 200, "credit tenant=t1", ""},
      {false, "GET", "/v1/accounts/t1/credit", 405, "Method Not Allowed\n", "POST"},
      // Merge route absent: the path still matches GET /v1/accounts/{tenant}.
      {false, "POST", "/v1/accounts/merge", 405, "Method Not Allowed\n", "GET"},
      {false, "GET", "/v1/catalog/digests", 200, "digests", ""},
      // A literal beats a wildcard; other methods on the wildcard shape still route.
      {false, "PUT", "/v1/catalog/digests", 200, "catalog-put name=digests", ""},
      {false, "POST", "/v1/catalog/x", 405, "Method Not Allowed\n", "DELETE, PUT"},
      {false, "GET", "/v1/a/b/c", 200, "literal-first y=c", ""},
      {false, "GET", "/v1/a/z/c", 200, "wild-first x=z", ""},
      {false, "GET", "/v1/nodes/n1/key", 200, "key id=n1", ""},
      // A decoded "/" would let an ID climb out of a folder built from it.
      {false, "GET", "/v1/nodes/n%2F1/key", 404, "404 page not found\n", ""},
      {false, "GET", "/v1/nodes/n1/key/extra", 404, "404 page not found\n", ""},
      // Dot segments, plain or escaped, are never a wildcard's value.
      {false, "GET", "/v1/accounts/..", 404, "404 page not found\n", ""},
      {false, "GET", "/v1/accounts/.", 404, "404 page not found\n", ""},
      {false, "GET", "/v1/accounts/%2e%2e", 404, "404 page not found\n", ""},
      {false, "GET", "/v1/accounts/%2E", 404, "404 page not found\n", ""},
      {false, "GET", "/v1/nodes/./key", 404, "404 page not found\n", ""},
      {false, "GET", "/v1/nodes/.%2e/key", 404, "404 page not found\n", ""},
      {false, "GET", "/v1/accounts/..a", 200, "account tenant=..a", ""},
      {false, "GET", "/v1/accounts/.well", 200, "account tenant=.well", ""},
      {false, "GET", "/v1/nope", 404, "404 page not found\n", ""},
      {false, "GET", "/v1/nodes?x=1", 405, "Method Not Allowed\n", "POST"},
      {false, "HEAD", "/v1/accounts", 405, "Method Not Allowed\n", "GET"},
      {true, "HEAD", "/v1/accounts", 200, "accounts", ""},
      {true, "POST", "/v1/accounts", 405, "Method Not Allowed\n", "GET, HEAD"},
  };
  for (const Case& c : cases) {
    // Names the row in a failure message, as all rows share the same assertions.
    SCOPED_TRACE(c.method + " " + c.target + (c.head ? " (head)" : ""));
    // Built anew for each row because the HEAD setting belongs to the router.
    Router r = TableRouter(c.head);
    Request req = MakeRequest(c.method, c.target);
    ResponseRecorder w;
    r.Serve(req, w);
    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(w.body, c.body);
    // Get returns "" for a missing field, so rows with an empty allow also check that no methods
    // are announced.
    EXPECT_EQ(w.headers().Get("Allow"), c.allow);
    // Both 404 and 405 go through WriteError, so they carry the same two headers.
    if (c.status >= 400) {
      EXPECT_EQ(w.headers().Get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(w.headers().Get("X-Content-Type-Options"), "nosniff");
    }
  }
}

// BodyLimit does its own matching, so no request is served and the handlers can be empty.
TEST(RouterTest, BodyLimitPerRoute) {
  Router r;
  // The limit is 64 * 1024 = 65536; the next route's is 1048576.
  r.Handle("POST", "/v1/enroll", [](const Request&, ResponseWriter&) {}, {.max_body = 64 << 10});
  r.Handle("POST", "/v1/nodes/{id}/dek", [](const Request&, ResponseWriter&) {}, {.max_body = 1 << 20});
  r.Handle("POST", "/v1/other", [](const Request&, ResponseWriter&) {});
  EXPECT_EQ(r.BodyLimit(MakeRequest("POST", "/v1/enroll")), 64u << 10);
  EXPECT_EQ(r.BodyLimit(MakeRequest("POST", "/v1/nodes/a/dek")), 1u << 20);
  // A matching route without options reports 0.
  EXPECT_EQ(r.BodyLimit(MakeRequest("POST", "/v1/other")), 0u);
  // The path exists but only for POST, so no route is found and the result is 0 as well.
  EXPECT_EQ(r.BodyLimit(MakeRequest("GET", "/v1/enroll")), 0u);
}

TEST(HelpersTest, Replies) {
  {
    ResponseRecorder w;
    WriteError(w, 403, "identity revoked");
    EXPECT_EQ(w.status(), 403);
    EXPECT_EQ(w.body, "identity revoked\n");
    EXPECT_EQ(w.headers().Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(w.headers().Get("X-Content-Type-Options"), "nosniff");
  }
  {
    ResponseRecorder w;
    WriteNoContent(w);
    EXPECT_EQ(w.status(), 204);
    EXPECT_EQ(w.body, "");
  }
  {
    // The status set before the JSON reply is kept.
    ResponseRecorder w;
    w.WriteHeader(201);
    // Sets no status of its own; the recorder would fall back to 200 had 201 not been set first.
    WriteJSONText(w, R"({"a":1})");
    EXPECT_EQ(w.status(), 201);
    EXPECT_EQ(w.body, "{\"a\":1}\n");
    EXPECT_EQ(w.headers().Get("Content-Type"), "application/json");
  }
}

// A sample type for the JSON codec: one plain field and one that is left out when empty.
struct Reply {
  std::string status;
  int64_t count = 0;
  BASE_JSON_FIELDS(Field("status", &Reply::status), Field("count", &Reply::count, OmitEmpty));
};

TEST(HelpersTest, JsonThroughTheCodec) {
  ResponseRecorder w;
  ASSERT_TRUE(WriteJSON(w, Reply{.status = "<ok>", .count = 0}));
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body, "{\"status\":\"\\u003cok\\u003e\"}\n");
  EXPECT_EQ(w.headers().Get("Content-Type"), "application/json");
}

TEST(HelpersTest, HeadersAndQuery) {
  EXPECT_EQ(CanonicalHeaderKey("x-request-ID"), "X-Request-Id");
  EXPECT_EQ(CanonicalHeaderKey("content-type"), "Content-Type");
  Headers h;
  h.Add("X-A", "1");
  h.Add("x-a", "2");
  // The two fields differ only in the case of their names, so they count as one name and the first
  // value is returned.
  EXPECT_EQ(h.Get("X-a"), "1");
  EXPECT_EQ(h.Values("X-A").size(), 2u);
  h.Set("X-A", "3");
  // Set has to remove both earlier fields, not just the first, before adding its own.
  EXPECT_EQ(h.Values("x-a"), std::vector<std::string>{"3"});
  // Six "&"-separated parts, one of them empty, leave five pairs. The others cover plain values,
  // "+" with an escape, a name without "=" and a bad escape.
  auto q = ParseQuery("after=3&wait=25s&x=a+b%21&&flag&bad=%zz");
  // Stops the test on a wrong size, since the lines below index into q.
  ASSERT_EQ(q.size(), 5u);
  EXPECT_EQ(q[0], (std::pair<std::string, std::string>("after", "3")));
  EXPECT_EQ(q[2].second, "a b!");
  EXPECT_EQ(q[3], (std::pair<std::string, std::string>("flag", "")));
  // The undecodable value is kept as sent instead of being dropped.
  EXPECT_EQ(q[4].second, "%zz");
}

}  // namespace
}  // namespace net
