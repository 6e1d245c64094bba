/*
 * Runs the downloader against a scripted file host and a fake clock. A test puts bodies and
 * behaviours on the host, calls GetAny or get, and then checks the result, the files on disk and
 * the host's record of requests. Where a source stalls, the download runs on a second thread while
 * the test waits for the request to arrive, and then moves the clock or requests a stop. The last
 * test checks fileMatches alone, with neither host nor clock.
 */
#include "client/app/fetch.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "base/encoding.h"
#include "base/files.h"
#include "base/strings.h"
#include "net/client.h"
#include "testing/files/filehost.h"

namespace velmor {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Computes the digest in one call, independently of the incremental class under test.
std::string Sha(std::string_view data) {
  uint8_t md[32];
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return base::HexEncode(std::span<const uint8_t>(md, len));
}

std::string Upper(std::string s) {
  // Goes through unsigned char because toupper is undefined for negative values other than EOF.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string Pattern(size_t n, char seed = 'a') {
  std::string s(n, '\0');
  // The i / 251 term shifts the 26-letter cycle now and then, so a piece written at the wrong
  // offset is less likely to look right: index 251 gives 'q' where the plain cycle would give 'p'.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + (i * 7 + i / 251) % 26);
  return s;
}

// A file that cannot be opened reads as empty, so comparing with a non-empty body also catches a
// missing file.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void Spit(const fs::path& p, std::string_view data) {
  // The temporary stream is destroyed at the end of the statement, so the data is written out and
  // the file closed before the next line runs.
  std::ofstream(p, std::ios::binary) << data;
}

