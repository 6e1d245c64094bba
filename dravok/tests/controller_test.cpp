// Starts the built `dravok controller`: start-ups that must stop (with their one ERROR
// record or plain line and their exit status) and start-ups that serve, over plain HTTP,
// mutual TLS, a two-tier CA with a sealed model, and with a transparency log.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/log.h"
#include "base/strings.h"
#include "dravok/tests/run.h"
#include "net/client.h"
#include "net/router.h"
#include "net/server.h"
#include "pki/enroll.h"
#include "pki/http.h"
#include "pki/identity.h"
#include "pki/x509gen.h"
#include "platform/process.h"
#include "platform/system.h"
#include "testing/kit/scratch.h"
#include "testing/tlog/faketlog.h"

namespace {

namespace fs = std::filesystem;
using runtest::Read;
using runtest::Scratch;
using testkit::eventually;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kDigest(64, 'a');
const std::string kEntry =
    R"({"name":"m1","file":"m1.gguf","sha256":")" + kDigest + R"(","size":100})";
const std::string kCatalog = "[" + kEntry + "]";
const std::string kKeyHex(64, '1');  // 32 bytes
const std::string kKeyHex2(64, '2');

fs::path DravokPath() {
  const char* d = std::getenv("DV_BIN_DIR");
  return fs::absolute(fs::path(d ? d : "bin") / "dravok");
}

// Replaces each "{name}" in text by its value.
std::string Fill(std::string text, const std::map<std::string, std::string>& vars) {
  for (const auto& [name, value] : vars) {
    const std::string mark = "{" + name + "}";
    for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + value.size()))
      text.replace(at, mark.size(), value);
  }
  return text;
}

int Port() {
  auto p = platform::FreeLoopbackPort();
  if (!p) ADD_FAILURE() << p.error().message();
  return p.value_or(0);
}

// The records of standard error without their date and time ("LEVEL msg attrs").
std::vector<std::string> Records(const std::string& err, std::string_view level) {
  std::vector<std::string> out;
  for (const std::string& line : base::Split(err, '\n')) {
    if (line.size() > 20 && line.compare(20, level.size() + 1, base::StrCat(level, " ")) == 0)
      out.push_back(line.substr(20));
  }
  return out;
}

// How the record with that message and err is written, without date and time.
std::string ErrorRecord(std::string_view msg, std::string_view err) {
  const base::log::Attr attrs[] = {{"err", base::Error(std::string(err))}};
  std::string line = base::log::FormatRecord(base::log::Format::kText, base::log::Level::kError,
                                             std::chrono::system_clock::now(), msg, attrs);
  line.pop_back();
  return line.substr(20);
}

struct Ended {
  int status = -1;
  std::string out, err;
};

