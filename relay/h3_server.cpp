#include "relay/h3_server.h"

#include <gnutls/abstract.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <nghttp3/nghttp3.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "base/log.h"
#include "base/strings.h"
#include "pki/cert.h"
#include "pki/identity.h"
#include "relay/h3_credentials.h"
#include "relay/h3_internal.h"
#include "relay/h3_writer.h"

namespace relay {

using h3::Conn;
using h3::Credentials;
using h3::kAutoFlush;
using h3::kWriteBacklog;
using h3::Stream;
using h3::Writer;

namespace {

using namespace std::chrono_literals;

constexpr size_t kCIDLen = 18;
constexpr char kPriority[] =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "+AES-128-CCM:-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:+GROUP-SECP521R1:"
    "%DISABLE_TLS13_COMPAT_MODE";

ngtcp2_tstamp Timestamp() {
  return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

std::chrono::steady_clock::time_point FromTimestamp(ngtcp2_tstamp t) {
  if (t == UINT64_MAX) return std::chrono::steady_clock::time_point::max();
  return std::chrono::steady_clock::time_point(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::nanoseconds(static_cast<int64_t>(t))));
}

void Random(uint8_t* dest, size_t len) { gnutls_rnd(GNUTLS_RND_RANDOM, dest, len); }

std::string Key(const uint8_t* data, size_t len) {
  return std::string(reinterpret_cast<const char*>(data), len);
}

std::string Lower(std::string_view s) { return base::ToLower(s); }

bool HopByHop(std::string_view lower_name) {
  return lower_name == "connection" || lower_name == "keep-alive" ||
         lower_name == "proxy-connection" || lower_name == "transfer-encoding" ||
         lower_name == "upgrade" || lower_name == "te";
}

// Calls F and turns an exception into Fail: no exception may unwind through the C
// libraries' frames that call back into this code.
template <auto F, auto Fail>
struct Guard;
template <class R, class... A, R (*F)(A...), auto Fail>
struct Guard<F, Fail> {
  static R Call(A... a) noexcept {
    try {
      return F(a...);
    } catch (...) {
      return static_cast<R>(Fail);
    }
  }
};

// Name-value storage that nghttp3 reads while a header section is submitted.
struct NVList {
  std::vector<std::pair<std::string, std::string>> fields;
  std::vector<nghttp3_nv> nv;

