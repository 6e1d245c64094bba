#include "receipt/spool/spool.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <random>
#include <thread>

#include "base/files.h"
#include "base/spin.h"
#include "base/strings.h"
#include "base/time.h"
#include "platform/process.h"

namespace spool {
namespace {

namespace fs = std::filesystem;

struct Val {
  std::string name;
  int64_t n = 0;
  BASE_JSON_FIELDS(Field("name", &Val::name), Field("n", &Val::n));
  friend bool operator==(const Val&, const Val&) = default;
};

using ValSpool = Spool<Val>;

class SpoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / base::StrCat("spool_test_", ::getpid(), "_",
                                                    ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    path_ = dir_ / "sub" / "x.spool";
  }
  void TearDown() override {
    detail::SetFileOps({});
    fs::remove_all(dir_);
  }
  void WriteRaw(std::string_view content) {
    ASSERT_TRUE(base::EnsureDir(path_.parent_path()).has_value());
    ASSERT_TRUE(base::WriteFileAtomic(path_, content).has_value());
  }
  std::string ReadRaw() { return base::ReadFile(path_).value_or("<unreadable>"); }
  size_t Lines() {
    std::string s = ReadRaw();
    return static_cast<size_t>(std::count(s.begin(), s.end(), '\n'));
  }
  std::unique_ptr<ValSpool> MustOpen(std::vector<Val>* values = nullptr) {
    auto o = ValSpool::Open(path_);
    EXPECT_TRUE(o.has_value()) << o.error().message();
    if (!o) return nullptr;
    if (values) *values = o->values;
    return std::move(o->spool);
  }
  // Opens a second time from the file alone and returns what it holds.
  std::map<std::string, Val> Reread() {
    auto o = ValSpool::Open(path_);
    EXPECT_TRUE(o.has_value()) << o.error().message();
    std::map<std::string, Val> m;
    if (o) o->spool->Range([&](const std::string& k, const Val& v) { return m.emplace(k, v), true; });
    return m;
  }

