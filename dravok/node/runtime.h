// The node runtime's choice of engine kind for an assignment.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "dravok/node/engine/engine.h"
#include "dravok/wire/catalog.h"
#include "fit/engine_spec.h"

namespace node {

// The described kind when Runtime names an engine of specs and Kind is empty; otherwise by
// Kind: "sdcpp", "comfyui", and llama.cpp for anything else. The result depends only on
// the assignment and the table.
std::unique_ptr<engineKind> engineOf(const wire::Assignment& a, const std::map<std::string, fit::EngineSpec>& specs);

}  // namespace node
