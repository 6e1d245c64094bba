/*
 * Feeds hand-written byte strings to ParseInt64, Reader and EncodeOID and compares the results
 * with fixed answers. Accepted encodings stand beside near misses that break a single rule, so a
 * check that grows too loose fails under its row's name. The first two tests are tables, and the
 * third compares OIDs with their hex content octets.
 */
#include "dravok/verifier/der.h"

#include <gtest/gtest.h>

namespace verifier::der {
namespace {

base::Bytes B(std::initializer_list<int> v) {
  base::Bytes out;
  for (int x : v) out.push_back(static_cast<uint8_t>(x));
  return out;
}

// An INTEGER is two's complement, so 128 needs a leading 00: 80 alone would read as -128. That is
// also why ff 80 is refused, since its ff adds nothing. The nine-byte row is minimal but holds
// 2^63, one more than INT64_MAX.
TEST(DERTest, ParseInt64) {
  struct Case {
    const char* name;
    base::Bytes der;
    std::optional<int64_t> want;
  } cases[] = {
      {"zero", B({0x02, 0x01, 0x00}), 0},
      {"small", B({0x02, 0x01, 0x73}), 115},
      {"128 needs a zero byte", B({0x02, 0x02, 0x00, 0x80}), 128},
      {"negative", B({0x02, 0x01, 0xff}), -1},
      {"eight bytes", B({0x02, 0x08, 0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}), INT64_MAX},
      {"most negative", B({0x02, 0x08, 0x80, 0, 0, 0, 0, 0, 0, 0}), INT64_MIN},
      {"nine bytes do not fit", B({0x02, 0x09, 0x00, 0x80, 0, 0, 0, 0, 0, 0, 0}), std::nullopt},
      {"not minimal (leading zero)", B({0x02, 0x02, 0x00, 0x01}), std::nullopt},
      {"not minimal (leading ff)", B({0x02, 0x02, 0xff, 0x80}), std::nullopt},
      {"empty integer", B({0x02, 0x00}), std::nullopt},
      {"other tag", B({0x04, 0x01, 0x05}), std::nullopt},
      {"trailing byte", B({0x02, 0x01, 0x05, 0x00}), std::nullopt},
      {"truncated content", B({0x02, 0x02, 0x05}), std::nullopt},
      {"truncated header", B({0x02}), std::nullopt},
      {"nothing", B({}), std::nullopt},
      {"long form length", B({0x02, 0x81, 0x01, 0x05}), std::nullopt},  // not minimal for 1
      {"indefinite length", B({0x02, 0x80, 0x05, 0x00, 0x00}), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseInt64(c.der), c.want) << c.name;
}

TEST(DERTest, ReaderLengths) {
  // 0x81 announces one length byte, here 0x80 = 128, the smallest length the short form cannot
  // hold. The resize adds 128 content bytes after the three header bytes.
  base::Bytes long_ok = B({0x04, 0x81, 0x80});
  long_ok.resize(3 + 128, 0xaa);
  // Two length bytes, 01 00 = 256, the first length that no longer fits in one.
  base::Bytes two_byte = B({0x30, 0x82, 0x01, 0x00});
  two_byte.resize(4 + 256, 0x01);
  struct Case {
    const char* name;
    base::Bytes der;
    bool ok;
    size_t content;
  } cases[] = {
      {"short form", B({0x04, 0x02, 0x01, 0x02}), true, 2},
      {"long form 128", long_ok, true, 128},
      {"long form 256", two_byte, true, 256},
      {"long form below 128", B({0x04, 0x81, 0x02, 0x01, 0x02}), false, 0},
      {"long form leading zero", B({0x04, 0x82, 0x00, 0x02, 0x01, 0x02}), false, 0},
      {"long form truncated", B({0x04, 0x82, 0x01}), false, 0},
      {"length beyond data", B({0x04, 0x81, 0x80, 0x00}), false, 0},
      {"huge length", B({0x04, 0x88, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}), false, 0},
      {"multi-byte tag", B({0x1f, 0x81, 0x01, 0x00}), false, 0},
  };
  for (const auto& c : cases) {
    Reader r(c.der);
    auto e = r.Next();
    ASSERT_EQ(e.has_value(), c.ok) << c.name;
    if (!e) continue;
    EXPECT_EQ(e->content.size(), c.content) << c.name;
    // An accepted row holds exactly one element, so whole must span the input and leave the reader
    // empty.
    EXPECT_EQ(e->whole.size(), c.der.size()) << c.name;
    EXPECT_TRUE(r.Empty()) << c.name;
  }
  // Elements one after another, then nothing.
  base::Bytes seq = B({0x06, 0x01, 0x2a, 0x04, 0x00});
  Reader r(seq);
  auto a = r.Next();
  auto b = r.Next();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->tag, kOID);
  EXPECT_EQ(b->tag, kOctetString);
  EXPECT_TRUE(b->content.empty());
  // Next gives nullopt at the end just as for malformed input; Empty tells the two apart.
  EXPECT_FALSE(r.Next());
}

TEST(DERTest, EncodeOID) {
  // The first two arcs share a byte: 1 * 40 + 2 = 0x2a. Later arcs are base 128 with the top bit
  // set on all but the last byte: 840 = 6 * 128 + 72 gives 86 48.
  EXPECT_EQ(base::HexEncode(EncodeOID("1.2.840.113741.1.13.1")), "2a864886f84d010d01");
  EXPECT_EQ(base::HexEncode(EncodeOID("1.3.6.1.4.1.3704.1.4")), "2b060104019c780104");
  EXPECT_TRUE(EncodeOID("1").empty());
  EXPECT_TRUE(EncodeOID("1..2").empty());
  EXPECT_TRUE(EncodeOID("1.2.").empty());
  EXPECT_TRUE(EncodeOID("3.1").empty());
}

}  // namespace
}  // namespace verifier::der
