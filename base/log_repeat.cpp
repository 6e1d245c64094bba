/*
 * Limits how often a recurring failure is logged. Each error text is stripped of its timings and
 * compared with the last one logged; a new text is logged at once, the same text only after a
 * growing gap. Success reports the total and resets the state for the next run of failures.
 */
#include "base/log_repeat.h"

#include <algorithm>
#include <cctype>

#include "base/log.h"

namespace base::log {

std::string WithoutTimings(std::string_view text) {
  static constexpr std::string_view kUnits[] = {"ns", "us", "µs", "ms", "s", "m", "h"};
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // A digit inside a word, as in "node12", does not start a number.
    const bool starts_word = i == 0 || !std::isalnum(static_cast<unsigned char>(text[i - 1]));
    if (!std::isdigit(c) || !starts_word) {
      out.push_back(text[i++]);
      continue;
    }
    size_t j = i;
    while (j < text.size() && (std::isdigit(static_cast<unsigned char>(text[j])) || text[j] == '.')) ++j;
    size_t k = j;
    if (k < text.size() && text[k] == ' ') ++k;
    bool timed = false;
    for (std::string_view u : kUnits) {
      if (text.substr(k).starts_with(u)) {
        const size_t end = k + u.size();
        // The unit must end the word. "10001 milliseconds" matches "m" but goes on with a letter,
        // so it stays unchanged.
        if (end == text.size() || !std::isalnum(static_cast<unsigned char>(text[end]))) {
          out.append("N").append(text.substr(j, end - j));
          i = end;
          timed = true;
          break;
        }
      }
    }
    if (!timed) {
      out.append(text.substr(i, j - i));
      i = j;
    }
  }
  return out;
}

RepeatedFailure::RepeatedFailure(std::string message, std::string again_message, Duration first_repeat,
                                 Duration longest, std::string count_key)
    : message_(std::move(message)),
      again_(std::move(again_message)),
      count_key_(std::move(count_key)),
      first_(first_repeat),
      longest_(longest),
      gap_(first_repeat) {}

bool RepeatedFailure::Failed(const ::base::Error& err, Time now) {
  // Counted before the early return, so the next logged line includes the suppressed failures.
  ++failures_;
  const std::string text = WithoutTimings(err.message());
  const bool changed = text != last_;
  if (!changed && now < next_) return false;
  if (changed) gap_ = first_;
  Warn(message_, {{"err", err}, {count_key_, failures_}});
  last_ = text;
  next_ = now + gap_;
  // With the default gaps, lines come at 0, 1, 3 and 7 minutes, until the gap reaches longest_.
  gap_ = std::min(gap_ * 2, longest_);
  return true;
}

void RepeatedFailure::Succeeded() {
  if (failures_ == 0) return;
  Info(again_, {{count_key_, failures_}});
  failures_ = 0;
  // Forgetting the text lets the same error be logged at once after a recovery.
  last_.clear();
  gap_ = first_;
}

}  // namespace base::log
