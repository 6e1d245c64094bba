#include "net/url.h"

#include <gtest/gtest.h>

namespace net {
namespace {

TEST(ParseURL, Table) {
  struct Case {
    std::string in;
    bool ok;
    std::string scheme, host;
    int port, effective;
    std::string path, query, host_port, back;
  };
  std::vector<Case> cases = {
      {"https://Gateway.Example/v1/models?x=1#top", true, "https", "gateway.example", 0, 443, "/v1/models", "x=1",
       "gateway.example", "https://gateway.example/v1/models?x=1#top"},
      {"http://127.0.0.1:18650", true, "http", "127.0.0.1", 18650, 18650, "/", "", "127.0.0.1:18650",
       "http://127.0.0.1:18650/"},
      {"HTTP://[::1]:8080/a%20b", true, "http", "[::1]", 8080, 8080, "/a%20b", "", "[::1]:8080",
       "http://[::1]:8080/a%20b"},
      {"https://u:p%40ss@host.test/", true, "https", "host.test", 0, 443, "/", "", "host.test",
       "https://u:p%40ss@host.test/"},
      {"gateway.example/v1", false},       // no scheme
      {"ftp://files.example/x", false},    // not http
      {"https://", false},                 // no host
      {"https://host.test:99999/", false}, // port out of range
      {"https://bad host/", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto u = ParseURL(c.in);
    ASSERT_EQ(u.has_value(), c.ok) << (u ? u->String() : u.error().message());
    if (!c.ok) {
      EXPECT_TRUE(u.error().message().starts_with("parse url: ")) << u.error().message();
      continue;
    }
    EXPECT_EQ(u->scheme, c.scheme);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->port, c.port);
    EXPECT_EQ(u->EffectivePort(), c.effective);
    EXPECT_EQ(u->path, c.path);
    EXPECT_EQ(u->query, c.query);
    EXPECT_EQ(u->HostPort(), c.host_port);
    EXPECT_EQ(u->String(), c.back);
  }
  auto with_user = ParseURL("https://u:p%40ss@host.test/");
  ASSERT_TRUE(with_user);
  EXPECT_EQ(with_user->user, "u");
  EXPECT_EQ(with_user->password, "p@ss");
}

}  // namespace
}  // namespace net
