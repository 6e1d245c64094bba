// The node-side commands that do not start a node: probe, id and list-gpus.
#pragma once

#include <span>
#include <string>

#include "base/result.h"

namespace cli {

// dravok probe -engine name=dir ... [-ref-model m.gguf] [-name N]: prints the descriptor the
// node would register, as JSON indented by two spaces. Without -engine, or without
// -ref-model while a llama.cpp folder is named, prints the usage and exits 2.
base::Status ProbeCommand(std::span<const std::string> args);

// dravok id [-key node.key]: prints the key's identity ID, creating the key file (0600)
// when it does not exist.
base::Status IdCommand(std::span<const std::string> args);

// dravok list-gpus: lists the NVIDIA cards and MIG instances with the -devices value for
// each. Arguments are ignored. An error goes alone to standard error, with status 1.
int ListGpusCommand(std::span<const std::string> args);

}  // namespace cli
