/*
 * Runs the weights object end to end: a throwaway authority signs the manifests, an in-process
 * HTTP server plays the key route, and real files stand in two temporary folders. A typical test
 * builds an assignment with Assign, turns it into an object with Make, calls open, and then looks
 * at the returned path, the key request count and what is left on disk. TMPDIR points at the
 * fixture's own folder during a test, so plaintext folders land where Plaintexts and the sweep
 * test can find them. The sweep test also forks a process that holds a folder's lock.
 */
#include "dravok/node/models/weights.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>

#include "artifact/sealed.h"
#include "base/log.h"
#include "dravok/node/models/test_util.h"
#include "net/client.h"
#include "net/server.h"
#include "net/writer.h"

namespace node {
namespace {

using testutil::ReadAll;
using testutil::Sha256Hex;
using testutil::WriteAll;

// Encrypts in memory and returns the sealed bytes as they would stand in a model file. A failed
// encryption is recorded as a test failure, but the bytes written so far are still returned.
std::string Seal(std::string_view plain, const base::SecretBytes& key) {
  base::Bytes out;
  artifact::BytesWriter w(out);
  artifact::MemoryReader r(base::AsBytes(plain));
  EXPECT_TRUE(artifact::Encrypt(w, r, key.span()));
  return std::string(out.begin(), out.end());
}

// A 32-byte key with every byte equal to fill, so different fills give different keys: the fixture
// seals with Key(7), and Key(8) serves as the wrong key.
base::SecretBytes Key(uint8_t fill) {
  base::SecretBytes k(32);
  for (auto& b : k.span()) b = fill;
  return k;
}

// The controller's key route: answers the key it is given, or a refusal.
class FakeKeyRoute {
 public:
  FakeKeyRoute()
      : server_(net::ServerOptions{}, net::Service{[this](const net::Request& req, net::ResponseWriter& w) {
                  Serve(req, w);
                }}) {
    // Port 0 lets the system choose a free port, and the address that comes back carries the real
    // one. Listening starts in the constructor body, when every member the handler touches already
    // exists.
    auto addr = server_.ListenTCP("127.0.0.1:0");
    EXPECT_TRUE(addr);
    // The URL ends in a slash on purpose of the checks below: a controller address written this
    // way must still reach /v1/nodes/node-1/dek.
    url_ = "http://" + *addr + "/";
  }
  ~FakeKeyRoute() { server_.Shutdown(std::chrono::milliseconds(0)); }

  void Answer(const base::SecretBytes& key) {
    std::lock_guard<std::mutex> l(mu_);
    dek_ = base::Base64Encode(key.span());
    refusal_.clear();
  }
  // The text must not be empty, because Serve takes an empty refusal as the order to answer the
  // key. A status of 200 with some text gives a successful reply whose body is not the expected
  // JSON.
  void Refuse(int status, std::string text) {
    std::lock_guard<std::mutex> l(mu_);
    status_ = status;
    refusal_ = std::move(text);
  }
  int Requests() const { return requests_; }
  std::string LastPath() {
    std::lock_guard<std::mutex> l(mu_);
    return last_path_;
  }
  std::string LastBody() {
    std::lock_guard<std::mutex> l(mu_);
    return last_body_;
  }
  const std::string& URL() const { return url_; }

  // The returned function keeps a pointer to this route, so the route must outlive every weights
  // object that holds it. The node name is fixed and shows up in the path that the tests expect.
  KeyFunc For(std::string model) {
    return [this, model](std::stop_token stop) {
      auto send = [this](const net::ClientRequest& r) { return client_.Do(r); };
      return fetchDEK(stop, send, url_, "node-1", model);
    };
  }

 private:
  void Serve(const net::Request& req, net::ResponseWriter& w) {
    // Counts a request whether it is then answered or refused. The counter is atomic, so Requests
    // can read it without the mutex.
    ++requests_;
    std::lock_guard<std::mutex> l(mu_);
    // Method, path and content type are joined with spaces, so that one string comparison in a
    // test checks all three.
    last_path_ = req.method + " " + req.path + " " + req.headers.Get("Content-Type");
    last_body_ = req.body;
    if (!refusal_.empty()) {
      // The spaces in front and the newline behind must not reach the error text:
      // KeyRefusalCarriesTheReason expects the reason without them.
      net::WriteText(w, status_, "  " + refusal_ + "\n");
      return;
    }
    net::WriteJSONText(w, "{\"dek\":\"" + dek_ + "\"}");
  }