  fs::path dir_, path_;
};

TEST_F(SpoolTest, ReplayDropsTornLineAndReadsCRLF) {
  WriteRaw(
      "{\"op\":\"set\",\"key\":\"a\",\"v\":{\"name\":\"A\",\"n\":1}}\r\n"
      "\n   \n"
      "not json\n"
      "{\"op\":\"set\",\"key\":\"b\",\"v\":{\"name\":\"B\",\"n\":2}}\n"
      "{\"op\":\"set\",\"key\":\"c\"}\n"
      "{\"op\":\"frob\",\"key\":\"b\"}\n"
      "{\"op\":\"set\",\"key\":\"d\",\"v\":{\"name\":\"D\",\"n\":4}}");  // torn: no line feed
  std::vector<Val> values;
  auto s = MustOpen(&values);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Len(), 2u);
  EXPECT_EQ(values.size(), 2u);
  EXPECT_EQ(s->Get("a"), (Val{"A", 1}));
  EXPECT_EQ(s->Get("b"), (Val{"B", 2}));
  EXPECT_FALSE(s->Get("c").has_value());
  EXPECT_FALSE(s->Get("d").has_value());
  EXPECT_EQ(s->Dead(), 0u);
  // Rewritten: one set line per live key, each ending in a line feed, nothing else.
  std::string raw = ReadRaw();
  EXPECT_EQ(Lines(), 2u);
  EXPECT_TRUE(raw.ends_with("}\n"));
  EXPECT_EQ(raw.find('\r'), std::string::npos);
  EXPECT_EQ(raw.find("not json"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(path_.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(SpoolTest, ReplayWithoutAnyLineFeedIsEmpty) {
  WriteRaw("{\"op\":\"set\",\"key\":\"a\",\"v\":{\"name\":\"A\",\"n\":1}}");
  auto s = MustOpen();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Len(), 0u);
  EXPECT_EQ(ReadRaw(), "");
}

TEST_F(SpoolTest, ReplayCompactsOverwritesAndDeletes) {
  WriteRaw(
      "{\"op\":\"set\",\"key\":\"a\",\"v\":{\"name\":\"1\",\"n\":1}}\n"
      "{\"op\":\"set\",\"key\":\"b\",\"v\":{\"name\":\"x\",\"n\":0}}\n"
      "{\"op\":\"set\",\"key\":\"a\",\"v\":{\"name\":\"2\",\"n\":2}}\n"
      "{\"op\":\"del\",\"key\":\"b\"}\n"
      "{\"op\":\"set\",\"key\":\"a\",\"v\":{\"name\":\"3\",\"n\":3}}\n");
  auto s = MustOpen();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Len(), 1u);
  EXPECT_EQ(ReadRaw(), "{\"op\":\"set\",\"key\":\"a\",\"v\":{\"name\":\"3\",\"n\":3}}\n");
}

// A pending entry is owed only once confirmed: replay keeps what a "conf" line confirmed
// and drops what is still pending, beside the old "set" and "del" lines.
TEST_F(SpoolTest, ReplayKeepsConfirmedAndDropsPendingEntries) {
  WriteRaw(
      "{\"op\":\"set\",\"key\":\"old\",\"v\":{\"name\":\"O\",\"n\":1}}\n"
      "{\"op\":\"pend\",\"key\":\"a\",\"v\":{\"name\":\"A\",\"n\":2}}\n"
      "{\"op\":\"pend\",\"key\":\"b\",\"v\":{\"name\":\"B\",\"n\":3}}\n"
      "{\"op\":\"conf\",\"key\":\"a\"}\n"
      "{\"op\":\"pend\",\"key\":\"c\",\"v\":{\"name\":\"C\",\"n\":4}}\n"
      "{\"op\":\"del\",\"key\":\"c\"}\n"
      "{\"op\":\"conf\",\"key\":\"c\"}\n"
      "{\"op\":\"pend\",\"key\":\"e\",\"v\":{\"name\":\"E\",\"n\":5}}\n"
      "{\"op\":\"conf\",\"key\":\"e\"}\n"
      "{\"op\":\"del\",\"key\":\"e\"}\n"
      "{\"op\":\"conf\",\"key\":\"nobody\"}\n");
  auto o = ValSpool::Open(path_);
  ASSERT_TRUE(o.has_value()) << o.error().message();
  std::map<std::string, Val> live;
  o->spool->Range([&](const std::string& k, const Val& v) { return live.emplace(k, v), true; });
  EXPECT_EQ(live, (std::map<std::string, Val>{{"old", {"O", 1}}, {"a", {"A", 2}}}));
  EXPECT_EQ(o->dropped_pending, 1u);  // b
  EXPECT_EQ(o->values.size(), 2u);
  // Rewritten as "set" lines, which a spool without pending entries reads too.
  EXPECT_EQ(ReadRaw().find("pend"), std::string::npos);
  EXPECT_EQ(Lines(), 2u);
}

// What a crash leaves: the journal as written so far. Held entries are not live; a
// confirmed one survives, one discarded or never confirmed does not, and a compaction
// in between keeps the pending ones pending.
TEST_F(SpoolTest, PendingEntriesAcrossACrashAndACompaction) {
  auto s = MustOpen();
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->SetPendingEncoded("a", Val{"A", 1}, R"({"name":"A","n":1})").has_value());
  ASSERT_TRUE(s->SetPendingEncoded("b", Val{"B", 2}, R"({"name":"B","n":2})").has_value());
  ASSERT_TRUE(s->SetPendingEncoded("c", Val{"C", 3}, R"({"name":"C","n":3})").has_value());
  EXPECT_EQ(s->Len(), 0u);
  EXPECT_EQ(s->Pending(), 3u);
  EXPECT_FALSE(s->Get("a").has_value());
  EXPECT_EQ(s->Confirm("a"), true);
  EXPECT_EQ(s->Confirm("a"), false);  // not pending any more
  ASSERT_TRUE(s->Discard("b").has_value());
  EXPECT_EQ(s->Get("a"), (Val{"A", 1}));
  // Enough dead lines for a compaction, with "c" still pending.
  for (int i = 0; i < 1200; ++i) {
    const std::string k = "x" + std::to_string(i);
    ASSERT_TRUE(s->Set(k, Val{k, i}).has_value());
    ASSERT_TRUE(s->Delete(k).has_value());
  }
  ASSERT_LT(Lines(), 1000u) << "no compaction ran";
  EXPECT_NE(ReadRaw().find(R"({"op":"pend","key":"c")"), std::string::npos);
  const std::string crashed = ReadRaw();
  EXPECT_EQ(s->Confirm("c"), true);
  const std::string confirmed = ReadRaw();
  s.reset();
  for (const auto& [image, want] : {std::pair{crashed, std::set<std::string>{"a"}},
                                    std::pair{confirmed, std::set<std::string>{"a", "c"}}}) {
    WriteRaw(image);
    std::set<std::string> live;
    for (const auto& [k, v] : Reread()) live.insert(k);
    EXPECT_EQ(live, want);
  }
}

TEST_F(SpoolTest, DeadCountingAndDeleteOfAbsentKey) {
  auto s = MustOpen();
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->Set("k", {"a", 1}).has_value());
  ASSERT_TRUE(s->Set("k", {"b", 2}).has_value());
  ASSERT_TRUE(s->Delete("k").has_value());
  EXPECT_EQ(s->Dead(), 3u);
  EXPECT_EQ(Lines(), 3u);
  ASSERT_TRUE(s->Delete("k").has_value());
  ASSERT_TRUE(s->Delete("never").has_value());
  EXPECT_EQ(Lines(), 3u);
  EXPECT_EQ(s->Dead(), 3u);
}

// A delete made later leaves memory at once and reaches the file with the journal's next
// write: a set's, a flush or closing.
TEST_F(SpoolTest, DeleteLaterGoesOutWithTheNextWrite) {
  auto s = MustOpen();
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->Set("a", {"a", 1}).has_value());
  ASSERT_TRUE(s->Set("b", {"b", 2}).has_value());
  ASSERT_TRUE(s->DeleteLater("a").has_value());
  ASSERT_TRUE(s->DeleteLater("never").has_value());
  EXPECT_FALSE(s->Get("a"));
  EXPECT_EQ(s->Len(), 1u);
  EXPECT_EQ(Lines(), 2u);
  ASSERT_TRUE(s->Set("c", {"c", 3}).has_value());
  EXPECT_EQ(Lines(), 4u);
  const std::string raw = ReadRaw();
  EXPECT_LT(raw.find(R"({"op":"del","key":"a"})"), raw.find(R"("key":"c")")) << raw;
  ASSERT_TRUE(s->DeleteLater("b").has_value());
  EXPECT_EQ(Lines(), 4u);
  ASSERT_TRUE(s->Flush().has_value());
  EXPECT_EQ(Lines(), 5u);
  ASSERT_TRUE(s->DeleteLater("c").has_value());
  ASSERT_TRUE(s->Close().has_value());
  EXPECT_EQ(Lines(), 6u);
  s.reset();
  EXPECT_TRUE(Reread().empty());
}

