/*
 * Runs the scan, the runner's model list and the digest cache against real files in scratch
 * folders, with links, named pipes and a hand-made Ollama store. Tree lays out the scan cases once
 * for the scan and lookup tests; other tests give LocalRunner a Scan function of their own or a
 * small folder. A fake clock ages the reused list without waiting. Digests come from a background
 * worker, so the hash tests call WaitIdle and then ask for the models again.
 */
#include "client/local/models.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "base/files.h"
#include "base/time.h"
#include "client/local/runner.h"
#include "testing/kit/scratch.h"

namespace velmor {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testkit::Scratch;

// SHA-256 of the five bytes "hello", which the hash tests write as file content.
const std::string kHelloSHA = "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";

void put(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

// A made-up digest of one repeated digit, so that a blob and its manifest can be matched by
// letter.
std::string hex64(char c) { return std::string(64, c); }

// rel is namespace/model/tag; with the registry folder in front it makes the four levels below
// manifests that the scan walks.
void manifest(const fs::path& store, const std::string& rel, const std::string& text) {
  put(store / "manifests" / "registry.ollama.ai" / rel, text);
}

// The first layer has another media type and a digest without a blob, so the scan must look past
// it to find the second.
std::string layers(const std::string& digest, const std::string& media = "application/vnd.ollama.image.model") {
  return json{{"layers", json::array({{{"mediaType", "application/vnd.ollama.image.template"}, {"digest", "sha256:" + hex64('9')}},
                                      {{"mediaType", media}, {"digest", digest}}})}}
      .dump();
}

// One data folder and one Ollama store holding every case of the scan.
struct Tree {
  Scratch tmp;
  fs::path data = tmp / "data";
  fs::path store = tmp / "ollama";

  Tree() {
    // Lower-cased, this has the same name as ref/qwen.gguf, and it must win because models is
    // scanned first.
    put(data / "models" / "Qwen.gguf", "qwen in models");
    put(data / "models" / "llava-mmproj-f16.gguf", "projector");
    // Left out of the list: the extension counts only in lower case.
    put(data / "models" / "model.GGUF", "upper-case extension");
    put(data / "models" / ".gguf", "no name");
    // A file name may hold a colon, so a local file can take the very name an Ollama model would
    // get.
    put(data / "models" / "phi:mini.gguf", "hides the ollama model");
    put(tmp / "elsewhere" / "target.bin", "linked");
    // Listed under the link's own name with the size of its target. The dangling link and the
    // folder below are not regular files and are skipped.
    fs::create_symlink(tmp / "elsewhere" / "target.bin", data / "models" / "link.gguf");
    fs::create_symlink(tmp / "nowhere", data / "models" / "dangling.gguf");
    fs::create_directories(data / "models" / "dir.gguf");
    put(data / "ref" / "qwen.gguf", "qwen in ref");
    put(data / "ref" / "MMPROJ.gguf", "projector");
    put(data / "ref" / "bench.gguf", "benchmark model");
    put(data / "ref" / "hidden:tag.gguf", "hides the ollama model too");

    put(store / "blobs" / ("sha256-" + hex64('a')), "llama blob");
    put(store / "blobs" / ("sha256-" + hex64('b')), "acme blob");
    put(store / "blobs" / ("sha256-" + hex64('c')), "phi blob");
    // Blob and manifest both spell the digest with an upper-case D: the blob is found as spelled,
    // while the digest is reported in lower case.
    put(store / "blobs" / ("sha256-" + hex64('D')), "upper blob");
    put(store / "blobs" / ("sha256-" + hex64('e')), "multi blob");
    // The blob exists under its 63 digits, so only the length check can turn its manifest down.
    put(store / "blobs" / ("sha256-" + hex64('1').substr(1)), "63 digits");
    manifest(store, "library/llama3.2/3b", layers("sha256:" + hex64('a')));
    manifest(store, "acme/llama3.2/3b", layers("sha256:" + hex64('b')));
    manifest(store, "library/phi/mini", layers("sha256:" + hex64('c')));
    manifest(store, "library/hidden/tag", layers("sha256:" + hex64('c')));
    manifest(store, "library/upper/TAG", layers("sha256:" + hex64('D')));
    manifest(store, "library/multi/tag", layers("sha256:" + hex64('e')) + "");
    manifest(store, "library/short/tag", layers("sha256:" + hex64('1').substr(1)));
    std::string nonhex = hex64('a');
    nonhex[10] = 'g';
    // This blob exists as well, which leaves the check of the digits as the one reason to skip it.
    put(store / "blobs" / ("sha256-" + nonhex), "not hex");
    manifest(store, "library/nonhex/tag", layers("sha256:" + nonhex));
    manifest(store, "library/noblob/tag", layers("sha256:" + hex64('f')));
    // The digest is good and has a blob; the media type alone keeps this one out.
    manifest(store, "library/other/tag", layers("sha256:" + hex64('a'), "application/vnd.ollama.image.adapter"));
    manifest(store, "library/notjson/tag", "not json");
    manifest(store, "library/array/tag", "[1,2]");
    // Valid, but larger than 1 MiB.
    manifest(store, "library/big/tag", layers("sha256:" + hex64('a')) + std::string(1 << 20, ' '));
    // A file where a model folder belongs, one level short of a manifest, so the walk never reads
    // it.
    put(store / "manifests" / "registry.ollama.ai" / "library" / "stray", layers("sha256:" + hex64('a')));
    // Named pipes where a manifest, a blob and a model are expected: a blocking read of one
    // would never return.
    fs::create_directories(store / "manifests" / "registry.ollama.ai" / "library" / "pipe");
    EXPECT_EQ(::mkfifo((store / "manifests" / "registry.ollama.ai" / "library" / "pipe" / "tag").c_str(), 0600), 0);
    EXPECT_EQ(::mkfifo((store / "blobs" / ("sha256-" + hex64('7'))).c_str(), 0600), 0);
    manifest(store, "library/pipeblob/tag", layers("sha256:" + hex64('7')));
    EXPECT_EQ(::mkfifo((data / "models" / "pipe.gguf").c_str(), 0600), 0);
  }
};

TEST(LocalModels, ScanListsEachNameOnceFromTheRightPlace) {
  Tree t;
  std::vector<LocalModel> got = scanLocalModels(t.data, t.store);
  struct Want {
    std::string name, source, file, sha;
  };
  // The models folder comes first, then ref, then the store, each in byte order of its paths:
  // "Qwen.gguf" sorts before "link.gguf" because upper-case letters come first. The store's
  // phi:mini and hidden:tag are absent since local files took those names.
  const std::vector<Want> want = {
      {"qwen", "velmor", (t.data / "models" / "Qwen.gguf").string(), ""},
      {"link", "velmor", (t.data / "models" / "link.gguf").string(), ""},
      {"phi:mini", "velmor", (t.data / "models" / "phi:mini.gguf").string(), ""},
      {"bench", "benchmark", (t.data / "ref" / "bench.gguf").string(), ""},
      {"hidden:tag", "benchmark", (t.data / "ref" / "hidden:tag.gguf").string(), ""},
      {"acme/llama3.2:3b", "ollama", (t.store / "blobs" / ("sha256-" + hex64('b'))).string(), hex64('b')},
      {"llama3.2:3b", "ollama", (t.store / "blobs" / ("sha256-" + hex64('a'))).string(), hex64('a')},
      {"multi:tag", "ollama", (t.store / "blobs" / ("sha256-" + hex64('e'))).string(), hex64('e')},
      {"upper:tag", "ollama", (t.store / "blobs" / ("sha256-" + hex64('D'))).string(), hex64('d')},
  };
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].Name, want[i].name) << i;
    EXPECT_EQ(got[i].Source, want[i].source) << want[i].name;
    EXPECT_EQ(got[i].File, want[i].file) << want[i].name;
    EXPECT_EQ(got[i].SHA256, want[i].sha) << want[i].name;
    EXPECT_EQ(got[i].Size, static_cast<int64_t>(fs::file_size(want[i].file))) << want[i].name;
  }

  // No store, and no folders at all, give what is left or nothing.
  EXPECT_EQ(scanLocalModels(t.data, "").size(), 5u);
  EXPECT_TRUE(scanLocalModels(t.tmp / "missing", t.tmp / "missing").empty());
}

