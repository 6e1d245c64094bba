#include "net/client.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>
#include <vector>

#include "base/strings.h"
#include "net/plain_client.h"
#include "net/server.h"

namespace net {

namespace {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What a transfer waits for, as curl tells it through its socket and timer callbacks. The
// transfer polls these itself and tells curl which socket is ready, so curl reads and
// writes at once instead of first asking the socket again with a poll of its own (as
// curl_multi_perform does after every wait).
struct Waits {
  std::vector<std::pair<curl_socket_t, int>> socks;  // socket, CURL_POLL_IN/OUT/INOUT
  bool timer = false;                                 // curl wants a call at `due`
  std::chrono::steady_clock::time_point due;
  int wake_fd = -1;  // an eventfd written when the request is stopped
  std::string pending;  // see Client::Transfer::pending
};

int OnSocket(CURL*, curl_socket_t s, int what, void* user, void*) {
  auto* w = static_cast<Waits*>(user);
  auto it = std::find_if(w->socks.begin(), w->socks.end(), [s](const auto& e) { return e.first == s; });
  if (what == CURL_POLL_REMOVE) {
    if (it != w->socks.end()) w->socks.erase(it);
  } else if (it != w->socks.end()) {
    it->second = what;
  } else {
    w->socks.emplace_back(s, what);
  }
  return 0;
}

int OnTimer(CURLM*, long timeout_ms, void* user) {
  auto* w = static_cast<Waits*>(user);
  w->timer = timeout_ms >= 0;
  if (w->timer) w->due = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  return 0;
}

// Streamed bytes held back for one piece at most; past it they go on at once.
constexpr size_t kCoalesceLimit = 32 * 1024;

// The header lines of a request as curl's list. The strings and the list's nodes belong to
// the pooled handle and are reused: a request allocates only when its headers outgrow the
// previous one's.
class HeaderList {
 public:
  // Headers as given; curl's own defaults (Accept, form content type, Expect) are removed
  // so the peer sees only what the caller set.
  curl_slist* Build(const Headers& h) {
    size_t n = 0;
    auto next = [&]() -> std::string& {
      if (n == lines_.size()) lines_.emplace_back();
      return lines_[n++];
    };
    for (const auto& [name, value] : h.fields()) {
      std::string& line = next();
      line.assign(name);
      if (value.empty()) line += ';';
      else line.append(": ").append(value);
      for (char& c : line)
        if (c == '\r' || c == '\n') c = ' ';
    }
    if (!h.Has("Accept")) next().assign("Accept:");
    if (!h.Has("Content-Type")) next().assign("Content-Type:");
    if (!h.Has("Expect")) next().assign("Expect:");
    nodes_.resize(n);
    for (size_t i = 0; i < n; ++i) nodes_[i] = {lines_[i].data(), i + 1 < n ? &nodes_[i + 1] : nullptr};
    return n ? nodes_.data() : nullptr;
  }

 private:
  std::vector<std::string> lines_;
  std::vector<curl_slist> nodes_;
};

// How a request's method reaches curl: a plain GET, HEAD (no body), or with a body.
enum class Verb { kGet, kHead, kBody };

// One reusable transfer: a multi handle (which keeps the connection) with its easy handle.
// The options every request of the client shares are set once when the slot is made; of
// the rest, the slot remembers what the last request set, and the next one sets only
// what differs (curl_easy_reset and setting everything again cost more than the
// exchange's own work in curl on a kept connection).
struct Slot {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  Waits waits;
  char errbuf[CURL_ERROR_SIZE] = {0};
  std::vector<pollfd> fds;
  HeaderList headers;
  // What is set on `easy` now; the values of a new handle are curl's defaults.
  std::string url;
  Verb verb = Verb::kGet;
  std::string custom;  // CURLOPT_CUSTOMREQUEST; empty = none
  std::string range;
  long timeout_ms = 0;
  long connect_timeout_ms = 0;
  bool fresh_connect = false;
  std::string unix_socket;  // CURLOPT_UNIX_SOCKET_PATH; empty = none

