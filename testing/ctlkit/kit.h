// Shared pieces of the controller tests: a temporary folder and a fake clock.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "base/time.h"
#include "dravok/controller/core/controller.h"

namespace controller::testing {

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/controller-test-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline base::Time T0() { return base::Time::FromUnix(1767323045, 250000000); }

// A controller on a fake clock, without a state path.
inline std::unique_ptr<Controller> NewTestController(base::Clock& clock) {
  auto c = NewController({});
  c->Clock = &clock;
  return c;
}

// Collects the log lines written while it lives.
class LogLines {
 public:
  LogLines() {
    base::log::SetSink(base::log::Format::kText, [this](std::string_view line) {
      std::lock_guard<std::mutex> l(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogLines() { base::log::SetSink(base::log::Format::kText, nullptr); }
  // Lines holding every one of the texts.
  size_t Count(std::initializer_list<std::string_view> texts) {
    std::lock_guard<std::mutex> l(mu_);
    size_t n = 0;
    for (const auto& line : lines_) {
      bool all = true;
      for (auto t : texts) all = all && line.find(t) != std::string::npos;
      n += all;
    }
    return n;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace controller::testing