platform::SpawnOptions ControllerSpawn(const std::vector<std::string>& args, const fs::path& dir,
                                       std::vector<std::string> env, const std::string& tag) {
  platform::SpawnOptions o;
  o.argv = {DravokPath().string(), "controller"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.dir = dir;
  o.env = std::move(env);
  o.stdout_sink = platform::Sink::File(dir / (tag + ".out"));
  o.stderr_sink = platform::Sink::File(dir / (tag + ".err"));
  o.die_with_parent = true;
  return o;
}

// Runs a controller that must stop by itself.
Ended RunToEnd(const std::vector<std::string>& args, const fs::path& dir, std::vector<std::string> env = {}) {
  static int n = 0;
  const std::string tag = base::StrCat("end", n++);
  auto proc = platform::Spawn(ControllerSpawn(args, dir, std::move(env), tag));
  if (!proc) return {.err = proc.error().message()};
  Ended e;
  if (auto st = proc->Wait(std::chrono::seconds(60))) {
    e.status = st->code;
  } else {
    proc->KillTree();
    e.status = -2;  // still serving
  }
  e.out = Read(dir / (tag + ".out"));
  e.err = Read(dir / (tag + ".err"));
  return e;
}

template <class Client>
net::ClientResponse Call(Client& client, const std::string& method, const std::string& url,
                         const std::string& body = "") {
  net::ClientRequest req{.method = method, .url = url, .body = body};
  if (!body.empty()) req.headers.Set("Content-Type", "application/json");
  auto resp = client.Do(req);
  EXPECT_TRUE(resp) << method << " " << url << ": " << resp.error().message();
  return resp ? *resp : net::ClientResponse{};
}

// The offline ceremonies, run once per suite by the first case that needs them: a two-tier
// TLS folder under a root made by root-init, master-key shares, and a model sealed under
// them with a root-signed manifest.
class ControllerStartup : public testing::Test {
 protected:
  // The ceremonies' folder, made on first use.
  static const Scratch& cer() {
    if (!cer_) RunCeremonies();
    return *cer_;
  }
  // The catalog entry of the sealed model, as `dravok seal` printed it.
  static const std::string& sealed_entry() {
    if (!cer_) RunCeremonies();
    return *sealed_entry_;
  }
  static void RunCeremonies() {
    cer_ = new Scratch();
    auto run = [](std::vector<std::string> args) {
      auto r = runtest::Dravok(args, cer_->path());
      EXPECT_EQ(r.status, 0) << args[0] << ": " << r.err;
      return r;
    };
    run({"root-init", "-out", "root"});
    run({"intermediate", "-root", "root/root.pem", "-root-shares", kRootShares, "-out", "tls2"});
    run({"kek-init", "-out", "kek"});
    run({"kek-init", "-out", "kek-other"});
    std::ofstream(cer_->path() / "m.gguf") << "GGUF sealed model weights";
    auto sealed = run({"seal", "-in", "m.gguf", "-out", "m.owe", "-model", "sealed-1", "-kek-shares", kKekShares,
                       "-root", "root/root.pem", "-root-shares", kRootShares});
    sealed_entry_ = new std::string(sealed.out);
  }
  static void TearDownTestSuite() {
    delete cer_;
    delete sealed_entry_;
    cer_ = nullptr;
    sealed_entry_ = nullptr;
  }

  // A copy of the ceremony's two-tier TLS folder in dir (the controller adds its key).
  static void CopyTwoTier(const fs::path& to) {
    fs::copy(cer().path() / "tls2", to, fs::copy_options::recursive);
  }

  static constexpr const char* kRootShares = "root/root-share-1.txt,root/root-share-3.txt,root/root-share-5.txt";
  static constexpr const char* kKekShares = "kek/kek-share-1.txt,kek/kek-share-2.txt,kek/kek-share-4.txt";
  static Scratch* cer_;
  static std::string* sealed_entry_;
};

Scratch* ControllerStartup::cer_ = nullptr;
std::string* ControllerStartup::sealed_entry_ = nullptr;

struct FailCase {
  std::string name;
  std::vector<std::pair<std::string, std::string>> files;  // written in the row's folder
  std::vector<std::string> args;
  int status;
  std::string msg;  // the one ERROR record's message; "" when the start stops with a plain line
  std::string err;  // its err, or a line standard error must hold
  bool prefix = false;  // err is how the err begins (the rest comes from a library below)
  std::vector<std::string> env = {};
};

TEST_F(ControllerStartup, RefusedStartsStopWithTheirStepAndStatus) {
  // Something listens on this port for the whole test.
  net::Router nothing;
  net::Server holder(net::ServerOptions{}, nothing.AsService());
  const std::string busy = holder.ListenTCP("127.0.0.1:0").value();

  const std::string share_list = base::StrCat("{cer}/kek/kek-share-1.txt,{cer}/kek/kek-share-2.txt");
  const std::string other_list = base::StrCat("{cer}/kek-other/kek-share-1.txt,{cer}/kek-other/kek-share-3.txt,",
                                              "{cer}/kek-other/kek-share-5.txt");
  const std::string node_id = std::string(32, '0');
  const std::string bad_state =
      base::StrCat(R"({"nodes":{},"keys":{")", node_id, R"(":")", base::Base64Encode(std::vector<uint8_t>(32, 7)),
                   R"("},"assigned":{}})");
  const std::string listen = "127.0.0.1:" + std::to_string(Port());
  auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> a = {"-listen", listen};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  };
  auto entry = [](std::string members) {
    return base::StrCat(R"([{"name":"m1","file":"m1.gguf","sha256":")", std::string(64, 'a'), R"(","size":100,)",
                        members, "}]");
  };

  const std::vector<FailCase> cases = {
      {"no catalog file", {}, with({}), 1, "catalog", "open catalog.json: No such file or directory"},
      {"catalog not an array", {{"catalog.json", kEntry}}, with({}), 1, "catalog",
       "catalog.json: json: cannot unmarshal object into value of type array"},
      {"entry file with ..",
       {{"catalog.json",
         R"([{"name":"m1","file":"../m1.gguf","sha256":")" + kDigest + R"(","size":100}])"}},
       with({}), 1, "catalog", "catalog.json: m1: file is the name the nodes keep the weights under (no ..)"},
      {"encrypted sdcpp entry", {{"catalog.json", entry(R"("kind":"sdcpp","encrypted":true)")}}, with({}), 1,
       "catalog", "catalog.json: m1: sdcpp models cannot be encrypted (the server needs the file on disk)"},
      {"bad territory", {{"catalog.json", entry(R"("excluded_territories":["Germany"])")}}, with({}), 1, "catalog",
       "catalog.json: model m1: excluded territory \"Germany\" is not an ISO country code or EU"},
      {"bad scaling fields", {{"catalog.json", entry(R"("replicas":3,"max_replicas":2)")}}, with({}), 1, "catalog",
       "catalog.json: m1: max_replicas is below replicas"},
      {"low mark above the default high", {{"catalog.json", kCatalog}}, with({"-scale-low", "0.8"}), 1,
       "autoscaling marks", "need 0 < -scale-low < -scale-high <= 4"},
      {"low mark 0", {{"catalog.json", kCatalog}}, with({"-scale-low", "0"}), 1, "autoscaling marks",
       "need 0 < -scale-low < -scale-high <= 4"},
      {"high mark above 4", {{"catalog.json", kCatalog}}, with({"-scale-high", "5"}), 1, "autoscaling marks",
       "need 0 < -scale-low < -scale-high <= 4"},
      {"bad profiles",
       {{"catalog.json", kCatalog}, {"profiles.json", R"({"id":"p","kind":"other","scales":[]})"}},
       with({"-redundancy", "profiles.json"}), 1, "redundancy",
       "profiles.json: not a profiles file (kind gridplan-max-profiles, at least one scale)"},
      {"verifier key not hex", {{"catalog.json", kCatalog}}, with({"-attest-verifiers", "v1=zz"}), 2, "",
       "-attest-verifiers: \"v1=zz\" is not id=hex-ed25519-public-key"},
      {"verifier list with a trailing comma", {{"catalog.json", kCatalog}},
       with({"-attest-verifiers", "v1=" + kKeyHex + ","}), 2, "",
       "-attest-verifiers: \"\" is not id=hex-ed25519-public-key"},
      {"verifier without id", {{"catalog.json", kCatalog}}, with({"-attest-verifiers", " =" + kKeyHex}), 2, "",
       "-attest-verifiers: \" =" + kKeyHex + "\" is not id=hex-ed25519-public-key"},
      {"quorum above the distinct ids", {{"catalog.json", kCatalog}},
       with({"-attest-verifiers", "v1=" + kKeyHex + ", v1=" + kKeyHex2, "-attest-quorum", "2"}), 2, "",
       "-attest-quorum is larger than the number of -attest-verifiers"},
      {"one key under two verifier ids", {{"catalog.json", kCatalog}},
       with({"-attest-verifiers", "v1=" + kKeyHex + ",v2=" + kKeyHex2 + ",v3=" + kKeyHex, "-attest-quorum", "2"}), 2,
       "", "-attest-verifiers: v1 and v3 have the same key (one verifier would count twice)"},
      {"node share above 1", {{"catalog.json", kCatalog}}, with({"-node-share", "5"}), 2, "",
       "-node-share: 5 is not a finite number in (0, 1]"},
      {"node share infinite", {{"catalog.json", kCatalog}}, with({"-node-share", "inf"}), 2, "",
       "-node-share: +Inf is not a finite number in (0, 1]"},
      {"node share 0", {{"catalog.json", kCatalog}}, with({"-node-share", "0"}), 2, "",
       "-node-share: 0 is not a finite number in (0, 1]"},
      {"minimum deposit NaN", {{"catalog.json", kCatalog}}, with({"-min-deposit", "NaN"}), 2, "",
       "-min-deposit: NaN is not a finite number in [0, 1e+12]"},
      {"payout daily cap NaN", {{"catalog.json", kCatalog}}, with({"-payout-daily-cap", "NaN"}), 2, "",
       "-payout-daily-cap: NaN is not a finite number in [0, 1e+12]"},
      {"payout fee NaN", {{"catalog.json", kCatalog}}, with({"-payout-fee", "NaN"}), 2, "",
       "-payout-fee: NaN is not a finite number in [0, 0.5]"},
      {"negative penalty", {{"catalog.json", kCatalog}}, with({"-penalty", "-3"}), 2, "",
       "-penalty: -3 is not a finite number in [0, 100]"},
      {"spot-check rate NaN", {{"catalog.json", kCatalog}}, with({"-check-new", "nan"}), 2, "",
       "-check-new: NaN is not a finite number in [0, 1]"},
      {"huge penalty", {{"catalog.json", kCatalog}}, with({"-penalty", "1e308"}), 2, "",
       "-penalty: 1e+308 is not a finite number in [0, 100]"},
      {"huge class price", {{"catalog.json", kCatalog}}, with({"-secret-price", "1e200"}), 2, "",
       "-secret-price: 1e+200 is not a finite number in [0, 100]"},
      {"huge minimum deposit", {{"catalog.json", kCatalog}}, with({"-min-tee-deposit", "1e300"}), 2, "",
       "-min-tee-deposit: 1e+300 is not a finite number in [0, 1e+12]"},
      {"negative certificate lifetime", {{"catalog.json", kCatalog}}, with({"-cert-ttl", "-1h"}), 2, "",
       "-cert-ttl: -1h0m0s is not a duration in (0s, 87600h0m0s]"},
      {"zero certificate lifetime", {{"catalog.json", kCatalog}}, with({"-cert-ttl", "0s"}), 2, "",
       "-cert-ttl: 0s is not a duration in (0s, 87600h0m0s]"},
      {"negative startup grace", {{"catalog.json", kCatalog}}, with({"-startup-grace", "-1s"}), 2, "",
       "-startup-grace: -1s is not a duration in (0s, 87600h0m0s]"},
      {"negative attestation lifetime", {{"catalog.json", kCatalog}}, with({"-attest-ttl", "-5m"}), 2, "",
       "-attest-ttl: -5m0s is not a duration in (0s, 87600h0m0s]"},
      {"negative earning hold", {{"catalog.json", kCatalog}}, with({"-earn-hold", "-1h"}), 2, "",
       "-earn-hold: -1h0m0s is not a duration in [0s, 87600h0m0s]"},
      {"negative confidential hold", {{"catalog.json", kCatalog}}, with({"-confidential-hold", "-1ns"}), 2, "",
       "-confidential-hold: -1ns is not a duration in [0s, 87600h0m0s]"},
      {"negative payout cooldown", {{"catalog.json", kCatalog}}, with({"-payout-cooldown", "-24h"}), 2, "",
       "-payout-cooldown: -24h0m0s is not a duration in [0s, 87600h0m0s]"},
      {"century-long payout cooldown", {{"catalog.json", kCatalog}}, with({"-payout-cooldown", "876000h"}), 2, "",
       "-payout-cooldown: 876000h0m0s is not a duration in [0s, 87600h0m0s]"},
      {"negative scale drain", {{"catalog.json", kCatalog}}, with({"-scale-drain", "-20s"}), 2, "",
       "-scale-drain: -20s is not a duration in [0s, 87600h0m0s]"},
      {"negative scale-up wait", {{"catalog.json", kCatalog}}, with({"-scale-up-after", "-1m"}), 2, "",
       "-scale-up-after: -1m0s is not a duration in [0s, 87600h0m0s]"},
      {"negative scale-down wait", {{"catalog.json", kCatalog}}, with({"-scale-down-after", "-1m"}), 2, "",
       "-scale-down-after: -1m0s is not a duration in [0s, 87600h0m0s]"},
      {"negative scale cooldown", {{"catalog.json", kCatalog}}, with({"-scale-cooldown", "-1m"}), 2, "",
       "-scale-cooldown: -1m0s is not a duration in [0s, 87600h0m0s]"},
      {"negative quorum", {{"catalog.json", kCatalog}}, with({"-attest-quorum", "-1"}), 2, "",
       "-attest-quorum: -1 is not a whole number in [0, 1000]"},
      {"negative settled count", {{"catalog.json", kCatalog}}, with({"-settled-after", "-2000"}), 2, "",
       "-settled-after: -2000 is not a whole number in [0, 1000000000]"},
      {"settled count past int", {{"catalog.json", kCatalog}}, with({"-settled-after", "4294967296"}), 2, "",
       "-settled-after: 4294967296 is not a whole number in [0, 1000000000]"},
      {"negative default tpm", {{"catalog.json", kCatalog}}, with({"-default-tpm", "-5"}), 2, "",
       "-default-tpm: -5 is not a whole number in [0, 1000000000000]"},
      {"negative default tpd", {{"catalog.json", kCatalog}}, with({"-default-tpd", "-5"}), 2, "",
       "-default-tpd: -5 is not a whole number in [0, 10000000000000]"},
      {"prices not JSON", {{"catalog.json", kCatalog}, {"prices.json", "{credit_usd: 1"}},
       with({"-prices", "prices.json"}), 1, "prices", ""},
      {"shares without -tls-dir", {{"catalog.json", kCatalog}}, with({"-kek-shares", share_list}), 1, "master key",
       "-kek-shares needs -tls-dir: data keys are released only over mutual TLS"},
      {"too few shares", {{"catalog.json", "{sealed}"}},
       with({"-tls-dir", "tls", "-join-tokens", "operator=op", "-kek-shares", "{cer}/kek/kek-share-1.txt"}), 1,
       "master key", ""},
      {"shares of another master key", {{"catalog.json", "{sealed}"}},
       with({"-tls-dir", "tls", "-join-tokens", "operator=op", "-kek-shares", other_list}), 1, "master key",
       "the 3 key shares given do not rebuild the master key (model sealed-1): ", true},
      {"node key not matching its ID", {{"catalog.json", kCatalog}, {"state.json", bad_state}},
       with({"-state", "state.json"}), 1, "state",
       base::StrCat("controller state state.json: key for ", node_id, " does not match its ID")},
      {"-tls-dir without join tokens", {{"catalog.json", kCatalog}}, with({"-tls-dir", "tls"}), 1, "tls",
       "mTLS needs -join-tokens (at least operator=..., to issue one-time tokens)"},
      {"join tokens without a usable item", {{"catalog.json", kCatalog}},
       with({"-tls-dir", "tls", "-join-tokens", "operator,node="}), 1, "tls",
       "mTLS needs -join-tokens (at least operator=..., to issue one-time tokens)"},
      {"two-tier entry without a root-signed manifest", {{"catalog.json", kCatalog}},
       with({"-tls-dir", "{two}", "-join-tokens", "operator=op"}), 1, "catalog",
       "model m1 has no root-signed manifest; with a two-tier CA every model needs one (run: dravok manifest -in "
       "m1.gguf -model m1 -root root.pem -root-shares ...)"},
      {"port in use", {{"catalog.json", kCatalog}}, {"-listen", busy}, 1, "controller", ""},
      {"bad role gate", {{"catalog.json", kCatalog}}, with({"-role-gate", "sometimes"}), 2, "",
       "-role-gate: \"sometimes\" is not off, shadow or enforce"},
      {"unset env secret", {{"catalog.json", kCatalog}},
       with({"-tls-dir", "tls", "-join-tokens", "env:DV_TEST_UNSET_TOKENS"}), 2, "", "DV_TEST_UNSET_TOKENS"},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch dir;
    const std::map<std::string, std::string> vars = {
        {"cer", cer().path().string()}, {"two", (dir / "two").string()}, {"sealed", "[" + sealed_entry() + "]"}};
    CopyTwoTier(dir / "two");
    for (const auto& [name, text] : c.files) std::ofstream(dir / name) << Fill(text, vars);
    std::vector<std::string> args;
    for (const auto& a : c.args) args.push_back(Fill(a, vars));

    const Ended e = RunToEnd(args, dir.path(), c.env);
    EXPECT_EQ(e.status, c.status) << e.err;
    EXPECT_EQ(e.out, "");
    const auto errors = Records(e.err, "ERROR");
    if (c.msg.empty()) {
      EXPECT_TRUE(errors.empty()) << e.err;
      EXPECT_THAT(e.err, HasSubstr(c.err));
      continue;
    }
    ASSERT_EQ(errors.size(), 1u) << e.err;
    if (c.err.empty()) {
      EXPECT_THAT(errors[0], ::testing::StartsWith(base::StrCat("ERROR ", c.msg, " err=")));
    } else if (c.prefix) {
      // A quoted value: the record of err + "Z" less its closing `Z"`.
      std::string begins = ErrorRecord(c.msg, Fill(c.err, vars) + "Z");
      begins.resize(begins.size() - 2);
      EXPECT_THAT(errors[0], ::testing::StartsWith(begins));
    } else {
      EXPECT_EQ(errors[0], ErrorRecord(c.msg, Fill(c.err, vars)));
    }
    // Only serving itself comes after the start-up's last record.
    if (c.msg != "controller") {
      EXPECT_THAT(e.err, Not(HasSubstr("controller listening")));
    }
  }
}