  Slot() = default;
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  ~Slot() {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);  // may still report sockets to `waits`
    if (waits.wake_fd >= 0) ::close(waits.wake_fd);
  }
};

// "http://Host:80/x?y" -> "http://host:80".
std::string HostKey(std::string_view url) {
  size_t sep = url.find("://");
  size_t start = sep == std::string_view::npos ? 0 : sep + 3;
  size_t end = url.find_first_of("/?#", start);
  return base::ToLower(url.substr(0, end == std::string_view::npos ? url.size() : end));
}

}  // namespace

struct Client::Transfer {
  ClientResponse resp;
  const HeadCallback* on_head = nullptr;
  const BodyCallback* on_body = nullptr;
  bool capture = false;
  size_t cap = 0;
  bool in_head = false;
  bool head_done = false;
  bool too_large = false;
  bool stopped = false;
  // Streamed body bytes curl handed over during one call into curl, passed on as one piece
  // when the call returns: a chunked reply's chunks that came in one read then reach the
  // caller together (a proxy writes them on with one send rather than one each). The
  // buffer is the slot's, so its memory is reused from request to request.
  std::string* pending = nullptr;
};

namespace {
using Transfer = Client::Transfer;

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (!t->head_done && line.starts_with("HTTP/")) {
    t->in_head = true;
    t->resp.headers.clear();
    size_t sp = line.find(' ');
    int status = 0;
    if (sp != std::string_view::npos) {
      for (size_t i = sp + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i)
        status = status * 10 + (line[i] - '0');
    }
    t->resp.status = status;
    return len;
  }
  if (line.empty()) {
    if (t->in_head) {
      t->in_head = false;
      if (t->resp.status >= 200) {
        t->head_done = true;
        if (t->on_head && *t->on_head && !(*t->on_head)(t->resp)) {
          t->stopped = true;
          return 0;
        }
      }
    }
    return len;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  std::string_view name = base::TrimSpace(line.substr(0, colon));
  std::string_view value = base::TrimSpace(line.substr(colon + 1));
  if (t->in_head) t->resp.headers.Add(name, value);
  else if (t->head_done) t->resp.trailers.Add(name, value);
  return len;
}


// Hands the held-back streamed bytes to the body callback; false when it stops the exchange.
bool DeliverPending(Transfer* t) {
  if (t->pending->empty()) return true;
  bool ok = (*t->on_body)(*t->pending);
  t->pending->clear();
  if (!ok) t->stopped = true;
  return ok;
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  if (t->capture) {
    if (t->resp.body.size() + len > t->cap) {
      t->too_large = true;
      return 0;
    }
    t->resp.body.append(data, len);
    return len;
  }
  if (!t->on_body || !*t->on_body || len == 0) return len;
  if (t->pending->size() + len > kCoalesceLimit) {
    if (!DeliverPending(t)) return 0;
    if (len >= kCoalesceLimit) {
      if (!(*t->on_body)(std::string_view(data, len))) {
        t->stopped = true;
        return 0;
      }
      return len;
    }
  }
  t->pending->append(data, len);
  return len;
}

CURLcode OnSslCtx(CURL*, void* ctx, void* user) {
  auto* opts = static_cast<const ClientOptions*>(user);
  auto* ssl_ctx = static_cast<SSL_CTX*>(ctx);
  // The extra CA joins the trust store curl set up, so the system's CAs stay trusted.
  if (!opts->ca_file.empty() &&
      X509_STORE_load_file(SSL_CTX_get_cert_store(ssl_ctx), opts->ca_file.c_str()) != 1)
    return CURLE_SSL_CACERT_BADFILE;
  if (!opts->tls.configure) return CURLE_OK;
  auto st = opts->tls.configure(ssl_ctx);
  return st ? CURLE_OK : CURLE_SSL_CERTPROBLEM;
}

bool IsTLSFailure(CURLcode rc) {
  switch (rc) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_USE_SSL_FAILED:
      return true;
    default:
      return false;
  }
}