  // Guards the strings and status_, which the test sets and reads while the server's handler uses
  // them.
  std::mutex mu_;
  std::string dek_, refusal_, last_path_, last_body_;
  int status_ = 403;
  std::atomic<int> requests_{0};
  // Declared after the state that Serve uses, so it is destroyed before that state.
  net::Server server_;
  net::Client client_;
  std::string url_;
};

class WeightsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // TMPDIR must be set before a weights object makes its folder, since plaintext goes under the
    // system temporary folder.
    tmp_ = testutil::MakeTempDir("weights-tmp-");
    dir_ = testutil::MakeTempDir("weights-models-");
    setenv("TMPDIR", tmp_.c_str(), 1);
    // 3,145,739 bytes, an odd length, so the last chunk is a partial one for any even chunk size.
    plain_ = testutil::RandomBytes(3 * 1024 * 1024 + 11, 9);
    key_ = Key(7);
    sealed_ = Seal(plain_, key_);
    WriteAll(dir_ / "m.owe", sealed_);
    keys_.Answer(key_);
  }
  // Runs after the locals of the test body are gone, so their weights objects have already closed
  // when the folders are removed.
  void TearDown() override {
    unsetenv("TMPDIR");
    std::filesystem::remove_all(tmp_);
    std::filesystem::remove_all(dir_);
  }

  artifact::Signed Sign(artifact::Manifest m) {
    auto s = artifact::Sign(m, ca_.CA());
    EXPECT_TRUE(s);
    return *s;
  }
  // Describes sealed_ and plain_ as held in memory, not the file on disk. A test can therefore
  // change m.owe and still get a manifest for the original bytes. The digest and size are those of
  // the sealed file; the last digest is that of the decrypted content.
  artifact::Manifest SealedManifest(const std::string& model = "m") {
    return {model, Sha256Hex(sealed_), static_cast<int64_t>(sealed_.size()), true, Sha256Hex(plain_)};
  }
  // The assignment's model and the manifest's model are set separately, which lets a test pair a
  // manifest of B with an assignment for A. Without a manifest the field stays unset.
  wire::Assignment Assign(std::optional<artifact::Manifest> m, const std::string& model = "m",
                          std::string file = "m.owe") {
    wire::Assignment a;
    a.Model = model;
    a.File = (dir_ / file).string();
    if (m) a.Manifest = Sign(*m);
    return a;
  }
  // Uses the fixture's authority and a key function bound to the assignment's model. A refusal is
  // recorded as a failure and gives a null pointer, so tests that expect a refusal call newWeights
  // themselves.
  std::unique_ptr<weights> Make(const wire::Assignment& a) {
    auto w = newWeights(ca_.AnchorPEM(), keys_.For(a.Model), a);
    EXPECT_TRUE(w) << w.error().message();
    return w ? std::move(*w) : nullptr;
  }
  // Every file under the temporary folder other than the weights folders' lock files.
  std::vector<std::string> Plaintexts() {
    std::vector<std::string> out;
    // Lock files are left out because an object whose open failed is still alive during the check
    // and may still hold its folder.
    for (auto& e : std::filesystem::recursive_directory_iterator(tmp_))
      if (e.is_regular_file() && e.path().filename() != ".lock") out.push_back(e.path().string());
    return out;
  }

  testca::TestCA ca_;
  FakeKeyRoute keys_;
  std::filesystem::path tmp_, dir_;
  std::string plain_, sealed_;
  base::SecretBytes key_;
};

