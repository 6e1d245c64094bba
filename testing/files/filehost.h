// A fake HTTPS file host: one TLS server (its certificate from a test CA of its own) that
// answers for several host names (a release host, a download proxy, a model hub and its
// mirror), serves files from memory with byte ranges, and can be told to misbehave per
// file (a fixed status, ignoring ranges, stalling). It records every request.
//
//   testfiles::FileHost host({"files.test", "mirror.test"});
//   host.Put("files.test", "/a.bin", bytes);
//   net::Client client(host.ClientOptions());
//   ... fetch host.URL("files.test", "/a.bin") ...
//   EXPECT_EQ(host.Count("files.test", "/a.bin"), 1);
#pragma once

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "net/client.h"

namespace net {
class Server;
}
namespace testca {
class TestCA;
}

namespace testfiles {

struct Behaviour {
  // Answer every request with this status and no body (0 = serve the file).
  int status = 0;
  // Answer a range request with the whole file and 200.
  bool ignore_range = false;
  // The first `stall` requests send `stall_bytes` bytes and then a byte every 20 ms
  // until the file is sent or the client goes away (at most 10 s, then the reply is
  // cut off).
  int stall = 0;
  size_t stall_bytes = 100;
  // After the stalled requests, answer with this status (0 = serve the file).
  int status_after_stall = 0;
};

struct Hit {
  std::string host;
  std::string path;
  std::string range;  // the Range header as sent
  std::string user_agent;
};

class FileHost {
 public:
  explicit FileHost(std::vector<std::string> hosts = {"files.test"});
  ~FileHost();
  FileHost(const FileHost&) = delete;
  FileHost& operator=(const FileHost&) = delete;

  void Put(const std::string& host, const std::string& path, std::string body, Behaviour b = {});
  // Shares one body between several hosts and paths without copying it (large files).
  void PutShared(const std::string& host, const std::string& path, std::shared_ptr<const std::string> body,
                 Behaviour b = {});
  std::string URL(const std::string& host, const std::string& path) const;
  // Options that resolve the host names to the server and trust its certificate.
  net::ClientOptions ClientOptions() const;
  // The test CA's anchor as a file, for other clients (curl --cacert).
  const std::filesystem::path& CertFile() const { return anchor_; }
  int Port() const { return port_; }

  std::vector<Hit> Hits() const;
  int Count(const std::string& host, const std::string& path) const;

 private:
  struct Entry {
    std::shared_ptr<const std::string> body;
    Behaviour b;
    int served = 0;
  };
  struct Impl;
  std::vector<std::string> hosts_;
  std::unique_ptr<testca::TestCA> ca_;
  std::filesystem::path anchor_;
  mutable std::mutex mu_;
  std::map<std::string, Entry> files_;  // key: host + path
  std::vector<Hit> hits_;
  std::unique_ptr<net::Server> server_;
  int port_ = 0;
};

}  // namespace testfiles
