#include "dravok/controller/core/sidelog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/files.h"
#include "base/log.h"
#include "base/strings.h"

namespace controller {
namespace {

std::string ErrnoText(int err) { return std::strerror(err); }

// True when the file is not empty and its last byte is not a line feed.
bool EndsInsideLine(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size == 0) return false;
  char last = 0;
  if (::pread(fd, &last, 1, st.st_size - 1) != 1) return true;
  return last != '\n';
}

// "20260102T150405.123456789Z": sorts by time, and no two saves' side files share it.
std::string SideName(base::Time now) {
  std::string t = base::FormatRFC3339Nano(now.UTC());
  std::string out;
  for (char c : t) {
    if (c != '-' && c != ':') out.push_back(c);
  }
  return out;
}

}  // namespace

SideLog::~SideLog() {
  if (fd_ >= 0) ::close(fd_);
}

base::Status SideLog::openLocked(const std::string& path) {
  if (fd_ >= 0 && path_ == path) return base::Ok();
  if (fd_ >= 0) ::close(fd_);
  cutTo_ = -1;
  // Read as well as write: the last byte is read to see whether a line was left torn.
  fd_ = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, base::kModePrivate);
  if (fd_ < 0) {
    const int err = errno;
    path_.clear();
    base::log::Error(what_ + " not writable", {{"path", path}, {"err", ErrnoText(err)}});
    return base::Err(base::StrCat(what_, " ", path, ": ", ErrnoText(err)));
  }
  path_ = path;
  // A line cut short by an earlier process (killed mid-write) must not swallow the
  // next one: that one then starts on a fresh line.
  torn_ = EndsInsideLine(fd_);
  return base::Ok();
}

base::Status SideLog::cutLocked(int64_t length) {
  if (fault) {
    if (auto st = fault("cut"); !st) {
      cutTo_ = length;
      return st;
    }
  }
  if (::ftruncate(fd_, length) != 0) {
    cutTo_ = length;
    return base::Err(base::StrCat(what_, " not cut back: ", ErrnoText(errno)));
  }
  cutTo_ = -1;
  torn_ = EndsInsideLine(fd_);
  return base::Ok();
}

base::Result<std::pair<int64_t, int64_t>> SideLog::Append(const std::string& path, std::string_view text) {
  std::lock_guard l(mu_);
  if (text.empty() && (fd_ < 0 || path_ != path)) {
    // Nothing to write: only the length is wanted.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) return std::pair<int64_t, int64_t>{0, 0};
      return base::Err(base::StrCat(what_, " ", path, ": ", ErrnoText(errno)));
    }
    return std::pair<int64_t, int64_t>{st.st_size, st.st_size};
  }
  BASE_TRY(openLocked(path));
  if (cutTo_ >= 0) {
    // An earlier failed append's bytes are still there: nothing goes after them.
    if (auto st = cutLocked(cutTo_); !st) {
      return base::Err(base::StrCat(what_, ": not appended, a failed write is not cut back yet: ", st.error().message()));
    }
  }
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return base::Err(base::StrCat(what_, ": ", ErrnoText(errno)));
  const int64_t before = st.st_size;
  if (text.empty()) return std::pair<int64_t, int64_t>{before, before};
  std::string lead = torn_ ? "\n" : "";
  auto failed = [&](base::Error e) -> base::Result<std::pair<int64_t, int64_t>> {
    // Part of the text may be in the file (a short write), or all of it unflushed.
    if (auto cut = cutLocked(before); !cut) {
      base::log::Error(what_ + " not cut back after a failed write; no more appends until it is",
                       {{"err", cut.error()}, {"length", before}});
    }
    return base::Err(std::move(e));
  };
  base::Status written = base::Ok();
  if (fault) written = fault("write");
  if (!written) {
    const std::string whole = lead + std::string(text);
    (void)base::WriteFull(fd_, std::string_view(whole).substr(0, whole.size() / 2), what_);
    return failed(written.error());
  }
  if (!lead.empty()) written = base::WriteFull(fd_, lead, what_);
  if (written) written = base::WriteFull(fd_, text, what_);
  if (!written) return failed(written.error());
  torn_ = false;
  base::Status synced = fault ? fault("sync") : base::Ok();
  if (synced && ::fdatasync(fd_) != 0) synced = base::Err(base::StrCat(what_, " sync: ", ErrnoText(errno)));
  if (!synced) return failed(synced.error());
  return std::pair<int64_t, int64_t>{before, before + static_cast<int64_t>(lead.size() + text.size())};
}

base::Status SideLog::Cut(int64_t length) {
  std::lock_guard l(mu_);
  if (fd_ < 0) return base::Ok();
  return cutLocked(length);
}

base::Result<int64_t> SideLog::Trim(const std::string& path, std::optional<int64_t> covered, base::Time now,
                                    bool accept_loss) {
  std::lock_guard l(mu_);
  struct stat st {};
  if (path.empty()) return covered.value_or(0);
  if (::stat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return base::Err(base::StrCat(what_, " ", path, ": ", ErrnoText(errno)));
    st.st_size = 0;
    if (covered.value_or(0) > 0) {
      // A state restored without this file: its lines (the money they record) are gone.
      if (!accept_loss) {
        return base::Err(base::StrCat(what_, " ", path, " is missing; the state records ", *covered,
                                      " bytes of it: restore it beside the state (or start with "
                                      "-accept-side-file-loss to go on without them)"));
      }
      base::log::Warn(what_ + " is missing; its loss accepted", {{"path", path}, {"bytes", *covered}});
    }
    return 0;
  }
  // A state written before it named the file's length: every line counts.
  if (!covered) return st.st_size;
  if (st.st_size < *covered) {
    if (!accept_loss) {
      return base::Err(base::StrCat(what_, " ", path, " is shorter than the state records (", st.st_size, " of ",
                                    *covered, " bytes): restore the copy taken with the state (or start with "
                                    "-accept-side-file-loss to go on without the lines lost)"));
    }
    base::log::Warn(what_ + " is shorter than the state says; its loss accepted",
                    {{"path", path}, {"bytes", *covered - st.st_size}});
    return st.st_size;
  }
  if (st.st_size == *covered) return *covered;
  // Lines of a save that did not land, or written after the state that was put back:
  // kept aside, never destroyed.
  std::string aside = path + ".cut-" + SideName(now);
  base::Status moved = base::Ok();
  auto whole = base::ReadFile(path, static_cast<size_t>(st.st_size) + 1);
  if (!whole) {
    moved = base::Err(whole.error());
  } else {
    const std::string_view cut = std::string_view(*whole).substr(static_cast<size_t>(*covered));
    const std::string stem = aside;
    // A side file of the same moment (a clock that stands still) is never overwritten.
    for (int n = 1; n <= 1000; ++n) {
      moved = base::CreateFileExclusive(aside, cut, base::kModePrivate);
      if (moved || !moved.error().message().ends_with(": file exists")) break;
      aside = base::StrCat(stem, "-", n);
    }
  }
  if (!moved) {
    // Nothing is cut that is not kept, and nothing may follow lines that do not count.
    return base::Err(base::StrCat(what_, " ", path, ": ", st.st_size - *covered,
                                  " bytes past what the state covers could not be moved aside: ", moved.error().message()));
  }
  base::log::Warn(what_ + ": lines past what the state covers moved aside",
                  {{"bytes", st.st_size - *covered}, {"to", aside}});
  if (::truncate(path.c_str(), *covered) != 0) {
    return base::Err(base::StrCat(what_, " ", path, " not cut back to what the state covers: ", ErrnoText(errno)));
  }
  return *covered;
}

}  // namespace controller
