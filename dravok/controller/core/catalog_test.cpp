// The model catalog: the rules of one entry and of a folder model, the whole-catalog
// checks in their order, the start-up reader, the file and the four routes.
#include "dravok/controller/core/catalog.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "artifact/dek.h"
#include "artifact/manifest.h"
#include "base/files.h"
#include "dravok/controller/core/controller.h"
#include "testing/ctlkit/kit.h"
#include "net/recorder.h"
#include "pki/ca.h"
#include "testing/ca/testca.h"

namespace controller {
namespace {

using testing::T0;
using testing::TempDir;

// Sixty-four lower-case hex digits, the form the digest rule accepts. The case with 'A' repeated
// 64 times is refused, so the letter's case matters here.
const std::string kHash(64, 'a');

// An entry that passes checkCatalogEntry as it stands: a relative file name, a full digest, a size
// above zero and numbers in range. It has no url, which the https check lets through because an
// empty address is skipped. Tests break one thing at a time starting from this, so a new entry
// rule must also be met here or unrelated cases will fail with the wrong message.
wire::CatalogModel Plain(std::string name = "m") {
  return wire::CatalogModel{.Name = std::move(name), .File = "m.gguf", .VRAMGiB = 4, .Replicas = 1, .SHA256 = kHash,
                            .Size = 100};
}

// The smallest entry that passes checkBundleEntry too. Plain leaves kind, embed, aux and the split
// fields unset, as a folder model needs, and the lines below add what that check asks for: a name
// without a slash or colon, an index address and a runtime other than llama.cpp.
wire::CatalogModel Folder() {
  wire::CatalogModel m = Plain("f");
  m.File = "folder";
  m.URL = "https://hub.example/index.json";
  m.Bundle = true;
  m.Runtime = "vllm";
  return m;
}

// Turns success into an empty string, so one EXPECT_EQ covers both outcomes and a table row with
// an empty want means that the entry passes. The error is read on failure alone, since a passing
// status has none.
std::string Message(const base::Status& st) { return st ? "" : st.error().message(); }

// Compares whole messages, not just failure, so a case cannot pass because some other rule refused
// the entry first. Rows that break two rules at once pin down the order of the checks.
TEST(CatalogEntry, Rules) {
  struct Case {
    std::string name;
    wire::CatalogModel m;
    std::string want;
  };
  // Takes the entry by value and returns the changed copy, so cases cannot affect one another. The
  // default argument is built afresh at each call; folder cases pass Folder() in its place.
  auto with = [](auto change, wire::CatalogModel m = Plain()) {
    change(m);
    return m;
  };
  // The leading "m" is the entry's name, which Fail puts in front of its text. Folder cases expect
  // "f" for the same reason.
  const std::string kRange = "m: vram_gib, replicas or max_replicas out of range";
  const std::string kFile = "m: file is the name the nodes keep the weights under (no ..)";
  const std::string kDigest = "m: sha256 (64 hex digits) and size are needed: a node checks the file against them";
  const Case cases[] = {
      {"a plain entry", Plain(), ""},
      {"64 characters", Plain(std::string(64, 'a')), ""},
      {"65 characters", Plain(std::string(65, 'a')),
       "model name \"" + std::string(65, 'a') + "\": letters, digits and . _ : - only, up to 64"},
      {"colon and dots", Plain("org:model-7b.Q4_K"), ""},
      {"slash", Plain("org/model"), "model name \"org/model\": letters, digits and . _ : - only, up to 64"},
      {"leading dot", Plain(".m"), "model name \".m\": letters, digits and . _ : - only, up to 64"},
      {"empty name", Plain(""), "model name \"\": letters, digits and . _ : - only, up to 64"},
      {"trailing line feed", Plain("m\n"), "model name \"m\\n\": letters, digits and . _ : - only, up to 64"},
      {"vram 1024", with([](auto& m) { m.VRAMGiB = 1024; }), ""},
      {"vram 1024.5", with([](auto& m) { m.VRAMGiB = 1024.5; }), kRange},
      {"vram negative", with([](auto& m) { m.VRAMGiB = -0.5; }), kRange},
      {"replicas 64", with([](auto& m) { m.Replicas = 64; }), ""},
      {"replicas 65", with([](auto& m) { m.Replicas = 65; }), kRange},
      {"replicas -1", with([](auto& m) { m.Replicas = -1; }), kRange},
      {"max_replicas 65", with([](auto& m) { m.MaxReplicas = 65; }), kRange},
      {"max_replicas -1", with([](auto& m) { m.MaxReplicas = -1; }), kRange},
      {"range before name of file", with([](auto& m) { m.Replicas = 65, m.File.clear(); }), kRange},
      {"no file", with([](auto& m) { m.File.clear(); }), kFile},
      {"dots in file", with([](auto& m) { m.File = "../m.gguf"; }), kFile},
      {"dots inside file", with([](auto& m) { m.File = "a..b"; }), kFile},
      {"absolute file", with([](auto& m) { m.File = "/etc/m.gguf"; }), kFile},
      {"backslash root", with([](auto& m) { m.File = "\\m.gguf"; }), kFile},
      {"drive", with([](auto& m) { m.File = "C:m.gguf"; }), kFile},
      {"sub-folder file", with([](auto& m) { m.File = "org/m.gguf"; }), ""},
      {"upper-case digest", with([](auto& m) { m.SHA256 = std::string(64, 'A'); }), kDigest},
      {"short digest", with([](auto& m) { m.SHA256 = std::string(63, 'a'); }), kDigest},
      {"no size", with([](auto& m) { m.Size = 0; }), kDigest},
      {"comfyui needs no file", wire::CatalogModel{.Name = "m", .Kind = "comfyui"}, ""},
      {"sdcpp needs a file", wire::CatalogModel{.Name = "m", .Kind = "sdcpp"}, kFile},
      {"https", with([](auto& m) { m.URL = "https://hub.example/m.gguf"; }), ""},
      {"HTTPS in capitals", with([](auto& m) { m.URL = "HTTPS://hub.example/m.gguf"; }), ""},
      {"http", with([](auto& m) { m.URL = "http://hub.example/m.gguf"; }),
       "m: \"http://hub.example/m.gguf\" is not an https address"},
      {"no host", with([](auto& m) { m.URL = "https:///m.gguf"; }), "m: \"https:///m.gguf\" is not an https address"},
      {"only a port", with([](auto& m) { m.URL = "https://:443/m.gguf"; }),
       "m: \"https://:443/m.gguf\" is not an https address"},
      {"no slashes", with([](auto& m) { m.URL = "https:hub.example/m.gguf"; }),
       "m: \"https:hub.example/m.gguf\" is not an https address"},
      {"user and host", with([](auto& m) { m.URL = "https://u@hub.example:8443/m.gguf?x#y"; }), ""},
      {"relative", with([](auto& m) { m.URL = "m.gguf"; }), "m: \"m.gguf\" is not an https address"},
      {"aux http", with([](auto& m) { m.Aux = {{.Role = "vae", .File = "v", .URL = "ftp://x/v", .SHA256 = kHash,
                                                 .Size = 1}}; }),
       "m: \"ftp://x/v\" is not an https address"},
      {"aux address before aux digest",
       with([](auto& m) { m.Aux = {{.Role = "vae", .File = "v", .URL = "http://x/v"}}; }),
       "m: \"http://x/v\" is not an https address"},
      {"aux without digest", with([](auto& m) { m.Aux = {{.Role = "vae", .File = "v.st", .Size = 1}}; }),
       "m: aux file v.st needs sha256 and size"},
      {"aux without size", with([](auto& m) { m.Aux = {{.Role = "vae", .File = "v.st", .SHA256 = kHash}}; }),
       "m: aux file v.st needs sha256 and size"},
      // Folder models.
      {"a folder", Folder(), ""},
      {"folder of a kind", with([](auto& m) { m.Kind = "sdcpp"; }, Folder()),
       "f: a folder model is a plain chat model, not kind \"sdcpp\""},
      {"folder of embeddings", with([](auto& m) { m.Embed = true; }, Folder()),
       "f: a folder model is a plain chat model, not kind \"\""},
      {"folder without runtime", with([](auto& m) { m.Runtime.clear(); }, Folder()),
       "f: a folder model needs a runtime that names a described engine (llama.cpp loads one file)"},
      {"folder on llama.cpp", with([](auto& m) { m.Runtime = "llama.cpp"; }, Folder()),
       "f: a folder model needs a runtime that names a described engine (llama.cpp loads one file)"},
      {"folder path", with([](auto& m) { m.File = "a/b"; }, Folder()),
       "f: a folder model's file is the folder's plain name, not a path"},
      {"folder with colon", with([](auto& m) { m.File = "ab:c"; }, Folder()),
       "f: a folder model's file is the folder's plain name, not a path"},
      {"folder named .", with([](auto& m) { m.File = "."; }, Folder()),
       "f: a folder model's file is the folder's plain name, not a path"},
      {"folder named like the marker", with([](auto& m) { m.File = ".bundle-complete"; }, Folder()),
       "f: a folder model's file is the folder's plain name, not a path"},
      {"folder without index", with([](auto& m) { m.URL.clear(); }, Folder()),
       "f: a folder model needs the address of its index (url)"},
      {"folder sealed", with([](auto& m) { m.Encrypted = true; }, Folder()),
       "f: a folder model is not encrypted, split or given aux files"},
      {"folder split", with([](auto& m) { m.MaxSplit = 2; }, Folder()),
       "f: a folder model is not encrypted, split or given aux files"},
      {"folder with aux", with([](auto& m) { m.Aux = {{.Role = "vae", .File = "v", .SHA256 = kHash, .Size = 1}}; },
                               Folder()),
       "f: a folder model is not encrypted, split or given aux files"},
      {"folder rules before aux digests", with([](auto& m) { m.Aux = {{.Role = "vae", .File = "v"}}; }, Folder()),
       "f: a folder model is not encrypted, split or given aux files"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(Message(checkCatalogEntry(tc.m)), tc.want);
  }
}

// A root-signed manifest of the entry under the two-tier CA.
artifact::Signed RootSigned(const testca::TestCA& ca, const artifact::Manifest& m) {
  // Signs with the root key shares of the given CA, so the result verifies only under that CA's
  // root. Which CA is passed decides whether the manifest counts as good or foreign.
  auto s = artifact::SignWithRoot(m, ca.RootShares(), ca.RootPEM());
  EXPECT_TRUE(s) << s.error().message();
  return *s;
}

// Loads the CA from the test CA's folder through LoadOrCreateCA, so the controller under test
// shares its root with the manifests that RootSigned makes from the same TestCA.
std::shared_ptr<pki::CA> ControllerCA(const testca::TestCA& ca) {
  auto loaded = pki::LoadOrCreateCA(ca.Folder());
  EXPECT_TRUE(loaded) << loaded.error().message();
  return std::make_shared<pki::CA>(std::move(*loaded));
}

// validateCatalog walks the entries for duplicates and image rules, then checks territories, then
// scaling, and last the manifests if a CA is set. Most rows hold several faults, and the message
// shows which stage spoke first.
TEST(Catalog, WholeCatalogChecksInOrder) {
  testca::TestCA two(testca::Tiers::kTwo);
  testca::TestCA one;
  // Three signed manifests that differ in one respect. This one matches Plain() field for field;
  // the next is signed by the right root but says size 101 where the entry says 100; the third has
  // the right fields but comes from the root of a separate, temporary CA.
  auto signed_m = RootSigned(two, manifestOf(Plain()));
  auto other_body = manifestOf(Plain());
  other_body.size = 101;
  auto mismatched = RootSigned(two, other_body);
  auto foreign = RootSigned(testca::TestCA(testca::Tiers::kTwo), manifestOf(Plain()));

  // The next entries each break one stage: this one the image rules by being both sdcpp and
  // encrypted, "t" the territory rule with a code that does not exist, and "s" the scaling rule,
  // since a target of 1 lies just outside [0, 1).
  auto sd = wire::CatalogModel{.Name = "sd", .File = "s.gguf", .SHA256 = kHash, .Size = 5, .Encrypted = true,
                               .Kind = "sdcpp"};
  auto territory = Plain("t");
  territory.ExcludedTerritories = {"XYZ"};
  auto scaled = Plain("s");
  scaled.Target = 1;
  auto with_manifest = [](wire::CatalogModel m, artifact::Signed s) {
    m.Manifest = s;
    return m;
  };
  struct Case {
    std::string name;
    std::vector<wire::CatalogModel> list;
    int tiers;  // 0: no CA
    std::string want;
  };
  const std::string kSDErr = "sd: sdcpp models cannot be encrypted (the server needs the file on disk)";
  // In the first row the walk stops at sd, before it reaches the second "m" and before territories
  // are looked at; in the second row the duplicate comes ahead of sd and wins. The "bare" entry
  // has no digest or size and still passes without a CA, because validateCatalog does not run
  // checkCatalogEntry: the start-up reader and catalogPut do that themselves.
  const Case cases[] = {
      {"each entry is checked as the walk reaches it", {sd, territory, Plain(), Plain()}, 0, kSDErr},
      {"duplicate found in the walk", {Plain(), Plain(), sd}, 0, "model m is listed twice"},
      {"image model before territory", {territory, sd}, 0, kSDErr},
      {"territory before scaling", {scaled, territory}, 0,
       "model t: excluded territory \"XYZ\" is not an ISO country code or EU"},
      {"scaling", {scaled, Plain()}, 0, "s: target must be in [0, 1), say 0.999"},
      {"no CA: no manifest rules", {wire::CatalogModel{.Name = "bare", .File = "b"}}, 0, ""},
      {"one tier needs digests", {Plain(), wire::CatalogModel{.Name = "bare", .File = "b.gguf"}}, 1,
       "model bare has no sha256/size; with mTLS every model needs them (run: dravok manifest -in b.gguf)"},
      {"one tier needs no manifest", {Plain()}, 1, ""},
      {"comfyui exempt under two tiers", {wire::CatalogModel{.Name = "c", .Kind = "comfyui"}}, 2, ""},
      {"two tiers need a manifest", {Plain()}, 2,
       "model m has no root-signed manifest; with a two-tier CA every model needs one (run: dravok manifest -in "
       "m.gguf -model m -root root.pem -root-shares ...)"},
      {"two tiers with a good manifest", {with_manifest(Plain(), signed_m)}, 2, ""},
      {"manifest of another root", {with_manifest(Plain(), foreign)}, 2, "model m: "},
      {"manifest of other fields", {with_manifest(Plain(), mismatched)}, 2,
       "model m: root-signed manifest {Model:m SHA256:" + kHash +
           " Size:101 Encrypted:false PlainSHA256:} does not match the catalog entry"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A new controller starts without a CA, and with none set validateCatalog skips the manifest
    // stage. That is what tiers 0 relies on.
    auto c = NewController({});
    if (tc.tiers == 1) c->CA = ControllerCA(one);
    if (tc.tiers == 2) c->CA = ControllerCA(two);
    std::string got = Message(c->validateCatalog(tc.list));
    // For the foreign root the reason comes from the signature check, and its wording is not fixed
    // here. The prefix is 9 characters long, so a size above 9 shows that some reason follows it.
    if (tc.want == "model m: ") {
      EXPECT_TRUE(got.starts_with("model m: ") && got.size() > 9) << got;
    } else {
      EXPECT_EQ(got, tc.want);
    }
  }
}

// LoadCatalog applies the entry rules as well as the whole-catalog ones, since a file edited by
// hand has not passed through catalogPut. Unlike the PUT route it ignores unknown keys.
TEST(Catalog, StartUpFile) {
  TempDir dir;
  struct Case {
    std::string name;
    std::string text;
    std::string want;  // "" loads
  };
  // Left without its closing brace on purpose, so a case can append further keys before it ends
  // the object.
  const std::string kGood = R"({"name":"m","file":"m.gguf","vram_gib":1,"cpu_ok":false,"replicas":1,"sha256":")" +
                            kHash + R"(","size":5)";
  const Case cases[] = {
      {"extra keys are ignored", "[" + kGood + R"(,"colour":"blue"}])", ""},
      {"empty array", "[]", ""},
      {"dots in file", R"([{"name":"m","file":"../../etc/passwd","sha256":")" + kHash + R"(","size":5}])",
       "m: file is the name the nodes keep the weights under (no ..)"},
      {"absolute file", R"([{"name":"m","file":"/etc/passwd","sha256":")" + kHash + R"(","size":5}])",
       "m: file is the name the nodes keep the weights under (no ..)"},
      {"http address", "[" + kGood + R"(,"url":"http://evil.example/m.gguf"}])",
       "m: \"http://evil.example/m.gguf\" is not an https address"},
      {"listed twice", "[" + kGood + "}," + kGood + "}]", "model m is listed twice"},
      {"bad territory", "[" + kGood + R"(,"excluded_territories":["Mars"]}])",
       "model m: excluded territory \"Mars\" is not an ISO country code or EU"},
      {"bad scaling", "[" + kGood + R"(,"max_replicas":0,"warm_schedule":[{"from":"9","to":"10:00","replicas":1}]}])",
       "m: warm_schedule from must be HH:MM"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The cases share one path, and every one overwrites the file before loading it. The path is
    // also part of the expected message, because LoadCatalog wraps a rule's error with it.
    const auto path = dir.path() / "catalog.json";
    ASSERT_TRUE(base::WriteFileAtomic(path, tc.text));
    auto got = LoadCatalog(path);
    if (tc.want.empty()) {
      EXPECT_TRUE(got) << got.error().message();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), path.string() + ": " + tc.want);
    }
  }
  // A missing file is an error and not an empty catalog; an empty catalog has to be written as
  // "[]". The file after it holds a single object where an array is needed, so it fails in
  // decoding.
  EXPECT_FALSE(LoadCatalog(dir.path() / "missing.json"));
  ASSERT_TRUE(base::WriteFileAtomic(dir.path() / "bad.json", "{\"name\":\"m\"}"));
  EXPECT_FALSE(LoadCatalog(dir.path() / "bad.json"));
}

// Drives the routes in process: a request goes straight to the router and the answer lands in a
// recorder, with no socket. The catalog file lives in a temporary folder and time comes from a
// fake clock. Members are destroyed in reverse order, so the router and the controller are gone
// before the clock and the folder they were set up with.
class CatalogRoutes : public ::testing::Test {
 protected:
  CatalogRoutes() : clock_(T0()) {
    c_ = testing::NewTestController(clock_);
    c_->CatalogPath = (dir_.path() / "catalog.json").string();
    router_ = c_->Handler();
  }

