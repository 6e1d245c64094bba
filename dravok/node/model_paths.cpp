// Model file paths of an assignment made local to the node's model folder, and the
// drain time of a stop.
#include <chrono>
#include <filesystem>

#include "base/files.h"
#include "base/strings.h"
#include "dravok/node/serve.h"

namespace node {

namespace {
using namespace std::chrono_literals;
}  // namespace

// Keeps only the part after the last slash of either kind and puts it under folder: "/srv/m" with
// "x/y/a.gguf" gives "/srv/m/a.gguf". When either argument is empty, path comes back unchanged.
base::Result<std::string> localModelPath(std::string_view folder, std::string_view path) {
  if (folder.empty() || path.empty()) return std::string(path);
  const size_t cut = path.find_last_of("/\\");
  const std::string_view name = cut == std::string_view::npos ? path : path.substr(cut + 1);
  // A path ending in a slash leaves an empty name and is refused here, as are the dot names, which
  // would point at a folder.
  if (name.empty() || name == "." || name == ".." || name.find('\0') != std::string_view::npos)
    return std::unexpected(base::Error("model file " + base::GoQuote(path) + " is not a plain file name"));
  auto joined = base::SafeJoin(std::filesystem::path(folder), name);
  if (!joined) return std::unexpected(base::Error("model file " + base::GoQuote(path) + " is not a plain file name"));
  return joined->string();
}

// Edits a copy, so the caller's assignment stays as it was even when a later Aux path is refused.
base::Result<wire::Assignment> localizeAssignment(const wire::Assignment& a, std::string_view folder) {
  wire::Assignment out = a;
  out.File = BASE_TRY(localModelPath(folder, a.File));
  for (auto& f : out.Aux) f.File = BASE_TRY(localModelPath(folder, f.File));
  return out;
}

base::Duration stopTimeout(bool hard_stop) { return hard_stop ? base::Duration(2s) : base::Duration(60s); }

}  // namespace node
