// The control-plane object of `dravok controller`.
//
// Exported members are configuration: NewController gives the defaults, the start-up
// overwrites some from flags before the API is served, and nothing changes them
// afterwards. The other members are state guarded by `mu` (the journal handle by `jmu`,
// which is only ever taken while `mu` is held). Every method whose name ends in Locked
// takes the caller's lock on `mu` as proof and never takes it itself; handlers take
// `mu` for their work on the state, and let it go for work that reads no state (a save's
// writing, the catalog file, an attestation token's signatures).
//
//   auto c = controller::NewController(catalog);
//   c->Clock = &fake_clock;
//   BASE_TRY(c->LoadState("state.json"));
//   {
//     controller::Lock held(c->mu);
//     ...change state...
//     if (auto st = c->saveLocked(held); !st) log it;
//   }
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding.h"
#include "base/json.h"
#include "base/json_dynamic.h"
#include "base/result.h"
#include "base/secret.h"
#include "base/time.h"
#include "dravok/controller/accounts/account.h"
#include "dravok/controller/accounts/books.h"
#include "dravok/controller/attest/registry.h"
#include "dravok/controller/core/records.h"
#include "dravok/controller/core/clearance.h"
#include "dravok/controller/core/views.h"
#include "dravok/controller/core/ledger.h"
#include "dravok/controller/core/limits.h"
#include "dravok/controller/core/identities.h"
#include "dravok/controller/core/lock.h"
#include "dravok/controller/core/revoke.h"
#include "dravok/controller/core/tokens.h"
#include "dravok/controller/core/sidelog.h"
#include "dravok/controller/sched/place.h"
#include "dravok/controller/sched/scale.h"
#include "dravok/wire/catalog.h"
#include "dravok/wire/descriptor.h"
#include "net/http.h"
#include "receipt/spool/spool.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace pki {
class CA;
class Identity;
struct EnrollRequest;
}  // namespace pki

namespace controller {

struct Route;
class Undo;
struct SaveCache;

// A journal or payout-log line waiting for its save, with the change it belongs to (the
// Undo that made it; 0 for changes that are kept when their save fails).
struct QueuedEntry {
  std::string tenant;
  AccountEntry entry;
  uint64_t change = 0;
};
struct QueuedLine {
  std::string text;
  uint64_t change = 0;
};

// How long charged request IDs are kept (in the spool), and the ledger's records with them.
inline constexpr auto kChargedKeep = std::chrono::hours(72);

// The newest request ID moved into the charged-request spool: a spool put back without
// it (missing, or older than the state) would charge replayed requests again.
struct ChargedMark {
  std::string ID;
  base::Time At;
  BASE_JSON_FIELDS(Field("id", &ChargedMark::ID), Field("at", &ChargedMark::At));
};

// What one save writes, taken under mu (see saveLocked).
struct SaveBatch {
  std::optional<ChargedMark> charged_last;
  std::shared_ptr<SaveCache> cache;
  std::string path;
  std::optional<std::map<std::string, base::Time>> charged;  // the file's "charged" member
  std::set<std::string> charged_ids;  // the IDs of chargedNew among them
  uint64_t ledger_next = 0;
  int64_t ledger_dnext = 0;
  int64_t journal_end = 0;
  int64_t payout_end = 0;
  std::vector<QueuedEntry> journal;
  std::vector<QueuedLine> payouts;
  std::string payout_path;
};

using Duration = base::Duration;

// A map of records that the code owning them has not typed yet: kept as JSON values so
// that the state file carries them through unchanged.
using JSONMap = std::map<std::string, nlohmann::json>;

class Controller {
 public:
  explicit Controller(std::vector<wire::CatalogModel> catalog);
  ~Controller();
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  // ---- configuration ----
  bool AccountMerge = false;
  std::vector<wire::CatalogModel> Catalog;
  std::string CatalogPath;
  Duration MaxAge = std::chrono::seconds(120);
  Duration Liveness = std::chrono::seconds(15);
  // The one clock every decision reads (through Now).
  base::Clock* Clock = &base::SystemClock();
  std::shared_ptr<pki::CA> CA;  // none: plain HTTP, no caller checks, no enrolment
  std::map<std::string, std::string> JoinTokens;  // role -> static join token
  Duration CertTTL = std::chrono::hours(24);
  Duration ReenrollWindow = std::chrono::hours(24 * 30);
  bool OwnedConfidential = false;
  std::map<std::string, base::Bytes> AttestVerifiers;  // verifier id -> Ed25519 public key
  int AttestQuorum = 0;
  Duration AttestMaxTTL{0};
  double MinTEEDeposit = 0;
  // The transparency-log hook: statement type, name, data. Absent without a log.
  std::function<base::Status(std::string_view type, std::string_view name, std::string_view data)> Publish;
  std::map<std::string, double> ClassPrice;
  std::map<std::string, Duration> ClassHold;
  int AuditWindow = 20;
  double AuditThreshold = 0.7;
  double LikelihoodThreshold = -0.5;
  ::controller::CheckRates CheckRates;
  Duration RelayTTL = std::chrono::seconds(60);
  Duration RevocationWait = std::chrono::seconds(25);
  std::string StatePath;  // empty: nothing is persisted, no journal is written
  // Start even when a file beside the state (account journal, payout log, charged-request
  // spool) is missing or holds less than the state records: its loss is accepted.
  bool AcceptSideFileLoss = false;
  Duration FailureCooldown = std::chrono::minutes(10);
  Duration StartupGrace = std::chrono::minutes(3);
  Duration LostAfter = std::chrono::seconds(60);
  // The longest a money route waits for its change to be saved before it is taken back
  // (a disk that stays full); wall time, not Clock.
  Duration SaveWait = std::chrono::seconds(10);
  double MinGain = 1.5;  // 0 or less: no rebalancing

