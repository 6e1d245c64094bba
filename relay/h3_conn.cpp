/*
 * Carries HTTP/3 requests and responses over a QUIC connection, with ngtcp2 as the transport and
 * nghttp3 for the framing. Packets enter through Conn::Read; the nghttp3 callbacks registered by
 * SetupHTTP3 then build up a Stream's request, and EndStream hands it to the server's Dispatch. In
 * the other direction Conn::Write asks nghttp3 for stream bytes, which ReadData takes from the
 * stream's pending queue, and packs them into datagrams. Chunks stay in the Stream until
 * AckedStreamData releases them. Once dead is set, Read, HandleExpiry and Write do nothing.
 */
#include <nghttp3/nghttp3.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "base/log.h"
#include "base/strings.h"
#include "relay/h3_internal.h"
#include "relay/h3_writer.h"

namespace relay::h3 {

namespace {

// The pointer is the one BeginHeaders registered and owns nothing; the entry in Conn::streams
// keeps the Stream alive. It is null where none was registered, so callers check it.
Stream* StreamOf(void* stream_user_data) { return static_cast<Stream*>(stream_user_data); }

// ---- nghttp3 callbacks ----

int AckedStreamData(nghttp3_conn*, int64_t, uint64_t datalen, void*, void* stream_user_data) {
  Stream* s = StreamOf(stream_user_data);
  if (!s) return 0;
  // An acknowledgement may span chunks or end inside one. With chunks of 10 and 5 bytes and
  // front_acked at 4, 8 more bytes use up the 6 left in the first, drop it, and leave front_acked
  // at 2 in the second.
  while (datalen > 0 && !s->sent.empty()) {
    size_t left = s->sent.front().size() - s->front_acked;
    if (datalen >= left) {
      datalen -= left;
      s->sent.pop_front();
      s->front_acked = 0;
      // next_unsent is an index into sent, so it moves down with the chunk that was dropped.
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
  // This copy keeps the Stream alive after the map entry is gone, as the steps below still use it.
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
  // Flow control credit goes back at once, even for a body that is then discarded. Without it the
  // peer would stall, and the connection's window is shared by its streams.
  ngtcp2_conn_extend_max_stream_offset(c->q, stream_id, datalen);
  ngtcp2_conn_extend_max_offset(c->q, datalen);
  Stream* s = StreamOf(stream_user_data);
  if (!s || s->too_big || s->header_too_big) return 0;
  // With a limit of 1000 and 900 bytes held, 100 more fit but 200 do not. The body is then dropped
  // and the rest ignored; EndStream answers 413.
  if (s->req.body.size() + datalen > s->limit) {
    s->too_big = true;
    s->req.body.clear();
    return 0;
  }
  s->req.body.append(reinterpret_cast<const char*>(data), datalen);
  return 0;
}

// Returns credit for bytes nghttp3 had to hold back while a stream waited for QPACK state and has
// now processed.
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
  // Later callbacks receive this raw pointer as stream_user_data; the map entry set just above
  // owns the object.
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
  // Adding 32 per field is HTTP/3's own measure of header size, so this matches the
  // max_field_section_size announced in SetupHTTP3: ":method" with "GET" counts 7 + 3 + 32 = 42.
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
  // Splits at the first '?': "/a?x=1?y" gives "/a" and "x=1?y". Without one, npos makes the whole
  // target the path.
  auto q = target.find('?');
  std::string_view raw_path = target.substr(0, q);
  if (q != std::string_view::npos) r.raw_query = target.substr(q + 1);
  auto path = net::PercentDecode(raw_path, false);
  // A bad request is only marked here and gets its 400 from EndStream. Targets not starting with
  // "/", such as "*", end up here too.
  if (r.method.empty() || !raw_path.starts_with("/") || !path) {
    s->bad = true;
  } else {
    r.path = *path;
    r.query = net::ParseQuery(r.raw_query);
  }
  // A limit of 0 means the service has no opinion and the server-wide one applies. RecvData
  // compares against the result, so it has to be set before the body arrives.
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
  // Tested before bad: fields past the cap were not kept, so an oversized request may also lack
  // its method or path, and 431 names the real cause.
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

}  // namespace

nghttp3_ssize ReadData(nghttp3_conn*, int64_t, nghttp3_vec* vec, size_t veccnt, uint32_t* pflags,
                       void*, void* stream_user_data) {
  Stream* s = StreamOf(stream_user_data);
  if (!s) return NGHTTP3_ERR_CALLBACK_FAILURE;
  bool fin;
  bool has_trailers;
  {
    // Pending chunks and the finished flag are read under one lock, so fin means that the last
    // chunk is already in sent. sent and next_unsent are used without the lock, here and in
    // AckedStreamData, and must stay on the thread that drives nghttp3.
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
    // nghttp3 keeps this pointer instead of copying, so the chunk must stay unchanged in sent
    // until it is acknowledged.
    vec[n].base = reinterpret_cast<uint8_t*>(chunk.data());
    vec[n].len = chunk.size();
    n++;
  }
  // End of data is signalled once the last chunk has been offered: with room for 8, 20 chunks take
  // three calls and the third sets EOF. NO_END_STREAM leaves the stream open for trailers.
  if (s->next_unsent == s->sent.size() && fin) {
    *pflags |= NGHTTP3_DATA_FLAG_EOF;
    if (has_trailers) *pflags |= NGHTTP3_DATA_FLAG_NO_END_STREAM;
    s->eof = true;
  } else if (n == 0) {
    // nghttp3 stops asking for this stream until it is resumed.
    return NGHTTP3_ERR_WOULDBLOCK;
  }
  return static_cast<nghttp3_ssize>(n);
}

// ---- connection ----

int Conn::SetupHTTP3() {
  if (h3) return 0;
  // HTTP/3 needs three streams of its own: control, QPACK encoder and QPACK decoder.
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
  // As the server's first unidirectional streams, these get the ids 3, 7 and 11.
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
    // The peer has closed or the connection is to be dropped silently, so no close packet is sent.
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
  // Handles whichever QUIC timer is due; packets this makes necessary go out with the next Write.
  int rv = ngtcp2_conn_handle_expiry(q, now);
  if (rv == 0) return;
  // These two end the connection without telling the peer.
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
    // Without connection credit no stream data is fetched, but the loop goes on with stream_id -1
    // so that acknowledgements and other control frames still go out.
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
    // MORE lets ngtcp2 leave a packet open for data from further streams. It then returns
    // WRITE_MORE: nothing is sent yet, and the next turn goes on filling the same buf.
    uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    if (fin) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    ngtcp2_pkt_info pi{};
    auto nwrite = ngtcp2_conn_writev_stream(q, &ps.path, &pi, buf, max, &ndatalen, flags, stream_id,
                                            reinterpret_cast<const ngtcp2_vec*>(vec),
                                            static_cast<size_t>(sveccnt), ts);
    if (nwrite < 0) {
      switch (nwrite) {
        // One blocked stream must not hold up the others: nghttp3 is told to pass it over, and the
        // loop asks again.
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
    // ndatalen is -1 when no stream frame was written. Zero still counts, since a frame may carry
    // just the end of the stream.
    if (ndatalen >= 0 && h3 &&
        nghttp3_conn_add_write_offset(h3, stream_id, static_cast<size_t>(ndatalen)) != 0) {
      Fail(NGTCP2_ERR_INTERNAL);
      return;
    }
    // Nothing is left to send, or congestion control or pacing holds it back.
    if (nwrite == 0) break;
    UDPAddr to;
    std::memcpy(&to.ss, ps.path.remote.addr, ps.path.remote.addrlen);
    to.len = ps.path.remote.addrlen;
    (void)srv->tr.SendTo(std::span<const uint8_t>(buf, static_cast<size_t>(nwrite)), to);
  }
  // Uses the timestamp of the whole burst, from which ngtcp2 paces the next one.
  ngtcp2_conn_update_pkt_tx_time(q, ts);
}

}  // namespace relay::h3
