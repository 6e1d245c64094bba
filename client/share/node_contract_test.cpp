// The install-request files as the node program writes and reads them: the node's own
// code asks, the client installs from a file host, and the node finds the program or
// the failure.
#include <gtest/gtest.h>

#include "client/share/requests.h"
#include "testing/kit/share_registry.h"
#include "dravok/node/engine/described.h"
#include "net/client.h"
#include "testing/files/filehost.h"

namespace velmor {
namespace {

using velmor::testing::FakeRegistry;
using velmor::testing::MakeArchive;
using velmor::testing::Sha;
namespace fs = std::filesystem;

fit::EngineSpec Spec(std::string id) {
  fit::EngineSpec s;
  s.ID = std::move(id);
  s.Version = "1.2";
  s.Roles = {"chat"};
  s.Exe = "engine-bin";
  s.Args = {"--port", "{port}", "--model", "{model}"};
  return s;
}

class InstallRequestsContract : public ::testing::Test {
 protected:
  InstallRequestsContract() : host_({"hub.test"}), tmp_("node_contract") {
    fetcher_.Client = std::make_shared<net::Client>(host_.ClientOptions());
    ctx_.data = tmp_.path();
    ctx_.fetcher = &fetcher_;
    ctx_.registry = &registry_;
    // The engine given here is cuda, the same word that ends the runtime keys the tests fill in,
    // such as "sdcpp/linux/cuda". The lambda reads tmp_ through this at each call.
    ctx_.prepared = [this]() -> std::optional<PreparedInstall> {
      return PreparedInstall{.engine = "cuda", .sd_dir = tmp_.path() / "sdcpp" / "cuda"};
    };
    ctx_.installing = &installing_;
  }

  // Packs one executable under a llama-b1 folder, puts the archive on the local host and describes
  // it with a digest and size taken from the same bytes, so the described build matches what is
  // downloaded.
  RuntimeBuild Serve(const std::string& version, const std::string& name, const std::string& exe) {
    std::string bytes = MakeArchive(name, {{"llama-b1/" + exe, "#!/bin/sh\n", 0755}});
    host_.Put("hub.test", "/" + name, bytes);
    return {version, {{host_.URL("hub.test", "/" + name), Sha(bytes), static_cast<int64_t>(bytes.size()), {}}}};
  }

  std::string requests() const { return (tmp_.path() / "requests").string(); }

  testfiles::FileHost host_;
  velmor::testing::TempDir tmp_;
  Fetcher fetcher_;
  FakeRegistry registry_;
  std::atomic<bool> installing_{false};
  InstallContext ctx_;
};

TEST_F(InstallRequestsContract, TheNodeAsksTheClientInstallsAndTheNodeFindsTheEngine) {
  Registry reg;
  reg.engines = {Spec("good-engine"), Spec("lost-engine")};
  reg.runtimes["good-engine/linux/cuda"] = Serve("1.2", "good.tar.gz", "engine-bin");
  RuntimeBuild lost = Serve("1.2", "lost.tar.gz", "engine-bin");
  // Only the address changes: nothing was put under /absent.tar.gz, so the download ends in the
  // 404 asserted below while digest, size and version stay plausible.
  lost.assets[0].url = host_.URL("hub.test", "/absent.tar.gz");
  reg.runtimes["lost-engine/linux/cuda"] = lost;
  registry_.Set(std::make_shared<Registry>(reg));

  // The node reads the described engines the client wrote.
  const std::string specs = writeEngineSpecs(ctx_);
  ASSERT_FALSE(specs.empty());
  auto table = node::loadEngineSpecs(specs);
  ASSERT_TRUE(table && *table) << (table ? "" : table.error().message());
  const std::string engine_root = (tmp_.path() / "engines").string();

  // One fixed time, fifty 365-day years past the default base::Time, serves both rounds of checks,
  // so no time passes between asking and looking again.
  base::Time now = base::Time() + std::chrono::hours(24 * 365 * 50);
  std::map<std::string, base::Time> since;
  // Each engine keeps its own entry in since. The first call for an ID creates it with the default
  // time, and the second round passes the same entry again.
  auto check = [&](const std::string& id) {
    const fit::EngineSpec& spec = (*table)->at(id);
    auto root = node::specRoot(engine_root, "", spec);
    EXPECT_TRUE(root) << root.error().message();
    return node::specInstallFor(requests(), *root, since[id], now, spec);
  };
  // The first round only asks: an engine that is not there yet is neither ready nor failed, and
  // the call leaves its need-engine file for the client.
  for (const char* id : {"good-engine", "lost-engine"}) {
    node::installCheck c = check(id);
    EXPECT_FALSE(c.ready);
    EXPECT_EQ(c.fail, "");
  }
  EXPECT_TRUE(fs::exists(fs::path(requests()) / "need-engine-good-engine"));

  // This must run between the two rounds, since it acts on the request files the first one wrote.
  // The empty stop token never asks it to stop.
  installDescribed({}, ctx_);

  node::installCheck good = check("good-engine");
  EXPECT_TRUE(good.ready);
  EXPECT_EQ(good.fail, "");
  node::installCheck lost_check = check("lost-engine");
  EXPECT_FALSE(lost_check.ready);
  EXPECT_EQ(lost_check.fail, "install failed: download: 404 Not Found");
  // The node took the failure file; no request is left.
  EXPECT_TRUE(fs::is_empty(requests()));
}

TEST_F(InstallRequestsContract, StableDiffusionFromTheNodesRequest) {
  Registry reg;
  reg.runtimes["sdcpp/linux/cuda"] = Serve("sd-1", "sd.tar.gz", "sd-server");
  registry_.Set(std::make_shared<Registry>(reg));
  const std::string dir = (tmp_.path() / "sdcpp" / "cuda").string();
  base::Time since;
  base::Time now = base::Time() + std::chrono::hours(24 * 365 * 50);
  node::installCheck c = node::sdInstallFor(requests(), dir, false, since, now);
  EXPECT_FALSE(c.ready);
  EXPECT_EQ(c.fail, "");

  installRequested({}, ctx_);

  c = node::sdInstallFor(requests(), dir, false, since, now);
  EXPECT_TRUE(c.ready);
  EXPECT_TRUE(fs::is_empty(requests()));

  // A failed installation reaches the node with its text.
  fs::remove_all(dir);
  // The registry holds a copy made from reg, so these edits take effect only with the Set below.
  // The version changes together with the address.
  reg.runtimes["sdcpp/linux/cuda"].version = "sd-2";
  reg.runtimes["sdcpp/linux/cuda"].assets[0].url = host_.URL("hub.test", "/absent.tar.gz");
  registry_.Set(std::make_shared<Registry>(reg));
  // The folder is gone and the earlier request was used up, so the node has to ask again before
  // installRequested has anything to do.
  c = node::sdInstallFor(requests(), dir, false, since, now);
  EXPECT_EQ(c.fail, "");
  installRequested({}, ctx_);
  c = node::sdInstallFor(requests(), dir, false, since, now);
  EXPECT_FALSE(c.ready);
  EXPECT_EQ(c.fail, "install failed: download: 404 Not Found");
}

}  // namespace
}  // namespace velmor