  void Add(std::string name, std::string value) { fields.emplace_back(std::move(name), std::move(value)); }
  const nghttp3_nv* Build() {
    nv.clear();
    for (auto& [n, v] : fields) {
      nv.push_back(nghttp3_nv{reinterpret_cast<uint8_t*>(n.data()), reinterpret_cast<uint8_t*>(v.data()),
                              n.size(), v.size(), NGHTTP3_NV_FLAG_NONE});
    }
    return nv.data();
  }
};

}  // namespace

namespace {

Stream* StreamOf(void* stream_user_data) { return static_cast<Stream*>(stream_user_data); }

// ---- nghttp3 callbacks ----

nghttp3_ssize ReadData(nghttp3_conn*, int64_t, nghttp3_vec* vec, size_t veccnt, uint32_t* pflags,
                       void*, void* stream_user_data) {
  Stream* s = StreamOf(stream_user_data);
  if (!s) return NGHTTP3_ERR_CALLBACK_FAILURE;
  bool fin;
  bool has_trailers;
  {
    std::lock_guard<std::mutex> l(s->mu);
    while (!s->pending.empty()) {
      s->sent.push_back(std::move(s->pending.front()));
      s->pending.pop_front();
    }
    s->pending_bytes = 0;
    fin = s->finished;
    // The handler owns the trailers until it has finished.
    has_trailers = fin && !s->trailers.empty();
  }
  s->cv.notify_all();
  size_t n = 0;
  while (n < veccnt && s->next_unsent < s->sent.size()) {
    auto& chunk = s->sent[s->next_unsent++];
    vec[n].base = reinterpret_cast<uint8_t*>(chunk.data());
    vec[n].len = chunk.size();
    n++;
  }
  if (s->next_unsent == s->sent.size() && fin) {
    *pflags |= NGHTTP3_DATA_FLAG_EOF;
    if (has_trailers) *pflags |= NGHTTP3_DATA_FLAG_NO_END_STREAM;
    s->eof = true;
  } else if (n == 0) {
    return NGHTTP3_ERR_WOULDBLOCK;
  }
  return static_cast<nghttp3_ssize>(n);
}

int AckedStreamData(nghttp3_conn*, int64_t, uint64_t datalen, void*, void* stream_user_data) {
  Stream* s = StreamOf(stream_user_data);
  if (!s) return 0;
  while (datalen > 0 && !s->sent.empty()) {
    size_t left = s->sent.front().size() - s->front_acked;
    if (datalen >= left) {
      datalen -= left;
      s->sent.pop_front();
      s->front_acked = 0;
      if (s->next_unsent > 0) s->next_unsent--;
    } else {
      s->front_acked += datalen;
      datalen = 0;
    }
  }
  return 0;
}

int H3StreamClose(nghttp3_conn*, int64_t stream_id, uint64_t, void* conn_user_data, void*) {
  auto* c = static_cast<Conn*>(conn_user_data);
  auto it = c->streams.find(stream_id);
  if (it == c->streams.end()) return 0;
  auto s = it->second;
  c->streams.erase(it);
  s->conn = nullptr;
  s->MarkGone();
  if (s->dispatched) {
    std::lock_guard<std::mutex> l(c->srv->mu);
    c->srv->open_requests--;
    c->srv->cv.notify_all();
  }
  return 0;
}

int RecvData(nghttp3_conn*, int64_t stream_id, const uint8_t* data, size_t datalen,
             void* conn_user_data, void* stream_user_data) {
  auto* c = static_cast<Conn*>(conn_user_data);
  ngtcp2_conn_extend_max_stream_offset(c->q, stream_id, datalen);
  ngtcp2_conn_extend_max_offset(c->q, datalen);
  Stream* s = StreamOf(stream_user_data);
  if (!s || s->too_big || s->header_too_big) return 0;
  if (s->req.body.size() + datalen > s->limit) {
    s->too_big = true;
    s->req.body.clear();
    return 0;
  }
  s->req.body.append(reinterpret_cast<const char*>(data), datalen);
  return 0;
}

int DeferredConsume(nghttp3_conn*, int64_t stream_id, size_t consumed, void* conn_user_data, void*) {
  auto* c = static_cast<Conn*>(conn_user_data);
  ngtcp2_conn_extend_max_stream_offset(c->q, stream_id, consumed);
  ngtcp2_conn_extend_max_offset(c->q, consumed);
  return 0;
}

int BeginHeaders(nghttp3_conn* h3, int64_t stream_id, void* conn_user_data, void*) {
  auto* c = static_cast<Conn*>(conn_user_data);
  auto s = std::make_shared<Stream>();
  s->id = stream_id;
  s->srv = c->srv;
  s->kicks = c->srv->kicks;
  s->conn = c;
  s->req.version = 11;
  s->req.tls = true;
  if (const ngtcp2_path* p = ngtcp2_conn_get_path(c->q)) {
    UDPAddr a;
    std::memcpy(&a.ss, p->remote.addr, p->remote.addrlen);
    a.len = p->remote.addrlen;
    s->req.remote_addr = a.String();
  }
  s->req.peer_certificates = c->peer_der;
  if (c->peer) s->req.peer = *c->peer;
  s->req.stop = s->stop.get_token();
  c->streams[stream_id] = s;
  nghttp3_conn_set_stream_user_data(h3, stream_id, s.get());
  return 0;
}

int RecvHeader(nghttp3_conn*, int64_t, int32_t, nghttp3_rcbuf* name, nghttp3_rcbuf* value, uint8_t,
               void*, void* stream_user_data) {
  Stream* s = StreamOf(stream_user_data);
  if (!s) return 0;
  auto n = nghttp3_rcbuf_get_buf(name);
  auto v = nghttp3_rcbuf_get_buf(value);
  std::string_view nm(reinterpret_cast<const char*>(n.base), n.len);
  std::string_view val(reinterpret_cast<const char*>(v.base), v.len);
  // Fields past the cap are not kept; the request is refused once its headers end.
  s->header_bytes += nm.size() + val.size() + 32;
  if (s->header_bytes > s->srv->st.max_header_bytes) s->header_too_big = true;
  if (s->header_too_big) return 0;
  if (nm == ":method") {
    s->req.method = val;
  } else if (nm == ":path") {
    s->req.target = val;
  } else if (nm == ":authority") {
    s->req.headers.Add("Host", val);
  } else if (nm.starts_with(":")) {
    // :scheme and others carry nothing a handler reads
  } else {
    s->req.headers.Add(net::CanonicalHeaderKey(nm), val);
  }
  return 0;
}

int EndHeaders(nghttp3_conn*, int64_t, int, void*, void* stream_user_data) {
  Stream* s = StreamOf(stream_user_data);
  if (!s) return 0;
  auto& r = s->req;
  std::string_view target = r.target;
  auto q = target.find('?');
  std::string_view raw_path = target.substr(0, q);
  if (q != std::string_view::npos) r.raw_query = target.substr(q + 1);
  auto path = net::PercentDecode(raw_path, false);
  if (r.method.empty() || !raw_path.starts_with("/") || !path) {
    s->bad = true;
  } else {
    r.path = *path;
    r.query = net::ParseQuery(r.raw_query);
  }
  size_t limit = s->srv->svc.body_limit ? s->srv->svc.body_limit(r) : 0;
  s->limit = limit ? limit : s->srv->st.max_body_bytes;
  return 0;
}

int EndStream(nghttp3_conn*, int64_t stream_id, void* conn_user_data, void*) {
  auto* c = static_cast<Conn*>(conn_user_data);
  auto it = c->streams.find(stream_id);
  if (it == c->streams.end()) return 0;
  auto s = it->second;
  if (s->dispatched) return 0;
  net::Handler h;
  if (s->header_too_big) {
    h = [](const net::Request&, net::ResponseWriter& w) {
      net::WriteError(w, 431, "request header too large");
    };
  } else if (s->bad) {
    h = [](const net::Request&, net::ResponseWriter& w) { net::WriteError(w, 400, "bad request"); };
  } else if (s->too_big) {
    h = [](const net::Request&, net::ResponseWriter& w) {
      net::WriteError(w, 413, "request body too large");
    };
  } else {
    h = c->srv->svc.handler;
  }
  c->srv->Dispatch(s, std::move(h));
  return 0;
}

int H3StopSending(nghttp3_conn*, int64_t stream_id, uint64_t app_error_code, void* conn_user_data,
                  void*) {
  auto* c = static_cast<Conn*>(conn_user_data);
  ngtcp2_conn_shutdown_stream_read(c->q, stream_id, app_error_code);
  return 0;
}

int H3ResetStream(nghttp3_conn*, int64_t stream_id, uint64_t app_error_code, void* conn_user_data,
                  void*) {
  auto* c = static_cast<Conn*>(conn_user_data);
  ngtcp2_conn_shutdown_stream_write(c->q, stream_id, app_error_code);
  return 0;
}

// ---- ngtcp2 callbacks ----

void RandCb(uint8_t* dest, size_t destlen, const ngtcp2_rand_ctx*) { Random(dest, destlen); }

int GetNewConnectionID(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* user_data) {
  auto* c = static_cast<Conn*>(user_data);
  Random(cid->data, cidlen);
  cid->datalen = cidlen;
  if (ngtcp2_crypto_generate_stateless_reset_token(token, c->srv->reset_secret,
                                                   sizeof c->srv->reset_secret, cid) != 0)
    return NGTCP2_ERR_CALLBACK_FAILURE;
  auto k = Key(cid->data, cid->datalen);
  c->cids.push_back(k);
  c->srv->by_cid[k] = c;
  return 0;
}

int RemoveConnectionID(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data) {
  auto* c = static_cast<Conn*>(user_data);
  auto k = Key(cid->data, cid->datalen);
  c->srv->by_cid.erase(k);
  std::erase(c->cids, k);
  return 0;
}

int RecvStreamData(ngtcp2_conn*, uint32_t flags, int64_t stream_id, uint64_t, const uint8_t* data,
                   size_t datalen, void* user_data, void*) {
  auto* c = static_cast<Conn*>(user_data);
  if (!c->h3) return 0;
  auto n = nghttp3_conn_read_stream(c->h3, stream_id, data, datalen,
                                    (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0);
  if (n < 0) {
    ngtcp2_connection_close_error_set_application_error(
        &c->last_error, nghttp3_err_infer_quic_app_error_code(static_cast<int>(n)), nullptr, 0);
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  ngtcp2_conn_extend_max_stream_offset(c->q, stream_id, static_cast<uint64_t>(n));
  ngtcp2_conn_extend_max_offset(c->q, static_cast<uint64_t>(n));
  return 0;
}

int AckedStreamDataOffset(ngtcp2_conn*, int64_t stream_id, uint64_t, uint64_t datalen,
                          void* user_data, void*) {
  auto* c = static_cast<Conn*>(user_data);
  if (c->h3 && nghttp3_conn_add_ack_offset(c->h3, stream_id, datalen) != 0)
    return NGTCP2_ERR_CALLBACK_FAILURE;
  return 0;
}

int StreamClose(ngtcp2_conn*, uint32_t flags, int64_t stream_id, uint64_t app_error_code,
                void* user_data, void*) {
  auto* c = static_cast<Conn*>(user_data);
  if (!(flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET)) app_error_code = NGHTTP3_H3_NO_ERROR;
  if (c->h3) {
    int rv = nghttp3_conn_close_stream(c->h3, stream_id, app_error_code);
    if (rv != 0 && rv != NGHTTP3_ERR_STREAM_NOT_FOUND) {
      ngtcp2_connection_close_error_set_application_error(
          &c->last_error, nghttp3_err_infer_quic_app_error_code(rv), nullptr, 0);
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
  }
  if (ngtcp2_is_bidi_stream(stream_id) && !ngtcp2_conn_is_local_stream(c->q, stream_id))
    ngtcp2_conn_extend_max_streams_bidi(c->q, 1);
  return 0;
}

int StreamReset(ngtcp2_conn*, int64_t stream_id, uint64_t, uint64_t, void* user_data, void*) {
  auto* c = static_cast<Conn*>(user_data);
  if (c->h3 && nghttp3_conn_shutdown_stream_read(c->h3, stream_id) != 0)
    return NGTCP2_ERR_CALLBACK_FAILURE;
  // The client gave up on the request.
  if (auto it = c->streams.find(stream_id); it != c->streams.end()) it->second->stop.request_stop();
  return 0;
}

int StreamStopSending(ngtcp2_conn*, int64_t stream_id, uint64_t, void* user_data, void*) {
  auto* c = static_cast<Conn*>(user_data);
  if (c->h3 && nghttp3_conn_shutdown_stream_read(c->h3, stream_id) != 0)
    return NGTCP2_ERR_CALLBACK_FAILURE;
  // The client no longer reads the answer.
  if (auto it = c->streams.find(stream_id); it != c->streams.end()) it->second->MarkGone();
  return 0;
}

int ExtendMaxRemoteStreamsBidi(ngtcp2_conn*, uint64_t max_streams, void* user_data) {
  auto* c = static_cast<Conn*>(user_data);
  if (c->h3) nghttp3_conn_set_max_client_streams_bidi(c->h3, max_streams);
  return 0;
}

int ExtendMaxStreamData(ngtcp2_conn*, int64_t stream_id, uint64_t, void* user_data, void*) {
  auto* c = static_cast<Conn*>(user_data);
  if (c->h3 && nghttp3_conn_unblock_stream(c->h3, stream_id) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
  return 0;
}

int RecvTxKey(ngtcp2_conn*, ngtcp2_crypto_level level, void* user_data) {
  if (level != NGTCP2_CRYPTO_LEVEL_APPLICATION) return 0;
  auto* c = static_cast<Conn*>(user_data);
  return c->SetupHTTP3() == 0 ? 0 : NGTCP2_ERR_CALLBACK_FAILURE;
}

ngtcp2_conn* GetConn(ngtcp2_crypto_conn_ref* ref) { return static_cast<Conn*>(ref->user_data)->q; }

}  // namespace

namespace h3 {

// ---- connection ----

int Conn::SetupHTTP3() {
  if (h3) return 0;
  if (ngtcp2_conn_get_streams_uni_left(q) < 3) return -1;
  nghttp3_callbacks cb{};
  cb.acked_stream_data = Guard<AckedStreamData, NGHTTP3_ERR_CALLBACK_FAILURE>::Call;
  cb.stream_close = Guard<H3StreamClose, NGHTTP3_ERR_CALLBACK_FAILURE>::Call;
  cb.recv_data = Guard<RecvData, NGHTTP3_ERR_CALLBACK_FAILURE>::Call;
  cb.deferred_consume = Guard<DeferredConsume, NGHTTP3_ERR_CALLBACK_FAILURE>::Call;
  cb.begin_headers = Guard<BeginHeaders, NGHTTP3_ERR_CALLBACK_FAILURE>::Call;
  cb.recv_header = Guard<RecvHeader, NGHTTP3_ERR_CALLBACK_FAILURE>::Call;
  cb.end_headers = Guard<EndHeaders, NGHTTP3_ERR_CALLBACK_FAILURE>::Call;
  cb.stop_sending = Guard<H3StopSending, NGHTTP3_ERR_CALLBACK_FAILURE>::Call;
  cb.end_stream = Guard<EndStream, NGHTTP3_ERR_CALLBACK_FAILURE>::Call;
  cb.reset_stream = Guard<H3ResetStream, NGHTTP3_ERR_CALLBACK_FAILURE>::Call;
  nghttp3_settings settings;
  nghttp3_settings_default(&settings);
  settings.qpack_max_dtable_capacity = 4096;
  settings.qpack_blocked_streams = 100;
  settings.max_field_section_size = srv->st.max_header_bytes;
  if (nghttp3_conn_server_new(&h3, &cb, &settings, nghttp3_mem_default(), this) != 0) return -1;
  const ngtcp2_transport_params* params = ngtcp2_conn_get_local_transport_params(q);
  nghttp3_conn_set_max_client_streams_bidi(h3, params->initial_max_streams_bidi);
  int64_t ctrl, qenc, qdec;
  if (ngtcp2_conn_open_uni_stream(q, &ctrl, nullptr) != 0) return -1;
  if (nghttp3_conn_bind_control_stream(h3, ctrl) != 0) return -1;
  if (ngtcp2_conn_open_uni_stream(q, &qenc, nullptr) != 0) return -1;
  if (ngtcp2_conn_open_uni_stream(q, &qdec, nullptr) != 0) return -1;
  if (nghttp3_conn_bind_qpack_streams(h3, qenc, qdec) != 0) return -1;
  return 0;
}

void Conn::Read(std::span<const uint8_t> pkt, const UDPAddr& from) {
  if (dead) return;
  ngtcp2_path path{};
  path.local.addr = const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(&local.ss));
  path.local.addrlen = local.len;
  path.remote.addr = const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(&from.ss));
  path.remote.addrlen = from.len;
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(q, &path, &pi, pkt.data(), pkt.size(), Timestamp());
  if (rv == 0) return;
  switch (rv) {
    case NGTCP2_ERR_DRAINING:
    case NGTCP2_ERR_DROP_CONN:
      dead = true;
      return;
    case NGTCP2_ERR_CRYPTO:
      if (last_error.error_code == 0)
        ngtcp2_connection_close_error_set_transport_error_tls_alert(
            &last_error, ngtcp2_conn_get_tls_alert(q), nullptr, 0);
      SendClose();
      dead = true;
      return;
    default:
      Fail(rv);
  }
}

void Conn::SendClose() {
  if (ngtcp2_conn_is_in_closing_period(q) || ngtcp2_conn_is_in_draining_period(q)) return;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  uint8_t buf[1500];
  auto n = ngtcp2_conn_write_connection_close(q, &ps.path, &pi, buf, sizeof buf, &last_error,
                                              Timestamp());
  if (n <= 0) return;
  UDPAddr to;
  std::memcpy(&to.ss, ps.path.remote.addr, ps.path.remote.addrlen);
  to.len = ps.path.remote.addrlen;
  (void)srv->tr.SendTo(std::span<const uint8_t>(buf, static_cast<size_t>(n)), to);
}

void Conn::HandleExpiry() {
  if (dead) return;
  auto now = Timestamp();
  if (ngtcp2_conn_get_expiry(q) > now) return;
  int rv = ngtcp2_conn_handle_expiry(q, now);
  if (rv == 0) return;
  if (rv == NGTCP2_ERR_IDLE_CLOSE || rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    dead = true;
    return;
  }
  Fail(rv);
}

void Conn::Write() {
  if (dead) return;
  if (ngtcp2_conn_is_in_closing_period(q) || ngtcp2_conn_is_in_draining_period(q)) return;
  uint8_t buf[65536];
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  const auto ts = Timestamp();
  const size_t max = std::min(sizeof buf, ngtcp2_conn_get_path_max_tx_udp_payload_size(q));
  for (;;) {
    int64_t stream_id = -1;
    int fin = 0;
    nghttp3_vec vec[16];
    nghttp3_ssize sveccnt = 0;
    if (h3 && ngtcp2_conn_get_max_data_left(q)) {
      sveccnt = nghttp3_conn_writev_stream(h3, &stream_id, &fin, vec, 16);
      if (sveccnt < 0) {
        ngtcp2_connection_close_error_set_application_error(
            &last_error, nghttp3_err_infer_quic_app_error_code(static_cast<int>(sveccnt)), nullptr,
            0);
        SendClose();
        dead = true;
        return;
      }
    }
    ngtcp2_ssize ndatalen = -1;
    uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    if (fin) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    ngtcp2_pkt_info pi{};
    auto nwrite = ngtcp2_conn_writev_stream(q, &ps.path, &pi, buf, max, &ndatalen, flags, stream_id,
                                            reinterpret_cast<const ngtcp2_vec*>(vec),
                                            static_cast<size_t>(sveccnt), ts);
    if (nwrite < 0) {
      switch (nwrite) {
        case NGTCP2_ERR_STREAM_DATA_BLOCKED:
          nghttp3_conn_block_stream(h3, stream_id);
          continue;
        case NGTCP2_ERR_STREAM_SHUT_WR:
          nghttp3_conn_shutdown_stream_write(h3, stream_id);
          continue;
        case NGTCP2_ERR_WRITE_MORE:
          if (nghttp3_conn_add_write_offset(h3, stream_id, static_cast<size_t>(ndatalen)) != 0) {
            Fail(NGTCP2_ERR_INTERNAL);
            return;
          }
          continue;
        default:
          Fail(static_cast<int>(nwrite));
          return;
      }
    }
    if (ndatalen >= 0 && h3 &&
        nghttp3_conn_add_write_offset(h3, stream_id, static_cast<size_t>(ndatalen)) != 0) {
      Fail(NGTCP2_ERR_INTERNAL);
      return;
    }
    if (nwrite == 0) break;
    UDPAddr to;
    std::memcpy(&to.ss, ps.path.remote.addr, ps.path.remote.addrlen);
    to.len = ps.path.remote.addrlen;
    (void)srv->tr.SendTo(std::span<const uint8_t>(buf, static_cast<size_t>(nwrite)), to);
  }
  ngtcp2_conn_update_pkt_tx_time(q, ts);
}

}  // namespace h3

// ---------------------------------------------------------------------------

H3Server::Impl::Impl(std::shared_ptr<pki::Identity> id_, UDPTransport& tr_, net::Service svc_,
                     H3Settings st_)
    : id(std::move(id_)), tr(tr_), svc(std::move(svc_)), st(st_),
      pool(std::make_unique<net::WorkerPool>(std::min(2, std::max(1, st.max_workers)), std::max(1, st.max_workers))) {
  Random(reset_secret, sizeof reset_secret);
  kicks->srv = this;
}

H3Server::Impl::~Impl() { pool->Stop(); }

Conn* H3Server::Impl::Accept(std::span<const uint8_t> pkt, const UDPAddr& from) {
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, pkt.data(), pkt.size()) != 0) return nullptr;
  auto c = std::make_unique<Conn>();
  c->srv = this;
  c->local = tr.LocalAddr();
  ngtcp2_connection_close_error_default(&c->last_error);
  auto cred = Credentials(*id);
  if (!cred) {
    base::log::Warn("direct path: no tls credentials", {{"err", cred.error().message()}});
    return nullptr;
  }
  c->cred = *cred;

