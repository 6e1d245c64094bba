#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>

#include "base/encoding.h"
#include "base/files.h"
#include "base/json.h"
#include "dravok/controller/core/controller.h"
#include "testing/ctlkit/kit.h"
#include "pki/cert.h"
#include "pki/x509gen.h"

namespace controller {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
using testing::T0;
namespace fs = std::filesystem;

struct NodeKey {
  std::string id;
  base::Bytes pub;
};
NodeKey MakeNodeKey(uint8_t fill) {
  std::vector<uint8_t> seed(32, fill);
  auto key = *pki::KeyFromSeed(seed);
  auto pub = pki::PublicHalf(key);
  return {pki::ID(pub), base::Bytes(pub.begin(), pub.end())};
}

class StateTest : public ::testing::Test {
 protected:
  std::unique_ptr<Controller> Fresh() { return testing::NewTestController(clock_); }
  std::string path() const { return (dir_.path() / "state.json").string(); }
  std::string Save(Controller& c) {
    Lock held(c.mu);
    auto st = c.saveLocked(held);
    EXPECT_TRUE(st) << st.error().message();
    return *base::ReadFile(c.StatePath);
  }

  TempDir dir_;
  base::FakeClock clock_{T0()};
};

// Fills every member the state file carries.
void FillEverything(Controller& c) {
  NodeKey a = MakeNodeKey(1), b = MakeNodeKey(2);
  wire::Descriptor d;
  d.Node = "box";
  d.OS = "linux";
  d.Probed = T0();
  d.Backends.push_back({.Engine = "cpu", .Status = "ok", .Bench = wire::BenchResult{"CPU", 100, 10, ""}});
  c.idents.nodes[a.id] = d;
  c.idents.nodes[b.id] = d;
  c.idents.keys[a.id] = a.pub;
  c.idents.keys[b.id] = b.pub;
  wire::Assignment as;
  as.Model = "m";
  as.File = "m.gguf";
  as.Engine = "cpu";
  as.Workflow.bytes = R"({"k": [1, 2]})";
  c.placement.assigned[a.id] = as;
  c.revocation.revoked["dead"] = T0() - 1h;
  c.oneTime.tokens["hash"] = joinToken{.Role = "node", .Expires = T0() + 1h, .Issuer = "op", .Owner = "alice"};
  c.idents.enrolled[a.id] = enrollment{"node", T0()};
  c.idents.trust[a.id] = "owned";
  c.books.apiKeys["k1"] = APIKey{.ID = "k1", .Hash = "abc", .Tenant = "alice", .Class = "public", .RPM = 10,
                           .Grant = KeyGrant{.App = "app", .Budget = 5, .Created = T0()}};
  c.books.quarantined[b.id] = quarantine{.Reason = "failed two windows", .At = T0(),
                                   .Evidence = {{0.1, "similarity", "r1", T0()}}};
  c.books.clean[a.id] = 7;
  Account acct;
  acct.Tenant = "alice";
  acct.Gift = 1.5;
  acct.Spent = 0.25;
  acct.Pending.push_back(Earning{.Node = a.id, .Day = "2026-01-02", .Credits = 0.5, .Requests = 2, .Release = T0()});
  acct.Deposit.Gift = 2;
  acct.MergedInto = "bob";
  acct.Log.push_back(AccountEntry{.At = T0(), .Kind = "gift", .Credits = 1.5});
  c.books.accounts["alice"] = acct;
  c.books.invites["ih"] = invite{.Credits = 5, .Uses = 3, .Used = 1, .Expires = T0() + 24h, .RPM = 30, .Issuer = "op",
                           .Tenants = {"alice"}, .Created = T0()};
  c.books.owners[a.id] = "alice";
  c.books.nodeEarn[a.id] = NodeEarnings{.Requests = 3, .Credits = 1.25, .Unverified = 0.5};
  c.books.nodeDays[a.id] = {NodeDay{"2026-01-02", 0.5, 2}};
  c.books.keySpent["k1"] = 0.75;
  c.books.keyLastUsed["k1"] = T0();
  c.books.recovery["alice"] = recoveryRecord{.Hash = "x", .Created = T0()};
  c.books.payouts["po-1"] = Payout{.ID = "po-1", .Tenant = "alice", .Credits = 3, .Channel = "bank", .Destination = "x",
                             .Status = "paid", .Requested = T0(), .Eligible = T0(), .Paid = T0(), .Ref = "r"};
  c.quota.limits["alice"] = TenantLimits{5, 1000, 0};
  c.quota.tokDay["alice"] = dayTokens{"2026-01-02", 42};
  c.earnReq["req1"] = earnRec{a.id, "2026-01-02", 0.5, 10, 20, T0()};
  c.ahead["req2"] = ledgerSeen{b.id, 1, 2, true, T0()};
  c.ledgerNext = 18446744073709551615ull;
  c.ledgerDNext = 9;
  c.attest.attestRefs["ref"] = AttestRecord{.Ref = "ref", .Since = T0(), .Until = T0() + 1h, .Revoked = "measurement revoked"};
  c.attest.attestRefs["ref"].Claims.node_id = a.id;
  c.attest.attestCur[a.id] = "ref";
  c.attest.measurements["ab12"] = Measurement{.Name = "image v1", .Added = T0()};
  c.scaler.avail[a.id] = 0.93;
}

TEST_F(StateTest, EveryMemberRoundTrips) {
  auto c = Fresh();
  c->StatePath = path();
  FillEverything(*c);
  std::string first = Save(*c);
  struct stat st {};
  ASSERT_EQ(::stat(path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(first.starts_with("{\n \"nodes\": {\n  \"")) << first.substr(0, 40);
  EXPECT_EQ(first.find("\"log\""), std::string::npos) << "account logs live in the journal only";
  EXPECT_EQ(first.find("\"charged\""), std::string::npos);

  clock_.Advance(1h);
  auto back = Fresh();
  ASSERT_TRUE(back->LoadState(path()));
  // Writing the loaded state gives the same file.
  EXPECT_EQ(Save(*back), first);

  EXPECT_EQ(back->idents.keys, c->idents.keys);
  EXPECT_EQ(back->revocation.revoked, c->revocation.revoked);
  EXPECT_EQ(back->oneTime.tokens, c->oneTime.tokens);
  EXPECT_EQ(back->idents.enrolled, c->idents.enrolled);
  EXPECT_EQ(back->idents.trust, c->idents.trust);
  EXPECT_EQ(back->books.apiKeys, c->books.apiKeys);
  EXPECT_EQ(back->books.quarantined, c->books.quarantined);
  EXPECT_EQ(back->books.clean, c->books.clean);
  EXPECT_EQ(back->books.owners, c->books.owners);
  EXPECT_EQ(back->quota.limits, c->quota.limits);
  EXPECT_EQ(back->quota.tokDay, c->quota.tokDay);
  EXPECT_EQ(back->earnReq, c->earnReq);
  EXPECT_EQ(back->ahead, c->ahead);
  EXPECT_EQ(back->ledgerNext, c->ledgerNext);
  EXPECT_EQ(back->ledgerDNext, c->ledgerDNext);
  EXPECT_EQ(back->attest.attestCur, c->attest.attestCur);
  EXPECT_EQ(back->scaler.avail, c->scaler.avail);
  EXPECT_EQ(back->books.keySpent, c->books.keySpent);
  EXPECT_EQ(back->books.nodeDays, c->books.nodeDays);
  EXPECT_EQ(back->books.nodeEarn, c->books.nodeEarn);
  EXPECT_EQ(back->books.keyLastUsed, c->books.keyLastUsed);
  EXPECT_EQ(back->books.payouts, c->books.payouts);
  EXPECT_EQ(back->books.invites, c->books.invites);
  EXPECT_EQ(back->books.recovery, c->books.recovery);
  ASSERT_EQ(back->placement.assigned.size(), 1u);
  // The indented file lays the workflow out anew; only its white space changes.
  EXPECT_EQ(nlohmann::json::parse(back->placement.assigned.begin()->second.Workflow.bytes), nlohmann::json::parse(R"({"k": [1, 2]})"));
  ASSERT_EQ(back->idents.nodes.size(), 2u);
  const Account& acct = back->books.accounts.at("alice");
  EXPECT_EQ(acct.MergedInto, "bob");
  EXPECT_EQ(acct.Pending, c->books.accounts["alice"].Pending);
  EXPECT_EQ(acct.Deposit, c->books.accounts["alice"].Deposit);
  EXPECT_TRUE(acct.sink) << "loaded accounts carry the journal sink";

  // Every stored node counts as just seen, every assignment as just made.
  for (const auto& [id, d] : back->idents.nodes) EXPECT_EQ(back->placement.seen.at(id), clock_.Now()) << id;
  for (const auto& [id, a] : back->placement.assigned) EXPECT_EQ(back->placement.assignedAt.at(id), clock_.Now()) << id;
  EXPECT_TRUE(back->placement.instances.empty());
  EXPECT_TRUE(back->placement.cooldown.empty());
}

// A save re-encodes only the records that changed; the file must still be, byte for
// byte, the one-pass encoding of memory after every kind of change, including those a
// careless comparison misses (the same instant in another zone, 0 against -0, an
// account's log that is not saved).
TEST_F(StateTest, SavesMatchTheWholeEncodingAfterEachChange) {
  auto c = Fresh();
  c->StatePath = path();
  FillEverything(*c);
  NodeKey a = MakeNodeKey(1), b = MakeNodeKey(2);
  struct Step {
    const char* what;
    std::function<void(Controller&)> change;
  };
  const Step steps[] = {
      {"nothing", [](Controller&) {}},
      {"a nested field", [&](Controller& c) { c.idents.nodes[a.id].Backends[0].Bench->PromptTokS = 101; }},
      {"a record added", [&](Controller& c) { c.idents.nodes["zz"] = c.idents.nodes[a.id]; }},
      {"a record removed", [&](Controller& c) { c.idents.nodes.erase(b.id); }},
      {"the first and last keys", [&](Controller& c) {
         c.idents.trust["\x01<&>\xe2\x80\xa8"] = "a";
         c.idents.trust["\xff~"] = "b";
       }},
      {"the same instant in another zone", [](Controller& c) { c.revocation.revoked["dead"] = c.revocation.revoked["dead"].In(3600); }},
      {"minus zero", [](Controller& c) { c.books.keySpent["k1"] = -0.0; }},
      {"plus zero", [](Controller& c) { c.books.keySpent["k1"] = 0.0; }},
      {"a deposit's unlock time", [](Controller& c) { c.books.accounts["alice"].Deposit.Unlock = T0() + 1h; }},
      {"an account's log only", [](Controller& c) {
         c.books.accounts["alice"].Log.push_back(AccountEntry{.At = T0(), .Kind = "gift", .Credits = 1});
       }},
      {"a map emptied", [](Controller& c) { c.attest.measurements.clear(); }},
      {"a core map emptied", [](Controller& c) { c.placement.assigned.clear(); }},
      {"a charged ID", [](Controller& c) { c.chargedNew["req-9"] = T0(); }},
      {"ledger counters to zero", [](Controller& c) {
         c.ledgerNext = 0;
         c.ledgerDNext = 0;
       }},
      {"a map refilled", [](Controller& c) { c.attest.measurements["cd34"] = Measurement{.Name = "v2", .Added = T0()}; }},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.change(*c);
    const std::string saved = Save(*c);
    Lock held(c->mu);
    auto whole = c->encodeStateLocked(held);
    ASSERT_TRUE(whole) << whole.error().message();
    ASSERT_EQ(saved, *whole);
  }
}

// The save cache is filled at load, so that the first save after a start (Reap's, while
// nodes already poll) compares records instead of copying every one of them under mu;
// the saves from that cache still write the whole encoding.
TEST_F(StateTest, LoadFillsTheSaveCacheBeforeTheFirstSave) {
  {
    auto c = Fresh();
    c->StatePath = path();
    FillEverything(*c);
    Save(*c);
  }
  auto back = Fresh();
  ASSERT_TRUE(back->LoadState(path()));
  EXPECT_NE(back->saveCache, nullptr) << "the first save would copy every loaded record under mu";
  const std::function<void(Controller&)> changes[] = {
      [](Controller&) {},
      [](Controller& c) { c.idents.trust["after-load"] = "partner"; },
      [](Controller& c) { c.idents.nodes.erase(c.idents.nodes.begin()); },
      [](Controller& c) { c.books.accounts["alice"].credit("gift", 2); },
  };
  for (size_t i = 0; i < std::size(changes); ++i) {
    SCOPED_TRACE(i);
    changes[i](*back);
    const std::string saved = Save(*back);
    Lock held(back->mu);
    auto whole = back->encodeStateLocked(held);
    ASSERT_TRUE(whole) << whole.error().message();
    ASSERT_EQ(saved, *whole);
  }
}

// State files written by an earlier build (testdata/): every member filled, and one with
// charged IDs that the load moves into the spool. A load and a save must give the bytes
// that build gave, from the save's cache and from the one-pass encoding alike.
TEST_F(StateTest, FilesOfAnEarlierBuildLoadAndSaveToTheSameBytes) {
  const char* src = std::getenv("DV_SOURCE_DIR");
  const fs::path data = fs::path(src ? src : ".") / "dravok/controller/core/testdata";
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"state_every_member.json", "state_every_member.json"},
      {"state_charged_in.json", "state_charged_out.json"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.in);
    auto in = base::ReadFile(data / k.in);
    auto want = base::ReadFile(data / k.out);
    ASSERT_TRUE(in && want) << data;
    for (const auto& e : fs::directory_iterator(dir_.path())) fs::remove_all(e.path());
    ASSERT_TRUE(base::WriteFileAtomic(path(), *in));
    auto c = Fresh();
    ASSERT_TRUE(c->LoadState(path()));
    {
      Lock held(c->mu);
      auto whole = c->encodeStateLocked(held);
      ASSERT_TRUE(whole) << whole.error().message();
      EXPECT_EQ(*whole, *want);
    }
    EXPECT_EQ(Save(*c), *want);
  }
}

TEST_F(StateTest, EmptyStateWritesOnlyTheCoreMaps) {
  auto c = Fresh();
  ASSERT_TRUE(c->LoadState(path())) << "a missing file starts an empty controller";
  EXPECT_EQ(c->StatePath, path());
  EXPECT_FALSE(fs::exists(path()));
  // journal_end, payout_end: the journal's and the payout log's lengths this state
  // covers (none written yet).
  EXPECT_EQ(Save(*c),
            "{\n \"nodes\": {},\n \"keys\": {},\n \"assigned\": {},\n \"journal_end\": 0,\n \"payout_end\": 0\n}");
}

TEST_F(StateTest, NullOrMissingMemberKeepsTheMap) {
  struct Case {
    std::string name;
    std::string file;
    size_t want_nodes;  // the controller had one node before loading
    size_t want_trust;
  };
  const Case cases[] = {
      {"null", R"({"nodes":null,"trust":null})", 1, 1},
      {"missing", R"({})", 1, 1},
      {"empty object replaces", R"({"nodes":{},"trust":{}})", 0, 0},
      {"names match without case", R"({"NODES":{},"Trust":{"n":"owned","m":"partner"}})", 0, 2},
  };
  for (const auto& c : cases) {
    auto ctl = Fresh();
    ctl->idents.nodes["before"] = wire::Descriptor{};
    ctl->idents.trust["before"] = "volunteer";
    ASSERT_TRUE(base::WriteFileAtomic(path(), c.file));
    auto st = ctl->LoadState(path());
    ASSERT_TRUE(st) << c.name << ": " << st.error().message();
    EXPECT_EQ(ctl->idents.nodes.size(), c.want_nodes) << c.name;
    EXPECT_EQ(ctl->idents.trust.size(), c.want_trust) << c.name;
  }
}

TEST_F(StateTest, BadFileAppliesNothing) {
  NodeKey a = MakeNodeKey(1), b = MakeNodeKey(2);
  base::Bytes short_key(a.pub.begin(), a.pub.end() - 1);
  base::Bytes long_key = a.pub;
  long_key.push_back(0);
  struct Case {
    std::string name;
    std::string node;
    base::Bytes key;
  };
  const Case cases[] = {
      {"key of another node", a.id, b.pub},
      // The ID is the hash prefix of the stored bytes, but those are no Ed25519 key.
      {"short key", pki::ID(short_key), short_key},
      {"long key", pki::ID(long_key), long_key},
      {"empty key", pki::ID({}), {}},
  };
  for (const auto& c : cases) {
    std::string file = R"({"nodes":{"n":{"node":"x"}},"keys":{")" + c.node + R"(":")" + base::Base64Encode(c.key) +
                       R"("},"trust":{"n":"owned"},"accounts":{"alice":{"tenant":"alice"}},"charged":{"r":"2026-01-02T03:04:05Z"}})";
    ASSERT_TRUE(base::WriteFileAtomic(path(), file));
    auto ctl = Fresh();
    auto st = ctl->LoadState(path());
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().message(), "controller state " + path() + ": key for " + c.node + " does not match its ID")
        << c.name;
    EXPECT_TRUE(ctl->idents.nodes.empty() && ctl->idents.keys.empty() && ctl->idents.trust.empty() && ctl->books.accounts.empty()) << c.name;
    EXPECT_FALSE(ctl->charged) << c.name;
    EXPECT_FALSE(fs::exists(path() + ".charged")) << c.name;
  }

  ASSERT_TRUE(base::WriteFileAtomic(path(), R"({"nodes":{"n":{"node":7}}})"));
  auto ctl = Fresh();
  auto st = ctl->LoadState(path());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("controller state " + path() + ": json: cannot unmarshal"))
      << st.error().message();
  EXPECT_TRUE(ctl->idents.nodes.empty());
}

