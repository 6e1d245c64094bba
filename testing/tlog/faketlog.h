// A fake transparency log for tests of the log client.
//
// It serves POST /append on 127.0.0.1 (plain HTTP, or TLS with a caller-made
// context): a request whose "Authorization" is "Bearer <token>" and whose body is
// a JSON object is kept as the next entry and answered 200 {"index": n} (n counts
// from 0); a wrong token is answered 401, a body that is not a JSON object 400.
// Scripted answers (Then) replace the next appends' handling.
//
//   faketlog::FakeLog log({.token = "t0k"});
//   auto index = tlog::Append({}, nullptr, log.URL(), "t0k", {.type = "x"});
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "net/http.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace net {
class Server;
}

namespace faketlog {

struct Options {
  std::string token = "log-token";
  // Serve TLS with this context instead of plain HTTP.
  std::shared_ptr<SSL_CTX> tls;
};

// A scripted answer, written as given.
struct Answer {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
};

// One request as the log received it.
struct Seen {
  std::string method;
  std::string target;
  std::string authorization;
  std::string content_type;
  std::string body;
};

class FakeLog {
 public:
  explicit FakeLog(Options opts = {});
  ~FakeLog();
  FakeLog(const FakeLog&) = delete;
  FakeLog& operator=(const FakeLog&) = delete;

  // "http://127.0.0.1:<port>" ("https://" with TLS).
  std::string URL() const;
  void Then(Answer answer);
  // Every request to /append, in order.
  std::vector<Seen> Requests() const;
  // The accepted statements' bodies, by index.
  std::vector<std::string> Entries() const;

 private:
  void Append(const net::Request& req, net::ResponseWriter& w);

  Options opts_;
  mutable std::mutex mu_;
  std::deque<Answer> scripts_;
  std::vector<Seen> seen_;
  std::vector<std::string> entries_;
  net::Router router_;
  std::unique_ptr<net::Server> server_;
  std::string url_;
};

}  // namespace faketlog
