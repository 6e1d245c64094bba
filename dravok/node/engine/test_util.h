// Helpers of the engine tests: a scratch folder, waiting for a condition, a free port.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "net/router.h"
#include "net/server.h"

namespace node::enginetest {

class Scratch {
 public:
  Scratch() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "engine-test-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Polls cond every 10 ms for up to about 10 s; the bound only keeps a broken test from hanging.
template <class F>
bool eventually(F cond) {
  for (int i = 0; i < 1000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

// A loopback port that nothing listens on right now.
inline int freePort() {
  net::Router r;
  net::Server srv(net::ServerOptions{}, r.AsService());
  std::string addr = srv.ListenTCP("127.0.0.1:0").value();
  return std::stoi(addr.substr(addr.rfind(':') + 1));
}

}  // namespace node::enginetest
