#include "testing/h3client/h3client.h"

#include <arpa/inet.h>
#include <errno.h>
#include <gnutls/abstract.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <netdb.h>
#include <nghttp3/nghttp3.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "base/strings.h"
#include "pki/identity.h"

namespace h3client {
namespace {

constexpr char kPriority[] =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "+AES-128-CCM:-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:+GROUP-SECP521R1:"
    "%DISABLE_TLS13_COMPAT_MODE";

ngtcp2_tstamp Timestamp() {
  return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

void Random(uint8_t* p, size_t n) { gnutls_rnd(GNUTLS_RND_RANDOM, p, n); }

std::string Find(const Fields& f, std::string_view name) {
  for (const auto& [n, v] : f)
    if (base::EqualFold(n, name)) return v;
  return "";
}

struct Stream {
  int64_t id = -1;
  size_t index = 0;
  Request req;
  Response resp;
  bool body_sent = false;
  bool in_trailers = false;
  bool closed = false;
};

}  // namespace

std::string Response::Header(std::string_view name) const { return Find(headers, name); }
std::string Response::Trailer(std::string_view name) const { return Find(trailers, name); }

struct Client::Impl {
  Options opts;
  int fd = -1;
  sockaddr_storage local{}, remote{};
  socklen_t local_len = 0, remote_len = 0;
  ngtcp2_conn* q = nullptr;
  nghttp3_conn* h3 = nullptr;
  gnutls_session_t tls = nullptr;
  gnutls_certificate_credentials_t cred = nullptr;
  ngtcp2_crypto_conn_ref ref{};
  ngtcp2_connection_close_error last_error{};
  bool handshake_done = false;
  bool failed = false;
  std::string error;
  std::optional<pki::Peer> server_peer;
  std::vector<std::vector<uint8_t>> server_chain;
  std::map<int64_t, Stream*> streams;
  std::deque<Stream*> waiting;  // no stream id available yet

  // The connection runs on a thread of its own (acknowledging, answering pings) for as
  // long as the client lives; callers and that thread share everything above under mu.
  std::mutex mu;
  std::condition_variable cv;
  bool closed = false;
  // The callers' callbacks due (on_data with its piece): run by the loop after it lets go
  // of mu, so that a callback may take its own locks, or call into the client, in any
  // order. A wait for streams ends only once their callbacks have run.
  std::vector<std::pair<std::function<void(std::string_view)>, std::string>> calls;
  bool calling = false;
  std::jthread loop;

  ~Impl() {
    if (loop.joinable()) {
      loop.request_stop();
      loop.join();
    }
    if (h3) nghttp3_conn_del(h3);
    if (q) ngtcp2_conn_del(q);
    if (tls) gnutls_deinit(tls);
    if (cred) gnutls_certificate_free_credentials(cred);
    if (fd >= 0) close(fd);
  }

  void Fail(std::string why) {
    if (!failed) error = std::move(why);
    failed = true;
  }

  ngtcp2_path Path() {
    ngtcp2_path p{};
    p.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(&local);
    p.local.addrlen = local_len;
    p.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(&remote);
    p.remote.addrlen = remote_len;
    return p;
  }

