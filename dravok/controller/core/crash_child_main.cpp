// Test program for the crash tests: changes a controller's state for ever and prints
// each change once it is durable (after saveLocked returned):
//   node <id> | token <hash> | entry <tenant> <note>
// Usage: controller_crash_child <state path> <seed> <ballast bytes>
//    or: controller_crash_child money <state path> <seed> <point> <n>
// The money form drives the accounts routes (see RunMoney); it kills itself with
// SIGKILL the n-th time the durability point (state, spool, journal) is passed, never
// with point "none".
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "base/encoding.h"
#include "base/json.h"
#include "base/strings.h"
#include "dravok/controller/core/controller.h"
#include "net/recorder.h"
#include "net/router.h"
#include "pki/cert.h"
#include "pki/x509gen.h"

namespace {

void Say(const std::string& line) {
  std::string s = line + "\n";
  if (::write(1, s.data(), s.size()) != static_cast<ssize_t>(s.size())) std::_Exit(4);
}

}  // namespace

int RunMoney(int argc, char** argv);

int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "money") return RunMoney(argc, argv);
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
    c->books.invites["ballast"] = controller::invite{.Note = std::string(ballast, 'b')};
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
        c->idents.nodes[id] = d;
        c->idents.keys[id] = base::Bytes(pub.begin(), pub.end());
        if (!c->saveLocked(held)) continue;
        Say("node " + id);
        break;
      }
      case 1: {
        base::Bytes raw(32);
        for (auto& b : raw) b = static_cast<uint8_t>(rng());
        std::string hash = base::HexEncode(raw);
        c->oneTime.tokens[hash] = controller::joinToken{.Role = "node", .Expires = c->Now(), .Issuer = "crash"};
        if (!c->saveLocked(held)) continue;
        Say("token " + hash);
        break;
      }
      default: {
        std::string tenant = base::StrCat("t", static_cast<int64_t>(rng() % 4));
        auto& acct = c->books.accounts[tenant];
        if (!acct.sink) {
          acct.Tenant = tenant;
          acct.sink = c->journalSink(tenant);
        }
        std::string note = base::StrCat(static_cast<int64_t>(seed), "-", static_cast<int64_t>(n));
        acct.log(controller::AccountEntry{.At = c->Now(), .Kind = "gift", .Credits = 1, .Note = note});
        // The entry goes to the journal with the save of its change.
        if (!c->saveLocked(held)) continue;
        Say("entry " + tenant + " " + note);
        break;
      }
    }
  }
  return 0;
}

namespace {

net::ResponseRecorder Call(net::Router& router, const std::string& method, const std::string& path,
                           std::string body = "") {
  net::Request req{.method = method, .target = path, .path = path, .body = std::move(body)};
  net::ResponseRecorder w;
  router.Serve(req, w);
  return w;
}

}  // namespace

// One tenant per kind of change, one change at a time, each reported once its route
// answered 2xx:
//   credit <note>           a gift of 1 to "cred"
//   try <id,id,...>         a usage batch for "user" (1 credit per ID) about to be sent
//   usage <id,id,...>       that batch answered 200
//   deposit <total>         "dep" locked 1 more; the deposit now holds total
//   payout <id> <status>    "pay"'s payout of 1 credit requested, approved or paid
int RunMoney(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s money state seed point n\n", argv[0]);
    return 2;
  }
  const std::string path = argv[2];
  const uint64_t seed = std::strtoull(argv[3], nullptr, 10);
  const std::string point = argv[4];
  const int64_t n = std::strtoll(argv[5], nullptr, 10);
  auto c = controller::NewController({});
  c->place = nullptr;
  c->Prices = std::make_shared<controller::Prices>();
  c->Payout.Channels = {"bank"};
  c->Payout.Cooldown = std::chrono::nanoseconds(1);
  int64_t passed = 0;
  c->durableHook = [&](std::string_view at) {
    if (at == point && ++passed == n) ::kill(::getpid(), SIGKILL);
  };
  if (auto st = c->LoadState(path); !st) {
    std::fprintf(stderr, "load: %s\n", st.error().message().c_str());
    return 3;
  }
  auto router = c->Handler();
  std::mt19937_64 rng(seed);
  std::string last_batch;
  for (uint64_t i = 0; i < 1'000'000; ++i) {
    const std::string tag = base::StrCat(static_cast<int64_t>(seed), "-", static_cast<int64_t>(i));
    switch (rng() % 4) {
      case 0: {
        auto w = Call(*router, "POST", "/v1/accounts/cred/credit",
                      R"({"credits":1,"source":"gift","note":")" + tag + "\"}");
        if (w.status() == 200) Say("credit " + tag);
        break;
      }
      case 1: {
        std::string ids;
        if (!last_batch.empty() && rng() % 4 == 0) {
          ids = last_batch;  // a gateway's retry
        } else {
          const int k = 1 + static_cast<int>(rng() % 3);
          for (int j = 0; j < k; ++j) ids += base::StrCat(j ? "," : "", "u", tag, "-", j);
        }
        last_batch = ids;
        std::string body = "[";
        for (const auto& id : base::Split(ids, ',')) {
          body += std::string(body.size() > 1 ? "," : "") + R"({"request_id":")" + id +
                  R"(","tenant":"user","model":"m","fixed":1})";
        }
        body += "]";
        Say("try " + ids);
        if (Call(*router, "POST", "/v1/usage", body).status() == 200) Say("usage " + ids);
        break;
      }
      case 2: {
        auto w = Call(*router, "POST", "/v1/tenants/dep/deposit", R"({"credits":1})");
        if (w.status() != 200) break;
        auto d = base::json::Decode<controller::Deposit>(w.body);
        if (d) Say(base::StrCat("deposit ", static_cast<int64_t>(d->Total())));
        break;
      }
      default: {
        std::string open, status;
        {
          controller::Lock held(c->mu);
          for (const auto& [id, p] : c->books.payouts) {
            if (p.open()) open = id, status = p.Status;
          }
        }
        net::ResponseRecorder w;
        if (open.empty()) {
          w = Call(*router, "POST", "/v1/tenants/pay/payouts", R"({"credits":1,"channel":"bank","destination":"acct"})");
        } else if (status == "requested") {
          w = Call(*router, "POST", "/v1/payouts/" + open + "/approve");
        } else {
          w = Call(*router, "POST", "/v1/payouts/" + open + "/paid", R"({"ref":")" + tag + "\"}");
        }
        if (w.status() != 200) break;
        auto p = base::json::Decode<controller::Payout>(w.body);
        if (p) Say("payout " + p->ID + " " + p->Status);
        break;
      }
    }
  }
  return 0;
}