TEST_F(SpoolTest, CompactionThresholds) {
  struct Case {
    size_t live;
    size_t quiet_dead;  // dead lines that must not trigger a rewrite
  } cases[] = {{10, 1000}, {600, 1200}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.live);
    fs::remove_all(dir_);
    auto s = MustOpen();
    ASSERT_TRUE(s);
    for (size_t i = 0; i < c.live; ++i) ASSERT_TRUE(s->Set(base::StrCat("k", i), {"v", 0}).has_value());
    for (size_t i = 0; i < c.quiet_dead; ++i)
      ASSERT_TRUE(s->Set(base::StrCat("k", i % c.live), {"v", static_cast<int64_t>(i)}).has_value());
    EXPECT_EQ(s->Dead(), c.quiet_dead);
    EXPECT_EQ(Lines(), c.live + c.quiet_dead);
    ASSERT_TRUE(s->Set("k0", {"last", 1}).has_value());
    EXPECT_EQ(s->Dead(), 0u);
    EXPECT_EQ(Lines(), c.live);
    s.reset();
    auto back = Reread();
    EXPECT_EQ(back.size(), c.live);
    EXPECT_EQ(back["k0"], (Val{"last", 1}));
  }
}

TEST_F(SpoolTest, LineFormats) {
  auto s = MustOpen();
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->Set("a<b", {"q\"", -1}).has_value());
  ASSERT_TRUE(s->Delete("a<b").has_value());
  EXPECT_EQ(ReadRaw(),
            "{\"op\":\"set\",\"key\":\"a\\u003cb\",\"v\":{\"name\":\"q\\\"\",\"n\":-1}}\n"
            "{\"op\":\"del\",\"key\":\"a\\u003cb\"}\n");
  // The hand-assembled lines are exactly what the codec writes for a journal line.
  EXPECT_EQ(*base::json::Encode(Line<Val>{"set", "a<b", Val{"q\"", -1}}) + "\n", ReadRaw().substr(0, ReadRaw().find('\n') + 1));
  EXPECT_EQ(*base::json::Encode(Line<Val>{"del", "a<b", std::nullopt}), "{\"op\":\"del\",\"key\":\"a\\u003cb\"}");
  // A value handed over with its JSON gives the same line as Set, and the value itself
  // is what the spool keeps.
  const std::string before = ReadRaw();
  ASSERT_TRUE(s->SetEncoded("a<b", {"q\"", -1}, *base::json::Encode(Val{"q\"", -1})).has_value());
  EXPECT_EQ(ReadRaw().substr(before.size()), "{\"op\":\"set\",\"key\":\"a\\u003cb\",\"v\":{\"name\":\"q\\\"\",\"n\":-1}}\n");
  ASSERT_TRUE(s->Get("a<b").has_value());
  EXPECT_EQ(s->Get("a<b")->name, "q\"");
  s.reset();

  fs::path tpath = dir_ / "t.spool";
  auto t = Spool<base::Time>::Open(tpath);
  ASSERT_TRUE(t.has_value());
  ASSERT_TRUE(t->spool->Set("r1", base::Time::FromUnix(1700000000, 5000)).has_value());
  EXPECT_EQ(*base::ReadFile(tpath), "{\"op\":\"set\",\"key\":\"r1\",\"v\":\"2023-11-14T22:13:20.000005Z\"}\n");
  t->spool.reset();
  auto t2 = Spool<base::Time>::Open(tpath);
  ASSERT_TRUE(t2.has_value());
  ASSERT_EQ(t2->values.size(), 1u);
  EXPECT_EQ(t2->values[0], base::Time::FromUnix(1700000000, 5000));
}

TEST_F(SpoolTest, MemoryOnly) {
  auto o = ValSpool::Open("");
  ASSERT_TRUE(o.has_value());
  EXPECT_TRUE(o->values.empty());
  ASSERT_TRUE(o->spool->Set("a", {"x", 1}).has_value());
  for (int i = 0; i < 3000; ++i) ASSERT_TRUE(o->spool->Set("a", {"x", i}).has_value());
  ASSERT_TRUE(o->spool->Delete("a").has_value());
  EXPECT_EQ(o->spool->Len(), 0u);
  EXPECT_FALSE(fs::exists(dir_));
  // Two memory-only spools never collide.
  EXPECT_TRUE(ValSpool::Open("").has_value());
}

TEST_F(SpoolTest, SecondOpenOfSameFileRefused) {
  auto a = MustOpen();
  ASSERT_TRUE(a);
  ASSERT_TRUE(a->Set("k", {"v", 1}).has_value());
  for (fs::path other : {path_, path_.parent_path() / "." / path_.filename(),
                         dir_ / "sub" / ".." / "sub" / "x.spool"}) {
    auto b = ValSpool::Open(other);
    ASSERT_FALSE(b.has_value()) << other;
    EXPECT_EQ(b.error().message(), "spool: " + other.string() + " is already open in this process");
  }
  // The refused opens did not touch the file the first spool appends to.
  ASSERT_TRUE(a->Set("k2", {"v", 2}).has_value());
  ASSERT_TRUE(a->Close().has_value());
  EXPECT_FALSE(a->Set("k3", {"v", 3}).has_value());
  auto back = Reread();
  EXPECT_EQ(back.size(), 2u);
}

