// The serve flags: what reaches the node's settings and which command lines are refused.
#include "dravok/cli/serve.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace cli {
namespace {

using ::testing::HasSubstr;

// A listener on 127.0.0.1 at a port the kernel picks, held until destroyed.
struct Held {
  // The port stays 0 when any step of the setup fails, which the test checks before using it.
  int fd = -1, port = 0;
  Held() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zeroed, so sin_port is 0 and the kernel picks a free port; getsockname then reads back which
    // one it chose.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Both input and output for getsockname: the room available going in, the size written coming
    // out.
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 1) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port = ntohs(a.sin_port);
  }
  // Gives the port back when the test ends, so the object must outlive every PortsFree call that
  // expects it taken.
  ~Held() { ::close(fd); }
};

// A node whose own port or engine port another program holds says which at start, instead
// of failing every engine start or listen later.
TEST(ServePorts, ATakenPortIsNamedAtStart) {
  Held held;
  // The cases subtract 1000 to put the engine's port on the held one, so the result must stay
  // positive. This also stops the test when the listener could not be set up.
  ASSERT_GT(held.port, 1000);
  struct Case {
    int port;
    std::string relay;
    std::string err;  // "" when the start may go on
  };
  // With 40000 held, -port 40000 collides directly and -port 39000 collides through its engine. A
  // relay lifts only the first collision, so 39000 is still refused behind one, while 40000 then
  // tests just 41000.
  const std::vector<Case> cases = {
      {held.port, "", "the node's port " + std::to_string(held.port) + " is taken"},
      {held.port - 1000, "",
       "the engine's port " + std::to_string(held.port) + " (-port + 1000) is taken"},
      {held.port - 1000, "relay.example:443",
       "the engine's port " + std::to_string(held.port) + " (-port + 1000) is taken"},
      // Behind a relay the node opens no port of its own.
      {held.port, "relay.example:443", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.port) + " " + c.relay);
    node::serveConfig cfg;
    cfg.port = c.port;
    cfg.relay = c.relay;
    auto st = PortsFree(cfg);
    // This branch accepts a refusal over the engine's port because some unrelated program on the
    // machine may be using it.
    if (c.err.empty()) {
      // Only the engine's port counts here, and nothing of this test holds it.
      EXPECT_TRUE(st.has_value() || st.error().message().find("engine's port") != std::string::npos);
    } else {
      // Fatal, because the next lines read error(), which is valid only on a failed status.
      ASSERT_FALSE(st.has_value());
      EXPECT_THAT(st.error().message(), HasSubstr(c.err));
      // The system's own reason has to survive inside the longer message, so the operator sees why
      // the port was refused.
      EXPECT_THAT(st.error().message(), HasSubstr("address already in use"));
    }
  }
}

