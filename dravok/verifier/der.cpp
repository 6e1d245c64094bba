/*
 * Reads DER elements strictly and encodes dotted OIDs. Reader walks a byte span one element at a
 * time, and ParseInt64 uses it to demand a single INTEGER filling its whole input. Malformed input
 * yields nullopt or empty bytes.
 */
#include "dravok/verifier/der.h"

#include <charconv>
#include <vector>

namespace verifier::der {

// Returns views into the input, which must outlive them. On failure pos_ stays put, so the end of
// data and a bad element both give nullopt.
std::optional<Element> Reader::Next() {
  size_t left = data_.size() - pos_;
  if (left < 2) return std::nullopt;
  const uint8_t* p = data_.data() + pos_;
  uint8_t tag = p[0];
  if ((tag & 0x1f) == 0x1f) return std::nullopt;  // high tag numbers are not used here
  size_t header = 2;
  size_t length = p[1];
  // The high bit marks the long form, whose low bits count the length bytes. For 30 82 01 00, n is
  // 2, length becomes 256 and header 4.
  if (length & 0x80) {
    size_t n = length & 0x7f;
    if (n == 0 || n > sizeof(size_t) - 1) return std::nullopt;  // indefinite or absurd
    if (left < 2 + n) return std::nullopt;
    if (p[2] == 0) return std::nullopt;  // leading zero: not minimal
    length = 0;
    for (size_t i = 0; i < n; i++) length = (length << 8) | p[2 + i];
    if (length < 0x80) return std::nullopt;  // the short form would do
    header += n;
  }
  // Comparing with left - header avoids a sum that could overflow for a huge length.
  if (length > left - header) return std::nullopt;
  Element e;
  e.tag = tag;
  e.content = data_.subspan(pos_ + header, length);
  e.whole = data_.subspan(pos_, header + length);
  pos_ += header + length;
  return e;
}

std::optional<int64_t> ParseInt64(std::span<const uint8_t> data) {
  Reader r(data);
  auto e = r.Next();
  if (!e || !r.Empty() || e->tag != kInteger) return std::nullopt;
  auto c = e->content;
  if (c.empty() || c.size() > 8) return std::nullopt;
  // Minimal two's complement: the first nine bits are not all equal.
  if (c.size() > 1 && ((c[0] == 0x00 && !(c[1] & 0x80)) || (c[0] == 0xff && (c[1] & 0x80))))
    return std::nullopt;
  // Starting with all ones extends the sign: content 80 gives -128, while 00 80 gives 128.
  uint64_t v = (c[0] & 0x80) ? ~uint64_t{0} : 0;
  for (uint8_t b : c) v = (v << 8) | b;
  return static_cast<int64_t>(v);
}

base::Bytes EncodeOID(std::string_view dotted) {
  std::vector<uint64_t> arcs;
  while (!dotted.empty()) {
    size_t dot = dotted.find('.');
    std::string_view part = dotted.substr(0, dot);
    uint64_t v = 0;
    auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
    if (part.empty() || ec != std::errc() || ptr != part.data() + part.size()) return {};
    arcs.push_back(v);
    if (dot == std::string_view::npos) break;
    dotted.remove_prefix(dot + 1);
    // A trailing dot, as in "1.2.", is refused here.
    if (dotted.empty()) return {};
  }
  if (arcs.size() < 2 || arcs[0] > 2 || (arcs[0] < 2 && arcs[1] > 39)) return {};
  base::Bytes out;
  auto put = [&](uint64_t v) {
    // Ten groups of seven bits hold any 64-bit value.
    uint8_t tmp[10];
    int n = 0;
    do {
      tmp[n++] = v & 0x7f;
      v >>= 7;
    } while (v);
    while (n > 1) out.push_back(tmp[--n] | 0x80);
    out.push_back(tmp[0]);
  };
  // The first two arcs share one number: 1.2.840 gives 42, then 840 as 86 48, so 2a 86 48.
  put(arcs[0] * 40 + arcs[1]);
  for (size_t i = 2; i < arcs.size(); i++) put(arcs[i]);
  return out;
}

}  // namespace verifier::der
