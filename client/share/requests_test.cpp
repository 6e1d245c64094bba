/*
 * Runs the request checks and the specs writer against a temporary data folder, a fake registry
 * and a file host that serves small archives. Tests place request files, call the functions
 * directly, and judge the outcome by the files left behind, the installed programs and the
 * downloads the host has seen. The context points at the fixture's own members, so a test steers a
 * call by changing prepared_, installing_ or the registry beforehand. One test holds the
 * installing flag with a real, slow install on a second thread.
 */
#include "client/share/requests.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>
#include <thread>

#include "testing/kit/share_registry.h"
#include "fit/engine_spec.h"
#include "net/client.h"
#include "testing/files/filehost.h"

namespace velmor {
namespace {

using namespace std::chrono_literals;
using velmor::testing::FakeRegistry;
using velmor::testing::MakeArchive;
using velmor::testing::Sha;
using velmor::testing::Slurp;
namespace fs = std::filesystem;

fit::EngineSpec Spec(std::string id, std::string version) {
  fit::EngineSpec s;
  s.ID = std::move(id);
  s.Version = std::move(version);
  s.Roles = {"chat"};
  s.Exe = "engine-bin";
  s.Args = {"--port", "{port}", "--model", "{model}"};
  return s;
}

class InstallRequestsTest : public ::testing::Test {
 protected:
  InstallRequestsTest() : host_({"hub.test"}), tmp_("requests_test") {
    // The fetcher's client takes its options from the host, so that downloads from the made-up
    // name hub.test reach it.
    fetcher_.Client = std::make_shared<net::Client>(host_.ClientOptions());
    ctx_.data = tmp_.path();
    ctx_.fetcher = &fetcher_;
    ctx_.registry = &registry_;
    // Reads prepared_ at the time of the call, so a test can change it after the fixture is built.
    ctx_.prepared = [this]() -> std::optional<PreparedInstall> { return prepared_; };
    ctx_.installing = &installing_;
    // Request() needs this folder: an ofstream creates no folders and fails without a word when
    // one is missing.
    fs::create_directories(requests());
  }

  fs::path requests() const { return tmp_.path() / "requests"; }
  void Request(const std::string& name) { std::ofstream(requests() / name) << "2026-01-01T00:00:00Z"; }
  bool Has(const std::string& name) const { return fs::exists(requests() / name); }

  // A build served by the host: an archive holding `exe` (0755).
  RuntimeBuild Build(const std::string& version, const std::string& name, const std::string& exe,
                     testfiles::Behaviour b = {}) {
    // The hash and the size are taken from the very bytes the host serves, so the build matches
    // its download unless a test alters it afterwards.
    std::string bytes = MakeArchive(name, {{exe, "#!/bin/sh\n", 0755}});
    host_.Put("hub.test", "/b/" + name, bytes, b);
    return {version, {{host_.URL("hub.test", "/b/" + name), Sha(bytes), static_cast<int64_t>(bytes.size()), {}}}};
  }

  // Puts a copy in force. Later changes to a test's own Registry have no effect until it is set
  // again.
  void SetRegistry(Registry r) { registry_.Set(std::make_shared<Registry>(std::move(r))); }