TEST_F(StateTest, ChargedMovesIntoTheSpool) {
  ASSERT_TRUE(base::WriteFileAtomic(
      path(), R"({"charged":{"req-1":"2026-01-02T03:04:05Z","req-2":"2026-01-02T03:04:06.5Z"},"trust":{"n":"owned"}})"));
  auto c = Fresh();
  ASSERT_TRUE(c->LoadState(path()));
  {
    Lock held(c->mu);
    auto& sp = c->chargedLocked(held);
    EXPECT_EQ(sp.Len(), 2u);
    EXPECT_EQ(sp.Get("req-2"), base::Time::FromUnix(1767323046, 500000000));
  }
  EXPECT_EQ(c->chargedPath, path() + ".charged");
  std::string saved = Save(*c);
  EXPECT_EQ(saved.find("\"charged\":"), std::string::npos) << saved;

  // The next start finds them in the spool file, not in the state file.
  c.reset();
  auto again = Fresh();
  ASSERT_TRUE(again->LoadState(path()));
  // Opened and ordered at load, before anything is served: the first prune walks nothing.
  ASSERT_TRUE(again->charged) << "the spool opens at load";
  EXPECT_EQ(again->chargedOrderOf, again->charged.get());
  EXPECT_EQ(again->chargedOrder.size(), 2u);
  Lock held(again->mu);
  EXPECT_EQ(again->chargedLocked(held).Get("req-1"), base::Time::FromUnix(1767323045));
}

