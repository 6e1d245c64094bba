/*
 * Turns request files in the data folder into engine installs and writes the registry's engine
 * list for the node. Both request checks take the same path: find a request, claim the shared
 * installing flag, ask for the last preparation, install, then remove the request. A check that
 * loses the flag or finds nothing prepared returns with the request still in place, so a later
 * call can serve it. A failed install also loses its request, once its error text has been
 * written; a stop leaves the request and writes no failure.
 */
#include "client/share/requests.h"

#include <algorithm>
#include <system_error>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "dravok/wire/tables.h"

namespace velmor {

namespace {

namespace fs = std::filesystem;

struct EngineSpecsFile {
  std::vector<fit::EngineSpec> engines;
  BASE_JSON_FIELDS(Field("engines", &EngineSpecsFile::engines));
};

// Clears the installing flag on every way out.
class InstallingGuard {
 public:
  // Takes over a claim already made and does not set the flag itself. Build it only after TryStart
  // has returned true, or its destructor would end another task's claim.
  explicit InstallingGuard(std::atomic<bool>* flag) : flag_(flag) {}
  ~InstallingGuard() { flag_->store(false); }
  InstallingGuard(const InstallingGuard&) = delete;
  InstallingGuard& operator=(const InstallingGuard&) = delete;

 private:
  std::atomic<bool>* flag_;
};

// Tests and sets the flag in one atomic step, so of two tasks that both find it false only one
// gets true. A null flag counts as busy, and nothing is installed.
bool TryStart(std::atomic<bool>* flag) {
  bool expected = false;
  return flag != nullptr && flag->compare_exchange_strong(expected, true);
}

// A name that is one path element and no more.
bool SingleElement(std::string_view s) {
  // Two dots are refused anywhere, so "a..b" fails just as "../2" does, while "1.2" passes.
  return !s.empty() && s.find_first_of("/\\") == std::string_view::npos && s.find("..") == std::string_view::npos &&
         s.find('\0') == std::string_view::npos && s != ".";
}

// Failures to write a failure file or to remove a request are ignored.
void WriteFailure(const fs::path& path, const std::string& text) {
  (void)base::WriteFileAtomic(path, text, base::kModePublic);
}

void RemoveRequest(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

}  // namespace

std::string writeEngineSpecs(const InstallContext& ctx) {
  if (ctx.registry == nullptr) return "";
  auto reg = ctx.registry->current();
  if (!reg || reg->engines.empty()) return "";
  auto text = base::json::Encode(EngineSpecsFile{reg->engines});
  if (!text) return "";
  const fs::path path = ctx.data / "engine-specs.json";
  if (!base::WriteFileAtomic(path, *text, base::kModePublic)) return "";
  return path.string();
}

void installRequested(std::stop_token stop, InstallContext& ctx) {
  const fs::path requests = ctx.data / "requests";
  const fs::path need = requests / wire::kNeedSDCpp;
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link still counts as a request. A path
  // that cannot be examined counts as none.
  if (!fs::exists(fs::symlink_status(need, ec))) return;
  if (!TryStart(ctx.installing)) return;
  InstallingGuard guard(ctx.installing);
  std::optional<PreparedInstall> p = ctx.prepared ? ctx.prepared() : std::nullopt;
  if (!p || p->sd_dir.empty()) return;
  base::log::Info("installing stable-diffusion.cpp, which an assigned model needs");
  auto r = ensureRuntime(stop, *ctx.fetcher, ctx.registry, ctx.data, "sdcpp", nullptr, p->engine, ctx.defaults);
  // Looked at before the result, so that an install cut short by the stop is not reported to the
  // node as a failure.
  if (stop.stop_requested()) return;
  if (!r) {
    base::log::Warn("installing stable-diffusion.cpp failed", {{"err", r.error().message()}});
    WriteFailure(requests / wire::kFailedSDCpp, r.error().message());
  }
  // Reached after success and failure alike. The failure file is written first, so a node that
  // sees the request gone can already find the error.
  RemoveRequest(need);
}

void installDescribed(std::stop_token stop, InstallContext& ctx) {
  const fs::path requests = ctx.data / "requests";
  std::vector<std::string> names;
  std::error_code ec;
  // The error_code forms keep a missing or unreadable folder from throwing; the loop then ends
  // with the names read so far.
  for (fs::directory_iterator it(requests, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.starts_with(wire::kNeedEnginePrefix)) names.push_back(std::move(name));
  }
  // Directory order is unspecified; sorting makes the order of installs repeatable.
  std::sort(names.begin(), names.end());
  auto reg = ctx.registry ? ctx.registry->current() : nullptr;
  std::vector<std::pair<std::string, fit::EngineSpec>> todo;  // (ID from the file name, engine)
  if (reg) {
    for (const std::string& name : names) {
      std::string id = name.substr(wire::kNeedEnginePrefix.size());
      for (const fit::EngineSpec& e : reg->engines) {
        // "need-engine-alpha" gives the ID "alpha". An ID that matches no engine adds nothing
        // here, so its request file stays.
        if (e.ID == id) todo.emplace_back(id, e);
      }
    }
  }
  if (todo.empty()) return;
  // One claim covers the whole list, so no other request check can install between two of these
  // engines.
  if (!TryStart(ctx.installing)) return;
  InstallingGuard guard(ctx.installing);
  std::optional<PreparedInstall> p = ctx.prepared ? ctx.prepared() : std::nullopt;
  if (!p) return;
  for (const auto& [id, spec] : todo) {
    base::log::Info("installing an engine an assigned model needs", {{"engine", id}, {"version", spec.Version}});
    auto r = ensureDescribed(stop, *ctx.fetcher, ctx.registry, ctx.data, p->engine, nullptr, spec, ctx.defaults);
    // Leaves the request of this engine and those of the engines after it for a later call.
    if (stop.stop_requested()) return;
    if (!r) {
      base::log::Warn("installing an engine failed", {{"engine", id}, {"err", r.error().message()}});
      WriteFailure(requests / base::StrCat(wire::kFailedEnginePrefix, id), r.error().message());
    }
    RemoveRequest(requests / base::StrCat(wire::kNeedEnginePrefix, id));
  }
}

// All checks come before the install path is handed on, so a refused engine costs no download and
// creates no folder.
base::Result<std::filesystem::path> ensureDescribed(std::stop_token stop, Fetcher& fetcher, RegistryStore* registry,
                                                    const std::filesystem::path& data, std::string_view accelerator,
                                                    const ProgressText& progress, const fit::EngineSpec& spec,
                                                    const Defaults& defaults) {
  // The ID and version name the install folder: each must be one plain path element.
  if (!SingleElement(spec.ID)) {
    return base::Err(base::StrCat("engine ", base::GoQuote(spec.ID), ": the id is not a plain folder name"));
  }
  if (!SingleElement(spec.Version)) {
    return base::Err(base::StrCat("engine ", spec.ID, ": the version ", base::GoQuote(spec.Version),
                                  " is not a plain folder name"));
  }
  BuildChoice b = BASE_TRY(runtimeBuild(registry, spec.ID, accelerator, defaults));
  // The folder is named after the described version, so a different build must not land in it: a
  // registry build "3" for a description that pins "2" ends here.
  if (b.version != spec.Version) {
    return base::Err(base::StrCat("engine ", spec.ID, ": the registry's build is ", b.version,
                                  " but the description pins ", spec.Version));
  }
  return installBuild(std::move(stop), fetcher, data, data / "engines" / spec.ID / spec.Version, b.version, b.assets,
                      progress);
}

}  // namespace velmor
