/*
 * Tests the hex and base64 codecs in both directions. Tables fix the exact text expected and the
 * inputs that must be refused, and a round trip over growing prefixes of a byte sequence checks
 * that encoder and decoder agree.
 */
#include "base/encoding.h"

#include <gtest/gtest.h>

namespace {

using base::AsBytes;
using base::AsString;
using base::Bytes;

TEST(Hex, EncodesLowerCaseAndDecodesEitherCase) {
  Bytes b = {0x00, 0x01, 0xab, 0xCD, 0xff};
  EXPECT_EQ(base::HexEncode(b), "0001abcdff");
  EXPECT_EQ(base::HexDecode("0001ABcdFF").value(), b);
  EXPECT_EQ(base::HexDecode("").value(), Bytes{});
}

TEST(Hex, RefusesBadInput) {
  // "abc", " 00" and "00 " are refused for their odd length before a character is looked at; the
  // others have an even length and reach the digit check.
  for (const char* in : {"abc", "0g", "zz", " 00", "00 ", "0x00", "\xff\xff"}) {
    EXPECT_FALSE(base::HexDecode(in).has_value()) << in;
  }
}

// One plain text with its padded standard form and its unpadded URL form, so each row feeds four
// checks: encoding and decoding in both alphabets.
struct B64Case {
  std::string plain;
  std::string std_enc;
  std::string url_enc;
};

TEST(Base64, RoundTripTable) {
  // RFC 4648 section 10 vectors, plus bytes that differ between the alphabets.
  const B64Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "+/+/", "-_-_"},
      {std::string("\x00\x00", 2), "AAA=", "AAA"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::Base64Encode(AsBytes(c.plain)), c.std_enc);
    EXPECT_EQ(base::Base64URLEncode(AsBytes(c.plain)), c.url_enc);
    auto d = base::Base64Decode(c.std_enc);
    // ASSERT, not EXPECT, because the next line dereferences the result and there is no value in
    // it after an error.
    ASSERT_TRUE(d.has_value()) << c.std_enc << ": " << d.error().message();
    EXPECT_EQ(AsString(*d), c.plain);
    auto u = base::Base64URLDecode(c.url_enc);
    ASSERT_TRUE(u.has_value()) << c.url_enc << ": " << u.error().message();
    EXPECT_EQ(AsString(*u), c.plain);
  }
}

TEST(Base64, StandardDecodeIsStrict) {
  // The first three cases and the two with white space fail the length check. The others have a
  // multiple of 4 characters and get as far as the table or the unused-bits check.
  for (const char* in : {
           "Zg",        // padding missing
           "Zg=",       // padding short
           "Zg===",     // padding long
           "Z===",      // one character of data
           "Zm8=Zm8=",  // padding in the middle
           "Zm=v",      // "=" inside a group
           "Zh==",      // unused bits set (only "Zg==" encodes "f")
           "Zm9=",      // unused bits set
           "Zm9v\n",    // white space
           "Zm 9v",     // white space
           "-_-_",      // URL alphabet
           "Zm9v!A==",  // bad character
       }) {
    EXPECT_FALSE(base::Base64Decode(in).has_value()) << in;
  }
}

TEST(Base64, URLDecodeRefusesPaddingAndStandardAlphabet) {
  // "Z" fails on its length (1 mod 4) and "Zh" on its unused bits; the others hold a character
  // outside the URL alphabet.
  for (const char* in : {"Zg==", "Zm8=", "+/+/", "Z", "Zh"}) {
    EXPECT_FALSE(base::Base64URLDecode(in).has_value()) << in;
  }
}

TEST(Base64, AllByteValuesRoundTrip) {
  Bytes all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<uint8_t>(i);
  // Steps of 37 give the lengths 0, 37, 74 and so on up to 222, whose remainders modulo 3 run 0,
  // 1, 2, 0, 1, 2, 0, so each form of the last group is met.
  for (size_t len = 0; len <= all.size(); len += 37) {
    std::span<const uint8_t> part(all.data(), len);
    EXPECT_EQ(base::Base64Decode(base::Base64Encode(part)).value(), Bytes(part.begin(), part.end()));
    EXPECT_EQ(base::Base64URLDecode(base::Base64URLEncode(part)).value(), Bytes(part.begin(), part.end()));
  }
}

}  // namespace
