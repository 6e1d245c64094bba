/*
 * Wraps POSIX file calls and returns their failures as error messages. The atomic and the
 * exclusive writer share one finishing sequence (mode, write, sync, close) and then sync the
 * parent folder, because syncing a file need not make its name durable. Both readers go through
 * one bounded read loop, which also hands back the errno of a failed open so that absence can be
 * told from other failures. An Fd holds each opened descriptor, so early returns still close it.
 */
#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "base/fd.h"
#include "base/strings.h"

namespace base {

namespace fs = std::filesystem;

namespace {

Status WriteAll(int fd, std::string_view data, const fs::path& path) {
  return WriteFull(fd, data, path.string());
}

// A bare name such as "x" has an empty parent path, which cannot be opened; "." names the current
// folder instead.
fs::path ParentOf(const fs::path& path) {
  fs::path dir = path.parent_path();
  return dir.empty() ? fs::path(".") : dir;
}

Status Step(AtomicWriteSteps* steps, std::string_view step) {
  if (!steps || !steps->fault) return Ok();
  return steps->fault(step);
}

// Writes, syncs and closes an open file; fchmod gives the exact mode despite the umask.
Status FinishFile(Fd& fd, std::string_view data, const fs::path& path, mode_t mode,
                  AtomicWriteSteps* steps = nullptr) {
  if (::fchmod(fd.get(), mode) != 0) return Err(SysError("chmod", path, errno));
  BASE_TRY(Step(steps, "write"));
  BASE_TRY(WriteAll(fd.get(), data, path));
  BASE_TRY(Step(steps, "sync"));
  if (::fsync(fd.get()) != 0) return Err(SysError("sync", path, errno));
  // The earlier returns leave the descriptor open for the caller's Fd to close. Here it is closed
  // explicitly, so that an error from close still fails the write before any rename.
  if (fd.Close() != 0) return Err(SysError("close", path, errno));
  return Ok();
}

// Process id, counter and clock make a clash unlikely, and the O_EXCL open in WriteFileAtomic
// catches one that still happens. The name lies beside path because rename works only within one
// file system.
fs::path TempNameBeside(const fs::path& path) {
  static std::atomic<uint64_t> counter{0};
  uint64_t n = counter.fetch_add(1);
  auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  fs::path name = path.filename();
  return ParentOf(path) /
         StrCat(".", name.string(), ".tmp-", static_cast<int64_t>(::getpid()), "-", n, "-",
                static_cast<uint64_t>(now) % 1000000007u);
}

}  // namespace

Status SyncDir(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Err(SysError("open", dir, errno));
  Fd holder(fd);
  // EINVAL means that this kind of descriptor does not support syncing, which is not counted as a
  // failure.
  if (::fsync(fd) != 0 && errno != EINVAL) return Err(SysError("sync", dir, errno));
  return Ok();
}

Status WriteFull(int fd, std::string_view data, std::string_view what, WriteFn write_fn) {
  while (!data.empty()) {
    ssize_t n = write_fn ? write_fn(fd, data.data(), data.size()) : ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Err(StrCat("write ", what, ": ", std::strerror(errno)));
    if (n == 0) return Err(StrCat("write ", what, ": no progress"));
    // Keeps only the part not yet written: after a write of 2 bytes, "hello" goes on as "llo".
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

Status WriteFileAtomic(const fs::path& path, std::string_view data, mode_t mode, AtomicWriteSteps* steps) {
  // Cleared first, so a steps object used a second time does not keep true from an earlier call.
  if (steps) steps->renamed = false;
  if (path.filename().empty()) return Err(StrCat("write ", path.string(), ": no file name"));
  fs::path tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 16; ++attempt) {
    tmp = TempNameBeside(path);
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    // Only a name already taken is worth another try. Another error, such as a missing folder,
    // ends the loop at once, with errno still the one open set.
    if (fd >= 0 || errno != EEXIST) break;
  }
  if (fd < 0) return Err(SysError("create", tmp, errno));
  Fd holder(fd);
  // For failures up to and including the rename. It closes the descriptor if FinishFile has not
  // done so, then removes the temporary file. The cause is already stored in e, so these calls may
  // change errno.
  auto fail = [&](Error e) -> Status {
    if (holder.get() >= 0) holder.Close();
    ::unlink(tmp.c_str());
    return Err(std::move(e));
  };
  if (auto st = FinishFile(holder, data, tmp, mode, steps); !st) return fail(st.error());
  if (auto st = Step(steps, "rename"); !st) return fail(st.error());
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(SysError("rename", path, errno));
  if (steps) steps->renamed = true;
  // After the rename the temporary name is gone and path has the new content, so errors from here
  // on return directly and bypass fail.
  BASE_TRY(Step(steps, "dir sync"));
  return SyncDir(ParentOf(path));
}

Status CreateFileExclusive(const fs::path& path, std::string_view data, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) {
    if (errno == EEXIST) return Err(StrCat(path.string(), ": file exists"));
    return Err(SysError("create", path, errno));
  }
  Fd holder(fd);
  if (auto st = FinishFile(holder, data, path, mode); !st) {
    // The file is ours (O_EXCL), so a half-written one may go.
    ::unlink(path.c_str());
    return st;
  }
  // The file is complete by now and stays even if this sync fails; a repeated call would then
  // report that it exists.
  return SyncDir(ParentOf(path));
}

Status AppendFile(const fs::path& path, std::string_view data, mode_t mode) {
  // Try to create first so a new file gets exactly mode despite the umask.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, mode);
  bool created = fd >= 0;
  // An existing file is opened without O_CREAT and keeps its own mode. If it vanished between the
  // two opens, this one fails with ENOENT.
  if (!created && errno == EEXIST) fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return Err(SysError("open", path, errno));
  Fd holder(fd);
  if (created && ::fchmod(fd, mode) != 0) return Err(SysError("chmod", path, errno));
  BASE_TRY(WriteAll(fd, data, path));
  if (holder.Close() != 0) return Err(SysError("close", path, errno));
  return Ok();
}

namespace {

// errno of the failed open in *open_errno, or 0.
Result<std::string> ReadOpen(const fs::path& path, size_t max_bytes, int* open_errno) {
  *open_errno = 0;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *open_errno = errno;
    return Err(SysError("open", path, errno));
  }
  Fd holder(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return Err(SysError("stat", path, errno));
  // Opening a folder read-only succeeds, so it has to be refused here.
  if (S_ISDIR(st.st_mode)) return Err(SysError("read", path, EISDIR));
  std::string out;
  // The size serves as an early check and a hint for reserve. A file can grow while it is read,
  // and a pipe has no size to check, so the loop tests the limit again.
  if (S_ISREG(st.st_mode) && st.st_size > 0) {
    if (static_cast<uint64_t>(st.st_size) > max_bytes)
      return Err(StrCat("read ", path.string(), ": file larger than ", max_bytes, " bytes"));
    out.reserve(static_cast<size_t>(st.st_size));
  }
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(SysError("read", path, errno));
    }
    if (n == 0) break;
    // Tested before appending, and the limit itself is allowed: with max_bytes 10, ten bytes pass
    // and an eleventh fails.
    if (out.size() + static_cast<size_t>(n) > max_bytes)
      return Err(StrCat("read ", path.string(), ": file larger than ", max_bytes, " bytes"));
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace

Result<std::string> ReadFile(const fs::path& path, size_t max_bytes) {
  int open_errno;
  return ReadOpen(path, max_bytes, &open_errno);
}

Result<std::optional<std::string>> ReadFileIfExists(const fs::path& path, size_t max_bytes) {
  int open_errno;
  auto r = ReadOpen(path, max_bytes, &open_errno);
  if (!r) {
    // Only ENOENT from the open counts as absence. A path below a regular file gives ENOTDIR and
    // stays an error.
    if (open_errno == ENOENT) return std::optional<std::string>();
    return Err(r.error());
  }
  return std::optional<std::string>(std::move(*r));
}

Status EnsureDir(const fs::path& path, mode_t mode) {
  if (path.empty()) return Err("mkdir: empty path");
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return Err(SysError("mkdir", path, ENOTDIR));
    return Ok();
  }
  if (errno != ENOENT) return Err(SysError("mkdir", path, errno));
  fs::path parent = path.parent_path();
  // Parents come first: for a/b/c with only a present, the recursion stops at a, then makes a/b
  // and a/b/c. The root is its own parent, and without the second test it could recurse without
  // end.
  if (!parent.empty() && parent != path) BASE_TRY(EnsureDir(parent, mode));
  if (::mkdir(path.c_str(), mode) != 0) {
    // Another process may have made the folder since the stat, or path ends in a slash: the parent
    // of "a/b/" is "a/b", just made by the recursion. Either way a folder is there and is
    // accepted.
    if (errno == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok();
    return Err(SysError("mkdir", path, errno));
  }
  // mkdir honours the umask; set the mode asked for.
  if (::chmod(path.c_str(), mode) != 0) return Err(SysError("chmod", path, errno));
  return Ok();
}

Result<fs::path> SafeJoin(const fs::path& base, std::string_view relative) {
  auto refuse = [&](std::string_view why) {
    return Err(StrCat("unsafe path \"", relative, "\": ", why));
  };
  if (relative.empty()) return refuse("empty name");
  if (relative.find('\0') != std::string_view::npos) return refuse("contains a NUL byte");
  if (relative.front() == '/') return refuse("absolute path");
  std::vector<std::string_view> parts;
  for (std::string_view rest = relative; !rest.empty();) {
    size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    // After the last part, or a trailing slash, rest is empty and the loop ends, so "dir/" gives
    // the same as "dir".
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // For "a/../..", a is pushed, the first ".." pops it and the second finds nothing left, so
      // the path is refused. Coming back into base later does not help.
      if (parts.empty()) return refuse("leaves its base folder");
      parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  if (parts.empty()) return refuse("names the base folder itself");
  fs::path out = base;
  for (auto part : parts) out /= fs::path(std::string(part));
  return out;
}

Status ReplaceExecutable(const fs::path& target, const fs::path& new_file) {
  fs::path old = target;
  old += ".old";
  struct stat st;
  // The checks on new_file and its chmod come before target is touched, so a missing or unsuitable
  // file leaves the old program where it was.
  if (::stat(new_file.c_str(), &st) != 0) return Err(SysError("stat", new_file, errno));
  if (!S_ISREG(st.st_mode)) return Err(StrCat("replace ", target.string(), ": ", new_file.string(), " is not a file"));
  if (::chmod(new_file.c_str(), kModeExec) != 0) return Err(SysError("chmod", new_file, errno));

  // lstat does not follow links, so a target that is a symbolic link, even a dangling one, counts
  // as present and is itself moved aside.
  bool had_old = ::lstat(target.c_str(), &st) == 0;
  if (!had_old && errno != ENOENT) return Err(SysError("stat", target, errno));
  if (had_old) {
    // An earlier ".old" may still be there (or, on some systems, in use); replace it.
    if (::unlink(old.c_str()) != 0 && errno != ENOENT) return Err(SysError("remove", old, errno));
    if (::rename(target.c_str(), old.c_str()) != 0) return Err(SysError("rename", target, errno));
  }
  if (::rename(new_file.c_str(), target.c_str()) != 0) {
    // Built before the rename back, which may overwrite errno.
    Error e = SysError("rename", new_file, errno);
    if (had_old && ::rename(old.c_str(), target.c_str()) != 0)
      return Err(StrCat(e.message(), "; moving ", old.string(), " back: ", std::strerror(errno)));
    return Err(e);
  }
  return SyncDir(ParentOf(target));
}

}  // namespace base
