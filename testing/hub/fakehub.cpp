/*
 * Serves stored byte strings over HTTP or HTTPS on a loopback port and spoils chosen answers on
 * request. The constructors build the State and start a server whose handler runs Serve against
 * it, while the test calls Put, Script and the readers; one mutex guards what both sides touch. A
 * request is recorded first, then takes the oldest fault queued for its path, and is then answered
 * from that fault, the file or both. A stalled answer waits on the condition variable until
 * Release or the request's stop token wakes it.
 */
#include "testing/hub/fakehub.h"

#include <openssl/ssl.h>

#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>

#include "base/strings.h"
#include "net/server.h"
#include "net/writer.h"
#include "testing/ca/testca.h"

namespace fakehub {

// mu guards files, script, seen and released; ctx and server are set during construction and used
// without it. server is declared last so that it is destroyed first, while the members its handler
// uses still exist.
struct FakeHub::State {
  std::mutex mu;
  // The stall waits with a stop token, which std::condition_variable cannot take.
  std::condition_variable_any cv;
  std::map<std::string, std::shared_ptr<const std::string>> files;
  std::map<std::string, std::deque<Action>> script;
  std::vector<Seen> seen;
  bool released = false;
  std::shared_ptr<SSL_CTX> ctx;
  std::unique_ptr<net::Server> server;
};

namespace {

[[noreturn]] void Die(const std::string& what) {
  std::cerr << "fake hub: " << what << "\n";
  std::abort();
}

// "bytes=N-" or "bytes=N-M"; nullopt when absent or malformed (then the whole file).
std::optional<std::pair<uint64_t, std::optional<uint64_t>>> ParseRange(std::string_view v) {
  // "bytes=100-" gives 100 with no end. A suffix range such as "bytes=-5" and a list such as
  // "bytes=0-1,5-6" count as malformed, since each number must fill its whole side of the first
  // dash.
  if (!v.starts_with("bytes=")) return std::nullopt;
  v.remove_prefix(6);
  size_t dash = v.find('-');
  if (dash == std::string_view::npos || dash == 0) return std::nullopt;
  uint64_t first = 0;
  auto r = std::from_chars(v.data(), v.data() + dash, first);
  if (r.ec != std::errc() || r.ptr != v.data() + dash) return std::nullopt;
  std::string_view rest = v.substr(dash + 1);
  if (rest.empty()) return std::make_pair(first, std::optional<uint64_t>());
  uint64_t last = 0;
  auto r2 = std::from_chars(rest.data(), rest.data() + rest.size(), last);
  if (r2.ec != std::errc() || r2.ptr != rest.data() + rest.size() || last < first) return std::nullopt;
  return std::make_pair(first, std::optional<uint64_t>(last));
}

// Writes data in pieces; false once the client has gone.
bool WriteBody(net::ResponseWriter& w, std::string_view data) {
  // A 600 KiB body goes out as 256, 256 and 88 KiB; an empty one makes no write and still returns
  // true.
  constexpr size_t kPiece = 256 << 10;
  for (size_t off = 0; off < data.size(); off += kPiece)
    if (!w.Write(data.substr(off, kPiece))) return false;
  return true;
}

void Serve(FakeHub::State& st, const net::Request& req, net::ResponseWriter& w) {
  std::shared_ptr<const std::string> file;
  std::optional<Action> action;
  size_t at;
  {
    std::lock_guard<std::mutex> l(st.mu);
    st.seen.push_back(Seen{req.method, req.target, req.headers, 0});
    at = st.seen.size() - 1;
    // Copying the pointer keeps these bytes alive after the lock is dropped, so a later Put can
    // replace the file while this answer is still being sent.
    if (auto it = st.files.find(req.path); it != st.files.end()) file = it->second;
    if (auto it = st.script.find(req.path); it != st.script.end() && !it->second.empty()) {
      // The fault is used up here, even if the request then ends in 405 or 404.
      action = it->second.front();
      it->second.pop_front();
    }
  }
  // Called before the answer is written, so a client that has its answer already finds the status
  // in Requests().
  auto answered = [&](int status) {
    std::lock_guard<std::mutex> l(st.mu);
    st.seen[at].status = status;
  };
  // Comes before the method and file checks, so a scripted status also answers a POST or a path
  // that was never Put.
  if (action && action->kind == Fault::kStatus) {
    answered(action->status);
    if (!action->location.empty()) w.header().Set("Location", action->location);
    net::WriteText(w, action->status, action->body);
    return;
  }
  if (req.method != "GET" && req.method != "HEAD") {
    answered(405);
    net::WriteError(w, 405, "method not allowed");
    return;
  }
  if (!file) {
    answered(404);
    net::WriteError(w, 404, "not found");
    return;
  }
  const std::string& data = *file;
  // Needs the file, whose size goes into Content-Range; an unknown path has already been answered
  // 404.
  if (action && action->kind == Fault::k416) {
    answered(416);
    w.header().Set("Content-Range", base::StrCat("bytes */", data.size()));
    net::WriteError(w, 416, "range not satisfiable");
    return;
  }
  // first and last are both inclusive. For a 10-byte file, "bytes=4-99" leaves last at 9, so the
  // body is 9 - 4 + 1 = 6 bytes and Content-Range reads "bytes 4-9/10".
  uint64_t first = 0, last = data.empty() ? 0 : data.size() - 1;
  int status = 200;
  auto range = ParseRange(req.headers.Get("Range"));
  if (range && !(action && action->kind == Fault::kFullBody)) {
    // An empty file has no first byte, so any well-formed range on it ends here.
    if (range->first >= data.size()) {
      answered(416);
      w.header().Set("Content-Range", base::StrCat("bytes */", data.size()));
      net::WriteError(w, 416, "range not satisfiable");
      return;
    }
    first = range->first;
    if (range->second && *range->second < last) last = *range->second;
    status = 206;
    w.header().Set("Content-Range", base::StrCat("bytes ", first, "-", last, "/", data.size()));
  }
  std::string_view body(data);
  body = data.empty() ? std::string_view() : body.substr(first, last - first + 1);
  answered(status);
  w.header().Set("Content-Type", "application/octet-stream");
  w.header().Set("Accept-Ranges", "bytes");
  w.header().Set("Content-Length", std::to_string(body.size()));
  w.WriteHeader(status);
  // HEAD gets the same status and length as GET but no body, so a cut or stall has no effect on
  // it.
  if (req.method == "HEAD") return;
  if (action && (action->kind == Fault::kCut || action->kind == Fault::kStall)) {
    // after counts from the start of the selected range, not of the file, and is capped at the
    // body's length. The full length is already announced, so the client can tell that bytes are
    // missing.
    uint64_t n = std::min<uint64_t>(action->after, body.size());
    if (!WriteBody(w, body.substr(0, n)) || !w.Flush()) return;
    if (action->kind == Fault::kCut) {
      w.Abort();
      return;
    }
    std::unique_lock<std::mutex> l(st.mu);
    // Returns at once if Release has already been called, since released is never reset. A stop
    // request ends the wait too, and then the handler just returns.
    st.cv.wait(l, req.stop, [&] { return st.released; });
    if (!st.released) return;
    l.unlock();
    w.Abort();
    return;
  }
  WriteBody(w, body);
}

}  // namespace

FakeHub::FakeHub(const testca::TestCA& ca, std::vector<std::string> hosts)
    : state_(std::make_shared<State>()), scheme_("https") {
  auto web = ca.IssueWeb(hosts);
  state_->ctx = testca::WebServerContext(web);
  Start(state_->ctx.get());
}

FakeHub::FakeHub() : state_(std::make_shared<State>()), scheme_("http") { Start(nullptr); }

// A null ctx means plain HTTP. Port 0 lets the system pick a free port, which is read back from
// the address the listen call returns. A failure aborts the process, so a constructed hub is
// always listening.
void FakeHub::Start(void* ctx) {
  net::ServerOptions opts;
  opts.min_workers = 2;
  State* st = state_.get();
  state_->server = std::make_unique<net::Server>(
      opts, net::Service{[st](const net::Request& req, net::ResponseWriter& w) { Serve(*st, req, w); }});
  auto addr = ctx ? state_->server->ListenTLS("127.0.0.1:0", static_cast<SSL_CTX*>(ctx))
                  : state_->server->ListenTCP("127.0.0.1:0");
  if (!addr) Die(addr.error().message());
  auto hp = net::SplitHostPort(*addr);
  if (!hp) Die(hp.error().message());
  port_ = hp->second;
}

FakeHub::~FakeHub() {
  // Wakes stalled handlers before the server is shut down.
  Release();
  state_->server->Shutdown(std::chrono::milliseconds(0));
}

std::string FakeHub::URL(std::string_view host) const { return base::StrCat(scheme_, "://", host, ":", port_); }

std::string FakeHub::Resolve(std::string_view host) const { return base::StrCat(host, ":", port_, ":127.0.0.1"); }

void FakeHub::Put(std::string path, std::string content) {
  auto data = std::make_shared<const std::string>(std::move(content));
  std::lock_guard<std::mutex> l(state_->mu);
  state_->files[std::move(path)] = std::move(data);
}

void FakeHub::Script(std::string path, Action action) {
  std::lock_guard<std::mutex> l(state_->mu);
  state_->script[std::move(path)].push_back(std::move(action));
}

void FakeHub::Release() {
  {
    std::lock_guard<std::mutex> l(state_->mu);
    state_->released = true;
  }
  state_->cv.notify_all();
}

std::vector<Seen> FakeHub::Requests() const {
  std::lock_guard<std::mutex> l(state_->mu);
  return state_->seen;
}

std::vector<Seen> FakeHub::RequestsFor(std::string_view path) const {
  std::vector<Seen> out;
  std::lock_guard<std::mutex> l(state_->mu);
  for (const auto& s : state_->seen) {
    std::string_view p(s.target);
    // "/m/a.gguf?x=1" is compared as "/m/a.gguf", so the query does not matter.
    if (size_t q = p.find('?'); q != std::string_view::npos) p = p.substr(0, q);
    if (p == path) out.push_back(s);
  }
  return out;
}

void FakeHub::ClearRequests() {
  std::lock_guard<std::mutex> l(state_->mu);
  state_->seen.clear();
}

}  // namespace fakehub
