// The file side of a spool, independent of its value type: the process-wide claim on a
// journal path, replay reading, appends and the compacting rewrite.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace spool::detail {

// System calls a journal makes, replaceable by tests to inject failures.
struct FileOps {
  std::function<ssize_t(int fd, const void* data, size_t size)> write;
  std::function<int(const char* from, const char* to)> rename;
  std::function<int(const char* path, int flags, mode_t mode)> open;
  // The flush of a journal's appended lines to disk (Spool::Sync).
  std::function<int(int fd)> datasync;
};
// The calls in use; SetFileOps with empty members restores each default.
FileOps& Ops();
void SetFileOps(FileOps ops);

// Longest line replay accepts; a longer one counts as dead and is skipped.
inline constexpr size_t kMaxLine = size_t{64} << 20;

struct Replay {
  std::vector<std::string_view> lines;  // into `content`
  size_t skipped = 0;                   // lines over kMaxLine
  std::string content;
};

class Journal {
 public:
  Journal() = default;
  ~Journal();
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  // Creates the folder (0700), claims the path for this process (a second open spool on
  // the same file is refused) and reads the file. Lines are split at line feeds, a torn
  // last line without its line feed is dropped, a carriage return before the line feed
  // is removed, and lines blank after trimming are left out.
  base::Result<Replay> Load(const std::filesystem::path& path);

  // Appends one whole line (line feed included) with one write call. A failed or short
  // write closes the journal for appending, so the next change rewrites it instead of
  // appending after a torn line.
  base::Status Append(std::string_view line);

  // Flushes the appended lines to disk.
  base::Status Sync();

  // The journal's file, for flushing it to disk while appends go on; a journal replaced
  // meanwhile was flushed itself before it was put in place.
  class Detached {
   public:
    Detached() = default;
    ~Detached();
    Detached(Detached&& o) noexcept;
    Detached& operator=(Detached&&) = delete;
    base::Status Sync();

   private:
    friend class Journal;
    int fd_ = -1;
    std::filesystem::path path_;
  };
  Detached Detach() const;

  // True when appends cannot go on: the journal is not open after a failed rewrite,
  // reopen or append. The next change must rewrite it.
  bool NeedsRewrite() const { return fd_ < 0; }

  // Rewrites the journal from `produce`, which calls the given sink once per line.
  // Temporary file (path + ".tmp", 0600) written through a 4 KiB buffer, fsynced, renamed
  // over the journal, folder fsynced, journal reopened for appending.
  base::Status Rewrite(const std::function<base::Status(const std::function<base::Status(std::string_view)>&)>& produce);

  // A replacement journal written beside this one (path + ".tmp", 0600) while appends
  // go on; Install puts it in place.
  class Replacement {
   public:
    Replacement() = default;
    ~Replacement();
    Replacement(const Replacement&) = delete;
    Replacement& operator=(const Replacement&) = delete;
    // Writes all of data (no buffering).
    base::Status Write(std::string_view data);
    base::Status Sync();

   private:
    friend class Journal;
    std::filesystem::path tmp_;
    int fd_ = -1;
  };
  base::Status BeginReplacement(Replacement& r);
  // Closes the replacement, renames it over the journal and reopens the journal for
  // appending. The folder is not synced: SyncFolder does that. After a failed rename or
  // reopen the journal needs a rewrite.
  base::Status Install(Replacement& r);
  // Flushes the folder, so that an installed replacement survives a crash.
  base::Status SyncFolder();
  // Stops appending: the next change must rewrite the journal.
  void Invalidate();

  // Closes the journal for appending and gives up the claim.
  base::Status Close();

 private:
  void Release();

  std::filesystem::path path_;
  std::string claim_;
  int fd_ = -1;  // appends; -1 when the next change must rewrite
};

}  // namespace spool::detail