// The manifest is judged when the object is made, before any open. In the last case the signature
// is good and only the model names differ, so it shows that the name is compared separately.
TEST_F(WeightsTest, ManifestChecksWhenMade) {
  testca::TestCA other;
  auto foreign = artifact::Sign(SealedManifest(), other.CA());
  ASSERT_TRUE(foreign);
  wire::Assignment with_foreign = Assign(std::nullopt);
  with_foreign.Manifest = *foreign;
  struct Case {
    const char* name;
    std::string ca_pem;
    wire::Assignment a;
    std::string err;  // "" = made; a trailing ": " = prefix
  } cases[] = {
      {"no authority, no manifest", "", Assign(std::nullopt, "m", "absent.gguf"), ""},
      {"no authority, a manifest", "", Assign(SealedManifest()), "model manifest: "},
      {"authority, no manifest", ca_.AnchorPEM(), Assign(std::nullopt), "assignment carries no signed manifest"},
      {"another authority's manifest", ca_.AnchorPEM(), with_foreign, "model manifest: "},
      {"manifest of B for A", ca_.AnchorPEM(), Assign(SealedManifest("B"), "A"), "manifest is for B, assignment for A"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = newWeights(c.ca_pem, keys_.For(c.a.Model), c.a);
    if (c.err.empty()) {
      ASSERT_TRUE(w) << w.error().message();
      // Without an authority the file is handed over unchecked, even when absent.
      auto o = (*w)->open({});
      ASSERT_TRUE(o) << o.error().message();
      EXPECT_EQ(o->path, c.a.File);
      EXPECT_FALSE(o->read_whole);
    } else {
      ASSERT_FALSE(w);
      // For a failed verification only the prefix is fixed here; the detail after it belongs to
      // the manifest code.
      if (c.err.ends_with(": ")) EXPECT_TRUE(w.error().message().starts_with(c.err)) << w.error().message();
      else EXPECT_EQ(w.error().message(), c.err);
    }
  }
  EXPECT_EQ(keys_.Requests(), 0);
}

TEST_F(WeightsTest, PlainModelIsCheckedOnEveryOpen) {
  WriteAll(dir_ / "p.gguf", plain_);
  // The manifest leaves out the encrypted flag and the plaintext digest, so open hands over the
  // original file. Nothing will delete that file, hence read_whole stays false.
  auto w = Make(Assign(artifact::Manifest{"m", Sha256Hex(plain_), static_cast<int64_t>(plain_.size())}, "m", "p.gguf"));
  auto o = w->open({});
  ASSERT_TRUE(o) << o.error().message();
  EXPECT_EQ(o->path, dir_ / "p.gguf");
  EXPECT_FALSE(o->read_whole);
  // One added byte changes both size and digest. The same object must notice it, so open may not
  // rely on the result of its first check.
  WriteAll(dir_ / "p.gguf", plain_ + "x");
  o = w->open({});
  ASSERT_FALSE(o);
  EXPECT_NE(o.error().message().find("does not match the signed manifest of m"), std::string::npos)
      << o.error().message();
  EXPECT_EQ(keys_.Requests(), 0);
}

TEST_F(WeightsTest, SealedModelDecryptsOnceAndAgainAfterDrop) {
  auto w = Make(Assign(SealedManifest()));
  auto o = w->open({});
  ASSERT_TRUE(o) << o.error().message();
  EXPECT_TRUE(o->read_whole);
  EXPECT_EQ(o->path.filename(), "model.gguf");
  // The layout is the temporary folder, then a folder with the weights prefix, then model.gguf, so
  // the file's grandparent is tmp_.
  EXPECT_EQ(o->path.parent_path().parent_path(), tmp_);
  EXPECT_TRUE(o->path.parent_path().filename().string().starts_with("ondrel-weights-"));
  EXPECT_EQ(ReadAll(o->path), plain_);
  struct stat st;
  ASSERT_EQ(::stat(o->path.c_str(), &st), 0);
  // The mask keeps the permission bits: 0600 on the file and 0700 on its folder leave the
  // plaintext to the owning user.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(o->path.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(keys_.Requests(), 1);
  EXPECT_EQ(keys_.LastPath(), "POST /v1/nodes/node-1/dek application/json");
  EXPECT_EQ(keys_.LastBody(), "{\"model\":\"m\"}");

  // A restart while the plaintext exists reuses it without asking for the key.
  auto again = w->open({});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->path, o->path);
  EXPECT_EQ(keys_.Requests(), 1);

  // Healthy engine: the plaintext goes; a later restart asks again.
  EXPECT_TRUE(w->dropPlaintext());
  EXPECT_FALSE(std::filesystem::exists(o->path));
  // A second drop has nothing to delete and still returns true, because the result says that no
  // plaintext remains, not that a file was removed just now.
  EXPECT_TRUE(w->dropPlaintext());
  again = w->open({});
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(keys_.Requests(), 2);
  EXPECT_EQ(ReadAll(again->path), plain_);

  // The folder is noted while the plaintext still exists, so close has to remove the file as well
  // as the folder.
  std::filesystem::path folder = again->path.parent_path();
  w->close();
  EXPECT_FALSE(std::filesystem::exists(folder));
}

