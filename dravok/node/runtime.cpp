#include "dravok/node/runtime.h"

#include "dravok/node/engine/described.h"

namespace node {

namespace {

// A kind whose engine this build cannot run yet: every prepare fails with a clear reason,
// so the assignment is reported as a failure rather than started.
class unavailableKind : public engineKind {
 public:
  unavailableKind(std::string name, std::string prefix) : name_(std::move(name)), prefix_(std::move(prefix)) {}
  std::string dir(const std::string& path) const override {
    return path.rfind(prefix_, 0) == 0 && !prefix_.empty() ? path.substr(prefix_.size()) : path;
  }
  prepResult prepare(std::stop_token, const prep&) override {
    return {.fail = "engine kind " + name_ + " is not available on this node"};
  }
  bool needsFile() const override { return name_ != "comfyui"; }
  base::Result<std::unique_ptr<engineProc>> start(const launch&) override {
    return base::Err("engine kind " + name_ + " is not available on this node");
  }
  bool healthy(std::stop_token stop, const std::string& base) override { return node::healthy(stop, base); }

 private:
  std::string name_, prefix_;
};

}  // namespace

std::unique_ptr<engineKind> engineOf(const wire::Assignment& a, const std::map<std::string, fit::EngineSpec>& specs) {
  if (a.Kind.empty()) {
    if (auto s = specFor(specs, a.Runtime)) return std::make_unique<specKind>(std::move(*s));
  }
  if (a.Kind == "sdcpp") return std::make_unique<unavailableKind>("sdcpp", "sdcpp:");
  if (a.Kind == "comfyui") return std::make_unique<unavailableKind>("comfyui", "");
  return std::make_unique<llamaKind>();
}

}  // namespace node
