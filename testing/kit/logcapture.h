// Collects the process's log lines while alive, for tests that check what was logged.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"

namespace testkit {

class LogCapture {
 public:
  LogCapture() {
    base::log::SetSink(base::log::Format::kText, [this](std::string_view line) {
      std::lock_guard l(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { base::log::SetSink(base::log::Format::kText, nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The lines that hold text.
  std::vector<std::string> With(std::string_view text) {
    std::lock_guard l(mu_);
    std::vector<std::string> out;
    for (const auto& line : lines_) {
      if (line.find(text) != std::string::npos) out.push_back(line);
    }
    return out;
  }
  bool Has(std::string_view text) { return !With(text).empty(); }
  // Every line so far, joined as they came.
  std::string Text() {
    std::lock_guard l(mu_);
    std::string out;
    for (const auto& line : lines_) out += line;
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace testkit
