// A stand-in platform gateway for trying the platform on one machine: each run is one
// thing a gateway does, as the identity kept in its folder (-dir).
//
//   stand-in-gateway enroll -dir gw -controller URL -ca root.pem -token @gateway.token
//   stand-in-gateway routes -dir gw [-model M -wait 5m]      routing table, with each node's model
//   stand-in-gateway node-token -dir gw -tenant T            a node join token for an owner's account
//   stand-in-gateway chat -dir gw -model M -tenant T -class C -request-id ID -message TEXT
//   stand-in-gateway usage -dir gw -request-id ID -tenant T -model M -node N -in I -out O
//   stand-in-gateway account -dir gw -tenant T               the account as JSON
//   stand-in-gateway payout -dir gw -tenant T -credits X -channel C -destination D
//
// A real platform brings its own gateway; this one speaks only the controller's and the
// node's gateway contracts and keeps nothing but its identity.
#include <chrono>
#include <cstdio>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/flags.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/time.h"
#include "testing/gateway/fakegateway.h"
#include "testing/peerid/peerid.h"

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kUsage =
    "usage: stand-in-gateway enroll|routes|node-token|chat|usage|account|payout -dir DIR [flags]\n"
    "  (stand-in-gateway COMMAND -h lists a command's flags)\n";

int Fail(std::string_view what, std::string_view err) {
  std::cerr << "stand-in-gateway " << what << ": " << err << "\n";
  return 1;
}

// A controller call's reply: 200 prints nothing here, anything else is the failure.
bool OK(const base::Result<net::ClientResponse>& r, std::string_view what, int* code) {
  if (!r) {
    *code = Fail(what, r.error().message());
    return false;
  }
  if (r->status != 200) {
    *code = Fail(what, base::StrCat("status ", r->status, ": ", base::TrimSpace(r->body)));
    return false;
  }
  return true;
}

std::string Quote(std::string_view s) {
  std::string out;
  base::json::AppendQuoted(out, s);
  return out;
}

