/*
 * Tests the updater from key parsing and signature checks up to whole installs, the schedule and
 * the page routes. The table tests call the free functions directly. The UpdaterTest fixture runs
 * a real Updater against two fake servers, a gateway and a mirror, and a scratch program folder.
 * Most of its tests sign a manifest, publish it with Offer() or SetManifest(), then call Check()
 * and Install() and look at the view, the files on disk and the servers' request counts. Failures
 * are provoked by wrong keys, damaged fields, server faults and a replaced Rename.
 */
#include "client/app/update.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/encoding.h"
#include "base/files.h"
#include "client/app/test_util.h"
#include "client/app/endpoints.h"
#include "net/client.h"
#include "net/recorder.h"
#include "platform/process.h"
#include "testing/kit/scratch.h"
#include "testing/platform/fakeplatform.h"
#include "testing/signer/signer.h"

namespace velmor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testutil::PKI;

// Gives the SHA-256 digest as 64 hex digits, the form that ReleaseFile::sha256 carries.
std::string Sha(std::string_view data) {
  uint8_t md[32];
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return base::HexEncode(std::span<const uint8_t>(md, len));
}

// A file that cannot be read gives a marker text, so the comparison fails with a readable message
// instead of the test crashing.
std::string Slurp(const fs::path& p) { return base::ReadFile(p).value_or("<missing>"); }

// The stream is a temporary and closes at the end of its statement, so the content is written
// before chmod. The explicit chmod gives the exact mode whatever the process umask is.
void Spit(const fs::path& p, std::string_view data, mode_t mode) {
  std::ofstream(p, std::ios::binary) << data;
  ::chmod(p.c_str(), mode);
}

