// A warning about a failure that may repeat every few seconds (a peer that is away): said
// once, again when the error changes, or after a quiet spell that doubles each time, and
// once more, at INFO, when the failure ends. An error's text is compared without its
// timings ("after 0 ms" and "after 1 ms" are the same failure).
//
//   base::log::RepeatedFailure report_log("report", "report delivered again");
//   if (!st) report_log.Failed(st.error(), clock.Now()); else report_log.Succeeded();
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/time.h"

namespace base::log {

// The text with every number that carries a time unit ("12 ms", "1.5s", "3us") made "N":
// what stays when the timings of two tries of one failure are set aside.
std::string WithoutTimings(std::string_view text);

class RepeatedFailure {
 public:
  // count_key names the attribute that counts the failures so far.
  RepeatedFailure(std::string message, std::string again_message,
                  Duration first_repeat = std::chrono::minutes(1), Duration longest = std::chrono::hours(1),
                  std::string count_key = "failed");

  // One failure: returns whether it was logged (as WARN message err=... <count_key>=N).
  bool Failed(const ::base::Error& err, Time now);
  // The failing has ended: logs again_message (INFO, failed=N) when anything had failed.
  void Succeeded();
  int64_t failures() const { return failures_; }

 private:
  std::string message_, again_, count_key_;
  Duration first_, longest_, gap_;
  int64_t failures_ = 0;
  std::string last_;
  Time next_;
};

}  // namespace base::log
