/*
 * Checks which engine kind an assignment gets, then takes the chosen kinds through prepare and,
 * for sd.cpp, start. prepare is polled with the same prep: each call looks at the scratch folders
 * again and returns a wait text until everything is in place. The tests create the awaited files
 * between calls to move it forward. The sd.cpp tests link a fake program in as sd-server and need
 * DV_TESTS_DIR to be set to find it.
 */
#include "dravok/node/runtime.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <openssl/sha.h>
#include "base/encoding.h"
#include "base/files.h"
#include "dravok/node/engine/described.h"
#include "testing/kit/scratch.h"
#include "dravok/node/media/kinds.h"
#include "dravok/node/models/fetch.h"
#include "testing/hub/fakehub.h"

namespace node {
namespace {

TEST(EngineOf, Table) {
  std::map<std::string, fit::EngineSpec> specs;
  specs["vx"].ID = "vx";
  enum Want { kLlama, kSpec, kSD, kComfy };
  struct Case {
    const char* runtime;
    const char* kind;
    Want want;
  };
  // The row with both vx and sdcpp shows that a set Kind wins over a Runtime that is in the table.
  // The row with something shows that an unknown Kind also ends at llama.cpp.
  for (const Case& c : std::vector<Case>{
           {"", "", kLlama},
           {"unknown", "", kLlama},  // a runtime not in the table runs llama.cpp
           {"vx", "", kSpec},
           {"vx", "sdcpp", kSD},
           {"", "sdcpp", kSD},
           {"", "comfyui", kComfy},
           {"", "something", kLlama},
       }) {
    wire::Assignment a;
    a.Runtime = c.runtime;
    a.Kind = c.kind;
    auto k = engineOf(a, specs);
    // The last arm is the remainder: whatever matches none of the three casts counts as kComfy.
    Want got = dynamic_cast<llamaKind*>(k.get())        ? kLlama
               : dynamic_cast<specKind*>(k.get())       ? kSpec
               : dynamic_cast<media::sdKind*>(k.get())  ? kSD
                                                        : kComfy;
    EXPECT_EQ(got, c.want) << "runtime " << c.runtime << ", kind " << c.kind;
  }
  wire::Assignment a;
  a.Kind = "sdcpp";
  // The form prefix is cut off, so "sdcpp:/opt/sd" becomes the plain folder "/opt/sd".
  EXPECT_EQ(engineOf(a, {})->dir("sdcpp:/opt/sd"), "/opt/sd");
  EXPECT_FALSE(engineOf(wire::Assignment{.Kind = "comfyui"}, {})->needsFile());
}

// Hex text of the SHA-256 digest: 32 bytes become 64 digits.
std::string Sha(const std::string& s) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  ::SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  return base::HexEncode(std::span<const uint8_t>(d, sizeof d));
}

// An sd.cpp assignment: it waits for the client to install the engine, then for its
// auxiliary file, then starts a front end that answers healthy.
TEST(SDKind, InstallWaitAuxDownloadThenHealthy) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "runtime-sd-XXXXXX").string();
  // mkdtemp replaces the six X characters in place, so tmpl must be writable and holds the real
  // folder name only after this call.
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const std::filesystem::path tmp = tmpl;
  // Of these three only models is created now. The missing engine folder is what the first prepare
  // has to wait for.
  const std::filesystem::path engine = tmp / "sd", models = tmp / "models", requests = tmp / "requests";
  std::filesystem::create_directories(models);
  const std::string vae = "VAE WEIGHTS";
  fakehub::FakeHub hub;
  hub.Put("/aux/vae.gguf", vae);
  auto fetcher = newModelFetcher({.dir = models, .allowTCP = true});

  wire::Assignment a;
  a.Model = "sd-turbo";
  a.Kind = "sdcpp";
  a.File = "sd-turbo.gguf";
  // Digest and size come from the same string the hub serves, so a correct download matches both.
  a.Aux = {{.Role = "vae", .File = "vae.gguf", .URL = hub.URL() + "/aux/vae.gguf",
            .SHA256 = Sha(vae), .Size = static_cast<int64_t>(vae.size())}};
  auto k = engineOf(a, {});
  // prep keeps the address of since, so since must outlive every prepare call made with p.
  base::Time since;
  prep p{.a = a, .dir = engine.string(), .fetcher = fetcher.get(), .installDir = requests.string(), .since = &since,
         .now = base::Time::Now()};
  prepResult r = k->prepare({}, p);
  EXPECT_FALSE(r.ready);
  EXPECT_EQ(r.wait, "waiting for stable-diffusion.cpp to be installed");
  // While it waits, prepare also leaves its request as a file in the install folder, which the
  // test did not create.
  EXPECT_TRUE(std::filesystem::exists(requests / "need-sdcpp"));

  std::filesystem::create_directories(engine);
  // With sd-server in the engine folder the install wait is over, and the next wait text must be
  // the one for the download.
  std::filesystem::create_symlink(std::filesystem::path(std::getenv("DV_TESTS_DIR")) / "fake-sdcpp", engine / "sd-server");
  bool ready = false;
  // Up to 500 tries with 10 ms pauses give the download about 5 seconds. A fail text ends the test
  // at once.
  for (int i = 0; i < 500 && !ready; ++i) {
    r = k->prepare({}, p);
    ASSERT_EQ(r.fail, "");
    ready = r.ready;
    if (!ready) {
      EXPECT_EQ(r.wait, "downloading the assigned model's further files");
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ASSERT_TRUE(ready);
  EXPECT_EQ(base::ReadFile(models / "vae.gguf").value(), vae);

  int port = testkit::freePort();
  // The model file itself is never written in this test; start has to succeed with its path alone.
  auto proc = k->start(launch{.dir = engine.string(), .a = a, .file = (models / "sd-turbo.gguf").string(), .port = port});
  ASSERT_TRUE(proc.has_value()) << proc.error().message();
  std::string base = "http://127.0.0.1:" + std::to_string(port);
  EXPECT_TRUE(testkit::eventually([&] { return k->healthy({}, base); }));
  (*proc)->Kill();
  // With an error code, a cleanup problem does not throw and fail the test.
  std::error_code ec;
  std::filesystem::remove_all(tmp, ec);
}

// sd-server runs in its engine folder (and sd-cli in a render folder): model and auxiliary
// paths relative to the node's working folder reach it absolute.
TEST(SDKind, RelativePathsReachTheEngineAbsolute) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "runtime-sd-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const std::filesystem::path tmp = tmpl;
  const std::filesystem::path engine = tmp / "sd", models = tmp / "models";
  std::filesystem::create_directories(engine);
  std::filesystem::create_directories(models);
  std::filesystem::create_symlink(std::filesystem::path(std::getenv("DV_TESTS_DIR")) / "fake-sdcpp", engine / "sd-server");
  const std::filesystem::path record = tmp / "server.log";
  // Tells the fake where to write the command line it was given; the checks below read it from
  // there.
  std::ofstream(engine / "sd-server.fake.json") << R"({"record": ")" + record.string() + R"("})";
  // Taken from the test's current folder. If the result were absolute, the cases below would pass
  // without proving anything, hence the assertion.
  const std::filesystem::path rel_models = std::filesystem::relative(models);
  ASSERT_TRUE(rel_models.is_relative());

  struct Case {
    const char* name;
    bool with_fetcher;  // the aux file is looked up in the fetcher's (relative) folder
  } cases[] = {{"model folder", true}, {"paths as given", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Otherwise the second case could match the line left behind by the first.
    std::filesystem::remove(record);
    auto fetcher = newModelFetcher({.dir = rel_models, .allowTCP = true});
    wire::Assignment a;
    a.Model = "sd-turbo";
    a.Kind = "sdcpp";
    // With no URL there is nothing to download, so the single prepare call below must be ready at
    // once.
    a.Aux = {{.Role = "vae", .File = (rel_models / "vae.gguf").string()}};
    auto k = engineOf(a, {});
    // The second case skips prepare, so there start alone has to make the paths absolute.
    if (c.with_fetcher) {
      base::Time since;
      prep p{.a = a, .dir = engine.string(), .fetcher = fetcher.get(), .since = &since, .now = base::Time::Now()};
      ASSERT_TRUE(k->prepare({}, p).ready);
    }
    const int port = testkit::freePort();
    auto proc = k->start(launch{.dir = engine.string(), .a = a, .file = (rel_models / "sd.gguf").string(), .port = port});
    ASSERT_TRUE(proc.has_value()) << proc.error().message();
    ASSERT_TRUE(testkit::eventually([&] { return std::filesystem::exists(record); }));
    std::string line;
    // The record may exist before its line is complete, so each try opens it afresh and reads
    // until --steps is there.
    ASSERT_TRUE(testkit::eventually([&] {
      std::ifstream in(record);
      std::getline(in, line);
      return line.find("--steps") != std::string::npos;
    }));
    // The space at the end pins the end of the path, so a longer file name would not match.
    EXPECT_THAT(line, ::testing::HasSubstr("--diffusion-model " + (models / "sd.gguf").string() + " "));
    EXPECT_THAT(line, ::testing::HasSubstr("--vae " + (models / "vae.gguf").string() + " "));
    (*proc)->Kill();
  }
  std::error_code ec;
  std::filesystem::remove_all(tmp, ec);
}

// A described engine counts as installed only when its program lies under the engine root, in a
// folder for its ID and version.
TEST(SpecKind, WaitsThenReadyUnderTheEngineRoot) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "runtime-test-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  std::filesystem::path tmp = tmpl;
  fit::EngineSpec s;
  s.ID = "vx";
  s.Version = "2";
  s.Exe = "vx-serve";
  std::map<std::string, fit::EngineSpec> specs = {{"vx", s}};
  wire::Assignment a;
  a.Runtime = "vx";
  auto k = engineOf(a, specs);
  base::Time since;
  // Both folder settings are given, so the test can show which one prepare looks in; the fixed
  // time keeps it independent of the clock.
  prep p{.a = a, .dir = (tmp / "table-dir").string(), .installDir = (tmp / "req").string(),
         .engineRoot = (tmp / "engines").string(), .since = &since, .now = base::Time::FromUnix(1700000000)};
  prepResult r = k->prepare({}, p);
  EXPECT_FALSE(r.ready);
  EXPECT_EQ(r.wait, "waiting for the client to install an engine: vx");
  // The engine table's folder does not count once an engine root is set.
  std::filesystem::create_directories(tmp / "table-dir");
  std::ofstream(tmp / "table-dir" / "vx-serve") << "x";
  EXPECT_FALSE(k->prepare({}, p).ready);
  std::filesystem::create_directories(tmp / "engines" / "vx" / "2");
  // The path is root, ID, version and program: engines/vx/2/vx-serve. A one-byte file without the
  // execute bit is enough to be ready, since prepare does not run it.
  std::ofstream(tmp / "engines" / "vx" / "2" / "vx-serve") << "x";
  EXPECT_TRUE(k->prepare({}, p).ready);
  std::filesystem::remove_all(tmp);
}

}  // namespace
}  // namespace node