  net::ResponseRecorder Call(const std::string& method, const std::string& path, std::string body = "") {
    net::Request req{.method = method, .target = path, .path = path, .body = std::move(body)};
    net::ResponseRecorder w;
    router_->Serve(req, w);
    return w;
  }
  // Takes the name in the address from the entry, so the two agree as catalogPut demands. A test
  // that needs them to differ has to use Call.
  net::ResponseRecorder Put(const wire::CatalogModel& m) {
    return Call("PUT", "/v1/catalog/" + m.Name, *base::json::Encode(m));
  }
  // Takes mu itself, so the tests call it outside the blocks in which they hold mu.
  std::vector<std::string> Names() {
    Lock held(c_->mu);
    std::vector<std::string> out;
    for (const auto& m : c_->Catalog) out.push_back(m.Name);
    return out;
  }
  std::string File() { return *base::ReadFile(c_->CatalogPath); }

  TempDir dir_;
  base::FakeClock clock_;
  std::unique_ptr<Controller> c_;
  std::shared_ptr<net::Router> router_;
};

// The order of the catalog is part of the contract: an entry with a known name keeps its place and
// a new one goes to the end. Both the listing and the file show that order.
TEST_F(CatalogRoutes, PutReplacesInPlaceAndAppends) {
  ASSERT_EQ(Put(Plain("a")).status(), 200);
  ASSERT_EQ(Put(Plain("b")).status(), 200);
  auto a2 = Plain("a");
  a2.Replicas = 3;
  auto w = Put(a2);
  ASSERT_EQ(w.status(), 200) << w.body;
  // The answer is the stored entry as JSON with a line feed after it.
  EXPECT_EQ(w.body, *base::json::Encode(a2) + "\n");
  EXPECT_EQ(Names(), (std::vector<std::string>{"a", "b"}));
  ASSERT_EQ(Put(Plain("c")).status(), 200);
  EXPECT_EQ(Names(), (std::vector<std::string>{"a", "b", "c"}));

  // The file is the list, indented by two spaces, with a line feed; the previous
  // contents sit beside it; both are private.
  std::vector<wire::CatalogModel> now;
  {
    Lock held(c_->mu);
    now = c_->Catalog;
  }
  EXPECT_EQ(File(), *base::json::EncodeIndent(now, "", "  ") + "\n");
  EXPECT_TRUE(File().starts_with("[\n  {\n    \"name\": \"a\",\n"));
  // The copy beside the file is what the file held before the last PUT. The puts were a, b, a
  // again and c, so it holds the changed a and b, which is the present list without its last
  // entry.
  auto prev = base::ReadFile(c_->CatalogPath + ".prev");
  ASSERT_TRUE(prev);
  EXPECT_EQ(*prev, *base::json::EncodeIndent(std::vector<wire::CatalogModel>(now.begin(), now.end() - 1), "", "  ") +
                       "\n");
  for (const std::string& p : {c_->CatalogPath, c_->CatalogPath + ".prev"}) {
    struct stat sb;
    ASSERT_EQ(::stat(p.c_str(), &sb), 0);
    // The mask drops the file type bits from st_mode and leaves the permissions. 0600 lets the
    // owner read and write and gives nobody else access.
    EXPECT_EQ(sb.st_mode & 0777, 0600u) << p;
  }
  // The listing is the catalog in order.
  auto list = Call("GET", "/v1/catalog");
  EXPECT_EQ(list.body, *base::json::Encode(now) + "\n");
}

// The file is written without mu: changes that race must still each apply once, in
// one order that the file and memory share.
TEST_F(CatalogRoutes, ConcurrentChangesLoseNothingAndTheFileMatchesMemory) {
  // Stored before the threads start, so the DELETE that races with the puts finds it and gets 200
  // instead of 404.
  ASSERT_EQ(Put(Plain("gone")).status(), 200);
  constexpr int kThreads = 4, kEach = 6;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it while the thread runs. The rest
    // is captured by reference, which holds because the threads are joined before this scope ends.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        EXPECT_EQ(Put(Plain("m" + std::to_string(t) + "-" + std::to_string(i))).status(), 200);
      }
      if (t == 0) {
        EXPECT_EQ(Call("DELETE", "/v1/catalog/gone").status(), 200);
      }
    });
  }
  for (auto& th : threads) th.join();
  // Which thread gets in first is left open, so both lists are sorted and just the set of names is
  // compared: 4 threads with 6 puts give 24 entries. Without catalogMu, two changes could copy the
  // same catalog and the later one would wipe out the earlier one's entry.
  std::vector<std::string> names = Names();
  std::sort(names.begin(), names.end());
  std::vector<std::string> want;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kEach; ++i) want.push_back("m" + std::to_string(t) + "-" + std::to_string(i));
  }
  std::sort(want.begin(), want.end());
  EXPECT_EQ(names, want);
  // Here the order does count: the file must list the entries just as memory does, whatever order
  // the threads produced. mu is held because Catalog is read directly.
  Lock held(c_->mu);
  EXPECT_EQ(File(), *base::json::EncodeIndent(c_->Catalog, "", "  ") + "\n");
}