int Run(const std::string& cmd, std::span<const std::string> args) {
  base::FlagSet flags(cmd, base::ErrorHandling::kExitOnError);
  std::string* dir = flags.String("dir", "gateway", "folder holding this gateway's key, certificate and controller");
  std::map<std::string, std::string*> s;
  auto str = [&](const char* name, const char* def, const char* help) { s[name] = flags.String(name, def, help); };
  base::Duration* wait = nullptr;
  int64_t* in = nullptr;
  int64_t* out = nullptr;
  int64_t* max_tokens = nullptr;
  double* credits = nullptr;
  if (cmd == "enroll") {
    str("controller", "https://127.0.0.1:18000", "controller URL");
    str("ca", "root.pem", "the platform's trust anchor (root.pem under two tiers)");
    s["token"] = base::SecretVar(flags, "token", "one-time join token of role gateway");
  } else if (cmd == "routes") {
    str("model", "", "wait for and print only the entries of nodes serving this model");
    wait = flags.Duration("wait", 0s, "with -model: how long to wait for a node that serves it");
  } else if (cmd == "node-token" || cmd == "account") {
    str("tenant", "", "the account");
  } else if (cmd == "chat") {
    str("model", "", "model name");
    str("tenant", "", "the paying account (X-Tenant)");
    str("class", "internal", "data class (X-Data-Class)");
    str("request-id", "", "X-Request-ID (names the receipt and the charge)");
    str("message", "hi", "the user message");
    max_tokens = flags.Int("max-tokens", 8, "max_tokens of the completion");
  } else if (cmd == "usage") {
    str("request-id", "", "the request reported");
    str("tenant", "", "the paying account");
    str("model", "", "model name");
    str("node", "", "the node that served it");
    in = flags.Int("in", 0, "input tokens");
    out = flags.Int("out", 0, "output tokens");
  } else if (cmd == "payout") {
    str("tenant", "", "the owner's account");
    credits = flags.Float64("credits", 0, "credits to pay out");
    str("channel", "bank", "payout channel");
    str("destination", "", "where the money goes (account number)");
  } else {
    std::cerr << kUsage;
    return 2;
  }
  (void)flags.Parse(args);
  for (auto& [name, v] : s) {
    if (v->empty() && name != "model") {
      std::cerr << cmd << ": -" << name << " needs a value\n";
      flags.Usage();
      return 2;
    }
  }

  if (cmd == "enroll") {
    auto k = peerid::Enroll("gateway", *dir, *s["controller"], *s["ca"], *s["token"]);
    if (!k) return Fail(cmd, k.error().message());
    std::cout << "gateway " << k->id->Self().ID << " enrolled with " << k->controller << "\n";
    return 0;
  }
  auto k = peerid::Load("gateway", *dir);
  if (!k) return Fail(cmd, k.error().message());
  fakegw::Gateway gw(k->id, k->controller);
  int code = 0;

  if (cmd == "routes") {
    // The routing table names each node, its address and trust; which model a node
    // serves is in its assignment, read from the controller's state.
    const auto end = std::chrono::steady_clock::now() + *wait;
    while (true) {
      auto table = gw.Clusters();
      if (!table) return Fail(cmd, table.error().message());
      auto state = gw.State();
      if (!state) return Fail(cmd, state.error().message());
      std::string lines;
      for (const auto& e : *table) {
        auto it = state->find(e.node_id);
        const std::string model =
            it != state->end() && it->second.assignment ? it->second.assignment->model : std::string("-");
        if (!s["model"]->empty() && model != *s["model"] && !e.serves.contains(*s["model"])) continue;
        lines += base::StrCat(model, " ", e.node_id, " ", e.url, " ", e.trust.empty() ? "-" : e.trust, "\n");
      }
      if (!lines.empty() || s["model"]->empty()) {
        std::cout << lines;
        return 0;
      }
      if (std::chrono::steady_clock::now() >= end) return Fail(cmd, "no node serves " + *s["model"]);
      std::this_thread::sleep_for(500ms);
    }
  }
  if (cmd == "node-token") {
    auto r = gw.Controller("POST", "/v1/tenants/" + *s["tenant"] + "/node-token", "{}");
    if (!OK(r, cmd, &code)) return code;
    auto v = base::json::Parse(r->body);
    if (!v || !v->Find("token")) return Fail(cmd, "no token in " + r->body);
    std::cout << v->Find("token")->str() << "\n";
    return 0;
  }
  if (cmd == "account") {
    auto r = gw.Controller("GET", "/v1/accounts/" + *s["tenant"]);
    if (!OK(r, cmd, &code)) return code;
    std::cout << r->body << "\n";
    return 0;
  }
  if (cmd == "chat") {
    auto route = gw.Pick(*s["model"]);
    if (!route) return Fail(cmd, route.error().message());
    const std::string body =
        base::StrCat("{\"model\":", Quote(*s["model"]), ",\"max_tokens\":", *max_tokens,
                     ",\"messages\":[{\"role\":\"user\",\"content\":", Quote(*s["message"]), "}]}");
    auto r = gw.CallNode(*route, {.path = "/v1/chat/completions",
                                  .body = body,
                                  .request_id = *s["request-id"],
                                  .data_class = *s["class"],
                                  .tenant = *s["tenant"]});
    if (!OK(r, cmd, &code)) return code;
    std::cout << r->body << "\n";
    return 0;
  }
  if (cmd == "usage") {
    const std::string body = base::StrCat("[{\"request_id\":", Quote(*s["request-id"]), ",\"tenant\":",
                                          Quote(*s["tenant"]), ",\"model\":", Quote(*s["model"]),
                                          ",\"input_tokens\":", *in, ",\"output_tokens\":", *out,
                                          ",\"node_id\":", Quote(*s["node"]), "}]");
    auto r = gw.Controller("POST", "/v1/usage", body);
    if (!OK(r, cmd, &code)) return code;
    std::cout << "usage reported: " << *s["request-id"] << "\n";
    return 0;
  }
  // payout
  const std::string body = base::StrCat("{\"credits\":", base::GoFormatFloat(*credits), ",\"channel\":",
                                        Quote(*s["channel"]), ",\"destination\":", Quote(*s["destination"]), "}");
  auto r = gw.Controller("POST", "/v1/tenants/" + *s["tenant"] + "/payouts", body);
  if (!OK(r, cmd, &code)) return code;
  std::cout << r->body << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << kUsage;
    return 2;
  }
  std::vector<std::string> args(argv + 2, argv + argc);
  return Run(argv[1], args);
}