  ngtcp2_callbacks cb{};
  cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.recv_stream_data = Guard<RecvStreamData, NGTCP2_ERR_CALLBACK_FAILURE>::Call;
  cb.acked_stream_data_offset = Guard<AckedStreamDataOffset, NGTCP2_ERR_CALLBACK_FAILURE>::Call;
  cb.stream_close = Guard<StreamClose, NGTCP2_ERR_CALLBACK_FAILURE>::Call;
  cb.rand = RandCb;
  cb.get_new_connection_id = Guard<GetNewConnectionID, NGTCP2_ERR_CALLBACK_FAILURE>::Call;
  cb.remove_connection_id = Guard<RemoveConnectionID, NGTCP2_ERR_CALLBACK_FAILURE>::Call;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.stream_reset = Guard<StreamReset, NGTCP2_ERR_CALLBACK_FAILURE>::Call;
  cb.extend_max_remote_streams_bidi = Guard<ExtendMaxRemoteStreamsBidi, NGTCP2_ERR_CALLBACK_FAILURE>::Call;
  cb.extend_max_stream_data = Guard<ExtendMaxStreamData, NGTCP2_ERR_CALLBACK_FAILURE>::Call;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.stream_stop_sending = Guard<StreamStopSending, NGTCP2_ERR_CALLBACK_FAILURE>::Call;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.recv_tx_key = Guard<RecvTxKey, NGTCP2_ERR_CALLBACK_FAILURE>::Call;

  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = Timestamp();
  settings.handshake_timeout =
      static_cast<ngtcp2_duration>(std::chrono::nanoseconds(st.handshake_timeout).count());
  settings.max_window = 6 << 20;
  settings.max_stream_window = 4 << 20;

  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_local = 256 * 1024;
  params.initial_max_stream_data_bidi_remote = 256 * 1024;
  params.initial_max_stream_data_uni = 256 * 1024;
  params.initial_max_data = 1 << 20;
  params.initial_max_streams_bidi = 100;
  params.initial_max_streams_uni = 3;
  params.max_idle_timeout =
      static_cast<ngtcp2_duration>(std::chrono::nanoseconds(st.idle_timeout).count());
  params.active_connection_id_limit = 7;
  params.stateless_reset_token_present = 1;
  params.original_dcid = hd.dcid;