// The SOCKS reply code behind a proxy refusal, 0 when the failure was not a refusal.
int SocksReplyCode(long px) {
  switch (px) {
    case CURLPX_REPLY_GENERAL_SERVER_FAILURE: return 1;
    case CURLPX_REPLY_NOT_ALLOWED: return 2;
    case CURLPX_REPLY_NETWORK_UNREACHABLE: return 3;
    case CURLPX_REPLY_HOST_UNREACHABLE: return 4;
    case CURLPX_REPLY_CONNECTION_REFUSED: return 5;
    case CURLPX_REPLY_TTL_EXPIRED: return 6;
    case CURLPX_REPLY_COMMAND_NOT_SUPPORTED: return 7;
    case CURLPX_REPLY_ADDRESS_TYPE_NOT_SUPPORTED: return 8;
    default: return 0;
  }
}

// The phrase for a SOCKS failure that is not a reply code (see net/transport.h).
std::string_view SocksStage(long px) {
  switch (px) {
    case CURLPX_NO_AUTH: return "no acceptable method: ";
    case CURLPX_BAD_VERSION: return "bad version: ";
    case CURLPX_CLOSED:
    case CURLPX_RECV_AUTH:
    case CURLPX_RECV_CONNECT:
    case CURLPX_RECV_REQACK:
    case CURLPX_RECV_ADDRESS: return "short reply: ";
    case CURLPX_BAD_ADDRESS_TYPE: return "bad address type: ";
    case CURLPX_REPLY_UNASSIGNED: return "SOCKS code unassigned: ";
    default: return "";
  }
}

}  // namespace

struct Client::Pool {
  std::mutex mu;
  std::map<std::string, std::vector<std::unique_ptr<Slot>>> idle;
  curl_slist* resolve = nullptr;  // the client's fixed name entries, shared by its handles
  plain::Pool plain;              // connections of the plain loopback path

  explicit Pool(const ClientOptions& opts) {
    for (const std::string& r : opts.resolve) resolve = curl_slist_append(resolve, r.c_str());
  }
  ~Pool() {
    idle.clear();
    curl_slist_free_all(resolve);
  }

  std::unique_ptr<Slot> Take(const std::string& key, const ClientOptions& opts) {
    {
      std::lock_guard l(mu);
      auto it = idle.find(key);
      if (it != idle.end() && !it->second.empty()) {
        std::unique_ptr<Slot> s = std::move(it->second.back());
        it->second.pop_back();
        return s;
      }
    }
    return New(opts);
  }

  void Give(const std::string& key, std::unique_ptr<Slot> s, size_t cap) {
    {
      std::lock_guard l(mu);
      auto& v = idle[key];
      if (v.size() < cap) {
        v.push_back(std::move(s));
        return;
      }
    }
    // Past the cap the slot (and its connection) goes, outside the lock.
  }

  // A new slot with the options that stay the same for every request of the client.
  std::unique_ptr<Slot> New(const ClientOptions& opts) {
    auto s = std::make_unique<Slot>();
    s->multi = curl_multi_init();
    s->easy = curl_easy_init();
    s->waits.wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (!s->multi || !s->easy || s->waits.wake_fd < 0) return nullptr;
    curl_multi_setopt(s->multi, CURLMOPT_MAXCONNECTS, 1L);
    curl_multi_setopt(s->multi, CURLMOPT_SOCKETFUNCTION, &OnSocket);
    curl_multi_setopt(s->multi, CURLMOPT_SOCKETDATA, &s->waits);
    curl_multi_setopt(s->multi, CURLMOPT_TIMERFUNCTION, &OnTimer);
    curl_multi_setopt(s->multi, CURLMOPT_TIMERDATA, &s->waits);

    CURL* e = s->easy;
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, s->errbuf);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    // Reads of up to one coalesced piece: a large body takes half the reads (and curl's
    // look at the socket after each) of curl's default 16 KiB, and no piece grows past it.
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, static_cast<long>(kCoalesceLimit));
    if (opts.low_speed_bytes > 0 && opts.low_speed_time.count() > 0) {
      curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, opts.low_speed_bytes);
      curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(opts.low_speed_time.count()));
    }
    if (!opts.proxy.empty()) {
      curl_easy_setopt(e, CURLOPT_PROXY, opts.proxy.c_str());
      // No proxy credentials are ever given: offer a SOCKS5 proxy "no authentication" only.
      curl_easy_setopt(e, CURLOPT_SOCKS5_AUTH, static_cast<unsigned long>(CURLAUTH_NONE));
    } else {
      curl_easy_setopt(e, CURLOPT_PROXY, "");  // ignore proxy environment variables
      // Without a proxy the no_proxy variables change nothing; naming the list spares
      // curl reading them from the environment on every request.
      curl_easy_setopt(e, CURLOPT_NOPROXY, "");
    }
    if (resolve) curl_easy_setopt(e, CURLOPT_RESOLVE, resolve);
    if (opts.tls.configure || !opts.ca_file.empty()) {
      curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &OnSslCtx);
      curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, &opts);
    }
    if (opts.tls.configure) {
      curl_easy_setopt(e, CURLOPT_SSL_ENABLE_ALPN, 0L);
      // A resumed session skips the peer check, so every connection does a full handshake.
      curl_easy_setopt(e, CURLOPT_SSL_SESSIONID_CACHE, 0L);
    }
    if (opts.tls.own_peer_check) curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &OnHeader);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &OnBody);
    return s;
  }
};

