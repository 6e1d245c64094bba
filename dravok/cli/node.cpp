/*
 * Turns command-line flags into calls on the node and wire libraries and prints what they return.
 * The probe and identity commands pass failures up as a Status, while the GPU listing writes its
 * own error text and picks the exit status itself. The commands share no state, so none depends on
 * another having run.
 */
#include "dravok/cli/node.h"

#include <cstdio>
#include <stop_token>
#include <string>
#include <vector>

#include "base/flags.h"
#include "base/json.h"
#include "base/strings.h"
#include "dravok/cli/commands.h"
#include "dravok/node/probe/devices.h"
#include "dravok/node/probe/probe.h"
#include "dravok/wire/envelope.h"

namespace cli {

base::Status ProbeCommand(std::span<const std::string> args) {
  base::FlagSet flags("probe", base::ErrorHandling::kExitOnError);
  node::engineFlag engines;
  flags.Var(&engines, "engine",
            "llama.cpp build as name=dir (repeatable); names starting with \"cpu\" are CPU-only builds");
  std::string* ref_model = flags.String("ref-model", "", "reference GGUF model");
  std::string* name = flags.String("name", "", "node name (default: hostname)");
  BASE_TRY(flags.Parse(args));
  // The reference model is demanded only when a named engine needs it, so a probe whose engines do
  // not need one passes without -ref-model.
  if (engines.engines.empty() || (ref_model->empty() && engines.needsRef())) Usage();

  const wire::Descriptor d = node::probeAll(std::stop_token(), *name, engines, *ref_model);
  std::string text = BASE_TRY(base::json::EncodeIndent(d, "", "  "));
  text.push_back('\n');
  return PrintResult(text);
}

base::Status IdCommand(std::span<const std::string> args) {
  base::FlagSet flags("id", base::ErrorHandling::kExitOnError);
  std::string* key_path = flags.String("key", "node.key", "private key file (created if missing)");
  BASE_TRY(flags.Parse(args));

  const base::SecretBytes key = BASE_TRY(wire::loadOrCreateKey(*key_path));
  // A view into key, which therefore has to outlive the NodeID call below.
  const auto bytes = key.span();
  // The ID comes from the last 32 bytes alone: for a 64-byte key the offset is 32. The subtraction
  // is unsigned, so the key must hold at least 32 bytes.
  return PrintResult(base::StrCat(wire::NodeID(bytes.subspan(bytes.size() - 32)), "\n"));
}

int ListGpusCommand(std::span<const std::string> args) {
  // It has no flags and ignores its arguments, but asked for help it gives it, as every
  // command does, instead of running nvidia-smi.
  for (const auto& a : args) {
    if (a == "-h" || a == "-help" || a == "--h" || a == "--help") {
      base::FlagSet flags("list-gpus", base::ErrorHandling::kExitOnError);
      // Only the help word is parsed, so an ignored argument before it cannot raise a flag error
      // first.
      const std::vector<std::string> help = {a};
      (void)flags.Parse(help);
    }
  }
  auto gpus = node::listNvidiaGPUs(std::stop_token());
  if (!gpus) {
    std::string text = gpus.error().message() + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
    return 1;
  }
  if (auto st = PrintResult(node::describeGPUs(*gpus)); !st) {
    std::string text = st.error().message() + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    return 1;
  }
  return 0;
}

}  // namespace cli