  // Guards every member below except the side logs (journalLog, payoutLog).
  std::mutex mu;

  // The owners of the state, each a struct in its own folder, guarded by mu.
  Books books{mu};
  Attestations attest{mu};
  TenantQuota quota{mu};
  OneTimeTokens oneTime{mu};
  Revocations revocation{mu};
  Identities idents{mu};
  Placements placement{mu};
  Scaling scaler{mu};

  std::shared_ptr<pki::Identity> tlsID;
  std::map<std::string, relayEntry> relays;
  std::unique_ptr<spool::Spool<base::Time>> charged;  // charged request IDs
  std::string chargedPath;
  // The spool in memory stands in for a file that exists but could not be read: the IDs
  // in that file are unknown, so usage is not charged until it opens.
  bool chargedBlind = false;
  // The spool's IDs oldest first, so that pruning touches only the ones it removes;
  // built from the spool (chargedOrderOf) on the first prune after it opens.
  std::deque<std::pair<base::Time, std::string>> chargedOrder;
  const void* chargedOrderOf = nullptr;

  // The save path (under mu): saveAsked counts the saves asked for, saveDone the newest
  // one that is on disk, saveTried the newest one a finished write covered (landed or
  // not); saving is true while one writer encodes and writes without mu, and saveCv
  // wakes the callers waiting for it when it is done. saveCache holds the records'
  // encoded forms (the writer's). saveWaiters holds every caller waiting, by the number
  // of the save it waits for, with the Undo of its change when it has one. After a
  // failed write, saveFailed holds the answer of each caller it covered until that
  // caller takes it, and saveOwed says that
  // memory holds changes no state on disk has (the housekeeping tick saves again).
  std::condition_variable saveCv;
  bool saving = false;
  uint64_t saveAsked = 0;
  uint64_t saveDone = 0;
  uint64_t saveTried = 0;
  uint64_t saveTaken = 0;  // the newest save a write has taken (being written or done)
  bool saveOwed = false;
  std::map<uint64_t, base::Status> saveFailed;
  std::map<uint64_t, Undo*> saveWaiters;
  // The change whose journal and payout-log lines are being queued (an Undo's number), and
  // the last number given.
  uint64_t changeTag = 0;
  uint64_t changeCount = 0;
  std::shared_ptr<SaveCache> saveCache;
  // The journal's and the payout log's lengths that the state on disk covers; -1 while
  // unknown (no limit).
  std::atomic<int64_t> journalDurable{-1};
  // Loaded without a state file: none on disk names the side files' lengths yet, so the
  // first save with lines first writes an empty state that names them (writeSave).
  std::atomic<bool> sideLengthsUnnamed{false};
  std::atomic<int64_t> payoutDurable{-1};
  // Charged IDs that a state on disk holds: they may move to the spool.
  std::set<std::string> chargedSaved;
  // The newest ID the spool holds on disk; saved (charged_last).
  std::optional<ChargedMark> chargedLast;

  // The two files of lines beside the state file; each has a lock of its own, taken by
  // the save's writer and never before mu.
  SideLog journalLog{"account journal"};
  SideLog payoutLog{"payout log"};
  // Tests: called before each step of a save that can fail ("journal write", "journal
  // sync", "journal cut", the same for "payout", and "state write", "state sync", "state
  // rename", "state dir sync"); an error fails the step as the system's would.
  std::function<base::Status(std::string_view point)> saveFault;


  ScalePolicy Scale;

  std::shared_ptr<const Profiles> Redundancy;

  // Serialises allow-list changes across publishing and changing, so the log and the
  // allow-list see them in one order. Taken before mu, never while holding it.
  std::mutex measureMu;

  TenantLimits DefaultLimits;
  PayoutPolicy Payout;
  double NodeShare = 0;
  Duration EarnHold{0};
  double MinDeposit = 0;
  double Penalty = 0;
  std::string LedgerURL;
  std::map<std::string, earnRec> earnReq;  // saved
  std::map<std::string, ledgerSeen> ahead;  // saved
  uint64_t ledgerNext = 0;                  // saved
  int64_t ledgerDNext = 0;                  // saved
  base::Time ledgerSynced;
  std::shared_ptr<const ::controller::Prices> Prices;  // none: billing off
  base::SecretBytes kek;

