/*
 * Checks Split and Combine against each other in round trips, and Combine alone against fixed
 * shares, so an error that cancels out between the two still shows. The remaining tests pin the
 * parameter limits, the exact refusal messages and the zeroing by Wipe.
 */
#include "pki/shamir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "base/encoding.h"

namespace pki {
namespace {

base::Bytes Secret32() {
  base::Bytes s(32);
  // The narrowing wraps modulo 256: i = 7 gives 270, stored as 14. As 37 is odd, all 32 bytes
  // differ, so a mixed-up position would show.
  for (size_t i = 0; i < s.size(); i++) s[i] = static_cast<uint8_t>(i * 37 + 11);
  return s;
}

base::Bytes ToBytes(const base::SecretBytes& s) { return base::Bytes(s.span().begin(), s.span().end()); }

TEST(ShamirTest, AnyThreeOfFiveInAnyOrderRebuildTheSecret) {
  base::Bytes secret = Secret32();
  auto shares = Split(secret, 5, 3);
  ASSERT_TRUE(shares) << shares.error().message();
  ASSERT_EQ(shares->size(), 5u);
  for (int j = 0; j < 5; j++) {
    const std::string& s = (*shares)[static_cast<size_t>(j)];
    EXPECT_EQ(s.substr(0, 2), std::to_string(j + 1) + "-");
    EXPECT_EQ(s.size(), 2u + 64u) << s;
  }
  int combos = 0;
  for (int a = 0; a < 5; a++)
    for (int b = a + 1; b < 5; b++)
      for (int c = b + 1; c < 5; c++) {
        // Ascending order is needed at the start, or next_permutation would skip the earlier
        // orders. Ten index sets times six orders give the 60 counted below.
        std::vector<int> idx = {a, b, c};
        do {
          std::vector<std::string> pick;
          for (int i : idx) pick.push_back((*shares)[static_cast<size_t>(i)]);
          auto got = Combine(pick);
          ASSERT_TRUE(got) << got.error().message();
          EXPECT_EQ(ToBytes(*got), secret);
          combos++;
        } while (std::next_permutation(idx.begin(), idx.end()));
      }
  EXPECT_EQ(combos, 60);
  // Shares beyond the threshold do no harm: five points still determine the same polynomial of
  // degree at most 2.
  auto all = Combine(*shares);
  ASSERT_TRUE(all);
  EXPECT_EQ(ToBytes(*all), secret);
}

TEST(ShamirTest, TwoSharesOfThreeOfFiveGiveAWrongSecret) {
  base::Bytes secret = Secret32();
  auto shares = Split(secret, 5, 3);
  ASSERT_TRUE(shares);
  // Indexes 1 and 4 fit a line instead of a quadratic. Each byte is off by c2*1*4, so the result
  // is right only if all 32 random c2 are zero.
  auto got = Combine({(*shares)[0], (*shares)[3]});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), 32u);
  EXPECT_NE(ToBytes(*got), secret);
}

// Shares computed independently (Horner's rule in GF(2^8) with fixed coefficients)
// for the secret "ondrel", threshold 3.
TEST(ShamirTest, CombinesIndependentlyComputedShares) {
  // Order and white space vary on purpose. Since 4^1^5 = 0, every weight is 1 and the shares
  // simply XOR: 2c^f6^b5 = 6f, which is "o".
  auto got = Combine({"4-2c034a049bf3", "1-f690e8420393\n", "  5-b5fdc634fd0c"});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(base::AsString(got->span()), "ondrel");
}

TEST(ShamirTest, SplitRefusesBadParameters) {
  base::Bytes secret = Secret32();
  struct Case {
    // The pair {-1, 2} fails at k <= n, before n is cast to an unsigned size.
    int n, k;
  } cases[] = {{5, 1}, {5, 6}, {256, 3}, {1, 1}, {0, 0}, {-1, 2}};
  for (auto c : cases) {
    auto r = Split(secret, c.n, c.k);
    ASSERT_FALSE(r) << c.n << " " << c.k;
    EXPECT_EQ(r.error().message(), "need 2 <= threshold <= shares <= 255");
  }
}

TEST(ShamirTest, TwoHundredFiftyFiveOfTwoHundredFiftyFive) {
  base::Bytes secret = {1, 2, 3, 4};
  // The largest case: the indexes use up every nonzero field element.
  auto shares = Split(secret, 255, 255);
  ASSERT_TRUE(shares);
  ASSERT_EQ(shares->size(), 255u);
  EXPECT_EQ(shares->back().substr(0, 4), "255-");
  auto got = Combine(*shares);
  ASSERT_TRUE(got);
  EXPECT_EQ(ToBytes(*got), secret);
}

TEST(ShamirTest, CombineRefusals) {
  auto shares = Split(Secret32(), 5, 3);
  ASSERT_TRUE(shares);
  const std::string& s1 = (*shares)[0];
  const std::string& s2 = (*shares)[1];
  // Bare hex without "2-", so the cases can put valid data behind other prefixes. The duplicate
  // case carries different data under index 1, showing that the index alone decides.
  std::string hex2 = s2.substr(2);
  struct Case {
    std::vector<std::string> in;
    std::string want;
  } cases[] = {
      {{s1}, "need at least 2 shares"},
      {{}, "need at least 2 shares"},
      {{"1-zz", s2}, "share 1 is malformed"},
      {{"3" + hex2, s2}, "share 1 is malformed"},       // no "-"
      {{"0-" + hex2, s2}, "share 1 is malformed"},      // index 0
      {{"256-" + hex2, s2}, "share 1 is malformed"},    // index 256
      {{"+3-" + hex2, s2}, "share 1 is malformed"},     // not a plain decimal
      {{s1, "3-" + hex2.substr(2)}, "share 2 is malformed"},  // length differs from the first
      {{s1, s2, "1-" + hex2}, "duplicate share"},
  };
  for (const auto& c : cases) {
    auto r = Combine(c.in);
    ASSERT_FALSE(r) << testing::PrintToString(c.in);
    EXPECT_EQ(r.error().message(), c.want) << testing::PrintToString(c.in);
  }
}

TEST(ShamirTest, WipeZeroes) {
  base::Bytes buf = {1, 2, 3};
  Wipe(buf);
  EXPECT_EQ(buf, (base::Bytes{0, 0, 0}));
}

}  // namespace
}  // namespace pki