TEST_F(StateTest, AccountLogComesBackFromTheJournal) {
  {
    auto c = Fresh();
    c->StatePath = path();
    Lock held(c->mu);
    for (std::string tenant : {"alice", "bob"}) {
      c->books.accounts[tenant].Tenant = tenant;
      c->books.accounts[tenant].sink = c->journalSink(tenant);
    }
    for (int i = 0; i < 450; ++i) {
      c->books.accounts["alice"].log(AccountEntry{.At = T0(), .Kind = "usage", .Credits = -1, .Note = std::to_string(i)});
    }
    c->books.accounts["bob"].log(AccountEntry{.At = T0(), .Kind = "gift", .Credits = 2});
    c->journalWrite("carol", AccountEntry{.At = T0(), .Kind = "gift"});  // no account
    EXPECT_EQ(c->books.accounts["alice"].Log.size(), 200u);
    ASSERT_TRUE(c->saveLocked(held));
  }
  auto c = Fresh();
  ASSERT_TRUE(c->LoadState(path()));
  const auto& log = c->books.accounts.at("alice").Log;
  ASSERT_EQ(log.size(), 200u);
  EXPECT_EQ(log.front().Note, "250");
  EXPECT_EQ(log.back().Note, "449");
  EXPECT_EQ(c->books.accounts.at("bob").Log.size(), 1u);
  EXPECT_FALSE(c->books.accounts.contains("carol"));

  // The loaded accounts write on into the same journal.
  Lock held(c->mu);
  c->books.accounts.at("bob").log(AccountEntry{.At = T0(), .Kind = "purchase", .Credits = 3});
  ASSERT_TRUE(c->saveLocked(held));
  int bobs = 0;
  ASSERT_TRUE(c->readJournal([&](const std::string& t, const AccountEntry&) { bobs += t == "bob"; }));
  EXPECT_EQ(bobs, 2);
}