// Returns 0 for a missing file, which none of the modes expected below equals.
mode_t Mode(const fs::path& p) {
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// The table fixes three rules: parts compare as numbers, so 0.3.10 is newer than 0.3.5 although it
// sorts lower as text; a missing part counts as zero, so v1.2 equals 1.2.0; and text that is no
// version, such as "1.0-beta" or "", is older than any real version and never newer than another
// such text.
TEST(VersionNewer, Table) {
  struct Case {
    std::string a, b;
    bool newer;
  };
  const Case cases[] = {
      {"v1.2", "1.2.0", false},   {"1.2.0", "v1.2", false},  {"0.3.10", "0.3.5", true},
      {"0.3.5", "0.3.10", false}, {"1.0-beta", "0.0.1", false}, {"0.0.1", "1.0-beta", true},
      {"", "0.0.1", false},       {"0.0.1", "", true},        {"1.0-beta", "", false},
      {"+1.0", "0.9", true},      {"-1", "0", false},         {"0", "-1", true},
      {"1..2", "0.1", false},     {"V1.2", "1.0", false},
  };
  for (const Case& c : cases) EXPECT_EQ(versionNewer(c.a, c.b), c.newer) << c.a << " vs " << c.b;
}

TEST(ReleaseKeys, ParseTable) {
  // 32 bytes encode to 44 characters, the last being "=" padding. The case that keeps only 43 of
  // them therefore yields no key.
  const std::string a = base::Base64Encode(std::vector<uint8_t>(32, 1));
  const std::string b = base::Base64Encode(std::vector<uint8_t>(32, 2));
  // Valid base64 of the wrong length: 31 bytes must be refused, and must take the good key beside
  // it down too.
  const std::string short_key = base::Base64Encode(std::vector<uint8_t>(31, 3));
  struct Case {
    std::string text;
    size_t keys;
  };
  const Case cases[] = {
      {a + "," + b, 2},        {" " + a + " , ," + b + " ,", 2}, {a, 1},
      {"", 0},                 {a + ",not base64!", 0},           {a + "," + short_key, 0},
      {a.substr(0, 43), 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParsePubKeys(c.text).size(), c.keys) << c.text;
    // Without a key there is neither an updater nor a registry.
    EXPECT_EQ(NewUpdater("", c.text, "0.3.5", "/nonexistent", "/nonexistent") != nullptr, c.keys > 0) << c.text;
  }
}

TEST(ReleaseVerify, Table) {
  auto mine = releasesign::NewPair().value();
  auto other = releasesign::NewPair().value();
  // The file list may be empty here, because verification looks only at the signature and at
  // whether the body decodes.
  const std::string body = R"({"version":"0.4.0","files":{"linux/amd64":[]}})";
  struct Case {
    std::string name;
    std::string release, signature;
    std::vector<std::string> keys;
    std::string want_error;  // "" = verifies; "*" = any decoding error
  };
  auto signed_doc = [](const base::SecretBytes& k, std::string_view text) {
    auto d = base::json::Decode<SignedRelease>(releasesign::Release(k, text));
    return d.value();
  };
  const SignedRelease good = signed_doc(mine.key, body);
  const SignedRelease foreign = signed_doc(other.key, body);
  // The signature is good but the body is not JSON, so this case gets past the signature check and
  // fails in the decoder.
  const SignedRelease not_json = signed_doc(mine.key, "version 0.4.0");
  auto raw_sig = base::Base64Decode(good.signature).value();
  // One byte short of the 64 that a signature needs, so the length check answers and not the
  // verifier.
  const std::string sig63 = base::Base64Encode(std::span<const uint8_t>(raw_sig.data(), 63));
  // In "second key" the first key fails and the second must still win. In "release not base64" the
  // leading "{" lies outside the base64 alphabet.
  const Case cases[] = {
      {"good", good.release, good.signature, {mine.pub}, ""},
      {"second key", good.release, good.signature, {other.pub, mine.pub}, ""},
      {"foreign", foreign.release, foreign.signature, {mine.pub},
       "release manifest: the signature is not the release key's"},
      {"63 bytes", good.release, sig63, {mine.pub}, "release manifest: unreadable signature"},
      {"signature not base64", good.release, "!!", {mine.pub}, "release manifest: unreadable signature"},
      {"release not base64", "{" + body, good.signature, {mine.pub}, "release manifest: unreadable"},
      {"body not json", not_json.release, not_json.signature, {mine.pub}, "*"},
      {"no keys", good.release, good.signature, {}, "no release key"},
  };
  for (const Case& c : cases) {
    std::vector<base::Bytes> keys;
    // at(0) throws if the key text did not parse, so a bad fixture key cannot pass for the "no
    // keys" case.
    for (const auto& k : c.keys) keys.push_back(ParsePubKeys(k).at(0));
    auto r = VerifyReleaseAny(keys, c.release, c.signature);
    if (c.want_error.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().message();
      EXPECT_EQ(r->version, "0.4.0") << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      // The decoder's own error is passed on as it is, so it must lack the prefix that the
      // signature checks put on theirs.
      if (c.want_error != "*") EXPECT_EQ(r.error().message(), c.want_error) << c.name;
      else EXPECT_FALSE(r.error().message().starts_with("release manifest")) << c.name;
    }
  }
}

// An updater against a fake gateway and its mirror, with a program folder and a key.
class UpdaterTest : public ::testing::Test {
 protected:
  // Both servers use a certificate from the test PKI, and the mirror listens on a second loopback
  // address with a port chosen by the system. The running version is 0.3.5, so tests offer 0.4.0
  // as the newer one.
  UpdaterTest()
      : key_(releasesign::NewPair().value()),
        gw_(fakeplatform::Options{.tls = PKI().Server()}),
        mirror_(fakeplatform::Options{.tls = PKI().Server(), .listen = "127.0.0.2:0"}) {
    // Only the program folder is made here; the staging folder is left for stage() to create.
    fs::create_directories(prog());
    Defaults d;
    d.manifest_mirror = mirror_.URL() + "/client/manifest.json";
    up_ = NewUpdater(gw_.URL() + "/client/manifest.json", key_.pub, "0.3.5", prog(), tmp_ / "data" / "update", d);
    // The clients made by NewUpdater() do not know the test certificate authority, so both the
    // manifest client and the downloader are replaced.
    auto client = std::make_shared<net::Client>(net::ClientOptions{.ca_file = PKI().anchor});
    up_->Client = client;
    up_->fetch.Client = client;
  }

  fs::path prog() const { return tmp_ / "prog"; }

  // A release file served by the gateway under /files/<name>.
  ReleaseFile Serve(const std::string& name, const std::string& content) {
    gw_.SetFile("/files/" + name, content);
    // Hash and size match the content, so a test that wants a bad file changes just the one field
    // it is about.
    return ReleaseFile{.name = name,
                       .url = gw_.URL() + "/files/" + name,
                       .sha256 = Sha(content),
                       .size = static_cast<int64_t>(content.size())};
  }

  // Signs with the fixture's key unless another is given, which is how tests make a manifest with
  // a foreign signature.
  std::string Signed(const Release& r, const base::SecretBytes* key = nullptr) {
    return releasesign::Release(key ? *key : key_.key, base::json::Encode(r).value());
  }

  // Publishes r and checks that it becomes the offer, so r must be newer than 0.3.5 and have files
  // for this platform. The return type is void because ASSERT macros need it; a failed one leaves
  // only this helper, not the calling test.
  void Offer(const Release& r) {
    gw_.SetManifest(Signed(r));
    ASSERT_TRUE(up_->Check({})) << up_->View().error;
    ASSERT_EQ(up_->View().available, r.version);
  }

  // Members are destroyed in reverse order, so up_ goes first, while the servers and the folder it
  // uses still exist.
  testkit::Scratch tmp_;
  releasesign::Pair key_;
  fakeplatform::FakePlatform gw_;
  fakeplatform::FakePlatform mirror_;
  std::unique_ptr<Updater> up_;
};

TEST_F(UpdaterTest, RefusedManifestsSayWhyAndTheMirrorIsTried) {
  auto other = releasesign::NewPair().value();
  Release rel{.version = "0.4.0", .notes = "n", .files = {{"linux/amd64", {Serve("velmor", "x")}}}};
  const std::string good = Signed(rel);
  auto doc = base::json::Decode<SignedRelease>(good).value();
  auto raw_sig = base::Base64Decode(doc.signature).value();
  // The release text is unchanged and only the signature is cut, so the length is the sole reason
  // for refusal.
  const std::string sig63 = releasesign::Wrap(
      "release", doc.release, base::Base64Encode(std::span<const uint8_t>(raw_sig.data(), 63)));
  struct Case {
    std::string name;
    std::string bytes;  // empty: the fault below
    fakeplatform::Fault fault;
    std::string want;
  };
  // In "too large" the good document follows 1048586 spaces, but only the first 1048576 bytes are
  // kept, so the decoder sees nothing but spaces. JSON allows leading spaces, so without the limit
  // this manifest would be accepted.
  const Case cases[] = {
      {"foreign key", Signed(rel, &other.key), {}, "release manifest: the signature is not the release key's"},
      {"63-byte signature", sig63, {}, "release manifest: unreadable signature"},
      {"unreadable body", "<html>maintenance</html>", {}, "update manifest: unreadable"},
      {"too large", std::string(kMaxManifestBytes + 10, ' ') + good, {}, "update manifest: unreadable"},
      {"status", "", {.status = 503, .body = "busy"}, "update manifest: 503 Service Unavailable"},
  };
  for (const Case& c : cases) {
    // Both servers give the same bad answer, so the error that remains, the mirror's, is the one
    // expected.
    for (auto* fake : {&gw_, &mirror_}) {
      fake->ClearLog();
      fake->ClearFaults();
      // For the status case a good manifest is set under the fault, so only the 503 can cause the
      // refusal.
      fake->SetManifest(c.bytes.empty() ? good : c.bytes);
      if (c.bytes.empty()) fake->SetFault("GET /client/manifest.json", c.fault);
    }
    auto st = up_->Check({});
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().message(), c.want) << c.name;
    EXPECT_EQ(up_->View().error, c.want) << c.name;
    // One request to each server shows that the mirror was tried and that neither address was
    // asked twice.
    EXPECT_EQ(gw_.Count("/client/manifest.json"), 1u) << c.name;
    EXPECT_EQ(mirror_.Count("/client/manifest.json"), 1u) << c.name;
  }

  // A good mirror behind a refused primary: the offer stands and the error is cleared.
  gw_.ClearFaults();
  // The primary still serves a validly built manifest, only signed by another key, so the mirror
  // must be asked because of the signature alone.
  gw_.SetManifest(Signed(rel, &other.key));
  mirror_.ClearFaults();
  mirror_.SetManifest(good);
  ASSERT_TRUE(up_->Check({}));
  EXPECT_EQ(up_->View().available, "0.4.0");
  EXPECT_EQ(up_->View().notes, "n");
  EXPECT_EQ(up_->View().error, "");
  // A failing check later keeps the offer and only shows the error.
  mirror_.SetManifest("nope");
  // The gateway's manifest is still the foreign one, so both addresses fail and the error shown is
  // the mirror's.
  EXPECT_FALSE(up_->Check({}));
  EXPECT_EQ(up_->View().available, "0.4.0");
  EXPECT_EQ(up_->View().error, "update manifest: unreadable");
}

