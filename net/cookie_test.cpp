/*
 * Checks cookie reading with requests that carry raw Cookie headers, and cookie writing by
 * comparing whole Set-Cookie strings, which also pins the order of the attributes. Refused cookies
 * go through SetCookie on a recorder, so that both the error and the untouched response headers
 * are seen.
 */
#include "net/cookie.h"

#include <gtest/gtest.h>

#include "net/recorder.h"

namespace net {
namespace {

TEST(Cookies, ParseAndFirstValue) {
  struct Case {
    std::vector<std::string> headers;
    std::optional<std::string> session;
  };
  std::vector<Case> cases = {
      {{"ondrel_session=abc"}, "abc"},
      {{"a=1; ondrel_session=first; ondrel_session=second"}, "first"},
      {{"theme=dark", "ondrel_session=\"quoted\""}, "quoted"},
      {{"  ondrel_session = spaced ;x=y"}, "spaced"},
      {{"Ondrel_Session=case"}, std::nullopt},  // names compare exactly
      {{"ondrel_session"}, std::nullopt},       // no "="
      {{"ondrel_session="}, ""},
      {{}, std::nullopt},
  };
  for (const Case& c : cases) {
    Request req;
    // Add keeps each string as a header of its own; the "quoted" case needs this, as its match
    // sits in the second header.
    for (const auto& h : c.headers) req.headers.Add("Cookie", h);
    SCOPED_TRACE(c.headers.empty() ? "(none)" : c.headers[0]);
    EXPECT_EQ(CookieValue(req, "ondrel_session"), c.session);
  }
}

TEST(Cookies, SetCookieAttributesAndRefusals) {
  ResponseRecorder w;
  ASSERT_TRUE(SetCookie(w, {.name = "ondrel_session", .value = "0123abcd", .path = "/", .http_only = true,
                            .same_site = SameSite::kStrict}));
  EXPECT_EQ(w.headers().Get("Set-Cookie"), "ondrel_session=0123abcd; Path=/; HttpOnly; SameSite=Strict");

  auto full = FormatSetCookie({.name = "n", .value = "v", .domain = "x.test", .max_age = 60, .secure = true,
                               .same_site = SameSite::kLax});
  ASSERT_TRUE(full);
  EXPECT_EQ(*full, "n=v; Domain=x.test; Max-Age=60; Secure; SameSite=Lax");
  // An empty value is allowed where an empty name is not, and a max_age of -1 is written as 0.
  EXPECT_EQ(*FormatSetCookie({.name = "n", .value = "", .max_age = -1}), "n=; Max-Age=0");

  // Header injection through a value or attribute is refused, and nothing is set.
  for (Cookie bad : {Cookie{.name = "n", .value = "a;b"}, Cookie{.name = "n", .value = "a\r\nX: y"},
                     Cookie{.name = "a b", .value = "v"}, Cookie{.name = "", .value = "v"},
                     Cookie{.name = "n", .value = "v", .path = "/; Secure"}}) {
    // A new recorder for each bad cookie, so a header set by one case can't show up in the next.
    ResponseRecorder r;
    EXPECT_FALSE(SetCookie(r, bad)) << bad.name << "=" << bad.value;
    EXPECT_FALSE(r.headers().Has("Set-Cookie"));
  }
}

}  // namespace
}  // namespace net