// A failing rename during compaction must not make later changes look written.
TEST_F(SpoolTest, FailedCompactionRenameIsReportedUntilRepaired) {
  auto s = MustOpen();
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->Set("keep", {"k", 0}).has_value());
  for (int i = 0; i < 1001; ++i) ASSERT_TRUE(s->Set("churn", {"c", i}).has_value());
  ASSERT_EQ(s->Dead(), 1000u);
  std::atomic<bool> fail{true};
  detail::SetFileOps({.rename = [&](const char* a, const char* b) {
    if (fail) return errno = EIO, -1;
    return ::rename(a, b);
  }});
  auto st = s->Set("churn", {"c", 1001});  // passes the threshold: compaction fails
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().message().starts_with("spool: rename ")) << st.error().message();
  EXPECT_FALSE(fs::exists(path_.string() + ".tmp"));
  // Still failing: each change reports it rather than succeeding with nothing written.
  EXPECT_FALSE(s->Set("during", {"d", 1}).has_value());
  EXPECT_FALSE(s->Delete("keep").has_value());
  fail = false;
  ASSERT_TRUE(s->Set("after", {"a", 2}).has_value());
  ASSERT_TRUE(s->Set("after2", {"a", 3}).has_value());
  s.reset();
  auto back = Reread();
  EXPECT_EQ(back.size(), 4u);
  EXPECT_EQ(back["churn"], (Val{"c", 1001}));
  EXPECT_EQ(back["during"], (Val{"d", 1}));
  EXPECT_EQ(back.count("keep"), 0u);
  EXPECT_EQ(back["after2"], (Val{"a", 3}));
}

TEST_F(SpoolTest, FailedReopenIsRetriedOnNextChange) {
  auto s = MustOpen();
  ASSERT_TRUE(s);
  for (int i = 0; i < 1002; ++i) {
    if (i == 1001) {
      detail::SetFileOps({.open = [](const char* p, int flags, mode_t mode) {
        if (flags & O_APPEND) return errno = EMFILE, -1;
        return ::open(p, flags, mode);
      }});
    }
    auto st = s->Set("churn", {"c", i});
    if (i < 1001) ASSERT_TRUE(st.has_value());
    else ASSERT_FALSE(st.has_value());
  }
  EXPECT_FALSE(s->Set("x", {"x", 1}).has_value());
  detail::SetFileOps({});
  ASSERT_TRUE(s->Set("y", {"y", 2}).has_value());
  ASSERT_TRUE(s->Set("z", {"z", 3}).has_value());
  s.reset();
  auto back = Reread();
  EXPECT_EQ(back.size(), 4u);
  EXPECT_EQ(back["churn"], (Val{"c", 1001}));
  EXPECT_EQ(back["x"], (Val{"x", 1}));
  EXPECT_EQ(back["z"], (Val{"z", 3}));
}

// A write that makes no progress fails the append and the rewrite after it instead of
// spinning; the changes are kept and written once writes work again.
TEST_F(SpoolTest, WritesThatMakeNoProgressFail) {
  auto s = MustOpen();
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->Set("a", {"A", 1}).has_value());
  detail::SetFileOps({.write = [](int, const void*, size_t) -> ssize_t { return 0; }});
  EXPECT_FALSE(s->Set("b", {"B", 2}).has_value());
  EXPECT_FALSE(s->Set("c", {"C", 3}).has_value());
  detail::SetFileOps({});
  ASSERT_TRUE(s->Set("d", {"D", 4}).has_value());
  s.reset();
  auto back = Reread();
  EXPECT_EQ(back.size(), 4u);
  EXPECT_EQ(back["c"], (Val{"C", 3}));
}

