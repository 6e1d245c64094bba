// The JSON codec on a controller-sized document: 10,000 node descriptors as the probe
// reports them (two backends with devices and bench figures, hardware facts, role
// certificates, engines) and 100,000 small account-like records. Prints how fast the
// indented encoding (the state file's layout) and the parse-and-decode run, in MB/s of
// the indented text.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/time.h"
#include "bench/controller_fixture.h"
#include "dravok/wire/descriptor.h"

namespace {

using Clock = std::chrono::steady_clock;

// A small flat record, so the 100,000 of them weigh on per-object and per-field cost where the
// descriptors weigh on nesting. Member order matters: Make fills it with designated initializers,
// which must follow the order of declaration.
struct Row {
  std::string Tenant;
  double Balance = 0;
  double Spent = 0;
  int64_t Requests = 0;
  base::Time Created;
  std::vector<std::string> Keys;
  bool Frozen = false;
  BASE_JSON_FIELDS(Field("tenant", &Row::Tenant), Field("balance", &Row::Balance), Field("spent", &Row::Spent),
                   Field("requests", &Row::Requests), Field("created", &Row::Created),
                   Field("keys", &Row::Keys, OmitEmpty), Field("frozen", &Row::Frozen, OmitEmpty));
};

// std::map iterates in key order, so encoding the same document again visits the entries in the
// same order; main relies on this when it compares texts.
struct Doc {
  std::map<std::string, wire::Descriptor> nodes;
  std::map<std::string, Row> accounts;
  BASE_JSON_FIELDS(Field("nodes", &Doc::nodes), Field("accounts", &Doc::accounts));
};

std::string Hex(uint64_t i) { return benchfixture::HashID(i); }

Doc Make() {
  Doc d;
  // Taken from the clock, so the text differs between runs of the program but not between rounds
  // of one run.
  const base::Time t0 = base::Time::Now();
  for (int i = 0; i < 10000; ++i) {
    wire::Descriptor x;
    x.Node = Hex(i);
    x.OS = "linux";
    x.Arch = "amd64";
    // The largest offset, 9999 * 7919 = 79182081 ms, still fits in an int and spreads the times
    // over about 22 hours.
    x.Probed = t0 + std::chrono::milliseconds(i * 7919);
    x.RefModel = "qwen2.5-0.5b-instruct-q4_k_m.gguf";
    // Integer division puts two nodes on each machine: 0 and 1 share machine-0, 2 and 3 machine-1.
    x.Machine = "machine-" + std::to_string(i / 2);
    x.Country = i % 3 ? "DE" : "US";
    x.Class = "volunteer";
    for (int b = 0; b < 2; ++b) {
      wire::BackendStatus s;
      s.Engine = b ? "llama-cpu" : "llama-cuda";
      s.Status = "ok";
      // The device list belongs to the first backend, CUDA; the CPU one keeps its list empty.
      if (!b) {
        s.Devices.push_back({.ID = "CUDA0", .Backend = "CUDA", .Name = "NVIDIA GeForce RTX 4090",
                             .TotalMB = 24564, .FreeMB = 23011 - i % 97, .TotalGB = 23.98828125});
      }
      s.Bench = wire::BenchResult{.Backend = b ? "CPU" : "CUDA", .PromptTokS = 4211.37 + i % 13,
                                  .GenerateTokS = 187.214 + (i % 7) * 0.1, .GPUInfo = b ? "" : "RTX 4090"};
      s.Files = {"ggml-cuda.so", "llama-server", "rpc-server"};
      x.Backends.push_back(std::move(s));
    }
    x.Facts.push_back({.Vendor = "nvidia", .Name = "NVIDIA GeForce RTX 4090", .CC = "8.9", .Driver = 550,
                       .TotalB = 25757220864});
    for (const char* role : {"chat", "embed", "rpc"}) {
      x.Roles.push_back({.Role = role, .State = "ok", .Runtime = "llama.cpp", .Backend = "CUDA",
                         .TokS = 180.5 + i % 11, .PromptS = 0.0123, .At = t0});
    }
    x.Engines.push_back({.ID = "llama", .Version = "b5061", .Roles = {"chat", "embed"}, .Determinism = "seeded",
                         .MaxParallel = 4});
    // The key is built before the value in the map's pair, so x.Node is copied before x is moved
    // from. The same holds for r.Tenant below.
    d.nodes.emplace(x.Node, std::move(x));
  }
  for (int i = 0; i < 100000; ++i) {
    // % and * bind equally, left to right, so i = 1234 gives 12.5 + 234 * 0.001 = 12.734. Keys
    // start at 1000000 to keep their hash inputs apart from the node numbers.
    Row r{.Tenant = "tenant-" + std::to_string(i), .Balance = 12.5 + i % 1000 * 0.001, .Spent = i * 0.000113,
          .Requests = i * 17, .Created = t0 + std::chrono::seconds(i), .Keys = {Hex(1000000 + i)},
          .Frozen = i % 50 == 0};
    d.accounts.emplace(r.Tenant, std::move(r));
  }
  return d;
}

}  // namespace

int main() {
  const Doc doc = Make();
  // This first, untimed encoding is the reference text for the rounds and the input of the
  // decoder.
  std::string text = base::json::EncodeIndent(doc, "", " ").value();
  const double mb = static_cast<double>(text.size()) / 1e6;
  std::printf("document %.1f MB indented\n", mb);

  // Start values far above a real time in seconds; the fastest of five rounds replaces them, which
  // filters out interruptions by other work.
  double encode = 1e9, decode = 1e9;
  for (int round = 0; round < 5; ++round) {
    auto start = Clock::now();
    auto again = base::json::EncodeIndent(doc, "", " ");
    encode = std::min(encode, std::chrono::duration<double>(Clock::now() - start).count());
    // Checked after the clock has been read, so comparing the texts does not count as encoding
    // time.
    if (!again || *again != text) {
      std::fprintf(stderr, "encoding changed between rounds\n");
      return 1;
    }
    start = Clock::now();
    auto back = base::json::Decode<Doc>(text);
    decode = std::min(decode, std::chrono::duration<double>(Clock::now() - start).count());
    if (!back || back->nodes.size() != doc.nodes.size()) {
      std::fprintf(stderr, "decoding failed\n");
      return 1;
    }
  }
  std::printf("encode %.1f ms, decode %.1f ms\n", encode * 1e3, decode * 1e3);
  // Megabytes of text over the best time in seconds: 60 MB in 0.25 s prints 240.0. Decoding uses
  // the same text size.
  std::printf("ratio encode_mb_per_s %.1f\n", mb / encode);
  std::printf("ratio decode_mb_per_s %.1f\n", mb / decode);
  return 0;
}
