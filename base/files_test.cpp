/*
 * Runs the file helpers in a real temporary folder made for each test, and checks content, mode
 * bits and the names left behind. Many failures come from the system itself: a folder as the
 * rename target, a file-size limit, a read-only folder, a second file system. WriteFull instead
 * gets substitute write functions, which return chosen results in a chosen order. SafeJoin works
 * on text alone, so a table without the fixture is enough for it.
 */
#include "base/files.h"

#include <signal.h>
#include <sys/resource.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Gives each test its own folder in dir_ and removes it afterwards, whatever the test left there.
class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters in place, so it needs a writable string,
    // which is copied to dir_ only afterwards.
    std::string tmpl = (fs::temp_directory_path() / "base-files-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    // A test that stopped early may have left a folder read-only, and its entries could not then
    // be removed by an ordinary user. Access is therefore given back first; errors go to ec and
    // are ignored.
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
    for (auto& e : fs::recursive_directory_iterator(dir_, ec))
      if (e.is_directory()) fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(dir_, ec);
  }

  // Every name in the folder, so leftovers of temporary files show up.
  std::vector<std::string> Names(const fs::path& d) {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(d)) out.push_back(e.path().filename().string());
    // directory_iterator promises no order; sorting lets tests compare with a literal list.
    std::sort(out.begin(), out.end());
    return out;
  }
  static mode_t ModeOf(const fs::path& p) {
    struct stat st;
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    // Keeps the permission, setuid, setgid and sticky bits and drops the file type.
    return st.st_mode & 07777;
  }
  static std::string Read(const fs::path& p) { return base::ReadFile(p).value(); }

  fs::path dir_;
};

TEST_F(FilesTest, AtomicWriteReplacesAndLeavesNoTemporaryFile) {
  fs::path p = dir_ / "state.json";
  ASSERT_TRUE(base::WriteFileAtomic(p, "one").has_value());
  EXPECT_EQ(Read(p), "one");
  EXPECT_EQ(ModeOf(p), 0600u);
  ASSERT_TRUE(base::WriteFileAtomic(p, "two, longer", base::kModePublic).has_value());
  EXPECT_EQ(Read(p), "two, longer");
  EXPECT_EQ(ModeOf(p), 0644u);
  // Empty data skips WriteFull's loop altogether and must still replace the old content.
  ASSERT_TRUE(base::WriteFileAtomic(p, "").has_value());
  EXPECT_EQ(Read(p), "");
  EXPECT_EQ(Names(dir_), std::vector<std::string>{"state.json"});
}

TEST_F(FilesTest, AtomicWriteModeIgnoresUmask) {
  // This umask would cut 0644 down to 0600, so the mode expected below depends on the fchmod. The
  // umask belongs to the whole process and is restored before an ASSERT can leave the test.
  mode_t old = ::umask(0077);
  auto st = base::WriteFileAtomic(dir_ / "public.pem", "x", base::kModePublic);
  ::umask(old);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(ModeOf(dir_ / "public.pem"), 0644u);
}

TEST_F(FilesTest, AtomicWriteOntoAFolderFailsAndCleansUp) {
  fs::create_directory(dir_ / "target");
  // Writing the temporary file succeeds here; it is the rename that fails, since a file cannot
  // replace a folder. The names below show that the temporary file was removed.
  auto st = base::WriteFileAtomic(dir_ / "target", "data");
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(fs::is_directory(dir_ / "target"));
  EXPECT_EQ(Names(dir_), std::vector<std::string>{"target"});
}

TEST_F(FilesTest, AtomicWriteFailingMidWayKeepsOldFile) {
  // A file-size limit makes the write itself fail (EFBIG), even for root.
  fs::path p = dir_ / "catalog.json";
  ASSERT_TRUE(base::WriteFileAtomic(p, "old content").has_value());
  struct rlimit saved;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // Crossing the limit also raises SIGXFSZ, which by default ends the process. With the signal
  // ignored, write returns the error instead.
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  // Only the soft limit is lowered, so it can be raised again without privilege. Of the 4096 bytes
  // written below, at most 16 fit.
  small.rlim_cur = 16;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto st = base::WriteFileAtomic(p, std::string(4096, 'n'));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(st.has_value());
  // The prefix shows that the write step failed, not the creation, chmod or sync.
  EXPECT_NE(st.error().message().find("write "), std::string::npos) << st.error().message();
  EXPECT_EQ(Read(p), "old content");
  EXPECT_EQ(Names(dir_), std::vector<std::string>{"catalog.json"});
}

