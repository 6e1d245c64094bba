/*
 * Turns specs from a table into running engine processes. Preparing an engine resolves its install
 * root and looks for the program there; if it is missing, an install request is filed and a
 * give-up clock runs on between calls. Starting resolves the root again, expands the spec's
 * templates into a command and spawns it. The install wait also serves stable-diffusion.cpp, which
 * passes its own program checks, file names, texts and limit. What lasts between calls is the
 * caller's clock and the files in the install folder, so the checks are made to be repeated until
 * they report ready or a failure.
 */
#include "dravok/node/engine/described.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <system_error>

#include "base/files.h"
#include "base/strings.h"
#include "dravok/wire/tables.h"
#include "net/client.h"

namespace node {

namespace fs = std::filesystem;

// An empty path is a success that holds no table, so a caller tests the Result first and then the
// optional inside it.
base::Result<std::optional<specTable>> loadEngineSpecs(const std::string& path) {
  if (path.empty()) return std::optional<specTable>();
  auto data = base::ReadFile(path);
  if (!data) return std::unexpected(data.error());
  auto t = fit::ParseEngineSpecs(std::string_view(*data));
  if (!t) return std::unexpected(t.error());
  return std::optional<specTable>(std::move(*t));
}

std::string specExpand(const std::string& tmpl, const std::string& file, int port, const fit::EngineSpec& spec,
                       const wire::Assignment& a) {
  // A limit or request of 0 or less counts as 1, and the smaller of the two wins: limit 4 with 8
  // requested gives 4, and an unset limit gives 1 whatever is requested.
  int maxp = spec.MaxParallel > 0 ? spec.MaxParallel : 1;
  int p = a.Parallel > 0 ? a.Parallel : 1;
  const std::array<std::pair<std::string_view, std::string>, 5> subs = {{
      {"{host}", "127.0.0.1"},
      {"{port}", std::to_string(port)},
      {"{model}", file},
      {"{ctx}", std::to_string(a.Ctx)},
      {"{parallel}", std::to_string(std::min(maxp, p))},
  }};
  std::string out;
  size_t i = 0;
  // Values are appended to out and the scan moves on in tmpl, so a brace inside a value is never
  // expanded. For port 19101, "{{port}}" becomes "{19101}": the first brace starts no key and is
  // copied, and the key matches from the second.
  while (i < tmpl.size()) {
    bool hit = false;
    if (tmpl[i] == '{') {
      for (const auto& [key, value] : subs) {
        // substr shortens its length at the end of the template, so a lone brace there compares
        // unequal and is copied.
        if (std::string_view(tmpl).substr(i, key.size()) == key) {
          out += value;
          i += key.size();
          hit = true;
          break;
        }
      }
    }
    if (!hit) out.push_back(tmpl[i++]);
  }
  return out;
}

specCmd specCommand(const std::string& root, const std::string& file, int port, const fit::EngineSpec& spec,
                    const wire::Assignment& a) {
  specCmd c;
  c.program = (fs::path(root) / spec.Exe).string();
  for (const auto& t : spec.Args) c.args.push_back(specExpand(t, file, port, spec, a));
  // Holds the spec's own entries only, in the spec's order and with duplicates kept; this
  // process's environment is added at spawn.
  for (const auto& t : spec.Env) c.env.push_back(specExpand(t, file, port, spec, a));
  return c;
}

base::Result<std::unique_ptr<execProc>> startSpec(const std::string& root, const std::string& file, int port,
                                                  const fit::EngineSpec& spec, const wire::Assignment& a) {
  specCmd c = specCommand(root, file, port, spec, a);
  // Resolved against this process's folder, because the child gets root as its working folder and
  // could look up a relative path from there.
  std::vector<std::string> argv = {fs::absolute(c.program).string()};
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  // Spawn adds these after this process's environment, so a later name wins.
  return execStart(std::move(argv), std::move(c.env), root);
}

bool specHealthy(std::stop_token stop, const std::string& base, const fit::EngineSpec& spec) {
  return healthy(std::move(stop), base, spec.HealthPath.empty() ? "/health" : spec.HealthPath);
}

namespace {

// Follows symlinks, so a link to a program counts and a dangling link does not. The error_code
// overloads turn a failed lookup into false instead of an exception.
bool isProgram(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec) && !fs::is_directory(p, ec);
}

}  // namespace

namespace {

// Stricter than isProgram: devices, pipes and sockets are refused too. A link to a regular file
// still passes.
bool isRegular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

struct installWait {
  std::string not_installed;  // failure without an install folder
  std::string failed_name, need_name;
  base::Duration limit;
  std::string too_late;
};

// The wait shared by described engines and stable-diffusion.cpp, once the program is missing.
installCheck waitForInstall(const std::string& installDir, const installWait& w, base::Time& since,
                            base::Time now) {
  // With no folder to ask through there is nothing to wait for, so this fails at once and leaves
  // the clock alone.
  if (installDir.empty()) return {.fail = w.not_installed};
  // The names hold a spec's id, which fit::Check vetted; join them safely all the same.
  auto failed = base::SafeJoin(installDir, w.failed_name);
  auto need = base::SafeJoin(installDir, w.need_name);
  if (!failed || !need) return {.fail = w.not_installed};
  // Looked at before the clock, so a reported failure wins over the time limit. Removing the file
  // and zeroing since means it is reported once and the next call begins a new wait; if the
  // removal fails, the next call finds the same report again.
  if (auto text = base::ReadFile(*failed, 64 << 10)) {
    std::error_code ec;
    fs::remove(*failed, ec);
    since = base::Time();
    return {.fail = "install failed: " + std::string(base::TrimSpace(*text))};
  }
  // A zero since means no wait is running. The limit test is strict: with 3 hours, a check at
  // exactly 3 hours still waits and one a second later gives up, which zeroes the clock again.
  if (since == base::Time()) {
    since = now;
  } else if (now - since > w.limit) {
    since = base::Time();
    return {.fail = w.too_late};
  }
  // Failures here are ignored: the node keeps waiting until the limit.
  if (base::EnsureDir(installDir, base::kModeExec)) {
    std::error_code ec;
    // symlink_status does not follow links, so even a dangling link counts as a request. A request
    // already there keeps its first timestamp, and the exclusive create will not overwrite one
    // that appears after this test.
    if (!fs::exists(fs::symlink_status(*need, ec)))
      (void)base::CreateFileExclusive(*need, base::FormatRFC3339(now.Truncate(std::chrono::seconds(1))),
                                      base::kModePublic);
  }
  // Neither ready nor fail is set, which callers read as "still waiting".
  return {};
}

}  // namespace

