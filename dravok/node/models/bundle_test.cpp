/*
 * Checks folder models from both ends: the parser is fed indexes that break one rule or another,
 * and the fetcher is run against a fake hub and a mirror through the fixture. The fixture puts two
 * files and an index on the hub, and Fetch asks for the folder with the digest and size of index_
 * as it is at that moment. The tests then look at the files on disk, the marker, the error text
 * and the requests the servers saw, which tell a reused file from one fetched again.
 */
#include "dravok/node/models/bundle.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "dravok/node/models/test_util.h"

namespace node {
namespace {

using testutil::HubFixture;
using testutil::ReadAll;
using testutil::Sha256Hex;
using testutil::WriteAll;

// Has the length of a SHA-256 in hex, which is enough for the parser; no file has to hash to it.
const std::string kSum(64, 'a');

std::string IndexJSON(std::vector<BundleFile> files) {
  auto s = base::json::Encode(BundleIndex{"b", std::move(files)});
  EXPECT_TRUE(s);
  return *s;
}

// The defaults pass the parser's rules, so a case spells out just the field it breaks.
BundleFile Entry(std::string path, int64_t size = 1, std::string sha = kSum,
                 std::vector<std::string> urls = {"https://h.example/x"}) {
  return BundleFile{std::move(path), size, std::move(sha), std::move(urls)};
}

// An expected text that ends in ": " is compared as a prefix, since the JSON error follows it; the
// others must match in full. The last case fixes the order: file "a" has neither size nor address
// and a bad path comes after it, and the missing size of "a" is what gets reported.
TEST(ParseBundleIndex, Rules) {
  struct Case {
    const char* name;
    std::string json;
    std::string err;  // "" = valid
  } cases[] = {
      {"valid with a subfolder", IndexJSON({Entry("a.gguf"), Entry("sub/b.bin")}), ""},
      {"not json", "{", "bundle index: "},
      {"no files", IndexJSON({}), "bundle index: no files"},
      {"leading slash", IndexJSON({Entry("/a")}), "bundle index: path \"/a\" is not a plain relative path"},
      {"backslash", IndexJSON({Entry("a\\b")}), "bundle index: path \"a\\\\b\" is not a plain relative path"},
      {"colon", IndexJSON({Entry("c:a")}), "bundle index: path \"c:a\" is not a plain relative path"},
      {"empty element", IndexJSON({Entry("a//b")}), "bundle index: path \"a//b\" is not a plain relative path"},
      {"dot element", IndexJSON({Entry("a/./b")}), "bundle index: path \"a/./b\" is not a plain relative path"},
      {"dot-dot element", IndexJSON({Entry("../b")}), "bundle index: path \"../b\" is not a plain relative path"},
      {"trailing slash", IndexJSON({Entry("a/")}), "bundle index: path \"a/\" is not a plain relative path"},
      {"empty path", IndexJSON({Entry("")}), "bundle index: path \"\" is not a plain relative path"},
      {"NUL byte", IndexJSON({Entry(std::string("a\0b", 3))}),
       "bundle index: path \"a\\x00b\" is not a plain relative path"},
      {"marker name", IndexJSON({Entry(".bundle-complete")}), "bundle index: path \".bundle-complete\" is reserved"},
      {"marker name in a subfolder", IndexJSON({Entry("x/.bundle-index.json")}),
       "bundle index: path \"x/.bundle-index.json\" is reserved"},
      {"partial suffix", IndexJSON({Entry("a.gguf.part")}), "bundle index: path \"a.gguf.part\" is reserved"},
      {"listed twice", IndexJSON({Entry("a"), Entry("b"), Entry("a")}), "bundle index: \"a\" is listed twice"},
      {"zero size", IndexJSON({Entry("a", 0)}), "bundle index: \"a\" has no size or sha256"},
      {"63-character digest", IndexJSON({Entry("a", 5, std::string(63, 'a'))}),
       "bundle index: \"a\" has no size or sha256"},
      {"no address", IndexJSON({Entry("a", 5, kSum, {})}), "bundle index: \"a\" has no address"},
      {"plain http", IndexJSON({Entry("a", 5, kSum, {"https://ok.example/a", "http://h.example/a"})}),
       "bundle index: \"a\": \"http://h.example/a\" is not https"},
      {"first violation wins", IndexJSON({Entry("ok"), Entry("a", 0, kSum, {}), Entry("/b")}),
       "bundle index: \"a\" has no size or sha256"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParseBundleIndex(c.json, false);
    if (c.err.empty()) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      if (c.err.ends_with(": ")) EXPECT_TRUE(r.error().message().starts_with(c.err)) << r.error().message();
      else EXPECT_EQ(r.error().message(), c.err);
    }
  }
  // The folder check allows plain http.
  EXPECT_TRUE(ParseBundleIndex(IndexJSON({Entry("a", 5, kSum, {"http://h.example/a"})}), true));
}

class BundleTest : public HubFixture {
 protected:
  void SetUp() override {
    HubFixture::SetUp();
    a_ = "weights part a";
    b_ = testutil::RandomBytes(200000, 3);
    hub_.Put("/f/a.gguf", a_);
    hub_.Put("/f/b.bin", b_);
    // b.bin is served as /f/b.bin but listed as sub/deep/b.bin, so the tests can tell that the
    // place on disk comes from the index path and not from the address.
    index_ = IndexJSON({Entry("a.gguf", a_.size(), Sha256Hex(a_), {HubURL("/f/a.gguf")}),
                        Entry("sub/deep/b.bin", b_.size(), Sha256Hex(b_), {HubURL("/f/b.bin")})});
    hub_.Put("/f/index.json", index_);
    folder_ = dir_ / "folder-model";
    assign_.Model = "fm";
    assign_.File = folder_.string();
    assign_.URL = HubURL("/f/index.json");
    assign_.Bundle = true;
  }