TEST_F(UpdaterTest, NothingNewerOffersNothingButTheListIsLearned) {
  struct Case {
    std::string name;
    std::string version;
    std::string platform;
  };
  const Case cases[] = {
      {"same", "0.3.5", "linux/amd64"},
      {"older", "0.3.4", "linux/amd64"},
      {"same with a v", "v0.3.5", "linux/amd64"},
      {"other platform only", "0.9.0", "windows/amd64"},
      {"no files", "0.9.0", ""},
  };
  for (const Case& c : cases) {
    // Each round starts from a standing offer, so the empty view further down proves that the
    // offer was withdrawn and not merely never made.
    Offer(Release{.version = "0.4.0", .files = {{"linux/amd64", {Serve("velmor", "x")}}}});
    // The list is attached after Offer(), so what it learns can only come from the manifest under
    // test.
    auto eps = std::make_shared<Endpoints>(tmp_ / "endpoints.json", "", std::vector<std::string>{"https://a.example"});
    up_->Endpoints = eps;
    Release r{.version = c.version, .endpoints = {"https://b.example", "https://c.example"}};
    // With an empty platform name the files map stays empty, which is the "no files" case.
    if (!c.platform.empty()) r.files[c.platform] = {Serve("velmor", "y")};
    gw_.SetManifest(Signed(r));
    ASSERT_TRUE(up_->Check({})) << c.name;
    EXPECT_EQ(up_->View().available, "") << c.name;
    EXPECT_EQ(eps->URLs(), (std::vector<std::string>{"https://b.example", "https://c.example"})) << c.name;
    // The list records the manifest's version as written, even when it is older than the running
    // one.
    EXPECT_EQ(eps->Version(), c.version) << c.name;
    auto st = up_->Install({});
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().message(), "no newer release") << c.name;
    // Detached again so that the next round's Offer() does not teach this round's list.
    up_->Endpoints = nullptr;
  }
}

