// A stand-in receipt ledger for trying the platform on one machine: it enrols with a
// token of role ledger (or takes the identity kept in -dir from an earlier run), keeps
// its certificate current, takes nodes' signed receipts at /v1/attestations and serves
// them to the controller's reconciliation at /v1/records, until SIGINT or SIGTERM.
//
//   stand-in-ledger -dir ledger -controller URL -ca root.pem -token @ledger.token -listen 127.0.0.1:18443
//
// It prints one line a receipt ("receipt ID node N in I out O") and, once the controller
// has read the records twice since the last new one (so the first read has been
// processed), "records read by the controller: N". Its records live in memory only: a
// real platform brings its own ledger.
#include <chrono>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>

#include "base/flags.h"
#include "base/strings.h"
#include "pki/renew.h"
#include "platform/signals.h"
#include "testing/ledger/fakeledger.h"
#include "testing/peerid/peerid.h"

int main(int argc, char** argv) {
  using namespace std::chrono_literals;
  base::FlagSet flags("stand-in-ledger", base::ErrorHandling::kExitOnError);
  std::string* dir = flags.String("dir", "ledger", "folder holding the ledger's key, certificate and controller");
  std::string* controller = flags.String("controller", "https://127.0.0.1:18000", "controller URL (to enrol)");
  std::string* ca = flags.String("ca", "root.pem", "the platform's trust anchor (root.pem under two tiers)");
  std::string* token = base::SecretVar(flags, "token", "one-time join token of role ledger (first run only)");
  const std::stop_token stop = platform::StopOnSignals();
  std::string* listen = flags.String("listen", "127.0.0.1:18443", "address to listen on (the assignments' -ledger-url)");
  (void)flags.Parse(std::vector<std::string>(argv + 1, argv + argc));
  if (listen->empty()) {
    std::cerr << "stand-in-ledger: -listen needs a value\n";
    flags.Usage();
    return 2;
  }

  auto kept = std::filesystem::exists(std::filesystem::path(*dir) / "cert.pem")
                  ? peerid::Load("ledger", *dir)
                  : peerid::Enroll("ledger", *dir, *controller, *ca, *token);
  if (!kept) {
    std::cerr << "stand-in-ledger: " << kept.error().message() << "\n";
    return 1;
  }
  std::jthread keeper([k = *kept](std::stop_token st) {
    pki::Maintain(*k.id, st, k.controller, k.root_pem, std::chrono::seconds(0), "");
  });
  fakeledger::FakeLedger ledger(kept->id, *listen);
  std::cout << "ledger " << kept->id->Self().ID << " listening on " << ledger.URL() << std::endl;

  size_t printed = 0;
  size_t gets_at_new = 0;
  bool reported = true;
  while (!stop.stop_requested()) {
    const auto records = ledger.Records();
    for (; printed < records.size(); ++printed) {
      const auto& r = records[printed];
      std::cout << base::StrCat("receipt ", r.request_id, " node ", r.node_id, " in ", r.input_tokens, " out ",
                                r.output_tokens)
                << std::endl;
      gets_at_new = ledger.Gets();
      reported = false;
    }
    if (!reported && ledger.Gets() >= gets_at_new + 2) {
      std::cout << "records read by the controller: " << printed << std::endl;
      reported = true;
    }
    std::this_thread::sleep_for(100ms);
  }
  return 0;
}