// Root ignores folder permissions, so as root the write runs in a child that has given
// up root for an ordinary user; the folder it writes into is that user's, read-only.
TEST_F(FilesTest, AtomicWriteInReadOnlyFolderKeepsOldFile) {
  fs::path sub = dir_ / "ro";
  ASSERT_TRUE(base::EnsureDir(sub).has_value());
  fs::path p = sub / "settings.json";
  ASSERT_TRUE(base::WriteFileAtomic(p, "old", base::kModePublic).has_value());
  bool failed = false;
  if (::geteuid() != 0) {
    // Without write permission on the folder no temporary file can be created in it, so the write
    // fails at its first step.
    ASSERT_EQ(::chmod(sub.c_str(), 0500), 0);
    failed = !base::WriteFileAtomic(p, "new").has_value();
  } else {
    const uid_t nobody = 65534;
    // mkdtemp made dir_ accessible to its owner only, and the child needs search permission on it
    // to reach sub under its new user.
    ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
    ASSERT_EQ(::chown(sub.c_str(), nobody, nobody), 0);
    ASSERT_EQ(::chmod(sub.c_str(), 0500), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child reports by exit code: 0 when the write failed as wanted, 1 when it succeeded, 3
    // when root could not be given up. It leaves through _exit so that it does not run the exit
    // handlers or flush the buffers copied from the parent.
    if (pid == 0) {
      // Groups go first and the user id last, because a process that has given up root may no
      // longer change its groups.
      if (::setgroups(0, nullptr) != 0 || ::setresgid(nobody, nobody, nobody) != 0 ||
          ::setresuid(nobody, nobody, nobody) != 0)
        ::_exit(3);
      ::_exit(base::WriteFileAtomic(p, "new").has_value() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_NE(WEXITSTATUS(status), 3) << "could not give up root";
    failed = WEXITSTATUS(status) == 0;
  }
  ASSERT_EQ(::chmod(sub.c_str(), 0700), 0);
  EXPECT_TRUE(failed);
  EXPECT_EQ(Read(p), "old");
  EXPECT_EQ(Names(sub), std::vector<std::string>{"settings.json"});
}

// A write(2) that returns 0 fails the write instead of being retried for ever.
TEST_F(FilesTest, WriteFullFailsOnWritesThatMakeNoProgress) {
  // Static, so that the functions below can count without capturing: WriteFn is a plain function
  // pointer, and only a lambda without captures converts to one.
  static int calls;
  // In the first row the function turns to EIO after 100 calls, so a writer that kept retrying on
  // 0 would fail the test instead of hanging it.
  struct Case {
    const char* name;
    base::WriteFn fn;
    int want_calls;
    const char* want;  // error, or null for success
  } cases[] = {
      {"no progress", [](int, const void*, size_t) -> ssize_t { return ++calls > 100 ? (errno = EIO, -1) : 0; }, 1,
       "write x: no progress"},
      {"failure", [](int, const void*, size_t) -> ssize_t { return ++calls, errno = ENOSPC, -1; }, 1,
       "write x: No space left on device"},
      {"interrupted, then short writes", [](int, const void*, size_t n) -> ssize_t {
         // The first call is interrupted, then "hello" goes out as 2, 2 and 1 bytes, which makes
         // the 4 calls expected.
         if (++calls == 1) return errno = EINTR, -1;
         return n > 2 ? 2 : static_cast<ssize_t>(n);
       }, 4, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The counter is shared by the rows, so each starts it again from 0.
    calls = 0;
    auto st = base::WriteFull(1, "hello", "x", c.fn);
    EXPECT_EQ(calls, c.want_calls);
    if (c.want) {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().message(), c.want);
    } else {
      EXPECT_TRUE(st.has_value());
    }
  }
}

TEST_F(FilesTest, AtomicWriteIntoMissingFolderFails) {
  // The open fails with ENOENT, which is not retried, and the missing folder is not created on the
  // way.
  EXPECT_FALSE(base::WriteFileAtomic(dir_ / "absent" / "x", "data").has_value());
  EXPECT_TRUE(Names(dir_).empty());
}

TEST_F(FilesTest, CreateExclusiveNeverOverwrites) {
  fs::path key = dir_ / "node.key";
  ASSERT_TRUE(base::CreateFileExclusive(key, "first").has_value());
  EXPECT_EQ(ModeOf(key), 0600u);
  auto again = base::CreateFileExclusive(key, "second");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), key.string() + ": file exists");
  EXPECT_EQ(Read(key), "first");

  // A dangling symbolic link is not followed to create its target.
  fs::path link = dir_ / "link.key";
  fs::create_symlink(dir_ / "elsewhere", link);
  EXPECT_FALSE(base::CreateFileExclusive(link, "x").has_value());
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere"));
}

TEST_F(FilesTest, AppendCreatesAndAppends) {
  fs::path j = dir_ / "journal.jsonl";
  // With this umask a new file would get 0600 from open alone, so the 0644 below shows that
  // AppendFile sets the mode itself.
  mode_t old = ::umask(0077);
  auto first = base::AppendFile(dir_ / "public.log", "x", base::kModePublic);
  ::umask(old);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(ModeOf(dir_ / "public.log"), 0644u);
  ASSERT_TRUE(base::AppendFile(j, "a\n").has_value());
  // The file exists now, so this call takes the second open, the one without O_CREAT.
  ASSERT_TRUE(base::AppendFile(j, "b\n").has_value());
  EXPECT_EQ(Read(j), "a\nb\n");
  EXPECT_EQ(ModeOf(j), 0600u);
}

TEST_F(FilesTest, ReadLimitsAndAbsence) {
  fs::path p = dir_ / "f";
  ASSERT_TRUE(base::WriteFileAtomic(p, "0123456789").has_value());
  // The limit is inclusive: ten bytes pass with 10 and are refused with 9.
  EXPECT_EQ(base::ReadFile(p, 10).value(), "0123456789");
  EXPECT_FALSE(base::ReadFile(p, 9).has_value());
  EXPECT_FALSE(base::ReadFile(dir_ / "absent").has_value());
  EXPECT_FALSE(base::ReadFile(dir_).has_value());

  auto absent = base::ReadFileIfExists(dir_ / "absent");
  // Two layers: the outer result holds a value because the call succeeded, the inner optional is
  // empty because there is no file.
  ASSERT_TRUE(absent.has_value());
  EXPECT_FALSE(absent->has_value());
  EXPECT_EQ(base::ReadFileIfExists(p).value().value(), "0123456789");
  // Failures other than absence are errors, not "absent".
  EXPECT_FALSE(base::ReadFileIfExists(dir_).has_value());
  // Here open reports ENOTDIR, not ENOENT, because the parent is a regular file.
  EXPECT_FALSE(base::ReadFileIfExists(p / "below-a-file").has_value());
  EXPECT_FALSE(base::ReadFileIfExists(p, 3).has_value());
}

TEST_F(FilesTest, EnsureDirMakesParentsWithMode) {
  fs::path d = dir_ / "a" / "b" / "c";
  mode_t old = ::umask(0022);
  auto st = base::EnsureDir(d);
  ::umask(old);
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(fs::is_directory(d));
  EXPECT_EQ(ModeOf(d), 0700u);
  // Parents made on the way get the same mode as the folder asked for.
  EXPECT_EQ(ModeOf(dir_ / "a"), 0700u);
  EXPECT_TRUE(base::EnsureDir(d).has_value());
  ASSERT_TRUE(base::WriteFileAtomic(dir_ / "file", "x").has_value());
  EXPECT_FALSE(base::EnsureDir(dir_ / "file").has_value());
  // stat reports ENOTDIR for this path, so EnsureDir returns before it tries to make a parent.
  EXPECT_FALSE(base::EnsureDir(dir_ / "file" / "sub").has_value());
}

TEST(SafeJoin, Table) {
  struct Case {
    const char* rel;
    const char* want;  // nullptr: refused
  };
  // Only a part that is exactly ".." goes up, so "..model" and "..." are ordinary names.
  // "a/../../models/x" would end inside the base again, yet it is refused because it steps above
  // the base on the way.
  const Case cases[] = {
      {"model.gguf", "/data/models/model.gguf"},
      {"sub/model.gguf", "/data/models/sub/model.gguf"},
      {"./sub//model.gguf", "/data/models/sub/model.gguf"},
      {"sub/../model.gguf", "/data/models/model.gguf"},
      {"a/b/../../c", "/data/models/c"},
      {"dir/", "/data/models/dir"},
      {"..model", "/data/models/..model"},
      {"...", "/data/models/..."},
      {"", nullptr},
      {".", nullptr},
      {"./", nullptr},
      {"a/..", nullptr},
      {"..", nullptr},
      {"../models/x", nullptr},
      {"sub/../../x", nullptr},
      {"a/../../models/x", nullptr},
      {"/etc/passwd", nullptr},
      {"//x", nullptr},
  };
  for (const auto& c : cases) {
    auto r = base::SafeJoin("/data/models", c.rel);
    if (c.want == nullptr) {
      EXPECT_FALSE(r.has_value()) << c.rel << " -> " << r.value_or("").string();
    } else {
      ASSERT_TRUE(r.has_value()) << c.rel << ": " << r.error().message();
      EXPECT_EQ(r->string(), c.want) << c.rel;
    }
  }
  // The length is given explicitly, because a view made from the bare literal would stop at the
  // NUL and hold just "a".
  EXPECT_FALSE(base::SafeJoin("/data", std::string_view("a\0b", 3)).has_value());
}

TEST_F(FilesTest, ReplaceExecutableKeepsOldAside) {
  fs::path exe = dir_ / "velmor";
  fs::path fresh = dir_ / "velmor.new";
  ASSERT_TRUE(base::WriteFileAtomic(exe, "v1", 0755).has_value());
  // An earlier ".old" with other content, so the check below can tell that v1 took its place.
  ASSERT_TRUE(base::WriteFileAtomic(dir_ / "velmor.old", "v0", 0755).has_value());
  // Written as 0600, so the 0755 expected below has to come from ReplaceExecutable.
  ASSERT_TRUE(base::WriteFileAtomic(fresh, "v2", 0600).has_value());
  ASSERT_TRUE(base::ReplaceExecutable(exe, fresh).has_value());
  EXPECT_EQ(Read(exe), "v2");
  EXPECT_EQ(ModeOf(exe), 0755u);
  EXPECT_EQ(Read(dir_ / "velmor.old"), "v1");
  EXPECT_FALSE(fs::exists(fresh));

  // First install: nothing to move aside.
  fs::path other = dir_ / "velmor-setup";
  ASSERT_TRUE(base::WriteFileAtomic(fresh, "s1").has_value());
  ASSERT_TRUE(base::ReplaceExecutable(other, fresh).has_value());
  EXPECT_EQ(Read(other), "s1");
  EXPECT_FALSE(fs::exists(dir_ / "velmor-setup.old"));
}

TEST_F(FilesTest, ReplaceExecutableMovesOldBackOnFailure) {
  fs::path exe = dir_ / "dravok";
  ASSERT_TRUE(base::WriteFileAtomic(exe, "v1", 0755).has_value());
  // A missing new file changes nothing.
  EXPECT_FALSE(base::ReplaceExecutable(exe, dir_ / "missing").has_value());
  EXPECT_EQ(Read(exe), "v1");
  EXPECT_FALSE(fs::exists(dir_ / "dravok.old"));

  // A new file on another file system cannot be renamed in (EXDEV) after the old
  // one has gone aside, so the old one must come back.
  struct stat here, shm;
  // Equal device numbers mean one file system, where the rename would succeed and the move back
  // would not be reached.
  if (::stat(dir_.c_str(), &here) != 0 || ::stat("/dev/shm", &shm) != 0 || here.st_dev == shm.st_dev)
    GTEST_SKIP() << "no second file system at /dev/shm";
  // The random part of dir_'s name keeps runs apart in this shared folder.
  fs::path fresh = fs::path("/dev/shm") / ("base-files-" + dir_.filename().string());
  ASSERT_TRUE(base::WriteFileAtomic(fresh, "v2").has_value());
  auto st = base::ReplaceExecutable(exe, fresh);
  std::error_code ec;
  // Noted first, then the file is removed before an ASSERT can end the test, because TearDown
  // cleans only dir_.
  bool fresh_left = fs::exists(fresh, ec);
  fs::remove(fresh, ec);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(Read(exe), "v1");
  EXPECT_FALSE(fs::exists(dir_ / "dravok.old"));
  EXPECT_TRUE(fresh_left);
}

}  // namespace