// A refusal must leave both the catalog in memory and the file as they were. One good entry is
// stored first so that there is something to compare with.
TEST_F(CatalogRoutes, PutRefusals) {
  ASSERT_EQ(Put(Plain("a")).status(), 200);
  const std::string before = File();
  // Held as free-form JSON because some cases need what a CatalogModel cannot express, such as an
  // unknown key or a string where a number belongs.
  auto entry = nlohmann::json::parse(*base::json::Encode(Plain("b")));
  auto with = [&](auto change) {
    auto j = entry;
    change(j);
    return j.dump();
  };
  struct Case {
    std::string name;
    std::string path;
    std::string body;
    std::string want;
  };
  // The long licence makes a body of over 300 KiB, which catalogPut cuts at 256 KiB; the cut falls
  // inside the string, so what remains does not parse. The target of 2 is a different path:
  // checkCatalogEntry does not look at target, so the entry passes alone and is refused when
  // validateCatalog sees the list with it added.
  const Case cases[] = {
      {"not JSON", "/v1/catalog/b", "{", "not a catalog entry: "},
      {"unknown key", "/v1/catalog/b", with([](auto& j) { j["colour"] = "blue"; }),
       "not a catalog entry: json: unknown field \"colour\""},
      {"wrong type", "/v1/catalog/b", with([](auto& j) { j["replicas"] = "one"; }), "not a catalog entry: "},
      {"too long", "/v1/catalog/b", with([](auto& j) { j["license"] = std::string(300 * 1024, 'x'); }),
       "not a catalog entry: "},
      {"name mismatch", "/v1/catalog/c", entry.dump(), "the name in the entry and in the address differ"},
      {"entry rule", "/v1/catalog/b", with([](auto& j) { j["replicas"] = 65; }),
       "b: vram_gib, replicas or max_replicas out of range"},
      {"catalog rule", "/v1/catalog/b", with([](auto& j) { j["target"] = 2; }),
       "b: target must be in [0, 1), say 0.999"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto w = Call("PUT", tc.path, tc.body);
    EXPECT_EQ(w.status(), 400);
    // A prefix is enough because the text after "not a catalog entry: " comes from the JSON
    // decoder in some cases.
    EXPECT_TRUE(w.body.starts_with(tc.want)) << w.body;
    EXPECT_TRUE(w.body.ends_with("\n"));
  }
  EXPECT_EQ(Names(), (std::vector<std::string>{"a"}));
  EXPECT_EQ(File(), before);
}

// Under a CA a PUT is judged by the whole resulting catalog, not just by the entry sent. The new
// entry is in order here, and an older one without a manifest still blocks it.
TEST_F(CatalogRoutes, TwoTierManifestOfAnotherEntryRefusesAPut) {
  testca::TestCA two(testca::Tiers::kTwo);
  c_->CA = ControllerCA(two);
  {
    Lock held(c_->mu);
    c_->Catalog = {Plain("old")};  // loaded before the manifest rule was known
  }
  auto m = Plain("new");
  m.Manifest = RootSigned(two, manifestOf(m));
  // Straight to the handler: under a CA the gate wants a client certificate.
  net::Request req{.method = "PUT", .target = "/v1/catalog/new", .path = "/v1/catalog/new",
                   .body = *base::json::Encode(m)};
  // The router normally fills in the path parameters. Without it they are set by hand, since
  // catalogPut compares PathValue("name") with the entry's name.
  req.path_params = {{"name", "new"}};
  net::ResponseRecorder w;
  c_->catalogPut(req, w);
  EXPECT_EQ(w.status(), 400);
  EXPECT_TRUE(w.body.starts_with("model old has no root-signed manifest")) << w.body;
  EXPECT_EQ(Names(), (std::vector<std::string>{"old"}));
  {
    Lock held(c_->mu);
    // Signing the old entry's own fields removes the one obstacle. The same request then goes
    // through, which shows that the first refusal was not about the new entry.
    c_->Catalog[0].Manifest = RootSigned(two, manifestOf(c_->Catalog[0]));
  }
  net::ResponseRecorder again;
  c_->catalogPut(req, again);
  EXPECT_EQ(again.status(), 200) << again.body;
  EXPECT_EQ(Names(), (std::vector<std::string>{"old", "new"}));
}

TEST_F(CatalogRoutes, FailedWriteChangesNothing) {
  ASSERT_EQ(Put(Plain("a")).status(), 200);
  ASSERT_TRUE(base::WriteFileAtomic(dir_.path() / "blocker", "x"));
  // "blocker" is an ordinary file, so nothing can be created beneath it and the atomic write fails
  // whatever the user's permissions are.
  c_->CatalogPath = (dir_.path() / "blocker" / "catalog.json").string();
  auto w = Put(Plain("b"));
  EXPECT_EQ(w.status(), 500);
  EXPECT_EQ(w.body, "could not write the catalog file\n");
  EXPECT_EQ(Names(), (std::vector<std::string>{"a"}));
  // catalogDelete writes the shortened list before it swaps it into memory, so a failed write
  // leaves the model listed. The same order protects the PUT above.
  w = Call("DELETE", "/v1/catalog/a");
  EXPECT_EQ(w.status(), 500);
  EXPECT_EQ(Names(), (std::vector<std::string>{"a"}));
}

TEST_F(CatalogRoutes, DeleteDropsAssignmentsAndWritesAnEmptyList) {
  ASSERT_EQ(Put(Plain("a")).status(), 200);
  {
    Lock held(c_->mu);
    c_->placement.assigned["n1"] = wire::Assignment{.Model = "a"};
    c_->placement.assignedAt["n1"] = clock_.Now();
  }
  // An unknown name is answered before anything is written.
  EXPECT_EQ(Call("DELETE", "/v1/catalog/zzz").status(), 404);
  auto w = Call("DELETE", "/v1/catalog/a");
  ASSERT_EQ(w.status(), 200);
  EXPECT_EQ(w.body, "{\"removed\":\"a\"}\n");
  // Removing the last model writes an empty array, which the start-up reader accepts, and not an
  // empty file, which it could not decode.
  EXPECT_EQ(File(), "[]\n");
  Lock held(c_->mu);
  EXPECT_TRUE(c_->Catalog.empty());
  EXPECT_FALSE(c_->placement.assigned.contains("n1"));
  // The cooldown key joins node and model with a bar. Removing a model is no failure of the node,
  // so none may remain to hold the model off that node if it is added again.
  EXPECT_FALSE(c_->placement.cooldown.contains("n1|a"));
}

TEST_F(CatalogRoutes, ChangedFileDropsItsAssignmentsAndSaves) {
  c_->StatePath = (dir_.path() / "state.json").string();
  ASSERT_EQ(Put(Plain("a")).status(), 200);
  ASSERT_EQ(Put(Plain("b")).status(), 200);
  // The assignments name no file or url, so they are not compared with the entry itself; what
  // frees them in this test is the change of the entry. The "rpc" worker must go along with its
  // head, and n3 holds another model and must stay.
  auto place = [&] {
    Lock held(c_->mu);
    c_->placement.assigned["n1"] = wire::Assignment{.Model = "a"};
    c_->placement.assigned["n2"] = wire::Assignment{.Model = "a", .Role = "rpc"};
    c_->placement.assigned["n3"] = wire::Assignment{.Model = "b"};
    for (auto id : {"n1", "n2", "n3"}) c_->placement.assignedAt[id] = clock_.Now();
  };
  struct Case {
    std::string name;
    std::function<void(wire::CatalogModel&)> change;
    bool drops;
  };
  // The split follows SameFile: a change in file, url, digest, size or sealing means that the
  // node's copy no longer fits, while replicas and licence say nothing about the file. The sealed
  // case passes without a wrapped key because no master key is loaded.
  const Case cases[] = {
      {"replicas only", [](auto& m) { m.Replicas = 2; }, false},
      {"licence only", [](auto& m) { m.License = "mit"; }, false},
      {"file", [](auto& m) { m.File = "other.gguf"; }, true},
      {"url", [](auto& m) { m.URL = "https://hub.example/new"; }, true},
      {"digest", [](auto& m) { m.SHA256 = std::string(64, 'b'); }, true},
      {"size", [](auto& m) { m.Size = 7; }, true},
      {"sealed", [](auto& m) { m.Encrypted = true; }, true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    place();
    // Removed before the PUT, so that finding the file afterwards proves that this very PUT saved
    // the state.
    std::filesystem::remove(c_->StatePath);
    auto m = Plain("a");
    tc.change(m);
    ASSERT_EQ(Put(m).status(), 200);
    Lock held(c_->mu);
    EXPECT_EQ(c_->placement.assigned.contains("n1"), !tc.drops);
    EXPECT_EQ(c_->placement.assigned.contains("n2"), !tc.drops);
    EXPECT_TRUE(c_->placement.assigned.contains("n3"));
    EXPECT_TRUE(c_->placement.cooldown.empty());
    EXPECT_EQ(std::filesystem::exists(c_->StatePath), tc.drops);
    // Puts the starting entry back. Otherwise the next case would be compared with the previous
    // case's change, and the digest case, for example, would also differ in its url.
    c_->Catalog = {Plain("a"), Plain("b")};
  }
}

// A changed file's holders are freed, and that is on disk, before the new catalog is
// renamed in: when the state cannot be saved the PUT is refused and the catalog file
// stays as it was, so no kill can leave a node assigned the file of the old entry under
// the new one.
TEST_F(CatalogRoutes, ChangedFileIsFreedOnDiskBeforeTheNewCatalog) {
  c_->StatePath = (dir_.path() / "state.json").string();
  ASSERT_EQ(Put(Plain("a")).status(), 200);
  {
    Lock held(c_->mu);
    c_->placement.assigned["n1"] = wire::Assignment{.Model = "a", .File = "m.gguf"};
    c_->placement.assignedAt["n1"] = clock_.Now();
  }
  const std::string before = File();
  // Makes the state save fail at its write step. catalogPut saves the release before it writes the
  // catalog file, so it must stop there with 500.
  c_->saveFault = [](std::string_view point) {
    return point == "state write" ? base::Status(base::Err("injected: disk full")) : base::Ok();
  };
  auto m = Plain("a");
  m.File = "new.gguf";
  EXPECT_EQ(Put(m).status(), 500);
  EXPECT_EQ(File(), before) << "the new catalog was renamed in before its release was saved";
  // During the change the model is taken out of the catalog for a while, so seeing it listed shows
  // that the failed save put the old catalog back.
  EXPECT_EQ(Names(), std::vector<std::string>{"a"});
  c_->saveFault = nullptr;
  // Because the old entry was put back, the same PUT again counts as a change of file and saves
  // the state once more, this time without n1.
  ASSERT_EQ(Put(m).status(), 200);
  auto state = base::ReadFile(c_->StatePath);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->find("\"n1\""), std::string::npos) << "the holder of the old file is still saved";
}

// Assignments under a file the catalog no longer names (a kill between the catalog's
// rename and the state's save, or a catalog edited by hand) are freed at load and by the
// housekeeping tick; those under the entry's file stay.
TEST_F(CatalogRoutes, LoadAndTickFreeAssignmentsUnderAnotherFile) {
  c_->Catalog = {Plain("a"), Folder()};
  // "old" differs in its file name and "moved" in its url alone, as the entry for "a" has none.
  // "same" must agree in url and bundle as well as in file: without .Bundle = true it would count
  // as stale and be released.
  auto hold = [&](Controller& c) {
    Lock held(c.mu);
    c.placement.assigned["old"] = wire::Assignment{.Model = "a", .File = "old.gguf"};
    c.placement.assigned["moved"] = wire::Assignment{.Model = "a", .File = "m.gguf", .URL = "https://old.example/m"};
    c.placement.assigned["same"] = wire::Assignment{.Model = "f", .File = "folder", .URL = "https://hub.example/index.json",
                                          .Bundle = true};
    for (auto id : {"old", "moved", "same"}) c.placement.assignedAt[id] = clock_.Now();
  };
  auto expect = [&](Controller& c, const char* when) {
    SCOPED_TRACE(when);
    Lock held(c.mu);
    EXPECT_FALSE(c.placement.assigned.contains("old"));
    EXPECT_FALSE(c.placement.assigned.contains("moved"));
    EXPECT_TRUE(c.placement.assigned.contains("same"));
  };
  c_->StatePath = (dir_.path() / "state.json").string();
  hold(*c_);
  {
    // The state as a kill left it: written before the catalog changed.
    Lock held(c_->mu);
    // Encoded and written directly, so the file keeps the stale assignments. The test is about
    // what a later load does with them.
    auto text = c_->encodeStateLocked(held);
    ASSERT_TRUE(text);
    ASSERT_TRUE(base::WriteFileAtomic(c_->StatePath, *text));
  }
  auto loaded = testing::NewTestController(clock_);
  // Set before LoadState, because an assignment is compared with the entry of its model and can be
  // found stale only when that entry is there.
  loaded->Catalog = c_->Catalog;
  ASSERT_TRUE(loaded->LoadState(c_->StatePath));
  expect(*loaded, "at load");

  loaded->MinGain = 0;
  // The load has already freed the stale ones, so they are put back to give the tick something to
  // release.
  hold(*loaded);
  loaded->Reap();
  expect(*loaded, "on the tick");
}

// While a master key is loaded, a sealed entry it cannot open is refused with 422 naming
// the model (the next start would stop on it); one it opens is saved.
TEST_F(CatalogRoutes, SealedEntryTheMasterKeyCannotOpenIsRefused) {
  // Two separate random keys stand in as master keys: the one the controller will get, and another
  // that it cannot open entries with.
  auto kek = *artifact::NewDEK();
  auto other = *artifact::NewDEK();
  // Wraps a fresh data key under the given master key. The name passed to WrapDEK must equal the
  // entry's name, because catalogPut unwraps with entry.Name; with another name even the right
  // master key would not do.
  auto sealed = [&](const base::SecretBytes& key) {
    auto dek = *artifact::NewDEK();
    wire::CatalogModel m{.Name = "s", .File = "s.sealed", .SHA256 = kHash, .Size = 10, .Encrypted = true,
                         .PlainSHA256 = std::string(64, 'b')};
    m.WrappedDEK = *artifact::WrapDEK(key.span(), dek.span(), "s");
    return m;
  };
  // Without a master key nothing can be tried: the entry is saved as before.
  ASSERT_EQ(Put(sealed(other)).status(), 200);
  // A clone, because kek is needed again below to seal the entry that must be accepted.
  c_->kek = kek.Clone();
  auto w = Put(sealed(other));
  EXPECT_EQ(w.status(), 422);
  EXPECT_NE(w.body.find("model s:"), std::string::npos) << w.body;
  EXPECT_EQ(Put(sealed(kek)).status(), 200);
}

// A PUT that tightens a model's rules releases the holders the entry now refuses: a
// raised class, a narrowed node list, a newly excluded territory. Housekeeping does the
// same for an entry changed by other means.
TEST_F(CatalogRoutes, TightenedEntryReleasesTheHoldersItRefuses) {
  c_->StatePath = (dir_.path() / "state.json").string();
  ASSERT_EQ(Put(Plain("a")).status(), 200);
  ASSERT_EQ(Put(Plain("b")).status(), 200);
  auto place = [&] {
    Lock held(c_->mu);
    c_->idents.trust = {{"de-volunteer", "volunteer"}, {"us-owned", "owned"}};
    // Indexing also creates the node's record, which registers it. The Warning header depends on
    // that: "us-owned" counts as a registered node, and "elsewhere" does not.
    c_->idents.nodes["de-volunteer"].Country = "DE";
    c_->idents.nodes["us-owned"].Country = "US";
    c_->placement.assigned.clear();
    c_->placement.assigned["de-volunteer"] = wire::Assignment{.Model = "a"};
    c_->placement.assigned["us-owned"] = wire::Assignment{.Model = "a"};
    c_->placement.assigned["de-other"] = wire::Assignment{.Model = "b"};
    for (auto id : {"de-volunteer", "us-owned", "de-other"}) c_->placement.assignedAt[id] = clock_.Now();
  };
  struct Case {
    std::string name;
    std::function<void(wire::CatalogModel&)> change;
    bool keeps_de, keeps_us;
  };
  // The volunteer node is in Germany and the owned one in the United States. "internal" turns away
  // the volunteer only, and "secret" turns away both. Excluding "EU" covers the node marked DE,
  // and the lower-case "us" must still match the country "US".
  const Case cases[] = {
      {"nothing tightened", [](auto& m) { m.Replicas = 2; }, true, true},
      {"class internal", [](auto& m) { m.Class = "internal"; }, false, true},
      {"class secret", [](auto& m) { m.Class = "secret"; }, false, false},
      {"node list without the volunteer", [](auto& m) { m.Nodes = {"us-owned"}; }, false, true},
      {"EU excluded", [](auto& m) { m.ExcludedTerritories = {"EU"}; }, false, true},
      {"US excluded", [](auto& m) { m.ExcludedTerritories = {"us"}; }, true, false},
      {"all at once", [](auto& m) {
         m.Class = "secret";
         m.ExcludedTerritories = {"EU"};
         m.Nodes = {"elsewhere"};
       }, false, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Runs every case along both paths: through catalogPut, which releases at once, and with the
    // entry changed in memory, where the next Reap has to notice it.
    for (bool by_put : {true, false}) {
      SCOPED_TRACE(by_put ? "by PUT" : "by housekeeping");
      place();
      // Starts from the unrestricted entries again, so one case's rules do not carry over to the
      // next.
      c_->Catalog = {Plain("a"), Plain("b")};
      std::filesystem::remove(c_->StatePath);
      auto m = Plain("a");
      tc.change(m);
      if (by_put) {
        auto w = Put(m);
        ASSERT_EQ(w.status(), 200);
        // Only "elsewhere" is no registered node.
        EXPECT_EQ(w.headers().Get("Warning").empty(), tc.name != "all at once") << w.headers().Get("Warning");
      } else {
        {
          Lock held(c_->mu);
          c_->Catalog[0] = m;
        }
        c_->Reap();
      }
      Lock held(c_->mu);
      EXPECT_EQ(c_->placement.assigned.contains("de-volunteer"), tc.keeps_de);
      EXPECT_EQ(c_->placement.assigned.contains("us-owned"), tc.keeps_us);
      EXPECT_TRUE(c_->placement.assigned.contains("de-other")) << "another model's holder stays";
      // Putting the entry back must place the model again at once: a release by policy
      // is no engine failure and leaves no cooldown.
      EXPECT_TRUE(c_->placement.cooldown.empty());
      // The saved file is asked for just where a holder was released; a case that releases nobody
      // makes no claim about it.
      if (!tc.keeps_de || !tc.keeps_us) {
        EXPECT_TRUE(std::filesystem::exists(c_->StatePath)) << "a release is saved";
      }
    }
  }
}

// The list gives plain digests, so entries that are encrypted, have a class or have no digest are
// left out. A class of "public" leaves an entry out too, since what counts is that the field is
// set.
TEST_F(CatalogRoutes, Digests) {
  auto upper = Plain("upper");
  upper.SHA256 = std::string(64, 'C');
  auto sealed = Plain("sealed");
  sealed.Encrypted = true;
  auto classed = Plain("classed");
  classed.Class = "public";
  auto unsized = Plain("unsized");
  unsized.Size = 0;
  {
    Lock held(c_->mu);
    // Set directly because a PUT would refuse the entry without a size. That entry shows that a
    // size of zero is dropped from its row and the row itself stays.
    c_->Catalog = {Plain("a"), upper, sealed, classed, wire::CatalogModel{.Name = "comfy", .Kind = "comfyui"},
                   unsized};
  }
  auto w = Call("GET", "/v1/catalog/digests");
  ASSERT_EQ(w.status(), 200);
  // Rows follow the catalog's order, and the digest of 64 capital C comes out in lower case.
  EXPECT_EQ(w.body, "[{\"model\":\"a\",\"sha256\":\"" + kHash + "\",\"size\":100},{\"model\":\"upper\",\"sha256\":\"" +
                        std::string(64, 'c') + "\",\"size\":100},{\"model\":\"unsized\",\"sha256\":\"" + kHash +
                        "\"}]\n");
}

}  // namespace
}  // namespace controller
