/*
 * Checks page parsing, address normalisation, text decoding and merging on fixed input, without a
 * service or network. The fakes build pages in each engine's markup, so the real patterns are
 * exercised. The table cases pair an input with its exact output, including input that must be
 * refused or left unchanged.
 */
#include "dravok/node/meter/search_parse.h"

#include <gtest/gtest.h>

#include "testing/search/fakesearch.h"
#include "net/url.h"

namespace node {
namespace {

using fakesearch::Hit;

// Keeps the order, so one comparison checks both which results survived and how they are ranked.
std::vector<std::string> urls(const std::vector<searchResult>& rs) {
  std::vector<std::string> out;
  for (const auto& r : rs) out.push_back(r.url);
  return out;
}

TEST(SearchParse, FirstEnginePage) {
  std::string page = fakesearch::BingPage({
      {"<strong>Rust</strong> &amp; C++", "https://example.com/a?x=1&amp;y=2", "First <b>snippet</b>\n  here"},
      {"", "https://example.com/no-title", "dropped: no title"},
      {"Script", "javascript:alert(1)", "dropped: not http"},
      {"Plain", "http://Example.org/p", ""},
  });
  // A block without a heading link is skipped.
  page += "<li class=\"b_algo\"><p>no link here</p></li>";
  // Five blocks go in and two come out: the empty title, the script address and the block without
  // a link are dropped.
  auto rs = parseBingPage(page);
  ASSERT_EQ(rs.size(), 2u);
  EXPECT_EQ(rs[0].title, "Rust & C++");
  EXPECT_EQ(rs[0].url, "https://example.com/a?x=1&y=2");
  EXPECT_EQ(rs[0].snippet, "First snippet here");
  EXPECT_EQ(rs[1].title, "Plain");
  // The host comes back in lower case from the parser, while an empty snippet does not cost the
  // result its place.
  EXPECT_EQ(rs[1].url, "http://example.org/p");
  EXPECT_EQ(rs[1].snippet, "");
  // A block page parses to an empty list just as an empty page does, so the parser cannot tell a
  // block from a search without hits; the engine's separate blocked test has to.
  EXPECT_TRUE(parseBingPage(fakesearch::BlockPage()).empty());
  EXPECT_TRUE(parseBingPage("").empty());
}

TEST(SearchParse, SecondEnginePage) {
  auto rs = parseDuckPage(fakesearch::DuckPage({
      {"Target &#x27;quoted&#39;", fakesearch::DuckRedirect("https://target.example/path?q=a b"), "via redirect"},
      {"Direct", "https://direct.example/", "<b>direct</b> &hellip;"},
      {"Own page", "//duckduckgo.com/about", "no uddg: the engine's own address stays"},
      {"Empty uddg", "//duckduckgo.com/l/?uddg=&amp;rut=1", "x"},
      {"Look-alike", "https://notduckduckgo.com/l/?uddg=https%3A%2F%2Fx.example%2F", "not the engine's host"},
      {"", "https://titleless.example/", "dropped"},
  }));
  // The redirect yields its target, with the raw space sent as %20. The look-alike host keeps its
  // "uddg" undecoded because it is not the engine's domain.
  EXPECT_EQ(urls(rs), (std::vector<std::string>{"https://target.example/path?q=a%20b", "https://direct.example/",
                                                "https://duckduckgo.com/about", "https://duckduckgo.com/l/?uddg=&rut=1",
                                                "https://notduckduckgo.com/l/?uddg=https%3A%2F%2Fx.example%2F"}));
  EXPECT_EQ(rs[0].title, "Target 'quoted'");
  EXPECT_EQ(rs[1].snippet, "direct …");
}

TEST(SearchParse, Addresses) {
  struct {
    std::string in, http, norm;
  } cases[] = {
      {"https://WWW.Example.COM/Path/", "https://www.example.com/Path/", "example.com/Path?"},
      {"http://example.com/Path", "http://example.com/Path", "example.com/Path?"},
      {"https://example.com", "https://example.com/", "example.com?"},
      {"https://user:pw@example.com:8443/a//?b=1&amp;c#frag", "https://user:pw@example.com:8443/a//?b=1&c#frag",
       "example.com/a?b=1&c"},
      {"ftp://example.com/f", "", "ftp://example.com/f"},
      {"mailto:a@b.example", "", "mailto:a@b.example"},
      {"/relative/path", "", "/relative/path"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(httpURL(c.in), c.http) << c.in;
    // normURL does not decode entities, so the "&amp;" row has to be unescaped first.
    EXPECT_EQ(normURL(htmlUnescape(c.in)), c.norm) << c.in;
  }
}

TEST(SearchParse, TextAndEntities) {
  struct {
    std::string in, want;
  } cases[] = {
      {"a <b>bold</b>\t\n word", "a bold word"},
      {"&lt;tag&gt; &amp;amp; &quot;q&quot; &apos;", "<tag> &amp; \"q\" '"},
      {"&#20013;&#x6587; &#X4E2D;", "中文 中"},
      {"&nbsp;lead&nbsp;", "lead"},
      {"&unknown; &amp &#; &#xZZ;", "&unknown; &amp &#; &#xZZ;"},
      {"&#0; &#x110000; &#xD800;", "\xEF\xBF\xBD \xEF\xBF\xBD \xEF\xBF\xBD"},
      {"\xE3\x80\x80wide\xE3\x80\x80space", "wide space"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(textOf(c.in), c.want) << c.in;
  // In a query a space becomes "+", "~" stays, and "é" is escaped as its two UTF-8 bytes.
  EXPECT_EQ(net::QueryEscape("a b&c/é~"), "a+b%26c%2F%C3%A9~");
}

TEST(SearchParse, Merge) {
  // The title repeats the address, so it shows which appearance a merged result was taken from.
  auto r = [](std::string url, std::string snippet = "") { return searchResult{"T " + url, url, snippet, {}}; };
  // The same page from both engines, each listing it first: one result, 1/4 + 1/4.
  std::map<std::string, std::vector<searchResult>> lists = {
      {"duckduckgo", {r("http://example.com/page", "short"), r("https://only-duck.example/")}},
      {"bing",
       {r("https://WWW.Example.com/page/", "the longer snippet"), r("https://b2.example/"), r("https://b3.example/")}},
  };
  auto out = merge(lists, 8);
  // Five listings make four results, as the two spellings of example.com/page share a key.
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0].url, "https://WWW.Example.com/page/");  // first appearance: the engine first by name
  EXPECT_EQ(out[0].title, "T https://WWW.Example.com/page/");
  EXPECT_EQ(out[0].snippet, "the longer snippet");
  EXPECT_EQ(out[0].engines, (std::vector<std::string>{"bing", "duckduckgo"}));
  // 1/5 each for the two second places: bing's came first.
  EXPECT_EQ(urls(out), (std::vector<std::string>{"https://WWW.Example.com/page/", "https://b2.example/",
                                                 "https://only-duck.example/", "https://b3.example/"}));
  EXPECT_EQ(out[1].engines, (std::vector<std::string>{"bing"}));
  EXPECT_EQ(merge(lists, 2).size(), 2u);
  EXPECT_TRUE(merge({}, 8).empty());

  // Snippets: 300 characters stay, 400 become 300 and "…" (characters, not bytes).
  std::string han;
  // Each character takes 3 bytes, so the 300 that stay are the 900 bytes expected below.
  for (int i = 0; i < 400; ++i) han += "字";
  auto cut = merge({{"bing", {r("https://a.example/", std::string(300, 's')), r("https://b.example/", han)}}}, 8);
  // Exactly 300 characters is within the limit, so no "…" is added.
  EXPECT_EQ(cut[0].snippet, std::string(300, 's'));
  EXPECT_EQ(cut[1].snippet, han.substr(0, 900) + "…");
}

}  // namespace
}  // namespace node