  // ---- operations ----

  base::Time Now() const { return Clock->Now(); }

  // Makes what memory holds durable: the whole state file written atomically (0600,
  // file and folder flushed), with the journal lines queued so far. Lets mu go while
  // the file is written (other callers' changes may be visible on return) and shares
  // one write among the callers that wait meanwhile (see state.cpp). Does nothing
  // without a state path. A failure leaves the old file as it was, and the changes the
  // failed write covered that an Undo holds are taken back (the others stay in memory
  // for the next save).
  base::Status saveLocked(const Lock& held);
  // The same for a change an Undo can take back. The wait ends when stop fires or
  // SaveWait passes: a change no write has taken yet is then taken back and an error
  // returned; one a write has taken is answered with that write's outcome.
  base::Status saveLocked(const Lock& held, Undo* undo, std::stop_token stop = {});
  // The records ("account:alice") of the changes an Undo holds whose save has neither
  // landed nor failed yet: kept changes must not be made on top of them, since such a
  // change could then no longer be taken back alone.
  std::set<std::string> pendingRecordsLocked(const Lock& held) const;
  // Waits (letting mu go) until none of the records is pending; false when stop fired or
  // SaveWait passed first.
  bool awaitRecordsLocked(const Lock& held, const std::set<std::string>& records, std::stop_token stop = {});
  // Waits (letting mu go) until the save being written, if any, has landed or failed, so
  // that what memory shows next is what the disk holds or will never hold.
  void awaitSaveLocked(const Lock& held);
  // The state file's text encoded in one pass from memory: what a save writes, without
  // the cache of encoded records.
  base::Result<std::string> encodeStateLocked(const Lock& held);
  // Reads the state file once at start-up and remembers the path (also when the file
  // does not exist yet, so later saves create it).
  base::Status LoadState(const std::filesystem::path& path);

  // Appends one line to the account journal; failures are logged, never returned.
  void journalWrite(const std::string& tenant, const AccountEntry& entry);
  // Appends the lines in one write and flushes them to disk; returns the journal's
  // length before and after. Without lines, both are its length now (0 when it does not
  // exist yet).
  base::Result<std::pair<int64_t, int64_t>> journalAppend(const std::vector<QueuedEntry>& lines);
  // At start: moves aside the journal's and the payout log's lines beyond what the
  // loaded state covers. An error stops the start.
  base::Status trimSideLogs(std::optional<int64_t> journal_end, std::optional<int64_t> payout_end);
  // At start, when the state file there names no journal or payout-log length: writes
  // it again, naming them. An error stops the start.
  base::Status nameSideLengthsLocked(const Lock& held);
  // At start: removes temporary files that saves of ours killed midway left beside the
  // state and catalog files.
  void removeLeftovers() const;
  // The sink an account carries: each entry is queued for journalWrite for that tenant,
  // written after the next successful saveLocked.
  std::function<void(const AccountEntry&)> journalSink(const std::string& tenant);
  // Visits every readable journal line in file order.
  base::Status readJournal(const std::function<void(const std::string&, const AccountEntry&)>& visit) const;
  // Fills every account's in-memory log with its newest entries from the journal.
  void loadJournalTailLocked(const Lock& held);
  // The charged-request spool, opened on first use and reopened when the state path
  // changes; a spool that cannot be opened is replaced by one in memory (chargedBlind
  // when a file was there).
  spool::Spool<base::Time>& chargedLocked(const Lock& held);
  // The spool's IDs oldest first (chargedOrder), built when the spool is new to it: at
  // load, so that no request waits for it, and again only after the spool is reopened.
  void orderChargedLocked(const Lock& held);

  // GET /v1/accounts/{tenant}/history (operator): the tenant's journal entries, oldest
  // first; query `limit` (default 1000) and `kind`.
  void accountHistory(const net::Request& req, net::ResponseWriter& w);

  // The account journal and the charged-request spool beside the state file.
  std::string journalPath() const;

  // ---- HTTP API ----

  // Tests answer routes in their handlers' place: set before Handler is called, it is
  // asked for each route, and a handler it returns replaces the controller's own.
  std::function<net::Handler(const Route&)> routeOverride;
  // The router of every route, each wrapped in the caller-role gate unless open.
  std::shared_ptr<net::Router> Handler();

  // ---- placement ----

  // Offers for up to model.Replicas nodes among the live nodes that are not busy.
  std::function<Offers(const NodeView& live, const std::set<std::string>& busy, const wire::CatalogModel& model)>
      place = [](const NodeView& live, const std::set<std::string>& busy, const wire::CatalogModel& model) {
        return ::controller::place(live, busy, model);
      };

