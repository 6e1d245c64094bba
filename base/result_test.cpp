#include "base/result.h"

#include <gtest/gtest.h>

namespace base {
namespace {

Result<int> Failing() { return KindErr("timeout", "read: deadline passed"); }

Result<int> Caller() {
  int v = BASE_TRY_WRAP("fetch", Failing());
  return v;
}

TEST(ErrorKind, WrapKeepsKindAndEqualityIgnoresIt) {
  auto r = Caller();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "fetch: read: deadline passed");
  EXPECT_TRUE(r.error().Is("timeout"));
  EXPECT_FALSE(r.error().Is("dns"));
  EXPECT_FALSE(r.error().Is(""));
  auto w = Wrap(Failing(), "outer");
  EXPECT_TRUE(w.error().Is("timeout"));
  // Equality is by message only: a kind does not make two equal texts differ.
  EXPECT_EQ(Error("x", "dns"), Error("x"));
  EXPECT_NE(Error("x", "dns"), Error("y", "dns"));
  EXPECT_FALSE(Error("plain").Is("dns"));
}

}  // namespace
}  // namespace base
