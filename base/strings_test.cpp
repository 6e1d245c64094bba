/*
 * Exercises the error-propagating macros through two small functions and the string helpers mostly
 * through tables of input and expected output. The rows sit on the edges where the code changes
 * branch, such as the first invalid second byte or the exponent at which scientific form starts.
 * Table loops name the failing input in a trace or message where the values alone might not
 * identify the row.
 */
#include "base/strings.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "base/result.h"

namespace {

base::Result<int> Half(int v) {
  if (v % 2) return base::Err("odd value");
  return v / 2;
}

// Wraps the first step but not the second, so the message shows which call failed.
base::Result<int> Quarter(int v) {
  int h = BASE_TRY_WRAP("first half", Half(v));
  return BASE_TRY(Half(h));
}

TEST(Result, TryPropagatesAndWraps) {
  EXPECT_EQ(Quarter(8).value(), 2);
  // 3 is odd and fails in the wrapped first call; 6 halves to 3, which then fails in the unwrapped
  // second one.
  EXPECT_EQ(Quarter(3).error().message(), "first half: odd value");
  EXPECT_EQ(Quarter(6).error().message(), "odd value");
}

TEST(Strings, Helpers) {
  EXPECT_EQ(base::StrCat("status ", 403, ": ", std::string("x"), ' ', true), "status 403: x true");
  // Two separators in a row must produce an empty piece, not be merged.
  EXPECT_EQ(base::Split("a,,b", ','), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(base::TrimSpace(" \t x y\n"), "x y");
  EXPECT_TRUE(base::EqualFold("Index", "iNDEX"));
  // The shorter text is a prefix of the longer one, so only the length check tells them apart.
  EXPECT_FALSE(base::EqualFold("Index", "Indexx"));
}


TEST(Utf8, DecodeRuneAsGoDoes) {
  struct Case {
    // The expected size matters as much as the rune: invalid rows must report 1 even when several
    // bytes follow, since callers advance by it.
    std::string in;
    int32_t rune;
    size_t size;
  } cases[] = {
      {"a", 'a', 1},
      {"\xc3\xa9", 0xE9, 2},
      {"\xe2\x82\xac", 0x20AC, 3},
      {"\xf0\x9f\x98\x80", 0x1F600, 4},
      {"\xf4\x8f\xbf\xbf", 0x10FFFF, 4},
      {"\x80", -1, 1},              // lone continuation byte
      {"\xc0\xaf", -1, 1},          // overlong
      {"\xe0\x80\xaf", -1, 1},      // overlong
      {"\xed\xa0\x80", -1, 1},      // surrogate
      {"\xf4\x90\x80\x80", -1, 1},  // above U+10FFFF
      {"\xe2\x82", -1, 1},          // truncated
      {"\xff", -1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // Only the sequence at index 0 is decoded; bytes after it serve as possible continuation
    // bytes.
    auto [r, n] = base::DecodeRune(c.in, 0);
    EXPECT_EQ(r, c.rune);
    EXPECT_EQ(n, c.size);
  }
}

TEST(Utf8, ReplaceInvalidUTF8ByteForByte) {
  struct Case {
    // std::string keeps its length, so the row with an embedded NUL is compared in full.
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"plain é €", "plain é €"},
      {"a\xff" "b", "a\xef\xbf\xbd" "b"},
      {"\xe2\x82", "\xef\xbf\xbd\xef\xbf\xbd"},  // each byte of a truncated sequence
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"\xef\xbf\xbd", "\xef\xbf\xbd"},  // U+FFFD itself is valid
      {std::string("nul\0ok", 6), std::string("nul\0ok", 6)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(base::ReplaceInvalidUTF8(c.in), c.want);
  }
}

TEST(GoQuote, Table) {
  struct Case {
    // Want holds the quoted text with its surrounding quotes, hence the doubled escaping in the
    // literals.
    std::string in, want;
  } cases[] = {
      {"", "\"\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {std::string("\0\x1f\x7f", 3), "\"\\x00\\x1f\\x7f\""},
      {"\xff", "\"\\xff\""},
      {"héllo €", "\"héllo €\""},
      {"\u2066x\u2069", "\"\\u2066x\\u2069\""},  // bidi isolates
      {"\u0600", "\"\\u0600\""},
      {"\u00a0\u00ad\u2028\ufeff", "\"\\u00a0\\u00ad\\u2028\\ufeff\""},
      {"\U000e0001", "\"\\U000e0001\""},
      {"\U0001f600", "\"\U0001f600\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(base::GoQuote(c.in), c.want);
  }
}

TEST(GoFormatFloat, Table) {
  struct Case {
    double in;
    // Comparing text tells 0 from -0.0, which are equal as doubles, and lets NaN be checked
    // although it is not equal to itself.
    std::string want;
  };
  // The pairs 123456 and 1e6, and 0.0001 and 0.00001, lie on either side of the two switches to
  // exponent form.
  for (const auto& c : std::vector<Case>{{0, "0"},
                                         {-0.0, "-0"},
                                         {0.5, "0.5"},
                                         {100, "100"},
                                         {123456, "123456"},
                                         {1e6, "1e+06"},
                                         {1234567, "1.234567e+06"},
                                         {0.0001, "0.0001"},
                                         {0.00001, "1e-05"},
                                         {1.5e-7, "1.5e-07"},
                                         {-2.25, "-2.25"},
                                         {1e21, "1e+21"},
                                         {1e100, "1e+100"},
                                         {0.1 + 0.2, "0.30000000000000004"},
                                         {std::numeric_limits<double>::infinity(), "+Inf"},
                                         {-std::numeric_limits<double>::infinity(), "-Inf"},
                                         {std::nan(""), "NaN"}}) {
    EXPECT_EQ(base::GoFormatFloat(c.in), c.want);
  }
}

}  // namespace

TEST(FirstChars, CutsWholeCharacters) {
  struct {
    std::string_view in;
    // Counts characters and not bytes: the CJK characters take three bytes each, so a limit of 3
    // on the mixed text keeps seven bytes.
    size_t n;
    std::string_view want;
  } cases[] = {{"hello", 3, "hel"}, {"hi", 5, "hi"}, {"汐桥abc", 1, "汐"}, {"汐桥abc", 3, "汐桥a"}, {"", 2, ""},
               {"ab", 0, ""}};
  // A limit above the length returns the whole text, and a limit of 0 returns an empty view.
  for (const auto& c : cases) EXPECT_EQ(base::FirstChars(c.in, c.n), c.want) << c.in << " " << c.n;
}
