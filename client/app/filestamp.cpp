/*
 * Takes a file's stamp from one stat call, and judges by the wall clock whether its times are old
 * enough for the stamp to be remembered.
 */
#include "client/app/filestamp.h"

#include <sys/stat.h>
#include <time.h>

namespace velmor {

std::optional<FileStamp> StatFile(const std::filesystem::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return FileStamp{st.st_dev,          st.st_ino,          st.st_size,        st.st_mtim.tv_sec,
                   st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
}

bool Settled(const FileStamp& s) {
  struct timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  // Two zero nanosecond parts are taken as whole-second times: a stamp at 10 s settles once the
  // clock reads 13 s, as 10 + 2 < 13.
  if (s.mtime_ns == 0 && s.ctime_ns == 0) return s.mtime_s + 2 < now.tv_sec && s.ctime_s + 2 < now.tv_sec;
  constexpr int64_t kMargin = 100'000'000;  // ns
  auto ns = [](int64_t sec, int64_t nsec) { return sec * 1'000'000'000 + nsec; };
  const int64_t t = ns(now.tv_sec, now.tv_nsec);
  return ns(s.mtime_s, s.mtime_ns) + kMargin < t && ns(s.ctime_s, s.ctime_ns) + kMargin < t;
}

}  // namespace velmor
