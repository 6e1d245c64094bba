// Test kit of the local server's tests: a server on a loopback port over a scratch data
// folder, fake sharing and platform parts, and a raw HTTP/1.1 client that sends exactly
// the header fields a case names.
#pragma once

#include <stdlib.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "client/app/main/server.h"
#include "client/app/slots.h"
#include "client/app/store.h"
#include "net/client.h"
#include "net/server.h"

namespace velmor::testkit {

namespace fs = std::filesystem;

class Scratch {
 public:
  Scratch() {
    char tmpl[] = "/tmp/velmor_srv_XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

class FakeSharing : public Sharing {
 public:
  explicit FakeSharing(fs::path dir) : dir_(std::move(dir)) {}
  ShareStatus Status() override { return ShareStatus{.state = "off"}; }
  std::vector<GPU> GPUs() override { return gpus; }
  void Apply() override { ++applies; }
  void Stop() override { ++stops; }
  std::string LogTail(size_t) override { return log; }
  fs::path Dir() const override { return dir_; }

  std::atomic<int> applies{0}, stops{0};
  std::string log;
  std::vector<GPU> gpus;

 private:
  fs::path dir_;
};

class FakeTarget : public PlatformTarget {
 public:
  FakeTarget(Store& store, std::string base) : store_(store), base_(std::move(base)) {}
  std::string Base() const override {
    std::lock_guard l(mu_);
    return base_;
  }
  void SetBase(std::string b) {
    std::lock_guard l(mu_);
    base_ = std::move(b);
  }
  std::string Key() const override { return store_.Key(); }
  std::shared_ptr<net::Transport> Transport() const override { return client_; }

 private:
  Store& store_;
  mutable std::mutex mu_;
  std::string base_;
  std::shared_ptr<net::Client> client_ = std::make_shared<net::Client>();
};

struct RawResponse {
  int status = 0;
  net::Headers headers;
  std::string body;
};

// The answer read off a connection: status, headers and body (a chunked one decoded).
inline RawResponse ParseRawResponse(const std::string& all) {
  RawResponse out;
  size_t end = all.find("\r\n\r\n");
  if (end == std::string::npos || all.size() < 12) return out;
  out.status = std::stoi(all.substr(9, 3));
  size_t at = all.find("\r\n") + 2;
  while (at < end) {
    size_t nl = all.find("\r\n", at);
    std::string line = all.substr(at, nl - at);
    size_t colon = line.find(':');
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    out.headers.Add(line.substr(0, colon), value);
    at = nl + 2;
  }
  std::string rest = all.substr(end + 4);
  if (out.headers.Get("Transfer-Encoding") == "chunked") {
    size_t p = 0;
    for (;;) {
      size_t nl = rest.find("\r\n", p);
      if (nl == std::string::npos) break;
      size_t n = std::stoul(rest.substr(p, nl - p), nullptr, 16);
      if (n == 0) break;
      out.body += rest.substr(nl + 2, n);
      p = nl + 2 + n + 2;
    }
  } else {
    out.body = rest;
  }
  return out;
}

// Writes the request text on a new connection, then (when half_close) ends the sending
// side, and reads the whole answer.
inline RawResponse RawExchange(int port, const std::string& text, bool half_close) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return {};
  }
  (void)!::write(fd, text.data(), text.size());
  if (half_close) ::shutdown(fd, SHUT_WR);
  std::string all;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    all.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return ParseRawResponse(all);
}

// Sends one request on a new connection ("Connection: close" added) and reads the whole
// answer; a chunked body is decoded.
inline RawResponse RawRequest(int port, const std::string& method, const std::string& target,
                              const std::vector<std::pair<std::string, std::string>>& headers,
                              const std::string& body = "") {
  std::string req = method + " " + target + " HTTP/1.1\r\n";
  for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
  req += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  return RawExchange(port, req, false);
}

// Sends only the head of a request that announces a body of length bytes, then ends the
// sending side: a server that waits for the body gets none and gives no answer.
inline RawResponse RawHeadOnly(int port, const std::string& method, const std::string& target,
                               const std::vector<std::pair<std::string, std::string>>& headers, size_t length) {
  std::string req = method + " " + target + " HTTP/1.1\r\n";
  for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
  req += "Content-Length: " + std::to_string(length) + "\r\n\r\n";
  return RawExchange(port, req, true);
}

// A velmor server on 127.0.0.1 over a scratch data folder.
class ServerFixture {
 public:
  ServerFixture() {
    store = std::move(*OpenStore(tmp.path(), "https://gateway.example"));
    sharing = std::make_shared<FakeSharing>(tmp.path());
    target = std::make_shared<FakeTarget>(*store, "https://gateway.example");
    srv = std::make_unique<Server>(*store, target, sharing, "0.3.5");
    srv->own_folders = [] { return std::vector<std::string>{}; };
    srv->autostart.dir = tmp.path() / "autostart";
    srv->autostart.exe = "/opt/velmor/velmor";
  }
  ~ServerFixture() {
    if (http) http->Shutdown(std::chrono::seconds(1));
  }

  // Builds the route table (after the test bound its slots) and starts serving.
  void Start() {
    service = srv->Handler("0");
    http = std::make_unique<net::Server>(net::ServerOptions{}, service);
    auto bound = http->ListenTCP("127.0.0.1:0");
    port = std::stoi(bound->substr(bound->rfind(':') + 1));
    host = "127.0.0.1:" + std::to_string(port);
  }

  std::vector<std::pair<std::string, std::string>> PageHeaders(bool ondrel = true) const {
    std::vector<std::pair<std::string, std::string>> h = {
        {"Host", host}, {"Cookie", std::string(kSessionCookie) + "=" + srv->Session()}};
    if (ondrel) h.emplace_back("X-Ondrel", "1");
    return h;
  }
  RawResponse Page(const std::string& method, const std::string& target, const std::string& body = "") const {
    return RawRequest(port, method, target, PageHeaders(), body);
  }

  Scratch tmp;
  std::unique_ptr<Store> store;
  std::shared_ptr<FakeSharing> sharing;
  std::shared_ptr<FakeTarget> target;
  std::unique_ptr<Server> srv;
  net::Service service;
  std::unique_ptr<net::Server> http;
  int port = 0;
  std::string host;
};

}  // namespace velmor::testkit
