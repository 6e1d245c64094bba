// The save path: the mutex is free while the file is written, changes made meanwhile
// reach the disk with the next save, journal lines count only with their state, charged
// IDs move to the spool only once saved, and unfinished saves' files go at start.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/strings.h"
#include "dravok/controller/core/controller.h"
#include "testing/ctlkit/kit.h"

namespace controller {
namespace {

using testing::T0;
using testing::TempDir;
namespace fs = std::filesystem;

class SaveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    c_ = testing::NewTestController(clock_);
    c_->StatePath = path();
  }
  std::string path() const { return (dir_.path() / "state.json").string(); }
  std::string File() const { return base::ReadFile(path()).value_or(""); }
  void Credit(Controller& c, const std::string& tenant, const std::string& note) {
    auto& acct = c.books.accounts[tenant];
    if (!acct.sink) {
      acct.Tenant = tenant;
      acct.sink = c.journalSink(tenant);
    }
    acct.credit("gift", 1);
    acct.log(AccountEntry{.At = T0(), .Kind = "gift", .Credits = 1, .Note = note});
  }
  std::vector<std::string> Notes(Controller& c) {
    std::vector<std::string> out;
    EXPECT_TRUE(c.readJournal([&](const std::string&, const AccountEntry& e) { out.push_back(e.Note); }));
    return out;
  }

  TempDir dir_;
  base::FakeClock clock_{T0()};
  std::unique_ptr<Controller> c_;
};

// While the file is written, others take the mutex: a change made then is not in the
// file being written, and the save asked for after it covers it before answering.
TEST_F(SaveTest, TheMutexIsFreeDuringTheWriteAndLaterChangesShareTheNextSave) {
  std::atomic<int> writes{0};
  std::thread late;
  base::Status late_saved;
  bool free_during_write = false;
  std::string on_disk_at_first_write;
  c_->durableHook = [&](std::string_view point) {
    if (point != "state" || writes++ != 0) return;
    std::unique_lock probe(c_->mu, std::try_to_lock);
    free_during_write = probe.owns_lock();
    on_disk_at_first_write = File();
    if (probe.owns_lock()) probe.unlock();
    late = std::thread([&] {
      Lock held(c_->mu);
      c_->idents.trust["late"] = "owned";
      late_saved = c_->saveLocked(held);
      EXPECT_NE(File().find("\"late\""), std::string::npos) << "answered before its change was on disk";
    });
  };
  {
    Lock held(c_->mu);
    c_->idents.trust["first"] = "owned";
    ASSERT_TRUE(c_->saveLocked(held));
  }
  ASSERT_TRUE(late.joinable());
  late.join();
  EXPECT_TRUE(free_during_write) << "the save held the mutex while writing";
  EXPECT_NE(on_disk_at_first_write.find("\"first\""), std::string::npos);
  EXPECT_TRUE(late_saved);
  EXPECT_EQ(writes.load(), 2);
}

// Callers that ask while a save is written share the next save. Each answers only once
// its change is on disk, and no later than that: a caller the second save covered has
// answered while the third is being written.
TEST_F(SaveTest, CallersSharingASaveAnswerWhenItLandsNotAfterTheNext) {
  std::mutex m;
  std::condition_variable cv;
  std::set<std::string> answered;  // guarded by m
  std::vector<std::thread> callers;  // guarded by m
  auto caller = [&](const std::string& name) {
    std::lock_guard l(m);
    callers.emplace_back([&, name] {
      Lock held(c_->mu);
      c_->idents.trust[name] = "owned";
      EXPECT_TRUE(c_->saveLocked(held));
      EXPECT_NE(File().find("\"" + name + "\""), std::string::npos) << name << " answered before it was on disk";
      held.unlock();
      std::lock_guard done(m);
      answered.insert(name);
      cv.notify_all();
    });
  };
  // Until n saves have been asked for (the callers wait for the one being written).
  auto asked = [&](uint64_t n) {
    while (true) {
      Lock held(c_->mu);
      if (c_->saveAsked >= n) return;
      held.unlock();
      std::this_thread::yield();
    }
  };
  int writes = 0;  // one writer at a time
  bool answered_before_third = false;
  c_->durableHook = [&](std::string_view point) {
    if (point != "state") return;
    switch (++writes) {
      case 1:
        caller("b");
        caller("c");
        asked(3);
        break;
      case 2:
        caller("d");
        asked(4);
        break;
      case 3: {
        std::unique_lock l(m);
        answered_before_third = cv.wait_for(l, std::chrono::seconds(30), [&] {
          return answered.contains("b") && answered.contains("c");
        });
        break;
      }
    }
  };
  {
    Lock held(c_->mu);
    c_->idents.trust["a"] = "owned";
    ASSERT_TRUE(c_->saveLocked(held));
  }
  {
    std::unique_lock l(m);
    cv.wait(l, [&] { return answered.size() == 3; });
  }
  for (auto& th : callers) th.join();
  EXPECT_EQ(writes, 3) << "b and c did not share one save";
  EXPECT_TRUE(answered_before_third) << "a caller covered by the second save waited for the third";
}

// Many writers at once: every save that answered has its change on disk, its journal
// line once, and the file loads.
TEST_F(SaveTest, ConcurrentWritersAreAllDurable) {
  constexpr int kThreads = 8, kEach = 40;
  std::vector<std::thread> threads;
  std::atomic<int> failed{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int n = 0; n < kEach; ++n) {
        Lock held(c_->mu);
        const std::string note = base::StrCat(t, "-", n);
        Credit(*c_, base::StrCat("t", t), note);
        c_->quota.limits[note] = TenantLimits{1, 2, 3};
        if (!c_->saveLocked(held)) failed++;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failed.load(), 0);

  auto again = testing::NewTestController(clock_);
  ASSERT_TRUE(again->LoadState(path()));
  EXPECT_EQ(again->quota.limits.size(), size_t{kThreads * kEach});
  std::multiset<std::string> notes;
  for (const auto& n : Notes(*again)) notes.insert(n);
  EXPECT_EQ(notes.size(), size_t{kThreads * kEach});
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_DOUBLE_EQ(again->books.accounts.at(base::StrCat("t", t)).Gift, kEach);
    for (int n = 0; n < kEach; ++n) EXPECT_EQ(notes.count(base::StrCat(t, "-", n)), 1u);
  }
}