Client::Client(ClientOptions opts) : opts_(std::move(opts)), pool_(std::make_unique<Pool>(opts_)) {
  GlobalInit();
  IgnoreSigpipe();
}

Client::~Client() = default;

base::Result<ClientResponse> Client::Do(const ClientRequest& req) {
  Transfer t;
  t.capture = true;
  t.cap = req.max_body.value_or(opts_.max_body);
  return Run(req, t);
}

std::vector<base::Result<ClientResponse>> Client::DoAll(
    std::span<const ClientRequest> reqs, const std::function<void(size_t, const ClientResponse&)>& on_head) {
  std::vector<std::optional<base::Result<ClientResponse>>> out(reqs.size());
  std::vector<const ClientRequest*> plain_reqs;
  std::vector<plain::Target> targets;
  std::vector<size_t> at;
  for (size_t i = 0; i < reqs.size(); ++i) {
    if (auto to = plain::Eligible(opts_, reqs[i])) {
      plain_reqs.push_back(&reqs[i]);
      targets.push_back(std::move(*to));
      at.push_back(i);
    } else {
      out[i] = Do(reqs[i]);
      if (on_head && *out[i]) on_head(i, **out[i]);
    }
  }
  if (!at.empty()) {
    std::function<void(size_t, const ClientResponse&)> head_of;
    if (on_head) head_of = [&](size_t k, const ClientResponse& head) { on_head(at[k], head); };
    auto results = plain::RunAll(pool_->plain, opts_, plain_reqs, targets, head_of);
    for (size_t k = 0; k < at.size(); ++k) out[at[k]] = std::move(results[k]);
  }
  std::vector<base::Result<ClientResponse>> all;
  all.reserve(out.size());
  for (auto& r : out) all.push_back(std::move(*r));
  return all;
}

bool Client::TakesPlainPath(const ClientRequest& req) const { return plain::Eligible(opts_, req).has_value(); }

base::Result<ClientResponse> Client::Stream(const ClientRequest& req, const HeadCallback& on_head,
                                            const BodyCallback& on_body) {
  Transfer t;
  t.on_head = &on_head;
  t.on_body = &on_body;
  return Run(req, t);
}