  ngtcp2_cid scid;
  scid.datalen = kCIDLen;
  Random(scid.data, scid.datalen);
  if (ngtcp2_crypto_generate_stateless_reset_token(params.stateless_reset_token, reset_secret,
                                                   sizeof reset_secret, &scid) != 0)
    return nullptr;

  ngtcp2_path path{};
  path.local.addr = const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(&c->local.ss));
  path.local.addrlen = c->local.len;
  path.remote.addr = const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(&from.ss));
  path.remote.addrlen = from.len;
  if (ngtcp2_conn_server_new(&c->q, &hd.scid, &scid, &path, hd.version, &cb, &settings, &params,
                             nullptr, c.get()) != 0)
    return nullptr;

  if (gnutls_init(&c->tls, GNUTLS_SERVER | GNUTLS_NO_AUTO_SEND_TICKET | GNUTLS_NO_END_OF_EARLY_DATA) !=
      0)
    return nullptr;
  if (gnutls_priority_set_direct(c->tls, kPriority, nullptr) != 0) return nullptr;
  if (ngtcp2_crypto_gnutls_configure_server_session(c->tls) != 0) return nullptr;
  c->ref.get_conn = GetConn;
  c->ref.user_data = c.get();
  gnutls_session_set_ptr(c->tls, &c->ref);
  if (gnutls_credentials_set(c->tls, GNUTLS_CRD_CERTIFICATE, c->cred) != 0) return nullptr;
  gnutls_certificate_server_set_request(c->tls, GNUTLS_CERT_REQUIRE);
  gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>("h3")), 2};
  if (gnutls_alpn_set_protocols(c->tls, &alpn, 1, GNUTLS_ALPN_MANDATORY) != 0) return nullptr;
  ngtcp2_conn_set_tls_native_handle(c->q, c->tls);
  ngtcp2_conn_set_keep_alive_timeout(
      c->q, static_cast<ngtcp2_duration>(std::chrono::nanoseconds(st.keep_alive).count()));

  Conn* raw = c.get();
  for (const auto& cid : {hd.dcid, scid}) {
    auto k = Key(cid.data, cid.datalen);
    raw->cids.push_back(k);
    by_cid[k] = raw;
  }
  conns.push_back(std::move(c));
  return raw;
}

