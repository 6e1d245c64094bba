// The file side of a spool, independent of its value type: the process-wide claim on a
// journal path, replay reading, appends and the compacting rewrite.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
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

  // Appends one whole line (line feed included) with one write call and returns where
  // it starts in the file. A failed or short write closes the journal for appending, so
  // the next change rewrites it instead of appending after a torn line; lines already in
  // the file stay readable.
  base::Result<uint64_t> Append(std::string_view line);

  // Reads size bytes at offset of the file the last successful rename put in place (or,
  // before any, nothing). The file is read through its own descriptor, which outlives
  // failed appends, renames and reopens.
  base::Status ReadAt(uint64_t offset, size_t size, std::string& out) const;

  // Counts renames that put a rewritten file in place. Once it moves, offsets from
  // Append and ReadAt refer to the new file, even when the rewrite then failed.
  uint64_t Generation() const { return generation_; }
  // Bytes in the file ReadAt reads.
  uint64_t Size() const { return size_; }

  // True when appends cannot go on: the journal is not open after a failed rewrite,
  // reopen or append. The next change must rewrite it.
  bool NeedsRewrite() const { return fd_ < 0; }

  // Rewrites the journal from `produce`, which calls the given sink once per line; the
  // lines sit in the new file in that order, back to back from offset 0.
  // Temporary file (path + ".tmp", 0600) written through a 4 KiB buffer, fsynced, renamed
  // over the journal, folder fsynced, journal reopened for appending.
  base::Status Rewrite(const std::function<base::Status(const std::function<base::Status(std::string_view)>&)>& produce);

  // Closes the journal for appending and gives up the claim. ReadAt goes on reading the
  // file as it was until the journal is destroyed: a spool opened on the path after this
  // replaces the file by renaming, never by writing into it.
  base::Status Close();

 private:
  void Release();

  std::filesystem::path path_;
  std::string claim_;
  int fd_ = -1;        // appends; -1 when the next change must rewrite
  int read_fd_ = -1;   // the file in place since the last rename
  uint64_t size_ = 0;  // bytes in that file: where the next append lands
  uint64_t generation_ = 0;
};

}  // namespace spool::detail
