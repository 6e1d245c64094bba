// Usage charging through the usage route: prices and multipliers, one charge per
// request ID, prepaid records, merges, and batches whose save fails.
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "receipt/spool/journal.h"
#include "receipt/spool/spool.h"
#include "dravok/controller/accounts/testkit.h"
#include "dravok/controller/core/controller.h"

namespace controller {
namespace {

using testing::MoneyRig;
using testing::T0;
using namespace std::chrono_literals;

struct UsageRig : MoneyRig {
  explicit UsageRig(bool persist = true) : MoneyRig(persist) {
    c->Prices = std::make_shared<Prices>(
        Prices{.CreditUSD = 0.01,
               .Default = {.InPerM = 1, .OutPerM = 2},
               .Models = {{"painter", ModelPrice{.PerImage = 0.5}}, {"film", ModelPrice{.PerVideoSecond = 0.1}}}});
  }
  net::ResponseRecorder Post(const std::string& batch) { return Call("POST", "/v1/usage", batch); }
  // A controller started afresh from the files; before_load runs once the old one is gone.
  void Restart(const std::function<void()>& before_load = nullptr) {
    auto prices = c->Prices;
    const std::string path = c->StatePath;
    c.reset();
    if (before_load) before_load();
    c = testing::NewTestController(clock);
    c->place = nullptr;
    c->Prices = prices;
    auto loaded = c->LoadState(path);
    ASSERT_TRUE(loaded) << loaded.error().message();
    router = c->Handler();
  }
  double Spent(const std::string& tenant) {
    auto a = c->books.accounts.find(tenant);
    return a == c->books.accounts.end() ? 0 : a->second.Spent;
  }
  // An attestation record for the node at T0, of the given class.
  void Attest(const std::string& ref, const std::string& node, const std::string& cls) {
    AttestRecord rec{.Ref = ref, .Since = T0() - 1h, .Until = T0() + 1h};
    rec.Claims.node_id = node;
    rec.Claims.data_class = cls;
    c->attest.attestRefs[ref] = rec;
  }
};

TEST(UsageCharging, Costs) {
  struct Row {
    std::string name, record;
    double cost;
  } rows[] = {
      {"tokens at the default", R"({"model":"chat","input_tokens":1000,"output_tokens":500})", 0.002},
      {"a listed model's missing prices are 0", R"({"model":"painter","input_tokens":1000,"images":3})", 1.5},
      {"video seconds", R"({"model":"film","video_seconds":12.5})", 1.25},
      {"fixed charge added", R"({"model":"chat","input_tokens":1000,"fixed":0.5})", 0.501},
      {"confidential under a valid attestation of class secret",
       R"({"model":"chat","input_tokens":1000000,"data_class":"confidential","node_id":"n1","attestation":"ref1"})",
       1.5},
      {"secret under a valid secret attestation",
       R"({"model":"chat","input_tokens":1000000,"data_class":"secret","node_id":"n1","attestation":"ref1"})", 2},
      {"secret under a confidential attestation is ordinary",
       R"({"model":"chat","input_tokens":1000000,"data_class":"secret","node_id":"n1","attestation":"ref2"})", 1},
      {"attestation of another node is ordinary",
       R"({"model":"chat","input_tokens":1000000,"data_class":"confidential","node_id":"n2","attestation":"ref1"})",
       1},
      {"attestation not valid when served",
       R"({"model":"chat","input_tokens":1000000,"data_class":"confidential","node_id":"n1","attestation":"ref1","at":"2026-01-01T00:00:00Z"})",
       1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    UsageRig r(false);
    r.Attest("ref1", "n1", "secret");
    r.Attest("ref2", "n1", "confidential");
    std::string rec = row.record;
    rec.insert(1, R"("request_id":"r1","tenant":"acme",)");
    auto w = r.Post("[" + rec + "]");
    ASSERT_EQ(w.status(), 200) << w.body;
    EXPECT_EQ(w.body, "{\"charged\":1}\n");
    EXPECT_DOUBLE_EQ(r.Spent("acme"), row.cost);
    // A tenant never seen before owes the cost.
    EXPECT_DOUBLE_EQ(r.c->books.accounts.at("acme").Owed, row.cost);
  }
}

TEST(UsageCharging, EachRequestIDOnce) {
  UsageRig r;
  const std::string one = R"({"request_id":"a","tenant":"acme","model":"m","input_tokens":1000000})";
  auto w = r.Post("[" + one + "," + one + "]");
  EXPECT_EQ(w.body, "{\"charged\":1}\n");
  EXPECT_EQ(r.Post("[" + one + "]").body, "{\"charged\":0}\n");
  EXPECT_DOUBLE_EQ(r.Spent("acme"), 1);

  // A fixed charge out of range marks the ID without charging it, and says so.
  EXPECT_EQ(r.Post(R"([{"request_id":"b","tenant":"acme","fixed":-1}])").body, "{\"charged\":0,\"refused\":[\"b\"]}\n");
  EXPECT_EQ(r.Post(R"([{"request_id":"b","tenant":"acme","fixed":2}])").body, "{\"charged\":0}\n");
  // A negative count leaves the ID free.
  EXPECT_EQ(r.Post(R"([{"request_id":"c","tenant":"acme","input_tokens":-1}])").body, "{\"charged\":0}\n");
  EXPECT_EQ(r.Post(R"([{"request_id":"c","tenant":"acme","fixed":2}])").body, "{\"charged\":1}\n");
  // Invalid tenants and missing IDs are skipped.
  EXPECT_EQ(r.Post(R"([{"request_id":"d","tenant":"Acme"},{"tenant":"acme","fixed":1}])").body, "{\"charged\":0}\n");
  EXPECT_DOUBLE_EQ(r.Spent("acme"), 3);

  // The journal holds one usage entry per charge, with the note of the counts.
  auto journal = r.Journal("acme");
  ASSERT_EQ(journal.size(), 2u);
  EXPECT_EQ(journal[0].Kind, "usage");
  EXPECT_EQ(journal[0].Request, "a");
  EXPECT_EQ(journal[0].Note, "1000000 in, 0 out tokens");
  EXPECT_DOUBLE_EQ(journal[0].Credits, -1);

  // The IDs live in the spool and no longer in the state file.
  Lock held(r.c->mu);
  EXPECT_TRUE(r.c->chargedLocked(held).Get("a"));
  EXPECT_TRUE(r.c->chargedLocked(held).Get("b"));
  EXPECT_FALSE(r.c->chargedLocked(held).Get("c-never"));
  EXPECT_EQ(r.StateText().find("\"charged\""), std::string::npos);
}

TEST(UsageCharging, PrepaidMergesKeysAndTokens) {
  UsageRig r(false);
  r.c->books.owners["n1"] = "owner";
  r.Acct("old").MergedInto = "mid";
  r.Acct("mid").MergedInto = "new";
  r.c->books.apiKeys["k1"] = APIKey{.ID = "k1", .Tenant = "new"};
  r.c->books.apiKeys["k2"] = APIKey{.ID = "k2", .Tenant = "someone-else"};
  auto w = r.Post(R"([{"request_id":"p","tenant":"acme","prepaid":true,"fixed":2,"node_id":"n1","input_tokens":9},
                     {"request_id":"q","tenant":"old","model":"m","output_tokens":500000,"key_id":"k1"},
                     {"request_id":"s","tenant":"old","model":"m","output_tokens":500000,"key_id":"k2"}])");
  EXPECT_EQ(w.body, "{\"charged\":3}\n");
  // Prepaid: nothing charged, no entry, no tokens; the owner earns 0.7 of the fixed part.
  EXPECT_FALSE(r.c->books.accounts.contains("acme"));
  ASSERT_EQ(r.c->books.accounts.at("owner").Pending.size(), 1u);
  EXPECT_DOUBLE_EQ(r.c->books.accounts.at("owner").Pending[0].Credits, 1.4);
  // Charged on the end of the merge chain; only a key of that tenant counts.
  EXPECT_DOUBLE_EQ(r.Spent("new"), 2);
  EXPECT_DOUBLE_EQ(r.Spent("old"), 0);
  EXPECT_DOUBLE_EQ(r.c->books.keySpent.at("k1"), 1);
  EXPECT_FALSE(r.c->books.keySpent.contains("k2"));
  EXPECT_EQ(r.c->books.keyLastUsed.at("k1"), T0());
  EXPECT_EQ(r.c->quota.tokDay.at("new").Tokens, 1000000);
  EXPECT_FALSE(r.c->quota.tokDay.contains("acme"));
}

TEST(UsageCharging, RefusalsAndBillingOff) {
  UsageRig r;
  EXPECT_EQ(r.Post("{}").status(), 400);
  std::string many = "[";
  for (int i = 0; i <= 10000; ++i) many += std::string(i ? "," : "") + "{}";
  many += "]";
  auto w = r.Post(many);
  EXPECT_EQ(w.status(), 400);
  EXPECT_EQ(w.body, "bad request\n");

  // A body past 4 MiB is cut there and no longer decodes.
  std::string huge = R"([{"request_id":"a","tenant":"acme","model":")" + std::string(size_t{4} << 20, 'm') + "\"}]";
  EXPECT_EQ(r.Post(huge).status(), 400);