  // The digest is taken from index_ on each call. A test that changes index_ has to put the new
  // text on the hub too, or the downloaded index fails its digest check.
  base::Result<EnsureStatus> Fetch() { return EnsureDone(Fetcher(), Sha256Hex(index_), index_.size(), assign_); }

  std::string a_, b_, index_;
  std::filesystem::path folder_;
  wire::Assignment assign_;
};

TEST_F(BundleTest, DownloadsIntoSubfoldersAndMarksTheFolder) {
  ASSERT_FALSE(bundleComplete(folder_, Sha256Hex(index_)));
  auto r = Fetch();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(ReadAll(folder_ / "a.gguf"), a_);
  EXPECT_EQ(ReadAll(folder_ / "sub" / "deep" / "b.bin"), b_);
  EXPECT_EQ(ReadAll(folder_ / ".bundle-index.json"), index_);
  EXPECT_EQ(ReadAll(folder_ / ".bundle-complete"), Sha256Hex(index_) + "\n");
  EXPECT_FALSE(std::filesystem::exists(folder_ / ".index.json.part"));
  EXPECT_TRUE(bundleComplete(folder_, Sha256Hex(index_)));
  std::string upper = Sha256Hex(index_);
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_TRUE(bundleComplete(folder_, upper));
  EXPECT_FALSE(bundleComplete(folder_, ""));
  EXPECT_TRUE(checkBundleFolder(folder_, Sha256Hex(index_)));

  // Complete: the next Ensure fetches nothing.
  hub_.ClearRequests();
  // Ensure decides from the marker alone, so not even the index is asked for again.
  r = Fetcher().Ensure(stop_.get_token(), Sha256Hex(index_), index_.size(), assign_);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->ready);
  EXPECT_TRUE(hub_.Requests().empty());
}

TEST_F(BundleTest, PresentFilesAreReusedOnlyAfterAFullHash) {
  std::filesystem::create_directories(folder_ / "sub" / "deep");
  WriteAll(folder_ / "a.gguf", a_);                                  // right
  WriteAll(folder_ / "sub" / "deep" / "b.bin", std::string(b_.size(), 'z'));  // same size, wrong bytes
  auto r = Fetch();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(hub_.RequestsFor("/f/a.gguf").empty());
  // Equal sizes make the hash the one thing that can tell the stale file from the right one, so
  // the request for b.bin shows that the content was read.
  EXPECT_EQ(hub_.RequestsFor("/f/b.bin").size(), 1u);
  EXPECT_EQ(ReadAll(folder_ / "sub" / "deep" / "b.bin"), b_);
}

TEST_F(BundleTest, FileFailuresNameThePathAndTryTheNextAddress) {
  // The listed hub address fails once and the mirror answers.
  hub_.Script("/f/b.bin", {.kind = fakehub::Fault::kStatus, .status = 500});
  // The hub's 500 is scripted for b.bin alone, so the one mirror request shows that this file
  // moved on to its second address.
  mirror_.Put("/f/b.bin", b_);
  auto r = Fetch();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(mirror_.RequestsFor("/f/b.bin").size(), 1u);

  // A wrong digest in the index ends the job with the path, deletes the partial and
  // marks nothing.
  std::filesystem::remove_all(folder_);
  // The hub still serves the right bytes, but the index promises the hash of another text, so the
  // transfer itself works and the check after it fails.
  index_ = IndexJSON({Entry("a.gguf", a_.size(), Sha256Hex("other"), {HubURL("/f/a.gguf")})});
  hub_.Put("/f/index.json", index_);
  r = Fetch();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("a.gguf: downloaded file has sha256 ")) << r.error().message();
  EXPECT_FALSE(std::filesystem::exists(folder_ / "a.gguf.part"));
  EXPECT_FALSE(std::filesystem::exists(folder_ / ".bundle-complete"));
}