  // Nodes heard from within LostAfter: a view of `nodes`, valid while mu is held and no
  // node is removed.
  NodeView liveLocked(const Lock& held) const;
  // Frees, without cooldown, the assignments whose file (name, address, aux files) is no
  // longer the one their model's catalog entry names; true when any was freed.
  bool releaseStaleFilesLocked(const Lock& held);
  // Frees the node's assignment and the rest of its pipeline, then replans and saves. A
  // failure (of the engine or the node) keeps the model off the node for FailureCooldown;
  // a release by policy (catalog, trust, attestation, quarantine, revocation) does not.
  enum class Release { kFailure, kPolicy };
  // A node was heard from now: its last report is now, and a node that had gone silent
  // is logged as back.
  void heardLocked(const Lock& held, const std::string& node);
  // Logs, once each, the nodes not heard from for longer than LostAfter.
  void logSilentLocked(const Lock& held, base::Time now);
  void releaseLocked(const Lock& held, const std::string& node, const std::string& reason,
                     Release cause = Release::kFailure);
  // Places the catalog's missing replicas; never saves.
  void replanLocked(const Lock& held);
  // Deletes every assignment of a model no longer in the catalog (no cooldown).
  void dropUncataloguedLocked(const Lock& held);
  // A head's workers as it sees them, when every one reports a live rpc instance.
  std::vector<wire::RPCPeer> rpcPeersLocked(const Lock& held, const wire::Assignment& a) const;

  // ---- housekeeping ----

  using Live = NodeView;
  // One housekeeping step; takes mu itself.
  void Reap();
  // Finishes or abandons moves in flight, then moves whole replicas to clearly faster
  // nodes; saves at its end.
  void rebalanceLocked(const Lock& held, const Live& live);
  // The busy set of a replan or rebalance widened by the placement rules: quarantined
  // or uncleared nodes, and nodes whose machine room lacks the memory.
  void excludeUnclearedLocked(const Lock& held, const Live& candidates, std::set<std::string>& busy,
                              const wire::CatalogModel& model) const;
  void excludeNoRoomLocked(const Lock& held, const Live& candidates, std::set<std::string>& busy,
                           const wire::CatalogModel& model) const;
  // Of the nodes, taken in order, the first whose machine room lacks `each_mib` on top of
  // what its assignments and the earlier nodes of the list already take; "" when all fit.
  // Placements that choose several members at once check them with it.
  std::string firstWithoutRoomLocked(const Lock& held, const Live& candidates, const std::vector<std::string>& ids,
                                     int64_t each_mib) const;

  // Hooks of the scheduler, accounts and attestation code that the core calls; the
  // defaults change nothing.
  void sampleAvailLocked(const Lock& held, base::Time now);
  bool autoscaleLocked(const Lock& held, base::Time now);
  int goalLocked(const Lock& held, base::Time now, const wire::CatalogModel& model) const;
  void placeRedundantLocked(const Lock& held, const Live& live, base::Time now);
  void placeSplitLocked(const Lock& held, const Live& live, std::set<std::string>& busy, base::Time now,
                        const wire::CatalogModel& model);
  void placeAutoLocked(const Lock& held, const Live& live, std::set<std::string>& busy, base::Time now,
                       const wire::CatalogModel& model);
  // Pipelines (sched/): each node's best GPU for a group, the group chosen for a model
  // (head first; empty when none holds it), and the storing of one placement.
  std::vector<gpuMember> gpuMembersLocked(const Lock& held, const Live& nodes, const std::set<std::string>& busy,
                                          int64_t min_device_mib) const;
  std::vector<gpuMember> autoGroupLocked(const Lock& held, const Live& nodes, const std::set<std::string>& busy,
                                         const wire::CatalogModel& model) const;
  void storePlacedLocked(const Lock& held, const std::string& node, wire::Assignment a, base::Time now,
                         std::set<std::string>& busy);
  void pruneNodeDaysLocked(const Lock& held, base::Time now);
  bool releaseEarningsLocked(const Lock& held, base::Time now);
  bool releaseDepositsLocked(const Lock& held, base::Time now);
  void pruneReconLocked(const Lock& held, base::Time now);

  // ---- autoscaling on gateway demand and redundancy targets (sched/autoscale.cpp, sched/redundancy.cpp) ----

