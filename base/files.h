// File helpers: atomic replace, exclusive create, append, bounded reads, folders,
// a join that stays inside its base, and executable replacement.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace base {

// Modes: keys, tokens, accounts and state are owner-only; data folders too;
// public data and caches are world-readable; engine folders and programs 0755.
inline constexpr mode_t kModePrivate = 0600;
inline constexpr mode_t kModeDir = 0700;
inline constexpr mode_t kModePublic = 0644;
inline constexpr mode_t kModeExec = 0755;

inline constexpr size_t kDefaultReadLimit = size_t{64} << 20;  // 64 MiB

// Writes all of data to fd, resuming after short writes and EINTR. A write that fails,
// or writes nothing, ends it with an error "write <what>: <reason>". write_fn replaces
// write(2) in tests.
using WriteFn = ssize_t (*)(int fd, const void* data, size_t size);
Status WriteFull(int fd, std::string_view data, std::string_view what, WriteFn write_fn = nullptr);

// What WriteFileAtomic tells beyond its status, and a test's way to fail its steps.
struct AtomicWriteSteps {
  // Called before each step ("write", "sync", "rename", "dir sync"); an error fails
  // that step as the system's would.
  std::function<Status(std::string_view step)> fault;
  // Set once the new file is in place: a failure after it (the folder's sync) means
  // the new file landed and only its durability is unknown.
  bool renamed = false;
};

// Writes data to a new temporary file beside path (exact mode, umask ignored),
// fsyncs it, renames it over path and fsyncs the folder. On any failure before the
// rename the temporary file is removed and the old file, if any, is left untouched;
// steps->renamed tells a failed folder sync (the new file is in place) from those.
Status WriteFileAtomic(const std::filesystem::path& path, std::string_view data,
                       mode_t mode = kModePrivate, AtomicWriteSteps* steps = nullptr);

// Flushes a folder's entries (a rename or a new name in it) to disk.
Status SyncDir(const std::filesystem::path& dir);

// Creates path with O_EXCL (never over an existing file or link) and writes data,
// fsyncing file and folder. An existing path is the error "<path>: file exists".
// A partly written file is removed on failure.
Status CreateFileExclusive(const std::filesystem::path& path, std::string_view data,
                           mode_t mode = kModePrivate);

// Appends data with O_APPEND, creating the file with exactly mode when absent.
// Nothing is fsynced.
Status AppendFile(const std::filesystem::path& path, std::string_view data,
                  mode_t mode = kModePrivate);

// Reads a whole file; a file longer than max_bytes is an error.
Result<std::string> ReadFile(const std::filesystem::path& path,
                             size_t max_bytes = kDefaultReadLimit);

// Like ReadFile, but an absent file (ENOENT) is nullopt; every other failure is an error.
Result<std::optional<std::string>> ReadFileIfExists(const std::filesystem::path& path,
                                                    size_t max_bytes = kDefaultReadLimit);

// Creates the folder and missing parents (new ones get mode); an existing
// folder is accepted as it is. A non-folder in the way is an error.
Status EnsureDir(const std::filesystem::path& path, mode_t mode = kModeDir);

// Joins a relative path from outside input onto base. Refuses an empty name,
// an absolute path, NUL bytes, and anything that after lexical normalisation
// names base itself or leaves it ("..", "a/../..").
Result<std::filesystem::path> SafeJoin(const std::filesystem::path& base,
                                       std::string_view relative);

// Replaces the program at target with new_file (same file system): the old one
// is moved to "<target>.old" (an earlier ".old" is replaced), new_file is made
// executable (0755) and moved in; if that fails the old one is moved back.
Status ReplaceExecutable(const std::filesystem::path& target,
                         const std::filesystem::path& new_file);

}  // namespace base