  r.c->Prices.reset();
  auto off = r.Post(R"([{"request_id":"a","tenant":"acme","input_tokens":5}])");
  EXPECT_EQ(off.status(), 204);
  EXPECT_TRUE(off.body.empty());
  EXPECT_TRUE(r.c->books.accounts.empty());
  Lock held(r.c->mu);
  EXPECT_EQ(r.c->chargedLocked(held).Len(), 0u);
}

// A record whose counts or cost no real request can reach is refused by name and
// charged to no one, so no stored figure turns non-finite or negative and every later
// batch still saves.
TEST(UsageCharging, RecordsPastAnyRealRequestAreRefused) {
  struct Row {
    std::string name, records;
  } rows[] = {
      {"video seconds near the largest double", R"([{"request_id":"x","tenant":"acme","model":"film","video_seconds":1.7e308}])"},
      {"two costs that overflow only in their sum",
       R"([{"request_id":"x","tenant":"acme","model":"film","video_seconds":1e302},
          {"request_id":"x2","tenant":"acme","model":"film","video_seconds":1e302}])"},
      {"token counts whose sum wraps",
       R"([{"request_id":"x","tenant":"acme","input_tokens":9223372036854775807,"output_tokens":9223372036854775807}])"},
      {"two records of the largest token count",
       R"([{"request_id":"x","tenant":"acme","input_tokens":9223372036854775807},
          {"request_id":"x2","tenant":"acme","input_tokens":9223372036854775807}])"},
      {"an image count no request holds", R"([{"request_id":"x","tenant":"acme","model":"painter","images":9000000000000000000}])"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    UsageRig r;
    r.c->LedgerURL = "https://127.0.0.1:1";  // files reconciliation records too
    r.c->books.owners["n1"] = "owner";
    auto w = r.Post(row.records);
    ASSERT_EQ(w.status(), 200) << w.body;
    EXPECT_NE(w.body.find("\"refused\":[\"x\""), std::string::npos) << w.body;
    EXPECT_NE(w.body.find("\"charged\":0"), std::string::npos) << w.body;
    EXPECT_DOUBLE_EQ(r.Spent("acme"), 0);
    EXPECT_TRUE(r.c->earnReq.empty());
    if (auto t = r.c->quota.tokDay.find("acme"); t != r.c->quota.tokDay.end()) {
      EXPECT_GE(t->second.Tokens, 0);
    }
    // A refused ID is not spent: the same report in range charges later.
    {
      Lock held(r.c->mu);
      EXPECT_FALSE(r.c->chargedLocked(held).Get("x"));
    }
    // The next ordinary batch charges and saves.
    auto next = r.Post(R"([{"request_id":"ok","tenant":"acme","input_tokens":1000000}])");
    EXPECT_EQ(next.status(), 200) << next.body;
    EXPECT_EQ(next.body, "{\"charged\":1}\n");
    EXPECT_DOUBLE_EQ(r.Spent("acme"), 1);
    EXPECT_NE(r.StateText().find("\"spent\": 1"), std::string::npos);
  }
}

