/*
 * Turns request Cookie headers into name and value pairs, and a Cookie struct into one Set-Cookie
 * header. Reading is lenient: a pair that can't be used is dropped and the rest still count.
 * Writing is strict: FormatSetCookie checks the bytes of name, value, path and domain before it
 * builds any text, and SetCookie touches the response only once that has succeeded.
 */
#include "net/cookie.h"

#include "base/strings.h"

namespace net {

std::vector<std::pair<std::string, std::string>> ParseCookies(const Headers& h) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const std::string& line : h.Values("Cookie")) {
    for (const std::string& part : base::Split(line, ';')) {
      std::string_view p = base::TrimSpace(part);
      // The first '=' splits the pair, so a value may hold more of them: "a=b=c" gives name "a"
      // and value "b=c".
      size_t eq = p.find('=');
      if (eq == std::string_view::npos || eq == 0) continue;
      std::string_view name = base::TrimSpace(p.substr(0, eq));
      std::string_view value = base::TrimSpace(p.substr(eq + 1));
      // The size check keeps a lone '"' from counting as both the opening and the closing quote.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      if (name.empty()) continue;
      out.emplace_back(std::string(name), std::string(value));
    }
  }
  return out;
}

std::optional<std::string> CookieValue(const Request& req, std::string_view name) {
  for (auto& [n, v] : ParseCookies(req.headers))
    if (n == name) return v;
  return std::nullopt;
}

namespace {

// RFC 6265 token characters for names.
bool NameOK(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (c <= 0x20 || c >= 0x7f) return false;
    if (std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) != std::string_view::npos) return false;
  }
  return true;
}

// cookie-octet: printable ASCII without blank, '"', ',', ';' and '\'.
bool ValueOK(std::string_view s) {
  for (unsigned char c : s) {
    if (c <= 0x20 || c >= 0x7f || c == '"' || c == ',' || c == ';' || c == '\\') return false;
  }
  return true;
}

// Looser than ValueOK: blanks, quotes and non-ASCII bytes pass. A ';' would start another
// attribute and CR or LF another header line, so these are refused.
bool AttrOK(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f || c == ';') return false;
  return true;
}

}  // namespace

base::Result<std::string> FormatSetCookie(const Cookie& c) {
  if (!NameOK(c.name)) return base::Err("cookie: invalid name");
  if (!ValueOK(c.value)) return base::Err("cookie: invalid value");
  if (!AttrOK(c.path) || !AttrOK(c.domain)) return base::Err("cookie: invalid attribute");
  std::string out = base::StrCat(c.name, "=", c.value);
  if (!c.path.empty()) out += "; Path=" + c.path;
  if (!c.domain.empty()) out += "; Domain=" + c.domain;
  if (c.max_age > 0) out += base::StrCat("; Max-Age=", c.max_age);
  // Max-Age=0 makes the browser drop the cookie at once; -1 and -500 both come out as that.
  if (c.max_age < 0) out += "; Max-Age=0";
  if (c.http_only) out += "; HttpOnly";
  if (c.secure) out += "; Secure";
  if (c.same_site) {
    switch (*c.same_site) {
      case SameSite::kNone: out += "; SameSite=None"; break;
      case SameSite::kLax: out += "; SameSite=Lax"; break;
      case SameSite::kStrict: out += "; SameSite=Strict"; break;
    }
  }
  return out;
}

base::Status SetCookie(ResponseWriter& w, const Cookie& c) {
  auto v = FormatSetCookie(c);
  if (!v) return std::unexpected(v.error());
  w.header().Add("Set-Cookie", *v);
  return base::Ok();
}

}  // namespace net
