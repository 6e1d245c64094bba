/*
 * Keeps an append-only file of lines that a process claims by canonical path, reads back once and
 * then extends or replaces as a whole. Load takes the claim and returns the lines but opens
 * nothing for appending; that descriptor first appears when Install, reached through Rewrite or
 * called directly, has renamed a temporary file over the path. From then on a descriptor of -1 is
 * the shared signal that appending must stop until another rewrite succeeds. Close gives up both
 * descriptor and claim.
 */
#include "receipt/spool/journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <atomic>
#include <mutex>
#include <set>

#include "base/files.h"
#include "base/strings.h"

namespace spool::detail {

namespace {

std::mutex claims_mu;

// Whether a test replaced write(2): appends call ::write directly otherwise.
std::atomic<bool> write_replaced{false};
// Callers hold claims_mu. The set is never freed, so a journal destroyed during process exit can
// still release its claim.
std::set<std::string>& Claims() {
  static auto* claims = new std::set<std::string>();
  return *claims;
}

FileOps Defaults() {
  return FileOps{
      [](int fd, const void* data, size_t size) { return ::write(fd, data, size); },
      [](const char* from, const char* to) { return ::rename(from, to); },
      [](const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); },
      [](int fd) { return ::fdatasync(fd); },
  };
}

std::string Errno(std::string_view what, const std::filesystem::path& p, int err) {
  return base::StrCat(what, " ", p.string(), ": ", std::strerror(err));
}

base::Status WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = Ops().write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Err(base::StrCat("write: ", std::strerror(errno)));
    }
    // A write that returns zero would otherwise keep this loop running forever.
    if (n == 0) return base::Err("write: no progress");
    data.remove_prefix(static_cast<size_t>(n));
  }
  return base::Ok();
}

base::Status SyncDir(const std::filesystem::path& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::Err(Errno("open", dir, errno));
  int rc = ::fsync(fd);
  // Saved before close, which may overwrite errno.
  int err = errno;
  ::close(fd);
  if (rc != 0) return base::Err(Errno("fsync", dir, err));
  return base::Ok();
}

}  // namespace

FileOps& Ops() {
  static FileOps ops = Defaults();
  return ops;
}

void SetFileOps(FileOps ops) {
  FileOps d = Defaults();
  // Lets Append skip the std::function call unless a write was supplied. WriteAll goes through Ops
  // either way.
  write_replaced = static_cast<bool>(ops.write);
  Ops() = FileOps{ops.write ? ops.write : d.write, ops.rename ? ops.rename : d.rename,
                  ops.open ? ops.open : d.open, ops.datasync ? ops.datasync : d.datasync};
}

Journal::~Journal() { (void)Close(); }

void Journal::Release() {
  if (claim_.empty()) return;
  std::lock_guard<std::mutex> l(claims_mu);
  Claims().erase(claim_);
  claim_.clear();
}

base::Result<Replay> Journal::Load(const std::filesystem::path& path) {
  path_ = path;
  BASE_TRY(base::EnsureDir(path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path(),
                           base::kModeDir));
  std::error_code ec;
  // Different spellings of one path, such as a/../x and x, must give the same claim. The weak form
  // also accepts a file that does not exist yet.
  std::filesystem::path canon = std::filesystem::weakly_canonical(std::filesystem::absolute(path, ec), ec);
  if (ec) return base::Err(base::StrCat("spool: ", path.string(), ": ", ec.message()));
  {
    std::lock_guard<std::mutex> l(claims_mu);
    if (!Claims().insert(canon.string()).second)
      return base::Err(base::StrCat("spool: ", path.string(), " is already open in this process"));
  }
  // Set only after the insert succeeded: a refused journal keeps an empty claim_, so its Release
  // cannot erase the holder's entry.
  claim_ = canon.string();

  auto content = base::ReadFileIfExists(path, static_cast<size_t>(-1));
  if (!content) {
    Release();
    return base::Err(content.error());
  }
  Replay r;
  if (*content) r.content = std::move(**content);
  size_t end = r.content.rfind('\n');
  // Cuts after the last line feed: "ab\ncd" keeps 3 bytes, "ab\n", and text with no line feed
  // keeps none. The loop below relies on this, since every find then succeeds and nl + 1 stays in
  // range.
  r.content.resize(end == std::string::npos ? 0 : end + 1);
  std::string_view rest = r.content;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (base::TrimSpace(line).empty()) continue;
    if (line.size() > kMaxLine) {
      ++r.skipped;
      continue;
    }
    r.lines.push_back(line);
  }
  return r;
}

base::Status Journal::Sync() {
  if (fd_ < 0) return base::Err("spool: journal is not open");
  if (::fsync(fd_) != 0) return base::Err(Errno("spool: fsync", path_, errno));
  return base::Ok();
}

Journal::Detached Journal::Detach() const {
  Detached d;
  // The duplicate refers to the same open file, so it stays usable after the journal closes or
  // replaces its own descriptor. If duplication fails, the result holds -1 and its Sync returns an
  // error.
  if (fd_ >= 0) d.fd_ = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  d.path_ = path_;
  return d;
}

Journal::Detached::~Detached() {
  if (fd_ >= 0) ::close(fd_);
}