TEST_F(StateTest, FailedSaveKeepsTheOldFile) {
  auto c = Fresh();
  c->StatePath = path();
  c->idents.trust["n"] = "owned";
  const std::string old = Save(*c);

  // Writes beyond a file size limit fail (also for root), part-way through the new file.
  c->books.invites["big"] = invite{.Note = std::string(1 << 16, 'x')};
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  base::Status st;
  {
    Lock held(c->mu);
    st = c->saveLocked(held);
  }
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, old_handler);
  EXPECT_FALSE(st);
  EXPECT_EQ(*base::ReadFile(path()), old);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 1)
      << "no temporary file is left behind";

  // A state folder that is a file.
  ASSERT_TRUE(base::WriteFileAtomic(dir_.path() / "plain", "not a folder"));
  c->StatePath = (dir_.path() / "plain" / "state.json").string();
  Lock held(c->mu);
  EXPECT_FALSE(c->saveLocked(held));
  EXPECT_EQ(*base::ReadFile(dir_.path() / "plain"), "not a folder");

  // Without a state path nothing is written and nothing fails.
  c->StatePath.clear();
  EXPECT_TRUE(c->saveLocked(held));
}

TEST(LockedMethods, RefuseALockThatIsNotMu) {
  auto c = NewController({});
  std::mutex other;
  EXPECT_DEATH(
      {
        Lock wrong(other);
        (void)c->saveLocked(wrong);
      },
      "without holding mu");
  EXPECT_DEATH(
      {
        Lock released(c->mu);
        released.unlock();
        (void)c->chargedLocked(released);
      },
      "without holding mu");
}

TEST(NewController, DefaultsAndCatalog) {
  wire::CatalogModel m;
  m.Name = "qwen";
  auto c = NewController({m});
  ASSERT_EQ(c->Catalog.size(), 1u);
  EXPECT_EQ(c->Catalog[0].Name, "qwen");
  EXPECT_EQ(c->MaxAge, 120s);
  EXPECT_EQ(c->Liveness, 15s);
  EXPECT_EQ(c->LostAfter, 60s);
  EXPECT_EQ(c->StartupGrace, 3min);
  EXPECT_EQ(c->FailureCooldown, 10min);
  EXPECT_EQ(c->ReenrollWindow, std::chrono::hours(720));
  EXPECT_EQ(c->MinGain, 1.5);
  EXPECT_EQ(c->CheckRates.SettledAfter, 2000);
  EXPECT_EQ(c->Scale.DrainGrace, 20s);
  EXPECT_EQ(c->Scale.DefaultSlots, 4);
  EXPECT_TRUE(c->StatePath.empty());
  EXPECT_FALSE(c->revocation.revWake->Closed());
}

}  // namespace
}  // namespace controller
