/*
 * Checks the ownership and wiping rules of the secret buffer, then the three input forms of the
 * resolver. The buffer tests work on local arrays, while the resolver tests use a fixture that
 * creates a temporary directory and environment variables before each test and removes them
 * afterwards. The expected values therefore depend on what SetUp writes.
 */
#include "base/secret.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "base/files.h"

namespace {

namespace fs = std::filesystem;

TEST(SecretBytes, MoveLeavesSourceEmptyAndWipeClears) {
  const uint8_t raw[] = {1, 2, 3, 4};
  base::SecretBytes a(raw);
  EXPECT_EQ(a.size(), 4u);
  EXPECT_TRUE(a.Equals(raw));
  base::SecretBytes b = std::move(a);
  EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move): moved-from state is defined
  EXPECT_TRUE(b.Equals(raw));

  base::SecretBytes c = b.Clone();
  EXPECT_TRUE(c.Equals(raw));
  // Changing the clone and then comparing both buffers shows that they do not share storage.
  c[0] = 9;
  EXPECT_FALSE(c.Equals(raw));
  EXPECT_TRUE(b.Equals(raw));

  // Assigning over a buffer replaces its bytes (the old ones are wiped first).
  c = std::move(b);
  EXPECT_TRUE(c.Equals(raw));
  c.Wipe();
  EXPECT_TRUE(c.empty());
  // Wipe also frees the block, so the pointer is null and not merely the size zero.
  EXPECT_EQ(c.data(), nullptr);

  base::SecretBytes zeros(3);
  const uint8_t z[] = {0, 0, 0};
  EXPECT_TRUE(zeros.Equals(z));
  // The length 3 leaves out the literal's closing NUL, which FromString must not store.
  EXPECT_TRUE(base::SecretBytes::FromString("key").Equals(std::span<const uint8_t>(
      reinterpret_cast<const uint8_t*>("key"), 3)));
  static_assert(!std::is_copy_constructible_v<base::SecretBytes>);
  static_assert(!std::is_copy_assignable_v<base::SecretBytes>);
}

TEST(SecretBytes, WipeOverwritesMemory) {
  // SecureWipe on a live buffer, checked directly (reading freed memory is not allowed).
  uint8_t buf[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  base::SecureWipe(buf, sizeof buf);
  for (uint8_t v : buf) EXPECT_EQ(v, 0);
  std::string s = "secret value";
  base::WipeString(s);
  EXPECT_TRUE(s.empty());
  // The search runs over the capacity, not the now zero size; npos means that no byte other than
  // NUL was found.
  EXPECT_EQ(std::string(s.data(), s.capacity()).find_first_not_of('\0'), std::string::npos);
}

class ResolveSecretTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "base-secret-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so it needs a writable buffer, and tmpl holds the real
    // directory name afterwards.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    // The blanks before and the newline after the token make the table prove that both ends are
    // trimmed.
    ASSERT_TRUE(base::WriteFileAtomic(dir_ / "token", "  s3cret-token\n").has_value());
    // A file with nothing but white space resolves to an empty string, which counts as success and
    // not as an error.
    ASSERT_TRUE(base::WriteFileAtomic(dir_ / "empty", "\n").has_value());
    ::setenv("BASE_SECRET_TEST_SET", " from-env\n", 1);
    ::setenv("BASE_SECRET_TEST_EMPTY", "", 1);
    ::unsetenv("BASE_SECRET_TEST_UNSET");
  }
  void TearDown() override {
    ::unsetenv("BASE_SECRET_TEST_SET");
    ::unsetenv("BASE_SECRET_TEST_EMPTY");
    std::error_code ec;
    // The error_code overload reports a failed removal through ec instead of throwing out of
    // TearDown.
    fs::remove_all(dir_, ec);
  }
  fs::path dir_;
};

TEST_F(ResolveSecretTest, Table) {
  struct Case {
    // The paths in the table contain dir_, which differs from run to run, so the strings are built
    // at run time.
    std::string in;
    std::string want;
    std::string err;  // non-empty: expected error message
  };
  const Case cases[] = {
      {"plain-literal", "plain-literal", ""},
      {" spaced literal ", " spaced literal ", ""},  // literals are taken as given
      {"", "", ""},
      {"@" + (dir_ / "token").string(), "s3cret-token", ""},
      {"@" + (dir_ / "empty").string(), "", ""},
      {"env:BASE_SECRET_TEST_SET", "from-env", ""},
      {"env:BASE_SECRET_TEST_EMPTY", "", ""},
      {"env:BASE_SECRET_TEST_UNSET", "", "environment variable BASE_SECRET_TEST_UNSET is not set"},
      {"ENV:BASE_SECRET_TEST_SET", "ENV:BASE_SECRET_TEST_SET", ""},  // prefix is case-sensitive
      {"@" + (dir_ / "absent").string(), "", "open " + (dir_ / "absent").string() + ": No such file or directory"},
      {"@", "", "secret file name is empty"},
      {"env:", "", "environment variable name is empty"},
  };
  for (const auto& c : cases) {
    auto r = base::ResolveSecret(c.in);
    if (c.err.empty()) {
      // The streamed text is evaluated only when the assertion fails, so error() is not called on
      // a result that holds a value.
      ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().message();
      EXPECT_EQ(*r, c.want) << c.in;
    } else {
      ASSERT_FALSE(r.has_value()) << c.in;
      EXPECT_EQ(r.error().message(), c.err) << c.in;
    }
  }
}

}  // namespace