  // POST /v1/demand (gateway), GET /v1/scaling and GET /v1/redundancy (operator).
  void reportDemand(const net::Request& req, net::ResponseWriter& w);
  void scaling(const net::Request& req, net::ResponseWriter& w);
  void redundancyView(const net::Request& req, net::ResponseWriter& w);
  // The catalog model a reported name stands for: the exact name, else the best
  // quality among the models serving it (the first on a tie); null when none.
  const wire::CatalogModel* resolveLocked(const Lock& held, const std::string& name) const;
  // The demand of the fresh reports for a model, and for every model at once.
  double loadLocked(const Lock& held, const std::string& model, base::Time now) const;
  std::map<std::string, double> loadsLocked(const Lock& held, base::Time now) const;
  // A model's whole replicas that are not draining, in ascending node order, and how
  // many of them have no fresh instance report.
  struct replicaSet {
    std::vector<std::string> nodes;
    int starting = 0;
  };
  replicaSet replicasLocked(const Lock& held, const std::string& model, base::Time now) const;
  // The replica a model gives up first among the nodes; empty when none may go.
  std::string pickVictimLocked(const Lock& held, const std::vector<std::string>& among, base::Time now,
                               const std::function<bool(const std::string&)>& filter = nullptr) const;
  // Cancels the node's replica when it is not serving yet, else sets it draining.
  void drainLocked(const Lock& held, const std::string& node, base::Time now, const std::string& why);
  void logScaleLocked(const Lock& held, base::Time now, const std::string& model, int from, int to,
                      const std::string& reason);
  // Gives up one replica of a scaled model whose node a model below its replicas needs.
  bool freeStarvedLocked(const Lock& held, base::Time now);
  // Availability of the nodes hosting a model, their failure domains taken as independent.
  double predictedLocked(const Lock& held, const std::vector<std::string>& hot, double site) const;
  // The model's whole replicas on online nodes, in ascending node order.
  std::vector<std::string> hotLocked(const Lock& held, const Live& online, const wire::CatalogModel& model,
                                     base::Time now) const;
  // A node for one more replica, preferring failure domains the model does not use yet.
  std::optional<std::pair<std::string, wire::Assignment>> spreadLocked(const Lock& held,
                                                                       const std::vector<std::string>& hot,
                                                                       const Live& online,
                                                                       const wire::CatalogModel& model,
                                                                       base::Time now) const;
  // How many of the most available hot replicas meet the model's target (at most max_hot).
  int keepLocked(const Lock& held, const std::vector<std::string>& hot, int max_hot,
                 const wire::CatalogModel& model) const;
  // A node's availability (0.9 when never sampled) and failure domain.
  double availOfLocked(const Lock& held, const std::string& node) const;
  std::string domainOfLocked(const Lock& held, const std::string& node) const;

  // ---- credit accounts, usage charging, earnings, deposits and payouts (accounts/) ----

  // Charged request IDs whose batch has not reached the spool yet; saved under the state
  // file's "charged" member until they are in the spool.
  std::map<std::string, base::Time> chargedNew;
  // Journal and payout-log lines of changes not yet saved: they go out after the next
  // successful save, and a change taken back drops its lines.
  std::vector<QueuedEntry> journalQueue;
  std::vector<QueuedLine> payoutQueue;
  // Called at each point where a change has become durable ("state" after the state
  // file's rename, "spool" after the charged IDs are synced, "journal" after queued
  // lines are written); lets the crash test stop the process exactly there.
  std::function<void(std::string_view point)> durableHook;

  // EarnHold when above zero, else 7 days.
  Duration earnHold() const;
  Duration payoutCooldown() const;
  double payoutMin() const;
  std::string payoutLogPath() const;
  // The state file's "charged" member: IDs not yet in the spool (all of them while the
  // spool has no file); none when empty.
  std::optional<std::map<std::string, base::Time>> chargedMemberLocked(const Lock& held) const;
  // The steps of saveLocked: take the batch under mu, write it without mu, then note it
  // done or put its lines back.
  SaveBatch takeSaveLocked(const Lock& held);
  void primeSaveCacheLocked(const Lock& held);
  base::Status writeSave(SaveBatch& b);
  void finishSaveLocked(const Lock& held, SaveBatch& b, uint64_t covers);
  void putBackLocked(const Lock& held, SaveBatch& b);
  // After a failed write that covered the saves up to covers: takes back the changes it
  // covered that can be, with the later ones made on top of them, and leaves each caller
  // its answer.
  void failSaveLocked(const Lock& held, uint64_t covers, const base::Status& err);
  // One write covering every save asked for so far, as the writer.
  void writeOnceLocked(const Lock& held);
  // The tenant's account, created empty with its journal sink when missing.
  Account& accountLocked(const Lock& held, const std::string& tenant);
  // Answers 409 "account merged into X" and returns true when tenant was merged away (a
  // merged-away name gets no keys, recovery codes or signup again).
  bool refuseMergedLocked(const Lock& held, const std::string& tenant, net::ResponseWriter& w) const;
  // The class a request is billed under (empty: ordinary) and its price factor.
  std::pair<std::string, double> paidClassLocked(const Lock& held, base::Time now, const Usage& u) const;
  // Books the owner's share of one charged request as a held earning.
  void earnLocked(const Lock& held, base::Time now, const std::string& cls, double amount, const Usage& u);
  // Moves the IDs of a saved batch into the spool and syncs it.
  void spoolChargedLocked(const Lock& held);
  std::shared_ptr<PayoutChannel> channel(const Lock& held, const std::string& name) const;
  // Why the account may not be paid out now; empty when it may.
  std::string payoutBlockLocked(const Lock& held, const Account& acct) const;
  void returnPayoutLocked(const Lock& held, ::controller::Payout& p, const std::string& status, const std::string& by,
                          const std::string& note, base::Time t);
  void finishPayoutLocked(const Lock& held, ::controller::Payout& p, Account& acct, const std::string& ref, base::Time t);
  // Queues the payout's current state for the payout log.
  void payoutLogLocked(const Lock& held, const ::controller::Payout& p);
  void creditAccount(const net::Request& req, net::ResponseWriter& w);
  void getAccount(const net::Request& req, net::ResponseWriter& w);
  void listAccounts(const net::Request& req, net::ResponseWriter& w);
  void listBalances(const net::Request& req, net::ResponseWriter& w);
  void recordUsage(const net::Request& req, net::ResponseWriter& w);
  void nodeToken(const net::Request& req, net::ResponseWriter& w);
  void contributions(const net::Request& req, net::ResponseWriter& w);
  void lockDeposit(const net::Request& req, net::ResponseWriter& w);
  void withdrawDeposit(const net::Request& req, net::ResponseWriter& w);
  void requestPayout(const net::Request& req, net::ResponseWriter& w);
  void cancelPayout(const net::Request& req, net::ResponseWriter& w);
  void listTenantPayouts(const net::Request& req, net::ResponseWriter& w);
  void setKYC(const net::Request& req, net::ResponseWriter& w);
  net::Handler decidePayout(std::string verb);
  void listPayouts(const net::Request& req, net::ResponseWriter& w);