  testfiles::FileHost host_;
  velmor::testing::TempDir tmp_;
  Fetcher fetcher_;
  FakeRegistry registry_;
  std::atomic<bool> installing_{false};
  // Its initial value is built from tmp_, so it must stay declared after it.
  std::optional<PreparedInstall> prepared_ =
      PreparedInstall{.engine = "cuda", .sd_dir = tmp_.path() / "sdcpp" / "cuda"};
  InstallContext ctx_;
};

TEST_F(InstallRequestsTest, StableDiffusionRequests) {
  Registry reg;
  // The last part of the key is the accelerator and matches prepared_.engine, "cuda"; with another
  // value the lookup would find no build.
  reg.runtimes["sdcpp/linux/cuda"] = Build("sd1", "sd.tar.gz", "sd-server");
  SetRegistry(reg);
  Request("need-sdcpp");
  // An empty stop token has no source behind it, so this call can never be stopped.
  installRequested({}, ctx_);
  EXPECT_FALSE(Has("need-sdcpp"));
  EXPECT_FALSE(Has("failed-sdcpp"));
  EXPECT_TRUE(fs::exists(tmp_.path() / "sdcpp" / "cuda" / "sd-server"));
  EXPECT_FALSE(installing_);

  // A failed install: the error text for the node, and the request is gone.
  fs::remove_all(tmp_.path() / "sdcpp");
  // Nothing was put on the host under this path, so the download gets a 404. The folder was
  // removed and the version changed so that the first install cannot satisfy this request.
  reg.runtimes["sdcpp/linux/cuda"].assets[0].url = host_.URL("hub.test", "/b/absent.tar.gz");
  reg.runtimes["sdcpp/linux/cuda"].version = "sd2";
  SetRegistry(reg);
  Request("need-sdcpp");
  installRequested({}, ctx_);
  EXPECT_FALSE(Has("need-sdcpp"));
  EXPECT_EQ(Slurp(requests() / "failed-sdcpp"), "download: 404 Not Found");
  struct stat st {};
  ASSERT_EQ(::stat((requests() / "failed-sdcpp").c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_FALSE(installing_);
}

TEST_F(InstallRequestsTest, ARequestTheClientCannotServeStays) {
  struct Case {
    std::string name;
    std::optional<PreparedInstall> prepared;
    bool busy;
    bool engine_request;  // also a described-engine request, which must stay too
  };
  // The first case makes no engine request because an empty sd_dir holds back only the
  // stable-diffusion.cpp install; installDescribed does not look at it and would install "known".
  const std::vector<Case> cases = {
      {"the registry has no stable-diffusion.cpp build", PreparedInstall{.engine = "cuda", .sd_dir = ""}, false,
       false},
      {"nothing prepared", std::nullopt, false, true},
      {"another installation runs", prepared_, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    prepared_ = c.prepared;
    // Setting the flag by hand plays the part of another task's install.
    installing_ = c.busy;
    Registry reg;
    reg.engines = {Spec("known", "1")};
    reg.runtimes["known/linux/cuda"] = Build("1", "known.tar.gz", "engine-bin");
    SetRegistry(reg);
    Request("need-sdcpp");
    installRequested({}, ctx_);
    if (c.engine_request) {
      Request("need-engine-known");
      installDescribed({}, ctx_);
      EXPECT_TRUE(Has("need-engine-known"));
      EXPECT_FALSE(Has("failed-engine-known"));
    }
    EXPECT_TRUE(Has("need-sdcpp"));
    EXPECT_FALSE(Has("failed-sdcpp"));
    // A check that loses the flag leaves it to the installation that holds it.
    EXPECT_EQ(installing_.load(), c.busy);
    // The host's hits add up over the cases, so this also shows that no earlier case downloaded
    // anything.
    EXPECT_TRUE(host_.Hits().empty());
    fs::remove_all(requests());
    fs::create_directories(requests());
  }
}

TEST_F(InstallRequestsTest, DescribedEngineRequests) {
  Registry reg;
  // One engine installs and three fail, each for its own reason: another version in the registry,
  // a version that is not a folder name, and no build at all.
  reg.engines = {Spec("alpha", "1"), Spec("pinned", "2"), Spec("unsafe", "../2"), Spec("nobuild", "1")};
  reg.runtimes["alpha/linux/cuda"] = Build("1", "alpha.tar.gz", "engine-bin");
  reg.runtimes["pinned/linux/cuda"] = Build("3", "pinned.tar.gz", "engine-bin");
  // The build has the same version as the description, so comparing versions would let it through;
  // only the folder name check can stop it.
  reg.runtimes["unsafe/linux/cuda"] = Build("../2", "unsafe.tar.gz", "engine-bin");
  SetRegistry(reg);
  for (const char* id : {"alpha", "pinned", "unsafe", "nobuild", "unknown"}) Request(std::string("need-engine-") + id);
  // One call serves the whole list in the order alpha, nobuild, pinned, unsafe. The later failures
  // show that one failed engine does not end the loop.
  installDescribed({}, ctx_);
  EXPECT_FALSE(installing_);

  EXPECT_TRUE(fs::exists(tmp_.path() / "engines" / "alpha" / "1" / "engine-bin"));
  EXPECT_TRUE(fs::exists(tmp_.path() / "engines" / "alpha" / "1" / ".unpacked-1"));
  EXPECT_FALSE(Has("failed-engine-alpha"));
  struct Want {
    std::string id;
    std::string failure;
  };
  const std::vector<Want> wants = {
      {"pinned", "engine pinned: the registry's build is 3 but the description pins 2"},
      {"unsafe", "engine unsafe: the version \"../2\" is not a plain folder name"},
      {"nobuild", "no nobuild build for cuda on linux"},
  };
  for (const Want& w : wants) {
    SCOPED_TRACE(w.id);
    EXPECT_FALSE(Has("need-engine-" + w.id));
    EXPECT_EQ(Slurp(requests() / ("failed-engine-" + w.id)), w.failure);
  }
  // An ID the registry does not know stays for the node's own time limit.
  EXPECT_TRUE(Has("need-engine-unknown"));
  EXPECT_FALSE(Has("failed-engine-unknown"));
  // This is where "engines/unsafe/../2" would lead: the ".." cancels "unsafe" and leaves
  // "engines/2".
  EXPECT_FALSE(fs::exists(tmp_.path() / "engines" / "2"));
  EXPECT_EQ(host_.Count("hub.test", "/b/unsafe.tar.gz"), 0);
}

TEST_F(InstallRequestsTest, TwoRequestsAreServedInOneTaskWhileASecondTaskEndsAtOnce) {
  Registry reg;
  reg.engines = {Spec("one", "1"), Spec("two", "1")};
  // The first archive trickles out, so the first installation is still running when
  // the second task starts.
  {
    std::string bytes = MakeArchive("one.tar.gz", {{"engine-bin", "#!/bin/sh\n", 0755}});
    // The subtraction below is unsigned: with fewer than 25 bytes it would wrap round to a huge
    // number.
    ASSERT_GT(bytes.size(), 25u);
    host_.Put("hub.test", "/b/one.tar.gz", bytes, {.stall = 1, .stall_bytes = bytes.size() - 25});
    reg.runtimes["one/linux/cuda"] = {
        "1", {{host_.URL("hub.test", "/b/one.tar.gz"), Sha(bytes), static_cast<int64_t>(bytes.size()), {}}}};
  }
  reg.runtimes["two/linux/cuda"] = Build("1", "two.tar.gz", "engine-bin");
  SetRegistry(reg);
  Request("need-engine-one");
  Request("need-engine-two");
  Request("need-sdcpp");
  reg.runtimes["sdcpp/linux/cuda"] = Build("sd1", "sd.tar.gz", "sd-server");
  // The earlier call took its copy before this build was added, so the registry must be set again.
  SetRegistry(reg);

  auto first = std::async(std::launch::async, [&] { installDescribed({}, ctx_); });
  // Waits at most 2000 times 5 ms, about 10 s. A hit proves that the first task holds the flag,
  // because the flag is claimed before anything is fetched.
  for (int i = 0; i < 2000 && host_.Hits().empty(); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(installing_);
  installDescribed({}, ctx_);
  installRequested({}, ctx_);
  // Both calls above lost the flag and returned. Still true here means that neither cleared it on
  // the way out.
  EXPECT_TRUE(installing_);
  EXPECT_TRUE(Has("need-sdcpp"));
  // Waits for the first task to end; before this, the flag and the request files could still
  // change.
  first.get();
  EXPECT_FALSE(installing_);
  EXPECT_FALSE(Has("need-engine-one"));
  EXPECT_FALSE(Has("need-engine-two"));
  auto hits = host_.Hits();
  // Two hits in all: the second task and the stable-diffusion.cpp check downloaded nothing. "one"
  // comes before "two" because the names are sorted.
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].path, "/b/one.tar.gz");
  EXPECT_EQ(hits[1].path, "/b/two.tar.gz");
  // The stable-diffusion.cpp request waited for its turn.
  installRequested({}, ctx_);
  EXPECT_FALSE(Has("need-sdcpp"));
}

TEST_F(InstallRequestsTest, ACancelledInstallLeavesItsRequestAndClearsTheFlag) {
  Registry reg;
  reg.engines = {Spec("alpha", "1")};
  reg.runtimes["alpha/linux/cuda"] = Build("1", "alpha.tar.gz", "engine-bin");
  reg.runtimes["sdcpp/linux/cuda"] = Build("sd1", "sd.tar.gz", "sd-server");
  SetRegistry(reg);
  Request("need-engine-alpha");
  Request("need-sdcpp");
  std::stop_source stop;
  // Stopped before the calls. The checks look at the token only after the install call returns, so
  // they still claim the flag and must give it back.
  stop.request_stop();
  installDescribed(stop.get_token(), ctx_);
  EXPECT_FALSE(installing_);
  installRequested(stop.get_token(), ctx_);
  EXPECT_FALSE(installing_);
  EXPECT_TRUE(Has("need-engine-alpha"));
  EXPECT_TRUE(Has("need-sdcpp"));
  // The stopped install must not count as a failure, or the node would be told of an error when
  // the client was merely stopping.
  EXPECT_FALSE(Has("failed-engine-alpha"));
  EXPECT_FALSE(Has("failed-sdcpp"));
}

TEST_F(InstallRequestsTest, EngineSpecsFile) {
  const fs::path file = tmp_.path() / "engine-specs.json";
  // No registry in force, or one without engines: nothing is written and an older file stays.
  registry_.Set(nullptr);
  EXPECT_EQ(writeEngineSpecs(ctx_), "");
  std::ofstream(file) << "older";
  SetRegistry({});
  EXPECT_EQ(writeEngineSpecs(ctx_), "");
  EXPECT_EQ(Slurp(file), "older");

  Registry reg;
  reg.engines = {Spec("alpha", "1"), Spec("beta", "2")};
  SetRegistry(reg);
  EXPECT_EQ(writeEngineSpecs(ctx_), file.string());
  // Reads the file back with the parser for engine specs, which shows that the written form and
  // the read form agree.
  auto table = fit::ParseEngineSpecs(Slurp(file));
  ASSERT_TRUE(table) << table.error().message();
  ASSERT_EQ(table->size(), 2u);
  EXPECT_EQ(table->at("beta").Version, "2");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // A data folder that cannot be written to: no path.
  InstallContext broken = ctx_;
  // Neither "missing" nor "folder" exists, and the writer is expected to fail rather than create
  // them.
  broken.data = tmp_.path() / "missing" / "folder";
  EXPECT_EQ(writeEngineSpecs(broken), "");
}

}  // namespace
}  // namespace velmor