TEST_F(ControllerStartup, PlainServesEveryCallerOnLoopback) {
  Scratch dir;
  std::ofstream(dir / "catalog.json") << kCatalog;
  const int port = Port();
  runtest::ControllerProcess ctl({"-listen", "127.0.0.1:" + std::to_string(port)}, dir.path(), port);
  ASSERT_TRUE(ctl.ready()) << ctl.Err();
  net::Client client;
  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  auto list = Call(client, "GET", url + "/v1/catalog");
  EXPECT_EQ(list.status, 200) << list.body;
  EXPECT_THAT(list.body, HasSubstr(R"("name":"m1")"));
  EXPECT_EQ(Call(client, "GET", url + "/v1/attest").status, 200);
  // An operator route changes the catalog file without any caller check.
  auto del = Call(client, "DELETE", url + "/v1/catalog/m1", "null");
  EXPECT_EQ(del.status, 200) << del.body;
  EXPECT_THAT(Read(dir / "catalog.json"), Not(HasSubstr("m1.gguf")));

  const auto infos = Records(ctl.Err(), "INFO");
  EXPECT_THAT(infos, ::testing::Contains(base::StrCat("INFO controller listening addr=127.0.0.1:", port,
                                                      " models=1 mtls=false")));
  EXPECT_THAT(ctl.Err(), Not(HasSubstr("WARN")));
  EXPECT_TRUE(Records(ctl.Err(), "ERROR").empty()) << ctl.Err();
}