TEST_F(UpdaterTest, UnsafeNamesAndVersionsRefuseTheRelease) {
  struct Case {
    std::string version;
    std::string name;
    std::string want;
  };
  const Case cases[] = {
      {"0.4.0", "..", "release file name \"..\" is not allowed"},
      {"0.4.0", ".", "release file name \".\" is not allowed"},
      {"0.4.0", "", "release file name \"\" is not allowed"},
      {"0.4.0", "bin/velmor", "release file name \"bin/velmor\" is not allowed"},
      {"0.4.0", "..\\velmor", "release file name \"..\\\\velmor\" is not allowed"},
      {"0.4.0", "c:velmor", "release file name \"c:velmor\" is not allowed"},
      // Such versions never count as newer, so they are never offered or staged.
      {"../../0.9", "velmor", "no newer release"},
      {"..", "velmor", "no newer release"},
      {"0.9/../../x", "velmor", "no newer release"},
  };
  for (const Case& c : cases) {
    ReleaseFile f = Serve("velmor", "new");
    // Only the name is changed; address, hash and size stay good, so the refusal must come from
    // the name check and not from the download.
    f.name = c.name;
    gw_.SetManifest(Signed(Release{.version = c.version, .files = {{"linux/amd64", {f}}}}));
    // The check itself succeeds, because file names are judged only when the release is staged.
    ASSERT_TRUE(up_->Check({})) << c.name;
    auto st = up_->Install({});
    ASSERT_FALSE(st) << c.version << " " << c.name;
    EXPECT_EQ(st.error().message(), c.want) << c.version << " " << c.name;
    EXPECT_EQ(up_->View().staged, "");
  }
  EXPECT_TRUE(fs::is_empty(prog()));
  // The name is checked before its download starts, so the gateway must not see a single request
  // for the file.
  EXPECT_EQ(gw_.Count("/files/velmor"), 0u);
  // The staging folder is data/update under the scratch folder, so a version of "../../0.9" joined
  // to it unchecked would end up here.
  EXPECT_FALSE(fs::exists(tmp_ / "0.9")) << "nothing is written outside the staging folder";
  EXPECT_FALSE(fs::exists(tmp_ / "x"));
}