  int SetupHTTP3();
  void Submit();
  void ReadPackets();
  void WritePackets();
  void Loop(std::stop_token stop);
  // Waits until done() holds (under mu), the connection fails, or the timeout passes.
  base::Status WaitFor(std::unique_lock<std::mutex>& l, const std::function<bool()>& done,
                       std::chrono::milliseconds timeout);
};

namespace {

Client::Impl* ImplOf(void* p) { return static_cast<Client::Impl*>(p); }

// ---- nghttp3 ----

int H3RecvHeader(nghttp3_conn*, int64_t, int32_t, nghttp3_rcbuf* name, nghttp3_rcbuf* value,
                 uint8_t, void*, void* sud) {
  auto* s = static_cast<Stream*>(sud);
  if (!s) return 0;
  auto n = nghttp3_rcbuf_get_buf(name);
  auto v = nghttp3_rcbuf_get_buf(value);
  std::string nm(reinterpret_cast<const char*>(n.base), n.len);
  std::string val(reinterpret_cast<const char*>(v.base), v.len);
  if (s->in_trailers) {
    s->resp.trailers.emplace_back(nm, val);
  } else if (nm == ":status") {
    s->resp.status = std::atoi(val.c_str());
  } else {
    s->resp.headers.emplace_back(nm, val);
  }
  return 0;
}

int H3BeginTrailers(nghttp3_conn*, int64_t, void*, void* sud) {
  if (auto* s = static_cast<Stream*>(sud)) s->in_trailers = true;
  return 0;
}

int H3RecvData(nghttp3_conn*, int64_t stream_id, const uint8_t* data, size_t len, void* cud,
               void* sud) {
  auto* c = ImplOf(cud);
  ngtcp2_conn_extend_max_stream_offset(c->q, stream_id, len);
  ngtcp2_conn_extend_max_offset(c->q, len);
  auto* s = static_cast<Stream*>(sud);
  if (!s) return 0;
  std::string_view piece(reinterpret_cast<const char*>(data), len);
  s->resp.body.append(piece);
  if (s->req.on_data) c->calls.emplace_back(s->req.on_data, std::string(piece));
  return 0;
}

int H3DeferredConsume(nghttp3_conn*, int64_t stream_id, size_t n, void* cud, void*) {
  auto* c = ImplOf(cud);
  ngtcp2_conn_extend_max_stream_offset(c->q, stream_id, n);
  ngtcp2_conn_extend_max_offset(c->q, n);
  return 0;
}

int H3StreamClose(nghttp3_conn*, int64_t stream_id, uint64_t code, void* cud, void*) {
  auto* c = ImplOf(cud);
  auto it = c->streams.find(stream_id);
  if (it == c->streams.end()) return 0;
  it->second->closed = true;
  it->second->resp.error_code = code;
  it->second->resp.complete = code == NGHTTP3_H3_NO_ERROR;
  return 0;
}

int H3StopSending(nghttp3_conn*, int64_t stream_id, uint64_t code, void* cud, void*) {
  ngtcp2_conn_shutdown_stream_read(ImplOf(cud)->q, stream_id, code);
  return 0;
}

int H3ResetStream(nghttp3_conn*, int64_t stream_id, uint64_t code, void* cud, void*) {
  ngtcp2_conn_shutdown_stream_write(ImplOf(cud)->q, stream_id, code);
  return 0;
}

nghttp3_ssize ReadBody(nghttp3_conn*, int64_t, nghttp3_vec* vec, size_t veccnt, uint32_t* pflags,
                       void*, void* sud) {
  auto* s = static_cast<Stream*>(sud);
  *pflags |= NGHTTP3_DATA_FLAG_EOF;
  if (!s || s->body_sent || s->req.body.empty() || veccnt == 0) return 0;
  s->body_sent = true;
  vec[0].base = reinterpret_cast<uint8_t*>(s->req.body.data());
  vec[0].len = s->req.body.size();
  return 1;
}

// ---- ngtcp2 ----

void RandCb(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) { Random(dest, len); }

int NewCID(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void*) {
  Random(cid->data, cidlen);
  cid->datalen = cidlen;
  Random(token, NGTCP2_STATELESS_RESET_TOKENLEN);
  return 0;
}

int RecvStreamData(ngtcp2_conn*, uint32_t flags, int64_t stream_id, uint64_t, const uint8_t* data,
                   size_t len, void* ud, void*) {
  auto* c = ImplOf(ud);
  if (!c->h3) return 0;
  auto n = nghttp3_conn_read_stream(c->h3, stream_id, data, len, (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0);
  if (n < 0) {
    ngtcp2_connection_close_error_set_application_error(
        &c->last_error, nghttp3_err_infer_quic_app_error_code(static_cast<int>(n)), nullptr, 0);
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  ngtcp2_conn_extend_max_stream_offset(c->q, stream_id, static_cast<uint64_t>(n));
  ngtcp2_conn_extend_max_offset(c->q, static_cast<uint64_t>(n));
  return 0;
}

int AckedOffset(ngtcp2_conn*, int64_t stream_id, uint64_t, uint64_t len, void* ud, void*) {
  auto* c = ImplOf(ud);
  if (c->h3 && nghttp3_conn_add_ack_offset(c->h3, stream_id, len) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
  return 0;
}

int StreamClose(ngtcp2_conn*, uint32_t flags, int64_t stream_id, uint64_t code, void* ud, void*) {
  auto* c = ImplOf(ud);
  if (!(flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET)) code = NGHTTP3_H3_NO_ERROR;
  if (c->h3) {
    int rv = nghttp3_conn_close_stream(c->h3, stream_id, code);
    if (rv != 0 && rv != NGHTTP3_ERR_STREAM_NOT_FOUND) return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  // A stream nghttp3 never knew (reset before any answer) still ends.
  if (auto it = c->streams.find(stream_id); it != c->streams.end() && !it->second->closed) {
    it->second->closed = true;
    it->second->resp.error_code = code;
  }
  return 0;
}

int StreamReset(ngtcp2_conn*, int64_t stream_id, uint64_t, uint64_t, void* ud, void*) {
  auto* c = ImplOf(ud);
  if (c->h3) nghttp3_conn_shutdown_stream_read(c->h3, stream_id);
  return 0;
}

int ExtendMaxStreamData(ngtcp2_conn*, int64_t stream_id, uint64_t, void* ud, void*) {
  auto* c = ImplOf(ud);
  if (c->h3) nghttp3_conn_unblock_stream(c->h3, stream_id);
  return 0;
}

int RecvRxKey(ngtcp2_conn*, ngtcp2_crypto_level level, void* ud) {
  if (level != NGTCP2_CRYPTO_LEVEL_APPLICATION) return 0;
  return ImplOf(ud)->SetupHTTP3() == 0 ? 0 : NGTCP2_ERR_CALLBACK_FAILURE;
}

int HandshakeCompleted(ngtcp2_conn*, void* ud) {
  ImplOf(ud)->handshake_done = true;
  return 0;
}

ngtcp2_conn* GetConn(ngtcp2_crypto_conn_ref* ref) { return ImplOf(ref->user_data)->q; }

int VerifyServer(gnutls_session_t session) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  auto* c = ImplOf(ref->user_data);
  unsigned n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &n);
  for (unsigned i = 0; certs && i < n; i++)
    c->server_chain.emplace_back(certs[i].data, certs[i].data + certs[i].size);
  if (!c->opts.identity) return 0;
  std::vector<pki::Certificate> chain;
  for (unsigned i = 0; certs && i < n; i++) {
    auto cert = pki::ParseCertDER(std::span<const uint8_t>(certs[i].data, certs[i].size));
    if (!cert) return GNUTLS_E_CERTIFICATE_ERROR;
    chain.push_back(*cert);
  }
  auto peer = c->opts.identity->CheckPeer(chain, pki::Usage::kServerAuth);
  if (!peer) {
    c->Fail(base::StrCat("server check: ", peer.error().message()));
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
  c->server_peer = *peer;
  return 0;
}

base::Status SetKey(gnutls_certificate_credentials_t cred, const pki::Identity& id) {
  auto cert = id.Cert();
  const auto& key = id.Key();
  if (!cert || key.size() != 64) return base::Err("identity has no ed25519 certificate");
  gnutls_privkey_t pk = nullptr;
  gnutls_privkey_init(&pk);
  gnutls_datum_t x{const_cast<uint8_t*>(key.data() + 32), 32};
  gnutls_datum_t k{const_cast<uint8_t*>(key.data()), 32};
  int rv = gnutls_privkey_import_ecc_raw(pk, GNUTLS_ECC_CURVE_ED25519, &x, nullptr, &k);
  std::vector<gnutls_pcert_st> pcerts(cert->Chain().size());
  size_t done = 0;
  for (; rv == 0 && done < pcerts.size(); done++) {
    const auto& d = cert->Chain()[done];
    gnutls_datum_t datum{const_cast<uint8_t*>(d.data()), static_cast<unsigned>(d.size())};
    rv = gnutls_pcert_import_x509_raw(&pcerts[done], &datum, GNUTLS_X509_FMT_DER, 0);
    if (rv != 0) break;
  }
  if (rv == 0) rv = gnutls_certificate_set_key(cred, nullptr, 0, pcerts.data(), static_cast<int>(pcerts.size()), pk);
  if (rv != 0) {
    for (size_t i = 0; i < done; i++) gnutls_pcert_deinit(&pcerts[i]);
    gnutls_privkey_deinit(pk);
    return base::Err(base::StrCat("tls: ", gnutls_strerror(rv)));
  }
  return base::Ok();
}

}  // namespace

int Client::Impl::SetupHTTP3() {
  if (h3) return 0;
  if (ngtcp2_conn_get_streams_uni_left(q) < 3) return -1;
  nghttp3_callbacks cb{};
  cb.stream_close = H3StreamClose;
  cb.recv_data = H3RecvData;
  cb.deferred_consume = H3DeferredConsume;
  cb.recv_header = H3RecvHeader;
  cb.begin_trailers = H3BeginTrailers;
  cb.recv_trailer = H3RecvHeader;
  cb.stop_sending = H3StopSending;
  cb.reset_stream = H3ResetStream;
  nghttp3_settings settings;
  nghttp3_settings_default(&settings);
  settings.qpack_max_dtable_capacity = 4096;
  settings.qpack_blocked_streams = 100;
  if (nghttp3_conn_client_new(&h3, &cb, &settings, nghttp3_mem_default(), this) != 0) return -1;
  int64_t ctrl, qenc, qdec;
  if (ngtcp2_conn_open_uni_stream(q, &ctrl, nullptr) != 0) return -1;
  if (nghttp3_conn_bind_control_stream(h3, ctrl) != 0) return -1;
  if (ngtcp2_conn_open_uni_stream(q, &qenc, nullptr) != 0) return -1;
  if (ngtcp2_conn_open_uni_stream(q, &qdec, nullptr) != 0) return -1;
  if (nghttp3_conn_bind_qpack_streams(h3, qenc, qdec) != 0) return -1;
  return 0;
}

void Client::Impl::Submit() {
  while (!waiting.empty() && h3) {
    Stream* s = waiting.front();
    int64_t id;
    if (ngtcp2_conn_open_bidi_stream(q, &id, nullptr) != 0) return;  // wait for more streams
    waiting.pop_front();
    s->id = id;
    streams[id] = s;
    std::string authority = "direct";
    std::vector<std::pair<std::string, std::string>> f = {
        {":method", s->req.method}, {":scheme", "https"}, {":authority", authority}, {":path", s->req.path}};
    for (const auto& [n, v] : s->req.headers) f.emplace_back(base::ToLower(n), v);
    if (!s->req.body.empty()) f.emplace_back("content-length", std::to_string(s->req.body.size()));
    std::vector<nghttp3_nv> nv;
    for (auto& [n, v] : f)
      nv.push_back(nghttp3_nv{reinterpret_cast<uint8_t*>(n.data()), reinterpret_cast<uint8_t*>(v.data()),
                              n.size(), v.size(), NGHTTP3_NV_FLAG_NONE});
    nghttp3_data_reader dr{ReadBody};
    if (nghttp3_conn_submit_request(h3, id, nv.data(), nv.size(), s->req.body.empty() ? nullptr : &dr, s) != 0) {
      Fail("submit request");
      return;
    }
  }
}

void Client::Impl::ReadPackets() {
  uint8_t buf[65536];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) Fail(base::StrCat("recv: ", std::strerror(errno)));
      return;
    }
    ngtcp2_path path = Path();
    ngtcp2_pkt_info pi{};
    int rv = ngtcp2_conn_read_pkt(q, &path, &pi, buf, static_cast<size_t>(n), Timestamp());
    if (rv != 0) {
      Fail(rv == NGTCP2_ERR_DRAINING ? std::string("connection closed by the server")
                                     : base::StrCat("read packet: ", ngtcp2_strerror(rv)));
      return;
    }
  }
}

void Client::Impl::WritePackets() {
  if (failed) return;
  uint8_t buf[65536];
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  auto ts = Timestamp();
  size_t max = std::min(sizeof buf, ngtcp2_conn_get_path_max_tx_udp_payload_size(q));
  for (;;) {
    int64_t stream_id = -1;
    int fin = 0;
    nghttp3_vec vec[16];
    nghttp3_ssize cnt = 0;
    if (h3 && ngtcp2_conn_get_max_data_left(q)) {
      cnt = nghttp3_conn_writev_stream(h3, &stream_id, &fin, vec, 16);
      if (cnt < 0) {
        Fail("http3 write");
        return;
      }
    }
    ngtcp2_ssize ndatalen = -1;
    uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE | (fin ? NGTCP2_WRITE_STREAM_FLAG_FIN : 0);
    ngtcp2_pkt_info pi{};
    auto n = ngtcp2_conn_writev_stream(q, &ps.path, &pi, buf, max, &ndatalen, flags, stream_id,
                                       reinterpret_cast<const ngtcp2_vec*>(vec), static_cast<size_t>(cnt), ts);
    if (n < 0) {
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
        nghttp3_conn_block_stream(h3, stream_id);
        continue;
      }
      if (n == NGTCP2_ERR_STREAM_SHUT_WR) {
        nghttp3_conn_shutdown_stream_write(h3, stream_id);
        continue;
      }
      if (n == NGTCP2_ERR_WRITE_MORE) {
        nghttp3_conn_add_write_offset(h3, stream_id, static_cast<size_t>(ndatalen));
        continue;
      }
      Fail(base::StrCat("write packet: ", ngtcp2_strerror(static_cast<int>(n))));
      return;
    }
    if (ndatalen >= 0 && h3) nghttp3_conn_add_write_offset(h3, stream_id, static_cast<size_t>(ndatalen));
    if (n == 0) break;
    ssize_t sent = send(fd, buf, static_cast<size_t>(n), 0);
    (void)sent;
  }
  ngtcp2_conn_update_pkt_tx_time(q, ts);
}

void Client::Impl::Loop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    int wait = 20;
    {
      std::lock_guard<std::mutex> l(mu);
      if (!closed && !failed) {
        auto expiry = ngtcp2_conn_get_expiry(q);
        auto ts = Timestamp();
        if (expiry != UINT64_MAX)
          wait = static_cast<int>(
              std::clamp<int64_t>(static_cast<int64_t>((expiry > ts ? expiry - ts : 0) / 1000000), 0, 20));
      }
    }
    pollfd p{fd, POLLIN, 0};
    poll(&p, 1, wait);
    std::unique_lock<std::mutex> l(mu);
    if (!closed && !failed) {
      ReadPackets();
      if (!failed && ngtcp2_conn_get_expiry(q) <= Timestamp()) {
        int rv = ngtcp2_conn_handle_expiry(q, Timestamp());
        if (rv != 0) Fail(base::StrCat("expiry: ", ngtcp2_strerror(rv)));
      }
      if (!failed) {
        Submit();
        WritePackets();
      }
    }
    if (!calls.empty()) {
      auto due = std::move(calls);
      calls.clear();
      calling = true;
      l.unlock();
      for (auto& [fn, piece] : due) fn(piece);
      l.lock();
      calling = false;
    }
    cv.notify_all();
  }
}