// A short append leaves a torn line; the next record must not be glued onto it.
TEST_F(SpoolTest, ShortAppendDoesNotGlueNextRecord) {
  struct Case {
    const char* name;
    std::function<ssize_t(int, const void*, size_t)> write;
  } cases[] = {
      {"short", [](int fd, const void* d, size_t n) { return ::write(fd, d, n / 2); }},
      {"failed", [](int, const void*, size_t) -> ssize_t { return errno = ENOSPC, -1; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    auto s = MustOpen();
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->Set("a", {"A", 1}).has_value());
    detail::SetFileOps({.write = c.write});
    EXPECT_FALSE(s->Set("b", {"B", 2}).has_value());
    detail::SetFileOps({});
    ASSERT_TRUE(s->Set("c", {"C", 3}).has_value());
    ASSERT_TRUE(s->Set("d", {"D", 4}).has_value());
    std::string raw = ReadRaw();
    size_t lines = 0;
    for (const auto& line : base::Split(raw.substr(0, raw.size() - 1), '\n')) {
      ++lines;
      EXPECT_TRUE(base::json::Decode<Line<Val>>(line).has_value()) << line;
    }
    EXPECT_EQ(lines, 4u);
    s.reset();
    auto back = Reread();
    EXPECT_EQ(back.size(), 4u);
    EXPECT_EQ(back["b"], (Val{"B", 2}));
    EXPECT_EQ(back["d"], (Val{"D", 4}));
  }
}

// Sync puts every change so far into the file: after a failed append it rewrites the
// journal, so the value the append lost is on disk once Sync succeeds.
TEST_F(SpoolTest, SyncWritesWhatAFailedAppendLeftOut) {
  auto s = MustOpen();
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->Set("a", {"A", 1}).has_value());
  ASSERT_TRUE(s->Sync().has_value());
  detail::SetFileOps({.write = [](int, const void*, size_t) -> ssize_t { return errno = ENOSPC, -1; }});
  EXPECT_FALSE(s->Set("b", {"B", 2}).has_value());
  detail::SetFileOps({});
  EXPECT_EQ(ReadRaw().find("\"b\""), std::string::npos);
  ASSERT_TRUE(s->Sync().has_value());
  EXPECT_NE(ReadRaw().find("\"b\""), std::string::npos) << ReadRaw();

  ASSERT_TRUE(s->Close().has_value());
  EXPECT_FALSE(s->Sync().has_value()) << "a closed spool cannot promise anything";
  auto back = Reread();
  EXPECT_EQ(back["a"], (Val{"A", 1}));
  EXPECT_EQ(back["b"], (Val{"B", 2}));
  auto mem = ValSpool::Open("");
  ASSERT_TRUE(mem.has_value());
  ASSERT_TRUE(mem->spool->Set("x", {"X", 1}).has_value());
  EXPECT_TRUE(mem->spool->Sync().has_value());
}

// Values stay readable, and reach the file once writes work again, across rewrites and
// failed appends, renames and reopens.
// A change that finds another's write under way watches it for a moment before sleeping.
// When that write ends just as the watch runs out, its end must still wake the waiter,
// whose own line then needs writing (it once slept on until some later write). The first
// write is held in the write call and let go at varying moments around the watch's end.
TEST_F(SpoolTest, AChangeWaitingForAWriteIsWokenByItsEnd) {
  if (base::UsableCpus() < 2) GTEST_SKIP() << "a single CPU: a waiting change sleeps at once";
  auto s = MustOpen();
  ASSERT_TRUE(s);
  std::atomic<bool> hold{false}, release{false}, in_write{false};
  detail::SetFileOps({.write = [&](int fd, const void* d, size_t n) -> ssize_t {
    if (hold.exchange(false)) {
      in_write = true;
      while (!release.load()) std::this_thread::yield();
      in_write = false;
    }
    return ::write(fd, d, n);
  }});
  // Another thread takes the spool's lock now and then, as the submitter does.
  std::atomic<bool> quit{false};
  std::thread other([&] {
    while (!quit) (void)s->Len();
  });
  std::mt19937 rng(1);
  std::uniform_int_distribution<int> delay_ns(30'000, 80'000);
  int lost = 0, rounds = 0;
  const auto end_by = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (; rounds < 1000 && std::chrono::steady_clock::now() < end_by && lost == 0; ++rounds) {
    release = false;
    hold = true;
    std::atomic<bool> b_go{false}, b_done{false};
    std::thread a([&] { (void)s->Set(base::StrCat("a", rounds), Val{"a", rounds}); });
    while (!in_write) std::this_thread::yield();
    std::thread b([&] {
      while (!b_go) {
      }
      (void)s->Set(base::StrCat("b", rounds), Val{"b", rounds});
      b_done = true;
    });
    b_go = true;
    const auto at = std::chrono::steady_clock::now() + std::chrono::nanoseconds(delay_ns(rng));
    while (std::chrono::steady_clock::now() < at) {
    }
    release = true;
    a.join();
    const auto wait_until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!b_done && std::chrono::steady_clock::now() < wait_until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!b_done) {
      ++lost;
      (void)s->Flush();  // any later write wakes it
    }
    b.join();
  }
  quit = true;
  other.join();
  detail::SetFileOps({});
  EXPECT_EQ(lost, 0) << "a change slept past the end of the write it waited for, in round " << rounds;
  EXPECT_EQ(s->Len(), 2u * static_cast<size_t>(rounds));
}