TEST_F(WeightsTest, FailedDecryptionLeavesNoPlaintext) {
  std::string tampered = sealed_;
  // Flips one bit and keeps the size. Because tampered_m is signed over these changed bytes, the
  // file check passes and only decryption can find the damage.
  tampered[tampered.size() / 2] ^= 1;
  WriteAll(dir_ / "t.owe", tampered);
  artifact::Manifest tampered_m{"m", Sha256Hex(tampered), static_cast<int64_t>(tampered.size()), true, Sha256Hex(plain_)};
  artifact::Manifest wrong_plain = SealedManifest();
  // Here the file and the key are both right, so decryption succeeds and the final digest
  // comparison has to refuse the result.
  wrong_plain.plain_sha256 = Sha256Hex("other");
  struct Case {
    const char* name;
    artifact::Manifest m;
    std::string file;
    uint8_t key_fill;
    std::string err;
  } cases[] = {
      {"wrong key", SealedManifest(), "m.owe", 8, std::string(artifact::kCorrupt)},
      {"tampered sealed file (signed as it is)", tampered_m, "t.owe", 7, std::string(artifact::kCorrupt)},
      {"plaintext digest differs", wrong_plain, "m.owe", 7, "decrypted weights do not match the manifest"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    keys_.Answer(Key(c.key_fill));
    auto w = Make(Assign(c.m, "m", c.file));
    auto o = w->open({});
    ASSERT_FALSE(o);
    EXPECT_NE(o.error().message().find(c.err), std::string::npos) << o.error().message();
    // Checked while w is still alive: the failing open itself must remove its partial output and
    // not leave that to the destructor.
    EXPECT_TRUE(Plaintexts().empty());
  }
  // A sealed file changed on disk after signing is refused before any key request.
  int before = keys_.Requests();
  // The manifest made next still carries the digest of the untouched sealed_, and the size is
  // equal, so only the digest tells the two apart.
  WriteAll(dir_ / "m.owe", tampered);
  auto w = Make(Assign(SealedManifest()));
  auto o = w->open({});
  ASSERT_FALSE(o);
  EXPECT_NE(o.error().message().find("does not match the signed manifest of m"), std::string::npos);
  EXPECT_EQ(keys_.Requests(), before);
}

TEST_F(WeightsTest, KeyRefusalCarriesTheReason) {
  keys_.Refuse(403, "node not cleared for class secret");
  auto w = Make(Assign(SealedManifest()));
  auto o = w->open({});
  ASSERT_FALSE(o);
  // The message is built from the step, the status with its standard text, and the reply body with
  // its surrounding whitespace cut.
  EXPECT_EQ(o.error().message(), "model key: 403 Forbidden: node not cleared for class secret");
  EXPECT_TRUE(Plaintexts().empty());

  // A reply that does not decode, and no controller at all.
  keys_.Refuse(200, "not json");
  o = w->open({});
  ASSERT_FALSE(o);
  EXPECT_TRUE(o.error().message().starts_with("model key: ")) << o.error().message();
  // Uses a client of its own and a loopback port where no server is expected, so the failure comes
  // from the connection and must carry the same prefix.
  auto gone = newWeights(ca_.AnchorPEM(),
                         [](std::stop_token stop) {
                           net::Client c;
                           return fetchDEK(stop, [&](const net::ClientRequest& r) { return c.Do(r); },
                                           "http://127.0.0.1:1", "n", "m");
                         },
                         Assign(SealedManifest()));
  ASSERT_TRUE(gone);
  o = (*gone)->open({});
  ASSERT_FALSE(o);
  EXPECT_TRUE(o.error().message().starts_with("model key: ")) << o.error().message();
}

TEST_F(WeightsTest, DropAfterSomeoneElseDeletedIt) {
  std::vector<std::string> lines;
  std::mutex mu;
  // The sink is shared by the whole process and may be called from other threads, hence the mutex.
  // It holds references to the two locals above.
  base::log::SetSink(base::log::Format::kText, [&](std::string_view line) {
    std::lock_guard<std::mutex> l(mu);
    lines.emplace_back(line);
  });
  auto w = Make(Assign(SealedManifest()));
  auto o = w->open({});
  ASSERT_TRUE(o);
  // Takes the file away behind the object's back. The drop must count a missing file as removed,
  // return true and still log the removal.
  std::filesystem::remove(o->path);
  EXPECT_TRUE(w->dropPlaintext());
  // The sink is replaced before lines is read without the mutex and before the locals it refers to
  // go out of scope.
  base::log::SetSink(base::log::Format::kText, nullptr);
  bool logged = false;
  for (const auto& l : lines)
    if (l.find("decrypted weights removed from disk; the model now lives only in the engine's memory") !=
            std::string::npos &&
        l.find("model=m") != std::string::npos)
      logged = true;
  EXPECT_TRUE(logged);
}

TEST_F(WeightsTest, FolderModels) {
  std::filesystem::create_directories(dir_ / "fm");
  auto enc = SealedManifest("fm");
  auto a = Assign(enc, "fm", "fm");
  // Marks the model as a folder. Make still succeeds with an encrypted manifest; the combination
  // is refused by open.
  a.Bundle = true;
  auto w = Make(a);
  auto o = w->open({});
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error().message(), "a folder model cannot be encrypted");

  // For a folder model the digest and size describe its index, here the two bytes {}. The folder
  // on disk is empty, so it was never completed against that index.
  artifact::Manifest plain{"fm", Sha256Hex("{}"), 2};
  a = Assign(plain, "fm", "fm");
  a.Bundle = true;
  w = Make(a);
  o = w->open({});
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error().message(), (dir_ / "fm").string() +
                                     " does not match the signed manifest of fm: the folder was not completed against "
                                     "this index");
}