TEST(ParseServe, FillsTheNodeSettings) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    // Called only after the parse succeeded, so it can look at the settings without checking for
    // an error.
    std::function<void(const ServeSetup&)> check;
  };
  const std::vector<Case> cases = {
      {"defaults",
       {"-engine", "cuda=/opt/llama", "-ref-model", "/m/ref.gguf"},
       [](const ServeSetup& s) {
         // Only the two required flags were given, so these values come from the defaults.
         EXPECT_EQ(s.cfg.controller, "https://127.0.0.1:18000");
         EXPECT_EQ(s.cfg.keyPath, "node.key");
         EXPECT_EQ(s.cfg.port, 18101);
         EXPECT_EQ(s.cfg.shareMB, 0);
         EXPECT_FALSE(s.cfg.noModelBench);
         EXPECT_FALSE(s.cfg.search);
         EXPECT_EQ(s.cfg.refModel, "/m/ref.gguf");
         EXPECT_EQ(s.cfg.modelCA, "");
       }},
      {"stable-diffusion.cpp and ComfyUI need no reference model",
       {"-engine", "sd=sdcpp:/opt/sd", "-engine", "comfy=http://127.0.0.1:8188"},
       [](const ServeSetup& s) {
         // Compared as a whole map, so an extra or missing engine fails too. The part after the
         // equals sign is kept as written, prefix or address included.
         EXPECT_EQ(s.cfg.engines, (std::map<std::string, std::string>{{"comfy", "http://127.0.0.1:8188"},
                                                                      {"sd", "sdcpp:/opt/sd"}}));
       }},
      {"a repeated engine name keeps the last value",
       {"-engine", "cuda=/a", "-engine", "cuda=/b", "-ref-model", "r.gguf"},
       [](const ServeSetup& s) {
         EXPECT_EQ(s.cfg.engines, (std::map<std::string, std::string>{{"cuda", "/b"}}));
       }},
      {"share 1.5 GiB", {"-engine", "sd=sdcpp:/x", "-share-vram-gib", "1.5"},
       [](const ServeSetup& s) { EXPECT_EQ(s.cfg.shareMB, 1536); }},
      {"a share below one MiB is no cap", {"-engine", "sd=sdcpp:/x", "-share-vram-gib", "0.0001"},
       [](const ServeSetup& s) { EXPECT_EQ(s.cfg.shareMB, 0); }},
      {"speed measurement off", {"-engine", "sd=sdcpp:/x", "-model-bench=false"},
       [](const ServeSetup& s) { EXPECT_TRUE(s.cfg.noModelBench); }},
      {"everything else",
       {"-engine", "sd=sdcpp:/x", "-controller", "https://ctl:18000", "-key", "/k/n.key", "-name", "box", "-port",
        "63535", "-ledger", "https://ledger", "-ca", "ca.pem", "-join-token", "jt1.abc", "-install-requests", "/i",
        "-attest-verifiers", "https://v1,https://v2", "-attest-gpu-cmd", "gpu.sh", "-attest-tsm", "/tsm",
        "-attest-e2e", "-search", "-engine-root", "/e", "-comfy-keep-models", "-model-dir", "/models",
        "-max-model-disk-gib", "2.5", "-devices", "0,1", "-cpu-threads", "6", "-country", "uk", "-relay", "auto",
        "-engine-specs", "/s.json", "-model-ca", "/etc/models-ca.pem"},
       [](const ServeSetup& s) {
         const auto& c = s.cfg;
         EXPECT_EQ(c.controller, "https://ctl:18000");
         EXPECT_EQ(c.keyPath, "/k/n.key");
         EXPECT_EQ(c.name, "box");
         // The highest port accepted; one more is refused in the test below.
         EXPECT_EQ(c.port, 63535);
         EXPECT_EQ(c.ledger, "https://ledger");
         EXPECT_EQ(c.caPath, "ca.pem");
         EXPECT_EQ(c.joinToken, "jt1.abc");
         EXPECT_EQ(c.installDir, "/i");
         // The list stays one string: parsing does not split it at the commas.
         EXPECT_EQ(c.attestVerifiers, "https://v1,https://v2");
         EXPECT_EQ(c.attestGPUCmd, "gpu.sh");
         EXPECT_EQ(c.attestTSM, "/tsm");
         EXPECT_TRUE(c.attestE2E);
         EXPECT_TRUE(c.search);
         EXPECT_EQ(c.engineRoot, "/e");
         EXPECT_TRUE(c.comfyKeep);
         EXPECT_EQ(c.modelDir, "/models");
         // Stays a fraction of GiB, unlike the memory share, which is turned into whole MiB.
         EXPECT_DOUBLE_EQ(c.maxModelGiB, 2.5);
         EXPECT_EQ(c.modelCA, "/etc/models-ca.pem");
         EXPECT_EQ(c.country, "uk");
         EXPECT_EQ(c.relay, "auto");
         // The last three land beside cfg, not in it, because ServeCommand applies them before the
         // node starts.
         EXPECT_EQ(s.devices, "0,1");
         EXPECT_EQ(s.cpu_threads, 6);
         EXPECT_EQ(s.specs_path, "/s.json");
       }},
  };
  for (const Case& c : cases) {
    // kContinueOnError turns a bad flag into a returned error; exiting would take the whole test
    // program down.
    auto got = ParseServe(c.args, base::ErrorHandling::kContinueOnError);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    SCOPED_TRACE(c.name);
    c.check(*got);
  }
}

// Checks which refusals carry kUsageKind as well as what they say, since ServeCommand prints the
// usage text for that kind only.
TEST(ParseServe, RefusesBadCommandLines) {
  struct Case {
    std::vector<std::string> args;
    bool usage;
    std::string err;
  };
  // The third row shows that one llama.cpp build among the engines is enough to require
  // -ref-model. The ports 0 and 63536 lie just outside either end of the range: 63536 + 2000 would
  // be 65536, one past the last port.
  const std::vector<Case> cases = {
      {{}, true, ""},
      {{"-engine", "cuda=/opt/llama"}, true, ""},
      {{"-engine", "sd=sdcpp:/x", "-engine", "cpu=/opt/cpu"}, true, ""},
      {{"-engine", "cuda"}, false, "want name=dir, got \"cuda\""},
      {{"-engine", "=/x"}, false, "want name=dir, got \"=/x\""},
      {{"-engine", "cuda="}, false, "want name=dir, got \"cuda=\""},
      {{"-engine", "sd=sdcpp:/x", "-port", "0"}, true, "-port 0 is outside 1..63535"},
      {{"-engine", "sd=sdcpp:/x", "-port", "63536"}, true, "-port 63536 is outside 1..63535"},
      {{"-engine", "sd=sdcpp:/x", "-share-vram-gib", "lots"}, false, "share-vram-gib"},
      {{"-engine", "sd=sdcpp:/x", "-no-such-flag"}, false, "no-such-flag"},
  };
  for (const Case& c : cases) {
    auto got = ParseServe(c.args, base::ErrorHandling::kContinueOnError);
    // These cases have no name, so a line that is wrongly accepted is identified by its arguments.
    ASSERT_FALSE(got) << ::testing::PrintToString(c.args);
    EXPECT_EQ(got.error().Is(kUsageKind), c.usage) << got.error().message();
    // An empty expected text matches any message, so for the first three rows the kind is the real
    // check.
    EXPECT_THAT(got.error().message(), HasSubstr(c.err));
  }
}

}  // namespace
}  // namespace cli