TEST_F(SpoolTest, ValuesReadBackAcrossRewritesAndFailures) {
  struct Case {
    const char* name;
    detail::FileOps ops;  // armed for the churn
    int churn;    // changes made meanwhile; 1010 passes the compaction threshold at the 1009th
  } cases[] = {
      {"compaction", {}, 1010},
      {"failed append", {.write = [](int, const void*, size_t) -> ssize_t { return errno = ENOSPC, -1; }}, 5},
      // Rewrites get through short writes; appends cannot.
      {"short append", {.write = [](int fd, const void* d, size_t n) { return ::write(fd, d, n > 1 ? n / 2 : n); }}, 5},
      {"failed rename", {.rename = [](const char*, const char*) { return errno = EIO, -1; }}, 1010},
      {"failed reopen",
       {.open = [](const char* p, int flags, mode_t mode) {
          if (flags & O_APPEND) return errno = EMFILE, -1;
          return ::open(p, flags, mode);
        }},
       1010},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    auto s = MustOpen();
    ASSERT_TRUE(s);
    std::map<std::string, Val> want;
    auto set = [&](const std::string& k, Val v) {
      want[k] = v;
      return s->Set(k, std::move(v)).has_value();
    };
    auto expect_holds = [&] {
      EXPECT_EQ(s->Len(), want.size());
      for (const auto& [k, v] : want) EXPECT_EQ(s->Get(k), v) << k;
      EXPECT_FALSE(s->Get("gone").has_value());
      std::map<std::string, Val> seen;
      s->Range([&](const std::string& k, const Val& v) { return seen.emplace(k, v), true; });
      EXPECT_EQ(seen, want);
    };
    for (int i = 0; i < 40; ++i) ASSERT_TRUE(set(base::StrCat("k", i), {"first", i}));
    ASSERT_TRUE(set("gone", {"g", 0}));
    ASSERT_TRUE(s->Delete("gone").has_value());
    want.erase("gone");
    expect_holds();
    detail::SetFileOps(c.ops);
    for (int i = 0; i < c.churn; ++i) (void)set(base::StrCat("k", i % 50), {base::StrCat("churn", i), i});
    (void)s->Delete("k1");
    want.erase("k1");
    expect_holds();
    detail::SetFileOps({});
    ASSERT_TRUE(set("after", {"a", 1}));
    expect_holds();
    // Closed, the spool still reads what it wrote; a change made now stays in memory only.
    ASSERT_TRUE(s->Close().has_value());
    expect_holds();
    EXPECT_FALSE(s->Set("closed", {"c", 2}).has_value());
    EXPECT_EQ(s->Get("closed"), (Val{"c", 2}));
    s.reset();
    EXPECT_EQ(Reread(), want);
  }
}

// A journal that is read but cannot be compacted at open (a full disk, a failing rename
// or reopen) still opens with everything it holds: the file stays as it was, a change
// made meanwhile is refused yet kept, and once writes work the next change writes all.
TEST_F(SpoolTest, OpensWhatItReadsWhenTheCompactionFails) {
  struct Case {
    const char* name;
    detail::FileOps ops;
  } cases[] = {
      {"full disk", {.write = [](int, const void*, size_t) -> ssize_t { return errno = EFBIG, -1; }}},
      {"failed rename", {.rename = [](const char*, const char*) { return errno = EIO, -1; }}},
      {"failed reopen",
       {.open = [](const char* p, int flags, mode_t mode) {
          if (flags & O_APPEND) return errno = EMFILE, -1;
          return ::open(p, flags, mode);
        }}},
  };
  const std::string journal =
      "{\"op\":\"set\",\"key\":\"a\",\"v\":{\"name\":\"A\",\"n\":1}}\n"
      "{\"op\":\"set\",\"key\":\"b\",\"v\":{\"name\":\"B\",\"n\":2}}\n"
      "{\"op\":\"del\",\"key\":\"b\"}\n"
      "{\"op\":\"set\",\"key\":\"c\",\"v\":{\"name\":\"C\",\"n\":3}}\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    WriteRaw(journal);
    detail::SetFileOps(c.ops);
    std::vector<Val> values;
    auto s = MustOpen(&values);
    ASSERT_TRUE(s);
    EXPECT_EQ(values.size(), 2u);
    EXPECT_EQ(s->Get("a"), (Val{"A", 1}));
    EXPECT_EQ(s->Get("c"), (Val{"C", 3}));
    EXPECT_FALSE(s->Get("b").has_value());
    EXPECT_FALSE(s->Set("d", {"D", 4}).has_value()) << "nothing could be written";
    EXPECT_FALSE(s->Sync().has_value());
    EXPECT_EQ(s->Get("d"), (Val{"D", 4}));
    detail::SetFileOps({});
    if (std::string(c.name) == "full disk") {
      EXPECT_EQ(ReadRaw(), journal) << "the file was left as it was";
    }
    ASSERT_TRUE(s->Set("e", {"E", 5}).has_value());
    ASSERT_TRUE(s->Sync().has_value());
    s.reset();
    EXPECT_EQ(Reread(), (std::map<std::string, Val>{
                            {"a", {"A", 1}}, {"c", {"C", 3}}, {"d", {"D", 4}}, {"e", {"E", 5}}}));
  }
}