void H3Server::Impl::Remove(Conn* c) {
  for (const auto& k : c->cids) {
    auto it = by_cid.find(k);
    if (it != by_cid.end() && it->second == c) by_cid.erase(it);
  }
  int closed = 0;
  for (auto& [id, s] : c->streams) {
    s->conn = nullptr;
    s->MarkGone();
    if (s->dispatched) closed++;
  }
  c->streams.clear();
  if (closed) {
    std::lock_guard<std::mutex> l(mu);
    open_requests -= closed;
    cv.notify_all();
  }
  conns.remove_if([c](const std::unique_ptr<Conn>& p) { return p.get() == c; });
}

void H3Server::Impl::OnPacket(std::span<const uint8_t> pkt, const UDPAddr& from) {
  ngtcp2_version_cid vc;
  if (ngtcp2_pkt_decode_version_cid(&vc, pkt.data(), pkt.size(), kCIDLen) != 0) return;
  auto it = by_cid.find(Key(vc.dcid, vc.dcidlen));
  Conn* c = it != by_cid.end() ? it->second : nullptr;
  if (!c) {
    if (!accepting) return;
    c = Accept(pkt, from);
    if (!c) return;
  }
  c->Read(pkt, from);
}

void H3Server::Impl::OnTick() {
  std::vector<Conn*> dead;
  for (auto& c : conns) {
    c->HandleExpiry();
    c->Write();
    if (c->dead) dead.push_back(c.get());
  }
  for (Conn* c : dead) Remove(c);
}

