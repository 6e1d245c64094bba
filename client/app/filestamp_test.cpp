#include "client/app/filestamp.h"

#include <gtest/gtest.h>
#include <time.h>

#include <fstream>

#include "testing/kit/scratch.h"

namespace velmor {
namespace {

// A stamp whose modification and change times lie the given nanoseconds before now; with
// whole, both are cut to whole seconds (as a file system with one-second times gives).
FileStamp Aged(int64_t mtime_ago, int64_t ctime_ago, bool whole = false) {
  struct timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  const int64_t t = now.tv_sec * 1'000'000'000LL + now.tv_nsec;
  FileStamp s;
  auto set = [&](int64_t ago, int64_t& sec, int64_t& ns) {
    const int64_t at = t - ago;
    sec = at / 1'000'000'000;
    ns = whole ? 0 : at % 1'000'000'000;
    if (!whole && ns == 0) ns = 1;
  };
  set(mtime_ago, s.mtime_s, s.mtime_ns);
  set(ctime_ago, s.ctime_s, s.ctime_ns);
  return s;
}

TEST(FileStamp, SettledOnceLaterWritesMustMoveTheTimes) {
  constexpr int64_t ms = 1'000'000, s = 1000 * ms;
  const struct {
    const char* what;
    FileStamp stamp;
    bool want;
  } cases[] = {
      {"written just now", Aged(0, 0), false},
      {"written 20 ms ago", Aged(20 * ms, 20 * ms), false},
      {"written half a second ago", Aged(500 * ms, 500 * ms), true},
      {"old content, changed just now (times set back)", Aged(3600 * s, 0), false},
      {"whole seconds, one second ago", Aged(1 * s, 1 * s, true), false},
      {"whole seconds, four seconds ago", Aged(4 * s, 4 * s, true), true},
  };
  for (const auto& c : cases) EXPECT_EQ(Settled(c.stamp), c.want) << c.what;
}

TEST(FileStamp, TellsFilesApart) {
  testkit::Scratch tmp;
  const auto a = tmp / "a", b = tmp / "b";
  EXPECT_FALSE(StatFile(a));
  EXPECT_FALSE(StatFile(tmp.path()));  // a folder is not a file
  std::ofstream(a) << "one";
  std::ofstream(b) << "one";
  auto sa = StatFile(a), sb = StatFile(b);
  ASSERT_TRUE(sa && sb);
  EXPECT_EQ(sa->size, 3);
  EXPECT_NE(*sa, *sb);  // same content, another inode
  EXPECT_EQ(StatFile(a), sa);
  std::ofstream(a, std::ios::app) << "!";
  EXPECT_NE(StatFile(a), sa);
}

}  // namespace
}  // namespace velmor