Journal::Detached::Detached(Detached&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)) { o.fd_ = -1; }

base::Status Journal::Detached::Sync() {
  if (fd_ < 0) return base::Err("spool: journal is not open");
  if (Ops().datasync(fd_) != 0) return base::Err(Errno("spool: fsync", path_, errno));
  return base::Ok();
}

base::Status Journal::Append(std::string_view line) {
  if (fd_ < 0) return base::Err("spool: journal is not open");
  ssize_t n;
  do {
    // An interrupted call wrote nothing, so repeating it cannot duplicate bytes. A short write is
    // not continued, unlike in WriteAll: 3 of 40 bytes closes the descriptor and returns an error.
    n = write_replaced.load(std::memory_order_relaxed) ? Ops().write(fd_, line.data(), line.size())
                                                       : ::write(fd_, line.data(), line.size());
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(line.size())) return base::Ok();
  int err = errno;
  // The file may now end in a torn line: stop appending so the next change rewrites it.
  ::close(fd_);
  fd_ = -1;
  if (n < 0) return base::Err(base::StrCat("spool: append: ", std::strerror(err)));
  return base::Err(base::StrCat("spool: append: short write of ", n, " of ", line.size(), " bytes"));
}

Journal::Replacement::~Replacement() {
  // Install sets the descriptor to -1, so a file already renamed or unlinked is not touched here.
  if (fd_ < 0) return;
  ::close(fd_);
  ::unlink(tmp_.c_str());
}

base::Status Journal::Replacement::Write(std::string_view data) {
  if (fd_ < 0) return base::Err("spool: replacement is not open");
  return WriteAll(fd_, data);
}

base::Status Journal::Replacement::Sync() {
  if (fd_ < 0) return base::Err("spool: replacement is not open");
  if (::fsync(fd_) != 0) return base::Err(Errno("spool: fsync", tmp_, errno));
  return base::Ok();
}

base::Status Journal::BeginReplacement(Replacement& r) {
  r.tmp_ = path_;
  r.tmp_ += ".tmp";
  // Truncation discards what an earlier run left under this name. The open mode applies only to a
  // newly created file and is narrowed by the umask, hence the fchmod that follows.
  int tfd = Ops().open(r.tmp_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, base::kModePrivate);
  if (tfd < 0) return base::Err(Errno("spool: create", r.tmp_, errno));
  ::fchmod(tfd, base::kModePrivate);
  r.fd_ = tfd;
  return base::Ok();
}

base::Status Journal::Install(Replacement& r) {
  if (r.fd_ < 0) return base::Err("spool: replacement is not open");
  int rc = ::close(r.fd_);
  r.fd_ = -1;
  if (rc != 0) {
    int err = errno;
    ::unlink(r.tmp_.c_str());
    return base::Err(Errno("spool: close", r.tmp_, err));
  }
  // The old descriptor would keep pointing at the replaced file, so it goes before the rename. A
  // failure from here on leaves -1, which NeedsRewrite reports; a failed close above leaves the
  // old journal appendable.
  Invalidate();
  if (Ops().rename(r.tmp_.c_str(), path_.c_str()) != 0) {
    int err = errno;
    ::unlink(r.tmp_.c_str());
    return base::Err(base::StrCat("spool: rename ", r.tmp_.string(), " ", path_.string(), ": ", std::strerror(err)));
  }
  int fd = Ops().open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, base::kModePrivate);
  if (fd < 0) return base::Err(Errno("spool: open", path_, errno));
  fd_ = fd;
  return base::Ok();
}

// Without this a rename may not survive a crash, and with it the compacted file.
base::Status Journal::SyncFolder() { return base::Wrap(SyncDir(path_.parent_path()), "spool"); }

void Journal::Invalidate() {
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
}

base::Status Journal::Rewrite(
    const std::function<base::Status(const std::function<base::Status(std::string_view)>&)>& produce) {
  Replacement r;
  BASE_TRY(BeginReplacement(r));
  std::string buf;
  buf.reserve(8192);
  auto sink = [&](std::string_view line) -> base::Status {
    buf.append(line);
    // With 4000 bytes held, a 200-byte line makes 4200 and all of it is written at once. The
    // remainder goes out after produce returns.
    if (buf.size() >= 4096) {
      BASE_TRY(r.Write(buf));
      buf.clear();
    }
    return base::Ok();
  };
  // An early return up to the sync destroys r, which removes the temporary file and leaves the
  // current journal as it was.
  BASE_TRY(produce(sink));
  BASE_TRY(r.Write(buf));
  BASE_TRY(r.Sync());
  BASE_TRY(Install(r));
  if (auto st = SyncFolder(); !st) {
    Invalidate();
    return st;
  }
  return base::Ok();
}

base::Status Journal::Close() {
  base::Status st = base::Ok();
  if (fd_ >= 0) {
    if (::close(fd_) != 0) st = base::Err(base::StrCat("spool: close: ", std::strerror(errno)));
    // Reset even when close fails, so a second Close, such as the destructor's, does not close the
    // number again.
    fd_ = -1;
  }
  Release();
  return st;
}

}  // namespace spool::detail