std::chrono::steady_clock::time_point H3Server::Impl::NextDeadline() {
  auto next = std::chrono::steady_clock::time_point::max();
  for (auto& c : conns) next = std::min(next, FromTimestamp(ngtcp2_conn_get_expiry(c->q)));
  return next;
}

void H3Server::Impl::Kick(const std::shared_ptr<Stream>& s) {
  tr.Post([this, s] { OnKick(s); });
}

void H3Server::Impl::OnKick(const std::shared_ptr<Stream>& s) {
  bool aborted, head_out, finished, flushed, has_trailers;
  int status;
  size_t pending_bytes;
  {
    std::lock_guard<std::mutex> l(s->mu);
    s->kick_pending = false;
    aborted = s->aborted;
    head_out = s->head_out;
    finished = s->finished;
    flushed = s->flushed;
    status = s->status == 0 ? 200 : s->status;
    has_trailers = finished && !s->trailers.empty();
    pending_bytes = s->pending_bytes;
  }
  Conn* c = s->conn;
  if (!c || !c->h3 || c->dead) return;
  if (aborted) {
    ngtcp2_conn_shutdown_stream(c->q, s->id, NGHTTP3_H3_INTERNAL_ERROR);
    return;
  }
  if (!s->submitted && head_out) {
    NVList nv;
    nv.Add(":status", std::to_string(status));
    bool has_length = false;
    for (const auto& [name, value] : s->header.fields()) {
      std::string lower = Lower(name);
      if (HopByHop(lower)) continue;
      if (lower == "content-length") has_length = true;
      nv.Add(std::move(lower), value);
    }
    bool bodyless = status == 204 || status == 304 || (status >= 100 && status < 200) ||
                    s->req.method == "HEAD";
    if (!flushed && finished && !has_length && !bodyless)
      nv.Add("content-length", std::to_string(pending_bytes));
    nghttp3_data_reader dr{Guard<ReadData, NGHTTP3_ERR_CALLBACK_FAILURE>::Call};
    const nghttp3_nv* list = nv.Build();
    if (nghttp3_conn_submit_response(c->h3, s->id, list, nv.nv.size(), bodyless ? nullptr : &dr) !=
        0) {
      ngtcp2_conn_shutdown_stream(c->q, s->id, NGHTTP3_H3_INTERNAL_ERROR);
      return;
    }
    s->submitted = true;
    if (bodyless) s->eof = true;
  }
  if (!s->submitted) return;
  if (finished && has_trailers && !s->trailers_sent) {
    NVList nv;
    for (const auto& [name, value] : s->trailers.fields()) nv.Add(Lower(name), value);
    const nghttp3_nv* list = nv.Build();
    nghttp3_conn_submit_trailers(c->h3, s->id, list, nv.nv.size());
    s->trailers_sent = true;
  }
  if (!s->eof) nghttp3_conn_resume_stream(c->h3, s->id);
}