// Journal lines go out before the state's rename. Until the state lands they are not
// read, and a start after a save that never landed cuts them off; a state written
// before it named the journal's length keeps every line.
TEST_F(SaveTest, JournalLinesCountOnlyWithTheirState) {
  std::vector<std::string> read_while_pending;
  c_->durableHook = [&](std::string_view point) {
    if (point == "journal") read_while_pending = Notes(*c_);
  };
  {
    Lock held(c_->mu);
    Credit(*c_, "alice", "kept");
    ASSERT_TRUE(c_->saveLocked(held));
    EXPECT_TRUE(read_while_pending.empty()) << "a line was read before its state landed";
    Credit(*c_, "alice", "second");
    ASSERT_TRUE(c_->saveLocked(held));
    EXPECT_EQ(read_while_pending, std::vector<std::string>{"kept"});
  }
  const std::string journal = c_->journalPath();
  const std::string saved_state = File();
  const auto covered = fs::file_size(journal);
  // Lines written by a save killed before its rename.
  ASSERT_TRUE(c_->journalAppend({{"alice", AccountEntry{.At = T0(), .Kind = "gift", .Note = "lost"}}}));
  c_.reset();

  struct Case {
    const char* what;
    bool legacy;  // the state without journal_end
    std::vector<std::string> want;
  };
  const std::string whole = *base::ReadFile(journal);
  for (const Case& k : {Case{"cut", false, {"kept", "second"}}, Case{"legacy", true, {"kept", "second", "lost"}}}) {
    SCOPED_TRACE(k.what);
    ASSERT_TRUE(base::WriteFileAtomic(journal, whole));
    std::string state = saved_state;
    if (k.legacy) {
      auto at = state.find(",\n \"journal_end\"");
      ASSERT_NE(at, std::string::npos);
      state = state.substr(0, at) + "\n}";
    }
    ASSERT_TRUE(base::WriteFileAtomic(path(), state));
    auto c = testing::NewTestController(clock_);
    ASSERT_TRUE(c->LoadState(path()));
    EXPECT_EQ(Notes(*c), k.want);
    if (!k.legacy) {
      EXPECT_EQ(fs::file_size(journal), covered);
    }
    // The journal goes on from there.
    Lock held(c->mu);
    Credit(*c, "alice", "after");
    ASSERT_TRUE(c->saveLocked(held));
    auto want = k.want;
    want.push_back("after");
    EXPECT_EQ(Notes(*c), want);
  }
}

// A charged ID reaches the spool only once a state holding its charge is on disk: an ID
// charged while another save is being written waits for its own.
TEST_F(SaveTest, OnlySavedChargedIDsMoveToTheSpool) {
  bool once = false;
  c_->durableHook = [&](std::string_view point) {
    if (point != "state" || once) return;
    once = true;
    Lock other(c_->mu);
    c_->chargedNew["b"] = T0();
  };
  Lock held(c_->mu);
  (void)c_->chargedLocked(held);
  c_->chargedNew["a"] = T0();
  ASSERT_TRUE(c_->saveLocked(held));
  c_->spoolChargedLocked(held);
  EXPECT_TRUE(c_->chargedLocked(held).Get("a"));
  EXPECT_FALSE(c_->chargedLocked(held).Get("b")) << "an ID went to the spool before its charge was saved";
  EXPECT_TRUE(c_->chargedNew.contains("b"));

  ASSERT_TRUE(c_->saveLocked(held));
  c_->spoolChargedLocked(held);
  EXPECT_TRUE(c_->chargedLocked(held).Get("b"));
  EXPECT_TRUE(c_->chargedNew.empty());
}

// At start, temporary files of our own naming beside the state and catalog files go,
// unless the process that writes them still runs; other files stay.
TEST_F(SaveTest, StartRemovesUnfinishedSavesFiles) {
  pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ASSERT_GT(dead, 0);
  ASSERT_EQ(::waitpid(dead, nullptr, 0), dead);
  const std::string d = std::to_string(dead), live = std::to_string(::getppid());
  struct Case {
    std::string name;
    bool stays;
  };
  const Case cases[] = {
      {".state.json.tmp-" + d + "-0-12345", false},
      {".state.json.tmp-" + live + "-0-12345", true},
      {".catalog.json.tmp-" + d + "-3-1", false},
      {".catalog.json.prev.tmp-" + d + "-4-9", false},
      {".state.json.tmp-x-1-2", true},
      {".state.json.tmpx" + d, true},
      {"state.json.tmp-" + d + "-1-2", true},
      {".other.json.tmp-" + d + "-1-2", true},
  };
  for (const auto& k : cases) ASSERT_TRUE(base::WriteFileAtomic(dir_.path() / k.name, "x"));
  ASSERT_TRUE(base::WriteFileAtomic(path(), R"({"nodes":{},"keys":{},"assigned":{}})"));
  auto c = testing::NewTestController(clock_);
  c->CatalogPath = (dir_.path() / "catalog.json").string();
  ASSERT_TRUE(c->LoadState(path()));
  for (const auto& k : cases) EXPECT_EQ(fs::exists(dir_.path() / k.name), k.stays) << k.name;
}

}  // namespace
}  // namespace controller
