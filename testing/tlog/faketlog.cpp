/*
 * Serves POST /append from a loopback server and keeps the requests and accepted statements in
 * memory. Append records a request first, then either plays the next scripted answer or checks the
 * token and body itself. The server's handler and the test share the scripts, requests and entries
 * under mu_, and the getters return copies.
 */
#include "testing/tlog/faketlog.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <mutex>
#include <utility>

#include "base/json.h"
#include "base/strings.h"
#include "net/server.h"

namespace faketlog {

FakeLog::FakeLog(Options opts) : opts_(std::move(opts)) {
  // The TLS server's close_notify goes out with write(2); a client that already
  // left must cost an error, not the test process.
  static std::once_flag sigpipe;
  std::call_once(sigpipe, [] { std::signal(SIGPIPE, SIG_IGN); });
  router_.Handle("POST", "/append",
                 [this](const net::Request& r, net::ResponseWriter& w) { Append(r, w); });
  // Port 0 lets the system choose a free port; the address returned by the listen call becomes
  // part of url_.
  server_ = std::make_unique<net::Server>(net::ServerOptions{}, router_.AsService());
  auto addr = opts_.tls ? server_->ListenTLS("127.0.0.1:0", opts_.tls.get())
                        : server_->ListenTCP("127.0.0.1:0");
  if (!addr) {
    std::fprintf(stderr, "fake log: %s\n", addr.error().message().c_str());
    std::abort();
  }
  url_ = base::StrCat(opts_.tls ? "https://" : "http://", *addr);
}

FakeLog::~FakeLog() {
  // The server goes before the other members because its handler uses the lock, lists and router
  // of this object.
  server_->Shutdown(std::chrono::seconds(1));
  server_.reset();
}

std::string FakeLog::URL() const { return url_; }

void FakeLog::Then(Answer answer) {
  std::lock_guard l(mu_);
  scripts_.push_back(std::move(answer));
}

std::vector<Seen> FakeLog::Requests() const {
  std::lock_guard l(mu_);
  return seen_;
}

std::vector<std::string> FakeLog::Entries() const {
  std::lock_guard l(mu_);
  return entries_;
}

void FakeLog::Append(const net::Request& req, net::ResponseWriter& w) {
  std::optional<Answer> answer;
  int64_t index = -1;
  {
    std::lock_guard l(mu_);
    seen_.push_back({req.method, req.target, req.headers.Get("Authorization"),
                     req.headers.Get("Content-Type"), req.body});
    // A script takes precedence over the token check and is used up by one request, which then
    // adds no entry.
    if (!scripts_.empty()) {
      answer = std::move(scripts_.front());
      scripts_.pop_front();
    } else if (req.headers.Get("Authorization") == "Bearer " + opts_.token) {
      auto v = base::json::Parse(req.body);
      if (v && v->kind() == base::json::Value::Kind::kObject) {
        // The index is the list size before the push, so the first entry gets 0. Holding mu_
        // across both steps keeps indices matched to positions under concurrent appends.
        index = static_cast<int64_t>(entries_.size());
        entries_.push_back(req.body);
      }
    }
  }
  if (answer) {
    w.header().Set("Content-Type", answer->content_type);
    w.WriteHeader(answer->status);
    w.Write(answer->body);
    return;
  }
  if (req.headers.Get("Authorization") != "Bearer " + opts_.token)
    return net::WriteError(w, 401, "unauthorized");
  // With the right token, index is still -1 only if the body did not parse or was not an object.
  if (index < 0) return net::WriteError(w, 400, "statement must be a JSON object");
  net::WriteJSONText(w, base::StrCat("{\"index\":", index, "}"));
}

}  // namespace faketlog
