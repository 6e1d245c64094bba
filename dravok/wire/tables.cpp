/*
 * Builds compiled regular expressions and fixed lookup data on first use and hands out references
 * to them. Each accessor keeps its value in a function-local static, so repeated calls return the
 * same object and concurrent first calls are serialised by the language. InitTables makes those
 * first calls up front, which turns a bad pattern into an abort at start-up instead of in the
 * middle of a command. The role gate is the one object that changes afterwards, and its mutex
 * covers both the mode and the recorded warnings.
 */
#include "dravok/wire/tables.h"

#include <re2/re2.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "base/strings.h"

namespace wire {
namespace {

// Compiles a fixed pattern; one that does not compile is a programming error.
const re2::RE2& Compile(const re2::RE2* re) {
  if (!re->ok()) {
    std::fprintf(stderr, "bad built-in pattern %s: %s\n", re->pattern().c_str(), re->error().c_str());
    std::abort();
  }
  return *re;
}

// The pattern is allocated with new and never deleted, so a thread still matching during program
// exit does not meet a destroyed object.
#define DV_PATTERN(fn, text)                               \
  const re2::RE2& fn() {                                   \
    static const re2::RE2& re = Compile(new re2::RE2(text)); \
    return re;                                             \
  }

}  // namespace

// One leading character plus at most 62 more caps the name at 63, and the narrower first class
// refuses names such as "-a" or ".a".
DV_PATTERN(AccountNamePattern, R"re(^[a-z0-9][a-z0-9._-]{0,62}$)re")
DV_PATTERN(CatalogNamePattern, R"re(^[A-Za-z0-9][A-Za-z0-9._:-]{0,63}$)re")
DV_PATTERN(DigestPattern, R"re(^[0-9a-f]{64}$)re")
DV_PATTERN(MachineGuidPattern, R"re(MachineGuid\s+REG_SZ\s+(\S+))re")
DV_PATTERN(GpuLinePattern, R"re(^GPU\s+(\d+):\s+(.*?)\s+\(UUID:\s+(GPU-[0-9A-Za-z-]+)\)\s*$)re")
DV_PATTERN(MigLinePattern, R"re(^\s+MIG\s+(\S+)\s+Device\s+(\d+):\s+\(UUID:\s+(MIG-[0-9A-Za-z-]+)\)\s*$)re")
DV_PATTERN(MigMemoryPattern, R"re((\d+)gb)re")
DV_PATTERN(DeviceUuidPattern, R"re(^(GPU|MIG)-[0-9A-Za-z-]+$)re")
DV_PATTERN(DeviceListPattern, R"re(^\s+([A-Za-z_]+?)(\d+):\s+(.*?)\s+\((\d+) MiB, (\d+) MiB free\)\s*$)re")

namespace {
// (?s) lets a dot match line breaks, so a block may span several lines, and the lazy .*? ends it
// at the first closing li tag instead of the last one on the page.
DV_PATTERN(BingBlock, R"re((?s)<li class="b_algo".*?</li>)re")
DV_PATTERN(BingLink, R"re((?s)<h2[^>]*>\s*<a[^>]*href="([^"]+)"[^>]*>(.*?)</a>)re")
DV_PATTERN(BingSnippet, R"re((?s)class="b_caption.*?<p[^>]*>(.*?)</p>)re")
DV_PATTERN(DdgBlock, R"re((?s)<div class="[^"]*result__body[^"]*".*?(?:</div>\s*</div>|$))re")
DV_PATTERN(DdgLink, R"re((?s)<a[^>]*class="result__a"[^>]*href="([^"]+)"[^>]*>(.*?)</a>)re")
DV_PATTERN(DdgSnippet, R"re((?s)class="result__snippet"[^>]*>(.*?)</a>)re")
DV_PATTERN(TagStripper, R"re((?s)<[^>]*>)re")
DV_PATTERN(BlockPage, R"re((?i)captcha|antispider|unusual traffic|are you a robot|安全验证|异常流量|verify you are human)re")
}  // namespace

#undef DV_PATTERN

// Initialisation is positional and all members share one type, so a swapped pair would compile;
// keep this list in the member order of SearchPatternSet.
const SearchPatternSet& SearchPatterns() {
  static const SearchPatternSet set = {BingBlock(), BingLink(), BingSnippet(), DdgBlock(),
                                       DdgLink(),   DdgSnippet(), TagStripper(), BlockPage()};
  return set;
}

const std::set<std::string, std::less<>>& E2EInnerPaths() {
  static const std::set<std::string, std::less<>> paths = {"/v1/chat/completions", "/v1/completions",
                                                           "/v1/embeddings"};
  return paths;
}

const std::string& BenchPrompt() {
  static const std::string prompt = [] {
    std::string s;
    for (int i = 0; i < 50; ++i) s += "The quick brown fox jumps over the lazy dog. ";
    return s;
  }();
  return prompt;
}

// The flag cannot be formed by putting dashes before the role: audio_vae becomes --audio-vae, with
// a hyphen.
const std::map<std::string, std::string, std::less<>>& AuxRoleFlags() {
  static const std::map<std::string, std::string, std::less<>> flags = {
      {"vae", "--vae"},       {"llm", "--llm"},     {"clip_l", "--clip_l"},
      {"clip_g", "--clip_g"}, {"t5xxl", "--t5xxl"}, {"audio_vae", "--audio-vae"},
  };
  return flags;
}

const std::vector<int>& InterruptSignals() {
  static const std::vector<int> signals = {SIGINT};
  return signals;
}

const std::vector<int>& HardStopSignals() {
  // A service manager's SIGTERM wants the node gone soon: drains of 2 s instead of 60 s.
  static const std::vector<int> signals = {SIGTERM};
  return signals;
}

std::string RoleGateState::Mode() const {
  std::lock_guard lock(mu_);
  return mode_;
}

void RoleGateState::SetMode(std::string mode) {
  std::lock_guard lock(mu_);
  mode_ = std::move(mode);
}

// Insert reports whether the key was new, so the test and the record are one step under the lock
// and two threads cannot both get true for the same pair.
bool RoleGateState::FirstWarning(std::string_view node_id, std::string_view role) {
  std::lock_guard lock(mu_);
  return warned_.insert(base::StrCat(node_id, "|", role)).second;
}

void RoleGateState::ResetForTest() {
  std::lock_guard lock(mu_);
  mode_ = "shadow";
  warned_.clear();
}

RoleGateState& RoleGate() {
  static RoleGateState* state = new RoleGateState;  // read by server threads until exit
  return *state;
}

void InitTables() {
  AccountNamePattern();
  CatalogNamePattern();
  DigestPattern();
  MachineGuidPattern();
  GpuLinePattern();
  MigLinePattern();
  MigMemoryPattern();
  DeviceUuidPattern();
  DeviceListPattern();
  SearchPatterns();
  E2EInnerPaths();
  BenchPrompt();
  AuxRoleFlags();
  InterruptSignals();
  HardStopSignals();
  RoleGate();
}

}  // namespace wire
