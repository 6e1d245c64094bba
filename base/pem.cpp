/*
 * Scans text for a BEGIN line, looks for the END marker of the same type and base64-decodes what
 * lies between. A candidate that fails a step is passed over and the search goes on; out is
 * written only after a body has decoded.
 */
#include "base/pem.h"

#include "base/strings.h"

namespace base {

bool NextPemBlock(std::string_view text, size_t& pos, PemBlock& out) {
  static constexpr std::string_view kBegin = "-----BEGIN ";
  static constexpr std::string_view kDashes = "-----";
  while (true) {
    size_t b = text.find(kBegin, pos);
    if (b == std::string_view::npos) return false;
    size_t type_start = b + kBegin.size();
    size_t type_end = text.find(kDashes, type_start);
    size_t eol = text.find('\n', type_start);
    if (type_end == std::string_view::npos || (eol != std::string_view::npos && eol < type_end)) {
      // Resuming just past this BEGIN marker, not past the whole candidate, keeps the loop
      // advancing and still finds a complete block that starts inside a broken one.
      pos = type_start;
      continue;
    }
    std::string type(text.substr(type_start, type_end - type_start));
    size_t body_start = type_end + kDashes.size();
    std::string end_marker = StrCat("-----END ", type, "-----");
    size_t e = text.find(end_marker, body_start);
    if (e == std::string_view::npos) {
      pos = type_start;
      continue;
    }
    std::string body;
    for (auto line : Split(text.substr(body_start, e - body_start), '\n')) {
      // A colon is not in the base64 alphabet, so dropping such a line loses no body data.
      if (line.find(':') != std::string::npos) continue;  // RFC 1421 headers
      for (char c : line)
        if (c != ' ' && c != '\t' && c != '\r') body.push_back(c);
    }
    auto decoded = Base64Decode(body);
    if (!decoded) {
      pos = type_start;
      continue;
    }
    out.type = std::move(type);
    out.data = std::move(*decoded);
    pos = e + end_marker.size();
    return true;
  }
}


}  // namespace base
