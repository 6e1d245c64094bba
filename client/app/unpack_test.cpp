/*
 * Builds small archives with libarchive, runs Unpack on them and compares the tree, contents,
 * modes and links on disk. Cases about names, folders and modes run as tar.gz and as zip, since
 * Unpack handles the two in separate branches; link cases use tar.gz, the branch that makes links.
 * Loops clear the output between rounds, so no file from one round can satisfy the next. The last
 * test calls writeUnpacked directly with hand-made readers.
 */
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/strings.h"
#include "client/app/fetch.h"

namespace velmor {
namespace {

namespace fs = std::filesystem;

struct Entry {
  std::string name;
  std::string data;
  mode_t perm = 0644;
  mode_t type = AE_IFREG;
  std::string link;  // symlink target
};

// Writes a tar.gz, or a zip when the path ends in ".zip".
void MakeArchive(const fs::path& path, const std::vector<Entry>& entries) {
  struct archive* a = archive_write_new();
  if (path.string().ends_with(".zip")) {
    archive_write_set_format_zip(a);
  } else {
    archive_write_set_format_pax_restricted(a);
    archive_write_add_filter_gzip(a);
  }
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
  for (const Entry& e : entries) {
    struct archive_entry* en = archive_entry_new();
    archive_entry_set_pathname(en, e.name.c_str());
    archive_entry_set_filetype(en, e.type);
    archive_entry_set_perm(en, e.perm);
    if (e.type == AE_IFLNK) archive_entry_set_symlink(en, e.link.c_str());
    // The header comes before the data and holds its size, so the size has to be set here; links
    // and folders carry none.
    archive_entry_set_size(en, e.type == AE_IFREG ? static_cast<la_int64_t>(e.data.size()) : 0);
    ASSERT_EQ(archive_write_header(a, en), ARCHIVE_OK) << archive_error_string(a);
    if (e.type == AE_IFREG && !e.data.empty()) archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(en);
  }
  archive_write_close(a);
  archive_write_free(a);
}

// A missing file reads as empty text, so comparing with real content also shows that the file
// exists.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  // lstat looks at the entry itself, not at a link's target, and the mask 07777 keeps setuid,
  // setgid and sticky visible.
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Every path below root, relative to it.
std::vector<std::string> Tree(const fs::path& root) {
  std::vector<std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    out.push_back(fs::relative(it->path(), root).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

class UnpackTest : public ::testing::Test {
 protected:
  UnpackTest() {
    // The process id keeps test processes running at once apart; leftovers from an earlier run
    // with the same id are removed first.
    dir_ = fs::temp_directory_path() / ("unpack_test_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  ~UnpackTest() override { fs::remove_all(dir_); }
  fs::path dir_;
};

// The name is checked whole, before the top folder is dropped: llama-b11439/../../x fails although
// it begins with an accepted folder.
TEST_F(UnpackTest, UnsafeNamesAreRefusedInBothFormats) {
  struct Case {
    std::string name;
    std::string want;
    std::string want_zip = "";  // the zip reader turns "\\" into "/" itself
  };
  const std::vector<Case> cases = {
      {"../x", "archive entry \"../x\" is not allowed"},
      {"/x", "archive entry \"/x\" is not allowed"},
      {"C:x", "archive entry \"C:x\" is not allowed"},
      {"a\\..\\b", "archive entry \"a\\\\..\\\\b\" is not allowed", "archive entry \"a/../b\" is not allowed"},
      {"llama-b11439/../../x", "archive entry \"llama-b11439/../../x\" is not allowed"},
  };
  for (const char* ext : {".tar.gz", ".zip"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + ext);
      const fs::path arc = dir_ / (std::string("bad") + ext);
      MakeArchive(arc, {{.name = c.name, .data = "evil"}});
      // One level deeper than out, so a file that escaped through ../x would show up in Tree(out).
      const fs::path dest = dir_ / "out" / "inner";
      auto r = Unpack(arc, dest);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), std::string(ext) == ".zip" && !c.want_zip.empty() ? c.want_zip : c.want);
      // Unpack makes dest before it reads an entry, so the empty inner folder is expected even on
      // refusal.
      EXPECT_TRUE(Tree(dir_ / "out") == std::vector<std::string>{"inner"});
      fs::remove_all(dir_ / "out");
    }
  }
}

TEST_F(UnpackTest, TheLlamaTopFolderIsDroppedAndOtherFoldersKept) {
  for (const char* ext : {".tar.gz", ".zip"}) {
    SCOPED_TRACE(ext);
    const fs::path arc = dir_ / (std::string("llama") + ext);
    // The first element is dropped when it begins with the 7 characters llama-b, number or not:
    // llama-b/y becomes y, while llama/x and llamab11439/z keep theirs.
    MakeArchive(arc, {
                         {.name = "llama-b11439/", .perm = 0755, .type = AE_IFDIR},
                         {.name = "llama-b11439/bin/llama-server", .data = "server", .perm = 0755},
                         {.name = "llama/x", .data = "kept"},
                         {.name = "llama-b/y", .data = "short prefix still dropped"},
                         {.name = "llamab11439/z", .data = "not the prefix"},
                         {.name = "empty-dir/", .perm = 0755, .type = AE_IFDIR},
                     });
    const fs::path dest = dir_ / "out";
    ASSERT_TRUE(Unpack(arc, dest));
    EXPECT_EQ(Slurp(dest / "bin" / "llama-server"), "server");
    EXPECT_EQ(Slurp(dest / "llama" / "x"), "kept");
    EXPECT_EQ(Slurp(dest / "y"), "short prefix still dropped");
    EXPECT_EQ(Slurp(dest / "llamab11439" / "z"), "not the prefix");
    // Folders are made for files only.
    EXPECT_FALSE(fs::exists(dest / "empty-dir"));
    EXPECT_EQ(ModeOf(dest), 0755u);
    EXPECT_EQ(ModeOf(dest / "bin"), 0755u);
    fs::remove_all(dest);
  }
}

TEST_F(UnpackTest, AnEntryThatIsOnlyTheTopFolderIsSkipped) {
  // A file entry named like the dropped top folder has nothing left of its name.
  const fs::path arc = dir_ / "top.tar.gz";
  // Without the first element neither of the first two names has anything left, so EntryPath gives
  // an empty path and the entry is passed over. libarchive skips the unread data when the next
  // header is asked for.
  MakeArchive(arc, {{.name = "llama-b11439", .data = "nothing"},
                    {.name = "llama-b11439/", .type = AE_IFLNK, .link = "lib.so"},
                    {.name = "llama-b11439/a", .data = "a"}});
  const fs::path dest = dir_ / "out";
  auto r = Unpack(arc, dest);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(Tree(dest), std::vector<std::string>{"a"});
}

TEST_F(UnpackTest, OnlyTheOrdinaryPermissionBitsReachTheDisk) {
  struct Case {
    std::string name;
    mode_t perm;
    mode_t want;
  };
  // Expected modes follow (perm & 0755) | 0600: 0444 gains owner write and becomes 0644, 0664
  // loses group write and becomes 0644, 0000 becomes 0600, and 04755 loses its setuid bit.
  const std::vector<Case> cases = {
      {"plain", 0644, 0644},      {"program", 0755, 0755},     {"read-only", 0444, 0644},
      {"none", 0000, 0600},       {"setuid", 04755, 0755},     {"setgid", 02755, 0755},
      {"sticky", 01755, 0755},    {"world write", 0777, 0755}, {"group write", 0664, 0644},
  };
  std::vector<Entry> entries;
  for (const Case& c : cases) entries.push_back({.name = "bin/" + c.name, .data = c.name, .perm = c.perm});
  for (const char* ext : {".tar.gz", ".zip"}) {
    SCOPED_TRACE(ext);
    const fs::path arc = dir_ / (std::string("perm") + ext);
    MakeArchive(arc, entries);
    const fs::path dest = dir_ / "out";
    ASSERT_TRUE(Unpack(arc, dest));
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // The exact match holds under any umask, because writeUnpacked sets the mode again with
      // fchmod after opening the file.
      EXPECT_EQ(ModeOf(dest / "bin" / c.name), c.want);
      EXPECT_EQ(Slurp(dest / "bin" / c.name), c.name);
    }
    fs::remove_all(dest);
  }
}

TEST_F(UnpackTest, LinkTargetsMustStayInTheirFolder) {
  struct Case {
    std::string target;
    bool ok;
  };
  // A target has to be a single plain name: a slash, a backslash or a colon fails, and so do . and
  // .. alone, which keeps the link pointing into its own folder.
  const std::vector<Case> cases = {
      {"../lib.so", false}, {"sub/lib.so", false}, {"/lib.so", false}, {"a\\b", false}, {"C:lib", false},
      {".", false},         {"..", false},         {"", false},        {"libggml.so", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const fs::path arc = dir_ / "links.tar.gz";
    MakeArchive(arc, {{.name = "llama-b11439/lib/libggml.so.1", .data = "lib"},
                      {.name = "llama-b11439/lib/libggml.so", .type = AE_IFLNK, .link = c.target}});
    const fs::path dest = dir_ / "out";
    // A file in the way of the link is replaced by it.
    fs::create_directories(dest / "lib");
    // symlink fails when the name is taken, so the good case passes only because Unpack unlinks
    // the old file first.
    std::ofstream(dest / "lib" / "libggml.so") << "old";
    auto r = Unpack(arc, dest);
    if (c.ok) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(fs::read_symlink(dest / "lib" / "libggml.so"), c.target);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(),
                "archive link \"llama-b11439/lib/libggml.so\" -> " + base::GoQuote(c.target) + " is not allowed");
    }
    fs::remove_all(dest);
  }
  // The link's own name follows the file rule.
  const fs::path arc = dir_ / "badname.tar.gz";
  // The target is checked before the name, so it has to be a good one for the name's error to
  // appear.
  MakeArchive(arc, {{.name = "../evil", .type = AE_IFLNK, .link = "lib.so"}});
  auto r = Unpack(arc, dir_ / "out");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "archive entry \"../evil\" is not allowed");
}

