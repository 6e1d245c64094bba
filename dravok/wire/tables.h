// Package-wide tables of dravok: built once by InitTables before any command runs
// and only read afterwards (the role-gate state excepted, which has its own lock).
// The patterns are RE2 and are used for unanchored searches (RE2::PartialMatch,
// RE2::FindAndConsume) unless they carry anchors themselves.
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "dravok/wire/keys.h"  // the prefixes of keys, codes and tokens

namespace re2 {
class RE2;
}

namespace wire {

// Builds every table; a pattern that does not compile aborts the program.
void InitTables();

// Tenant and account names: "^[a-z0-9][a-z0-9._-]{0,62}$".
const re2::RE2& AccountNamePattern();
// Catalog entry names: "^[A-Za-z0-9][A-Za-z0-9._:-]{0,63}$".
const re2::RE2& CatalogNamePattern();
// SHA-256 fields of a catalog entry: 64 lower-case hex digits.
const re2::RE2& DigestPattern();
// The machine GUID in the registry query's output; group 1 is the GUID.
const re2::RE2& MachineGuidPattern();
// A card line of "nvidia-smi -L": groups index, name, UUID.
const re2::RE2& GpuLinePattern();
// A MIG line of "nvidia-smi -L": groups profile, device index, UUID.
const re2::RE2& MigLinePattern();
// The memory size inside a MIG profile name ("3g.40gb"): group 1 in GB.
const re2::RE2& MigMemoryPattern();
// The UUID form of a node's -devices entry.
const re2::RE2& DeviceUuidPattern();
// A device line of llama.cpp's device listing: groups backend, index, name,
// total MiB, free MiB.
const re2::RE2& DeviceListPattern();

// Patterns for reading web-search result pages.
struct SearchPatternSet {
  const re2::RE2& bing_block;
  const re2::RE2& bing_link;  // groups address, title
  const re2::RE2& bing_snippet;
  const re2::RE2& ddg_block;
  const re2::RE2& ddg_link;  // groups address, title
  const re2::RE2& ddg_snippet;
  const re2::RE2& tag;         // any HTML tag, for stripping
  const re2::RE2& block_page;  // a page that matches is a block page, not results
};
const SearchPatternSet& SearchPatterns();

// The error a search returns when the service refuses it for its rate.
inline constexpr std::string_view kSearchRateLimit = "search rate limit";
inline base::Error SearchRateLimitError() { return base::Error(std::string(kSearchRateLimit)); }

// Inner paths an end-to-end encrypted request may name at a node.
const std::set<std::string, std::less<>>& E2EInnerPaths();

// The speed-measurement prompt: "The quick brown fox jumps over the lazy dog. "
// fifty times (2250 characters).
const std::string& BenchPrompt();

// stable-diffusion.cpp flag for each auxiliary file role.
const std::map<std::string, std::string, std::less<>>& AuxRoleFlags();

// Signals that end the node's loop (the interrupt signal), and further signals for
// a hard stop (SIGTERM), after which the node drains for 2 s instead of 60 s.
const std::vector<int>& InterruptSignals();
const std::vector<int>& HardStopSignals();

// The role gate's mode ("shadow" until the controller's -role-gate sets it) and
// the set of node|role keys the shadow gate has already warned about.
class RoleGateState {
 public:
  std::string Mode() const;
  void SetMode(std::string mode);
  // Records the warning for this node and role; true only the first time.
  bool FirstWarning(std::string_view node_id, std::string_view role);
  // Back to the state at program start: "shadow" and no warnings (for tests).
  void ResetForTest();

 private:
  mutable std::mutex mu_;
  std::string mode_ = "shadow";
  std::set<std::string> warned_;
};
RoleGateState& RoleGate();

// Files of the install-request folder shared by the node and the desktop client's installer:
// the node writes need files, the client writes failed files. Engine files end in the id.
inline constexpr std::string_view kNeedSDCpp = "need-sdcpp";
inline constexpr std::string_view kFailedSDCpp = "failed-sdcpp";
inline constexpr std::string_view kNeedEnginePrefix = "need-engine-";
inline constexpr std::string_view kFailedEnginePrefix = "failed-engine-";

}  // namespace wire