  // ---- API keys, invites and signup, tenant keys, grants, recovery, trial claims, merges (accounts/) ----

  // Makes a key for the tenant and stores its record (fresh random bytes; no save, no
  // log, no test of the arguments). Returns the key text, shown once, and the record.
  base::Result<std::pair<std::string, APIKey>> newAPIKeyLocked(const Lock& held, const std::string& tenant,
                                                               const std::string& cls, int rpm,
                                                               const std::string& note);
  // "revoked", "used up", "expired" or "valid".
  std::string inviteStatusLocked(const Lock& held, const invite& inv) const;
  // Makes a new recovery code for the account, replacing its old one; no save.
  base::Result<std::string> newRecoveryLocked(const Lock& held, const std::string& tenant);
  // Merges one account into another after the checks; the refusal of the first check
  // that fails changes nothing. With undo, every record is remembered before it changes.
  std::expected<MergeResult, mergeRefusal> mergeLocked(const Lock& held, const std::string& from,
                                                       const std::string& to, base::Time t, const std::string& by,
                                                       Undo* undo = nullptr);
  void mergeAccounts(const net::Request& req, net::ResponseWriter& w);
  void issueAPIKey(const net::Request& req, net::ResponseWriter& w);
  void disableAPIKey(const net::Request& req, net::ResponseWriter& w);
  void listAPIKeys(const net::Request& req, net::ResponseWriter& w);
  void issueInvite(const net::Request& req, net::ResponseWriter& w);
  void listInvites(const net::Request& req, net::ResponseWriter& w);
  void revokeInvite(const net::Request& req, net::ResponseWriter& w);
  void signup(const net::Request& req, net::ResponseWriter& w);
  void listTenantKeys(const net::Request& req, net::ResponseWriter& w);
  void renameTenantKey(const net::Request& req, net::ResponseWriter& w);
  void revokeOtherTenantKeys(const net::Request& req, net::ResponseWriter& w);
  void addTenantKey(const net::Request& req, net::ResponseWriter& w);
  void disableTenantKey(const net::Request& req, net::ResponseWriter& w);
  void makeGrant(const net::Request& req, net::ResponseWriter& w);
  void listGrants(const net::Request& req, net::ResponseWriter& w);
  void revokeGrant(const net::Request& req, net::ResponseWriter& w);
  void recoverAccount(const net::Request& req, net::ResponseWriter& w);
  void issueRecovery(const net::Request& req, net::ResponseWriter& w);
  void claimTrial(const net::Request& req, net::ResponseWriter& w);

  // ---- trust registry (attest/) ----

  // At least one verifier and a quorum above zero.
  bool attestEnabled() const;
  // The longest token lifetime: AttestMaxTTL, or one hour when it is not above zero.
  Duration attestTTL() const;
  // Releases what ended attestations no longer allow and drops records whose until lies
  // more than 30 days back. Returns whether it dropped or released anything.
  bool lapseAttestationsLocked(const Lock& held, base::Time now);
  // Ends the node's current record; false when it has none or it is already revoked.
  bool revokeAttestLocked(const Lock& held, const std::string& node, const std::string& reason, base::Time now);
  void attestNonce(const net::Request& req, net::ResponseWriter& w);
  void attestSubmit(const net::Request& req, net::ResponseWriter& w);
  void putMeasurement(const net::Request& req, net::ResponseWriter& w);
  void revokeMeasurement(const net::Request& req, net::ResponseWriter& w);
  void revokeNodeAttest(const net::Request& req, net::ResponseWriter& w);
  void attestToken(const net::Request& req, net::ResponseWriter& w);
  void attestList(const net::Request& req, net::ResponseWriter& w);

  // ---- trust, clearance and territories (core/clearance.cpp) ----

