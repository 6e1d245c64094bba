/*
 * Prepares and launches the two media engines. For stable-diffusion.cpp, prepare checks the
 * install, gets the auxiliary files one after another and remembers the fetcher's folder; start
 * then uses that folder to build local paths, so it relies on an earlier prepare on the same
 * object. The ComfyUI side passes its launch data straight to startComfy. Both start methods
 * return the concrete process as the engineProc base type and hand errors on unchanged.
 */
#include "dravok/node/media/kinds.h"

#include "base/strings.h"
#include "dravok/node/engine/described.h"
#include "dravok/node/media/comfy.h"
#include "dravok/node/media/sdfront.h"

namespace media {

namespace fs = std::filesystem;

fs::path auxPath(const fs::path& model_dir, const wire::AuxFile& f) {
  std::string name = f.File;
  // Both separators count, so "a/b\x.gguf" becomes "x.gguf"; a name without one is used whole.
  if (auto slash = name.find_last_of("/\\"); slash != std::string::npos) name = name.substr(slash + 1);
  return model_dir / name;
}

auxStatus ensureAux(std::stop_token stop, node::modelFetcher& fetcher, const wire::Assignment& a) {
  for (const wire::AuxFile& f : a.Aux) {
    wire::Assignment sub;
    // The role keeps this download's name apart from the main model's: model "m" with role "vae"
    // is fetched as "m/vae".
    sub.Model = a.Model + "/" + f.Role;
    sub.File = auxPath(fetcher.dir(), f).string();
    sub.URL = f.URL;
    auto r = fetcher.Ensure(stop, f.SHA256, f.Size, sub);
    if (!r) return {.progress = f.Role + " ", .err = r.error()};
    if (!r->ready) return {.progress = f.Role + " " + r->progress};
  }
  return {.ready = true};
}

base::Result<std::unique_ptr<node::engineProc>> comfyKind::start(const node::launch& l) {
  auto p = startComfy(l.dir, l.port, l.comfyKeep, l.a);
  if (!p) return std::unexpected(p.error());
  return std::unique_ptr<node::engineProc>(std::move(*p));
}

std::string sdKind::dir(const std::string& path) const {
  // "sdcpp:/opt/sd" gives "/opt/sd"; a path without the prefix comes back as it is.
  constexpr std::string_view prefix = "sdcpp:";
  return path.starts_with(prefix) ? path.substr(prefix.size()) : path;
}

node::prepResult sdKind::prepare(std::stop_token stop, const node::prep& p) {
  const bool video = p.a.SD && p.a.SD->Mode == "video";
  // Stands in for the start time when the caller passes no since; its value is lost after this
  // call.
  base::Time scratch;
  auto check = node::sdInstallFor(p.installDir, p.dir, video, p.since ? *p.since : scratch, p.now);
  // Failure is tested before readiness, so a failed install is not reported as one still to wait
  // for.
  if (!check.fail.empty()) return {.fail = check.fail};
  if (!check.ready) return {.wait = "waiting for stable-diffusion.cpp to be installed"};
  if (p.fetcher) {
    // Without a fetcher modelDir_ is not set here, and while it is empty start uses the File
    // values of the assignment.
    modelDir_ = p.fetcher->dir();
    auto aux = ensureAux(stop, *p.fetcher, p.a);
    if (aux.err) return {.fail = "model download failed: " + aux.err->message()};
    if (!aux.ready) return {.wait = "downloading the assigned model's further files", .progress = aux.progress};
  }
  return {.ready = true};
}

namespace {
// sd-cli runs in the render's temporary folder and sd-server in the engine folder, so a
// relative path is made absolute against the node's own working folder first.
std::string fromOurFolder(const std::string& path) {
  if (path.empty()) return path;
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  // If the path cannot be made absolute, the engine gets it unchanged rather than the start
  // failing here.
  return ec ? path : abs.lexically_normal().string();
}
}  // namespace

base::Result<std::unique_ptr<node::engineProc>> sdKind::start(const node::launch& l) {
  wire::Assignment a = l.a;
  a.File = fromOurFolder(l.file);
  // The engine loads the auxiliary files from where the fetcher put them.
  for (auto& f : a.Aux) f.File = fromOurFolder(modelDir_.empty() ? f.File : auxPath(modelDir_, f).string());
  auto p = startSD(l.dir, l.port, a);
  if (!p) return std::unexpected(p.error());
  return std::unique_ptr<node::engineProc>(std::move(*p));
}

}  // namespace media
