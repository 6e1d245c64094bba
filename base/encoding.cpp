/*
 * Turns bytes into hex or base64 text and back. Both base64 variants share one encoder and one
 * decoder, which take the alphabet (or its reverse table) and whether padding is used, so the
 * public functions only choose these. Encoding has no failure result; decoding reports the offset
 * of a bad character, or a plain message for a bad length.
 */
#include "base/encoding.h"

#include <array>

#include "base/strings.h"

namespace base {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Maps a byte to its 6-bit value in alphabet, or to -1 when it is not there. "=" is in neither
// alphabet, so the decoder refuses it wherever it is left among the data.
std::array<int8_t, 256> ReverseTable(const char* alphabet) {
  std::array<int8_t, 256> t;
  t.fill(-1);
  for (int i = 0; i < 64; ++i) t[static_cast<uint8_t>(alphabet[i])] = static_cast<int8_t>(i);
  return t;
}

std::string Encode64(std::span<const uint8_t> in, const char* alphabet, bool pad) {
  std::string out;
  // Each group of 3 bytes, the last perhaps partial, takes 4 characters: 4 bytes reserve (4 + 2) /
  // 3 * 4 = 8. Without padding this is an upper bound.
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    out.push_back(alphabet[v & 63]);
  }
  size_t rest = in.size() - i;
  if (rest == 1) {
    uint32_t v = uint32_t{in[i]} << 16;
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    if (pad) out.append("==");
  } else if (rest == 2) {
    uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8);
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    if (pad) out.push_back('=');
  }
  return out;
}

// Strict decoding: with pad, the length must be a multiple of 4 and the padding
// exact; without, no "=" at all and no length of 1 mod 4. The unused low bits of
// the last character must be zero so each byte string has one encoding.
Result<Bytes> Decode64(std::string_view in, const std::array<int8_t, 256>& rev, bool pad) {
  size_t data_len = in.size();
  if (pad) {
    if (in.size() % 4 != 0) return Err("illegal base64 data: bad length");
    // A second "=" comes off only when 3 characters are left in the last group: "Zg==" goes from 4
    // to 3 to 2. "Z===" also stops at 2, and the "=" still in its data is refused by the table.
    if (data_len > 0 && in[data_len - 1] == '=') --data_len;
    if (data_len > 0 && in[data_len - 1] == '=' && data_len % 4 == 3) --data_len;
  }
  if (data_len % 4 == 1) return Err("illegal base64 data: bad length");
  Bytes out;
  out.reserve(data_len * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < data_len; ++i) {
    int8_t v = rev[static_cast<uint8_t>(in[i])];
    if (v < 0) return Err(StrCat("illegal base64 data at input byte ", i));
    // At most 6 bits are waiting here, so acc holds 12 bits at most and cannot overflow.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  // What remains are the unused low bits of the last character: "Zh" gives the byte "f" and leaves
  // 0001, so it is refused. Empty input leaves acc at 0, so data_len - 1 is not computed for it.
  if (acc != 0) return Err(StrCat("illegal base64 data at input byte ", data_len - 1));
  return out;
}

}  // namespace

std::string HexEncode(std::span<const uint8_t> data) {
  std::string out;
  out.resize(data.size() * 2);
  for (size_t i = 0; i < data.size(); ++i) {
    out[2 * i] = kHexDigits[data[i] >> 4];
    out[2 * i + 1] = kHexDigits[data[i] & 15];
  }
  return out;
}

Result<Bytes> HexDecode(std::string_view text) {
  if (text.size() % 2 != 0) return Err("invalid hex: odd length");
  Bytes out(text.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = HexValue(text[2 * i]);
    int lo = HexValue(text[2 * i + 1]);
    // Names the first bad character of the pair: "0g" reports offset 1.
    if (hi < 0 || lo < 0) return Err(StrCat("invalid hex byte at offset ", hi < 0 ? 2 * i : 2 * i + 1));
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

std::string Base64Encode(std::span<const uint8_t> data) { return Encode64(data, kStd, true); }

Result<Bytes> Base64Decode(std::string_view text) {
  // Built on the first call and shared by later ones; C++ lets only one thread run the
  // initialisation.
  static const auto rev = ReverseTable(kStd);
  return Decode64(text, rev, true);
}

std::string Base64URLEncode(std::span<const uint8_t> data) { return Encode64(data, kURL, false); }

Result<Bytes> Base64URLDecode(std::string_view text) {
  static const auto rev = ReverseTable(kURL);
  return Decode64(text, rev, false);
}

}  // namespace base
