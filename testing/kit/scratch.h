// Small helpers shared by many tests: a scratch folder removed at the end, a bounded
// wait for a condition, and a loopback port nothing listens on.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "net/router.h"
#include "net/server.h"

namespace testkit {

class Scratch {
 public:
  Scratch() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "dv-test-XXXXXX").string();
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
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Polls cond every 10 ms for up to about 20 s; the bound only keeps a broken test from hanging.
template <class F>
bool eventually(F cond) {
  for (int i = 0; i < 2000; ++i) {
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

// A free loopback port p whose partner p + offset is free too, for a program that also
// listens at a fixed distance from its own port (the node's engines at port + 1000).
inline int freePortWith(int offset) {
  for (int i = 0; i < 100; ++i) {
    const int p = freePort();
    if (p + offset > 65535) continue;
    net::Router r;
    net::Server srv(net::ServerOptions{}, r.AsService());
    if (srv.ListenTCP("127.0.0.1:" + std::to_string(p + offset))) return p;
  }
  return freePort();
}

}  // namespace testkit
