#include "base/strings.h"

#include <gtest/gtest.h>

#include "base/result.h"

namespace {

base::Result<int> Half(int v) {
  if (v % 2) return base::Err("odd value");
  return v / 2;
}

base::Result<int> Quarter(int v) {
  int h = BASE_TRY_WRAP("first half", Half(v));
  return BASE_TRY(Half(h));
}

TEST(Result, TryPropagatesAndWraps) {
  EXPECT_EQ(Quarter(8).value(), 2);
  EXPECT_EQ(Quarter(3).error().message(), "first half: odd value");
  EXPECT_EQ(Quarter(6).error().message(), "odd value");
}

TEST(Strings, Helpers) {
  EXPECT_EQ(base::StrCat("status ", 403, ": ", std::string("x"), ' ', true), "status 403: x true");
  EXPECT_EQ(base::Split("a,,b", ','), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(base::TrimSpace(" \t x y\n"), "x y");
  EXPECT_TRUE(base::EqualFold("Index", "iNDEX"));
  EXPECT_FALSE(base::EqualFold("Index", "Indexx"));
}

}  // namespace
