#include "testing/attest/forge.h"

#include <gtest/gtest.h>

namespace attestforge {
namespace {

TEST(ForgeTest, CertTableLayout) {
  Bytes vcek = {1, 2, 3};
  Bytes ask = {4, 5};
  Bytes t = CertTable({{std::string(snp::kVCEKGUID), vcek}, {std::string(snp::kASKGUID), ask}});
  ASSERT_EQ(t.size(), 3 * 24 + 5u);
  // The first GUID in the mixed-endian layout: the first three groups byte-swapped.
  EXPECT_EQ(base::HexEncode(std::span(t.data(), 16)), "8d75da6364e66445adc5f4b93be8accd");
  // Offsets from the table's start and lengths, little-endian.
  EXPECT_EQ(base::HexEncode(std::span(t.data() + 16, 8)), "4800000003000000");
  EXPECT_EQ(base::HexEncode(std::span(t.data() + 24 + 16, 8)), "4b00000002000000");
  EXPECT_EQ(Bytes(t.begin() + 48, t.begin() + 72), Bytes(24, 0));  // the terminator
  EXPECT_EQ(Bytes(t.begin() + 72, t.end()), (Bytes{1, 2, 3, 4, 5}));
  EXPECT_EQ(CertTable({{std::string(snp::kARKGUID), vcek}}, false).size(), 24 + 3u);
}

TEST(ForgeTest, SNPReportLayout) {
  SNPReport r;
  r.version = 0x01020304;
  r.policy = 0x30000;
  r.vmpl = 2;
  r.chip_id[0] = 0xaa;
  Bytes b = r.Build();
  ASSERT_EQ(b.size(), 1184u);
  EXPECT_EQ(base::HexEncode(std::span(b.data(), 4)), "04030201");
  EXPECT_EQ(base::HexEncode(std::span(b.data() + 8, 8)), "0000030000000000");
  EXPECT_EQ(b[48], 2);
  EXPECT_EQ(b[52], 1);
  EXPECT_EQ(b[416], 0xaa);
}

}  // namespace
}  // namespace attestforge