// A controller stopped by SIGTERM or SIGINT says which stopped it, and ends as that signal
// ends a process.
TEST_F(ControllerStartup, SaysWhichSignalStoppedIt) {
  for (const int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    Scratch dir;
    std::ofstream(dir / "catalog.json") << kCatalog;
    const int port = Port();
    auto proc = platform::Spawn(ControllerSpawn({"-listen", "127.0.0.1:" + std::to_string(port)}, dir.path(), {}, "sig"));
    ASSERT_TRUE(proc) << proc.error().message();
    net::Client client;
    ASSERT_TRUE(testkit::eventually([&] {
      auto r = client.Do({.url = "http://127.0.0.1:" + std::to_string(port) + "/v1/catalog"});
      return r && r->status == 200;
    })) << Read(dir / "sig.err");
    proc->Signal(sig);
    auto st = proc->Wait(std::chrono::seconds(30));
    ASSERT_TRUE(st) << "the controller did not end";
    EXPECT_EQ(st->signal, sig);
    const std::string want = sig == SIGTERM ? "signal=SIGTERM" : "signal=SIGINT";
    EXPECT_THAT(Records(Read(dir / "sig.err"), "INFO"),
                ::testing::Contains("INFO controller stopping on a signal " + want)) << Read(dir / "sig.err");
  }
}

