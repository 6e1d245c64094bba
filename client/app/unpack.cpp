// Archive unpacking (libarchive) with the entry-name and link-target guards.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/files.h"
#include "base/strings.h"
#include "client/app/fetch.h"

namespace velmor {

namespace {

std::string NotAllowed(std::string_view name) {
  return base::StrCat("archive entry ", base::GoQuote(name), " is not allowed");
}

// The checked path below dest for an entry name, or "" for an entry that names only the
// dropped top folder.
base::Result<std::string> EntryPath(std::string_view raw) {
  std::string name(raw);
  for (char& c : name) {
    if (c == '\\') c = '/';
  }
  if (name.starts_with('/') || name.find("..") != std::string::npos || name.find(':') != std::string::npos ||
      name.find('\0') != std::string::npos) {
    return base::Err(NotAllowed(raw));
  }
  // The llama.cpp archives hold everything below a folder "llama-b<build>".
  size_t slash = name.find('/');
  std::string_view first = std::string_view(name).substr(0, slash);
  if (!first.empty() && first.size() >= 7 && first.starts_with("llama-b")) {
    name = slash == std::string::npos ? std::string() : name.substr(slash + 1);
  }
  // Empty elements ("a//b", a trailing "/") and "." say nothing.
  std::string out;
  for (const std::string& el : base::Split(name, '/')) {
    if (el.empty() || el == ".") continue;
    if (!out.empty()) out += '/';
    out.append(el);
  }
  return out;
}

base::Status MakeParents(const std::filesystem::path& file) {
  return base::EnsureDir(file.parent_path(), base::kModeExec);
}

std::string ArchiveError(struct archive* a, std::string_view what) {
  const char* s = archive_error_string(a);
  return base::StrCat(what, ": ", s ? s : "unknown error");
}

struct ArchiveCloser {
  void operator()(struct archive* a) const { archive_read_free(a); }
};

}  // namespace

base::Status writeUnpacked(const std::filesystem::path& dest, std::string_view name, const EntryReader& in,
                           mode_t perm) {
  std::string rel = BASE_TRY(EntryPath(name));
  if (rel.empty()) return base::Ok();
  auto path = base::SafeJoin(dest, rel);
  if (!path) return base::Err(NotAllowed(name));
  BASE_TRY(MakeParents(*path));
  // Only the rwx bits of owner, group and others count, and nobody but the owner may
  // write: setuid, setgid, sticky and group or world write never reach the disk.
  const mode_t mode = (perm & 0755) | 0600;
  int fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return base::Err(base::StrCat("unpack ", rel, ": ", std::strerror(errno)));
  // An existing file keeps its old mode under O_CREAT; set it to the entry's.
  ::fchmod(fd, mode);
  std::string buf(size_t{1} << 20, '\0');
  for (;;) {
    auto n = in(buf.data(), buf.size());
    if (!n) {
      ::close(fd);
      return base::Err(n.error().Wrap(base::StrCat("unpack ", rel)));
    }
    if (*n == 0) break;
    auto w = base::WriteFull(fd, std::string_view(buf.data(), *n), rel);
    if (!w) {
      ::close(fd);
      return base::Err(w.error().Wrap("unpack"));
    }
  }
  if (::close(fd) != 0) return base::Err(base::StrCat("unpack ", rel, ": ", std::strerror(errno)));
  return base::Ok();
}

base::Status Unpack(const std::filesystem::path& archive, const std::filesystem::path& dest) {
  BASE_TRY(base::EnsureDir(dest, base::kModeExec));
  const bool zip = archive.string().ends_with(".zip");
  std::unique_ptr<struct archive, ArchiveCloser> a(archive_read_new());
  if (zip) {
    archive_read_support_format_zip(a.get());
  } else {
    archive_read_support_filter_gzip(a.get());
    archive_read_support_format_tar(a.get());
  }
  if (archive_read_open_filename(a.get(), archive.c_str(), 1 << 16) != ARCHIVE_OK) {
    return base::Err(ArchiveError(a.get(), "open archive"));
  }
  EntryReader reader = [&](char* buf, size_t n) -> base::Result<size_t> {
    la_ssize_t got = archive_read_data(a.get(), buf, n);
    if (got < 0) return base::Err(ArchiveError(a.get(), "read archive"));
    return static_cast<size_t>(got);
  };
  for (;;) {
    struct archive_entry* e = nullptr;
    int rc = archive_read_next_header(a.get(), &e);
    if (rc == ARCHIVE_EOF) break;
    if (rc == ARCHIVE_FATAL || (rc != ARCHIVE_OK && rc != ARCHIVE_WARN)) {
      return base::Err(ArchiveError(a.get(), "read archive"));
    }
    const char* pn = archive_entry_pathname(e);
    std::string name = pn ? pn : "";
    const mode_t type = archive_entry_filetype(e);
    const mode_t perm = archive_entry_perm(e);
    if (zip) {
      if (type == AE_IFDIR || name.ends_with('/')) continue;
      BASE_TRY(writeUnpacked(dest, name, reader, perm));
      continue;
    }
    if (type == AE_IFREG) {
      // A hard link shows as a regular file without data of its own: nothing to write
      // from this entry, and libarchive gives it no size, so it is skipped.
      if (archive_entry_hardlink(e) != nullptr) continue;
      BASE_TRY(writeUnpacked(dest, name, reader, perm));
    } else if (type == AE_IFLNK) {
      const char* tp = archive_entry_symlink(e);
      std::string target = tp ? tp : "";
      if (target.empty() || target == "." || target == ".." || target.find_first_of("/\\:") != std::string::npos ||
          target.find('\0') != std::string::npos) {
        return base::Err(
            base::StrCat("archive link ", base::GoQuote(name), " -> ", base::GoQuote(target), " is not allowed"));
      }
      std::string rel = BASE_TRY(EntryPath(name));
      if (rel.empty()) continue;
      auto path = base::SafeJoin(dest, rel);
      if (!path) return base::Err(NotAllowed(name));
      BASE_TRY(MakeParents(*path));
      ::unlink(path->c_str());
      if (::symlink(target.c_str(), path->c_str()) != 0) {
        return base::Err(base::StrCat("unpack ", rel, ": ", std::strerror(errno)));
      }
    }
    // Every other entry type (folders, devices, fifos) is skipped.
  }
  return base::Ok();
}

}  // namespace velmor
