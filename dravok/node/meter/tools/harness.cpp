// Starts a node API for the Node.js tests: the fake llama-server, the fake receipt
// ledger (plain HTTP) and a metering proxy with an end-to-end key, all on loopback.
// Prints one JSON line with the addresses and the key, then serves until standard
// input closes. With "--node DIR LEDGER [BYTES]" the node key and receipt spool live in DIR
// and receipts go to the ledger at LEDGER (for tests that kill the node and restart it);
// BYTES sets the size of the engine's answer; a further "hold-end" holds every metered
// reply just before its end (printing {"held":true}) for a test that kills the node there.
//
//   {"api":"http://127.0.0.1:...","ledger":"http://127.0.0.1:...","node_id":"...",
//    "e2e":{"kem":32,"key":"<base64>","ref":"ref-js"}}
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "base/encoding.h"
#include "dravok/node/meter/e2e_serve.h"
#include "dravok/node/meter/proxy.h"
#include "dravok/node/meter/submitters.h"
#include "dravok/node/meter/test_util.h"
#include "dravok/wire/tables.h"
#include "testing/ledger/fakeledger.h"

int main(int argc, char** argv) {
  using nlohmann::json;
  wire::InitTables();
  std::string content = "Hello from the fake engine";
  std::filesystem::path node_dir;
  std::string ledger_url;
  bool hold_end = false;
  if (argc > 3 && std::string_view(argv[1]) == "--node") {
    node_dir = argv[2];
    ledger_url = argv[3];
    if (argc > 4) content = std::string(std::stoul(argv[4]), 'x');
    if (argc > 5 && std::string_view(argv[5]) == "hold-end") hold_end = true;
  } else if (argc > 1) {
    content = argv[1];
  }
  auto engine = node::metertest::FakeEngine::Start(json{{"content", content}});
  if (!engine) {
    std::fprintf(stderr, "harness: %s\n", engine.error().message().c_str());
    return 1;
  }
  node::metertest::Scratch dir;
  fakeledger::FakeLedger ledger;
  if (node_dir.empty()) node_dir = dir.path();
  if (ledger_url.empty()) ledger_url = ledger.URL();
  auto key = wire::loadOrCreateKey(node_dir / "node.key");
  auto e2e_key = e2e::GenerateKey(0x0020);
  if (!key || !e2e_key) {
    std::fprintf(stderr, "harness: no keys\n");
    return 1;
  }
  auto proxy = node::newMeteringProxy((*engine)->URL(), key->span(), "llama", ledger_url);
  proxy->spoolPath = node::receiptSpoolPath((node_dir / "node.key").string());
  proxy->startSubmitter();
  if (hold_end) {
    // Every reply stops just before its end, its receipt spooled as pending, for a test
    // that kills the node there.
    proxy->beforeReplyEnd = [](net::Deferred&) {
      std::cout << R"({"held":true})" << std::endl;
      for (;;) ::pause();
    };
  }
  proxy->e2e = std::make_shared<node::e2eEndpoint>();
  proxy->e2e->SetKey(e2e_key->private_key, "ref-js", base::Time::Now() + std::chrono::hours(1));
  {
    // NODE_METER_HARNESS_NODE_LIMITS=1: the node's own connection limits (for the attack
    // harness), not the defaults the Node.js tests use.
    net::ServerOptions so;
    if (const char* v = std::getenv("NODE_METER_HARNESS_NODE_LIMITS"); v && std::string_view(v) == "1") {
      so.header_timeout = std::chrono::seconds(10);
      so.FollowDescriptorLimit();
    }
    node::metertest::APIServer api(proxy->AsHandler(),
                                   [p = proxy](const net::Request& h) { return p->runsInline(h); }, so);
    json hello = {{"api", api.URL()},
                  {"ledger", ledger_url},
                  {"node_id", proxy->nodeID},
                  {"e2e", {{"kem", e2e_key->public_key.kem}, {"key", base::Base64Encode(e2e_key->public_key.key)},
                           {"ref", "ref-js"}}}};
    std::cout << hello.dump() << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
    }
  }
  proxy->waitReceipts();
  proxy.reset();
  node::releaseSubmitters();
  return 0;
}