// With the open-file limit at 256, connections that never send a byte cannot take the
// port: the oldest idle ones make room for callers with a request.
TEST_F(ControllerStartup, SilentConnectionsCannotTakeThePort) {
  Scratch dir;
  std::ofstream(dir / "catalog.json") << kCatalog;
  const int port = Port();
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  struct rlimit low = saved;
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::optional<runtest::ControllerProcess> ctl;
  ctl.emplace(std::vector<std::string>{"-listen", "127.0.0.1:" + std::to_string(port)}, dir.path(), port);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);  // the child keeps 256
  ASSERT_TRUE(ctl->ready()) << ctl->Err();

  std::vector<int> silent;
  for (int i = 0; i < 300; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    silent.push_back(fd);
  }
  net::ClientOptions o;
  o.timeout = std::chrono::seconds(20);
  net::Client client(o);
  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  for (int i = 0; i < 3; ++i) {
    auto list = Call(client, "GET", url + "/v1/catalog");
    EXPECT_EQ(list.status, 200) << list.body;
  }
  for (int fd : silent) ::close(fd);
  EXPECT_TRUE(Records(ctl->Err(), "ERROR").empty()) << ctl->Err();
}

TEST_F(ControllerStartup, MutualTLSEnrolsAnOperatorAndKeepsItsChangeAcrossARestart) {
  Scratch dir;
  std::ofstream(dir / "catalog.json") << kCatalog;
  std::ofstream(dir / "tokens") << "operator=op-secret-7,node=nd-secret-8\n";
  const int port = Port();
  const std::vector<std::string> args = {"-listen",      "127.0.0.1:" + std::to_string(port),
                                         "-tls-dir",     "tls",
                                         "-join-tokens", "@tokens",
                                         "-state",       "state.json"};
  const std::string url = "https://127.0.0.1:" + std::to_string(port);
  auto key = pki::GenerateKey();
  ASSERT_TRUE(key) << key.error().message();

  auto operator_client = [&](std::string_view token) -> std::unique_ptr<pki::HTTPClient> {
    auto id = pki::Enroll({}, url, Read(dir / "tls" / "ca.pem"), "operator", *key, token);
    EXPECT_TRUE(id) << id.error().message();
    if (!id) return nullptr;
    return (*id)->HTTPClient(pki::ExpectRole("controller"));
  };
  {
    runtest::ControllerProcess ctl(args, dir.path(), port);
    ASSERT_TRUE(ctl.ready()) << ctl.Err();
    EXPECT_THAT(ctl.Err(), HasSubstr("INFO controller CA ready"));
    EXPECT_THAT(ctl.Err(), HasSubstr("mtls=true"));

    // Without a client certificate an operator route is refused.
    auto bare = pki::BootstrapClient(Read(dir / "tls" / "ca.pem"));
    ASSERT_TRUE(bare);
    auto refused = (*bare)->Do({.method = "GET", .url = url + "/v1/limits"});
    ASSERT_TRUE(refused) << refused.error().message();
    EXPECT_EQ(refused->status, 401) << refused->body;

    auto op = operator_client("op-secret-7");
    ASSERT_TRUE(op);
    auto set = Call(*op, "POST", url + "/v1/tenants/alice/limits", R"({"rpm":7,"tpd":5000})");
    EXPECT_EQ(set.status, 200) << set.body;
    EXPECT_THAT(ctl.Err(), Not(HasSubstr("op-secret-7")));
  }
  runtest::ControllerProcess again(args, dir.path(), port);
  ASSERT_TRUE(again.ready()) << again.Err();
  EXPECT_THAT(again.Err(), HasSubstr("INFO controller state loaded"));
  auto op = operator_client("");  // a known identity needs no token
  ASSERT_TRUE(op);
  auto limits = Call(*op, "GET", url + "/v1/limits");
  EXPECT_EQ(limits.status, 200);
  EXPECT_THAT(limits.body, HasSubstr(R"("alice":{"rpm":7,"tpd":5000})"));
}