// The spool's contents are its own: a journal file cut short or written to by someone
// else while the spool is open changes none of them, and compaction writes them all.
TEST_F(SpoolTest, FileChangedUnderOpenSpoolLosesNothing) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;
  } cases[] = {
      {"truncated", [](const fs::path& p) { fs::resize_file(p, 0); }},
      {"cut mid-line", [](const fs::path& p) { fs::resize_file(p, fs::file_size(p) / 2 + 3); }},
      {"appended by another writer",
       [](const fs::path& p) {
         int fd = ::open(p.c_str(), O_WRONLY | O_APPEND);
         std::string junk = "{\"op\":\"del\",\"key\":\"k3\"}\n{\"op\":\"set\",\"key\":\"k4\",\"v\":{\"name\":\"x\",\"n\":9}}\n";
         ASSERT_EQ(::write(fd, junk.data(), junk.size()), static_cast<ssize_t>(junk.size()));
         ::close(fd);
       }},
      {"replaced", [](const fs::path& p) { ASSERT_TRUE(base::WriteFileAtomic(p, "garbage\n").has_value()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    auto s = MustOpen();
    ASSERT_TRUE(s);
    std::map<std::string, Val> want;
    for (int i = 0; i < 20; ++i) {
      want[base::StrCat("k", i)] = {base::StrCat("v", i), i};
      ASSERT_TRUE(s->Set(base::StrCat("k", i), {base::StrCat("v", i), i}).has_value());
    }
    c.change(path_);
    for (const auto& [k, v] : want) EXPECT_EQ(s->Get(k), v) << k;
    std::map<std::string, Val> seen;
    s->Range([&](const std::string& k, const Val& v) { return seen.emplace(k, v), true; });
    EXPECT_EQ(seen, want);
    // Churn through two compactions; each must succeed.
    for (int i = 0; i < 2100; ++i) {
      Val v{"churn", i};
      want["k0"] = v;
      ASSERT_TRUE(s->Set("k0", v).has_value()) << i;
    }
    EXPECT_LT(s->Dead(), 1001u);
    s.reset();
    EXPECT_EQ(Reread(), want);
  }
}

// Changes made while a compaction writes its file (from the write itself, so they fall
// between the snapshot and the swap) are all in the journal afterwards: sets, overwrites
// and deletes of entries the snapshot holds, and keys set and deleted meanwhile. When the
// compaction fails they stay in the old journal or the rewrite after it.
TEST_F(SpoolTest, ChangesDuringCompactionAreCarriedOver) {
  struct Case {
    const char* name;
    bool rename_fails;
  } cases[] = {{"installed", false}, {"rename fails", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    auto s = MustOpen();
    ASSERT_TRUE(s);
    std::map<std::string, Val> want;
    for (int i = 0; i < 5; ++i) {
      want[base::StrCat("k", i)] = {"old", i};
      ASSERT_TRUE(s->Set(base::StrCat("k", i), {"old", i}).has_value());
    }
    for (int i = 0; i <= 1000; ++i) ASSERT_TRUE(s->Set("churn", {"c", i}).has_value());
    want["churn"] = {"c", 1001};

    std::atomic<int> tmp_fd{-1};
    bool changed = false;
    std::vector<bool> during_ok;
    detail::SetFileOps({
        .write =
            [&](int fd, const void* d, size_t n) {
              if (fd == tmp_fd && !changed) {
                changed = true;
                during_ok.push_back(s->Set("k1", {"new", 1}).has_value());
                during_ok.push_back(s->Delete("k2").has_value());
                during_ok.push_back(s->Set("fresh", {"f", 7}).has_value());
                during_ok.push_back(s->Set("brief", {"b", 8}).has_value());
                during_ok.push_back(s->Delete("brief").has_value());
              }
              return ::write(fd, d, n);
            },
        .rename = [&](const char* a, const char* b) { return c.rename_fails ? (errno = EIO, -1) : ::rename(a, b); },
        .open =
            [&](const char* p, int flags, mode_t mode) {
              int fd = ::open(p, flags, mode);
              if (std::string_view(p).ends_with(".tmp")) tmp_fd = fd;
              return fd;
            },
    });
    auto st = s->Set("churn", {"c", 1001});  // passes the threshold
    EXPECT_EQ(st.has_value(), !c.rename_fails);
    ASSERT_TRUE(changed) << "no compaction ran";
    EXPECT_EQ(during_ok, std::vector<bool>(5, true));
    want["k1"] = {"new", 1};
    want.erase("k2");
    want["fresh"] = {"f", 7};
    detail::SetFileOps({});
    ASSERT_TRUE(s->Set("after", {"a", 9}).has_value());
    want["after"] = {"a", 9};
    if (!c.rename_fails) {
      EXPECT_EQ(s->Dead(), 5u);  // k1's old line, k2's and brief's set and del
      EXPECT_EQ(Lines(), 6u + 5u + 1u);
    }
    s.reset();
    EXPECT_EQ(Reread(), want);
  }
}

// Many threads setting and deleting at once, through several compactions: a reopen
// shows each kept entry once with its value and none of the deleted, and no line of
// the journal is torn, glued to another or written twice.
TEST_F(SpoolTest, ConcurrentChangesEachLandOnce) {
  constexpr int kThreads = 8, kEach = 2000;
  auto s = MustOpen();
  ASSERT_TRUE(s);
  std::atomic<int> failed{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          std::string key = base::StrCat("t", t, "-", i);
          if (auto st = s->Set(key, {key, i}); !st) ++failed, ADD_FAILURE() << st.error().message();
          // Most entries go again at once, so the journal fills with dead lines.
          if (i % 4 == 0) continue;
          if (auto st = s->Delete(key); !st) ++failed, ADD_FAILURE() << st.error().message();
        }
      });
  }
  EXPECT_EQ(failed, 0);
  ASSERT_TRUE(s->Close().has_value());
  s.reset();

  std::map<std::string, int> sets, dels;
  std::string raw = ReadRaw();
  for (std::string_view rest = raw; !rest.empty();) {
    size_t nl = rest.find('\n');
    ASSERT_NE(nl, std::string_view::npos) << "torn last line";
    auto line = base::json::Decode<Line<Val>>(rest.substr(0, nl));
    ASSERT_TRUE(line.has_value()) << rest.substr(0, nl);
    ++(line->op == "del" ? dels : sets)[line->key];
    rest.remove_prefix(nl + 1);
  }
  for (const auto& [k, n] : sets) EXPECT_EQ(n, 1) << k;
  for (const auto& [k, n] : dels) EXPECT_EQ(n, 1) << k;

  std::map<std::string, Val> want;
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kEach; i += 4) want[base::StrCat("t", t, "-", i)] = {base::StrCat("t", t, "-", i), i};
  EXPECT_EQ(Reread(), want);
}

