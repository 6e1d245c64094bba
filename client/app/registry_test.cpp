/*
 * Tests the verification, the source list and the store with documents signed by freshly made
 * keys. The first two tests call the free functions directly. The others share a fixture that runs
 * a real store against two fake TLS servers and a scratch folder, and records each registry handed
 * to useClasses. Replacing the store while keeping the folder plays the part of a new process,
 * which is how loading from disk is reached.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "base/encoding.h"
#include "base/files.h"
#include "client/app/test_util.h"
#include "client/app/registry_store.h"
#include "client/app/update.h"
#include "net/client.h"
#include "testing/kit/scratch.h"
#include "testing/platform/fakeplatform.h"
#include "testing/signer/signer.h"

namespace velmor {
namespace {

namespace fs = std::filesystem;
using testutil::PKI;

// Has the 64 characters the asset check asks for; the tests download no archive, so it need not
// match one.
const std::string kHash(64, 'a');

// A registry body with one llama.cpp build of the given version.
std::string Body(int64_t serial, const std::string& version = "b1", const std::string& extra = "") {
  // The extra text lands after the closed "runtimes" object and before the final brace, so it has
  // to begin with a comma.
  return R"({"serial":)" + std::to_string(serial) + R"(,"runtimes":{"llamacpp/linux/cuda":{"version":")" + version +
         R"(","assets":[{"url":"https://dl.example/l.tar.gz","sha256":")" + kHash + R"(","size":10}]}})" + extra +
         "}";
}

// Starts with a comma to fit the extra argument of Body. The class lists "cuda12", which the same
// fragment defines, so the pair passes the fit library's check.
const std::string kClasses =
    R"(,"builds":[{"id":"cuda12","backend":"cuda"}],)"
    R"("gpu_classes":[{"id":"nv-big","match":{"vendor":"nvidia"},"builds":["cuda12"],"roles":{"chat":"ok"}}])";

// Each bad case departs from an acceptable body in one respect, so the expected message shows
// which check refused it.
TEST(RegistryVerify, BadEntriesAreRefused) {
  auto mine = releasesign::NewPair().value();
  auto other = releasesign::NewPair().value();
  const auto keys = ParsePubKeys(mine.pub);
  // The serial is a valid 3, so a refusal can only come from the runtime entry.
  auto entry = [](const std::string& key, const std::string& build) {
    return R"({"serial":3,"runtimes":{")" + key + R"(":)" + build + "}}";
  };
  // Builds the value of a runtime entry with one asset. An empty mirror leaves the "mirrors" field
  // out altogether.
  auto asset = [](const std::string& url, const std::string& sha, int size, const std::string& mirror) {
    std::string a = R"({"version":"b1","assets":[{"url":")" + url + R"(","sha256":")" + sha +
                    R"(","size":)" + std::to_string(size);
    if (!mirror.empty()) a += R"(,"mirrors":[")" + mirror + R"("])";
    return a + "}]}";
  };
  const std::string ok_url = "https://dl.example/a.zip";
  // The closing brace is left off on purpose: a case appends either "}" for a good engine or
  // further fields such as "egress" first.
  const std::string engine =
      R"({"id":"vllm","version":"0.6.1","roles":["chat"],"exe":"vllm","args":["--port","{port}"])";
  struct Case {
    std::string name;
    std::string body;
    // The prefix form serves messages whose tail is worded by the fit library.
    std::string want;  // "" = accepted; ending in "*" = that prefix
  };
  const Case cases[] = {
      {"good", Body(7), ""},
      {"good with classes and engines", Body(7, "b1", kClasses + R"(,"engines":[)" + engine + "}]"), ""},
      {"two-part key", entry("llamacpp/linux", asset(ok_url, kHash, 1, "")),
       "registry: entry \"llamacpp/linux\" is incomplete"},
      {"four-part key", entry("llamacpp/linux/cuda/x", asset(ok_url, kHash, 1, "")),
       "registry: entry \"llamacpp/linux/cuda/x\" is incomplete"},
      {"no version", entry("sdcpp/linux/cpu", R"({"assets":[{"url":"https://a/b","sha256":")" + kHash + R"(","size":1}]})"),
       "registry: entry \"sdcpp/linux/cpu\" is incomplete"},
      {"no assets", entry("sdcpp/linux/cpu", R"({"version":"1","assets":[]})"),
       "registry: entry \"sdcpp/linux/cpu\" is incomplete"},
      {"http asset", entry("sdcpp/linux/cpu", asset("http://dl.example/a.zip", kHash, 1, "")),
       "registry: \"sdcpp/linux/cpu\" has an asset without an https address, hash or size"},
      {"short hash", entry("sdcpp/linux/cpu", asset(ok_url, kHash.substr(1), 1, "")),
       "registry: \"sdcpp/linux/cpu\" has an asset without an https address, hash or size"},
      {"size 0", entry("sdcpp/linux/cpu", asset(ok_url, kHash, 0, "")),
       "registry: \"sdcpp/linux/cpu\" has an asset without an https address, hash or size"},
      {"http mirror", entry("sdcpp/linux/cpu", asset(ok_url, kHash, 1, "http://mirror.example/a.zip")),
       "registry: \"sdcpp/linux/cpu\" has a mirror that is not https"},
      {"serial 0", Body(0), "registry: no serial"},
      {"negative serial", Body(-4), "registry: no serial"},
      {"no serial at all", R"({"runtimes":{}})", "registry: no serial"},
      {"engine that reaches out", Body(7, "b1", R"(,"engines":[)" + engine + R"(,"egress":true}])"),
       "registry: engine specs: engine vllm: *"},
      {"engine without a port", Body(7, "b1", R"(,"engines":[{"id":"x","version":"1","roles":["chat"],"exe":"x"}])"),
       "registry: engine specs: *"},
      {"class with an unknown build",
       Body(7, "b1", R"(,"gpu_classes":[{"id":"c","match":{},"builds":["nope"],"roles":{}}])"),
       "registry: gpu classes: c lists unknown build \"nope\""},
      {"class with an unknown role",
       Body(7, "b1", R"(,"builds":[{"id":"b","backend":"cpu"}],"gpu_classes":[{"id":"c","match":{},"builds":["b"],"roles":{"fly":"ok"}}])"),
       "registry: gpu classes: c has unknown role \"fly\""},
  };
  for (const Case& c : cases) {
    // Every body is properly signed, even the bad ones, so verification gets past the signature
    // and reaches the check under test.
    auto doc = base::json::Decode<SignedRegistry>(releasesign::Registry(mine.key, c.body)).value();
    auto r = VerifyRegistryAny(keys, doc.registry, doc.signature);
    if (c.want.empty()) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a good result.
      EXPECT_TRUE(r) << c.name << ": " << r.error().message();
    } else if (c.want.ends_with('*')) {
      // ASSERT rather than EXPECT: the next line reads error(), which needs a failed result.
      ASSERT_FALSE(r) << c.name;
      EXPECT_TRUE(r.error().message().starts_with(c.want.substr(0, c.want.size() - 1)))
          << c.name << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), c.want) << c.name;
    }
  }

  // The envelope itself.
  auto good = base::json::Decode<SignedRegistry>(releasesign::Registry(mine.key, Body(7))).value();
  auto foreign = base::json::Decode<SignedRegistry>(releasesign::Registry(other.key, Body(7))).value();
  auto sig = base::Base64Decode(good.signature).value();
  struct Env {
    std::string registry, signature, want;
  };
  // In order: a leading "{" that is not base64, a signature that is not base64, one that decodes
  // to 63 bytes instead of 64, and an intact document signed by a key outside the list.
  const Env envs[] = {
      {"{" + good.registry, good.signature, "registry: unreadable"},
      {good.registry, "%%", "registry: unreadable signature"},
      {good.registry, base::Base64Encode(std::span<const uint8_t>(sig.data(), 63)), "registry: unreadable signature"},
      {foreign.registry, foreign.signature, "registry: the signature is not a release key's"},
  };
  for (const Env& e : envs) {
    auto r = VerifyRegistryAny(keys, e.registry, e.signature);
    ASSERT_FALSE(r) << e.want;
    EXPECT_EQ(r.error().message(), e.want);
  }
  // The signing key stands second, so this passes only if the search goes on after the first key
  // fails.
  auto both = ParsePubKeys(other.pub + "," + mine.pub);
  EXPECT_TRUE(VerifyRegistryAny(both, good.registry, good.signature)) << "any release key will do";
}

// The expected lists fix the order as well as the content: environment, then gateways, then mirror
// and default gateway.
TEST(RegistrySources, EnvironmentAndGateways) {
  Defaults d;
  d.gateway = "https://gw.default/";
  d.registry_mirror = "https://mirror.default/client/registry.json";
  const std::string m = "https://mirror.default/client/registry.json";
  const std::string g = "https://gw.default/client/registry.json";
  struct Case {
    std::string env;
    std::vector<std::string> gateways;
    std::vector<std::string> want;
  };
  // The fifth case swaps the usual tail. Both spellings of the default gateway become g, which now
  // stands among the gateways; the later default copy is dropped as a duplicate, so m comes last.
  const Case cases[] = {
      {"", {}, {m, g}},
      {"http://plain.example/r.json, https://env.example/r.json,,", {},
       {"https://env.example/r.json", m, g}},
      {" https://a.example/r , https://b.example/r", {"https://gw.one//", "https://gw.two"},
       {"https://a.example/r", "https://b.example/r", "https://gw.one/client/registry.json",
        "https://gw.two/client/registry.json", m, g}},
      {"https://a.example/r,https://a.example/r", {"https://gw.default", "https://gw.default/"},
       {"https://a.example/r", g, m}},
      {"ftp://x, HTTPS-not", {""}, {m, g}},
  };
  for (const Case& c : cases) EXPECT_EQ(RegistrySources(c.env, c.gateways, d), c.want) << c.env;

  // Building a store sends no request, so made-up addresses are fine here.
  auto store = NewRegistryStore({"https://x/r", "", "https://x/r", "https://y/r"}, releasesign::NewPair().value().pub, "/tmp", d);
  ASSERT_TRUE(store);
  EXPECT_EQ(store->URLs, (std::vector<std::string>{"https://x/r", "https://y/r"}));
  EXPECT_EQ(store->Path, fs::path("/tmp/registry.json"));
  // With no sources given, the two defaults of d are used, mirror first.
  auto defaults = NewRegistryStore({}, releasesign::NewPair().value().pub, "/tmp", d);
  EXPECT_EQ(defaults->URLs, (std::vector<std::string>{m, g}));
  EXPECT_FALSE(NewRegistryStore({}, "AAAA", "/tmp", d)) << "no key, no registry";
}

// A store over two fake sources and a scratch data folder.
class RegistryTest : public ::testing::Test {
 protected:
  // The servers are members declared before store_, so their addresses are known when Reset builds
  // the source list. Port 0 lets the system choose a free port, and b_ has a loopback address of
  // its own.
  RegistryTest()
      : key_(releasesign::NewPair().value()),
        a_(fakeplatform::Options{.tls = PKI().Server()}),
        b_(fakeplatform::Options{.tls = PKI().Server(), .listen = "127.0.0.2:0"}) {
    Reset({a_.URL() + "/client/registry.json", b_.URL() + "/client/registry.json"});
  }

  // Replaces the store and with it the registry in memory; the folder, the servers and applied_
  // stay. The list is taken by value because callers pass store_->URLs, which belongs to the store
  // being replaced.
  void Reset(std::vector<std::string> sources) {
    store_ = NewRegistryStore(sources, key_.pub, tmp_.path());
    // The client made by NewRegistryStore is not given the test authority, so it is replaced by
    // one that trusts the fake servers' certificates.
    store_->Client = std::make_shared<net::Client>(net::ClientOptions{.ca_file = PKI().anchor});
    // Runs while the store holds its own lock, so it only records and does not call store_. mu_
    // here is the fixture's.
    store_->useClasses = [this](const Registry& r) {
      std::lock_guard l(mu_);
      applied_.push_back(r);
    };
  }

  std::string Doc(const std::string& body) { return releasesign::Registry(key_.key, body); }
  // Gives "" when the file cannot be read, so a missing file fails a comparison instead of ending
  // the test.
  std::string File() { return base::ReadFile(tmp_ / "registry.json").value_or(""); }
  // Goes through Lookup and may therefore load the file and trigger useClasses, which some tests
  // rely on.
  std::string Version() {
    auto b = store_->Lookup("llamacpp", "linux", "cuda");
    return b ? b->version : "none";
  }
  std::vector<Registry> Applied() {
    std::lock_guard l(mu_);
    return applied_;
  }

  testkit::Scratch tmp_;
  releasesign::Pair key_;
  fakeplatform::FakePlatform a_, b_;
  std::unique_ptr<RegistryStore> store_;
  std::mutex mu_;
  std::vector<Registry> applied_;
};

// a_ comes first in the source list, so it wins the case with serials 5 and 5.
TEST_F(RegistryTest, TheHighestSerialWinsAndTheFirstSourceOnATie) {
  struct Case {
    int64_t a, b;
    std::string want;  // the winner's build version
  };
  const Case cases[] = {{7, 9, "from-b"}, {9, 7, "from-a"}, {5, 5, "from-a"}};
  for (const Case& c : cases) {
    // The file and the store's memory both have to go between cases; otherwise serial 5 in the
    // last case would be refused as older than the 9 held before.
    fs::remove(tmp_ / "registry.json");
    Reset(store_->URLs);
    const std::string da = Doc(Body(c.a, "from-a")), db = Doc(Body(c.b, "from-b"));
    a_.SetRegistry(da);
    b_.SetRegistry(db);
    ASSERT_TRUE(store_->Refresh({})) << c.a << " " << c.b;
    EXPECT_EQ(Version(), c.want) << c.a << " " << c.b;
    EXPECT_EQ(File(), c.want == "from-a" ? da : db) << "the file holds the document byte for byte";
  }
}

TEST_F(RegistryTest, AnOlderSerialIsRefusedAndTheSameOneAccepted) {
  a_.SetRegistry(Doc(Body(9, "nine")));
  // b_ offers no usable registry in this test, so the document from a_ alone decides.
  b_.SetRegistry("{}");
  ASSERT_TRUE(store_->Refresh({}));
  const std::string held = File();

  a_.SetRegistry(Doc(Body(8, "eight")));
  auto st = store_->Refresh({});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "registry: serial 8 is older than the 9 already held");
  // The refusal comes before the write, so neither the file nor the registry in memory has
  // changed.
  EXPECT_EQ(File(), held);
  EXPECT_EQ(Version(), "nine");

  // A new process loads the file first and refuses the same way.
  Reset(store_->URLs);
  EXPECT_FALSE(store_->Refresh({}));
  EXPECT_EQ(Version(), "nine");

  // Same serial but different bytes: only a lower serial is refused, so this document replaces the
  // held one.
  const std::string again = Doc(Body(9, "nine-again"));
  a_.SetRegistry(again);
  ASSERT_TRUE(store_->Refresh({}));
  EXPECT_EQ(File(), again);
  EXPECT_EQ(Version(), "nine-again");
  // The mask limits the comparison to the read, write and execute bits; the expected value is
  // 0644.
  EXPECT_EQ(fs::status(tmp_ / "registry.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
}

// The two sources fail in different ways, one by status and one by content, and both reasons have
// to appear in the error.
TEST_F(RegistryTest, FailingSourcesAreListedAndOthersStillCount) {
  a_.SetFault("GET /client/registry.json", {.status = 503, .body = "busy"});
  b_.SetRegistry("not json");
  auto st = store_->Refresh({});
  ASSERT_FALSE(st);
  // Failures are joined in source order, each behind its address.
  EXPECT_EQ(st.error().message(), "registry: no source answered (" + a_.URL() +
                                      "/client/registry.json: 503 Service Unavailable; " + b_.URL() +
                                      "/client/registry.json: unreadable)");
  EXPECT_FALSE(fs::exists(tmp_ / "registry.json"));

  // Correctly signed, but the key "a/b" has two parts instead of three. The verification error
  // travels through fetch into the list of failures.
  b_.SetRegistry(Doc(R"({"serial":2,"runtimes":{"a/b":{}}})"));
  st = store_->Refresh({});
  ASSERT_FALSE(st);
  // Only the end is compared, because the failure of a_ is listed before it.
  EXPECT_TRUE(st.error().message().ends_with("/client/registry.json: registry: entry \"a/b\" is incomplete)"))
      << st.error().message();

  // One good source makes the refresh succeed, and the failures of others are not reported.
  b_.SetRegistry(Doc(Body(2, "two")));
  ASSERT_TRUE(store_->Refresh({}));
  EXPECT_EQ(Version(), "two");
}

TEST_F(RegistryTest, ClassesAreHandedOnOnLoadAndAccept) {
  a_.SetRegistry(Doc(Body(3, "plain")));
  b_.SetRegistry("{}");
  ASSERT_TRUE(store_->Refresh({}));
  // The folder was empty, so there was no load to hand on and the single entry comes from the
  // acceptance.
  ASSERT_EQ(Applied().size(), 1u);
  EXPECT_TRUE(Applied()[0].gpu_classes.empty()) << "nothing to replace the classes in force with";

  // Serial 4 is above the 3 held, so it is accepted and handed on as a second entry.
  a_.SetRegistry(Doc(Body(4, "classes", kClasses)));
  ASSERT_TRUE(store_->Refresh({}));
  ASSERT_EQ(Applied().size(), 2u);
  ASSERT_EQ(Applied()[1].gpu_classes.size(), 1u);
  EXPECT_EQ(Applied()[1].gpu_classes[0].ID, "nv-big");
  ASSERT_EQ(Applied()[1].builds.size(), 1u);
  EXPECT_EQ(Applied()[1].builds[0].ID, "cuda12");

  // A refused refresh hands nothing on; a new process hands on what it loads, once.
  a_.SetRegistry(Doc(Body(1, "old", kClasses)));
  // Serial 1 is below the 4 held; Refresh returns before it reaches the callback.
  EXPECT_FALSE(store_->Refresh({}));
  EXPECT_EQ(Applied().size(), 2u);
  Reset(store_->URLs);
  // The first call loads the file and hands it on, and the second is answered from memory. The
  // count therefore rises from 2 to 3, not to 4.
  EXPECT_EQ(Version(), "classes");
  EXPECT_EQ(Version(), "classes");
  ASSERT_EQ(Applied().size(), 3u);
  // Serial 4 shows that the refused document never reached the file.
  EXPECT_EQ(Applied()[2].serial, 4);
}

TEST_F(RegistryTest, ADamagedFileIsIgnoredUntilAGoodOneIsThere) {
  auto other = releasesign::NewPair().value();
  const std::string good = Doc(Body(6, "six"));
  // One sample for each stage that can fail: an empty file, broken JSON, a document cut in half, a
  // signature by a foreign key, and a well-signed body whose serial is 0.
  const std::string damaged[] = {"", "{not json", good.substr(0, good.size() / 2),
                                 releasesign::Registry(other.key, Body(6, "forged")), Doc(Body(0, "zero"))};
  for (const std::string& bytes : damaged) {
    ASSERT_TRUE(base::WriteFileAtomic(tmp_ / "registry.json", bytes, 0644));
    // A new store for each sample, so that nothing in memory can hide the state of the file.
    Reset(store_->URLs);
    EXPECT_EQ(store_->current(), nullptr) << bytes;
    EXPECT_FALSE(store_->Lookup("llamacpp", "linux", "cuda")) << bytes;
  }
  EXPECT_TRUE(Applied().empty());
  // The next call tries the file again.
  ASSERT_TRUE(base::WriteFileAtomic(tmp_ / "registry.json", good, 0644));
  // This is the store that just failed on the last sample; it recovers without a Reset because a
  // failed load is not remembered.
  ASSERT_NE(store_->current(), nullptr);
  EXPECT_EQ(store_->current()->serial, 6);
  // Two calls to current() but one entry: only the call that loads the file hands the registry on.
  EXPECT_EQ(Applied().size(), 1u);
}

TEST_F(RegistryTest, Lookup) {
  a_.SetRegistry(Doc(R"({"serial":5,"runtimes":{"sdcpp/linux/vulkan":{"version":"s1","assets":[{"url":"https://x/s.zip","sha256":")" +
                     kHash + R"(","size":3,"mirrors":["https://m/s.zip"]}]}}})"));
  b_.SetRegistry("{}");
  // Nothing has been fetched and the folder has no file, so Lookup gives nullopt rather than an
  // error.
  EXPECT_FALSE(store_->Lookup("llamacpp", "linux", "cuda")) << "nothing in force yet";
  ASSERT_TRUE(store_->Refresh({}));
  EXPECT_FALSE(store_->Lookup("llamacpp", "linux", "cuda"));
  auto sd = store_->Lookup("sdcpp", "linux", "vulkan");
  ASSERT_TRUE(sd);
  EXPECT_EQ(sd->version, "s1");
  ASSERT_EQ(sd->assets.size(), 1u);
  EXPECT_EQ(sd->assets[0].url, "https://x/s.zip");
  EXPECT_EQ(sd->assets[0].size, 3);
  EXPECT_EQ(sd->assets[0].mirrors, std::vector<std::string>{"https://m/s.zip"});
  EXPECT_FALSE(store_->Lookup("sdcpp", "linux", "cuda"));
  // The parts join to "sdcpp/linux/vulkan/", whose trailing slash keeps it from matching the
  // stored key.
  EXPECT_FALSE(store_->Lookup("sdcpp/linux", "vulkan", ""));
}

}  // namespace
}  // namespace velmor