class FetcherTest : public ::testing::Test {
 protected:
  FetcherTest() : host_({"files.test", "mirror.test", "slow.test"}) {
    // The process id keeps test processes running side by side apart. Tests within one process
    // share the name, so the directory is cleared before and after each.
    dir_ = fs::temp_directory_path() / ("fetch_test_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    f_.Client = std::make_shared<net::Client>(host_.ClientOptions());
    // Together with the 20 s window this asks for 655360 bytes per window, far more than the
    // 5000-byte body, so any window that ends during a transfer counts as too slow.
    f_.MinRate = 32768;
    f_.Window = 20s;
    // Windows end only when a test advances this clock, so a slow machine cannot trip the
    // watchdog.
    f_.Clock = &clock_;
  }
  ~FetcherTest() override { fs::remove_all(dir_); }

  // Waits (in real time, bounded) until the host has seen n requests.
  void WaitHits(size_t n) {
    // Gives up after 2000 waits of 5 ms, about 10 s. A failed ASSERT below leaves just this
    // helper, not the calling test.
    for (int i = 0; i < 2000 && host_.Hits().size() < n; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_GE(host_.Hits().size(), n);
  }

  testfiles::FileHost host_;
  // Declared before f_, which points to it, and therefore destroyed after it.
  base::FakeClock clock_;
  Fetcher f_;
  fs::path dir_;
  const std::string body_ = Pattern(5000);
};

TEST_F(FetcherTest, DownloadsVerifiesAndSkipsAFileAlreadyPresent) {
  host_.Put("files.test", "/a.bin", body_);
  // The sub folder does not exist yet, so this also covers creating the parent directory.
  const fs::path dest = dir_ / "sub" / "a.bin";
  ASSERT_TRUE(f_.GetAny({}, dest, host_.URL("files.test", "/a.bin"), Sha(body_), 5000, {}));
  EXPECT_EQ(Slurp(dest), body_);
  EXPECT_FALSE(fs::exists(dest.string() + ".part"));
  struct stat st {};
  ASSERT_EQ(::stat(dest.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(host_.Hits().size(), 1u);
  EXPECT_EQ(host_.Hits()[0].user_agent, "velmor-client");
  // With no partial file there is nothing to resume, so no range is sent.
  EXPECT_EQ(host_.Hits()[0].range, "");

  // Present with the right size and digest (given in upper case): no request at all.
  ASSERT_TRUE(f_.GetAny({}, dest, host_.URL("files.test", "/a.bin"), Upper(Sha(body_)), 5000, {}));
  EXPECT_EQ(host_.Hits().size(), 1u);
  // Size 0 means the size is not compared.
  ASSERT_TRUE(f_.GetAny({}, dest, host_.URL("files.test", "/a.bin"), Sha(body_), 0, {}));
  EXPECT_EQ(host_.Hits().size(), 1u);
}

TEST_F(FetcherTest, APartialFileResumes) {
  struct Case {
    std::string name;
    testfiles::Behaviour b;
    std::string part;  // what lies in the ".part" file before
    std::string served;
    std::string want_range;
    bool ok;
  };
  // As long as the partial files used with it, so resuming at 1000 asks for bytes past its end and
  // draws the 416.
  const std::string small = Pattern(1000, 'k');
  // In the last row 6000 bytes exceed the expected 5000, so the partial file is dropped before the
  // request and no range goes out. The fourth row has the right length but the wrong bytes, so
  // only the digest can reject it.
  const std::vector<Case> cases = {
      {"206 appends", {}, body_.substr(0, 1000), body_, "bytes=1000-", true},
      {"200 starts over", {.ignore_range = true}, std::string(1000, 'x'), body_, "bytes=1000-", true},
      {"416 makes the partial file the candidate", {}, small, small, "bytes=1000-", true},
      {"416 with a wrong partial file fails", {}, std::string(1000, 'x'), small, "bytes=1000-", false},
      {"a partial file larger than expected is discarded", {}, std::string(6000, 'x'), body_, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Derives the name from the row's index, "/2.bin" for the third, so no row finds another's
    // destination or partial file.
    const std::string path = "/" + std::to_string(&c - cases.data()) + ".bin";
    host_.Put("files.test", path, c.served, c.b);
    const fs::path dest = dir_ / path.substr(1);
    const fs::path part = dest.string() + ".part";
    Spit(part, c.part);
    auto r = f_.GetAny({}, dest, host_.URL("files.test", path), Sha(c.served),
                       static_cast<int64_t>(c.served.size()), {});
    ASSERT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().message());
    // Gone either way: renamed on success, deleted on a mismatch.
    EXPECT_FALSE(fs::exists(part));
    if (c.ok) {
      EXPECT_EQ(Slurp(dest), c.served);
    }
    auto hits = host_.Hits();
    ASSERT_FALSE(hits.empty());
    // Requests pile up over the rows, so the last one belongs to the current row.
    EXPECT_EQ(hits.back().path, path);
    EXPECT_EQ(hits.back().range, c.want_range);
  }
}

TEST_F(FetcherTest, MismatchesAndRefusalsFailWithTheirTexts) {
  // Same length as body_ but other bytes, so the size check passes and the digest has to catch it.
  const std::string other = Pattern(5000, 'B');
  host_.Put("files.test", "/other.bin", other);
  host_.Put("files.test", "/a.bin", body_);
  host_.Put("files.test", "/gone.bin", "", {.status = 404});
  const fs::path dest = dir_ / "a.bin";
  struct Case {
    std::string name;
    std::string url;
    std::string sha;
    int64_t size;
    std::string want;
  };
  // The size row expects 4000 bytes and gets 5000, which is reported before any digest. The plain
  // http row is refused because AllowTCP is left at false.
  const std::vector<Case> cases = {
      {"digest", host_.URL("files.test", "/other.bin"), Sha(body_), 5000,
       "the download of a.bin is not the expected file (sha256 " + Sha(other).substr(0, 12) + "\u2026)"},
      {"size", host_.URL("files.test", "/a.bin"), Sha(body_), 4000,
       "the download of a.bin is not the expected file (5000 bytes, expected 4000)"},
      {"empty digest never matches", host_.URL("files.test", "/a.bin"), "", 5000,
       "the download of a.bin is not the expected file (sha256 " + Sha(body_).substr(0, 12) + "\u2026)"},
      {"status", host_.URL("files.test", "/gone.bin"), Sha(body_), 5000, "download: 404 Not Found"},
      {"plain http", "http://files.test:" + std::to_string(host_.Port()) + "/a.bin", Sha(body_), 5000,
       "download address \"http://files.test:" + std::to_string(host_.Port()) + "/a.bin\" is not https"},
      {"not an address", "files.test/a.bin", Sha(body_), 5000, "download address \"files.test/a.bin\" is not https"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = f_.GetAny({}, dest, c.url, c.sha, c.size, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
    EXPECT_FALSE(fs::exists(dest));
    // The rows share one destination, so a leftover partial file would also turn the next row's
    // request into a resume.
    EXPECT_FALSE(fs::exists(dest.string() + ".part"));
  }
}

TEST_F(FetcherTest, AFileInPlaceIsFetchedAgainWhenNoDigestIsKnown) {
  host_.Put("files.test", "/a.bin", body_);
  const fs::path dest = dir_ / "a.bin";
  // The content is right, but without a digest it cannot be confirmed, so the file is requested
  // again and that download fails in turn.
  Spit(dest, body_);
  EXPECT_FALSE(f_.GetAny({}, dest, host_.URL("files.test", "/a.bin"), "", 5000, {}));
  EXPECT_EQ(host_.Count("files.test", "/a.bin"), 1);
}

TEST_F(FetcherTest, SlowSourcesAreRetriedWithoutTheWatchdogAfterTheOthers) {
  // Both stall at first; the slow host then answers 404, the mirror serves the file.
  host_.Put("slow.test", "/a.bin", body_, {.stall = 1, .status_after_stall = 404});
  host_.Put("mirror.test", "/a.bin", body_, {.stall = 1});
  const fs::path dest = dir_ / "a.bin";
  // GetAny blocks on the stalled source until the clock moves, so it needs a thread of its own.
  auto done = std::async(std::launch::async, [&] {
    return f_.GetAny({}, dest, host_.URL("slow.test", "/a.bin"), Sha(body_), 5000,
                     {host_.URL("mirror.test", "/a.bin")});
  });
  // One pass for each source in the first round. The watchdog must already be asleep when the
  // clock jumps, or the 20 s would pass before its window began. The second round has no watchdog,
  // so the clock is left alone.
  for (size_t n = 1; n <= 2; ++n) {
    WaitHits(n);
    clock_.WaitForSleepers(1);
    clock_.Advance(20s);
  }
  auto r = done.get();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(Slurp(dest), body_);
  std::vector<std::string> order;
  for (const auto& h : host_.Hits()) order.push_back(h.host);
  // The slow host comes first again in the second round, and its 404 there does not keep the
  // mirror from being tried.
  EXPECT_EQ(order, (std::vector<std::string>{"slow.test", "mirror.test", "slow.test", "mirror.test"}));
}

TEST_F(FetcherTest, AnAbandonedAttemptSaysItWasTooSlowAndKeepsItsPartialFile) {
  host_.Put("slow.test", "/a.bin", body_, {.stall = 1, .stall_bytes = 300});
  const fs::path dest = dir_ / "a.bin";
  asset a{.URL = host_.URL("slow.test", "/a.bin"), .SHA256 = Sha(body_), .Size = 5000, .Mirrors = {}};
  // Atomic because the progress callback sets it while the test thread polls it.
  std::atomic<int64_t> seen{0};
  f_.Progress = [&](int64_t got, int64_t want) {
    EXPECT_EQ(want, 5000);
    seen = got;
  };
  auto done = std::async(std::launch::async, [&] { return f_.get({}, dest, true, a); });
  WaitHits(1);
  clock_.WaitForSleepers(1);
  // Past the progress interval, so the next bytes are reported: then the first window ends.
  clock_.Advance(1s);
  for (int i = 0; i < 2000 && seen < 300; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_GE(seen, 300);
  // Completes the 20 s window begun before the 1 s step; the few bytes received are far below the
  // 655360 needed.
  clock_.Advance(19s);
  auto r = done.get();
  ASSERT_FALSE(r);
  // 32768 / 1024 gives the 32.
  EXPECT_EQ(r.error().message(), "too slow: under 32 KB/s for 20s");
  EXPECT_TRUE(r.error().Is(kTooSlow));
  // What arrived stays for the next attempt, which resumes from it.
  const fs::path part = dest.string() + ".part";
  ASSERT_TRUE(fs::exists(part));
  // Taken from the disk, since more than 300 bytes may have arrived before the stop. They are far
  // less than a full chunk, so they are there only because a broken transfer still flushes its
  // buffer.
  const auto have = fs::file_size(part);
  EXPECT_GE(have, 300u);
  EXPECT_EQ(Slurp(part), body_.substr(0, have));
  ASSERT_TRUE(f_.get({}, dest, true, a));
  EXPECT_EQ(host_.Hits().back().range, "bytes=" + std::to_string(have) + "-");
  EXPECT_EQ(Slurp(dest), body_);
}

TEST_F(FetcherTest, TheCallersCancelEndsEverythingAndIsNotSlowness) {
  host_.Put("slow.test", "/a.bin", body_, {.stall = 5});
  host_.Put("mirror.test", "/a.bin", body_);
  const fs::path dest = dir_ / "a.bin";
  std::stop_source stop;
  auto done = std::async(std::launch::async, [&] {
    return f_.GetAny(stop.get_token(), dest, host_.URL("slow.test", "/a.bin"), Sha(body_), 5000,
                     {host_.URL("mirror.test", "/a.bin")});
  });
  WaitHits(1);
  // The clock never moves in this test, so this stop is the only thing that can end the stalled
  // attempt.
  stop.request_stop();
  auto r = done.get();
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().Is(kTooSlow)) << r.error().message();
  // GetAny checks for the stop before each source, so the mirror is never asked.
  EXPECT_EQ(host_.Count("mirror.test", "/a.bin"), 0);
  EXPECT_FALSE(fs::exists(dest));
}

TEST_F(FetcherTest, WithoutAWindowTheWatchdogIsOff) {
  // A stalled source with the watchdog off just waits; the caller's stop ends it.
  host_.Put("slow.test", "/a.bin", body_, {.stall = 1});
  // MinRate keeps its value, so the zero window alone has to switch the watchdog off.
  f_.Window = base::Duration::zero();
  std::stop_source stop;
  auto done = std::async(std::launch::async, [&] {
    return f_.GetAny(stop.get_token(), dir_ / "a.bin", host_.URL("slow.test", "/a.bin"), Sha(body_), 5000, {});
  });
  WaitHits(1);
  // The request is already under way, so a watchdog would have been started by now.
  EXPECT_EQ(clock_.Sleepers(), 0u);
  stop.request_stop();
  EXPECT_FALSE(done.get());
}

TEST(FileMatches, Reasons) {
  const fs::path dir = fs::temp_directory_path() / ("file_matches_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  Spit(dir / "f", "hello");
  const std::string sha = Sha("hello");
  struct Case {
    fs::path path;
    asset a;
    bool match;
    std::string reason;
  };
  // The file holds 5 bytes. Size 6 fails before any hashing, -1 skips the size comparison, and the
  // upper-case digest matches because the expected side is lowered first.
  const std::vector<Case> cases = {
      {dir / "none", {.URL = "", .SHA256 = sha, .Size = 5, .Mirrors = {}}, false, "missing"},
      {dir / "f", {.URL = "", .SHA256 = sha, .Size = 6, .Mirrors = {}}, false, "5 bytes, expected 6"},
      {dir / "f", {.URL = "", .SHA256 = Upper(sha), .Size = 5, .Mirrors = {}}, true, ""},
      {dir / "f", {.URL = "", .SHA256 = sha, .Size = -1, .Mirrors = {}}, true, ""},
      {dir / "f", {.URL = "", .SHA256 = "", .Size = 5, .Mirrors = {}}, false, "sha256 " + sha.substr(0, 12) + "\u2026"},
      {dir / "f", {.URL = "", .SHA256 = std::string(64, '0'), .Size = 0, .Mirrors = {}}, false,
       "sha256 " + sha.substr(0, 12) + "\u2026"},
  };
  for (const Case& c : cases) {
    // Several rows use the same path, so the digest is added to tell them apart.
    SCOPED_TRACE(c.path.string() + " " + c.a.SHA256);
    auto [match, reason] = fileMatches(c.path, c.a);
    // EXPECT rather than ASSERT, so a failing row still lets the others run and the directory be
    // removed.
    EXPECT_EQ(match, c.match);
    EXPECT_EQ(reason, c.reason);
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace velmor