// The crash child's changes, a function of their index alone: mostly sets, some deletes,
// over 250 keys, with values of varying size that name their index.
struct CrashOp {
  std::string key;
  std::optional<Val> value;  // none: delete
};
CrashOp CrashOpAt(uint64_t i) {
  CrashOp op{base::StrCat("k", (i * 37) % 250), std::nullopt};
  if (i % 5 != 4) op.value = Val{std::string(200 + i % 300, static_cast<char>('a' + i % 26)), static_cast<int64_t>(i)};
  return op;
}

// Run as a child by the crash test: applies the changes from SPOOL_CRASH_START on, and
// after each one Set or Delete reports written, stores how many are done in the shared
// counter. Runs until killed.
TEST_F(SpoolTest, DISABLED_CrashChild) {
  const char* p = std::getenv("SPOOL_CRASH_PATH");
  const char* counter_path = std::getenv("SPOOL_CRASH_COUNTER");
  const char* start = std::getenv("SPOOL_CRASH_START");
  if (!p || !counter_path || !start) GTEST_SKIP() << "only run as the crash test's child";
  int fd = ::open(counter_path, O_RDWR);
  if (fd < 0) std::abort();
  void* m = ::mmap(nullptr, sizeof(uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (m == MAP_FAILED) std::abort();
  auto* done = static_cast<std::atomic<uint64_t>*>(m);
  auto o = ValSpool::Open(p);
  if (!o) std::abort();
  for (uint64_t i = std::strtoull(start, nullptr, 10);; ++i) {
    CrashOp op = CrashOpAt(i);
    auto st = op.value ? o->spool->Set(op.key, std::move(*op.value)) : o->spool->Delete(op.key);
    if (!st) std::abort();
    done->store(i + 1, std::memory_order_release);
  }
}

// Kills a child that changes the spool at many random points, among them in the middle
// of compactions, and checks after each that the journal holds exactly the changes the
// child confirmed (and perhaps the one it was making), every value included. Each round
// goes on from the journal the last one left.
TEST_F(SpoolTest, CrashAnywhereKeepsEveryConfirmedChange) {
  ASSERT_TRUE(base::EnsureDir(path_.parent_path()).has_value());
  const fs::path counter_path = dir_ / "counter";
  const fs::path tmp_path = path_.string() + ".tmp";
  std::mt19937_64 rng(::testing::UnitTest::GetInstance()->random_seed());
  std::map<std::string, Val> model;  // after `applied` changes
  uint64_t applied = 0;
  auto apply = [&](std::map<std::string, Val>& m, uint64_t i) {
    CrashOp op = CrashOpAt(i);
    if (op.value) m[op.key] = *op.value;
    else m.erase(op.key);
  };
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(base::WriteFileAtomic(counter_path, std::string(sizeof(uint64_t), '\0')).has_value());
    int fd = ::open(counter_path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    void* m = ::mmap(nullptr, sizeof(uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    ASSERT_NE(m, MAP_FAILED);
    auto* done = static_cast<std::atomic<uint64_t>*>(m);

    platform::SpawnOptions opt;
    opt.argv = {"/proc/self/exe", "--gtest_also_run_disabled_tests", "--gtest_filter=SpoolTest.DISABLED_CrashChild"};
    opt.env = {"SPOOL_CRASH_PATH=" + path_.string(), "SPOOL_CRASH_COUNTER=" + counter_path.string(),
               base::StrCat("SPOOL_CRASH_START=", applied)};
    opt.die_with_parent = true;
    auto child = platform::Spawn(opt);
    ASSERT_TRUE(child.has_value()) << child.error().message();
    // Kill points: soon after start (maybe inside the opening rewrite), after a random
    // number of changes, or as soon as a compaction has its temporary file open.
    const int mode = round % 3;
    const uint64_t after = applied + rng() % 4000;
    if (mode == 0) {
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 20000));
    } else {
      while (done->load(std::memory_order_acquire) < after) {
        ASSERT_FALSE(child->Poll().has_value()) << "child ended early";
        std::this_thread::yield();
      }
      // A compaction comes every thousand or so changes; should none be caught in the
      // act within many of them, the kill lands wherever the child is.
      const uint64_t give_up = after + 200000;
      while (mode == 2 && !fs::exists(tmp_path) && done->load(std::memory_order_acquire) < give_up)
        ASSERT_FALSE(child->Poll().has_value()) << "child ended early";
    }
    child->Kill();
    child->Wait();
    uint64_t confirmed = done->load(std::memory_order_acquire);
    ::munmap(m, sizeof(uint64_t));

    std::map<std::string, Val> got = Reread();
    if (confirmed == 0) confirmed = applied;  // killed before its first change
    ASSERT_GE(confirmed, applied);
    for (; applied < confirmed; ++applied) apply(model, applied);
    if (got != model) {
      // The change in flight when the child died may have reached the file.
      auto next = model;
      apply(next, applied);
      ASSERT_EQ(got, next) << "the journal lost or altered a confirmed change (" << confirmed << " confirmed)";
      model = std::move(next);
      ++applied;
    }
  }
}

}  // namespace
}  // namespace spool