TEST_F(BundleTest, IndexFailures) {
  struct Case {
    const char* name;
    std::string sha;
    std::string url;
    std::string index;  // served at /f/bad.json
    std::string err;
  } cases[] = {
      {"no digest", "", HubURL("/f/index.json"), "",
       "the catalog gives no sha256 for this model: not downloading an unverifiable index"},
      {"plain http index", "x", "http://127.0.0.1:1/i.json", "", "model index URL \"http://127.0.0.1:1/i.json\" is not https"},
      {"index digest mismatch", Sha256Hex("x"), HubURL("/f/index.json"), "", "downloaded "},
      {"index lists plain http", "", HubURL("/f/bad.json"), IndexJSON({Entry("a", 1, kSum, {"http://h.example/a"})}),
       "bundle index: \"a\": \"http://h.example/a\" is not https"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string sha = c.sha;
    int64_t size = index_.size();
    // A case with an index of its own gets the true digest and size of that index. The download
    // then passes its check, and the refusal has to come from parsing the addresses inside.
    if (!c.index.empty()) {
      hub_.Put("/f/bad.json", c.index);
      sha = Sha256Hex(c.index);
      size = c.index.size();
    }
    wire::Assignment a = assign_;
    a.URL = c.url;
    auto r = EnsureDone(Fetcher(), sha, size, a);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with(c.err)) << r.error().message();
    // Whether the index was refused before or after its download, no partial index and no valid
    // marker may remain.
    EXPECT_FALSE(std::filesystem::exists(folder_ / ".index.json.part"));
    EXPECT_FALSE(bundleComplete(folder_, sha));
  }
}

TEST_F(BundleTest, BudgetCountsTheFolderButNotPresentListedFiles) {
  FetcherOptions o = Options();
  // 200000 + 14 + 100 bytes, or 200114. Dividing by 2^30 is exact in a double, so the fetcher's
  // multiplication gives the same number back and the test can work to the byte: 101 other bytes
  // make 200115 and fail, 100 make 200114 and pass.
  o.max_disk_gib = double(b_.size() + a_.size() + 100) / double(1 << 30);
  fetcher_ = newModelFetcher(o);
  // Another file of 100 bytes fits; one of 101 does not.
  WriteAll(dir_ / "other.bin", std::string(101, 'o'));
  auto r = Fetch();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("model fm (0.2 MiB) does not fit in this node's 0.2 MiB model budget"))
      << r.error().message();
  // The listed file already there counts once, whatever its content.
  std::filesystem::create_directories(folder_ / "sub" / "deep");
  // Were these 200000 bytes counted both as used and as still to come, the total would be 400114
  // and the fetch would be refused.
  WriteAll(folder_ / "sub" / "deep" / "b.bin", std::string(b_.size(), 'z'));
  WriteAll(dir_ / "other.bin", std::string(100, 'o'));
  r = Fetch();
  ASSERT_TRUE(r) << r.error().message();
}

