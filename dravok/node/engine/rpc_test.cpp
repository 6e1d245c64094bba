/*
 * Checks the RPC server's arguments, its start and fallback, the TCP probe and the assignment key.
 * The start tests link a fake server into a scratch directory under one or both program names,
 * then read the file of calls it leaves there to learn which name ran and with what arguments.
 */
#include "dravok/node/engine/rpc.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "net/router.h"
#include "net/server.h"
#include "testing/kit/scratch.h"

namespace node {
namespace {

using testkit::eventually;
using testkit::freePort;
using testkit::Scratch;

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

// The assertion returns from this helper and not from the test, so a missing fake is reported here
// and the test then goes on without the link.
void linkFake(const fs::path& dir, const std::string& name) {
  const fs::path fake = fs::read_symlink("/proc/self/exe").parent_path() / "fake_rpc_server";
  ASSERT_EQ(::access(fake.c_str(), X_OK), 0) << fake << " is not built";
  fs::create_symlink(fake, dir / name);
}

// Reads the first line, trying again while the file is missing or still empty, because the fake
// writes it some time after the start.
std::string readCalls(const fs::path& p) {
  std::string s;
  eventually([&] {
    std::ifstream in(p);
    std::getline(in, s);
    return !s.empty();
  });
  return s;
}

TEST(RPCServerArgs, Table) {
  struct Case {
    std::string device;
    bool cache;
    Args want;
  };
  for (const Case& c : std::vector<Case>{
           {"", false, {"-H", "127.0.0.1", "-p", "6001"}},
           {"CUDA1", false, {"-H", "127.0.0.1", "-p", "6001", "-d", "CUDA1"}},
           {"", true, {"-H", "127.0.0.1", "-p", "6001", "-c"}},
           {"Vulkan0", true, {"-H", "127.0.0.1", "-p", "6001", "-d", "Vulkan0", "-c"}},
       }) {
    EXPECT_EQ(rpcServerArgs(6001, c.device, c.cache), c.want) << c.device << " " << c.cache;
  }
}

TEST(AssignmentKey, ChangesOnlyWithThePipeline) {
  wire::Assignment a;
  a.Model = "big";
  a.Engine = "cuda";
  a.Role = "head";
  // Head is left unset, so the expected key has two bars in a row after "head".
  a.RPC = {{"n1", "10.0.0.1:7000", 11}, {"n2", "10.0.0.2:7000", 22}};
  EXPECT_EQ(assignmentKey(&a), "big|cuda|head||n1@10.0.0.1:7000#11|n2@10.0.0.2:7000#22");
  EXPECT_EQ(assignmentKey(nullptr), "");
  struct Case {
    const char* name;
    void (*edit)(wire::Assignment&);
    bool differs;
  };
  // Each case edits a fresh copy of the assignment. Swapping the workers counts as a change
  // because the key lists them in order.
  const std::vector<Case> cases = {
      {"a worker's epoch", [](wire::Assignment& x) { x.RPC[1].Epoch = 23; }, true},
      {"a worker's address", [](wire::Assignment& x) { x.RPC[0].Addr = "10.0.0.9:7000"; }, true},
      {"worker order", [](wire::Assignment& x) { std::swap(x.RPC[0], x.RPC[1]); }, true},
      {"the head", [](wire::Assignment& x) { x.Head = "h"; }, true},
      {"the context", [](wire::Assignment& x) { x.Ctx = 8192; }, false},
      {"the slots", [](wire::Assignment& x) { x.Parallel = 2; }, false},
  };
  for (const auto& c : cases) {
    wire::Assignment b = a;
    c.edit(b);
    EXPECT_EQ(assignmentKey(&a) != assignmentKey(&b), c.differs) << c.name;
  }
}

TEST(StartRPCServer, PrefersTheGgmlNameAndFallsBack) {
  struct Case {
    std::vector<std::string> present;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{{{"ggml-rpc-server", "rpc-server"}, "ggml-rpc-server"},
                                         {{"rpc-server"}, "rpc-server"}}) {
    Scratch dir;
    for (const auto& n : c.present) linkFake(dir.path(), n);
    base::FakeClock clock;
    // Starts at 0 so that a stored start time can be told from none.
    std::atomic<int64_t> started{0};
    const int port = freePort();
    auto p = startRPCServer(dir.path().string(), port, "CUDA0", true, started, clock);
    ASSERT_TRUE(p) << p.error().message();
    // The fake clock stands still unless it is advanced, so the stored time can be compared
    // exactly.
    EXPECT_EQ(started.load(), clock.Now().UnixNano());
    // The file of calls bears the name the program was run under. That shows which one was chosen
    // when both are present.
    EXPECT_EQ(readCalls(dir.path() / (c.want + ".fake.calls")),
              "-H 127.0.0.1 -p " + std::to_string(port) + " -d CUDA0 -c");
    const std::string addr = "127.0.0.1:" + std::to_string(port);
    EXPECT_TRUE(eventually([&] { return tcpUp(addr); })) << (*p)->Output().value_or("");
    (*p)->Kill();
    EXPECT_TRUE(eventually([&] { return (*p)->Exited(); }));
    // The port has to close with the process, or a later server could not take it.
    EXPECT_TRUE(eventually([&] { return !tcpUp(addr); }));
  }
}

TEST(StartRPCServer, NeitherProgramFails) {
  Scratch dir;
  std::atomic<int64_t> started{0};
  auto p = startRPCServer(dir.path().string(), freePort(), "", false, started);
  ASSERT_FALSE(p);
  // rfind with position 0 looks for a match at the very start, so this checks the prefix added by
  // startRPCServer.
  EXPECT_EQ(p.error().message().rfind("rpc server: ", 0), 0u) << p.error().message();
  EXPECT_EQ(started.load(), 0) << "no epoch without a server";
}

TEST(TcpUp, Table) {
  net::Router r;
  net::Server srv(net::ServerOptions{}, r.AsService());
  std::string live = srv.ListenTCP("127.0.0.1:0").value();
  EXPECT_TRUE(tcpUp(live));
  // The bad addresses fail at different steps: a port with no listener at the connection,
  // "notaport" at the lookup, since the port must be a number, and the other two at the search for
  // a colon with a host before it.
  for (const std::string& bad : {"127.0.0.1:" + std::to_string(freePort()), std::string("no-port"),
                                 std::string("127.0.0.1:notaport"), std::string(":")})
    EXPECT_FALSE(tcpUp(bad)) << bad;
}

}  // namespace
}  // namespace node