  // The class a node may see without attestation, raised by a valid attestation.
  std::string baseClearanceLocked(const Lock& held, const std::string& node) const;
  std::string clearanceLocked(const Lock& held, const std::string& node) const;
  std::string effectiveTrustLocked(const Lock& held, const std::string& node) const;
  std::string attestRefNowLocked(const Lock& held, const std::string& node) const;
  // Empty when the node may hold the model, else why not.
  std::string whyNotLocked(const Lock& held, const std::string& node, const wire::CatalogModel& model) const;
  // After a placement round of model: with replicas still missing, records (and logs once
  // per model, node and reason) why each free live node was not given it; else forgets.
  void noteWaitingLocked(const Lock& held, const Live& live, const std::set<std::string>& free_before,
                         const wire::CatalogModel& model, bool short_of_want);
  // Empty when the node may keep its assignment of the model under the model's current
  // entry (clearance and trust, its node list, its excluded territories), else why not.
  std::string whyNotHolderLocked(const Lock& held, const std::string& node, const wire::CatalogModel& model) const;
  // Releases every assignment whose node the catalog entry of its model now refuses (a
  // tightened entry, a lapsed clearance); true when any went.
  bool releaseRefusedHoldersLocked(const Lock& held);
  // POST /v1/nodes/{id}/trust (operator).
  void setTrust(const net::Request& req, net::ResponseWriter& w);

  // ---- machine rooms ----

  std::map<std::string, MachineRoom> machinesLocked(const Lock& held, const Live& of) const;
  // GET /v1/machines (operator).
  void machineList(const net::Request& req, net::ResponseWriter& w);

  // ---- views for gateways ----

  // GET /v1/clusters and GET /v1/state (gateway).
  void clusters(const net::Request& req, net::ResponseWriter& w);
  void state(const net::Request& req, net::ResponseWriter& w);

  // ---- spot-check audits (accounts/) ----

  // The fraction of the node's requests the gateway should spot-check.
  double checkRateLocked(const Lock& held, const std::string& node) const;
  // Confirms a quarantined node's fraud and fines its owner the first time; false when
  // the node is not quarantined.
  bool confirmLocked(const Lock& held, const std::string& node, const std::string& by, base::Time now);
  // The fraud penalty: Penalty times basis, from the deposit first, then the balance.
  void slashLocked(const Lock& held, Account& acct, const std::string& node, base::Time now, double basis);
  // What setting a node's trust level does to its audits: a quarantined node loses its
  // quarantine, clean count, windows and suspicions (logged). False when not quarantined.
  bool liftQuarantineLocked(const Lock& held, const std::string& node);
  void recordAudit(const net::Request& req, net::ResponseWriter& w);
  void auditSummary(const net::Request& req, net::ResponseWriter& w);
  void confirmFraud(const net::Request& req, net::ResponseWriter& w);

  // ---- node protocol ----
  void registerNode(const net::Request& req, net::ResponseWriter& w);
  void assignment(const net::Request& req, net::ResponseWriter& w);
  void report(const net::Request& req, net::ResponseWriter& w);
  void failure(const net::Request& req, net::ResponseWriter& w);
  void key(const net::Request& req, net::ResponseWriter& w);

  // ---- TLS, enrolment, join tokens, renewal, revocation, relays ----

  // Loads or creates the CA in folder, issues the controller's own certificate, reads
  // the static join tokens ("role=token,..."), and returns the server context to
  // listen with (client certificates requested, checked against the CA).
  base::Result<std::shared_ptr<SSL_CTX>> enableTLS(const std::filesystem::path& folder,
                                                   std::string_view join_tokens);
  void enroll(const net::Request& req, net::ResponseWriter& w);
  void issueToken(const net::Request& req, net::ResponseWriter& w);
  void renew(const net::Request& req, net::ResponseWriter& w);
  void revokedList(const net::Request& req, net::ResponseWriter& w);
  void revoke(const net::Request& req, net::ResponseWriter& w);
  void registerRelay(const net::Request& req, net::ResponseWriter& w);
  void relayList(const net::Request& req, net::ResponseWriter& w);

  // Removes every stored token whose expiry lies more than 24 hours back.
  void pruneTokensLocked(const Lock& held);
  // What one admission changed, so that it can be taken back when issuing fails.
  struct admitUndo {
    std::string token;  // hash of the one-time token it spent, or ""
    bool set_trust = false;
    bool set_owner = false;
    std::optional<enrollment> before;  // the identity's enrolment record before it
  };
  // Admits the identity on a one-time token, its role's static token or as a known
  // identity; returns the ground ("one-time token", "static token", "known identity").
  base::Result<std::string> admitLocked(const Lock& held, const std::string& id, const pki::EnrollRequest& req,
                                        admitUndo* undo = nullptr);
  // Takes back what admitLocked recorded, then saves.
  void undoAdmitLocked(const Lock& held, const std::string& id, const admitUndo& undo);
  // Records that the identity now holds a certificate of the role, and saves.
  void noteIssuedLocked(const Lock& held, const std::string& id, const std::string& role);
  // Marks the identity revoked for good, wakes the revocation polls, drops its node and
  // frees its pipeline, and saves. Nothing happens when it is revoked already.
  void revokeLocked(const Lock& held, const std::string& id, const std::string& reason, const std::string& by);

