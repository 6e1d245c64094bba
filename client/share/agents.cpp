// One node per NVIDIA GPU: the grouping, the node plan and the extra nodes (agents) beside
// the main node, each with its own key, join token, port, log and process-ID file.
#include <algorithm>
#include <system_error>

#include "base/files.h"
#include "base/log.h"
#include "base/strings.h"
#include "client/share/manager.h"
#include "client/share/procs/procs.h"

namespace velmor {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The bound is inclusive: a GPU reporting exactly 4 GiB gets its own group, and one with less gets
// none.
constexpr double kMinAgentGiB = 4;
constexpr size_t kMaxAgents = 16;

// Index 0 takes the plain main name, and any other index is placed between prefix and suffix, so
// the key of index 2 is node-gpu2.key. Nodes sharing one folder therefore never write over each
// other's files.
fs::path numbered(const fs::path& dir, int index, std::string_view main, std::string_view prefix,
                  std::string_view suffix) {
  if (index == 0) return dir / main;
  return dir / base::StrCat(prefix, index, suffix);
}

base::Duration clampDur(base::Duration d, base::Duration lo, base::Duration hi) { return std::clamp(d, lo, hi); }

}  // namespace

fs::path agentSpec::keyFile(const fs::path& dir) const { return numbered(dir, Index, "node.key", "node-gpu", ".key"); }
fs::path agentSpec::tokenFile(const fs::path& dir) const {
  return numbered(dir, Index, "join.token", "join-gpu", ".token");
}
fs::path agentSpec::logFile(const fs::path& dir) const { return numbered(dir, Index, "node.log", "node-gpu", ".log"); }
fs::path agentSpec::pidFile(const fs::path& dir) const { return numbered(dir, Index, "node.pid", "node-gpu", ".pid"); }

// An empty result means a single node for the whole machine. One GPU of another vendor is enough
// to turn the split off, and so is having fewer than two large enough cards. Groups hold the GPU's
// own index: cards 0, 1 and 2 with 8, 2 and 8 GiB give {0} and {2}.
std::vector<std::vector<int>> groupsOf(const MachineProfile& profile, std::string_view split) {
  if (split == "one") return {};
  for (const MachineGPU& g : profile.gpus)
    if (g.vendor != "nvidia") return {};
  std::vector<std::vector<int>> groups;
  for (const MachineGPU& g : profile.gpus)
    if (g.total_gib >= kMinAgentGiB) groups.push_back({g.index});
  if (groups.size() < 2) return {};
  if (groups.size() > kMaxAgents) groups.resize(kMaxAgents);
  return groups;
}

// Index is the position in the plan, not the GPU number: groups {0} and {2} give the second node
// Index 1, Devices {2} and Total 2. The result always has at least one entry, the main node at
// Index 0.
std::vector<agentSpec> Manager::plan() {
  const Config cfg = store.Get();
  std::vector<std::vector<int>> groups = Groups ? Groups(cfg.gpu_split) : std::vector<std::vector<int>>{};
  if (groups.size() < 2) return {agentSpec{.Index = 0, .Devices = {}, .Total = 1}};
  std::vector<agentSpec> out;
  for (size_t i = 0; i < groups.size(); ++i)
    out.push_back({.Index = static_cast<int>(i), .Devices = groups[i], .Total = static_cast<int>(groups.size())});
  return out;
}

// One tending pass. Entry i of agents_ belongs to planned_[i + 1], because planned_[0] is the main
// node. Entries are only appended here, so an existing one keeps its spec until stopAgents clears
// the list.
void Manager::stepAgents(std::stop_token stop, const Config& cfg) {
  if (planned_.size() < 2) {
    stopAgents();
    return;
  }
  while (agents_.size() + 1 < planned_.size()) agents_.push_back(agentChild{.spec = planned_[agents_.size() + 1]});
  for (agentChild& a : agents_) {
    if (a.pr) {
      if (!a.pr->exited()) {
        // Found running at a later tending: the start held, so its backoff starts over.
        a.backoff = 0s;
        continue;
      }
      // The lower bound gets the product off zero: repeated exits wait 5, 15, 45 and then 120
      // seconds.
      a.backoff = clampDur(3 * a.backoff, 5s, 120s);
      a.retryAfter = clock_.Now() + a.backoff;
      base::log::Warn("a GPU agent stopped", {{"index", a.spec.Index}, {"err", a.pr->err()}});
      a.pr.reset();
      refreshOwned();
    }
    if (clock_.Now() < a.retryAfter) continue;
    if (auto st = startAgent(stop, a, cfg); !st) {
      // Starting from zero, failed starts wait 10, 20, 40, 80, 160 and then 300 seconds.
      a.backoff = clampDur(2 * a.backoff, 10s, 300s);
      a.retryAfter = clock_.Now() + a.backoff;
      base::log::Warn("could not start a GPU agent", {{"index", a.spec.Index}, {"err", st.error()}});
    }
  }
}

base::Status Manager::startAgent(std::stop_token stop, agentChild& a, const Config& cfg) {
  auto token = joinToken(stop);
  if (!token) return base::Err("join token: " + token.error().message());
  const fs::path token_file = a.spec.tokenFile(dir);
  if (!token->empty()) BASE_TRY(base::WriteFileAtomic(token_file, *token, base::kModePrivate));
  std::optional<prepared> p;
  {
    // The lock covers only the copy, so mu_ is not held while the process starts.
    std::lock_guard l(mu_);
    p = prepared_;
  }
  if (!p) return base::Err("start agent: nothing is prepared");
  std::vector<std::string> argv = {NodeBin.string()};
  for (std::string& s : nodeArgsFor(*p, freePort(), a.spec, cfg)) argv.push_back(std::move(s));
  processPtr pr = BASE_TRY(Start(stop, argv, a.spec.logFile(dir)));
  // Set only once Start has succeeded, so an earlier failure leaves the slot empty for stepAgents
  // to retry. It must precede refreshOwned, which reads it.
  a.pr = pr;
  (void)base::WriteFileAtomic(a.spec.pidFile(dir), std::to_string(pr->pid), base::kModePrivate);
  watchToken(pr, token_file);
  refreshOwned();
  return base::Ok();
}

void Manager::stopAgents() {
  for (agentChild& a : agents_) {
    if (!a.pr) continue;
    processPtr pr = std::move(a.pr);
    a.pr.reset();
    endProcess(pr);
    std::error_code ec;
    fs::remove(a.spec.pidFile(dir), ec);
  }
  agents_.clear();
  refreshOwned();
}

// Rebuilds the whole list from the live handles, so it has to run after a handle is set or
// dropped.
void Manager::refreshOwned() {
  std::vector<ProcID> roots;
  if (child_) roots.push_back(static_cast<ProcID>(child_->pid));
  for (const agentChild& a : agents_)
    if (a.pr) roots.push_back(static_cast<ProcID>(a.pr->pid));
  setOwnedRoots(std::move(roots));
}

}  // namespace velmor
