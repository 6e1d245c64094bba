/*
 * Runs the choice, download and unpacking of engine builds, and the fetch of the reference model,
 * against a test file host that answers for three host names and records the requests it gets. The
 * fixture points the fetcher and the default addresses at that host. A test then puts bytes there
 * or leaves them out, calls an entry point and compares the installed folder, the request list,
 * the error or the progress texts. Request counts are what tell a reused archive or marker from a
 * second download.
 */
#include "client/share/builds.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/strings.h"
#include "testing/kit/share_registry.h"
#include "net/client.h"
#include "testing/files/filehost.h"

namespace velmor {
namespace {

using velmor::testing::ArchiveFile;
using velmor::testing::FakeRegistry;
using velmor::testing::MakeArchive;
using velmor::testing::Sha;
using velmor::testing::Slurp;
namespace fs = std::filesystem;

class BuildsTest : public ::testing::Test {
 protected:
  // hub.test stands for the release host and the model hub, mirror.test for the hub's mirror and
  // proxy.test for the download proxy, so a recorded host name tells which source was tried.
  BuildsTest() : host_({"hub.test", "mirror.test", "proxy.test"}), tmp_("builds_test") {
    fetcher_.Client = std::make_shared<net::Client>(host_.ClientOptions());
    // A clock that stands still: the downloader reports no percentage on its own, so the
    // texts seen are exactly the ones the installation reports.
    fetcher_.Clock = &clock_;
    defaults_.llama_release_host = host_.URL("hub.test", "");
    defaults_.download_proxy = host_.URL("proxy.test", "/");
    defaults_.model_hub = host_.URL("hub.test", "");
    defaults_.model_hub_mirror = host_.URL("mirror.test", "/");
  }

  // Serves an archive at /b/<name> and returns its asset.
  asset Serve(const std::string& name, const std::string& bytes) {
    // The digest and size in the returned asset are taken from the bytes served, so the download
    // check passes even when the bytes are no archive.
    host_.Put("hub.test", "/b/" + name, bytes);
    return {.URL = host_.URL("hub.test", "/b/" + name), .SHA256 = Sha(bytes),
            .Size = static_cast<int64_t>(bytes.size()), .Mirrors = {}};
  }

  const fs::path& data() const { return tmp_.path(); }

  testfiles::FileHost host_;
  velmor::testing::TempDir tmp_;
  // The member order matters: fetcher_ holds a pointer to clock_, and members are destroyed in
  // reverse order, so the clock outlives the fetcher.
  base::FakeClock clock_;
  Fetcher fetcher_;
  Defaults defaults_;
};

TEST_F(BuildsTest, AFolderWithItsMarkerIsInstalledAndOneWithoutIsRebuilt) {
  const asset a = Serve("llama-b7-bin.tar.gz", MakeArchive("a.tar.gz", {{"llama-b7/bin/llama-server", "srv", 0755},
                                                                        {"llama-b7/lib/libggml.so", "lib"}}));
  const fs::path dest = data() / "llama" / "cuda";

  // With the marker of the version: nothing is fetched.
  fs::create_directories(dest);
  // The temporary stream is closed at the end of this statement, so the marker is on disk before
  // the install looks for it.
  std::ofstream(dest / ".unpacked-b7") << "b7";
  auto r = installBuild({}, fetcher_, data(), dest, "b7", {a}, nullptr);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, dest);
  EXPECT_TRUE(host_.Hits().empty());

