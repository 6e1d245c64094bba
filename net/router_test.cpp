// Any-method and prefix routes next to pattern routes.
#include <gtest/gtest.h>

#include "net/http.h"

namespace net {
namespace {

// Requests go straight into the router, with no server or socket; since each handler writes its
// own name, the expected body tells which of several overlapping routes won.
TEST(RouterPrefix, ExactRoutesBeatPrefixesAndAnyMethod) {
  Router r;
  // Without this, HEAD /v1/models would fall through to the any-method "/v1/" prefix and answer
  // "proxy HEAD".
  r.EnableHeadForGet();
  auto named = [](std::string name) {
    // The name is captured by value because the handler outlives this call.
    return [name](const Request& req, ResponseWriter& w) { w.Write(name + " " + req.method); };
  };
  r.Handle("GET", "/v1/models", named("models"));
  r.Handle("POST", "/v1/chat/completions", named("chat"));
  r.Handle(Router::kAnyMethod, "/api/chat", named("ollama"));
  // GET only and under no prefix route, so a POST here has nothing to fall back on and gets 405,
  // unlike POST /v1/models.
  r.Handle("GET", "/api/state", named("state"));
  r.HandlePrefix(Router::kAnyMethod, "/v1/", named("proxy"));
  // Being GET only, it leaves PUT /v1/files/a to the shorter "/v1/" prefix.
  r.HandlePrefix("GET", "/v1/files/", named("files"));
  // Echoes the decoded value: "a%20b" comes back as "a b".
  r.Handle("GET", "/api/nodes/{id}", [](const Request& req, ResponseWriter& w) { w.Write("node " + req.PathValue("id")); });

  struct Case {
    std::string method, target;
    int status;
    std::string body;
  } cases[] = {
      {"GET", "/v1/models", 200, "models GET"},
      {"HEAD", "/v1/models", 200, "models HEAD"},
      {"POST", "/v1/models", 200, "proxy POST"},  // the exact route lacks the method
      {"POST", "/v1/chat/completions", 200, "chat POST"},
      {"GET", "/v1/chat/completions/x", 200, "proxy GET"},
      {"DELETE", "/v1/videos/abc/cancel", 200, "proxy DELETE"},
      {"GET", "/v1/", 200, "proxy GET"},
      {"GET", "/v1", 404, "404 page not found\n"},
      {"GET", "/v1x/models", 404, "404 page not found\n"},
      {"GET", "/v1/files/a/b", 200, "files GET"},  // the longer prefix wins
      {"PUT", "/v1/files/a", 200, "proxy PUT"},
      {"PATCH", "/api/chat", 200, "ollama PATCH"},
      {"GET", "/api/chat", 200, "ollama GET"},
      {"GET", "/api/chat/x", 404, "404 page not found\n"},
      {"POST", "/api/state", 405, "Method Not Allowed\n"},
      {"GET", "/api/nodes/n1", 200, "node n1"},
      // Dot segments, plain or escaped, match no route, prefix routes included.
      {"GET", "/v1/../api/x", 404, "404 page not found\n"},
      {"GET", "/v1/./x", 404, "404 page not found\n"},
      {"GET", "/v1/%2e%2E/api/x", 404, "404 page not found\n"},
      {"GET", "/v1/files/a/..", 404, "404 page not found\n"},
      {"POST", "/v1/x/../../api/state", 404, "404 page not found\n"},
      {"GET", "/v1/..x/y", 200, "proxy GET"},  // only whole dot segments are refused
      // A wildcard takes no decoded "/" or NUL.
      {"GET", "/api/nodes/..%2F..%2Fetc", 404, "404 page not found\n"},
      {"GET", "/api/nodes/a%2Fb", 404, "404 page not found\n"},
      {"GET", "/api/nodes/a%00b", 404, "404 page not found\n"},
      {"GET", "/api/nodes/a%20b", 200, "node a b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Request req;
    req.method = c.method;
    req.target = c.target;
    // Nothing parses the target here, so the path is set by hand with its escapes intact; the
    // "%2e%2E" and "%2F" rows rely on the router decoding them.
    req.path = c.target;
    ResponseRecorder w;
    r.Serve(req, w);
    EXPECT_EQ(w.status(), c.status);
    // The HEAD row expects a body too: the recorder keeps what the handler wrote.
    EXPECT_EQ(w.body, c.body);
  }
}

}  // namespace
}  // namespace net
