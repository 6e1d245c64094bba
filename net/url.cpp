/*
 * Splits http and https addresses into parts with curl's parser, puts them back together, and
 * tells whether an address would send clear text off this machine. ParseURL decodes user and
 * password and String encodes them again, so the two must change together. PlainToRemote looks at
 * the raw text by itself and counts a clear-text host as remote unless it recognises it as
 * loopback.
 */
#include "net/url.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <cstring>
#include <memory>
#include <string>

#include "base/strings.h"

namespace net {

bool PlainToRemote(std::string_view url) {
  // curl takes "https:" with any number of slashes as TLS; everything else it
  // accepts is clear text: "http:" with one to three slashes, or no scheme at
  // all (it guesses http).
  auto has_prefix = [&](std::string_view p) {
    return url.size() >= p.size() && base::EqualFold(url.substr(0, p.size()), p);
  };
  if (has_prefix("https:")) return false;
  std::string_view rest = url;
  if (has_prefix("http:")) rest.remove_prefix(5);
  while (rest.starts_with('/')) rest.remove_prefix(1);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  if (rest.starts_with('[')) {
    size_t close = rest.find(']');
    if (close == std::string_view::npos) return true;
    // inet_pton wants the address without its brackets; only ::1 passes as local.
    std::string host(rest.substr(1, close - 1));
    in6_addr a6{};
    return inet_pton(AF_INET6, host.c_str(), &a6) != 1 ||
           std::memcmp(&a6, &in6addr_loopback, sizeof a6) != 0;
  }
  std::string host(rest.substr(0, rest.find(':')));
  if (base::EqualFold(host, "localhost")) return false;
  in_addr a4{};
  // Names are not looked up: any name but localhost counts as remote.
  if (inet_pton(AF_INET, host.c_str(), &a4) != 1) return true;
  return (ntohl(a4.s_addr) >> 24) != 127;
}

namespace {

struct UrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// One part of a parsed address; empty when the part is absent.
std::string Part(CURLU* u, CURLUPart what, unsigned flags) {
  char* out = nullptr;
  if (curl_url_get(u, what, &out, flags) != CURLUE_OK || !out) return {};
  std::string s(out);
  curl_free(out);
  return s;
}

}  // namespace

base::Result<URL> ParseURL(std::string_view text) {
  // c_str() below would end at the NUL, and curl would parse only what comes before it.
  if (text.find('\0') != std::string_view::npos) return base::Err("parse url: NUL byte in address");
  std::unique_ptr<CURLU, UrlFree> u(curl_url());
  if (!u) return base::Err("parse url: out of memory");
  std::string s(text);
  // No scheme guessing: only absolute addresses are taken.
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return base::Err(base::StrCat("parse url: ", curl_url_strerror(rc)));
  URL out;
  out.scheme = base::ToLower(Part(u.get(), CURLUPART_SCHEME, 0));
  // The flag above lets curl take schemes it doesn't support, so they are turned down here.
  if (out.scheme != "http" && out.scheme != "https")
    return base::Err(base::StrCat("parse url: unsupported scheme \"", out.scheme, "\""));
  out.user = Part(u.get(), CURLUPART_USER, CURLU_URLDECODE);
  out.password = Part(u.get(), CURLUPART_PASSWORD, CURLU_URLDECODE);
  out.host = base::ToLower(Part(u.get(), CURLUPART_HOST, 0));
  if (out.host.empty()) return base::Err("parse url: no host");
  std::string port = Part(u.get(), CURLUPART_PORT, 0);
  if (!port.empty()) out.port = std::stoi(port);
  out.path = Part(u.get(), CURLUPART_PATH, 0);
  if (out.path.empty()) out.path = "/";
  out.query = Part(u.get(), CURLUPART_QUERY, 0);
  out.fragment = Part(u.get(), CURLUPART_FRAGMENT, 0);
  return out;
}

int URL::EffectivePort() const {
  if (port != 0) return port;
  return scheme == "https" ? 443 : 80;
}

// Leaves out a port of 0, where EffectivePort would fill in 443 or 80. An IPv6 host still has the
// brackets curl returns, so the ":" stays unambiguous.
std::string URL::HostPort() const { return port == 0 ? host : base::StrCat(host, ":", port); }

std::string URL::String() const {
  std::string out = base::StrCat(scheme, "://");
  if (!user.empty() || !password.empty()) {
    // Re-encode what was decoded so the address reads back the same.
    auto enc = [](const std::string& v) {
      char* e = curl_easy_escape(nullptr, v.data(), static_cast<int>(v.size()));
      std::string r = e ? e : "";
      curl_free(e);
      return r;
    };
    out += enc(user);
    if (!password.empty()) out += ":" + enc(password);
    out += "@";
  }
  out += HostPort();
  out += path.empty() ? "/" : path;
  if (!query.empty()) out += "?" + query;
  if (!fragment.empty()) out += "#" + fragment;
  return out;
}

std::string QueryEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Unsigned, so that bytes from 0x80 up give a kHex index of 0 to 15 and not a negative one.
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      // Form style: "a b&c" becomes "a+b%26c", while a literal '+' turns into %2B.
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace net
