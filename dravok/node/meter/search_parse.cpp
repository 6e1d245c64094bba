/*
 * Turns an engine's HTML result page into a list of title, address and snippet, and folds the
 * lists of several engines into one ranking. A page is cut into blocks by a regular expression,
 * and each block passes through a link pattern, an engine-specific address step, then tag
 * stripping and entity decoding. Merging relies on a normalised form of the address to recognise
 * the same page in different lists. Nothing here keeps state between calls; the patterns come from
 * the shared wire tables.
 */
#include "dravok/node/meter/search_parse.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <functional>
#include <set>

#include "base/strings.h"
#include "dravok/wire/tables.h"
#include "net/request.h"
#include "net/url.h"

namespace node {

namespace {

// Every non-overlapping match of re in text, in order.
std::vector<std::string_view> allMatches(const re2::RE2& re, std::string_view text) {
  // The views point into text, so the page must outlive the returned list.
  std::vector<std::string_view> out;
  size_t pos = 0;
  while (pos <= text.size()) {
    re2::StringPiece m;
    if (!re.Match(re2::StringPiece(text.data(), text.size()), pos, text.size(), re2::RE2::UNANCHORED, &m, 1)) break;
    out.emplace_back(m.data(), m.size());
    size_t end = static_cast<size_t>(m.data() - text.data()) + m.size();
    // An empty match would be found again at the same place for ever, so the search moves one byte
    // past it. After one at the very end pos exceeds the size, which ends the loop.
    pos = m.empty() ? end + 1 : end;
  }
  return out;
}

struct Named {
  std::string_view name;
  uint32_t rune;
};

// The named references that result pages use; others stay as written.
constexpr std::array<Named, 40> kEntities = {{
    {"amp", '&'},        {"lt", '<'},         {"gt", '>'},          {"quot", '"'},        {"apos", '\''},
    {"nbsp", 0xA0},      {"ndash", 0x2013},   {"mdash", 0x2014},    {"hellip", 0x2026},   {"lsquo", 0x2018},
    {"rsquo", 0x2019},   {"ldquo", 0x201C},   {"rdquo", 0x201D},    {"laquo", 0xAB},      {"raquo", 0xBB},
    {"middot", 0xB7},    {"bull", 0x2022},    {"copy", 0xA9},       {"reg", 0xAE},        {"trade", 0x2122},
    {"euro", 0x20AC},    {"pound", 0xA3},     {"yen", 0xA5},        {"cent", 0xA2},       {"sect", 0xA7},
    {"deg", 0xB0},       {"times", 0xD7},     {"divide", 0xF7},     {"shy", 0xAD},        {"ensp", 0x2002},
    {"emsp", 0x2003},    {"thinsp", 0x2009},  {"zwnj", 0x200C},     {"zwj", 0x200D},      {"eacute", 0xE9},
    {"egrave", 0xE8},    {"agrave", 0xE0},    {"uuml", 0xFC},       {"ouml", 0xF6},       {"auml", 0xE4},
}};

// The code point of a numeric reference's digits, as browsers read it.
uint32_t numericRune(std::string_view digits, int base_) {
  // Expects only digits valid for the base, which the caller has checked. The range test after
  // each digit stops long inputs before v can overflow. Decimal 20013 gives 0x4E2D; 0, surrogates
  // and values above 0x10FFFF become the replacement character 0xFFFD.
  uint64_t v = 0;
  for (char c : digits) {
    int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : c - 'A' + 10;
    v = v * base_ + d;
    if (v > 0x10FFFF) return 0xFFFD;
  }
  if (v == 0 || (v >= 0xD800 && v <= 0xDFFF)) return 0xFFFD;
  return static_cast<uint32_t>(v);
}

// Plain ASCII ranges, independent of the locale, so no byte of a multi-byte UTF-8 character passes
// these three tests.
bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAlnum(char c) { return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Unicode white space as Go's strings.Fields sees it, at i: its length, or 0.
size_t spaceAt(std::string_view s, size_t i) {
  // Needs i < s.size(). ASCII is settled without decoding; the length returned for other spaces is
  // in bytes, so callers can step over the whole character.
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return (c == ' ' || (c >= '\t' && c <= '\r')) ? 1 : 0;
  auto [r, n] = base::DecodeRune(s, i);
  bool space = r == 0x85 || r == 0xA0 || r == 0x1680 || (r >= 0x2000 && r <= 0x200A) || r == 0x2028 ||
               r == 0x2029 || r == 0x202F || r == 0x205F || r == 0x3000;
  return space ? n : 0;
}

// The first n characters (code points) of s, and whether s had more.
std::pair<std::string_view, bool> firstRunes(std::string_view s, size_t n) {
  // A text of exactly n characters comes back whole with false, because i then equals the size.
  // The step is at least 1 byte, so an undecodable byte cannot stall the loop.
  size_t i = 0;
  for (size_t k = 0; k < n; ++k) {
    if (i >= s.size()) return {s, false};
    auto [r, len] = base::DecodeRune(s, i);
    i += len > 0 ? len : 1;
  }
  return {s.substr(0, i), i < s.size()};
}

// Shared by both engines; only the patterns and target differ. link_re must capture the address
// and then the title, snippet_re the snippet. target receives the address with its entities still
// encoded and returns "" to have the block dropped.
std::vector<searchResult> parsePage(std::string_view page, const re2::RE2& block_re, const re2::RE2& link_re,
                                    const re2::RE2& snippet_re, const std::function<std::string(std::string)>& target) {
  std::vector<searchResult> out;
  for (std::string_view block : allMatches(block_re, page)) {
    std::string href, title_html;
    re2::StringPiece b(block.data(), block.size());
    if (!re2::RE2::PartialMatch(b, link_re, &href, &title_html)) continue;
    std::string url = target(std::move(href));
    if (url.empty()) continue;
    searchResult r;
    r.title = textOf(title_html);
    std::string snippet_html;
    // A missing snippet leaves the field empty and keeps the result, whereas a missing link,
    // address or title drops it.
    if (re2::RE2::PartialMatch(b, snippet_re, &snippet_html)) r.snippet = textOf(snippet_html);
    r.url = std::move(url);
    if (!r.title.empty()) out.push_back(std::move(r));
  }
  return out;
}

// Links on result pages may carry raw spaces in their path or query, which the parser
// refuses: they are sent as %20, as browsers do.
base::Result<net::URL> parseLink(std::string_view address) {
  if (address.find(' ') == std::string_view::npos) return net::ParseURL(address);
  std::string encoded;
  for (char c : address) {
    if (c == ' ') encoded += "%20";
    else encoded.push_back(c);
  }
  return net::ParseURL(encoded);
}

}  // namespace

// One pass from left to right that never rereads its own output, so "&amp;amp;" becomes "&amp;"
// and not "&".
std::string htmlUnescape(std::string_view s) {
  if (s.find('&') == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (s[i] != '&') {
      out.push_back(s[i++]);
      continue;
    }
    size_t j = i + 1;
    if (j < s.size() && s[j] == '#') {
      bool hex = j + 1 < s.size() && (s[j + 1] == 'x' || s[j + 1] == 'X');
      size_t k = j + (hex ? 2 : 1), start = k;
      while (k < s.size() && (hex ? isHex(s[k]) : isDigit(s[k]))) ++k;
      // Without digits, as in "&#xZZ;", nothing is decoded and the text stays as written. The
      // closing ";" is optional for numeric references.
      if (k > start) {
        base::AppendRune(out, numericRune(s.substr(start, k - start), hex ? 16 : 10));
        i = (k < s.size() && s[k] == ';') ? k + 1 : k;
        continue;
      }
    } else {
      size_t k = j;
      while (k < s.size() && isAlnum(s[k])) ++k;
      std::string_view name = s.substr(j, k - j);
      auto it = std::find_if(kEntities.begin(), kEntities.end(), [&](const Named& e) { return e.name == name; });
      // Named references need their ";" and an exact, case-sensitive name: "&amp" without it stays
      // as it is.
      if (it != kEntities.end() && k < s.size() && s[k] == ';') {
        base::AppendRune(out, it->rune);
        i = k + 1;
        continue;
      }
    }
    // Only the "&" is copied here; the characters after it go through the loop as ordinary text.
    out.push_back(s[i++]);
  }
  return out;
}

std::string textOf(std::string_view fragment) {
  std::string stripped(fragment);
  // Tags go before entities are decoded. The other way round, "&lt;tag&gt;" would turn into
  // "<tag>" and be stripped as markup.
  re2::RE2::GlobalReplace(&stripped, wire::SearchPatterns().tag, "");
  std::string text = htmlUnescape(stripped);
  std::string out;
  // Copies word by word, with a space only between words, so no trimming is needed at the ends.
  // Decoding came first, so "&nbsp;" counts as white space too.
  for (size_t i = 0; i < text.size();) {
    if (size_t n = spaceAt(text, i)) {
      i += n;
      continue;
    }
    size_t start = i;
    while (i < text.size() && spaceAt(text, i) == 0) {
      auto [r, n] = base::DecodeRune(text, i);
      i += n > 0 ? n : 1;
    }
    if (!out.empty()) out.push_back(' ');
    out.append(text, start, i - start);
  }
  return out;
}

std::string httpURL(std::string_view target) {
  // There is no scheme check here: refusing "ftp:", "mailto:" or relative addresses rests on the
  // parser failing.
  auto u = parseLink(htmlUnescape(target));
  if (!u) return {};
  return u->String();
}

std::string normURL(std::string_view address) {
  auto u = parseLink(address);
  if (!u) return std::string(address);
  std::string_view host = u->host;
  if (host.starts_with("www.")) host.remove_prefix(4);
  std::string_view path = u->path;
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return base::StrCat(host, path, "?", u->query);
}

std::vector<searchResult> parseBingPage(std::string_view page) {
  const auto& p = wire::SearchPatterns();
  return parsePage(page, p.bing_block, p.bing_link, p.bing_snippet, [](std::string href) { return httpURL(href); });
}

std::vector<searchResult> parseDuckPage(std::string_view page, std::string_view own_domain) {
  const auto& p = wire::SearchPatterns();
  return parsePage(page, p.ddg_block, p.ddg_link, p.ddg_snippet, [own_domain](std::string href) {
    std::string target = htmlUnescape(href);
    // Links without a scheme get https, since the parser refuses relative addresses.
    if (target.starts_with("//")) target = "https:" + target;
    if (auto u = parseLink(target)) {
      // The leading "." matters: "html.duckduckgo.com" counts as the engine's own host,
      // "notduckduckgo.com" does not. An empty own_domain switches redirect handling off.
      bool own = !own_domain.empty() &&
                 (u->host == own_domain || base::HasSuffix(u->host, base::StrCat(".", own_domain)));
      if (own) {
        for (const auto& [k, v] : net::ParseQuery(u->query))
          if (k == "uddg") {
            // ParseQuery has already percent-decoded the value. An empty one leaves the engine's
            // own address as the result, and only the first "uddg" counts.
            if (!v.empty()) target = v;
            break;
          }
      }
    }
    return httpURL(target);
  });
}

std::vector<searchResult> merge(const std::map<std::string, std::vector<searchResult>>& lists, size_t maximum) {
  struct Scored {
    searchResult r;
    double score = 0;
  };
  std::vector<Scored> all;
  // Maps the normalised address to a position in all. A position stays valid when the vector
  // grows, where a pointer or reference would not.
  std::map<std::string, size_t> index;
  for (const auto& [engine, results] : lists) {
    for (size_t j = 0; j < results.size(); ++j) {
      const searchResult& r = results[j];
      // all.size() is the place the new entry is about to take, so a fresh key must be followed at
      // once by the push.
      auto [it, fresh] = index.try_emplace(normURL(r.url), all.size());
      if (fresh) all.push_back({searchResult{r.title, r.url, r.snippet, {}}, 0});
      Scored& s = all[it->second];
      // First place adds 1/4 and second 1/5. A page listed first by one engine and second by the
      // other gets 0.45 and passes a page that only one engine lists first, at 0.25.
      s.score += 1.0 / static_cast<double>(j + 4);
      s.r.engines.push_back(engine);
      // Title and address stay those of the first appearance; only the snippet is replaced, by one
      // longer in bytes.
      if (r.snippet.size() > s.r.snippet.size()) s.r.snippet = r.snippet;
    }
  }
  // The sort must be stable, since equal scores are common and keep the order of first appearance.
  std::stable_sort(all.begin(), all.end(), [](const Scored& a, const Scored& b) { return a.score > b.score; });
  std::vector<searchResult> out;
  for (size_t i = 0; i < all.size() && i < maximum; ++i) {
    searchResult r = std::move(all[i].r);
    auto [head, more] = firstRunes(r.snippet, 300);
    // head is a view into r.snippet, so the new string is built in full before it replaces the old
    // one.
    if (more) r.snippet = base::StrCat(head, "…");
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace node