void H3Server::Impl::Dispatch(std::shared_ptr<Stream> s, net::Handler h) {
  s->dispatched = true;
  {
    std::lock_guard<std::mutex> l(mu);
    open_requests++;
  }
  // Back-pressure: past the workers and the waiting room the request is refused at once,
  // here on the loop (the short reply never blocks), instead of queueing without bound.
  if (busy.load() >= std::max(1, st.max_workers) + std::max(0, st.max_waiting)) {
    Writer w(s);
    net::WriteError(w, 503, "server busy");
    w.Finish();
    return;
  }
  busy++;
  pool->Submit([this, s, h = std::move(h)] {
    {
      Writer w(s);
      try {
        h(s->req, w);
      } catch (...) {
        // A handler that throws leaves a cut-off answer.
        w.Abort();
      }
      if (!w.parked()) w.Finish();
    }
    busy--;
  });
}

void H3Server::Impl::RunOnLoop(std::function<void()> fn) {
  std::mutex m;
  std::condition_variable done_cv;
  bool done = false;
  tr.Post([&] {
    try {
      fn();
    } catch (...) {
    }
    std::lock_guard<std::mutex> l(m);
    done = true;
    done_cv.notify_all();
  });
  std::unique_lock<std::mutex> l(m);
  while (!done) {
    if (tr.LoopDone()) {
      l.unlock();
      fn();
      return;
    }
    done_cv.wait_for(l, 50ms);
  }
}

