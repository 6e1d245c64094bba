/*
 * Gives the caller a new engine kind of its own for an assignment; a Runtime not found in specs
 * falls through the Kind checks to llamaKind.
 */
#include "dravok/node/runtime.h"

#include "dravok/node/engine/described.h"
#include "dravok/node/media/kinds.h"

namespace node {


std::unique_ptr<engineKind> engineOf(const wire::Assignment& a, const std::map<std::string, fit::EngineSpec>& specs) {
  if (a.Kind.empty()) {
    if (auto s = specFor(specs, a.Runtime)) return std::make_unique<specKind>(std::move(*s));
  }
  if (a.Kind == "sdcpp") return std::make_unique<media::sdKind>();
  if (a.Kind == "comfyui") return std::make_unique<media::comfyKind>();
  return std::make_unique<llamaKind>();
}

}  // namespace node