TEST(LocalModels, NamesAndJSONForm) {
  struct Case {
    std::string path, name;
  };
  // A dot in a folder's name is no extension, so "/m.d/noext" keeps its last element whole.
  const Case cases[] = {
      {"/m/Qwen2.5-7B-Instruct-Q4_K_M.gguf", "qwen2.5-7b-instruct-q4_k_m"},
      {"/m/a.b.c.gguf", "a.b.c"},
      {"/m.d/noext", "noext"},
      {"/m/.gguf", ""},
      {"plain.GGUF", "plain"},
  };
  for (const Case& c : cases) EXPECT_EQ(localModelName(c.path), c.name) << c.path;
  // The digest is left unset and must still appear in the JSON, as an empty string.
  LocalModel m{.Name = "q", .File = "/f", .Size = 7, .Source = "velmor"};
  EXPECT_EQ(base::json::Encode(m).value(), R"({"name":"q","file":"/f","size":7,"source":"velmor","sha256":""})");
}

TEST(LocalModels, LookupStripsTheLocalPrefixOnly) {
  Tree t;
  LocalRunner r(t.data);
  r.OllamaDir = t.store;
  struct Case {
    std::string name;
    std::string want;  // "" when nothing is found
  };
  // File names are lower-cased but the name asked for is not, so "Qwen" finds nothing. One
  // "local/" is taken off at most: "local/local/qwen" would need a model called "local/qwen".
  const Case cases[] = {
      {"qwen", "qwen"},
      {"local/qwen", "qwen"},
      {"Qwen", ""},
      {"local/", ""},
      {"local", ""},
      {"local/acme/llama3.2:3b", "acme/llama3.2:3b"},
      {"llama3.2:3b", "llama3.2:3b"},
      {"local/local/qwen", ""},
  };
  for (const Case& c : cases) {
    auto m = r.Lookup(c.name);
    EXPECT_EQ(m ? m->Name : "", c.want) << c.name;
  }
  auto q = r.Lookup("local/qwen");
  ASSERT_TRUE(q);
  EXPECT_EQ(q->File, (t.data / "models" / "Qwen.gguf").string());
}