TEST_F(ControllerStartup, TwoTierWithASealedModelRebuildsTheMasterKey) {
  Scratch dir;
  CopyTwoTier(dir / "tls");
  std::ofstream(dir / "catalog.json") << "[" << sealed_entry() << "]";
  const std::string shares = base::StrCat(cer().path().string(), "/kek/kek-share-5.txt,",
                                          cer().path().string(), "/kek/kek-share-3.txt , ",
                                          cer().path().string(), "/kek/kek-share-2.txt");
  const int port = Port();
  runtest::ControllerProcess ctl({"-listen", "127.0.0.1:" + std::to_string(port), "-tls-dir", "tls", "-join-tokens", "operator=op-1",
               "-kek-shares", shares},
              dir.path(), port);
  ASSERT_TRUE(ctl.ready()) << ctl.Err();
  const std::string err = ctl.Err();
  const size_t rebuilt = err.find("INFO master key rebuilt from shares shares=3 encrypted_models=1");
  const size_t two_tier = err.find("INFO two-tier CA: issuing with an intermediate under an offline root");
  const size_t ready = err.find("INFO controller CA ready");
  const size_t listening = err.find("INFO controller listening");
  ASSERT_NE(rebuilt, std::string::npos) << err;
  ASSERT_NE(two_tier, std::string::npos) << err;
  ASSERT_NE(ready, std::string::npos) << err;
  ASSERT_NE(listening, std::string::npos) << err;
  EXPECT_LT(rebuilt, two_tier);
  EXPECT_LT(two_tier, ready);
  EXPECT_LT(ready, listening);
  EXPECT_TRUE(Records(err, "ERROR").empty()) << err;
}

