// Request targets as a proxy reads them: what parses is the canonical form, rebuilt byte
// for byte, with no fragment, no empty or dot segment and no escaped separator; what keeps
// the ID segment rule holds only the bytes that rule allows.
#include <string>
#include <string_view>

#include "fuzz/fuzz.h"
#include "net/target.h"

namespace {

bool IDByte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == ':' || c == '-';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::Text(data, size);
  auto t = net::ParseTarget(text);
  if (!t) return 0;
  FUZZ_CHECK(t->String() == text);
  FUZZ_CHECK(text.find('#') == std::string_view::npos);
  FUZZ_CHECK(!t->path.empty() && t->path[0] == '/');
  const std::string_view path(t->path);
  FUZZ_CHECK(path.find("//") == std::string_view::npos);
  FUZZ_CHECK(path == "/" || path.back() != '/');
  for (std::string_view bad : {"%2F", "%5C", "%3F", "%23", "%25", "%00"}) {
    FUZZ_CHECK(path.find(bad) == std::string_view::npos);
  }
  for (const auto& seg : t->segments) {
    FUZZ_CHECK(!seg.empty() && seg != "." && seg != "..");
    FUZZ_CHECK(seg.find('/') == std::string::npos);
  }
  // Parsing the checked path again reads the same segments: one reading only.
  auto again = net::ParseTarget(t->path);
  FUZZ_CHECK(again && again->segments == t->segments);
  if (net::IDSegments(*t)) {
    for (const auto& seg : t->segments) {
      FUZZ_CHECK(seg.front() != '.' && seg.back() != '.');
      for (char c : seg) FUZZ_CHECK(IDByte(c));
    }
  }
  return 0;
}
