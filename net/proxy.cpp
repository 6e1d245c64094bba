/*
 * Forwards a request to one upstream and passes the answer back as it arrives. Serve builds the
 * upstream request without hop-by-hop fields, lets the rewrite hook change or refuse it, then
 * streams it through the transport, whose callbacks write to the client. Until the head has been
 * passed on, a failure can be answered by on_error; after that the reply can only be aborted.
 */
#include "net/proxy.h"

#include "base/strings.h"

namespace net {

std::vector<std::string> HopByHop(const Headers& h) {
  std::vector<std::string> out = {"Connection", "Keep-Alive", "Proxy-Connection", "Transfer-Encoding",
                                  "Upgrade",    "Te",         "Trailer"};
  for (const std::string& v : h.Values("Connection")) {
    for (const std::string& item : base::Split(v, ',')) {
      std::string_view name = base::TrimSpace(item);
      if (!name.empty()) out.push_back(CanonicalHeaderKey(name));
    }
  }
  return out;
}

// Repeated fields stay separate, since each is added rather than set.
void CopyHeaders(const Headers& from, Headers& to, const std::vector<std::string>& skip) {
  for (const auto& [name, value] : from.fields()) {
    bool drop = false;
    for (const std::string& s : skip)
      if (base::EqualFold(name, s)) drop = true;
    if (!drop) to.Add(CanonicalHeaderKey(name), value);
  }
}

ReverseProxy::ReverseProxy(ReverseProxyOptions opts) : opts_(std::move(opts)) {
  while (!opts_.upstream.empty() && opts_.upstream.back() == '/') opts_.upstream.pop_back();
  if (!opts_.transport) opts_.transport = std::make_shared<Client>();
  if (!opts_.on_error)
    opts_.on_error = [](const Request&, ResponseWriter& w, const base::Error&) { WriteError(w, 502, "bad gateway"); };
}

void ReverseProxy::Serve(const Request& req, ResponseWriter& w) const { Serve(req, w, req.target); }

void ReverseProxy::Serve(const Request& req, ResponseWriter& w, std::string_view target) const {
  ClientRequest up;
  up.method = req.method;
  up.url = base::StrCat(opts_.upstream, target.empty() ? std::string_view("/") : target);
  std::vector<std::string> skip = HopByHop(req.headers);
  skip.push_back("Host");            // the client names the upstream itself
  skip.push_back("Content-Length");  // set from the body
  CopyHeaders(req.headers, up.headers, skip);
  up.body = req.body;
  up.stop = req.stop;
  if (opts_.rewrite) {
    if (auto st = opts_.rewrite(req, up); !st) {
      opts_.on_error(req, w, st.error());
      return;
    }
  }

  bool started = false;
  const ClientResponse* up_head = nullptr;
  auto result = opts_.transport->Stream(
      up,
      [&](const ClientResponse& head) {
        started = true;
        // The body callback reads last_piece through this pointer, so the transport must keep that
        // head object alive and current until Stream returns.
        up_head = &head;
        CopyHeaders(head.headers, w.header(), HopByHop(head.headers));
        w.WriteHeader(head.status);
        // The head goes out at once, unless the body's first bytes are already here: then
        // it leaves with them.
        return head.head_with_body || w.Flush();
      },
      [&](std::string_view piece) {
        // The body's last piece leaves with the reply's end, in one write.
        return w.Write(piece) && ((up_head && up_head->last_piece) || w.Flush());
      });
  if (!result) {
    // Once the head is out its status cannot be replaced; aborting keeps a cut-off body from
    // passing for a complete one. A client that has left gets no error answer either.
    if (!started && !req.stop.stop_requested()) opts_.on_error(req, w, result.error());
    else w.Abort();
    return;
  }
  // Trailers are known only after the whole body, so they are copied last.
  CopyHeaders(result->trailers, w.trailers(), {});
}

Handler ReverseProxy::AsHandler() const {
  return [this](const Request& req, ResponseWriter& w) { Serve(req, w); };
}

}  // namespace net
