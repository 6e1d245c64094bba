/*
 * Maps command names to functions and turns their outcomes into exit statuses. Dispatch looks up
 * the first argument in the table behind Commands and runs the entry on the remaining arguments.
 * Entries wrapped by StandardCommand return a base::Status, which becomes 0, or 1 after
 * CommandFailed has logged the error. Usage and UsageOf handle a wrong command line instead: they
 * write to standard error and end the process with status 2, so control does not come back to the
 * caller.
 */
#include "dravok/cli/commands.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/flags.h"
#include "base/log.h"
#include "base/strings.h"
#include "dravok/cli/ceremony.h"
#include "dravok/cli/controller.h"
#include "dravok/cli/node.h"
#include "dravok/cli/operator_commands.h"
#include "dravok/cli/seal.h"
#include "dravok/cli/serve.h"
#include "dravok/cli/conformance.h"
#include "dravok/cli/simulate.h"
#include "dravok/cli/verifier.h"

namespace cli {
namespace {

// One literal joined from adjacent pieces, so each line but the last needs its own line feed. A
// new command needs a line here as well as a table entry: the tests look for a line feed, two
// spaces, "dravok", and the name followed by a space or line feed.
constexpr std::string_view kUsage =
    "usage:\n"
    "  dravok probe      -engine name=dir ... -ref-model m.gguf       print the capability descriptor\n"
    "  dravok conformance -specs engines.json -id ENGINE -engine-dir DIR -model FILE   check a described engine before it is given to anyone\n"
    "  dravok list-gpus                                                       list the NVIDIA cards and their MIG instances, with the -devices value for each\n"
    "  dravok serve      -controller URL -ca root.pem -engine name=dir ... -ref-model m.gguf -key node.key [-name N] [-port P]\n"
    "  dravok verifier   -id NAME -listen :18600 [-snp-roots amd.pem] [-tdx-roots intel.pem] [-nras-keys keys.json]   an attestation verifier service\n"
    "  dravok controller -listen :18000 -catalog catalog.json [-tls-dir D -join-tokens role=tok,... -cert-ttl 24h]\n"
    "  dravok id         -key node.key                                   print this key's identity ID\n"
    "  dravok manifest   -in m.gguf [-model NAME -root root.pem -root-shares a,b,c]   print sha256/size (and a root-signed manifest)\n"
    "  dravok root-init  -shares 5 -threshold 3 -out DIR                  create the offline root CA, key split into shares\n"
    "  dravok intermediate -root root.pem -root-shares a,b,c -out TLSDIR [-ttl 720h]   issue the controller's CA\n"
    "  dravok kek-init   -shares 5 -threshold 3 -out DIR                  split a new master key into shares\n"
    "  dravok simulate   -trace gateway-trace.jsonl [-slots 4 -nodes 3 ...]   replay a request stream under several scaling policies (or -gen diurnal -o file to make one)\n"
    "  dravok seal       -in m.gguf -out m.owe -model NAME -kek-shares a,b,c   encrypt a model for the catalog\n"
    "operator commands (each also takes -controller URL -key operator.key -join-token T; -ca is the\n"
    "controller's trust anchor: root.pem under a two-tier CA, the folder's ca.pem under one tier):\n"
    "  dravok token      -ca root.pem -role node -ttl 1h [-bind ID] [-note N] [-trust owned]   print a one-time join token\n"
    "  dravok revoke     -ca root.pem -id IDENTITY [-reason R]            revoke an identity\n"
    "  dravok trust      -ca root.pem -id NODE -level owned               set a node's trust level\n"
    "  dravok invite     -ca root.pem [-credits 1000 -uses 1 -ttl 168h]   make a sign-up code with trial credits\n"
    "  dravok apikey     -ca root.pem -tenant T [-class internal] [-rpm 60] | -disable ID   issue or disable a user API key\n"
    "  dravok limits     -ca root.pem [-tenant T -rpm N -tpm N -tpd N]    show or set token and request limits\n"
    "  dravok credits    -ca root.pem [-tenant T [-add N -source gift]]   show balances, or credit an account\n"
    "  dravok payouts    -ca root.pem [-status S | -approve ID | -reject ID | -paid ID -ref R | -kyc S -tenant T]   payout requests and decisions\n"
    "  dravok audits     -ca root.pem [-json | -confirm NODE]             spot-check results and quarantines per node\n"
    "  dravok scaling    -ca root.pem                                     what the autoscaler sees and decided, and why replicas wait\n"
    "  dravok machines   -ca root.pem                                     each machine's memory: total, placed, free\n"
    "  dravok catalog-put -ca root.pem -file entry.json                   add or replace one catalog entry\n"
    "  dravok catalog-delete -ca root.pem -name MODEL                     remove a catalog entry";

}  // namespace

std::span<const Command> Commands() {
  // Built on the first call and kept until the process ends, so the spans and pointers handed out
  // stay valid. Entries without StandardCommand return their exit status themselves.
  static const std::vector<Command> table = {
      {"serve", ServeCommand},
      {"probe", StandardCommand("probe", ProbeCommand)},
      {"id", StandardCommand("id", IdCommand)},
      {"list-gpus", ListGpusCommand},
      {"controller", ControllerCommand},
      {"verifier", VerifierCommand},
      {"simulate", SimulateCommand},
      {"conformance", ConformanceCommand},
      {"root-init", StandardCommand("root-init", RootInitCommand)},
      {"intermediate", StandardCommand("intermediate", IntermediateCommand)},
      {"kek-init", StandardCommand("kek-init", KekInitCommand)},
      {"seal", StandardCommand("seal", SealCommand)},
      {"manifest", StandardCommand("manifest", ManifestCommand)},
      {"token", StandardCommand("token", TokenCommand)},
      {"revoke", StandardCommand("revoke", RevokeCommand)},
      {"apikey", StandardCommand("apikey", APIKeyCommand)},
      {"audits", StandardCommand("audits", AuditsCommand)},
      {"scaling", StandardCommand("scaling", ScalingCommand)},
      {"trust", StandardCommand("trust", TrustCommand)},
      {"invite", StandardCommand("invite", InviteCommand)},
      {"limits", StandardCommand("limits", LimitsCommand)},
      {"credits", StandardCommand("credits", CreditsCommand)},
      {"payouts", StandardCommand("payouts", PayoutsCommand)},
      {"machines", StandardCommand("machines", MachinesCommand)},
      {"catalog-put", StandardCommand("catalog-put", CatalogPutCommand)},
      {"catalog-delete", StandardCommand("catalog-delete", CatalogDeleteCommand)},
  };
  return table;
}

const Command* FindCommand(std::string_view name) {
  for (const auto& c : Commands()) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

int Dispatch(std::span<const std::string> args) {
  // Usage does not return, so args[0] below is read only when there is one.
  if (args.empty()) Usage();
  const Command* c = FindCommand(args[0]);
  // An empty run has to be caught here, since calling an empty std::function throws.
  if (c == nullptr || !c->run) Usage();
  // A view of the caller's strings, not a copy; with a command name alone it is empty.
  return c->run(args.subspan(1));
}

CommandFn StandardCommand(std::string_view name, CommandBody body) {
  // The closure copies the view, not the characters, so name must outlive the returned function.
  // The string literals in the table do.
  return [name, body = std::move(body)](std::span<const std::string> args) {
    auto st = body(args);
    if (!st) return CommandFailed(name, st.error());
    return 0;
  };
}

int CommandFailed(std::string_view name, const base::Error& err) {
  // The command name is the message and the error an attribute: a failed revoke logs a line ending
  // in ERROR revoke err="...".
  base::log::Error(name, {{"err", err}});
  return 1;
}

base::Status PrintResult(std::string_view text) {
  const size_t n = std::fwrite(text.data(), 1, text.size(), stdout);
  // fwrite may only fill the buffer, so a full disk can first show up in fflush. After a short
  // write the flush is skipped, which leaves errno as fwrite set it.
  if (n != text.size() || std::fflush(stdout) != 0)
    return base::Err(base::StrCat("write standard output: ", std::strerror(errno)));
  return base::Ok();
}

std::string_view UsageText() { return kUsage; }

void Usage() {
  // Pushes out buffered results first, so they come before the usage text when both streams go to
  // the same place.
  std::fflush(stdout);
  std::string text(kUsage);
  text.push_back('\n');
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
  // std::exit does not unwind the stack, so a caller's locals, such as a ShareWiper, are not
  // destroyed. Call this before secrets are loaded.
  std::exit(2);
}

void UsageOf(base::FlagSet& flags, std::string_view problem) {
  std::fflush(stdout);
  const std::string line = base::StrCat(flags.Name(), ": ", problem, "\n");
  std::fwrite(line.data(), 1, line.size(), stderr);
  // The problem line must be out before the flag list, which goes through the flag set's own
  // output stream.
  std::fflush(stderr);
  flags.Usage();
  // That stream is flushed explicitly, because flushing stderr need not cover what it still holds
  // when the process exits.
  flags.Output().flush();
  std::exit(2);
}

}  // namespace cli
