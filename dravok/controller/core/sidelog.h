// A file of lines beside the state file whose lines count only with the state that
// names its length: the account journal and the payout log.
//
// A save appends its lines and flushes them before the state's rename, and the state
// records the length it covers. A failed append (a short write at a full disk, a failed
// flush) leaves the file cut back to the length it had, so that the lines put back for
// the next save are never in the file twice; when even the cut fails, every append is
// refused until a cut succeeds. At start the lines past the loaded state's length are of
// a save that never landed, or of a state put back from a copy: they are moved to a
// side file named with the time and cut off.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"
#include "base/time.h"

namespace controller {

class SideLog {
 public:
  // what names the file in logs and errors ("account journal", "payout log").
  explicit SideLog(std::string what) : what_(std::move(what)) {}
  ~SideLog();
  SideLog(const SideLog&) = delete;
  SideLog& operator=(const SideLog&) = delete;

  // Appends text (whole lines) to the file at path, creating it 0600, and flushes it.
  // Returns the file's length before and after. Empty text only reports the length (0
  // for a missing file).
  base::Result<std::pair<int64_t, int64_t>> Append(const std::string& path, std::string_view text);
  // Cuts the open file back to a length it had (the lines of a save that did not land).
  // A failed cut is remembered: appends are refused until one succeeds.
  base::Status Cut(int64_t length);
  // At start, before anything is appended: bytes past covered are moved to a side file
  // "<path>.cut-<time>" and cut off; returns the length that now counts. Without
  // covered (a state that named no length) the whole file counts. An error (the side
  // file not made, the cut failed) must stop the start: nothing may follow such lines.
  // A file missing or shorter than covered (a state restored without it) is an error
  // naming the file, unless accept_loss: then it is a warning and what is there counts.
  base::Result<int64_t> Trim(const std::string& path, std::optional<int64_t> covered, base::Time now,
                             bool accept_loss = false);

  // Tests: called before the write ("write") and the flush ("sync") of an append and
  // before a cut ("cut"); an error fails that step as the system's would (a failed
  // write has then written half of its text, as a full disk does).
  std::function<base::Status(std::string_view step)> fault;

 private:
  base::Status openLocked(const std::string& path);
  base::Status cutLocked(int64_t length);

  const std::string what_;
  std::mutex mu_;
  int fd_ = -1;
  std::string path_;
  bool torn_ = false;     // the file may end inside a line: start the next on a fresh line
  int64_t cutTo_ = -1;    // a cut that failed: no append until it is done
};

}  // namespace controller
