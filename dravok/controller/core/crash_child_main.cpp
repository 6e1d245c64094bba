// Test program for the crash test: changes a controller's state for ever and prints
// each change once it is durable (after saveLocked or journalWrite returned):
//   node <id> | token <hash> | entry <tenant> <note>
// Usage: controller_crash_child <state path> <seed> <ballast bytes>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "base/encoding.h"
#include "base/strings.h"
#include "dravok/controller/core/controller.h"
#include "pki/cert.h"
#include "pki/x509gen.h"

namespace {

void Say(const std::string& line) {
  std::string s = line + "\n";
  if (::write(1, s.data(), s.size()) != static_cast<ssize_t>(s.size())) std::_Exit(4);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s state seed ballast\n", argv[0]);
    return 2;
  }
  const std::string path = argv[1];
  const uint64_t seed = std::strtoull(argv[2], nullptr, 10);
  const size_t ballast = std::strtoull(argv[3], nullptr, 10);
  auto c = controller::NewController({});
  if (auto st = c->LoadState(path); !st) {
    std::fprintf(stderr, "load: %s\n", st.error().message().c_str());
    return 3;
  }
  std::mt19937_64 rng(seed);
  {
    // Padding that makes every save write a state of some MiB.
    controller::Lock held(c->mu);
    c->invites["ballast"] = std::string(ballast, 'b');
  }
  for (uint64_t n = 0; n < 1'000'000; ++n) {
    controller::Lock held(c->mu);
    switch (rng() % 3) {
      case 0: {
        auto key = *pki::GenerateKey();
        auto pub = pki::PublicHalf(key);
        std::string id = pki::ID(pub);
        wire::Descriptor d;
        d.Node = id;
        d.Probed = c->Now();
        c->nodes[id] = d;
        c->keys[id] = base::Bytes(pub.begin(), pub.end());
        if (!c->saveLocked(held)) continue;
        Say("node " + id);
        break;
      }
      case 1: {
        base::Bytes raw(32);
        for (auto& b : raw) b = static_cast<uint8_t>(rng());
        std::string hash = base::HexEncode(raw);
        c->tokens[hash] = controller::joinToken{.Role = "node", .Expires = c->Now(), .Issuer = "crash"};
        if (!c->saveLocked(held)) continue;
        Say("token " + hash);
        break;
      }
      default: {
        std::string tenant = base::StrCat("t", static_cast<int64_t>(rng() % 4));
        auto& acct = c->accounts[tenant];
        if (!acct.sink) {
          acct.Tenant = tenant;
          acct.sink = c->journalSink(tenant);
        }
        std::string note = base::StrCat(static_cast<int64_t>(seed), "-", static_cast<int64_t>(n));
        acct.log(controller::AccountEntry{.At = c->Now(), .Kind = "gift", .Credits = 1, .Note = note});
        Say("entry " + tenant + " " + note);
        break;
      }
    }
  }
  return 0;
}
