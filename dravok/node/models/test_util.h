// Shared fixture of the model tests: a test CA, a hub at "hub.test" and its mirror at
// "mirror.test" (both HTTPS on loopback), a model folder, and signed manifests.
#pragma once

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include "artifact/manifest.h"
#include "base/encoding.h"
#include "base/files.h"
#include "dravok/node/models/fetch.h"
#include "testing/ca/testca.h"
#include "testing/hub/fakehub.h"

namespace node::testutil {

inline std::string Sha256Hex(std::string_view data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  // The 32 digest bytes become 64 hex characters, the form SignManifest puts into the manifest.
  return base::HexEncode(std::span<const uint8_t>(md, sizeof md));
}

// The same seed gives the same bytes on every run, so a failing test can be repeated. Each 32-bit
// draw supplies one byte, its lowest.
inline std::string RandomBytes(size_t n, unsigned seed = 1) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

inline std::filesystem::path MakeTempDir(std::string_view prefix = "models-test-") {
  // mkdtemp replaces the six X in place, so it needs a writable string, which then holds the final
  // name.
  std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
  if (!mkdtemp(tmpl.data())) ADD_FAILURE() << "mkdtemp";
  return tmpl;
}

inline std::string ReadAll(const std::filesystem::path& p) {
  // Reads up to 1 GiB. A failure gives a marker text, so a comparison in the test fails visibly
  // instead of throwing.
  auto r = base::ReadFile(p, size_t{1} << 30);
  return r ? *r : std::string("<unreadable>");
}

inline void WriteAll(const std::filesystem::path& p, std::string_view data) {
  // ASSERT_TRUE leaves only this helper on failure; the calling test goes on.
  ASSERT_TRUE(base::WriteFileAtomic(p, data, 0644));
}

class HubFixture : public ::testing::Test {
 protected:
  HubFixture() : hub_(ca_, {"hub.test"}), mirror_(ca_, {"mirror.test"}) {}

  void SetUp() override {
    dir_ = MakeTempDir();
    anchor_ = testca::WriteAnchorFile(ca_);
  }
  void TearDown() override {
    // The fetcher works in dir_, so it has to be gone before the folder is removed.
    fetcher_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  FetcherOptions Options() {
    FetcherOptions o;
    o.dir = dir_;
    o.mirrors = {{"hub.test", mirror_.URL("mirror.test") + "/"}};
    // The .test names are reserved and not in public DNS, so the client needs these entries to
    // reach the loopback servers.
    o.client.resolve = {hub_.Resolve("hub.test"), mirror_.Resolve("mirror.test")};
    o.client.ca_file = anchor_.string();
    return o;
  }
  modelFetcher& Fetcher() {
    // Built at first use and then kept, so all later calls in a test share one fetcher and its
    // state.
    if (!fetcher_) fetcher_ = newModelFetcher(Options());
    return *fetcher_;
  }

  std::string HubURL(std::string_view path) const { return hub_.URL("hub.test") + std::string(path); }

  artifact::Signed SignManifest(const std::string& model, std::string_view content) {
    // Hash and size describe content itself, so the hub must serve exactly these bytes to match.
    artifact::Manifest m{model, Sha256Hex(content), static_cast<int64_t>(content.size())};
    auto s = artifact::Sign(m, ca_.CA());
    EXPECT_TRUE(s);
    return *s;
  }

  // An assignment of a file in the model folder downloaded from the hub path.
  wire::Assignment FileAssignment(const std::string& model, std::string_view path, std::string_view file = "model.gguf") {
    wire::Assignment a;
    a.Model = model;
    a.File = (dir_ / std::string(file)).string();
    a.URL = HubURL(path);
    return a;
  }

  // Calls Ensure until it answers ready or an error (a stuck download fails the test).
  base::Result<EnsureStatus> EnsureDone(modelFetcher& f, const std::string& sha, int64_t size,
                                        const wire::Assignment& a) {
    // 6000 rounds of 5 ms make about 30 s; an error ends the loop at once.
    for (int i = 0; i < 6000; ++i) {
      auto r = f.Ensure(stop_.get_token(), sha, size, a);
      if (!r || r->ready) return r;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << "download did not end";
    return base::Err("download did not end");
  }

  // Declared before both hubs, since members are built in this order and the hubs' constructors
  // take it.
  testca::TestCA ca_;
  fakehub::FakeHub hub_;
  fakehub::FakeHub mirror_;
  std::filesystem::path dir_;
  std::filesystem::path anchor_;
  std::stop_source stop_;
  std::unique_ptr<modelFetcher> fetcher_;
};

}  // namespace node::testutil
