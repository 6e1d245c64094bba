// Shared pieces of the controller tests: a temporary folder and a fake clock.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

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

}  // namespace controller::testing