base::Status Client::Impl::WaitFor(std::unique_lock<std::mutex>& l, const std::function<bool()>& done,
                                   std::chrono::milliseconds timeout) {
  Submit();
  WritePackets();
  auto quiet = [&] { return calls.empty() && !calling; };
  cv.wait_for(l, timeout, [&] { return (done() && quiet()) || failed || closed; });
  if (done()) {
    cv.wait_for(l, timeout, quiet);  // the callbacks of what is done have run
    return base::Ok();
  }
  if (failed) return base::Err(error);
  if (closed) return base::Err("client closed");
  return base::Err("timeout");
}

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Client::~Client() { Close(); }

namespace {

// A client connection set up to the point of its first flight, not yet sent.
base::Result<std::unique_ptr<Client::Impl>> Setup(std::string_view host_port, Options opts, const char* local_ip);

}  // namespace

base::Result<std::unique_ptr<Client>> Client::Connect(std::string_view host_port, Options opts) {
  auto impl = BASE_TRY(Setup(host_port, std::move(opts), nullptr));
  Impl* c = impl.get();
  c->loop = std::jthread([c](std::stop_token st) { c->Loop(st); });
  std::unique_lock<std::mutex> l(c->mu);
  BASE_TRY_WRAP("handshake", c->WaitFor(l, [c] { return c->handshake_done && c->h3; }, c->opts.timeout));
  l.unlock();
  return std::unique_ptr<Client>(new Client(std::move(impl)));
}

