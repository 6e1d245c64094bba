// Serving built-in files; the table comes from dv_embed_files over testdata/embed.
#include "net/embed.h"

#include <gtest/gtest.h>

#include "net/client.h"
#include "net/recorder.h"
#include "net/server.h"

namespace net::testing {
// Only declared here, so a definition must be linked in. Inside net, testing:: in the tests below
// means net::testing, not GoogleTest's own namespace.
const EmbeddedFiles& EmbedFixture();
}

namespace net {
namespace {

// Find does a binary search, so the lookups below depend on the order of names checked here.
TEST(EmbeddedFiles, TableIsSortedAndHoldsTheBytes) {
  const EmbeddedFiles& fs = testing::EmbedFixture();
  std::vector<std::string> names;
  for (const auto& f : fs.files()) names.emplace_back(f.name);
  EXPECT_EQ(names, (std::vector<std::string>{"digits.txt", "empty.js", "index.html", "sub/style.css"}));
  // ASSERT ends the test on a miss, before the next line follows the pointer.
  ASSERT_NE(fs.Find("sub/style.css"), nullptr);
  EXPECT_EQ(fs.Find("sub/style.css")->data, "body{}");
  EXPECT_EQ(fs.Find("index.html")->data, "<!doctype html>\n<p>hi</p>\n");
  EXPECT_EQ(fs.Find("empty.js")->data, "");
  // Names match in full: neither the last part of a path nor its directory finds the file.
  EXPECT_EQ(fs.Find("style.css"), nullptr);
  EXPECT_EQ(fs.Find("sub"), nullptr);
}

// Each row is one request through the table overload and what the recorder should hold afterwards.
// An empty range sends no Range header; an empty content_range or length expects none in the
// response.
TEST(EmbeddedFiles, ServeByTypeWithHeadAndRanges) {
  struct Case {
    std::string method, name, range;
    int status;
    std::string body, type, content_range, length;
  };
  // In digits.txt each of the 10 bytes is the digit of its own offset, so a body shows which range
  // was cut: "bytes=7-" runs to 9, and "bytes=8-100" is clamped to 8-9. With its newlines
  // index.html is 16 + 10 = 26 bytes.
  std::vector<Case> cases = {
      {"GET", "index.html", "", 200, "<!doctype html>\n<p>hi</p>\n", "text/html; charset=utf-8", "", "26"},
      {"GET", "sub/style.css", "", 200, "body{}", "text/css; charset=utf-8", "", "6"},
      {"GET", "empty.js", "", 200, "", "text/javascript; charset=utf-8", "", "0"},
      {"HEAD", "digits.txt", "", 200, "", "text/plain; charset=utf-8", "", "10"},
      {"GET", "digits.txt", "bytes=2-4", 206, "234", "text/plain; charset=utf-8", "bytes 2-4/10", "3"},
      {"GET", "digits.txt", "bytes=7-", 206, "789", "text/plain; charset=utf-8", "bytes 7-9/10", "3"},
      {"GET", "digits.txt", "bytes=-2", 206, "89", "text/plain; charset=utf-8", "bytes 8-9/10", "2"},
      {"GET", "digits.txt", "bytes=-20", 206, "0123456789", "text/plain; charset=utf-8", "bytes 0-9/10", "10"},
      {"GET", "digits.txt", "bytes=8-100", 206, "89", "text/plain; charset=utf-8", "bytes 8-9/10", "2"},
      {"HEAD", "digits.txt", "bytes=0-0", 206, "", "text/plain; charset=utf-8", "bytes 0-0/10", "1"},
      {"GET", "digits.txt", "bytes=10-", 416, "invalid range: failed to overlap\n", "text/plain; charset=utf-8",
       "bytes */10", ""},
      {"GET", "digits.txt", "bytes=-0", 416, "invalid range: failed to overlap\n", "text/plain; charset=utf-8",
       "bytes */10", ""},
      {"GET", "empty.js", "bytes=0-", 416, "invalid range: failed to overlap\n", "text/plain; charset=utf-8",
       "bytes */0", ""},
      // Several ranges, other units and malformed values serve the whole file.
      {"GET", "digits.txt", "bytes=0-1,4-5", 200, "0123456789", "text/plain; charset=utf-8", "", "10"},
      {"GET", "digits.txt", "items=0-1", 200, "0123456789", "text/plain; charset=utf-8", "", "10"},
      {"GET", "digits.txt", "bytes=5-2", 200, "0123456789", "text/plain; charset=utf-8", "", "10"},
      {"GET", "digits.txt", "bytes=x-", 200, "0123456789", "text/plain; charset=utf-8", "", "10"},
      {"GET", "nope.js", "", 404, "404 page not found\n", "text/plain; charset=utf-8", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.name + " " + c.range);
    Request req;
    req.method = c.method;
    if (!c.range.empty()) req.headers.Set("Range", c.range);
    ResponseRecorder w;
    ServeEmbedded(req, w, testing::EmbedFixture(), c.name);
    EXPECT_EQ(w.status(), c.status);
    // HEAD rows expect an empty body but the length GET would have: "bytes=0-0" still declares 1.
    EXPECT_EQ(w.body, c.body);
    EXPECT_EQ(w.headers().Get("Content-Type"), c.type);
    EXPECT_EQ(w.headers().Get("Content-Range"), c.content_range);
    // Empty for the 404 and 416 rows, because ServeEmbedded returns before it sets Content-Length.
    EXPECT_EQ(w.headers().Get("Content-Length"), c.length);
  }
}

// Through a real server: HEAD keeps the declared length without a body, a range goes out
// as 206, and keep-alive survives both.
TEST(EmbeddedFiles, OverTheWire) {
  Router router;
  // Only GET is registered below, so the HEAD request depends on this.
  router.EnableHeadForGet();
  router.Handle("GET", "/{name}", [](const Request& req, ResponseWriter& w) {
    ServeEmbedded(req, w, testing::EmbedFixture(), req.PathValue("name"));
  });
  Server srv(ServerOptions{}, router.AsService());
  // Port 0 lets the system pick a free port; the returned address holds the real one, so the URLs
  // are built from it.
  auto addr = srv.ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(addr);
  Client client;
  const std::string base = "http://" + *addr;
  auto head = client.Do({.method = "HEAD", .url = base + "/digits.txt"});
  ASSERT_TRUE(head) << head.error().message();
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->headers.Get("Content-Length"), "10");
  EXPECT_EQ(head->body, "");
  // The option holds just "3-5" while ParseRange insists on "bytes=", so a 206 needs the client to
  // add the unit.
  auto part = client.Do({.url = base + "/digits.txt", .range = "3-5"});
  ASSERT_TRUE(part) << part.error().message();
  EXPECT_EQ(part->status, 206);
  EXPECT_EQ(part->body, "345");
  EXPECT_EQ(part->headers.Get("Content-Range"), "bytes 3-5/10");
  // Sent last through the same client: on a reused connection, stray bytes after the HEAD or range
  // reply would spoil this one.
  auto whole = client.Do({.url = base + "/index.html"});
  ASSERT_TRUE(whole) << whole.error().message();
  EXPECT_EQ(whole->body, "<!doctype html>\n<p>hi</p>\n");
  EXPECT_EQ(whole->headers.Get("Content-Type"), "text/html; charset=utf-8");
  srv.Shutdown(std::chrono::seconds(1));
}

// APP.JS shows that case is ignored, and the last two names that no extension gives the fallback
// type.
TEST(EmbeddedFiles, ContentTypes) {
  for (auto [name, type] : std::vector<std::pair<std::string, std::string>>{
           {"logo.svg", "image/svg+xml"},
           {"APP.JS", "text/javascript; charset=utf-8"},
           {"config.json", "application/json"},
           {"dir.js/file", "application/octet-stream"},
           {"noext", "application/octet-stream"}})
    EXPECT_EQ(ContentTypeFor(name), type) << name;
}

}  // namespace
}  // namespace net
