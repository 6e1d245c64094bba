/*
 * Checks how share lists are read and how a set of ceremony files is created, using real files in
 * a temporary directory made for each test. The reading tests write small share files, pass their
 * paths to readShares as one list, and compare the texts or the error message. The creation test
 * runs CreateAllOrNone several times on one directory, so each step starts from the files the
 * previous step left.
 */
#include "dravok/cli/ceremony.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/strings.h"

namespace cli {
namespace {

namespace fs = std::filesystem;

class CeremonyReadShares : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so the template must be a writable string,
    // and dir_ is set from it only afterwards.
    std::string tmpl = (fs::temp_directory_path() / "readshares-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Put(const std::string& name, const std::string& content) {
    const fs::path p = dir_ / name;
    // EXPECT rather than ASSERT, because ASSERT macros return without a value and cannot be used
    // in a function that returns a string.
    EXPECT_TRUE(base::WriteFileAtomic(p, content).has_value());
    return p.string();
  }

  fs::path dir_;
};

TEST_F(CeremonyReadShares, SkipsBlankItemsAndTrimsNamesAndContents) {
  const std::string a = Put("a.txt", "1-aa\n");
  const std::string b = Put("b.txt", "  2-bb\r\n");
  const std::string c = Put("c.txt", "\t3-cc  \n\n");
  const std::string d = Put("d.txt", "4-dd");
  struct Case {
    std::string list;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {base::StrCat(a, ",,", b, ","), {"1-aa", "2-bb"}},
      {base::StrCat(" ", c, " , ", a), {"3-cc", "1-aa"}},
      {base::StrCat(d, ",", b, ",", c, ",", a), {"4-dd", "2-bb", "3-cc", "1-aa"}},
      {base::StrCat(",", a, ", ,\t,", a), {"1-aa", "1-aa"}},  // repeats are Combine's to refuse
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list);
    auto got = readShares(c.list);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST_F(CeremonyReadShares, NothingToReadIsAnError) {
  for (std::string list : {"", " ", ",", " , ,\t, ", ",,,"}) {
    SCOPED_TRACE("[" + list + "]");
    auto got = readShares(list);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), "no key shares given");
  }
}

TEST_F(CeremonyReadShares, AnUnreadableFileStopsTheListAndIsNamed) {
  const std::string a = Put("a.txt", "1-aa\n");
  const std::string missing = (dir_ / "missing.txt").string();
  struct Case {
    std::string list;
    std::string named;
  };
  // The unreadable path stands after a good one, then before it: shares already read must not come
  // back as a partial success.
  const Case cases[] = {
      {base::StrCat(a, ",", missing), missing},
      {base::StrCat(missing, ",", a), missing},
      {base::StrCat(a, ",", dir_.string()), dir_.string()},  // a folder is not a share file
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list);
    auto got = readShares(c.list);
    ASSERT_FALSE(got.has_value());
    EXPECT_NE(got.error().message().find(c.named), std::string::npos) << got.error().message();
  }
}

using CeremonyFiles = CeremonyReadShares;

// The alias gives this test a suite name of its own while it reuses the temporary directory of the
// fixture.
TEST_F(CeremonyFiles, AreMadeAllOrNone) {
  const fs::path out = dir_ / "out";
  auto set = [&](const std::string& third) {
    std::vector<CeremonyFile> files;
    files.emplace_back(out / "root.pem", "cert\n", 0644);
    files.emplace_back(out / "share-1.txt", "1-aa\n", 0600);
    files.emplace_back(out / third, "2-bb\n", 0600);
    return files;
  };
  auto listing = [&] {
    std::vector<std::string> names;
    // directory_iterator throws on a missing directory, so one that was not made lists as empty.
    // Its order is unspecified, hence the sort below.
    if (fs::exists(out))
      for (const auto& e : fs::directory_iterator(out)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  };

  // A write that fails after two files were made takes them away again (the name is
  // too long to create, which the check for existing files cannot see).
  auto failed = CreateAllOrNone(out, set(std::string(300, 'x')));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(listing(), std::vector<std::string>{});

  // Reuses the first two names of the failed set, so it can succeed only if the rollback really
  // removed them.
  ASSERT_TRUE(CreateAllOrNone(out, set("share-2.txt")).has_value());
  EXPECT_EQ(listing(), (std::vector<std::string>{"root.pem", "share-1.txt", "share-2.txt"}));
  EXPECT_EQ(fs::status(out / "root.pem").permissions() & fs::perms::mask, static_cast<fs::perms>(0644));
  EXPECT_EQ(fs::status(out / "share-2.txt").permissions() & fs::perms::mask, static_cast<fs::perms>(0600));
  EXPECT_EQ(base::ReadFile(out / "share-2.txt").value(), "2-bb\n");

  // Any one existing file refuses the set before the first is written.
  ASSERT_TRUE(base::WriteFileAtomic(out / "root.pem", "kept\n").has_value());
  // Leaves one name in the set that could still be created; its absence from the listing below
  // shows that the refusal wrote nothing.
  fs::remove(out / "share-1.txt");
  auto refused = CreateAllOrNone(out, set("share-2.txt"));
  ASSERT_FALSE(refused.has_value());
  // share-2.txt exists as well, but the check follows the order of the set and stops at root.pem.
  EXPECT_EQ(refused.error().message(), (out / "root.pem").string() + ": file exists");
  EXPECT_EQ(listing(), (std::vector<std::string>{"root.pem", "share-2.txt"}));
  EXPECT_EQ(base::ReadFile(out / "root.pem").value(), "kept\n");
}

}  // namespace
}  // namespace cli
