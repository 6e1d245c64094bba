// Shared pieces of the client's tests: a temporary data folder, a test CA with one web
// certificate for the loopback names the tests use, a page request helper, and a
// closed loopback port.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "client/app/store.h"
#include "net/recorder.h"
#include "net/request.h"
#include "testing/ca/testca.h"

namespace velmor::testutil {

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/velmor_app_XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// One CA and one web certificate shared by a test binary's fakes.
struct WebPKI {
  testca::TestCA ca;
  testca::WebCert cert;
  std::string anchor;  // file with the CA certificate
  WebPKI()
      : cert(ca.IssueWeb({"gw.test", "own.test", "chat.test", "127.0.0.1", "127.0.0.2", "127.0.0.3"})),
        anchor(testca::WriteAnchorFile(ca).string()) {}
  std::shared_ptr<SSL_CTX> Server() const { return testca::WebServerContext(cert); }
};

inline WebPKI& PKI() {
  static WebPKI* pki = new WebPKI();
  return *pki;
}

// A page request with the target split as the server would.
inline net::Request PageRequest(std::string method, std::string target, std::string body = "") {
  net::Request r;
  r.method = std::move(method);
  r.target = target;
  size_t q = target.find('?');
  r.path = target.substr(0, q);
  if (q != std::string::npos) {
    r.raw_query = target.substr(q + 1);
    r.query = net::ParseQuery(r.raw_query);
  }
  r.body = std::move(body);
  return r;
}

// The message of a page API error reply, or "" when the body is not one.
inline std::string ErrorMessage(const std::string& body) {
  auto v = base::json::Parse(body);
  if (!v) return "";
  const auto* e = v->Find("error");
  const auto* m = e ? e->Find("message") : nullptr;
  return m ? m->str() : "";
}

// A loopback port on which nothing listens (bound, then closed).
inline int ClosedPort(const char* ip = "127.0.0.1") {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, ip, &a.sin_addr);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

}  // namespace velmor::testutil