base::Result<int> SendInitial(std::string_view host_port, const char* local_ip) {
  auto impl = BASE_TRY(Setup(host_port, Options{}, local_ip));
  impl->WritePackets();
  int fd = impl->fd;
  impl->fd = -1;
  return fd;
}

namespace {

base::Result<std::unique_ptr<Client::Impl>> Setup(std::string_view host_port, Options opts, const char* local_ip) {
  using Impl = Client::Impl;
  auto colon = host_port.rfind(':');
  if (colon == std::string_view::npos) return base::Err("address without port");
  std::string host(host_port.substr(0, colon)), port(host_port.substr(colon + 1));
  if (host.starts_with("[") && host.ends_with("]")) host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0 || !res) return base::Err("resolve");
  auto impl = std::make_unique<Impl>();
  impl->opts = std::move(opts);
  Impl* c = impl.get();
  std::memcpy(&c->remote, res->ai_addr, res->ai_addrlen);
  c->remote_len = res->ai_addrlen;
  c->fd = socket(res->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  freeaddrinfo(res);
  if (local_ip) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, local_ip, &a.sin_addr);
    if (c->fd < 0 || bind(c->fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return base::Err("bind");
  }
  if (c->fd < 0 || connect(c->fd, reinterpret_cast<sockaddr*>(&c->remote), c->remote_len) != 0)
    return base::Err("connect");
  c->local_len = sizeof c->local;
  getsockname(c->fd, reinterpret_cast<sockaddr*>(&c->local), &c->local_len);
  ngtcp2_connection_close_error_default(&c->last_error);

  if (gnutls_certificate_allocate_credentials(&c->cred) != 0) return base::Err("credentials");
  if (c->opts.identity) BASE_TRY(SetKey(c->cred, *c->opts.identity));
  gnutls_certificate_set_verify_function(c->cred, VerifyServer);
  if (gnutls_init(&c->tls, GNUTLS_CLIENT | GNUTLS_NO_END_OF_EARLY_DATA) != 0) return base::Err("tls init");
  if (gnutls_priority_set_direct(c->tls, kPriority, nullptr) != 0) return base::Err("tls priority");
  if (ngtcp2_crypto_gnutls_configure_client_session(c->tls) != 0) return base::Err("tls quic");
  c->ref.get_conn = GetConn;
  c->ref.user_data = c;
  gnutls_session_set_ptr(c->tls, &c->ref);
  gnutls_credentials_set(c->tls, GNUTLS_CRD_CERTIFICATE, c->cred);
  gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>("h3")), 2};
  gnutls_alpn_set_protocols(c->tls, &alpn, 1, 0);

  ngtcp2_callbacks cb{};
  cb.client_initial = ngtcp2_crypto_client_initial_cb;
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = RandCb;
  cb.get_new_connection_id = NewCID;
  cb.recv_stream_data = RecvStreamData;
  cb.acked_stream_data_offset = AckedOffset;
  cb.stream_close = StreamClose;
  cb.stream_reset = StreamReset;
  cb.extend_max_stream_data = ExtendMaxStreamData;
  cb.recv_rx_key = RecvRxKey;
  cb.handshake_completed = HandshakeCompleted;

  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = Timestamp();
  settings.handshake_timeout = static_cast<ngtcp2_duration>(std::chrono::nanoseconds(c->opts.timeout).count());
  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_local = 6 << 20;
  params.initial_max_stream_data_uni = 6 << 20;
  params.initial_max_data = 16 << 20;
  params.initial_max_streams_uni = 100;
  params.max_idle_timeout = 30 * NGTCP2_SECONDS;
  ngtcp2_cid dcid, scid;
  dcid.datalen = 18;
  Random(dcid.data, dcid.datalen);
  scid.datalen = 17;
  Random(scid.data, scid.datalen);
  ngtcp2_path path = c->Path();
  if (ngtcp2_conn_client_new(&c->q, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings, &params,
                             nullptr, c) != 0)
    return base::Err("quic client");
  ngtcp2_conn_set_tls_native_handle(c->q, c->tls);
  return impl;
}

}  // namespace

