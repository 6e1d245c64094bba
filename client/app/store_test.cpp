/*
 * Runs the settings store against real files in a fresh temporary folder, so that paths, modes and
 * renames are those of the file system. The tests open a store, change it through Update, SetKey
 * or NewLocalToken, or change the files behind its back, then compare both what the store returns
 * and what the files hold. A second OpenStore on the same folder stands in for a restart or for
 * another process. The last tests follow the remembered key and token, where the order of edits,
 * reads and file times decides what is being checked.
 */
#include "client/app/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <thread>

#include "base/files.h"

namespace velmor {
namespace {

namespace fs = std::filesystem;

constexpr char kDefaultGateway[] = "https://gw.default.test";

// A folder that lives as long as the object and is removed with its content. The tests declare it
// before the store, so it is destroyed after the store.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the six X characters in place, so the template has to be a writable array
    // and not a pointer to a literal.
    char tmpl[] = "/tmp/velmor_store_XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// For files that must exist: the result is dereferenced without a check.
std::string Slurp(const fs::path& p) { return *base::ReadFile(p); }
mode_t ModeOf(const fs::path& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  // The mask drops the file type bits and keeps the permissions: a regular file with st_mode
  // 0100600 gives 0600.
  return st.st_mode & 07777;
}

TEST(StoreOpen, Table) {
  struct Case {
    std::string name;
    std::optional<std::string> config;  // nullopt: no config.json
    std::optional<std::string> key;     // nullopt: no api.key
    // Expectations.
    std::string error;  // prefix; empty = opens
    std::string gateway;
    // Each flag needs the one before it: consent of version 1 with share true is present, but
    // neither current nor sharing, since ConsentCurrent compares with kConsentVersion, which is 2.
    bool has_consent = false, current = false, sharing = false;
    std::string want_key;
  };
  // Trailing members left out of a row keep their defaults, so rows that expect an error stop
  // after it and rows without a key expect "".
  std::vector<Case> cases = {
      {"missing file", std::nullopt, std::nullopt, "", kDefaultGateway},
      {"trailing slashes", R"({"gateway":"https://gw.mine.test//"})", std::nullopt, "", "https://gw.mine.test"},
      {"empty gateway", R"({"gateway":"","account":"acme"})", std::nullopt, "", kDefaultGateway},
      {"consent null", R"({"gateway":"https://g.test","consent":null})", std::nullopt, "", "https://g.test"},
      {"consent version 1", R"({"consent":{"version":1,"share":true}})", std::nullopt, "", kDefaultGateway, true,
       false, false},
      {"consent current", R"({"consent":{"version":2,"share":true}})", std::nullopt, "", kDefaultGateway, true, true,
       true},
      {"consent current, not sharing", R"({"consent":{"version":2,"share":false}})", std::nullopt, "",
       kDefaultGateway, true, true, false},
      {"unknown members ignored", R"({"gateway":"https://g.test","later":{"x":1}})", std::nullopt, "",
       "https://g.test"},
      {"key with blanks", std::nullopt, "  sk-acme-123 \n\t", "", kDefaultGateway, false, false, false,
       "sk-acme-123"},
      {"key file empty", std::nullopt, "\n", "", kDefaultGateway},
      {"damaged file", "{\"gateway\": \"https://g.test\",", std::nullopt, "config.json is damaged: "},
      {"wrong type", R"({"tor":"yes"})", std::nullopt, "config.json is damaged: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    fs::path dir = tmp.path() / "data" / "Velmor";  // parents are made too
    // The folder is made here only when a file must be put in it; otherwise OpenStore has to make
    // it, which is what the mode check below relies on.
    if (c.config || c.key) fs::create_directories(dir);
    // The unnamed stream is destroyed at the end of the statement, so the text is flushed and
    // closed before the store opens.
    if (c.config) std::ofstream(dir / "config.json") << *c.config;
    if (c.key) std::ofstream(dir / "api.key") << *c.key;
    auto s = OpenStore(dir, kDefaultGateway);
    if (!c.error.empty()) {
      ASSERT_FALSE(s);
      EXPECT_TRUE(s.error().message().starts_with(c.error)) << s.error().message();
      EXPECT_GT(s.error().message().size(), c.error.size());  // the parser's reason follows
      EXPECT_EQ(Slurp(dir / "config.json"), *c.config);      // left for the user to mend
      continue;
    }
    ASSERT_TRUE(s) << s.error().message();
    Store& store = **s;
    if (!c.config && !c.key) {
      EXPECT_EQ(ModeOf(dir), 0700u);  // made by the store
    }
    Config cfg = store.Get();
    EXPECT_EQ(cfg.gateway, c.gateway);
    EXPECT_EQ(cfg.consent.has_value(), c.has_consent);
    EXPECT_EQ(cfg.ConsentCurrent(), c.current);
    EXPECT_EQ(cfg.Sharing(), c.sharing);
    // No row sets auto_update_off, and an absent member leaves it false, so updates count as on.
    EXPECT_TRUE(cfg.AutoUpdate());
    EXPECT_EQ(store.Key(), c.want_key);
    EXPECT_EQ(fs::exists(dir / "config.json"), c.config.has_value());  // opening writes nothing
  }
}

// A folder in place of config.json makes the read itself fail, and OpenStore returns that error
// before decoding. The "damaged" prefix belongs to decode errors alone.
TEST(StoreOpen, OtherReadErrorsAreReturnedAsTheyAre) {
  TempDir tmp;
  fs::create_directories(tmp.path() / "config.json");  // a folder where the file should be
  auto s = OpenStore(tmp.path(), kDefaultGateway);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message().find("damaged"), std::string::npos) << s.error().message();
}

TEST(StoreFiles, GoldenConfigAndDefaultConsent) {
  TempDir tmp;
  auto s = OpenStore(tmp.path(), kDefaultGateway);
  ASSERT_TRUE(s);
  Config first = (*s)->Get();
  // A change that does nothing still writes the file. Of the default settings only gateway and
  // autostart appear, as they are the members without OmitEmpty.
  ASSERT_TRUE((*s)->Update([](Config&) {}));
  EXPECT_EQ(Slurp(tmp.path() / "config.json"), "{\n  \"gateway\": \"https://gw.default.test\",\n  \"autostart\": false\n}");
  EXPECT_EQ(first.account, "");

  ASSERT_TRUE((*s)->Update([](Config& c) {
    c.account = "acme <dev>";
    c.node_name = "box";
    Consent k = DefaultConsent();
    // Seconds and nanoseconds: 1765843200 is midnight UTC on 2025-12-16, and 123456000 ns is
    // written as .123456 with the trailing zeros dropped.
    k.at = base::Time::FromUnix(1765843200, 123456000);
    k.share_vram_gib = 7.5;
    k.share_search = true;
    k.share_cpu = true;
    k.cpu_threads = 4;
    c.consent = k;
    c.autostart = true;
    c.auto_update_off = true;
    c.local_api = true;
    c.tor = true;
    c.ollama_port = true;
    c.tor_socks = "127.0.0.1:9150";
    c.gpu_split = "0,1";
  }));
  // Pins the file format: members in the order of BASE_JSON_FIELDS, two-space indent, "<" and ">"
  // escaped, no newline at the end.
  EXPECT_EQ(Slurp(tmp.path() / "config.json"), R"({
  "gateway": "https://gw.default.test",
  "account": "acme \u003cdev\u003e",
  "node_name": "box",
  "consent": {
    "version": 2,
    "at": "2025-12-16T00:00:00.123456Z",
    "share": true,
    "share_vram_gib": 7.5,
    "idle_only": true,
    "idle_minutes": 5,
    "max_disk_gib": 20,
    "share_search": true,
    "share_cpu": true,
    "cpu_threads": 4
  },
  "autostart": true,
  "auto_update_off": true,
  "local_api": true,
  "tor": true,
  "ollama_port": true,
  "tor_socks": "127.0.0.1:9150",
  "gpu_split": "0,1"
})");
  EXPECT_EQ(ModeOf(tmp.path() / "config.json"), 0600u);
  EXPECT_FALSE((*s)->Get().AutoUpdate());

  // A second open reads back what the first wrote.
  auto again = OpenStore(tmp.path(), "https://other.test");
  ASSERT_TRUE(again);
  Config back = (*again)->Get();
  EXPECT_EQ(back.account, "acme <dev>");
  ASSERT_TRUE(back.consent);
  EXPECT_EQ(back.consent->at, base::Time::FromUnix(1765843200, 123456000));
  EXPECT_EQ(back.consent->cpu_threads, 4);

  // The unset time is written as year 1 and a zero share_vram_gib stays, while the three OmitEmpty
  // members disappear.
  auto consent = base::json::Encode(DefaultConsent());
  ASSERT_TRUE(consent);
  EXPECT_EQ(*consent, R"({"version":2,"at":"0001-01-01T00:00:00Z","share":true,"share_vram_gib":0,)"
                      R"("idle_only":true,"idle_minutes":5,"max_disk_gib":20})");
}

TEST(StoreFiles, GetHandsOutACopy) {
  TempDir tmp;
  auto s = OpenStore(tmp.path(), kDefaultGateway);
  ASSERT_TRUE((*s)->Update([](Config& c) { c.consent = DefaultConsent(); }));
  Config copy = (*s)->Get();
  copy.consent->share = false;
  copy.gateway = "changed";
  EXPECT_TRUE((*s)->Get().consent->share);
  EXPECT_EQ((*s)->Get().gateway, kDefaultGateway);
}

// Update cannot read the folder as a file, so it skips the reload, applies the change to the live
// settings and then returns the write's error without undoing the change.
TEST(StoreFiles, FailedWriteKeepsTheChangeInMemory) {
  TempDir tmp;
  auto s = OpenStore(tmp.path(), kDefaultGateway);
  ASSERT_TRUE(s);
  fs::create_directories(tmp.path() / "config.json" / "x");  // the rename cannot replace a folder
  auto st = (*s)->Update([](Config& c) { c.tor = true; });
  EXPECT_FALSE(st);
  EXPECT_TRUE((*s)->Get().tor);
}

// Update holds the lock from reading the file to writing it, so no writer works from stale
// settings. Six threads of 40 updates flip tor 240 times, an even number, which brings it back to
// false.
TEST(StoreFiles, ConcurrentUpdatesLeaveAParseableFile) {
  TempDir tmp;
  auto s = OpenStore(tmp.path(), kDefaultGateway);
  ASSERT_TRUE(s);
  Store& store = **s;
  {
    // The jthreads join when the vector is destroyed at the end of this block, so the writers have
    // finished before the file is opened again.
    std::vector<std::jthread> writers;
    for (int t = 0; t < 6; ++t)
      writers.emplace_back([&store, t] {
        for (int i = 0; i < 40; ++i)
          ASSERT_TRUE(store.Update([&](Config& c) {
            // Which thread writes last is not fixed, so the final name is compared with the live
            // store and not with a constant.
            c.account = "writer-" + std::to_string(t) + "-" + std::to_string(i);
            c.tor = !c.tor;
          }));
      });
  }
  auto reopened = OpenStore(tmp.path(), kDefaultGateway);
  ASSERT_TRUE(reopened) << reopened.error().message();
  EXPECT_EQ((*reopened)->Get().account, store.Get().account);  // the file holds the last update
  EXPECT_EQ((*reopened)->Get().tor, store.Get().tor);
  EXPECT_FALSE((*reopened)->Get().tor);  // 240 flips
}

// The running client and the command line each hold a store over one folder: a write of
// one keeps what the other wrote before (the command line's login saves the account name).
TEST(StoreFiles, UpdateKeepsWhatAnotherProcessWrote) {
  TempDir tmp;
  auto client = OpenStore(tmp.path(), kDefaultGateway);
  ASSERT_TRUE(client);
  ASSERT_TRUE((*client)->Update([](Config& c) { c.tor = true; }));
  auto cli = OpenStore(tmp.path(), kDefaultGateway);
  ASSERT_TRUE(cli);
  ASSERT_TRUE((*cli)->Update([](Config& c) { c.account = "alice"; }));
  // The client's memory does not hold "alice" yet. Update loads the file first and then applies
  // this change, which is how the name survives.
  ASSERT_TRUE((*client)->Update([](Config& c) { c.auto_update_off = true; }));
  auto reopened = OpenStore(tmp.path(), kDefaultGateway);
  ASSERT_TRUE(reopened);
  EXPECT_EQ((*reopened)->Get().account, "alice");
  EXPECT_TRUE((*reopened)->Get().tor);
  EXPECT_TRUE((*reopened)->Get().auto_update_off);
  // Get does not read the disk; the name reached the client's memory through its own Update above.
  EXPECT_EQ((*client)->Get().account, "alice");

  // A damaged file on disk: the change applies to the live settings and mends the file.
  std::ofstream(tmp.path() / "config.json") << "{broken";
  // Update decodes into a separate Config and drops it on failure, so tor is still true in the
  // live settings when "bob" is added.
  ASSERT_TRUE((*client)->Update([](Config& c) { c.account = "bob"; }));
  auto mended = OpenStore(tmp.path(), kDefaultGateway);
  ASSERT_TRUE(mended);
  EXPECT_EQ((*mended)->Get().account, "bob");
  EXPECT_TRUE((*mended)->Get().tor);
}

TEST(StoreKey, SetKeyWritesAndDeletes) {
  TempDir tmp;
  auto s = OpenStore(tmp.path(), kDefaultGateway);
  ASSERT_TRUE(s);
  Store& store = **s;
  EXPECT_TRUE(store.SetKey(""));  // no file yet: still fine
  EXPECT_EQ(store.Key(), "");
  ASSERT_TRUE(store.SetKey("sk-live-1"));
  EXPECT_EQ(Slurp(tmp.path() / "api.key"), "sk-live-1\n");
  EXPECT_EQ(ModeOf(tmp.path() / "api.key"), 0600u);
  EXPECT_EQ(store.Key(), "sk-live-1");
  // Every call reads the file: a change on disk shows at once.
  std::ofstream(tmp.path() / "api.key") << "sk-live-2";
  EXPECT_EQ(store.Key(), "sk-live-2");
  ASSERT_TRUE(store.SetKey(""));
  EXPECT_FALSE(fs::exists(tmp.path() / "api.key"));
  // Without a file there is no stamp to compare, so Key bypasses the remembered value and the
  // deleted key does not come back.
  EXPECT_EQ(store.Key(), "");
}

TEST(StoreKey, LocalTokenShapeAndFile) {
  TempDir tmp;
  Defaults d;
  // Nine characters, so that with two hex digits for each of the 24 bytes the token has 9 + 48 =
  // 57 characters.
  d.local_token_prefix = "testpref_";
  auto s = OpenStore(tmp.path(), kDefaultGateway, d);
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)->LocalToken(), "");
  auto [a, st] = (*s)->NewLocalToken();
  ASSERT_TRUE(st);
  ASSERT_EQ(a.size(), 57u);
  EXPECT_TRUE(a.starts_with("testpref_"));
  // The search starts at index 9, past the prefix, which itself has letters outside the hex
  // digits.
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef", 9), std::string::npos) << a;
  EXPECT_EQ(Slurp(tmp.path() / "local-api.token"), a + "\n");
  EXPECT_EQ(ModeOf(tmp.path() / "local-api.token"), 0600u);
  EXPECT_EQ((*s)->LocalToken(), a);
  auto [b, st2] = (*s)->NewLocalToken();
  ASSERT_TRUE(st2);
  EXPECT_NE(a, b);
  EXPECT_EQ((*s)->LocalToken(), b);
}


// The token and the key are remembered between calls, yet every way their files can
// change shows at once: a file renamed over it, an edit in place of the same size (of a
// file old enough to be remembered), removal, a folder in its place, a new value written
// by the store.
TEST(StoreKey, LocalTokenAndKeyFollowTheirFiles) {
  TempDir tmp;
  auto s = OpenStore(tmp.path(), kDefaultGateway);
  ASSERT_TRUE(s);
  Store& store = **s;
  const struct {
    const char* file;
    std::function<std::string()> read;
    std::function<std::string()> renew;  // writes a new value through the store
  } kinds[] = {
      {"local-api.token", [&] { return store.LocalToken(); },
       [&] {
         auto [t, st] = store.NewLocalToken();
         EXPECT_TRUE(st);
         return t;
       }},
      {"api.key", [&] { return store.Key(); },
       [&] {
         EXPECT_TRUE(store.SetKey("sk-renewed-0123"));
         return std::string("sk-renewed-0123");
       }},
  };
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.file);
    const fs::path file = tmp.path() / kind.file;
    const std::string a = kind.renew();
    EXPECT_EQ(kind.read(), a);
    EXPECT_EQ(kind.read(), a);
    // The steps build on each other: the edit in place turns "renamed-token" into "Renamed-token",
    // the folder needs the name freed by the removal, and the last step removes that folder first.
    struct Step {
      const char* what;
      std::function<void()> change;
      std::string want;
    } steps[] = {
        {"renamed over", [&] {
           std::ofstream(tmp.path() / "t.new") << "renamed-token\n";
           fs::rename(tmp.path() / "t.new", file);
         }, "renamed-token"},
        {"edited in place, same size", [&] {
           // Opening for both reading and writing does not truncate, so one byte changes while
           // size and inode stay. Only the times show it, and the ageing after the previous step
           // makes the modification time jump by an hour.
           std::fstream f(file, std::ios::in | std::ios::out);
           f.seekp(0);
           f << "R";
         }, "Renamed-token"},
        {"removed", [&] { fs::remove(file); }, ""},
        {"a folder", [&] { fs::create_directory(file); }, ""},
        {"back as a file", [&] {
           fs::remove(file);
           std::ofstream(file) << "  spaced-token \n";
         }, "spaced-token"},
    };
    for (const auto& step : steps) {
      step.change();
      EXPECT_EQ(kind.read(), step.want) << step.what;
      // Aged an hour (a change too): remembered from now on.
      if (fs::is_regular_file(file))
        fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::hours(1));
      // Ageing moved the modification time, so this read meets a changed stamp; the next one
      // repeats it with nothing changed in between.
      EXPECT_EQ(kind.read(), step.want) << step.what << " (aged)";
      EXPECT_EQ(kind.read(), step.want) << step.what << " (again)";
    }
    const std::string b = kind.renew();
    EXPECT_EQ(kind.read(), b);
  }
}

// A token file written a moment ago may change again within the same tick of the file
// clock, leaving its times as they were: such a file is never taken as unchanged.
TEST(StoreKey, LocalTokenJustWrittenIsReadAgain) {
  TempDir tmp;
  auto s = OpenStore(tmp.path(), kDefaultGateway);
  ASSERT_TRUE(s);
  Store& store = **s;
  const fs::path file = tmp.path() / "local-api.token";
  std::string want = "abcdefgh";
  std::ofstream(file) << want << "\n";
  for (int i = 0; i < 8; ++i) {
    // Reading before each edit gives the store a chance to remember the old text. The edits keep
    // the size at 9 bytes and the inode the same: "abcdefgh" becomes "Xbcdefgh", then "XXcdefgh".
    ASSERT_EQ(store.LocalToken(), want) << "edit " << i;
    want[i] = 'X';
    std::fstream f(file, std::ios::in | std::ios::out);
    f.seekp(i);
    f << 'X';
  }
  // The loop checks before it edits, so the eighth edit is checked here.
  EXPECT_EQ(store.LocalToken(), want);
}

}  // namespace
}  // namespace velmor