// A fixed charge out of range is dropped for good (its ID marked, nothing charged), and
// the reply says so among the refused records.
TEST(UsageCharging, OutOfRangeFixedChargesAreListedAsRefused) {
  UsageRig r;
  auto w = r.Post(R"([{"request_id":"neg","tenant":"acme","fixed":-1},
                      {"request_id":"huge","tenant":"acme","fixed":1e13},
                      {"request_id":"ok","tenant":"acme","fixed":2}])");
  ASSERT_EQ(w.status(), 200) << w.body;
  EXPECT_EQ(nlohmann::json::parse(w.body), nlohmann::json::parse(R"({"charged":1,"refused":["neg","huge"]})"));
  EXPECT_DOUBLE_EQ(r.Spent("acme"), 2);
}

// Rounding keeps every finite figure finite, however large.
TEST(UsageCharging, RoundingNeverOverflows) {
  EXPECT_EQ(round6(1.7e308), 1.7e308);
  EXPECT_EQ(round6(-1e305), -1e305);
  EXPECT_DOUBLE_EQ(round6(2.0000006), 2.000001);
  EXPECT_DOUBLE_EQ(round6(1.0000004), 1);
}

TEST(UsagePrices, LoadingThePriceList) {
  testing::TempDir dir;
  struct Row {
    std::string name, text;
    bool ok;
  } rows[] = {
      {"a list", R"({"credit_usd":0.01,"default":{"in_per_m":1},"models":{"m":{"per_image":0.5}}})", true},
      {"not json", "credit_usd=1", false},
      {"a wrong type", R"({"credit_usd":"cheap"})", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto path = dir.path() / "prices.json";
    ASSERT_TRUE(base::WriteFileAtomic(path, row.text));
    auto loaded = LoadPrices(path);
    ASSERT_EQ(loaded.has_value(), row.ok);
    if (!row.ok) continue;
    EXPECT_DOUBLE_EQ((*loaded)->CreditUSD, 0.01);
    EXPECT_DOUBLE_EQ((*loaded)->of("m").PerImage, 0.5);
    EXPECT_DOUBLE_EQ((*loaded)->of("m").InPerM, 0) << "a listed model takes nothing from the default";
    EXPECT_DOUBLE_EQ((*loaded)->of("other").InPerM, 1);
  }
  EXPECT_FALSE(LoadPrices(dir.path() / "missing.json"));
}

// A batch whose save fails answers 500 and keeps its charges in memory with their IDs;
// the retry charges nothing again, saves, and answers 200.
TEST(UsageDurability, FailedSaveThenRetry) {
  UsageRig r;
  const std::string batch = R"([{"request_id":"a","tenant":"acme","input_tokens":1000000}])";
  ASSERT_EQ(r.Post(R"([{"request_id":"first","tenant":"other","input_tokens":1}])").status(), 200);  // opens the spool
  r.BreakSaves();
  auto w = r.Post(batch);
  EXPECT_EQ(w.status(), 500);
  EXPECT_EQ(w.body, "could not persist\n");
  r.MendSaves();
  EXPECT_TRUE(r.c->chargedNew.contains("a"));
  EXPECT_EQ(r.Journal("acme").size(), 0u) << "the entry waits for its save";

  auto again = r.Post(batch);
  EXPECT_EQ(again.status(), 200);
  EXPECT_EQ(again.body, "{\"charged\":0}\n");
  EXPECT_DOUBLE_EQ(r.Spent("acme"), 1);
  EXPECT_EQ(r.Journal("acme").size(), 1u);
  EXPECT_TRUE(r.c->chargedNew.empty());

  // A fresh controller from the files knows the ID.
  r.c.reset();
  auto c = testing::NewTestController(r.clock);
  ASSERT_TRUE(c->LoadState((r.dir.path() / "st" / "state.json").string()));
  Lock held(c->mu);
  EXPECT_TRUE(c->chargedLocked(held).Get("a"));
  EXPECT_DOUBLE_EQ(c->books.accounts.at("acme").Spent, 1);
}

// While the spool has no file, the state file keeps every charged ID.
TEST(UsageDurability, MemoryOnlySpoolKeepsIDsInTheStateFile) {
  UsageRig r;
  std::filesystem::create_directories(r.dir.path() / "st" / "state.json.charged");  // cannot be a file
  EXPECT_EQ(r.Post(R"([{"request_id":"a","tenant":"acme","input_tokens":7}])").status(), 200);
  EXPECT_TRUE(r.c->chargedPath.empty());
  EXPECT_NE(r.StateText().find("\"charged\""), std::string::npos);
  r.c.reset();
  auto c = testing::NewTestController(r.clock);
  ASSERT_TRUE(c->LoadState((r.dir.path() / "st" / "state.json").string()));
  Lock held(c->mu);
  EXPECT_TRUE(c->chargedLocked(held).Get("a"));
}

// A restart on a full disk, where the spool cannot be compacted as it opens: the IDs it
// holds are still known, and a batch sent again charges nothing.
TEST(UsageDurability, SpooledIDsAreKnownOnAFullDisk) {
  UsageRig r;
  const std::string batch = R"([{"request_id":"a","tenant":"acme","input_tokens":1000000}])";
  ASSERT_EQ(r.Post(batch).body, "{\"charged\":1}\n");
  ASSERT_TRUE(r.c->chargedNew.empty()) << "the ID is in the spool alone";
  // A later save (a credit) leaves the ID out of the state file: only the spool has it.
  ASSERT_EQ(r.Call("POST", "/v1/accounts/acme/credit", R"({"credits":5,"source":"gift"})").status(), 200);
  ASSERT_EQ(r.StateText().find("\"charged\""), std::string::npos);
  r.Restart();
  spool::detail::SetFileOps({.write = [](int, const void*, size_t) -> ssize_t { return errno = EFBIG, -1; }});
  auto again = r.Post(batch);
  spool::detail::SetFileOps({});
  EXPECT_EQ(again.status(), 200) << again.body;
  EXPECT_EQ(again.body, "{\"charged\":0}\n");
  EXPECT_DOUBLE_EQ(r.Spent("acme"), 1);
}

// A spool file that is there but cannot be read (here: held open elsewhere, as when
// descriptors run out) leaves the charged IDs unknown: batches are refused, not charged
// blind, until it opens.
TEST(UsageDurability, AnUnreadableSpoolChargesNothing) {
  UsageRig r;
  const std::string batch = R"([{"request_id":"a","tenant":"acme","input_tokens":1000000}])";
  ASSERT_EQ(r.Post(batch).body, "{\"charged\":1}\n");
  ASSERT_EQ(r.Call("POST", "/v1/accounts/acme/credit", R"({"credits":5,"source":"gift"})").status(), 200);
  std::optional<spool::Opened<base::Time>> held;
  // Held open elsewhere from before the start, which opens the spool.
  r.Restart([&] {
    auto opened = spool::Spool<base::Time>::Open(r.dir.path() / "st" / "state.json.charged");
    ASSERT_TRUE(opened);
    held = std::move(*opened);
  });
  {
    auto w = r.Post(batch);
    EXPECT_EQ(w.status(), 500);
    EXPECT_EQ(w.body, "charged requests unreadable\n");
    EXPECT_EQ(r.Post(R"([{"request_id":"b","tenant":"acme","input_tokens":1000000}])").status(), 500);
    held.reset();
  }
  EXPECT_EQ(r.Post(batch).body, "{\"charged\":0}\n");
  EXPECT_EQ(r.Post(R"([{"request_id":"b","tenant":"acme","input_tokens":1000000}])").body, "{\"charged\":1}\n");
  EXPECT_DOUBLE_EQ(r.Spent("acme"), 2);
}

// IDs kept in memory while the spool had no file move to its file once it has one; if
// they cannot be written there, the state file keeps them.
TEST(UsageDurability, IDsLeavingTheMemorySpoolStayInTheStateUntilWritten) {
  UsageRig r;
  const std::filesystem::path spool_path = r.dir.path() / "st" / "state.json.charged";
  std::filesystem::create_directories(spool_path);  // cannot be a file
  const std::string a = R"([{"request_id":"a","tenant":"acme","input_tokens":1000000}])";
  ASSERT_EQ(r.Post(a).body, "{\"charged\":1}\n");
  ASSERT_TRUE(r.c->chargedPath.empty());
  std::filesystem::remove(spool_path);
  spool::detail::SetFileOps({.write = [](int, const void*, size_t) -> ssize_t { return errno = EFBIG, -1; }});
  auto b = r.Post(R"([{"request_id":"b","tenant":"acme","input_tokens":1000000}])");
  ASSERT_EQ(b.status(), 200) << b.body;
  EXPECT_EQ(r.c->chargedPath, spool_path.string());
  r.Restart();  // the old spool's last write fails too, as if the controller were killed
  spool::detail::SetFileOps({});
  EXPECT_EQ(r.Post(a).body, "{\"charged\":0}\n");
  EXPECT_DOUBLE_EQ(r.Spent("acme"), 2);
}

}  // namespace
}  // namespace controller