TEST_F(UnpackTest, BrokenArchivesAreErrors) {
  std::ofstream(dir_ / "junk.tar.gz") << "this is not gzip";
  std::ofstream(dir_ / "junk.zip") << "this is not a zip";
  // Just the failure is checked, as the detail comes from libarchive. The last name has no file
  // behind it.
  for (const char* name : {"junk.tar.gz", "junk.zip", "absent.tar.gz"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(Unpack(dir_ / name, dir_ / "out"));
  }
}

TEST(WriteUnpacked, OverwritesAFileAndTakesTheEntrysMode) {
  const fs::path dir = fs::temp_directory_path() / ("write_unpacked_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // Longer than the new text, so without O_TRUNC its tail would stay behind.
  std::ofstream(dir / "f") << "a much longer old content";
  // The mode given to open counts for new files only; going from 0777 to 0644 needs the fchmod.
  fs::permissions(dir / "f", fs::perms::owner_all | fs::perms::group_all | fs::perms::others_all);
  std::string data = "new";
  size_t off = 0;
  EntryReader in = [&](char* buf, size_t n) -> base::Result<size_t> {
    // The first call gives 3 bytes and the second 0, which is how a reader tells writeUnpacked
    // that the entry has ended.
    size_t k = std::min(n, data.size() - off);
    std::copy_n(data.data() + off, k, buf);
    off += k;
    return k;
  };
  ASSERT_TRUE(writeUnpacked(dir, "f", in, 0644));
  EXPECT_EQ(Slurp(dir / "f"), "new");
  EXPECT_EQ(ModeOf(dir / "f"), 0644u);
  // A reader's error comes back with the entry's name put in front.
  EntryReader failing = [](char*, size_t) -> base::Result<size_t> { return base::Err("truncated"); };
  auto r = writeUnpacked(dir, "g", failing, 0644);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "unpack g: truncated");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace velmor
