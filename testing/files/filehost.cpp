/*
 * Runs a loopback HTTPS server whose one handler logs a request, looks the file up by host and
 * path, then stalls, fails or sends it as its Behaviour says. Put and PutShared fill the table the
 * handler reads, and Hits and Count read the log; one mutex guards both. URL and ClientOptions
 * build on the port picked in the constructor.
 */
#include "testing/files/filehost.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "net/router.h"
#include "net/server.h"
#include "net/writer.h"
#include "testing/ca/testca.h"

namespace testfiles {

namespace {

// Drops the port so that requests match the keys Put makes: "files.test:4431" becomes
// "files.test". A bracketed IPv6 host is left whole.
std::string HostOnly(std::string h) {
  if (auto c = h.rfind(':'); c != std::string::npos && h.find(']') == std::string::npos) h.resize(c);
  return h;
}

}  // namespace

FileHost::FileHost(std::vector<std::string> hosts)
    : hosts_(std::move(hosts)), ca_(std::make_unique<testca::TestCA>()) {
  // A client that hangs up mid-reply must make Write fail, not kill the test process with SIGPIPE.
  net::IgnoreSigpipe();
  anchor_ = testca::WriteAnchorFile(*ca_);
  const testca::WebCert web = ca_->IssueWeb(hosts_);

  net::Service svc;
  svc.handler = [this](const net::Request& r, net::ResponseWriter& w) {
    Hit hit{HostOnly(r.headers.Get("Host")), r.path, r.headers.Get("Range"), r.headers.Get("User-Agent")};
    std::shared_ptr<const std::string> body;
    Behaviour b;
    int served = 0;
    {
      std::lock_guard lock(mu_);
      // Logged before the lookup, so Count also sees requests that end in 404.
      hits_.push_back(hit);
      auto it = files_.find(hit.host + hit.path);
      if (it == files_.end()) {
        net::WriteError(w, 404, "not found");
        return;
      }
      // Holding a reference keeps the bytes alive if a Put replaces the entry while this reply is
      // still being sent.
      body = it->second.body;
      b = it->second.b;
      served = it->second.served++;
    }
    const std::string& data = *body;
    // served is the count before this request: with stall = 2, requests 0 and 1 stall and the next
    // one gets status_after_stall.
    if (served < b.stall) {
      w.header().Set("Content-Length", std::to_string(data.size()));
      w.WriteHeader(200);
      size_t off = std::min(b.stall_bytes, data.size());
      if (!w.Write(std::string_view(data).substr(0, off)) || !w.Flush()) return;
      // 500 rounds of 20 ms make the 10 s limit, so at most 500 bytes trickle: with stall_bytes =
      // 100, a 600-byte file completes and a 601-byte one is cut off.
      for (int i = 0; i < 500 && off < data.size(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (r.stop.stop_requested()) return;
        if (!w.Write(std::string_view(data).substr(off++, 1)) || !w.Flush()) return;
      }
      // A file that trickled out whole ends properly; otherwise the reply is cut off.
      if (off < data.size()) w.Abort();
      return;
    }
    int status = served < b.stall ? 0 : (b.stall > 0 ? b.status_after_stall : b.status);
    if (status != 0) {
      net::WriteError(w, status, net::StatusText(status));
      return;
    }
    size_t from = 0;
    std::string range = hit.range;
    if (!range.empty() && !b.ignore_range) {
      if (!range.starts_with("bytes=") || !range.ends_with("-")) {
        net::WriteError(w, 400, "only open ranges");
        return;
      }
      // "bytes=100-" has 10 characters, so 3 are taken from offset 6, giving 100.
      from = std::stoull(range.substr(6, range.size() - 7));
      // An empty file fails here for any start, which keeps data.size() - 1 below from wrapping.
      if (from >= data.size()) {
        w.header().Set("Content-Range", "bytes */" + std::to_string(data.size()));
        net::WriteError(w, 416, "range not satisfiable");
        return;
      }
      w.header().Set("Content-Range",
                     "bytes " + std::to_string(from) + "-" + std::to_string(data.size() - 1) + "/" +
                         std::to_string(data.size()));
      w.WriteHeader(206);
    } else {
      w.WriteHeader(200);
    }
    w.header().Set("Content-Length", std::to_string(data.size() - from));
    constexpr size_t kPiece = 256 << 10;
    for (size_t off = from; off < data.size(); off += kPiece) {
      if (!w.Write(std::string_view(data).substr(off, kPiece))) return;
    }
  };
  net::ServerOptions opts;
  opts.idle_timeout = std::chrono::seconds(30);
  server_ = std::make_unique<net::Server>(opts, std::move(svc));
  auto ctx = testca::WebServerContext(web);
  auto addr = server_->ListenTLS("127.0.0.1:0", ctx.get());
  if (!addr) {
    std::fprintf(stderr, "filehost: %s\n", addr.error().message().c_str());
    std::abort();
  }
  port_ = std::stoi(addr->substr(addr->rfind(':') + 1));
}

// The handler uses mu_, files_ and hits_ through this, so the server must go before they do.
FileHost::~FileHost() {
  server_->Shutdown(std::chrono::seconds(1));
  server_.reset();
}

void FileHost::Put(const std::string& host, const std::string& path, std::string body, Behaviour b) {
  PutShared(host, path, std::make_shared<const std::string>(std::move(body)), b);
}

void FileHost::PutShared(const std::string& host, const std::string& path, std::shared_ptr<const std::string> body,
                         Behaviour b) {
  std::lock_guard lock(mu_);
  // Replacing an entry sets served back to 0, so its stalls start over, while earlier hits stay in
  // the log.
  files_[host + path] = Entry{std::move(body), b, 0};
}

std::string FileHost::URL(const std::string& host, const std::string& path) const {
  return "https://" + host + ":" + std::to_string(port_) + path;
}

net::ClientOptions FileHost::ClientOptions() const {
  net::ClientOptions o;
  for (const auto& h : hosts_) o.resolve.push_back(h + ":" + std::to_string(port_) + ":127.0.0.1");
  o.ca_file = anchor_.string();
  return o;
}

std::vector<Hit> FileHost::Hits() const {
  std::lock_guard lock(mu_);
  return hits_;
}

int FileHost::Count(const std::string& host, const std::string& path) const {
  std::lock_guard lock(mu_);
  int n = 0;
  for (const auto& h : hits_) n += h.host == host && h.path == path;
  return n;
}

}  // namespace testfiles
