// Runs dravok's probe, id and list-gpus commands as a user would.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/json.h"
#include "dravok/tests/run.h"
#include "platform/system.h"
#include "testing/fakes/faketools.h"

namespace {

namespace fs = std::filesystem;
using runtest::Dravok;
using runtest::Scratch;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The identity ID of a 64-byte key file: SHA-256 of its public half, first 16 bytes.
std::string IDOfKeyFile(const fs::path& p) {
  const std::string key = runtest::Read(p);
  if (key.size() != 64) return "";
  unsigned char digest[SHA256_DIGEST_LENGTH];
  // Bytes 0 to 31 are the private seed and 32 to 63 the public key, so the hash starts at offset
  // 32.
  SHA256(reinterpret_cast<const unsigned char*>(key.data()) + 32, 32, digest);
  return base::HexEncode(std::span<const uint8_t>(digest, 16));
}

// The first run names no key and makes node.key in its working folder. The second names that file
// by its full path and has to print the same ID, which shows the key is reused, not made again.
TEST(IdCommand, CreatesTheKeyOnceAndPrintsItsID) {
  Scratch dir;
  const auto first = Dravok({"id"}, dir.path());
  ASSERT_EQ(first.status, 0) << first.err;
  const fs::path key = dir / "node.key";
  EXPECT_EQ(runtest::Mode(key), 0600u);
  EXPECT_EQ(first.out, IDOfKeyFile(key) + "\n");
  // Sixteen bytes as 32 hex digits plus the line feed make 33; this also rules out the empty
  // result IDOfKeyFile gives for a key of the wrong size.
  EXPECT_EQ(first.out.size(), 33u);
  const auto second = Dravok({"id", "-key", key.string()}, dir.path());
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(second.out, first.out);
}

TEST(IdCommand, UnusableKeyFileFailsAndWritesNothing) {
  Scratch dir;
  fs::create_directories(dir / "a-folder");
  { std::ofstream(dir / "short.key") << "0123456789"; }
  struct Case {
    std::string key, err;
  };
  // An empty err leaves the system's wording open, since HasSubstr of an empty string matches
  // anything; those rows rest on the shared error prefix. short.key holds 10 bytes, not the 64 of
  // a key.
  const std::vector<Case> cases = {
      {(dir / "a-folder").string(), ""},
      {(dir / "short.key").string(), (dir / "short.key").string() + ": not an ed25519 private key"},
      {(dir / "missing-dir/node.key").string(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    const std::string before = runtest::Read(c.key);
    const auto run = Dravok({"id", "-key", c.key}, dir.path());
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_THAT(run.err, HasSubstr(" ERROR id err="));
    EXPECT_THAT(run.err, HasSubstr(c.err));
    EXPECT_EQ(runtest::Read(c.key), before);
  }
  EXPECT_FALSE(fs::exists(dir / "missing-dir"));
  EXPECT_TRUE(fs::is_empty(dir / "a-folder"));
}

// Sets PATH for the programs the test starts.
class PathGuard {
 public:
  explicit PathGuard(const std::string& path) {
    if (const char* p = std::getenv("PATH")) old_ = p;
    ::setenv("PATH", path.c_str(), 1);
  }
  ~PathGuard() {
    if (old_) ::setenv("PATH", old_->c_str(), 1);
  }

 private:
  // A copy, since the pointer from getenv may no longer be valid once setenv has replaced the
  // value.
  std::optional<std::string> old_;
};

TEST(ListGpusCommand, PrintsCardsOrTheError) {
  Scratch dir;
  const fs::path bin = dir / "bin";
  fs::create_directories(bin);
  // PATH is replaced, not extended, so a real nvidia-smi elsewhere on it is out of reach and
  // removing the fake later leaves none to find.
  PathGuard path(bin.string());

  faketools::Install(bin, "nvidia-smi",
                     {{.args = {{"-L"}},
                       .out = "GPU 0: NVIDIA A100-SXM4-40GB (UUID: GPU-aaaa)\n"
                              "  MIG 3g.20gb     Device  0: (UUID: MIG-bbbb)\n"
                              "GPU 1: NVIDIA GeForce RTX 4090 (UUID: GPU-cccc)\n"}});
  // The card split into instances has no -devices value of its own; its instance is given by UUID,
  // with 20 GB matching the profile 3g.20gb. The whole card is given by its number, 1.
  const std::string want =
      "GPU 0  NVIDIA A100-SXM4-40GB  (MIG on: 1 instances; one agent per instance)\n"
      "  MIG 3g.20gb       20 GB  -devices MIG-bbbb\n"
      "GPU 1  NVIDIA GeForce RTX 4090  -devices 1\n";
  for (const auto& args : std::vector<std::vector<std::string>>{{"list-gpus"}, {"list-gpus", "-x", "extra"}}) {
    const auto run = Dravok(args, dir.path());
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, want);
    EXPECT_EQ(run.err, "");
  }

  // When the tool fails, neither its partial output nor its own error text is passed on, only its
  // exit status.
  faketools::Install(bin, "nvidia-smi", {{.out = "partial", .err = "NVIDIA-SMI has failed", .exit = 6}});
  auto run = Dravok({"list-gpus"}, dir.path());
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "nvidia-smi -L: exit status 6\n");

  fs::remove(bin / "nvidia-smi");
  run = Dravok({"list-gpus"}, dir.path());
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_THAT(run.err, StartsWith("nvidia-smi -L: "));
}

// A failed engine is a result to report, not a failure of the command: the reasons go into the
// descriptor and the exit status stays 0.
TEST(ProbeCommand, PrintsADescriptorEvenWhenEveryEngineFails) {
  Scratch dir;
  faketools::Install(dir / "llama", "llama-cli", {{.err = "no backend\n", .exit = 1}});
  faketools::Install(dir / "llama", "llama-bench", {{.out = "[]"}});
  // The engines use different forms of value: a plain folder for llama.cpp, sdcpp: with a folder,
  // here one that does not exist, and a URL on a port where nothing is expected to listen.
  const auto run =
      Dravok({"probe", "-engine", "gpu=" + (dir / "llama").string(), "-engine", "sd=sdcpp:" + (dir / "no-sd").string(),
              "-engine", "comfy=http://127.0.0.1:1", "-ref-model", "/models/ref.gguf", "-name", "box"},
             dir.path());
  ASSERT_EQ(run.status, 0) << run.err;
  ASSERT_TRUE(base::json::Valid(run.out)) << run.out;
  EXPECT_THAT(run.out, StartsWith("{\n  \"node\": \"box\",\n  \"os\": \"linux\",\n  \"arch\": \"amd64\",\n"));
  EXPECT_EQ(run.out.back(), '\n');
  EXPECT_THAT(run.out, HasSubstr("\"reference_model\": \"ref.gguf\""));
  EXPECT_THAT(run.out, HasSubstr("\"reason\": \"list-devices: exit status 1\""));
  EXPECT_THAT(run.out, HasSubstr("\"reason\": \"no verified GPU backend on this machine to run it on\""));
  EXPECT_THAT(run.out, HasSubstr("\"class\": \"cpu\""));
  EXPECT_THAT(run.out, Not(HasSubstr("\"status\": \"ok\"")));
}

TEST(ProbeCommand, UsageErrorsExitTwo) {
  Scratch dir;
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // The first three rows lack an engine or the reference model and get the general usage; the last
  // has a value without an equals sign and gets a message about that flag.
  const std::vector<Case> cases = {
      {{"probe"}, "usage:\n"},
      {{"probe", "-ref-model", "m.gguf"}, "usage:\n"},
      {{"probe", "-engine", "gpu=/opt/llama"}, "usage:\n"},  // a llama.cpp folder needs -ref-model
      {{"probe", "-engine", "gpu"}, "invalid value \"gpu\" for flag -engine: want name=dir, got \"gpu\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.size());
    const auto run = Dravok(c.args, dir.path());
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_THAT(run.err, HasSubstr(c.err));
  }
}

}  // namespace

namespace {

TEST(ServeCommand, RefusesBadCommandLinesWithStatus2) {
  Scratch dir;
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // The later rows use an sdcpp: engine, which needs no -ref-model, so they get past the usage
  // check to the error each is about. The last row names no controller, so the https default
  // applies and asks for -ca.
  const std::vector<Case> cases = {
      {{"serve"}, "usage:\n"},
      {{"serve", "-engine", "cuda=/opt/llama"}, "usage:\n"},
      {{"serve", "-engine", "cuda"}, "want name=dir, got \"cuda\""},
      {{"serve", "-engine", "sd=sdcpp:/x", "-port", "70000"}, "-port 70000 is outside 1..63535"},
      {{"serve", "-engine", "sd=sdcpp:/x", "-devices", "64"},
       "-devices: \"64\" is not a device number (use e.g. 0,1,3)\n"},
      {{"serve", "-engine", "sd=sdcpp:/x", "-devices", "0,GPU-abc"},
       "-devices: \"0\" is not a GPU-/MIG- UUID (numbers and UUIDs cannot be mixed)\n"},
      {{"serve", "-engine", "sd=sdcpp:/x", "-engine-specs", (dir / "missing.json").string()}, "ERROR engine-specs"},
      {{"serve", "-engine", "sd=sdcpp:/x"},
       "serve: -controller https://127.0.0.1:18000 is https: give -ca, the controller's trust anchor"},
  };
  for (const Case& c : cases) {
    const auto r = Dravok(c.args, dir.path());
    EXPECT_EQ(r.status, 2) << ::testing::PrintToString(c.args) << r.err;
    EXPECT_THAT(r.err, HasSubstr(c.err));
    EXPECT_EQ(r.out, "");
  }
  // The runs share this working folder, where a key would be made by default, so this shows that
  // no refused command line got as far as creating one.
  EXPECT_FALSE(fs::exists(dir / "node.key"));
}

// A free loopback port p whose engine port p + 1000 is free too.
int FreeNodePort() {
  for (int i = 0; i < 100; ++i) {
    const int p = platform::FreeLoopbackPort().value_or(0);
    // A failed lookup gives 0 and is skipped. The bound applies to the engine port, so p is at
    // most 62535; for p = 20000, port 21000 must be free as well.
    if (p > 0 && p + 1000 <= 63535 && platform::LoopbackPortFree(p + 1000)) return p;
  }
  return 0;
}

TEST(ServeCommand, DeadControllerIsTheServeError) {
  Scratch dir;
  const int port = FreeNodePort();
  ASSERT_GT(port, 0);
  // Plain http needs no -ca, so the run gets past the command line checks and fails at
  // registration, with status 1 rather than the 2 of a usage error.
  const auto r = Dravok({"serve", "-engine", "sd=sdcpp:" + (dir / "sd").string(), "-controller", "http://127.0.0.1:1",
                         "-key", (dir / "node.key").string(), "-port", std::to_string(port)},
                        dir.path());
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_THAT(r.err, HasSubstr("ERROR serve err="));
  EXPECT_THAT(r.err, HasSubstr("register: "));
  EXPECT_EQ(r.out, "");
}

// A node none of whose engines passes its probe (a wrong engine folder) says so at WARN
// before it registers, instead of only INFO lines and an idle node.
TEST(ServeCommand, EveryEngineFailingItsProbeIsAWarning) {
  Scratch dir;
  const int port = FreeNodePort();
  ASSERT_GT(port, 0);
  fs::create_directories(dir / "not-llama");
  std::ofstream(dir / "ref.gguf") << "GGUF ref";
  const auto r = Dravok({"serve", "-engine", "cpu=" + (dir / "not-llama").string(), "-ref-model",
                         (dir / "ref.gguf").string(), "-controller", "http://127.0.0.1:1", "-key",
                         (dir / "node.key").string(), "-port", std::to_string(port)},
                        dir.path());
  // Status 1 comes from the unreachable controller; the warning itself does not end the run.
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_THAT(r.err, HasSubstr("INFO probed engine=cpu status=fail"));
  EXPECT_THAT(r.err, HasSubstr(" WARN no engine passed its probe; this node will be given no model engines=1\n"));
}

// A node whose engine port another program holds says so at start and exits with status 1,
// before it enrols or probes, instead of crash-looping its engine later.
TEST(ServeCommand, ATakenEnginePortIsNamedAtStart) {
  Scratch dir;
  const int port = FreeNodePort();
  ASSERT_GT(port, 0);
  const int engine = port + 1000;
  // Something else listening on the engine's port, as another program would.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(engine));
  // The socket has to be bound and listening on loopback before the node starts, and it stays open
  // until that run has ended, or the port would count as free.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  const auto r = Dravok({"serve", "-engine", "sd=sdcpp:" + (dir / "sd").string(), "-controller", "http://127.0.0.1:1",
                         "-key", (dir / "node.key").string(), "-port", std::to_string(port)},
                        dir.path());
  ::close(fd);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_THAT(r.err, HasSubstr("ERROR serve err=\"the engine's port " + std::to_string(engine) +
                               " (-port + 1000) is taken (127.0.0.1:" + std::to_string(engine) +
                               ": address already in use)"))
      << r.err;
  // The dead controller would give a register error if reached, as in
  // DeadControllerIsTheServeError, so its absence shows the port check came first.
  EXPECT_THAT(r.err, Not(HasSubstr("register")));
}

}  // namespace