TEST(LocalModels, ListIsReusedForThirtySeconds) {
  Scratch tmp;
  base::FakeClock clock;
  LocalRunner r(tmp.path(), clock);
  int scans = 0;
  r.Scan = [&] {
    ++scans;
    return std::vector<LocalModel>{};
  };
  EXPECT_TRUE(r.Models().empty());
  EXPECT_TRUE(r.Models().empty());
  EXPECT_EQ(scans, 1);  // an empty list is held like any other
  // Exactly thirty seconds is still within the limit; one nanosecond more brings a new scan.
  clock.Advance(std::chrono::seconds(30));
  r.Models();
  EXPECT_EQ(scans, 1);
  clock.Advance(std::chrono::nanoseconds(1));
  r.Models();
  EXPECT_EQ(scans, 2);
}

// A lookup goes by the same list: a model that came or went shows after thirty seconds,
// and a model whose digest is still unknown is looked up with the digests known by now.
TEST(LocalModels, LookupFollowsTheListItReuses) {
  Scratch tmp;
  base::FakeClock clock;
  LocalRunner r(tmp.path(), clock);
  std::vector<LocalModel> disk = {{.Name = "a", .File = "/a", .SHA256 = std::string(64, 'a')}};
  int scans = 0;
  // Captures disk by reference, so assigning to it later changes what the next scan finds, but not
  // a list already held.
  r.Scan = [&] {
    ++scans;
    return disk;
  };
  ASSERT_TRUE(r.Lookup("a"));
  EXPECT_FALSE(r.Lookup("b"));
  disk = {{.Name = "b", .File = "/b", .SHA256 = std::string(64, 'b')}};
  EXPECT_TRUE(r.Lookup("local/a"));  // the list of a moment ago
  clock.Advance(std::chrono::seconds(31));
  EXPECT_FALSE(r.Lookup("a"));
  auto b = r.Lookup("b");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->SHA256, std::string(64, 'b'));
  // One scan made the first list and one followed the clock's move; the lookups in between shared
  // them.
  EXPECT_EQ(scans, 2);
  // A file not hashed yet: its lookup fills in digests (none known here) each time.
  disk = {{.Name = "c", .File = (tmp.path() / "c.gguf").string()}};
  clock.Advance(std::chrono::seconds(31));
  // c.gguf is never created, so there is no content to take a digest from.
  auto c = r.Lookup("c");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->SHA256, "");
  EXPECT_EQ(scans, 3);
}