  // ---- catalog, master key and data keys, tenant limits, ledger reconciliation ----

  // Whole-catalog checks: unique names and image models, territories, scaling fields,
  // and the manifests when there is a certificate authority.
  base::Status validateCatalog(const std::vector<wire::CatalogModel>& list) const;
  // Writes the catalog file (two-space indent, ".prev" copy, 0600); nothing without a
  // catalog path. Called holding catalogMu and not mu.
  base::Status persistCatalog(const std::vector<wire::CatalogModel>& list) const;
  // Serialises catalog changes, so that the catalog file is written without mu and the
  // catalog in memory changes only by the writer whose file is on disk. Taken before mu,
  // never while holding it.
  std::mutex catalogMu;
  // GET /v1/catalog, GET /v1/catalog/digests (operator, gateway), PUT and DELETE
  // /v1/catalog/{name} (operator).
  void catalogList(const net::Request& req, net::ResponseWriter& w);
  void catalogDigests(const net::Request& req, net::ResponseWriter& w);
  void catalogPut(const net::Request& req, net::ResponseWriter& w);
  void catalogDelete(const net::Request& req, net::ResponseWriter& w);
  // Rebuilds the master key from share texts and proves it on every sealed entry.
  base::Status SetKEK(const std::vector<std::string>& shares);
  // POST /v1/nodes/{id}/dek (the node itself): the data key of its assigned sealed model.
  void releaseKey(const net::Request& req, net::ResponseWriter& w);
  // The signed manifest for an assignment of the model, or none.
  std::optional<artifact::Signed> manifestLocked(const Lock& held, const std::string& model);
  // Signed manifests of unchanged entries: the same bytes every time (Ed25519 is
  // deterministic), so they are signed once per CA and entry fields.
  struct signedManifest {
    const pki::CA* ca = nullptr;
    std::string body_of;  // the manifest's JSON it was signed over
    artifact::Signed sig;
  };
  std::map<std::string, signedManifest> manifests;

  // The tenant's limits in force: its own where above 0, else the defaults' token limits.
  TenantLimits limitsOfLocked(const Lock& held, const std::string& tenant) const;
  // POST /v1/tenants/{tenant}/limits, GET /v1/limits (operator); POST /v1/limits/usage
  // (gateway).
  void setLimits(const net::Request& req, net::ResponseWriter& w);
  void listLimits(const net::Request& req, net::ResponseWriter& w);
  void exchangeMinute(const net::Request& req, net::ResponseWriter& w);

  // One pass over the ledger's pages with fetch; what changed and the error that ended it.
  ReconcileResult ReconcileOnce(const LedgerFetch& fetch);
  // Passes at once and then every interval until stop; saves after a pass that changed
  // anything. Returns at once without a ledger address.
  void ReconcileLoop(std::stop_token stop, Duration interval);
  // The ledger reader the loop uses: mutual TLS with a "ledger" peer when the controller
  // has its own identity, else plain HTTP.
  LedgerFetch ledgerFetch(std::stop_token stop) const;
  void ledgerSeenLocked(const Lock& held, const std::string& request, const std::string& node, int64_t in,
                        int64_t out, bool dispute, base::Time at);
  void settleReqLocked(const Lock& held, const std::string& request, const earnRec& rec, const ledgerSeen& seen);

 private:
  // Ends every node's failure cooldown for the model: its catalog entry changed (a
  // corrected URL, file or settings), so the failures seen under the old one say nothing.
  void liftCooldownLocked(const Lock& held, const std::string& model);
  // Marks busy every live node whose cooldown for the model has not passed.
  void addCoolingLocked(const Lock& held, const NodeView& live,
                        const std::string& model, base::Time now, std::set<std::string>& busy) const;
  // Places up to `want` replicas of one model (the replan's per-model step).
  void placeModelLocked(const Lock& held, const NodeView& live, base::Time now,
                        const wire::CatalogModel& model, int want);
  // What a replan keeps while it runs, so that a model's step does not walk every
  // assignment: each model's whole replicas (heads included; rpc workers and draining
  // nodes not), and the assigned nodes once a model needs them (taken_built).
  // storePlacedLocked keeps it current.
  struct replanIndex {
    std::map<std::string, int, std::less<>> have;
    bool taken_built = false;
    std::set<std::string> taken;
  };
  std::optional<replanIndex> replanIdx_;
  // Adds (by 1) or takes back (by -1) one stored assignment in the running replan's
  // index; nothing outside a replan.
  void countPlacedLocked(const Lock& held, const std::string& node, const wire::Assignment& a, int by);
  void assertHeld(const Lock& held) const;
  net::Handler gate(const Route& route, net::Handler h);
  void saveLogged(const Lock& held);
};

// A controller for the catalog with the defaults and empty state maps.
std::unique_ptr<Controller> NewController(std::vector<wire::CatalogModel> catalog);

}  // namespace controller