TEST_F(UpdaterTest, InstallSwapsOnceWithRunnableProgramsAndKeptModes) {
  Spit(prog() / "velmor", "#!/bin/sh\necho old\n", 0755);
  // Mode 0600 differs from the 0644 given to new files, so the check below can tell a kept mode
  // from a default one.
  Spit(prog() / "readme.txt", "old readme", 0600);
  Spit(prog() / "keep.txt", "not in the release", 0644);
  const std::string script = "#!/bin/sh\necho new velmor 0.4.0\n";
  Offer(Release{.version = "0.4.0",
                .files = {{"linux/amd64",
                           {Serve("velmor", script), Serve("dravok", "#!/bin/sh\nexit 0\n"),
                            Serve("velmor-setup", "setup"), Serve("readme.txt", "new readme"),
                            Serve("added.dat", "added")}}}});

  ASSERT_TRUE(up_->Install({})) << up_->View().error;
  // The second call finds 0.4.0 already staged and returns at once, which the request counts of 1
  // below confirm.
  ASSERT_TRUE(up_->Install({}));
  EXPECT_EQ(up_->View().staged, "0.4.0");
  for (const char* name : {"velmor", "dravok", "velmor-setup", "readme.txt", "added.dat"})
    EXPECT_EQ(gw_.Count(std::string("/files/") + name), 1u) << name;
  EXPECT_FALSE(fs::exists(tmp_ / "data" / "update" / "0.4.0"));

  EXPECT_EQ(Slurp(prog() / "velmor"), script);
  EXPECT_EQ(Mode(prog() / "velmor"), 0755u);
  // There was no earlier dravok to copy a mode from; it is executable because its name is in
  // kPrograms.
  EXPECT_EQ(Mode(prog() / "dravok"), 0755u);
  EXPECT_EQ(Mode(prog() / "velmor-setup"), 0755u);
  EXPECT_EQ(Mode(prog() / "readme.txt"), 0600u);
  // Neither a program nor a replacement for an existing file, so it gets the public default.
  EXPECT_EQ(Mode(prog() / "added.dat"), 0644u);
  EXPECT_EQ(Slurp(prog() / "velmor.old"), "#!/bin/sh\necho old\n");
  EXPECT_EQ(Slurp(prog() / "readme.txt.old"), "old readme");

  // Running the installed script proves that the swapped file can really start, beyond having the
  // right mode bits.
  platform::SpawnOptions o;
  o.argv = {(prog() / "velmor").string()};
  o.stdout_sink = platform::Sink::File(tmp_ / "out");
  auto p = platform::Spawn(std::move(o));
  ASSERT_TRUE(p) << p.error().message();
  auto st = p->Wait(std::chrono::seconds(30));
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 0);
  EXPECT_EQ(Slurp(tmp_ / "out"), "new velmor 0.4.0\n");

  // CleanOld() removes single entries and does not empty folders, so this ".old" folder with
  // something inside has to survive.
  fs::create_directories(prog() / "dir.old" / "inside");
  up_->CleanOld();
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(prog())) left.push_back(e.path().filename().string());
  // Directory order is unspecified, so the names are sorted before they are compared.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"added.dat", "dir.old", "dravok", "keep.txt", "readme.txt", "velmor",
                                            "velmor-setup"}))
      << "a folder that is not empty stays";
}

