/*
 * Turns the serve command line into node settings, checks them and runs the node. ServeCommand
 * drives it: ParseServe fills a ServeSetup, then the thread count and GPU subset are applied,
 * engine specs are loaded into the settings, and the controller address and ports are checked.
 * Only then does node::serve take over with the finished configuration. A failure at any step ends
 * the command with an error status, so the order decides which problem the operator hears about
 * first.
 */
#include "dravok/cli/serve.h"

#include <cmath>
#include <cstdio>
#include <stop_token>

#include "base/log.h"
#include "base/secret.h"
#include "base/strings.h"
#include "dravok/cli/commands.h"
#include "dravok/node/engine/described.h"
#include "dravok/node/engine/engine.h"
#include "dravok/node/probe/devices.h"
#include "dravok/node/probe/run.h"
#include "platform/system.h"

namespace cli {

namespace {

// The highest port for which the largest offset still fits: 63535 + 2000 = 65535, the top of the
// TCP range.
constexpr int64_t kHighestPort = 63535;  // the image server takes port + 2000

// Joins the text and its newline first, so both go out in one fwrite and other stdio output cannot
// land between them.
void printErr(const std::string& text) {
  std::string line = text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

// Registers the flags, parses, checks, then copies the values over. The flag calls return pointers
// that hold the defaults until Parse has run, so nothing may be read from them earlier. The
// caller's handling decides whether a malformed flag comes back as an error or ends the process;
// the checks made here after parsing come back as errors either way.
base::Result<ServeSetup> ParseServe(std::span<const std::string> args, base::ErrorHandling handling) {
  base::FlagSet flags("serve", handling);
  node::engineFlag engines;
  // Takes its own value type because the flag may be repeated: each use adds one name=dir entry,
  // and a repeated name keeps the last one.
  flags.Var(&engines, "engine",
            "llama.cpp build as name=dir (repeatable); names starting with \"cpu\" are CPU-only builds (any other "
            "name must list a GPU)");
  std::string* ref_model = flags.String("ref-model", "", "reference GGUF model");
  std::string* controller = flags.String("controller", "https://127.0.0.1:18000",
                                           "controller URL (https needs -ca; plain http only for a controller "
                                           "without TLS)");
  std::string* key = flags.String("key", "node.key", "node private key file (created if missing)");
  std::string* name = flags.String("name", "", "node name (default: hostname)");
  // With the default, the node listens on 18101, its engine on 19101 and the image server on
  // 20101.
  int64_t* port = flags.Int(
      "port", 18101, "port of the node's OpenAI API (the engine itself listens on port+1000, loopback only)");
  std::string* ledger = flags.String("ledger", "", "receipt ledger URL (empty: the one the controller's assignment names)");
  std::string* ca = flags.String("ca", "",
                                 "the controller's trust anchor (PEM): root.pem under a two-tier CA, the folder's "
                                 "ca.pem under one tier; enables mutual TLS");
  std::string* join_token = base::SecretVar(flags, "join-token", "node join token issued by the operator");
  std::string* install = flags.String(
      "install-requests", "",
      "a folder where the node asks the client to install stable-diffusion.cpp when an assigned model needs it "
      "(the client watches it)");
  std::string* verifiers = flags.String("attest-verifiers", "",
                                        "inside a confidential VM: URLs of the attestation verifiers "
                                        "(comma-separated); the node then attests itself and renews");
  std::string* gpu_cmd = flags.String(
      "attest-gpu-cmd", "", "command that attests the GPU and prints the evidence JSON (nonce in $VELMOR_GPU_NONCE)");
  std::string* tsm =
      flags.String("attest-tsm", "", "configfs-tsm report directory (default /sys/kernel/config/tsm/report)");
  bool* e2e = flags.Bool("attest-e2e", false,
                         "with -attest-verifiers: also take end-to-end encrypted requests (the node makes a key, "
                         "commits to it in its attestation and renews it every round)");
  bool* search = flags.Bool("search", false,
                            "serve web search to the platform from this machine's address (queries leave from "
                            "here; off unless you turn it on)");
  std::string* specs = flags.String("engine-specs", "",
                                    "a JSON file describing extra engines that speak OpenAI-style HTTP (engine); a "
                                    "catalog entry's runtime names one");
  std::string* engine_root = flags.String(
      "engine-root", "", "the folder described engines (-engine-specs) are installed in, as <folder>/<id>/<version>");
  bool* comfy_keep = flags.Bool("comfy-keep-models", false,
                                "leave ComfyUI's models loaded (default: unload them after 5 idle minutes when "
                                "ComfyUI's queue is empty, so a shared GPU is not starved)");
  std::string* model_dir = flags.String("model-dir", "",
                                        "directory holding this node's model files, found by name (default: the "
                                        "catalog's path); an assigned model that is missing is downloaded here when "
                                        "the catalog gives a URL");
  std::string* model_ca = flags.String("model-ca", "",
                                       "a CA certificate file (PEM) trusted for model download addresses besides the "
                                       "system's, to serve models from an internal host over https");
  double* max_disk = flags.Float64("max-model-disk-gib", 0,
                                   "with -model-dir: keep at most this much model data (downloads that would exceed "
                                   "it are refused; 0: no cap)");
  std::string* devices = flags.String(
      "devices", "",
      "use only these GPUs of the machine, by number (e.g. 0,1): a machine with several cards runs one agent per "
      "card or group, each limited to its own; a MIG instance (or a card) can be named by its UUID instead (see "
      "list-gpus), one agent per instance");
  int64_t* cpu_threads = flags.Int("cpu-threads", 0,
                                   "threads for an engine that runs on the CPU (0: half of this machine's, which is "
                                   "enough to fill the memory bandwidth and leaves the rest to you)");
  // Given in GiB but kept as whole MiB: 1.5 becomes 1536, while 0.0001 is 0.1024 MiB and becomes
  // 0, which means no cap.
  double* share = flags.Float64("share-vram-gib", 0,
                                "offer at most this much memory per GPU to the platform (0: all that is free); the "
                                "rest stays yours");
  // On by default, so turning it off takes the form -model-bench=false.
  bool* bench = flags.Bool("model-bench", true,
                           "measure the model once the engine has loaded it (one ~500-token prompt, 64 tokens out) "
                           "and report the rates, so gateways route by this node's speed on this model");
  std::string* country = flags.String("country", "",
                                      "country this node is in (ISO 3166, e.g. HK): models whose licence excludes a "
                                      "territory are only given to nodes that say they are outside it");
  std::string* relay = flags.String("relay", "",
                                    "relay host:port, or \"auto\" for the nearest relay in the controller's signed "
                                    "list; the node then opens no inbound port (behind NAT)");
  // Errors from the flag set leave here without kUsageKind, which keeps them apart from the two
  // refusals below that ask for the usage text.
  BASE_TRY(flags.Parse(args));

  // The message stays empty because the usage text is the whole answer. A lone sd=sdcpp:/opt/sd
  // passes without -ref-model, but adding cpu=/opt/cpu makes the model required.
  if (engines.engines.empty() || (ref_model->empty() && engines.needsRef()))
    return std::unexpected(base::Error("", std::string(kUsageKind)));
  // Checked on the 64-bit value, before it is narrowed to int below, so an oversized number cannot
  // wrap into the valid range.
  if (*port < 1 || *port > kHighestPort)
    return std::unexpected(
        base::Error("-port " + std::to_string(*port) + " is outside 1..63535", std::string(kUsageKind)));

  ServeSetup out;
  // An alias into out, so filling c fills the result that is returned.
  node::serveConfig& c = out.cfg;
  c.country = *country;
  c.controller = *controller;
  c.keyPath = *key;
  c.name = *name;
  c.port = static_cast<int>(*port);
  c.engines = engines.engines;
  c.refModel = *ref_model;
  c.ledger = *ledger;
  c.caPath = *ca;
  c.joinToken = *join_token;
  c.relay = *relay;
  // Whole MiB, the fraction dropped.
  c.shareMB = static_cast<int64_t>(std::trunc(*share * 1024));
  c.modelDir = *model_dir;
  c.maxModelGiB = *max_disk;
  c.modelCA = *model_ca;
  c.comfyKeep = *comfy_keep;
  c.engineRoot = *engine_root;
  c.search = *search;
  c.attestVerifiers = *verifiers;
  c.attestGPUCmd = *gpu_cmd;
  c.attestTSM = *tsm;
  c.attestE2E = *e2e;
  c.installDir = *install;
  // The flag is positive and the setting negative, so the value is flipped: the default true gives
  // noModelBench = false.
  c.noModelBench = !*bench;
  // These three stay outside cfg because ServeCommand has to act on them itself before node::serve
  // runs.
  out.devices = *devices;
  out.cpu_threads = *cpu_threads;
  out.specs_path = *specs;
  return out;
}

// Tests the node's port first and then the engine's, and reports the first one taken, naming -port
// in both cases because that is the flag to change.
base::Status PortsFree(const node::serveConfig& cfg) {
  // Behind a relay the node opens no port of its own; its engine always listens on loopback.
  if (cfg.relay.empty()) {
    if (auto st = platform::LoopbackPortFree(cfg.port); !st)
      return base::Err(base::StrCat("the node's port ", cfg.port, " is taken (", st.error().message(),
                                    "): is another node running with this -port? Pick another -port"));
  }
  // Checked with or without a relay. For -port 18101 this is 19101; with a relay set, it is the
  // only port tested.
  const int engine = cfg.port + 1000;
  if (auto st = platform::LoopbackPortFree(engine); !st)
    return base::Err(base::StrCat("the engine's port ", engine, " (-port + 1000) is taken (", st.error().message(),
                                  "): another program listens there; pick another -port"));
  return base::Ok();
}

int ServeCommand(std::span<const std::string> args) {
  // With kExitOnError a malformed flag ends the process inside Parse. Errors that ParseServe makes
  // itself still come back here.
  auto setup = ParseServe(args, base::ErrorHandling::kExitOnError);
  if (!setup) {
    if (setup.error().Is(kUsageKind)) {
      // A port out of range has a message to show ahead of the usage text, while a missing -engine
      // or -ref-model has none.
      if (!setup.error().message().empty()) printErr(setup.error().message());
      Usage();
    }
    printErr(setup.error().message());
    return 2;
  }
  // Not part of the configuration passed on, so it has to be set before node::serve runs.
  node::setCPUThreads(static_cast<int>(setup->cpu_threads));
  // An empty list means no restriction, so the subset is applied only when GPUs were named. A list
  // that cannot be applied stops the start instead of falling back to all cards.
  if (!setup->devices.empty()) {
    if (auto st = node::applyDeviceSubset(setup->devices); !st) {
      printErr(st.error().message());
      return 2;
    }
  }
  // Called even without -engine-specs; the result then has to say whether there is anything to
  // use.
  auto specs = node::loadEngineSpecs(setup->specs_path);
  if (!specs) {
    base::log::Error("engine-specs", {{"err", specs.error()}});
    return 2;
  }
  // Two levels: the check above caught a failed load, and this one asks whether specs are present.
  // Without any, cfg.specs keeps its default.
  if (*specs) setup->cfg.specs = std::move(**specs);
  // Without an anchor the node talks plain HTTP: an https controller would fail every
  // handshake, so the start ends here with what is missing.
  if (setup->cfg.caPath.empty() && base::ToLower(setup->cfg.controller).starts_with("https:")) {
    printErr("serve: -controller " + setup->cfg.controller +
             " is https: give -ca, the controller's trust anchor (root.pem under a two-tier CA)");
    return 2;
  }
  // The ports the node will listen on must be its own: another program (or a second node
  // on the same -port) holding one would make every engine start or listen fail later.
  if (auto st = PortsFree(setup->cfg); !st) return CommandFailed("serve", st.error());
  // A default-made stop token can never request a stop, so the node runs until it ends by itself;
  // a clean end gives status 0.
  if (auto st = node::serve(std::stop_token(), setup->cfg); !st) return CommandFailed("serve", st.error());
  return 0;
}

}  // namespace cli