base::Result<ClientResponse> Client::Run(const ClientRequest& req, Transfer& t) {
  if (auto to = plain::Eligible(opts_, req))
    return plain::Run(pool_->plain, opts_, req, *to,
                      plain::Sink{.on_head = t.on_head, .on_body = t.on_body, .capture = t.capture, .cap = t.cap});
  // The error's prefix, made only when there is an error.
  auto step = [&req] { return base::StrCat(req.method, " ", req.url); };
  std::string key = req.unix_socket.empty() ? HostKey(req.url) : "unix:" + req.unix_socket;
  std::unique_ptr<Slot> slot = pool_->Take(key, opts_);
  if (!slot) return base::Err(step() + ": out of memory");
  Slot& s = *slot;
  CURL* e = s.easy;
  s.errbuf[0] = 0;
  if (req.url != s.url) {
    curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
    s.url = req.url;
  }

  const bool has_body = !req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH";
  const Verb verb = req.method == "HEAD" ? Verb::kHead : has_body ? Verb::kBody : Verb::kGet;
  if (verb != s.verb) {
    if (s.verb == Verb::kBody) {
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, nullptr);
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(-1));
    }
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);  // back to a plain GET, NOBODY off
    if (verb == Verb::kHead) curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    s.verb = verb;
  }
  if (verb == Verb::kBody) {
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body.data());
  }
  const bool custom = (verb == Verb::kBody && req.method != "POST") || (verb == Verb::kGet && req.method != "GET");
  const std::string_view want_custom = custom ? std::string_view(req.method) : std::string_view();
  if (want_custom != s.custom) {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, custom ? req.method.c_str() : nullptr);
    s.custom = want_custom;
  }

  curl_easy_setopt(e, CURLOPT_HTTPHEADER, s.headers.Build(req.headers));

  auto timeout = req.timeout.value_or(opts_.timeout);
  auto connect = req.connect_timeout.value_or(opts_.connect_timeout);
  // 0 is curl's own default for both.
  const long connect_ms = connect.count() > 0 ? static_cast<long>(connect.count()) : 0;
  const long timeout_ms = timeout.count() > 0 ? static_cast<long>(timeout.count()) : 0;
  if (connect_ms != s.connect_timeout_ms) {
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, connect_ms);
    s.connect_timeout_ms = connect_ms;
  }
  if (timeout_ms != s.timeout_ms) {
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, timeout_ms);
    s.timeout_ms = timeout_ms;
  }
  if (req.range != s.range) {
    curl_easy_setopt(e, CURLOPT_RANGE, req.range.empty() ? nullptr : req.range.c_str());
    s.range = req.range;
  }
  if (req.unix_socket != s.unix_socket) {
    curl_easy_setopt(e, CURLOPT_UNIX_SOCKET_PATH, req.unix_socket.empty() ? nullptr : req.unix_socket.c_str());
    s.unix_socket = req.unix_socket;
  }
  if (req.no_replay != s.fresh_connect) {
    curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, req.no_replay ? 1L : 0L);
    s.fresh_connect = req.no_replay;
  }
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);

  CURLcode rc = CURLE_OK;
  bool canceled = false;
  Waits& w = s.waits;
  w.pending.clear();
  t.pending = &w.pending;
  curl_multi_add_handle(s.multi, e);
  {
    const int wake_fd = w.wake_fd;
    // Without a stop source nothing can wake the wait: the eventfd stays out of it.
    const bool stoppable = req.stop.stop_possible();
    std::stop_callback wake(req.stop, [wake_fd] {
      const uint64_t one = 1;
      (void)!::write(wake_fd, &one, sizeof one);
    });
    int running = 0;
    CURLMcode mc = curl_multi_socket_action(s.multi, CURL_SOCKET_TIMEOUT, 0, &running);
    std::vector<pollfd>& fds = s.fds;
    for (;;) {
      if (mc != CURLM_OK) {
        rc = CURLE_FAILED_INIT;
        break;
      }
      // What curl read goes on before the next wait (the reply's end included).
      if (!t.capture && !DeliverPending(&t)) {
        rc = CURLE_WRITE_ERROR;
        break;
      }
      if (running == 0) {
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(s.multi, &left))
          if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) rc = msg->data.result;
        break;
      }
      if (req.stop.stop_requested()) {
        canceled = true;
        break;
      }
      fds.clear();
      for (const auto& [fd, what] : w.socks) {
        short ev = 0;
        if (what & CURL_POLL_IN) ev |= POLLIN;
        if (what & CURL_POLL_OUT) ev |= POLLOUT;
        fds.push_back({fd, ev, 0});
      }
      const size_t nsocks = fds.size();
      if (stoppable) fds.push_back({wake_fd, POLLIN, 0});
      // At most a second between looks at the stop token, as a safety net for the wake-up.
      int wait_ms = 1000;
      if (w.timer) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(w.due - std::chrono::steady_clock::now()).count();
        wait_ms = static_cast<int>(std::clamp<long long>(left, 0, wait_ms));
      }
      int n = ::poll(fds.data(), fds.size(), wait_ms);
      if (n < 0 && errno != EINTR) {
        rc = CURLE_FAILED_INIT;
        break;
      }
      if (req.stop.stop_requested()) {
        canceled = true;
        break;
      }
      bool acted = false;
      for (size_t i = 0; n > 0 && i < nsocks && mc == CURLM_OK; ++i) {
        const short re = fds[i].revents;
        if (re == 0) continue;
        int bits = 0;
        if (re & (POLLIN | POLLHUP)) bits |= CURL_CSELECT_IN;
        if (re & POLLOUT) bits |= CURL_CSELECT_OUT;
        if (re & (POLLERR | POLLNVAL)) bits |= CURL_CSELECT_ERR;
        mc = curl_multi_socket_action(s.multi, fds[i].fd, bits, &running);
        acted = true;
      }
      if (n > 0 && stoppable && (fds.back().revents & POLLIN)) {
        uint64_t v;
        (void)!::read(wake_fd, &v, sizeof v);
      }
      // A socket action also runs curl's due timers; without one, they run here.
      if (!acted && mc == CURLM_OK) mc = curl_multi_socket_action(s.multi, CURL_SOCKET_TIMEOUT, 0, &running);
    }
  }
  long request_size = 0;
  curl_easy_getinfo(e, CURLINFO_REQUEST_SIZE, &request_size);
  curl_off_t pretransfer = 0;
  curl_easy_getinfo(e, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
  long proxy_error = 0;
  curl_easy_getinfo(e, CURLINFO_PROXY_ERROR, &proxy_error);
  curl_multi_remove_handle(s.multi, e);

  bool ok = !canceled && rc == CURLE_OK;
  // A cut-off exchange leaves its connection unusable: the slot goes with the error.
  std::string detail;
  if (!ok && rc != CURLE_OK) detail = s.errbuf[0] ? std::string(s.errbuf) : std::string(curl_easy_strerror(rc));
  if (ok) pool_->Give(key, std::move(slot), opts_.max_idle_per_host);
  else slot.reset();

  if (canceled) return base::KindErr(std::string(fail::kCanceled), step() + ": canceled");
  if (t.too_large) return base::Err(step() + ": response body too large");
  if (t.stopped) return base::Err(step() + ": stopped by callback");
  if (rc != CURLE_OK) {
    auto fail = [&](std::string_view kind, std::string_view what) {
      return base::KindErr(std::string(kind), base::StrCat(step(), ": ", what, detail));
    };
    const bool via_proxy = !opts_.proxy.empty();
    if (rc == CURLE_OPERATION_TIMEDOUT) {
      // Nothing was sent while the connection was still being set up.
      if (pretransfer == 0 && request_size == 0) return fail(fail::kConnect, "timeout: ");
      return fail(fail::kTimeout, "timeout: ");
    }
    if (rc == CURLE_COULDNT_RESOLVE_PROXY) return fail(fail::kProxy, "proxy: unreachable: ");
    if (rc == CURLE_PROXY) {
      int code = SocksReplyCode(proxy_error);
      if (code != 0) return fail(fail::kProxy, base::StrCat("proxy: SOCKS code ", code, ": "));
      return fail(fail::kProxy, base::StrCat("proxy: ", SocksStage(proxy_error)));
    }
    if (rc == CURLE_COULDNT_CONNECT && via_proxy) return fail(fail::kProxy, "proxy: unreachable: ");
    if (rc == CURLE_COULDNT_RESOLVE_HOST) return fail(fail::kDNS, "");
    if (rc == CURLE_COULDNT_CONNECT) return fail(fail::kConnect, "");
    if (IsTLSFailure(rc)) return fail(fail::kTLS, "tls: ");
    if (request_size > 0) return fail(fail::kSent, "");
    return base::Err(base::StrCat(step(), ": ", detail));
  }
  return std::move(t.resp);
}

}  // namespace net