// Swaps go in name order: added.dat, dravok, velmor, zlast.txt. Both cases fail at velmor, when
// added.dat has come in as a new file and dravok has replaced an old one, so undo must delete the
// first and restore the second, and zlast.txt is never reached.
TEST_F(UpdaterTest, AFailedSwapPutsEveryFileBack) {
  Offer(Release{.version = "0.4.0",
                .files = {{"linux/amd64",
                           {Serve("added.dat", "added"), Serve("dravok", "new dravok"), Serve("velmor", "new velmor"),
                            Serve("zlast.txt", "new last")}}}});
  const fs::path staged_velmor = tmp_ / "data" / "update" / "0.4.0" / "velmor";
  struct Case {
    std::string name;
    fs::path failing_from;  // the rename from this path fails
  };
  // The first case fails before velmor has moved. The second fails when it is already velmor.old,
  // so Apply() must also rename that back.
  const Case cases[] = {
      {"moving the old file aside", prog() / "velmor"},
      {"moving the new file in", staged_velmor},
  };
  for (const Case& c : cases) {
    // The program folder is rebuilt for each case, so nothing left by the first can hide a fault
    // in the second.
    for (const auto& e : fs::directory_iterator(prog())) fs::remove_all(e.path());
    Spit(prog() / "dravok", "old dravok", 0755);
    Spit(prog() / "velmor", "old velmor", 0700);
    Spit(prog() / "zlast.txt", "old last", 0640);
    // A backup from before this update: Apply() must clear it first, and undo must bring back "old
    // dravok", not this text.
    Spit(prog() / "dravok.old", "an earlier old copy", 0644);
    up_->Rename = [&](const fs::path& from, const fs::path& to) -> base::Status {
      // Only the source path is matched, so the undo renames, which start from ".old" names, still
      // work.
      if (from == c.failing_from) return base::Err("rename refused");
      std::error_code ec;
      fs::rename(from, to, ec);
      if (ec) return base::Err(ec.message());
      return base::Ok();
    };
    auto st = up_->Install({});
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().message(), "rename refused") << c.name;
    // A failed install leaves staged empty, which is why the next Install() tries again instead of
    // returning early.
    EXPECT_EQ(up_->View().staged, "") << c.name;
    EXPECT_FALSE(fs::exists(prog() / "added.dat")) << c.name;
    EXPECT_EQ(Slurp(prog() / "dravok"), "old dravok") << c.name;
    EXPECT_EQ(Mode(prog() / "dravok"), 0755u) << c.name;
    EXPECT_EQ(Slurp(prog() / "velmor"), "old velmor") << c.name;
    EXPECT_EQ(Mode(prog() / "velmor"), 0700u) << c.name;
    EXPECT_EQ(Slurp(prog() / "zlast.txt"), "old last") << c.name;
    EXPECT_FALSE(fs::exists(prog() / "velmor.old")) << c.name;
  }

  // Once renames work again the same offer installs whole.
  up_->Rename = [](const fs::path& from, const fs::path& to) -> base::Status {
    fs::rename(from, to);
    return base::Ok();
  };
  ASSERT_TRUE(up_->Install({}));
  EXPECT_EQ(Slurp(prog() / "velmor"), "new velmor");
  EXPECT_EQ(Slurp(prog() / "zlast.txt"), "new last");
  // zlast.txt is no program, so it takes over the 0640 of the file it replaced.
  EXPECT_EQ(Mode(prog() / "zlast.txt"), 0640u);
  EXPECT_EQ(up_->View().staged, "0.4.0");
}

TEST_F(UpdaterTest, ADownloadFailureRemovesTheStagingFolder) {
  // The bad file is listed second, so velmor has already been downloaded when this one fails and
  // the staging folder has something in it to remove.
  ReleaseFile bad = Serve("dravok", "dravok");
  // The size still fits the content, so only the hash can give the file away.
  bad.sha256 = Sha("something else");
  Offer(Release{.version = "0.4.0", .files = {{"linux/amd64", {Serve("velmor", "v"), bad}}}});
  auto st = up_->Install({});
  ASSERT_FALSE(st);
  EXPECT_FALSE(fs::exists(tmp_ / "data" / "update" / "0.4.0"));
  EXPECT_TRUE(fs::is_empty(prog()));
  EXPECT_EQ(up_->View().staged, "");
  // An automatic install records the failure in the view.
  up_->Auto = [] { return true; };
  EXPECT_FALSE(up_->AutoInstall({}));
  // Install() only returns its error, while AutoInstall() also stores it; the same bad file gives
  // the same message both times.
  EXPECT_EQ(up_->View().error, st.error().message());
}