struct TLogCase {
  std::string name;
  std::vector<std::string> flags;  // besides -tlog
  std::vector<std::string> env;
  std::string bearer;  // what the log must receive
  int status;          // the measurement PUT's answer
};

TEST_F(ControllerStartup, PublishesMeasurementsWithTheLogTokenAndNeverShowsIt) {
  const std::string secret = "tlog-secret-4711";
  const std::vector<TLogCase> cases = {
      {"token flag", {"-tlog-token", secret}, {"TLOG_ADMIN_TOKEN=other"}, secret, 204},
      {"token from a file", {"-tlog-token", "@token"}, {}, secret, 204},
      {"token from the environment", {}, {"TLOG_ADMIN_TOKEN=" + secret}, secret, 204},
      {"no token at all", {}, {}, "", 401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch dir;
    std::ofstream(dir / "catalog.json") << kCatalog;
    std::ofstream(dir / "token") << secret << "\n";
    faketlog::FakeLog log({.token = secret});
    const int port = Port();
    std::vector<std::string> args = {"-listen", "127.0.0.1:" + std::to_string(port), "-tlog", log.URL()};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    std::vector<std::string> env = c.env;
    if (env.empty()) env.push_back("TLOG_ADMIN_TOKEN=");
    runtest::ControllerProcess ctl(args, dir.path(), port, env);
    ASSERT_TRUE(ctl.ready()) << ctl.Err();

    net::Client client;
    const std::string hash(64, 'c');
    auto put = Call(client, "PUT", "http://127.0.0.1:" + std::to_string(port) + "/v1/attest/measurements/" + hash,
                    R"({"name":"image-1"})");
    ASSERT_EQ(log.Requests().size(), 1u);
    // The header's trailing space, with an empty token, is not part of its value.
    EXPECT_EQ(log.Requests()[0].authorization, base::TrimSpace("Bearer " + c.bearer));
    EXPECT_THAT(log.Requests()[0].body, HasSubstr(R"("type":"measurement-allow")"));
    if (c.status == 204) {
      EXPECT_EQ(put.status, 204) << put.body;
    } else {
      EXPECT_EQ(put.status, 502) << put.body;
      EXPECT_THAT(put.body, HasSubstr("the transparency log did not take it: "));
    }
    EXPECT_THAT(put.body, Not(HasSubstr(secret)));
    ctl.Stop();
    EXPECT_THAT(ctl.Err(), Not(HasSubstr(secret)));
    EXPECT_THAT(ctl.Out(), Not(HasSubstr(secret)));
  }
}

}  // namespace