base::Status H3Server::Impl::Serve(std::stop_token stop) {
  if (auto cred = Credentials(*id); !cred) {
    return base::Err(base::StrCat("http3: ", cred.error().message()));
  } else {
    gnutls_certificate_free_credentials(*cred);
  }
  if (tr.Closed()) return base::Err("http3: direct path closed");
  tr.SetSink(this);
  // The pool grows when every worker is busy and work waits; this looks every few ms.
  std::jthread watch([this](std::stop_token st) {
    std::mutex m;
    std::condition_variable_any cv_watch;
    std::unique_lock<std::mutex> l(m);
    while (!st.stop_requested()) {
      cv_watch.wait_for(l, st, net::WorkerPool::kGrowAfter, [] { return false; });
      pool->Check();
    }
  });
  {
    std::mutex m;
    std::condition_variable_any wait;
    std::unique_lock<std::mutex> l(m);
    while (!stop.stop_requested() && !tr.Closed()) wait.wait_for(l, stop, 100ms, [] { return false; });
  }
  const bool stopped = stop.stop_requested();
  // No new connections; ask clients to open no new requests.
  RunOnLoop([this] {
    accepting = false;
    for (auto& c : conns) {
      if (!c->h3) continue;
      nghttp3_conn_submit_shutdown_notice(c->h3);
      nghttp3_conn_shutdown(c->h3);
    }
    OnTick();
  });
  {
    std::unique_lock<std::mutex> l(mu);
    cv.wait_for(l, st.drain, [&] { return open_requests <= 0 || tr.Closed(); });
  }
  RunOnLoop([this] {
    while (!conns.empty()) {
      Conn* c = conns.front().get();
      ngtcp2_connection_close_error_set_application_error(&c->last_error, NGHTTP3_H3_NO_ERROR,
                                                          nullptr, 0);
      c->SendClose();
      Remove(c);
    }
  });
  {
    std::lock_guard<std::mutex> l(kicks->mu);
    kicks->srv = nullptr;
  }
  // Wake-ups posted before the cut run before the sink goes.
  tr.SetSink(nullptr);
  watch.request_stop();
  watch.join();
  pool->Stop();
  if (stopped) return base::Ok();
  return base::Err("http3: direct path closed");
}

H3Server::H3Server(std::shared_ptr<pki::Identity> id, UDPTransport& tr, net::Service service,
                   H3Settings settings)
    : impl_(std::make_unique<Impl>(std::move(id), tr, std::move(service), settings)) {}

H3Server::~H3Server() = default;

base::Status H3Server::Serve(std::stop_token stop) { return impl_->Serve(stop); }

}  // namespace relay