TEST_F(UpdaterTest, TheScheduleChecksAt10sAndEvery6hAndInstallsOnlyWhenAllowed) {
  // Declared outside the inner block, as is allowed, because the thread uses both until it is
  // joined at the end of that block.
  base::FakeClock clock;
  up_->Clock = &clock;
  // Atomic because the test changes it while the updater's thread reads it through Auto.
  std::atomic<bool> allowed{false};
  up_->Auto = [&] { return allowed.load(); };
  Spit(prog() / "velmor.old", "left over", 0755);
  gw_.SetManifest(Signed(Release{.version = "0.4.0", .files = {{"linux/amd64", {Serve("velmor", "new")}}}}));
  {
    // The jthread's destructor requests a stop and joins, so leaving the block also tests that
    // Run() ends while asleep.
    std::jthread run([&](std::stop_token stop) { up_->Run(stop, 6h); });
    // Run() cleans up before its first sleep, so once it sleeps velmor.old must be gone and no
    // check may have been made.
    clock.WaitForSleepers(1);
    EXPECT_FALSE(fs::exists(prog() / "velmor.old"));
    EXPECT_EQ(gw_.Count("/client/manifest.json"), 0u);
    // At 9 s the loop must still be asleep; the next second brings it to the 10 s of the first
    // check.
    clock.Advance(9s);
    EXPECT_EQ(clock.Sleepers(), 1u);
    clock.Advance(1s);
    // Run() goes back to sleep only after its check and any install, so the counts that follow are
    // settled.
    clock.WaitForSleepers(1);
    EXPECT_EQ(gw_.Count("/client/manifest.json"), 1u);
    EXPECT_EQ(up_->View().available, "0.4.0");
    EXPECT_EQ(gw_.Count("/files/velmor"), 0u) << "automatic update is off";

    allowed = true;
    // Fake time stands still during the check, so the next one is due exactly 6 h after the first.
    // One second before that, nothing may have happened.
    clock.Advance(6h - 1s);
    EXPECT_EQ(clock.Sleepers(), 1u);
    EXPECT_EQ(gw_.Count("/client/manifest.json"), 1u);
    clock.Advance(1s);
    clock.WaitForSleepers(1);
    EXPECT_EQ(gw_.Count("/client/manifest.json"), 2u);
    // The offer is the same as at the first check; only the permission, read anew at each attempt,
    // has changed.
    EXPECT_EQ(gw_.Count("/files/velmor"), 1u);
    EXPECT_EQ(up_->View().staged, "0.4.0");
    EXPECT_EQ(Slurp(prog() / "velmor"), "new");
  }
  // The loop ended at once on its stop token (the thread was joined above).
}

TEST_F(UpdaterTest, PageRoutes) {
  // A dead manifest address: the check answers 200 with the failure in the view.
  up_->URL = "https://127.0.0.1:" + std::to_string(testutil::ClosedPort()) + "/client/manifest.json";
  // With the mirror left in place the check would go on to a live server after the dead address.
  up_->Mirrors.clear();
  net::ResponseRecorder check;
  HandleUpdateCheck(*up_, testutil::PageRequest("POST", "/api/update/check"), check);
  EXPECT_EQ(check.status(), 200);
  auto view = base::json::Decode<UpdateView>(check.body).value();
  EXPECT_FALSE(view.error.empty()) << check.body;

  net::ResponseRecorder apply;
  HandleUpdateApply(*up_, testutil::PageRequest("POST", "/api/update/apply"), apply);
  // A failed install is an error reply, unlike the failed check above, which reports through the
  // view.
  EXPECT_EQ(apply.status(), 502);
  EXPECT_EQ(testutil::ErrorMessage(apply.body), "no newer release");

  up_->URL = gw_.URL() + "/client/manifest.json";
  Offer(Release{.version = "0.4.0", .notes = "fixes", .files = {{"linux/amd64", {Serve("velmor", "v")}}}});
  net::ResponseRecorder applied;
  HandleUpdateApply(*up_, testutil::PageRequest("POST", "/api/update/apply"), applied);
  EXPECT_EQ(applied.status(), 200);
  // The error field is left out because it is empty, and available stays because the running
  // version is still 0.3.5.
  EXPECT_EQ(applied.body, "{\"available\":\"0.4.0\",\"notes\":\"fixes\",\"staged\":\"0.4.0\"}\n");

  auto store = OpenStore(tmp_ / "settings", "https://gw.test").value();
  struct Case {
    std::string body;
    int status;
    std::string reply;
    bool auto_update;
  };
  // The cases share one store and build on each other: the two refused bodies expect true because
  // the second case saved it.
  const Case cases[] = {
      {R"({"on":false})", 200, "{\"auto_update\":false}\n", false},
      {R"({"on":true})", 200, "{\"auto_update\":true}\n", true},
      {R"({"on":"yes"})", 400, "", true},
      {"", 400, "", true},
  };
  for (const Case& c : cases) {
    net::ResponseRecorder w;
    HandleAutoUpdate(*store, testutil::PageRequest("POST", "/api/autoupdate", c.body), w);
    EXPECT_EQ(w.status(), c.status) << c.body;
    // An empty reply means that the error text is not compared; the status and the stored setting
    // still are.
    if (!c.reply.empty()) {
      EXPECT_EQ(w.body, c.reply) << c.body;
    }
    // Reading the store back shows that a good body was saved and that a refused one changed
    // nothing.
    EXPECT_EQ(store->Get().AutoUpdate(), c.auto_update) << c.body;
  }
}

}  // namespace
}  // namespace velmor