// The scan reads the file system without the runner's lock: a slow scan holds up neither
// the engine's state nor stopping it.
TEST(LocalModels, ScanRunsWithoutTheRunnersLock) {
  Scratch tmp;
  LocalRunner r(tmp.path());
  std::promise<void> entered, release;
  std::shared_future<void> go = release.get_future().share();
  // Reports that the scan is under way, then holds it until release. A promise can be set only
  // once, so a second scan would throw here.
  r.Scan = [&] {
    entered.set_value();
    go.wait();
    return std::vector<LocalModel>{{.Name = "m", .File = (tmp.path() / "m.gguf").string()}};
  };
  std::thread lister([&] { EXPECT_EQ(r.Models().size(), 1u); });
  entered.get_future().wait();
  // The scan is now surely waiting. If it held the runner's lock, these calls would wait for it
  // while it waits for release below, and the test would hang.
  EXPECT_EQ(r.Socket(), "");
  EXPECT_EQ(r.Loaded(), "");
  r.Stop();
  release.set_value();
  lister.join();
}

// A missing or undecodable cache file reads as an empty map, so callers can compare sizes
// directly.
std::map<std::string, std::string> hashFile(const fs::path& data) {
  auto text = base::ReadFile(data / "local-hashes.json");
  if (!text) return {};
  auto m = base::json::Decode<std::map<std::string, std::string>>(*text);
  return m ? *m : std::map<std::string, std::string>{};
}

