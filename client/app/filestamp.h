// What identifies a small file's content without reading it, so a file asked for on every
// request (the local API token, the presets) is read again only when it changed.
//
//   auto stamp = velmor::StatFile(path);
//   if (stamp && stamp == remembered) ...          // unchanged: use what was read before
//   remembered = stamp && Settled(*stamp) ? *stamp : FileStamp{};
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace velmor {

// Device, inode, size and the change and modification times of a file.
struct FileStamp {
  uint64_t dev = 0, ino = 0;
  int64_t size = -1, mtime_s = 0, mtime_ns = 0, ctime_s = 0, ctime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

// The stamp of the regular file at path; none when it cannot be looked at or is not a
// regular file.
std::optional<FileStamp> StatFile(const std::filesystem::path& path);

// Whether the file's times are far enough in the past that any later write must give it
// other times, so the stamp can stand for the content. File times come from a coarse
// clock and a file system's own granularity: times with sub-second parts settle after
// 100 ms (well above a clock tick and the coarsest sub-second granularity, exFAT's 10 ms);
// whole-second times (FAT, old file systems) after two to three seconds.
bool Settled(const FileStamp& stamp);

}  // namespace velmor