base::Result<std::vector<Response>> Client::Do(std::vector<Request> requests,
                                               std::optional<std::chrono::milliseconds> timeout) {
  std::vector<std::unique_ptr<Stream>> ss;
  std::unique_lock<std::mutex> l(impl_->mu);
  for (size_t i = 0; i < requests.size(); i++) {
    auto s = std::make_unique<Stream>();
    s->index = i;
    s->req = std::move(requests[i]);
    impl_->waiting.push_back(s.get());
    ss.push_back(std::move(s));
  }
  auto st = impl_->WaitFor(l, [&] {
    return std::all_of(ss.begin(), ss.end(), [](const auto& s) { return s->closed; });
  }, timeout.value_or(impl_->opts.timeout));
  for (auto& s : ss) {
    if (s->id < 0) continue;
    impl_->streams.erase(s->id);
    if (!s->closed && !impl_->failed && !impl_->closed) {
      // Given up: the stream forgets this request and is cancelled.
      nghttp3_conn_set_stream_user_data(impl_->h3, s->id, nullptr);
      ngtcp2_conn_shutdown_stream(impl_->q, s->id, NGHTTP3_H3_REQUEST_CANCELLED);
    }
  }
  std::erase_if(impl_->waiting, [&](Stream* w) {
    return std::any_of(ss.begin(), ss.end(), [w](const auto& s) { return s.get() == w; });
  });
  l.unlock();
  if (!st) return std::unexpected(st.error());
  std::vector<Response> out;
  for (auto& s : ss) out.push_back(std::move(s->resp));
  return out;
}

std::optional<pki::Peer> Client::ServerPeer() const {
  std::lock_guard<std::mutex> l(impl_->mu);
  return impl_->server_peer;
}
std::vector<std::vector<uint8_t>> Client::ServerChain() const {
  std::lock_guard<std::mutex> l(impl_->mu);
  return impl_->server_chain;
}

void Client::Close() {
  if (!impl_ || !impl_->q) return;
  std::unique_lock<std::mutex> l(impl_->mu);
  if (impl_->closed) return;
  impl_->closed = true;
  impl_->cv.notify_all();
  if (impl_->failed) return;
  if (ngtcp2_conn_is_in_closing_period(impl_->q) || ngtcp2_conn_is_in_draining_period(impl_->q)) return;
  uint8_t buf[1500];
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  ngtcp2_connection_close_error_set_application_error(&ccerr, NGHTTP3_H3_NO_ERROR, nullptr, 0);
  auto n = ngtcp2_conn_write_connection_close(impl_->q, &ps.path, &pi, buf, sizeof buf, &ccerr, Timestamp());
  if (n > 0) (void)send(impl_->fd, buf, static_cast<size_t>(n), 0);
}

}  // namespace h3client