TEST(HashCache, DigestArrivesAtTheNextCallAndSurvivesARestart) {
  Scratch tmp;
  // The contents are equal but the paths differ, and the path is part of the key: both files are
  // hashed and both get an entry.
  put(tmp / "models" / "b.gguf", "hello");
  put(tmp / "models" / "a.gguf", "hello");
  const fs::path a = tmp / "models" / "a.gguf";
  {
    LocalRunner r(tmp.path());
    auto first = r.Models();
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[0].SHA256, "");
    EXPECT_EQ(first[1].SHA256, "");
    // The first call started the worker; without this wait the next one could still see empty
    // digests.
    r.Hashes()->WaitIdle();
    EXPECT_EQ(r.Hashes()->Hashed(), 2);
    auto next = r.Models();
    EXPECT_EQ(next[0].SHA256, kHelloSHA);
    EXPECT_EQ(next[1].SHA256, kHelloSHA);
    r.Hashes()->WaitIdle();
    EXPECT_EQ(r.Hashes()->Hashed(), 2);  // nothing hashed twice
  }
  // The file: keys path|size|mtime in byte order, two-space indent, readable by all.
  auto facts = fileFacts(a).value();
  EXPECT_EQ(hashKey(a.string(), facts), a.string() + "|5|" + std::to_string(facts.mtime_ns));
  std::string text = base::ReadFile(tmp / "local-hashes.json").value();
  std::string want = "{\n  \"" + hashKey(a.string(), facts) + "\": \"" + kHelloSHA + "\",\n  \"" +
                     hashKey((tmp / "models" / "b.gguf").string(), fileFacts(tmp / "models" / "b.gguf").value()) +
                     "\": \"" + kHelloSHA + "\"\n}";
  EXPECT_EQ(text, want);
  struct stat st {};
  ASSERT_EQ(::stat((tmp / "local-hashes.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  {
    // A new runner shares nothing with the first but the folder, so digests present at once, with
    // none hashed, must come from the cache file.
    LocalRunner again(tmp.path());
    auto list = again.Models();
    EXPECT_EQ(list[0].SHA256, kHelloSHA);
    EXPECT_EQ(list[1].SHA256, kHelloSHA);
    again.Hashes()->WaitIdle();
    EXPECT_EQ(again.Hashes()->Hashed(), 0);
  }

  // A touched file is a new key: hashed again, the old key stays.
  ::utimensat(AT_FDCWD, a.c_str(), nullptr, 0);
  // Both times become one second after the start of 1970. Size and content stay the same, so the
  // modification time alone makes the key new.
  struct timespec ts[2] = {{1, 0}, {1, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, a.c_str(), ts, 0), 0);
  LocalRunner third(tmp.path());
  EXPECT_EQ(third.Models()[0].SHA256, "");
  third.Hashes()->WaitIdle();
  EXPECT_EQ(third.Hashes()->Hashed(), 1);
  // The old keys of a and b, and the new key of a.
  EXPECT_EQ(hashFile(tmp.path()).size(), 3u);
}

TEST(HashCache, OneWorkerWhileAFileIsBeingHashed) {
  Scratch tmp;
  base::FakeClock clock;
  // A pipe lets the test decide how long hashing takes: the worker's open waits until someone
  // opens the other end for writing.
  const fs::path fifo = tmp / "slow.gguf";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  put(tmp / "quick.gguf", "hello");
  std::vector<LocalModel> list = {{.Name = "slow", .File = fifo.string(), .Source = "velmor"},
                                  {.Name = "known", .File = "/nonexistent", .Source = "ollama", .SHA256 = hex64('a')}};
  LocalRunner r(tmp.path(), clock);
  r.Scan = [&] { return list; };
  EXPECT_EQ(r.Models()[0].SHA256, "");  // the worker now waits for the pipe's writer

  list.push_back({.Name = "quick", .File = (tmp / "quick.gguf").string(), .Source = "velmor"});
  // Past thirty seconds the list is scanned again and now holds quick, but the worker is still
  // busy with the pipe, so quick is not queued.
  clock.Advance(std::chrono::seconds(31));
  r.Models();
  r.Models();

  // Opening for writing waits for a reader in turn, so the two sides meet whichever comes first.
  // Closing it later gives the worker its end of file.
  int w = ::open(fifo.c_str(), O_WRONLY);
  ASSERT_GE(w, 0);
  ASSERT_EQ(::write(w, "hello", 5), 5);
  ::close(w);
  r.Hashes()->WaitIdle();
  EXPECT_EQ(r.Hashes()->Hashed(), 1);  // only the pipe: the calls made meanwhile started nothing

  // Writing changed the pipe's time, so it would be hashed again: leave it out now.
  list.erase(list.begin());
  clock.Advance(std::chrono::seconds(31));
  // Index 0 is now the known model and index 1 is quick. The worker is idle, so this call starts
  // hashing quick, whose digest shows only in the list asked for after the wait.
  auto after = r.Models();
  EXPECT_EQ(after[0].SHA256, hex64('a'));  // a manifest's digest is never hashed
  EXPECT_EQ(after[1].SHA256, "");
  r.Hashes()->WaitIdle();
  // The pipe and quick; the known model adds nothing.
  EXPECT_EQ(r.Hashes()->Hashed(), 2);
  EXPECT_EQ(r.Models()[1].SHA256, kHelloSHA);
}

TEST(HashCache, DamagedFileIsTreatedAsEmptyAndOverwritten) {
  Scratch tmp;
  put(tmp / "models" / "a.gguf", "hello");
  put(tmp / "local-hashes.json", "{not json");
  LocalRunner r(tmp.path());
  EXPECT_EQ(r.Models()[0].SHA256, "");
  r.Hashes()->WaitIdle();
  // The damaged text must be gone entirely, leaving valid JSON with the one new entry.
  auto m = hashFile(tmp.path());
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m.begin()->second, kHelloSHA);
  EXPECT_EQ(r.Models()[0].SHA256, kHelloSHA);

  // A file of the wrong shape is no better.
  put(tmp / "local-hashes.json", R"({"k": 1})");
  // The cache reads its file once, so a new runner is needed to see the changed one. The number 1
  // cannot be decoded as a string, which makes the whole file count as empty.
  LocalRunner other(tmp.path());
  EXPECT_EQ(other.Models()[0].SHA256, "");
}

}  // namespace
}  // namespace velmor