// Listed sizes come from the index: their sum must not wrap round and slip under the budget.
TEST_F(BundleTest, HugeListedSizesDoNotWrapPastTheBudget) {
  // Three times 2^62 does not fit in an int64_t. A wrapping sum would end at -2^62, which is below
  // the 1 GiB budget, and the downloads would start.
  constexpr int64_t kHuge = int64_t{1} << 62;
  index_ = IndexJSON({Entry("a.gguf", kHuge, Sha256Hex(a_), {HubURL("/f/a.gguf")}),
                      Entry("b.bin", kHuge, Sha256Hex(b_), {HubURL("/f/b.bin")}),
                      Entry("c.bin", kHuge, Sha256Hex(b_), {HubURL("/f/b.bin")})});
  hub_.Put("/f/index.json", index_);
  FetcherOptions o = Options();
  o.max_disk_gib = 1;
  fetcher_ = newModelFetcher(o);
  auto r = Fetch();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("model fm (")) << r.error().message();
  EXPECT_TRUE(r.error().message().ends_with(" does not fit in this node's 1.0 GiB model budget")) << r.error().message();
  EXPECT_TRUE(hub_.RequestsFor("/f/a.gguf").empty());
  EXPECT_TRUE(hub_.RequestsFor("/f/b.bin").empty());

  // The first sum already stops at the maximum, and adding to the maximum keeps it there.
  EXPECT_EQ(saturatingAdd(saturatingAdd(kHuge, kHuge), kHuge), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(saturatingAdd(std::numeric_limits<int64_t>::max(), 1), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(saturatingAdd(5, 7), 12);
}

// A completed folder whose files were changed loses its mark, so the next Ensure checks
// every file and fetches only the wrong one.
TEST_F(BundleTest, AChangedFolderIsCheckedAgainAndMended) {
  std::string sum = Sha256Hex(index_);
  ASSERT_TRUE(Fetch());
  auto aside = Fetcher().setAsideIfWrong(sum, index_.size(), assign_);
  ASSERT_TRUE(aside);
  EXPECT_FALSE(*aside) << "a matching folder stays as it is";

  // Seven bytes instead of 200000: the folder check compares sizes, so the change has to show in
  // the size to be noticed here.
  WriteAll(folder_ / "sub" / "deep" / "b.bin", "changed");
  hub_.ClearRequests();
  aside = Fetcher().setAsideIfWrong(sum, index_.size(), assign_);
  ASSERT_TRUE(aside);
  // True means the marker is gone while the files stay, which is what lets a.gguf be hashed and
  // kept below.
  EXPECT_TRUE(*aside);
  EXPECT_FALSE(bundleComplete(folder_, sum));
  auto r = Fetch();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(ReadAll(folder_ / "sub" / "deep" / "b.bin"), b_);
  EXPECT_TRUE(hub_.RequestsFor("/f/a.gguf").empty());
  EXPECT_EQ(hub_.RequestsFor("/f/b.bin").size(), 1u);
  EXPECT_TRUE(checkBundleFolder(folder_, sum));
}

TEST_F(BundleTest, FolderCheckBeforeEngineStarts) {
  std::string sum = Sha256Hex(index_);
  auto st = checkBundleFolder(folder_, sum);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "the folder was not completed against this index");
  ASSERT_TRUE(Fetch());

  // A file of the wrong size, then a missing file: Ensure still sees the folder as present.
  WriteAll(folder_ / "a.gguf", a_ + "!");
  st = checkBundleFolder(folder_, sum);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "a.gguf is missing or has the wrong size");
  std::filesystem::remove(folder_ / "sub" / "deep" / "b.bin");
  // With a.gguf right again the check reaches the second file, whose absence gives the same text
  // as a wrong size.
  WriteAll(folder_ / "a.gguf", a_);
  st = checkBundleFolder(folder_, sum);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "sub/deep/b.bin is missing or has the wrong size");
  // The marker still names this index, and for a folder Ensure looks at nothing else, so it
  // answers ready with b.bin gone. This difference is why the folder check is needed before an
  // engine starts.
  auto r = Fetcher().Ensure(stop_.get_token(), sum, index_.size(), assign_);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->ready);

  // Another index put in place of the kept one.
  WriteAll(folder_ / "sub" / "deep" / "b.bin", b_);
  ASSERT_TRUE(checkBundleFolder(folder_, sum));
  // The marker still holds the old digest, so the check gets past it and fails on the digest of
  // the kept index.
  WriteAll(folder_ / ".bundle-index.json", IndexJSON({Entry("a.gguf", a_.size(), Sha256Hex(a_), {"http://x/a"})}));
  st = checkBundleFolder(folder_, sum);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "the kept index is not the signed one");

  // A kept index that lists plain http addresses passes the check when it is the signed one.
  std::string http_index = IndexJSON({Entry("a.gguf", a_.size(), Sha256Hex(a_), {"http://x/a"})});
  WriteAll(folder_ / ".bundle-index.json", http_index);
  // Marker and kept index now agree on a new digest. b.bin is left over in the folder but no
  // longer listed, and does not make the check fail.
  WriteAll(folder_ / ".bundle-complete", Sha256Hex(http_index) + "\n");
  EXPECT_TRUE(checkBundleFolder(folder_, Sha256Hex(http_index)));
}

}  // namespace
}  // namespace node