installCheck specInstallFor(const std::string& installDir, const std::string& root, base::Time& since,
                            base::Time now, const fit::EngineSpec& spec) {
  // Looked up afresh on each call and ahead of the wait, so a program that turns up counts even
  // past the limit or without an install folder.
  if (isProgram(fs::path(root) / spec.Exe)) {
    since = base::Time();
    return {.ready = true};
  }
  return waitForInstall(installDir,
                        {.not_installed = "engine " + spec.ID + " is not installed on this node",
                         .failed_name = std::string(wire::kFailedEnginePrefix) + spec.ID,
                         .need_name = std::string(wire::kNeedEnginePrefix) + spec.ID,
                         .limit = kEngineInstallLimit,
                         .too_late = "the client did not install engine " + spec.ID + " in time"},
                        since, now);
}

std::string findFFmpeg(const std::string& dir) {
  for (const fs::path& p : {fs::path(dir) / "ffmpeg", fs::path(dir) / "bin" / "ffmpeg"})
    if (isRegular(p)) return p.string();
  return "";
}

// Names only the first tool missing: with both absent it says sd-cli.
videoTools sdVideoReady(const std::string& dir) {
  if (!isRegular(fs::path(dir) / "sd-cli")) return {.missing = "sd-cli"};
  if (findFFmpeg(dir).empty()) return {.missing = "ffmpeg"};
  return {.ready = true};
}

installCheck sdInstallFor(const std::string& installDir, const std::string& dir, bool video, base::Time& since,
                          base::Time now) {
  // Both modes share one request name and one failure name below; only the programs looked for
  // differ.
  bool installed = video ? sdVideoReady(dir).ready : isProgram(fs::path(dir) / "sd-server");
  if (installed) {
    since = base::Time();
    return {.ready = true};
  }
  return waitForInstall(installDir,
                        {.not_installed = "stable-diffusion.cpp is not installed on this node",
                         .failed_name = std::string(wire::kFailedSDCpp),
                         .need_name = std::string(wire::kNeedSDCpp),
                         .limit = kSDInstallLimit,
                         .too_late = "the client did not install stable-diffusion.cpp in time"},
                        since, now);
}

std::vector<wire::EngineReport> specReports(const specTable* table) {
  std::vector<wire::EngineReport> out;
  if (table == nullptr) return out;
  for (const auto& [id, s] : *table) {  // a std::map iterates in ascending byte order
    // The limit falls back to 1 just as in specExpand, so the report agrees with the command line.
    out.push_back({.ID = s.ID,
                   .Version = s.Version,
                   .Roles = s.Roles,
                   .Determinism = s.Determinism,
                   .MaxParallel = s.MaxParallel > 0 ? s.MaxParallel : 1,
                   .ResumeFast = s.ResumeFast});
  }
  return out;
}

base::Result<std::string> specRoot(const std::string& engine_root, const std::string& dir,
                                   const fit::EngineSpec& spec) {
  if (engine_root.empty()) return dir;
  // fit::Check already refuses a path-like id or version; the joins refuse one as well.
  auto by_id = base::SafeJoin(engine_root, spec.ID);
  if (!by_id) return std::unexpected(by_id.error());
  // Id and version are joined one at a time, so each is checked as a name of its own: vx and 1.2
  // give engine_root/vx/1.2.
  auto root = base::SafeJoin(*by_id, spec.Version);
  if (!root) return std::unexpected(root.error());
  return root->string();
}

prepResult specKind::prepare(std::stop_token, const prep& p) {
  auto root = specRoot(p.engineRoot, p.dir, spec_);
  if (!root) return {.fail = "engine " + spec_.ID + ": " + root.error().message()};
  base::Time local;
  // Without a caller's clock, a local zero one starts a new wait on every call, so the limit is
  // never reached.
  base::Time& since = p.since != nullptr ? *p.since : local;
  installCheck c = specInstallFor(p.installDir, *root, since, p.now, spec_);
  if (!c.fail.empty()) return {.fail = c.fail};
  if (c.ready) return {.ready = true};
  return {.wait = "waiting for the client to install an engine: " + spec_.ID};
}

base::Result<std::unique_ptr<engineProc>> specKind::start(const launch& l) {
  // Nothing is remembered from prepare, so the launch must carry the same engineRoot and dir for
  // the checked program to be the one started.
  auto root = specRoot(l.engineRoot, l.dir, spec_);
  if (!root) return std::unexpected(root.error());
  auto p = startSpec(*root, l.file, l.port, spec_, l.a);
  if (!p) return std::unexpected(p.error());
  return std::unique_ptr<engineProc>(std::move(*p));
}

bool specKind::healthy(std::stop_token stop, const std::string& base) {
  return specHealthy(std::move(stop), base, spec_);
}

}  // namespace node