// A weights folder locked by another process survives the sweep; one left by a crash does not.
TEST_F(WeightsTest, SweepSparesLiveFolders) {
  std::filesystem::path stale = tmp_ / "ondrel-weights-stale1";
  std::filesystem::path live = tmp_ / "ondrel-weights-live01";
  std::filesystem::path other = tmp_ / "unrelated-folder";
  for (auto& p : {stale, live, other}) {
    std::filesystem::create_directories(p);
    WriteAll(p / "model.gguf", "plaintext");
  }
  // A lock file alone does not protect a folder; what counts is whether its lock can be taken. The
  // one of the live folder is created and locked by the child below.
  WriteAll(stale / ".lock", "");

  // Two pipes order the processes. The child writes one byte to ready once it has the lock, then
  // blocks on hold until the parent closes the write end.
  int ready[2], hold[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(hold), 0);
  std::string lock_path = (live / ".lock").string();
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Opened after the fork, so the lock belongs to the child's own open file and is released when
    // the child exits.
    int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT, 0600);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) _exit(1);
    char c = 'k';
    if (::write(ready[1], &c, 1) != 1) _exit(1);
    ::close(hold[1]);
    // Ends at end of file, which comes only when every write end is closed; this is why the child
    // closed its own copy first.
    while (::read(hold[0], &c, 1) > 0) {
    }
    // Leaves without running destructors or exit handlers, so the child's copy of the fixture does
    // not shut down the server or delete the temporary folders.
    _exit(0);
  }
  ::close(hold[0]);
  char c = 0;
  // Waits for the child's byte, so the sweep cannot run before the lock is held.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);

  // Runs before any weights object is made here, since the first newWeights of a process sweeps
  // too and could take the stale folder first, leaving a count of 0. The unrelated folder lacks
  // the prefix and is passed over.
  EXPECT_EQ(sweepStalePlaintext(tmp_), 1);
  EXPECT_FALSE(std::filesystem::exists(stale));
  EXPECT_TRUE(std::filesystem::exists(live / "model.gguf"));
  EXPECT_TRUE(std::filesystem::exists(other / "model.gguf"));

  // This process's own live object is spared as well.
  auto w = Make(Assign(SealedManifest()));
  auto o = w->open({});
  ASSERT_TRUE(o);
  // An flock lock belongs to the open file and not to the process, so a second open in the same
  // process also finds it taken.
  EXPECT_EQ(sweepStalePlaintext(tmp_), 0);
  EXPECT_TRUE(std::filesystem::exists(o->path));

  ::close(hold[1]);
  int status = 0;
  // Waiting for the child's exit guarantees that its lock is gone before the last sweep. Exit
  // status 0 confirms that it held the lock.
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // Once the other process has ended, its folder is stale too.
  EXPECT_EQ(sweepStalePlaintext(tmp_), 1);
  EXPECT_FALSE(std::filesystem::exists(live));
  ::close(ready[0]);
  ::close(ready[1]);
}

}  // namespace
}  // namespace node
