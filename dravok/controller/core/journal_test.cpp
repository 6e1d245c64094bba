/*
 * Checks the account journal and the charged-request spool against real files in a temporary
 * folder. The fixture builds a controller on a fake clock, points its state path into that folder,
 * writes entries through journalWrite and reads them back with readJournal or as the history
 * route's reply. The tests vary what the reader meets: whole lines, foreign or torn lines, a write
 * cut by a size limit, a missing folder, a line over the cap, no state path at all. The last test
 * moves the state path under chargedLocked. The Write helper takes the controller's mutex itself,
 * so a test that holds it must not call Write.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <mutex>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "dravok/controller/core/controller.h"
#include "testing/ctlkit/kit.h"
#include "net/http.h"
#include "testing/kit/logcapture.h"

namespace controller {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
using testing::T0;
namespace fs = std::filesystem;

using testkit::LogCapture;

class JournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    c_ = testing::NewTestController(clock_);
    c_->StatePath = (dir_.path() / "state.json").string();
  }
  std::string journal() const { return c_->StatePath + ".accounts.jsonl"; }
  // Goes straight to the file, past the queue that journalSink fills, so the line needs no save
  // before it can be read. The note tells entries apart in the checks; time and credits are the
  // same each time.
  void Write(const std::string& tenant, const std::string& kind, const std::string& note) {
    Lock held(c_->mu);
    c_->journalWrite(tenant, AccountEntry{.At = T0(), .Kind = kind, .Credits = 1, .Note = note});
  }
  // An empty tenant matches every line, so the result shows the file's order across tenants.
  std::vector<std::string> Notes(const std::string& tenant = "") {
    std::vector<std::string> out;
    auto st = c_->readJournal([&](const std::string& t, const AccountEntry& e) {
      if (tenant.empty() || t == tenant) out.push_back(e.Note);
    });
    EXPECT_TRUE(st) << st.error().message();
    return out;
  }
  // The history route's reply for the tenant and raw query.
  net::ResponseRecorder History(const std::string& tenant, const std::string& query) {
    // No router runs here, so the path parameter and the parsed query are set by hand.
    net::Request req;
    req.method = "GET";
    req.path = "/v1/accounts/" + tenant + "/history";
    req.raw_query = query;
    req.query = net::ParseQuery(query);
    req.path_params = {{"tenant", tenant}};
    net::ResponseRecorder w;
    c_->accountHistory(req, w);
    return w;
  }
  std::vector<AccountEntry> HistoryEntries(const std::string& tenant, const std::string& query) {
    auto w = History(tenant, query);
    EXPECT_EQ(w.status(), 200) << w.body;
    EXPECT_EQ(w.headers().Get("Content-Type"), "application/json");
    auto list = base::json::Decode<std::vector<AccountEntry>>(w.body);
    EXPECT_TRUE(list) << w.body;
    return list ? *list : std::vector<AccountEntry>{};
  }

  // Members are destroyed in reverse order: the controller goes before the clock it was built with
  // and the folder its journal lies in.
  TempDir dir_;
  base::FakeClock clock_{T0()};
  std::unique_ptr<Controller> c_;
};

TEST_F(JournalTest, LinesAndMode) {
  Write("alice", "gift", "a <b> & c");
  EXPECT_EQ(*base::ReadFile(journal()),
            R"({"tenant":"alice","entry":{"at":"2026-01-02T03:04:05.25Z","kind":"gift","credits":1,"note":"a \u003cb\u003e \u0026 c"}})"
            "\n");
  EXPECT_EQ(fs::status(journal()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(JournalTest, HistoryLimitAndKind) {
  // Every third entry is "usage": 0, 3, ... 1497, which makes 500 of them, and the last two are
  // 1494 and 1497.
  for (int i = 0; i < 1500; ++i) Write("alice", i % 3 == 0 ? "usage" : "gift", std::to_string(i));
  Write("bob", "usage", "bob-1");
  struct Case {
    std::string query;
    size_t want;
    std::string first;  // the oldest entry returned
    std::string last;
  };
  // A limit that does not parse whole, or is not above zero, falls back to 1000, so 1500 entries
  // leave 500 to 1499. For "3x" the number parser stops at the x, which counts as no number. A
  // small limit also exercises the trimming during the read: with limit=3 the buffer is cut back
  // to 3 whenever it reaches 7 entries.
  const Case cases[] = {
      {"", 1000, "500", "1499"},
      {"limit=0", 1000, "500", "1499"},
      {"limit=-5", 1000, "500", "1499"},
      {"limit=abc", 1000, "500", "1499"},
      {"limit=3x", 1000, "500", "1499"},
      {"limit=3", 3, "1497", "1499"},
      {"limit=%2B2", 2, "1498", "1499"},
      {"limit=5000", 1500, "0", "1499"},
      {"kind=usage&limit=2", 2, "1494", "1497"},
      {"kind=usage", 500, "0", "1497"},
      {"kind=purchase", 0, "", ""},
  };
  for (const auto& c : cases) {
    auto list = HistoryEntries("alice", c.query);
    ASSERT_EQ(list.size(), c.want) << c.query;
    // front() and back() on an empty list are undefined.
    if (c.want == 0) continue;
    EXPECT_EQ(list.front().Note, c.first) << c.query;
    EXPECT_EQ(list.back().Note, c.last) << c.query;
  }
  EXPECT_EQ(HistoryEntries("bob", "").size(), 1u);
  EXPECT_EQ(History("Alice", "").body, "[]\n") << "tenants match exactly";
}

TEST_F(JournalTest, HistoryWithoutStatePathIsEmpty) {
  // With no state path there is no journal path either: the write returns before touching the
  // disk, and the read succeeds without visiting a line.
  c_->StatePath.clear();
  Write("alice", "gift", "dropped");
  auto w = History("alice", "");
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body, "[]\n");
  EXPECT_TRUE(fs::is_empty(dir_.path()));
}

TEST_F(JournalTest, TornAndForeignLines) {
  Write("alice", "gift", "1");
  Write("ghost", "gift", "g");  // a tenant without an account
  Write("alice", "gift", "2");
  // The first two lines are skipped, one because it does not decode, the other for its empty
  // tenant. The third counts although it has no time or credits. The piece appended next has no
  // newline, so the reader cuts it off before decoding.
  ASSERT_TRUE(base::AppendFile(journal(), "not json\n{\"tenant\":\"\",\"entry\":{}}\n{\"tenant\":\"alice\",\"entry\":{\"kind\":\"usage\",\"note\":\"3\"}}\n"));
  ASSERT_TRUE(base::AppendFile(journal(), R"({"tenant":"alice","entry":{"kind":"gift","note":"torn")"));
  EXPECT_EQ(Notes(), (std::vector<std::string>{"1", "g", "2", "3"}));

  // At start-up only tenants with an account get a log; the history still lists others.
  ASSERT_TRUE(base::WriteFileAtomic(c_->StatePath, R"({"accounts":{"alice":{"tenant":"alice"}}})"));
  auto loaded = testing::NewTestController(clock_);
  ASSERT_TRUE(loaded->LoadState(c_->StatePath));
  ASSERT_EQ(loaded->books.accounts.size(), 1u);
  EXPECT_EQ(loaded->books.accounts.at("alice").Log.size(), 3u);
  auto ghost = HistoryEntries("ghost", "");
  ASSERT_EQ(ghost.size(), 1u);
  EXPECT_EQ(ghost[0].Note, "g");
}

TEST_F(JournalTest, AppendAfterATornLineStartsAFreshLine) {
  // A journal left by a process killed mid-write.
  ASSERT_TRUE(base::WriteFileAtomic(
      journal(), "{\"tenant\":\"alice\",\"entry\":{\"kind\":\"gift\",\"note\":\"1\"}}\n{\"tenant\":\"alice\",\"entr"));
  // Appended right behind the torn piece, entry 2 would share its line, fail to decode and be
  // lost.
  Write("alice", "gift", "2");
  Write("alice", "gift", "3");
  EXPECT_EQ(Notes(), (std::vector<std::string>{"1", "2", "3"}));

  // A short write of this process: the file size limit cuts the line (also for root).
  std::string before = *base::ReadFile(journal());
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // Writing past the limit raises SIGXFSZ, which ends the process by default. Ignored, the write
  // reports an error that the journal can handle.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  // Room for 20 more bytes, fewer than the line needs, so a part goes out before the failure.
  // Lowering just the soft limit lets it be raised again afterwards.
  small.rlim_cur = before.size() + 20;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  {
    LogCapture logs;
    Write("alice", "gift", "cut short by the limit");
    EXPECT_TRUE(logs.Has("account journal write failed"));
  }
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, old_handler);
  // The part that went out is cut off again: the file ends where it did.
  EXPECT_EQ(*base::ReadFile(journal()), before);
  Write("alice", "gift", "4");
  EXPECT_EQ(Notes(), (std::vector<std::string>{"1", "2", "3", "4"}));
}

TEST_F(JournalTest, UnwritableJournalIsRetried) {
  c_->StatePath = (dir_.path() / "later" / "state.json").string();
  {
    LogCapture logs;
    // The folder does not exist yet, so this entry is dropped and not kept for later. The next
    // write must try the path afresh.
    Write("alice", "gift", "lost");
    EXPECT_TRUE(logs.Has("account journal not writable"));
  }
  fs::create_directory(dir_.path() / "later");
  Write("alice", "gift", "kept");
  EXPECT_EQ(Notes(), (std::vector<std::string>{"kept"}));
}

TEST_F(JournalTest, OverlongLineEndsTheReading) {
  Write("alice", "gift", "1");
  // The note alone is 16 MiB, exactly the cap on a line, so the JSON around it takes the line
  // over.
  std::string huge = R"({"tenant":"alice","entry":{"note":")" + std::string(16 << 20, 'x') + "\"}}\n";
  ASSERT_TRUE(base::AppendFile(journal(), huge));
  Write("alice", "gift", "after");
  std::vector<std::string> seen;
  auto st = c_->readJournal([&](const std::string&, const AccountEntry& e) { seen.push_back(e.Note); });
  EXPECT_FALSE(st);
  // Entries before the long line have already been visited when the error comes; "after" is never
  // reached. The history route drops what it gathered and answers 500.
  EXPECT_EQ(seen, (std::vector<std::string>{"1"}));
  auto w = History("alice", "");
  EXPECT_EQ(w.status(), 500);
  EXPECT_EQ(w.body, "journal unreadable\n");
}

TEST_F(JournalTest, ChargedSpoolFollowsTheStatePath) {
  Lock held(c_->mu);
  ASSERT_TRUE(c_->chargedLocked(held).Set("r1", T0()));
  EXPECT_EQ(c_->chargedPath, c_->StatePath + ".charged");
  EXPECT_EQ(&c_->chargedLocked(held), c_->charged.get()) << "opened once";

  // A new path takes the entries along; one that cannot be opened falls back to memory.
  ASSERT_TRUE(base::WriteFileAtomic(dir_.path() / "plain", "a file, not a folder"));
  // A path below a plain file cannot be opened, whatever the process's rights.
  c_->StatePath = (dir_.path() / "plain" / "state.json").string();
  LogCapture logs;
  // The fallback records an empty path, which differs from the wanted one, so the next call opens
  // again and replaces this spool. The reference must not be used after that call.
  auto& mem = c_->chargedLocked(held);
  EXPECT_TRUE(logs.Has("charged-requests spool unusable; kept in memory only"));
  EXPECT_EQ(c_->chargedPath, "");
  EXPECT_EQ(mem.Get("r1"), T0());

  c_->StatePath = (dir_.path() / "other.json").string();
  auto& moved = c_->chargedLocked(held);
  EXPECT_EQ(moved.Get("r1"), T0());
  EXPECT_EQ(c_->chargedPath, c_->StatePath + ".charged");
}

}  // namespace
}  // namespace controller