  // Another version's folder is removed with everything in it and rebuilt.
  std::ofstream(dest / "stale") << "old";
  // The version argument alone decides here: the archive is still named b7, but asking for b8
  // finds no marker .unpacked-b8, so the folder is cleared.
  r = installBuild({}, fetcher_, data(), dest, "b8", {a}, nullptr);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(fs::exists(dest / "stale"));
  EXPECT_FALSE(fs::exists(dest / ".unpacked-b7"));
  // The archive's top folder is dropped on unpacking: llama-b7/bin/llama-server lands at
  // bin/llama-server.
  EXPECT_EQ(Slurp(dest / "bin" / "llama-server"), "srv");
  EXPECT_EQ(Slurp(dest / ".unpacked-b8"), "b8");
  struct stat st {};
  ASSERT_EQ(::stat((dest / ".unpacked-b8").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat((dest / "bin" / "llama-server").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // The archive is deleted once the build is in place.
  EXPECT_TRUE(fs::is_empty(data() / "downloads"));
  EXPECT_EQ(host_.Count("hub.test", "/b/llama-b7-bin.tar.gz"), 1);
}

TEST_F(BuildsTest, ArchivesStayAfterAFailedUnpackAndAreReused) {
  const asset good = Serve("one.tar.gz", MakeArchive("one.tar.gz", {{"x", "x"}}));
  // Its digest and size match what is served, so the download succeeds and the failure comes from
  // the unpacking step.
  const asset junk = Serve("two.tar.gz", "not an archive at all");
  const fs::path dest = data() / "engines" / "e" / "1";
  std::vector<std::string> texts;
  auto show = [&](const std::string& t) { texts.push_back(t); };
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    texts.clear();
    auto r = installBuild({}, fetcher_, data(), dest, "1", {good, junk}, show);
    ASSERT_FALSE(r);
    // Each archive is unpacked before the next is downloaded. The texts are the same in the second
    // round, although nothing is fetched then.
    EXPECT_EQ(texts, (std::vector<std::string>{"下载 GPU 引擎（1/2）", "解压 GPU 引擎", "下载 GPU 引擎（2/2）",
                                               "解压 GPU 引擎"}));
    EXPECT_TRUE(fs::exists(data() / "downloads" / "one.tar.gz"));
    EXPECT_TRUE(fs::exists(data() / "downloads" / "two.tar.gz"));
    // Without the marker, the next call does not take the partly filled folder as installed.
    EXPECT_FALSE(fs::exists(dest / ".unpacked-1"));
  }
  // The second round found both archives complete.
  EXPECT_EQ(host_.Count("hub.test", "/b/one.tar.gz"), 1);
  EXPECT_EQ(host_.Count("hub.test", "/b/two.tar.gz"), 1);

  // The downloader reports the percentage of the asset in progress; without a size, nothing.
  texts.clear();
  ASSERT_TRUE(fetcher_.Progress);
  // The callback set for the last asset is still on the fetcher after the failed call, and it
  // writes to texts through show, so both must still be in scope. 50 of 200 bytes gives 25%, while
  // a total of 0 adds no text.
  fetcher_.Progress(50, 200);
  fetcher_.Progress(50, 0);
  EXPECT_EQ(texts, std::vector<std::string>{"下载 GPU 引擎（2/2）25%"});
}

// The last part of the address names the archive in the downloads folder. An empty part, a single
// dot or two dots would name a folder instead of a file, so the install refuses them.
TEST_F(BuildsTest, AnArchiveAddressNeedsAPlainFileName) {
  for (std::string path : {"/b/", "/b/..", "/b/."}) {
    SCOPED_TRACE(path);
    asset a{.URL = host_.URL("hub.test", path), .SHA256 = Sha(""), .Size = 0, .Mirrors = {}};
    auto r = installBuild({}, fetcher_, data(), data() / "llama" / "cpu", "1", {a}, nullptr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "download address " + base::GoQuote(a.URL) + " has no plain file name");
  }
  EXPECT_TRUE(host_.Hits().empty());
}

TEST_F(BuildsTest, TheRegistryComesFirstThenTheBuiltInLlamaTable) {
  const std::string rel = host_.URL("hub.test", "/ggml-org/llama.cpp/releases/download/b11439/");
  const std::string proxy = host_.URL("proxy.test", "/");
  struct Case {
    std::string name;
    bool registry;
    std::string kind, accelerator;
    std::string version;
    std::vector<std::pair<std::string, int64_t>> files;  // address, size
    std::string error;
  };
  const std::vector<Case> cases = {
      {"built-in vulkan", false, "llamacpp", "vulkan", "b11439",
       {{rel + "llama-b11439-bin-ubuntu-vulkan-x64.tar.gz", 31636264}}, ""},
      {"built-in cuda in order", false, "llamacpp", "cuda", "b11439",
       {{rel + "llama-b11439-bin-ubuntu-cuda-12.8-x64.tar.gz", 171643853},
        {rel + "cudart-llama-b11439-bin-ubuntu-cuda-12.8-x64.tar.gz", 594377418}}},
      {"built-in cpu", false, "llamacpp", "cpu", "b11439", {{rel + "llama-b11439-bin-ubuntu-x64.tar.gz", 17693567}}, ""},
      {"no built-in row", false, "llamacpp", "metal", "", {}, "no llamacpp build for metal on linux"},
      {"sdcpp has no built-in row", false, "sdcpp", "cuda", "", {}, "no sdcpp build for cuda on linux"},
      {"the registry's entry wins", true, "llamacpp", "cuda", "b9000", {{"https://r.test/l.tar.gz", 10}}, ""},
      {"the registry's sdcpp", true, "sdcpp", "cuda", "sd1", {{"https://r.test/sd.tar.gz", 20}}, ""},
      {"an entry for another accelerator", true, "sdcpp", "vulkan", "", {}, "no sdcpp build for vulkan on linux"},
  };
  // Registry keys are the kind, the system and the accelerator joined by slashes, and each holds a
  // version and its assets. The cuda entry for llamacpp competes with the built-in row b11439, and
  // b9000 must win.
  Registry reg;
  reg.runtimes["llamacpp/linux/cuda"] = {"b9000", {{"https://r.test/l.tar.gz", std::string(64, 'a'), 10, {}}}};
  reg.runtimes["sdcpp/linux/cuda"] = {"sd1", {{"https://r.test/sd.tar.gz", std::string(64, 'b'), 20, {}}}};
  reg.runtimes["llamacpp/windows/vulkan"] = {"w1", {{"https://r.test/w.zip", std::string(64, 'c'), 30, {}}}};
  FakeRegistry registry(reg);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A null registry leaves the built-in table as the only source, which has rows for llamacpp
    // but none for sdcpp.
    auto b = runtimeBuild(c.registry ? &registry : nullptr, c.kind, c.accelerator, defaults_);
    if (!c.error.empty()) {
      ASSERT_FALSE(b);
      EXPECT_EQ(b.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(b) << b.error().message();
    EXPECT_EQ(b->version, c.version);
    ASSERT_EQ(b->assets.size(), c.files.size());
    for (size_t i = 0; i < c.files.size(); ++i) {
      EXPECT_EQ(b->assets[i].URL, c.files[i].first);
      EXPECT_EQ(b->assets[i].Size, c.files[i].second);
      if (!c.registry) {
        // The proxy's prefix followed by the whole primary address; no digest known yet.
        EXPECT_EQ(b->assets[i].Mirrors, std::vector<std::string>{proxy + c.files[i].first});
        EXPECT_EQ(b->assets[i].SHA256, "");
      }
    }
  }
  // The registry is asked for this system.
  EXPECT_EQ(registry.Lookups().front(), "llamacpp/linux/cuda");
}

TEST_F(BuildsTest, EnsureRuntimeInstallsIntoTheKindsFolder) {
  const std::string bytes = MakeArchive("sd.tar.gz", {{"sd-server", "sd", 0755}});
  const asset a = Serve("sd.tar.gz", bytes);
  Registry reg;
  reg.runtimes["sdcpp/linux/cuda"] = {"sd1", {{a.URL, a.SHA256, a.Size, {}}}};
  FakeRegistry registry(reg);
  auto r = ensureRuntime({}, fetcher_, &registry, data(), "sdcpp", nullptr, "cuda", defaults_);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, data() / "sdcpp" / "cuda");
  EXPECT_EQ(Slurp(*r / "sd-server"), "sd");

  auto bad = ensureRuntime({}, fetcher_, &registry, data(), "whisper", nullptr, "cuda", defaults_);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "unknown runtime \"whisper\"");
}

TEST_F(BuildsTest, TheBuiltInTableFailsClosedUntilItsDigestsAreKnown) {
  // Both sources serve the archive, but no digest is known for it.
  const std::string path = "/ggml-org/llama.cpp/releases/download/b11439/llama-b11439-bin-ubuntu-x64.tar.gz";
  // The length equals the size in the built-in cpu row, so the download cannot be turned down for
  // its size, only for its digest.
  auto bytes = std::make_shared<const std::string>(17693567, 'x');
  host_.PutShared("hub.test", path, bytes);
  host_.PutShared("proxy.test", "/" + host_.URL("hub.test", path), bytes);
  auto r = ensureRuntime({}, fetcher_, nullptr, data(), "llamacpp", nullptr, "cpu", defaults_);
  ASSERT_FALSE(r);
  // Searching backwards from position 0 finds the text only at the very start, so this is a prefix
  // test; the digest that follows in the message is left open.
  EXPECT_EQ(r.error().message().rfind("the download of llama-b11439-bin-ubuntu-x64.tar.gz is not the expected file "
                                      "(sha256 ",
                                      0),
            0u)
      << r.error().message();
  EXPECT_FALSE(fs::exists(data() / "llama" / "cpu" / ".unpacked-b11439"));
  // The proxy mirror was tried with the whole primary address after its prefix.
  auto hits = host_.Hits();
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[1].host, "proxy.test");
  EXPECT_EQ(hits[1].path, "/" + host_.URL("hub.test", path));
}

TEST_F(BuildsTest, TheReferenceModelComesFromTheHubOrItsMirror) {
  std::vector<std::string> texts;
  auto r = ensureRefModel({}, fetcher_, data(), [&](const std::string& t) { texts.push_back(t); }, defaults_);
  ASSERT_FALSE(r);  // neither host has it
  auto hits = host_.Hits();
  // The hub is asked first and its mirror after the 404. Both must get the same path, although the
  // mirror's base address ends in a slash and the hub's does not.
  ASSERT_EQ(hits.size(), 2u);
  const std::string path = "/Qwen/Qwen2.5-1.5B-Instruct-GGUF/resolve/main/qwen2.5-1.5b-instruct-q4_k_m.gguf";
  EXPECT_EQ(hits[0].host, "hub.test");
  EXPECT_EQ(hits[0].path, path);
  EXPECT_EQ(hits[1].host, "mirror.test");
  EXPECT_EQ(hits[1].path, path);
  EXPECT_EQ(r.error().message(), "download: 404 Not Found");
  ASSERT_TRUE(fetcher_.Progress);
  // Half of 1117320736 is exactly 558660368, so the percentage is 50 without rounding. That texts
  // holds nothing else shows that the failed download reported no progress.
  fetcher_.Progress(kRefModelSize / 2, kRefModelSize);
  EXPECT_EQ(texts, std::vector<std::string>{"下载测速模型 50%"});
}

}  // namespace
}  // namespace velmor
